/*
 * accounting.cc - accounting and traffic limits.
 *
 * The sixth pipeline stage (ovdrv_acc_main) counts each client's traffic on
 * the internal side, per second and in 64-bit totals, down (to the client)
 * and up (from it), and enforces the session's limits in megabytes.  When a
 * client consumes its limit the entry is marked once, two texts go to the log
 * ring (the gateway service answers the second with a hello that reports the
 * usage), and the client either gets the grace rates until the end of the
 * grace period or its session ends five seconds later.  Once a second the
 * tick routine rolls the per-second counters over into the last-second,
 * 300-second and session averages (ovdrv_acc_timeout).  HTTP to the gateway
 * itself records the client's address and MAC in IpMac.
 *
 * Locks: counting holds Accounting from the search to the put.  Accounting is
 * never held while Sessions is taken: the limit event and the roll-over take
 * Accounting, Sessions and Bandwidth one after the other.  ovdrv_acc_new and
 * ovdrv_acc_del take only Accounting, so the session code may call them with
 * Sessions (and WhiteMacs) held.
 */
#include "driver/accounting.h"

#include "driver/config.h"
#include "driver/fastpath/offload.h"
#include "driver/log.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <cstring>

namespace
{

const char kMain[] = "ovdrv_acc_main";
const char kNew[] = "ovdrv_acc_new";
const char kDel[] = "ovdrv_acc_del";
const char kIpMac[] = "ovdrv_acc_ipmac_update";
const char kTimeout[] = "ovdrv_acc_timeout";

#define MB_SHIFT 20 /* limits and usage are in megabytes of 2^20 bytes */
#define HTTP_PORT 80u
#define IPMAC_TICKS 300u
#define LIMIT_END_TICKS 50u /* a session without grace ends 5 s after its limit */

namespace
{
/* The tick at which a grace period of `grace` seconds from now ends,
 * saturated: a long grace period must not wrap to a short one. */
uint32_t grace_end(uint32_t now, uint32_t grace)
{
    uint64_t end = (uint64_t)now + (uint64_t)grace * 10;
    return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)end;
}
} // namespace

#define IP_BYTES(a) (a)[0], (a)[1], (a)[2], (a)[3]

bool by_ip()
{
    return (ovdrv_cfg.flags.load(std::memory_order_relaxed) & OVDRV_FLAG_BY_IP) != 0;
}

/* Keys for either key mode: MAC with its pad zeroed (the pad is part of the
 * MAC key) and address. */
void client_key(ovdrv_accounting_entry *key, const uint8_t *mac, uint32_t ip)
{
    memset(key, 0, sizeof *key);
    memcpy(key->mac, mac, 6);
    key->ip = ip;
}

void session_key(ovdrv_session_entry *key, const uint8_t *mac, uint32_t ip)
{
    memset(key, 0, sizeof *key);
    memcpy(key->mac, mac, 6);
    key->ip = ip;
}

uint64_t total(uint32_t hi, uint32_t lo)
{
    return ((uint64_t)hi << 32) | lo;
}

void add_bytes(uint32_t *second, uint32_t *hi, uint32_t *lo, uint32_t bytes)
{
    *second += bytes;
    uint32_t before = *lo;
    *lo += bytes;
    if (*lo < before)
        (*hi)++;
}

struct dotted {
    explicit dotted(uint32_t ip) { memcpy(a, &ip, 4); }
    uint8_t a[4];
};

/* Sets the client's session to end at the given tick; the session is taken
 * and put back under the Sessions lock.  0 or -1. */
int set_session_expiry(const ovdrv_accounting_entry &client, uint32_t expiry)
{
    ovdrv_session_entry s;
    session_key(&s, client.mac, client.ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_SESSIONS);
    kn_lock_acquire(lock);
    int r = OVDRV_PUT_FAILED;
    if (ovdrv_tab_search(OVDRV_TAB_SESSIONS, &s, &s) == 0) {
        s.expiry = expiry;
        r = ovdrv_put_fresh(OVDRV_TAB_SESSIONS, &s, sizeof s);
    }
    kn_lock_release(lock);
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't allocate memory for updated session entry\n",
                    kMain);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't update a session with a grace period", kMain);
    return r == OVDRV_PUT_OK ? 0 : -1;
}

/* The client has just consumed its limit.  Called with the Accounting lock
 * held and e the client's current entry; releases the lock before Sessions
 * and Bandwidth are taken.  0 pass, -1 drop. */
int limit_event(ovdrv_accounting_entry e, kn_spin_lock *accounting)
{
    e.flags |= OVDRV_ACC_LIMIT_REACHED;
    int r = ovdrv_put_fresh(OVDRV_TAB_ACCOUNTING, &e, sizeof e);
    kn_lock_release(accounting);
    if (r == OVDRV_PUT_NO_MEMORY) {
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't allocate memory for updated accounting entry\n",
                    kMain);
        return -1;
    }
    if (r != OVDRV_PUT_OK) {
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't update accounting entry\n", kMain);
        return -1;
    }
    if (by_ip()) {
        dotted d(e.ip);
        ovdrv_log("User with IP: %d.%d.%d.%d consumed all bandwidth limit", IP_BYTES(d.a));
    } else {
        ovdrv_log("User with MAC: %02x-%02x-%02x-%02x-%02x-%02x consumed all bandwidth limit",
                  e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5]);
    }

    ovdrv_session_entry s;
    session_key(&s, e.mac, e.ip);
    kn_spin_lock *sessions = ovdrv_tab_lock(OVDRV_TAB_SESSIONS);
    kn_lock_acquire(sessions);
    int found = ovdrv_tab_search(OVDRV_TAB_SESSIONS, &s, &s);
    kn_lock_release(sessions);
    if (found != 0)
        return -1;
    ovdrv_log("Sending hello to update servers");

    const uint32_t now = ovdrv_tick();
    const uint32_t grace = ovdrv_cfg.grace_period.load(std::memory_order_relaxed);
    if (grace != 0 &&
        ovdrv_qos_new(e.mac, e.ip, ovdrv_cfg.grace_down_rate.load(std::memory_order_relaxed),
                      ovdrv_cfg.grace_up_rate.load(std::memory_order_relaxed)) == 0 &&
        set_session_expiry(e, grace_end(now, grace)) == 0)
        return 0;
    /* no grace period, or it could not be set up: the session ends soon */
    return set_session_expiry(e, now + LIMIT_END_TICKS) == 0 ? 0 : -1;
}

/* Rolls one second over for a client whose session started at tick start.
 * Averages are computed in 64 bits: at ordinary rates the products with 299
 * or with the session's seconds exceed 32 bits; the quotients do not. */
void roll_over(ovdrv_accounting_entry *e, uint32_t start, uint32_t now)
{
    e->down_last = e->down_bytes;
    e->up_last = e->up_bytes;
    e->down_bytes = 0;
    e->up_bytes = 0;
    e->down_avg300 = (uint32_t)(((uint64_t)e->down_avg300 * 299 + e->down_last) / 300);
    e->up_avg300 = (uint32_t)(((uint64_t)e->up_avg300 * 299 + e->up_last) / 300);
    uint32_t n = (now - start) / 10;
    if (n < 1)
        n = 1;
    e->down_avg_session = (uint32_t)(((uint64_t)e->down_avg_session * (n - 1) + e->down_last) / n);
    e->up_avg_session = (uint32_t)(((uint64_t)e->up_avg_session * (n - 1) + e->up_last) / n);
}

/* The second of one copied entry: its session is looked up first, then the
 * client's current entry (by the copy's own key) is rolled over, so that
 * bytes counted since the copy are kept.  An entry the roll-over leaves as
 * it was is not put again.  Returns false when the entry changed or could
 * not be put. */
bool roll_over_client(const ovdrv_accounting_entry &copy, uint32_t now)
{
    ovdrv_session_entry s;
    session_key(&s, copy.mac, copy.ip);
    kn_spin_lock *sessions = ovdrv_tab_lock(OVDRV_TAB_SESSIONS);
    kn_lock_acquire(sessions);
    int found = ovdrv_tab_search(OVDRV_TAB_SESSIONS, &s, &s);
    kn_lock_release(sessions);
    if (found != 0) {
        if (by_ip()) {
            dotted d(copy.ip);
            OVDRV_DEBUG(OVDRV_DBG_ACC,
                        "%s: couldn't find the session associated with IP: %d.%d.%d.%d\n", kTimeout,
                        IP_BYTES(d.a));
        }
        return true;
    }
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING);
    kn_lock_acquire(lock);
    ovdrv_accounting_entry e, before;
    int r = OVDRV_PUT_OK;
    bool same = true;
    if (ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &copy, &e) == 0) {
        before = e;
        roll_over(&e, s.start, now);
        same = memcmp(&before, &e, sizeof e) == 0;
        if (!same)
            r = ovdrv_put_fresh(OVDRV_TAB_ACCOUNTING, &e, sizeof e);
    }
    kn_lock_release(lock);
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: failed to allocate memory for the updated entry\n",
                    kTimeout);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: failed to update the accounting entry\n", kTimeout);
    return same;
}

/* The change counts of Accounting and Sessions when the last roll-over
 * began, if that roll-over changed no entry.  An entry a roll-over leaves
 * as it was has no bytes, no last second and no averages, and stays so at
 * every later second; with neither table changed since, another roll-over
 * would change nothing either.  Touched only by the tick routine. */
bool roll_settled;
uint64_t roll_settled_at[2];

/* Traffic between a client and the gateway itself is never counted; inbound
 * HTTP to the gateway records the client.  1 when the packet is such
 * traffic. */
int gateway_traffic(uint32_t direction, const ovdrv_iftab_entry &iface,
                    const ovdrv_packet_context *ctx)
{
    uint32_t src, dst;
    memcpy(&src, ctx->src_ip, 4);
    memcpy(&dst, ctx->dst_ip, 4);
    if (direction == OVDRV_INBOUND && dst == iface.ip) {
        if (ovdrv_acc_ipmac_update(ctx) != 0)
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't update the IP-MAC table\n", kMain);
        else
            OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: skipping inbound packets to KIV module\n", kMain);
        return 1;
    }
    if (direction == OVDRV_OUTBOUND && src == iface.ip) {
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: skipping outbound packets from KIV module\n", kMain);
        return 1;
    }
    return 0;
}

} // namespace

/* ---------------------------------------------------------- the stage -- */

int ovdrv_acc_over_limit(uint32_t direction, const ovdrv_accounting_entry *e)
{
    const bool down = direction == OVDRV_OUTBOUND;
    const uint32_t limit = down ? e->down_limit : e->up_limit;
    if (limit == 0)
        return 0;
    const uint64_t d = total(e->down_total_hi, e->down_total_lo);
    const uint64_t u = total(e->up_total_hi, e->up_total_lo);
    const uint64_t mask = ((uint64_t)1 << MB_SHIFT) - 1;
    if (!(e->flags & OVDRV_ACC_COMBINED_LIMIT))
        return ((down ? d : u) >> MB_SHIFT) >= limit ? -1 : 0;
    /* whole megabytes of d + u, without forming a sum that could wrap */
    uint64_t used = (d >> MB_SHIFT) + (u >> MB_SHIFT) + (((d & mask) + (u & mask)) >> MB_SHIFT);
    return used >= (uint64_t)e->down_limit + e->up_limit ? -1 : 0;
}

int ovdrv_acc_ipmac_update(const ovdrv_packet_context *ctx)
{
    if (!ctx->protocol || *ctx->protocol != OVDRV_IPPROTO_TCP || !ctx->dst_port ||
        ovdrv_get16(ctx->dst_port) != HTTP_PORT)
        return 0;
    ovdrv_ipmac_entry e;
    memset(&e, 0, sizeof e);
    memcpy(&e.ip, ctx->src_ip, 4);
    memcpy(e.mac, ctx->src_mac, 6);
    e.expiry = ovdrv_tick() + IPMAC_TICKS;

    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_IPMAC);
    kn_lock_acquire(lock);
    ovdrv_ipmac_entry old;
    if (ovdrv_tab_search(OVDRV_TAB_IPMAC, &e, &old) == 0) {
        kn_lock_release(lock);
        return 0;
    }
    OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: the mapping entry is not found, adding one\n", kIpMac);
    int r = ovdrv_put_fresh(OVDRV_TAB_IPMAC, &e, sizeof e);
    kn_lock_release(lock);
    if (r == OVDRV_PUT_OK)
        return 0;
    OVDRV_DEBUG(OVDRV_DBG_ACC,
                r == OVDRV_PUT_NO_MEMORY ? "%s: couldn't allocate a new entry\n"
                                         : "%s: couldn't add a new IP-MAC mapping\n",
                kIpMac);
    return -1;
}

int ovdrv_acc_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    if (!ctx->ethertype || !ctx->ip_header || ovdrv_get16(ctx->ethertype) != OVDRV_ETHERTYPE_IP)
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: the interface 0x%x is not found\n", kMain, binding);
        return 0;
    }
    if (ovdrv_if_outside(&iface, ctx, direction) || gateway_traffic(direction, iface, ctx))
        return 0;

    const bool down = direction == OVDRV_OUTBOUND;
    uint32_t client_ip;
    memcpy(&client_ip, down ? ctx->dst_ip : ctx->src_ip, 4);
    ovdrv_accounting_entry e;
    const uint8_t *mac = down ? ctx->dst_mac : ctx->src_mac;
    client_key(&e, mac, client_ip);
    /* an offloaded client's totals as the fast path left them */
    ovfp_sync_accounting(mac, client_ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING);
    kn_lock_acquire(lock);
    if (ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e) != 0) {
        kn_lock_release(lock);
        if (by_ip()) {
            dotted d(client_ip);
            OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: session is not found for IP: %d.%d.%d.%d\n", kMain,
                        IP_BYTES(d.a));
        }
        return 0;
    }
    /* the packet that finds the limit consumed is not counted */
    if (!(e.flags & OVDRV_ACC_LIMIT_REACHED) && ovdrv_acc_over_limit(direction, &e) != 0) {
        int verdict = limit_event(e, lock);
        ovfp_sync_accounting(mac, client_ip);
        return verdict;
    }

    const uint32_t payload = ovdrv_ip_payload_length(ctx);
    if (down)
        add_bytes(&e.down_bytes, &e.down_total_hi, &e.down_total_lo, payload);
    else
        add_bytes(&e.up_bytes, &e.up_total_hi, &e.up_total_lo, payload);
    int r = ovdrv_put_fresh(OVDRV_TAB_ACCOUNTING, &e, sizeof e);
    kn_lock_release(lock);
    /* and the limit's mark moved by what was counted here */
    ovfp_sync_accounting(mac, client_ip);
    /* a count that cannot be stored lets the packet pass uncounted */
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't allocate memory for updated accounting entry\n",
                    kMain);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't update the accounting entry\n", kMain);
    return 0;
}

/* ------------------------------------------------ entries, the second -- */

int ovdrv_acc_new(const uint8_t *mac, uint32_t ip, uint32_t down_limit, uint32_t up_limit,
                  uint32_t down_used, uint32_t up_used, int combined)
{
    ovdrv_accounting_entry e;
    client_key(&e, mac, ip);
    e.down_limit = down_limit;
    e.up_limit = up_limit;
    /* usage so far, megabytes into 64-bit byte totals */
    e.down_total_hi = down_used >> (32 - MB_SHIFT);
    e.down_total_lo = down_used << MB_SHIFT;
    e.up_total_hi = up_used >> (32 - MB_SHIFT);
    e.up_total_lo = up_used << MB_SHIFT;
    e.flags = combined ? OVDRV_ACC_COMBINED_LIMIT : 0;
    /* new limits: the client's offloaded flows go back to the stages */
    ovfp_forget_client(mac, ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING);
    kn_lock_acquire(lock);
    int r = ovdrv_put_fresh(OVDRV_TAB_ACCOUNTING, &e, sizeof e);
    kn_lock_release(lock);
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't allocate memory for the new accounting entry\n",
                    kNew);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: couldn't insert a new accounting entry\n", kNew);
    return r == OVDRV_PUT_OK ? 0 : -1;
}

int ovdrv_acc_del(const uint8_t *mac, uint32_t ip)
{
    ovdrv_accounting_entry key;
    client_key(&key, mac, ip);
    /* the session ends: no frame of it passes the fast path from here */
    ovfp_forget_client(mac, ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING);
    kn_lock_acquire(lock);
    ovdrv_accounting_entry found;
    int missing = ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &key, &found);
    int failed = missing == 0 ? ovdrv_tab_delete(OVDRV_TAB_ACCOUNTING, &key) : 0;
    kn_lock_release(lock);
    if (missing == 0 && failed == 0)
        return 0;
    if (by_ip()) {
        dotted d(ip);
        OVDRV_DEBUG(OVDRV_DBG_ACC,
                    missing ? "%s: couldn't find associated accounting entry with IP: %d.%d.%d.%d\n"
                            : "%s: couldn't delete an entry with IP: %d.%d.%d.%d\n",
                    kDel, IP_BYTES(d.a));
    }
    return -1;
}

void ovdrv_acc_timeout()
{
    const uint32_t now = ovdrv_tick();
    const uint64_t changes[2] = {ovdrv_tab_changes(OVDRV_TAB_ACCOUNTING),
                                 ovdrv_tab_changes(OVDRV_TAB_SESSIONS)};
    /* (the walk's traces want every walk) */
    if (roll_settled && changes[0] == roll_settled_at[0] && changes[1] == roll_settled_at[1] &&
        !(ovdrv_debug_mask & OVDRV_DBG_ACC))
        return;
    bool settled = true;
    /* pieces of a bounded length: the lock the stage takes for every frame is
     * held for one piece at a time */
    const uint32_t buckets = ovdrv_tab_bucket_count(OVDRV_TAB_ACCOUNTING);
    const uint32_t capacity = buckets < OVDRV_WALK_PIECE ? buckets : OVDRV_WALK_PIECE;
    const size_t bytes = (size_t)capacity * sizeof(ovdrv_accounting_entry);
    uint8_t *piece = capacity ? static_cast<uint8_t *>(ovdrv_alloc(bytes)) : nullptr;
    if (!piece) {
        OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: failed to allocate memory for accounting info\n", kTimeout);
        return;
    }
    /* Every client is rolled over every second: the walk goes on piece by
     * piece to the table's end.  Accounting is released after each copy, since
     * each client's roll-over takes Sessions first. */
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING);
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    for (;;) {
        uint32_t count = 0;
        kn_lock_acquire(lock);
        int more = ovdrv_walk_piece(OVDRV_TAB_ACCOUNTING, &cursor, piece, capacity, &count);
        kn_lock_release(lock);
        if (more < 0) {
            OVDRV_DEBUG(OVDRV_DBG_ACC, "%s: failed to get accounting information\n", kTimeout);
            settled = false;
            break;
        }
        for (uint32_t i = 0; i < count; i++) {
            ovdrv_accounting_entry copy;
            memcpy(&copy, piece + (size_t)i * sizeof copy, sizeof copy);
            if (!roll_over_client(copy, now))
                settled = false;
        }
        if (more == 0)
            break;
    }
    ovdrv_free(piece, bytes);
    roll_settled = settled;
    roll_settled_at[0] = changes[0];
    roll_settled_at[1] = changes[1];
}
