/*
 * bandwidth.cc - the bandwidth controller.
 *
 * Each client with a session has one Bandwidth entry: a rate, a credit and a
 * credit cap for each direction (down to the client, up from it).  The fifth
 * pipeline stage (ovdrv_qos_main) lets a packet of the client's internal
 * traffic pass when its IPv4 payload fits into the credit of its direction
 * and pays it from there; otherwise the packet is dropped.  The tick routine
 * (ovdrv_qos_timeout) adds a tenth of each rate to each credit, up to its
 * cap.  Session start and stop, white-MAC sessions and the grace period of
 * the accounting stage create and delete entries (ovdrv_qos_new, _del).
 *
 * Locks: the stage takes Iftab, WhiteIPs and Bandwidth one after the other;
 * a payment holds Bandwidth from the search to the put.  ovdrv_qos_new and
 * ovdrv_qos_del take only Bandwidth, so the session code may call them with
 * Sessions (and WhiteMacs) held.
 */
#include "driver/config.h"
#include "driver/fastpath/offload.h"
#include "driver/log.h"
#include "driver/stages.h"
#include "driver/tables.h"

#include <cstring>

namespace
{

const char kMain[] = "ovdrv_qos_main";
const char kNew[] = "ovdrv_qos_new";
const char kDel[] = "ovdrv_qos_del";
const char kTimeout[] = "ovdrv_qos_timeout";

#define IP_BYTES(a) (a)[0], (a)[1], (a)[2], (a)[3]

bool by_ip()
{
    return (ovdrv_cfg.flags.load(std::memory_order_relaxed) & OVDRV_FLAG_BY_IP) != 0;
}

/* A key for either key mode: MAC with its pad zeroed (the pad is part of the
 * MAC key) and address. */
void client_key(ovdrv_bandwidth_entry *key, const uint8_t *mac, uint32_t ip)
{
    memset(key, 0, sizeof *key);
    memcpy(key->mac, mac, 6);
    key->ip = ip;
}

bool white_ip(uint32_t ip)
{
    ovdrv_ip_entry e = {ip};
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
    return ovdrv_tab_search(OVDRV_TAB_WHITE_IPS, &e, &e) == 0;
}

/* Pays the payload from the credit of the packet's direction; called with
 * the Bandwidth lock held, e being the client's current entry.  0 pass,
 * -1 drop. */
int pay(ovdrv_bandwidth_entry *e, bool down, uint32_t payload)
{
    uint32_t rate = down ? e->down_rate : e->up_rate;
    uint32_t *credit = down ? &e->down_credit : &e->up_credit;
    if (rate == 0)
        return 0;
    if (payload > *credit) {
        if (down)
            OVDRV_DEBUG(OVDRV_DBG_QOS,
                        "%s: dropping packet, since it's size is bigger than the current down "
                        "credit (%d>%d)\n",
                        kMain, (int)payload, (int)*credit);
        else
            OVDRV_DEBUG(OVDRV_DBG_QOS,
                        "%s: dropping packet, since it's size is bigger than the current up "
                        "credit (%d>%d)\n",
                        kMain, (int)payload, (int)*credit);
        return -1;
    }
    *credit -= payload;
    int r = ovdrv_put_fresh(OVDRV_TAB_BANDWIDTH, e, sizeof *e);
    /* a payment that cannot be recorded lets the packet pass unpaid */
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_QOS,
                    down ? "%s: couldn't allocate memory for the updated download bandwidth entry\n"
                         : "%s: couldn't allocate memory for the updated upload bandwidth entry\n",
                    kMain);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_QOS,
                    down ? "%s: couldn't update the bandwidth entry with the new download credit\n"
                         : "%s: couldn't update the bandwidth entry with the new upload credit\n",
                    kMain);
    return 0;
}

/* Ten times the rate; a rate beyond 2^32 / 10 gets the largest cap rather
 * than a wrapped, tiny one. */
uint32_t burst(uint32_t rate)
{
    return rate > 0xFFFFFFFFu / 10 ? 0xFFFFFFFFu : rate * 10;
}

uint32_t refilled(uint32_t credit, uint32_t rate, uint32_t cap)
{
    /* in 64 bits: a credit set near 2^32 by a control request must not wrap */
    uint64_t sum = (uint64_t)credit + rate / 10;
    return sum < cap ? (uint32_t)sum : cap;
}

/* Refills the copied entries of one piece; called with the Bandwidth lock
 * held since the copy, so no payment made meanwhile is overwritten.
 * Returns false when an entry changed or could not be put. */
bool refill_piece(const uint8_t *piece, uint32_t count)
{
    bool settled = true;
    for (uint32_t i = 0; i < count; i++) {
        ovdrv_bandwidth_entry e;
        memcpy(&e, piece + (size_t)i * sizeof e, sizeof e);
        uint32_t down = refilled(e.down_credit, e.down_rate, e.down_max);
        uint32_t up = refilled(e.up_credit, e.up_rate, e.up_max);
        if (down == e.down_credit && up == e.up_credit)
            continue; /* full, or a rate too small to refill: nothing to put */
        e.down_credit = down;
        e.up_credit = up;
        settled = false;
        int r = ovdrv_put_fresh(OVDRV_TAB_BANDWIDTH, &e, sizeof e);
        if (r == OVDRV_PUT_NO_MEMORY)
            OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: failed to allocate memory for the updated entry\n",
                        kTimeout);
        else if (r != OVDRV_PUT_OK)
            OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: failed to update the bandwidthg entry\n", kTimeout);
    }
    return settled;
}

/* The Bandwidth table's change count when the last refill began, if that
 * refill changed no entry: the table is then the same as it found it, and
 * another refill would change nothing either (it depends on the entries
 * alone).  Touched only by the tick routine. */
bool refill_settled;
uint64_t refill_settled_at;

} // namespace

/* ------------------------------------------------------------ the stage -- */

int ovdrv_qos_main(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    if (!ctx->ethertype || !ctx->ip_header || ovdrv_get16(ctx->ethertype) != OVDRV_ETHERTYPE_IP)
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: the interface 0x%x is not found\n", kMain, binding);
        return 0;
    }
    if (ovdrv_if_outside(&iface, ctx, direction))
        return 0;

    const bool down = direction == OVDRV_OUTBOUND;
    uint32_t far_end, client_ip;
    memcpy(&far_end, down ? ctx->src_ip : ctx->dst_ip, 4);
    memcpy(&client_ip, down ? ctx->dst_ip : ctx->src_ip, 4);
    if (far_end == iface.ip) {
        OVDRV_DEBUG(OVDRV_DBG_QOS,
                    down ? "%s: skipping outbound packets from KIV module\n"
                         : "%s: skipping inbound packets to KIV module\n",
                    kMain);
        return 0;
    }
    if (white_ip(far_end))
        return 0;

    ovdrv_bandwidth_entry e;
    const uint8_t *mac = down ? ctx->dst_mac : ctx->src_mac;
    client_key(&e, mac, client_ip);
    const uint32_t payload = ovdrv_ip_payload_length(ctx);
    /* an offloaded client's credit as the fast path left it */
    ovfp_sync_bandwidth(mac, client_ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
    kn_lock_acquire(lock);
    if (ovdrv_tab_search(OVDRV_TAB_BANDWIDTH, &e, &e) != 0) {
        kn_lock_release(lock);
        if (by_ip()) {
            const uint8_t *a = down ? ctx->dst_ip : ctx->src_ip;
            OVDRV_DEBUG(OVDRV_DBG_QOS,
                        "%s: couldn't find associated bandwidth entry with IP: %d.%d.%d.%d\n",
                        kMain, IP_BYTES(a));
        }
        return 0;
    }
    int verdict = pay(&e, down, payload);
    kn_lock_release(lock);
    /* and what was paid here, into the fast path's credit */
    ovfp_sync_bandwidth(mac, client_ip);
    return verdict;
}

/* ----------------------------------------------------- entries, refill -- */

int ovdrv_qos_new(const uint8_t *mac, uint32_t ip, uint32_t down_rate, uint32_t up_rate)
{
    ovdrv_bandwidth_entry e;
    client_key(&e, mac, ip);
    /* one second's worth of burst at ten refills a second */
    e.down_rate = down_rate;
    e.down_credit = e.down_max = burst(down_rate);
    e.up_rate = up_rate;
    e.up_credit = e.up_max = burst(up_rate);
    /* new rates: the client's offloaded flows go back to the stages */
    ovfp_forget_client(mac, ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
    kn_lock_acquire(lock);
    int r = ovdrv_put_fresh(OVDRV_TAB_BANDWIDTH, &e, sizeof e);
    kn_lock_release(lock);
    if (r == OVDRV_PUT_NO_MEMORY)
        OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: couldn't allocate memory for the new bandwidth entry\n",
                    kNew);
    else if (r != OVDRV_PUT_OK)
        OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: couldn't insert a new bandwidth entry\n", kNew);
    return r == OVDRV_PUT_OK ? 0 : -1;
}

int ovdrv_qos_del(const uint8_t *mac, uint32_t ip)
{
    ovdrv_bandwidth_entry key;
    client_key(&key, mac, ip);
    ovfp_forget_client(mac, ip);
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
    kn_lock_acquire(lock);
    ovdrv_bandwidth_entry found;
    int missing = ovdrv_tab_search(OVDRV_TAB_BANDWIDTH, &key, &found);
    int failed = missing == 0 ? ovdrv_tab_delete(OVDRV_TAB_BANDWIDTH, &key) : 0;
    kn_lock_release(lock);
    if (missing == 0 && failed == 0)
        return 0;
    if (by_ip()) {
        uint8_t a[4];
        memcpy(a, &ip, 4);
        OVDRV_DEBUG(OVDRV_DBG_QOS,
                    missing ? "%s: couldn't find associated bandwidth entry with IP: %d.%d.%d.%d\n"
                            : "%s: couldn't delete an entry with IP: %d.%d.%d.%d\n",
                    kDel, IP_BYTES(a));
    }
    return -1;
}

void ovdrv_qos_timeout()
{
    const uint64_t changes = ovdrv_tab_changes(OVDRV_TAB_BANDWIDTH);
    if (refill_settled && changes == refill_settled_at)
        return; /* every credit full, or its rate too small to refill */
    bool settled = true;
    /* pieces of a bounded length: the lock the stage takes for every frame is
     * held for one piece at a time */
    const uint32_t buckets = ovdrv_tab_bucket_count(OVDRV_TAB_BANDWIDTH);
    const uint32_t capacity = buckets < OVDRV_WALK_PIECE ? buckets : OVDRV_WALK_PIECE;
    const size_t bytes = (size_t)capacity * sizeof(ovdrv_bandwidth_entry);
    uint8_t *piece = capacity ? static_cast<uint8_t *>(ovdrv_alloc(bytes)) : nullptr;
    if (!piece) {
        OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: failed to allocate memory for bandwidth info\n", kTimeout);
        return;
    }
    /* Every client is refilled on every tick: the walk goes on piece by
     * piece to the table's end.  The lock is held from each copy to the
     * last put of that piece and released between pieces. */
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_BANDWIDTH);
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    for (;;) {
        uint32_t count = 0;
        kn_lock_acquire(lock);
        int more = ovdrv_walk_piece(OVDRV_TAB_BANDWIDTH, &cursor, piece, capacity, &count);
        if (more >= 0 && !refill_piece(piece, count))
            settled = false;
        kn_lock_release(lock);
        if (more < 0) {
            OVDRV_DEBUG(OVDRV_DBG_QOS, "%s: failed to get bandwidth information\n", kTimeout);
            settled = false;
        }
        if (more <= 0)
            break;
    }
    ovdrv_free(piece, bytes);
    refill_settled = settled;
    refill_settled_at = changes;
}
