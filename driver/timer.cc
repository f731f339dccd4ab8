/*
 * timer.cc - the driver's clock, its periodic table maintenance, and the
 * start and stop of the core.
 *
 * The tick routine runs in the timer's deferred routine, one tick at a time:
 * the timer is one-shot and armed again at the end of each tick, so ticks
 * never overlap and the period is 100 ms plus the tick's own run time.
 *
 * Each periodic pass takes at most a table's bucket count of entries and
 * deletes expired ones by key.  A pass goes on from the cursor where the
 * previous pass of its type stopped, so that a table holding more entries
 * than one pass takes is still walked whole, a piece per tick.  Within a pass
 * the table's lock is held for one slice at a time (at most kSliceEntries
 * entries copied into a snapshot and acted on, and kSliceBuckets buckets
 * walked) and let go between slices: the packet paths take these locks for
 * every frame, and a whole pass of the translation table (98304 buckets)
 * under one hold kept them waiting for most of a millisecond.
 *
 * A pass that could act on no entry is not made: the table keeps a bound
 * on the least expiry of its entries (for Sessions, the least last
 * activity), so a walk starts only when the table holds entries and that
 * bound has passed; the translations keep one for each block of 64 buckets
 * as well, and a walk passes over the blocks whose bound has not passed.  Such a pass would have
 * deleted nothing, so every expiry still happens at the tick it would otherwise.  A table of stored
 * DHCP answers is walked on every tick while it holds any, and the DHCP
 * table whenever its per-entry trace is on.
 *
 * Locks: the timer lock (a leaf) guards the tick count; a pass holds one table
 * lock at a time, nesting Sessions -> Accounting/Bandwidth and
 * Nat -> NatMap -> NatPool as the table module declares.
 */
#include "driver/timer.h"

#include "driver/config.h"
#include "driver/control.h"
#include "driver/fastpath/offload.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "platform/kernel/kernel.h"
#include "platform/wintime.h"

#include <atomic>
#include <cstring>

namespace
{

kn_spin_lock timer_lock;
uint32_t tick_count; /* under timer_lock */
kn_timer tick_timer;
bool timer_armed_once;
std::atomic<bool> timer_stopping{false};

/* Unix-time cache; ovdrv_time takes no lock, so each word is atomic. */
std::atomic<uint32_t> cached_low{0};
std::atomic<uint32_t> cached_high{0};
std::atomic<uint32_t> cached_unix{0};

/* The table each type of pass maintains; a pass takes at most the table's
 * bucket count of entries. */
const uint32_t kRefreshTable[OVDRV_REFRESH_TYPES] = {
    OVDRV_TAB_REDIRECT,  OVDRV_TAB_IPMAC, OVDRV_TAB_ARPROXY,  OVDRV_TAB_DHCP,
    OVDRV_TAB_DHCP_PACK, OVDRV_TAB_NAT,   OVDRV_TAB_SESSIONS,
};

/* One hold of a table's lock in a pass: entries copied and acted on, and
 * buckets walked. */
const uint32_t kSliceEntries = 128;
const uint32_t kSliceBuckets = 2048;

/* The word (in 32-bit words) whose least value among a table's entries
 * tells whether a pass may act; the translations keep their own bound
 * (ovdrv_nat_due). */
const uint32_t kNoWord = UINT32_MAX;
const uint32_t kLowWord[OVDRV_REFRESH_TYPES] = {
    offsetof(ovdrv_redirect_entry, expiry) / 4,       offsetof(ovdrv_ipmac_entry, expiry) / 4,
    offsetof(ovdrv_arproxy_entry, expiry) / 4,        offsetof(ovdrv_dhcp_entry, expiry) / 4,
    offsetof(ovdrv_dhcp_pack_entry, expiry) / 4,      kNoWord,
    offsetof(ovdrv_session_entry, last_activity) / 4,
};

/* Where the next pass of each type starts; touched only by the tick routine
 * (and by ovdrv_init before the timer runs). */
ovdrv_tab_cursor refresh_cursor[OVDRV_REFRESH_TYPES];

const char kRefreshName[] = "ovdrv_tab_periodic_refresh";

/* Before a slice of translations is acted on: the mappings of those that
 * have expired, asked of the processor at once (each deletion's look-up
 * in NatMap is otherwise two misses of the cache in a row).  With the Nat
 * lock held. */
void prefetch_mappings(const uint8_t *snapshot, uint32_t count, uint32_t now)
{
    ovdrv_natmap_entry keys[kSliceEntries];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < kSliceEntries; i++) {
        ovdrv_nat_entry e;
        memcpy(&e, snapshot + (size_t)i * sizeof e, sizeof e);
        if (e.expiry < now)
            ovdrv_nat_map_of(e, &keys[n++]);
    }
    if (n == 0)
        return;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
    ovdrv_tab_prefetch(OVDRV_TAB_NATMAP, keys, n, sizeof keys[0]);
}

/* Sends a stored DHCP answer again.  Called with the DhcpPack lock released.
 * A binding that has left the interface table is closed: nothing is sent. */
void retransmit_dhcp(const ovdrv_dhcp_pack_entry &e)
{
    ovdrv_iftab_entry iface;
    int bound = ovdrv_iface_of(e.binding, &iface);
    uint32_t length = e.length < OVDRV_DHCP_FRAME_MAX ? e.length : OVDRV_DHCP_FRAME_MAX;
    if (bound != 0 || length == 0)
        return;
    /* exactly `length` bytes: the send's completion frees the block with
     * the length it was sent with */
    uint8_t *copy = static_cast<uint8_t *>(ovdrv_alloc(length));
    if (!copy)
        return;
    memcpy(copy, e.frame, length);
    if (ovdrv_send_buf(e.binding, copy, length, 1) != 0) {
        ovdrv_free(copy, length);
        OVDRV_DEBUG(OVDRV_DBG_ARP, "%s: failed to retransmit DHCP offer\n", kRefreshName);
    }
}

/* The idle time-out in ticks, saturated: a time-out beyond 2^32 ticks must
 * not wrap to a short one. */
uint32_t idle_ticks()
{
    uint64_t ticks = (uint64_t)ovdrv_cfg.idle_timeout.load(std::memory_order_relaxed) * 10;
    return ticks > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)ticks;
}

/* Whether a pass of the type starting at tick now may act on an entry of
 * the table; with the table's lock held. */
bool pass_due(uint32_t type, uint32_t table, uint32_t now)
{
    if (ovdrv_tab_count(table) == 0)
        return false;
    if (type == OVDRV_REFRESH_DHCP_PACK ||
        (type == OVDRV_REFRESH_DHCP && (ovdrv_debug_mask & OVDRV_DBG_DHCP)))
        return true;
    const uint32_t low = ovdrv_tab_low(table);
    if (type == OVDRV_REFRESH_SESSIONS) {
        const uint32_t idle = idle_ticks();
        return now > idle && low <= now - idle;
    }
    return low < now;
}

/* Acts on one snapshot entry; returns true when it was deleted.  Called with
 * the table's lock held; a DhcpPack retransmission releases it meanwhile. */
bool refresh_entry(uint32_t type, uint32_t table, kn_spin_lock *lock, const uint8_t *entry,
                   uint32_t now)
{
    switch (type) {
    case OVDRV_REFRESH_REDIRECT:
    case OVDRV_REFRESH_IPMAC:
    case OVDRV_REFRESH_ARPROXY: {
        uint32_t expiry;
        size_t at = type == OVDRV_REFRESH_REDIRECT ? offsetof(ovdrv_redirect_entry, expiry)
                    : type == OVDRV_REFRESH_IPMAC  ? offsetof(ovdrv_ipmac_entry, expiry)
                                                   : offsetof(ovdrv_arproxy_entry, expiry);
        memcpy(&expiry, entry + at, 4);
        return expiry < now && ovdrv_tab_delete(table, entry) == 0;
    }
    case OVDRV_REFRESH_DHCP: {
        ovdrv_dhcp_entry e;
        memcpy(&e, entry, sizeof e);
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: Cur_time: %d Entry: %d\n", kRefreshName, (int)now,
                    (int)e.expiry);
        if (e.expiry >= now)
            return false;
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: Removing an old DHCP entry: 0x%x\n", kRefreshName,
                    e.yiaddr);
        return ovdrv_tab_delete(table, entry) == 0;
    }
    case OVDRV_REFRESH_DHCP_PACK: {
        ovdrv_dhcp_pack_entry e;
        memcpy(&e, entry, sizeof e);
        OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: Cur_time: %d Entry: %d\n", kRefreshName, (int)now,
                    (int)e.expiry);
        if (e.expiry < now) {
            OVDRV_DEBUG(OVDRV_DBG_DHCP, "%s: Removing an old DHCP packet entry: 0x%x\n",
                        kRefreshName, e.yiaddr);
            return ovdrv_tab_delete(table, entry) == 0;
        }
        kn_lock_release(lock);
        retransmit_dhcp(e);
        kn_lock_acquire(lock);
        return false;
    }
    case OVDRV_REFRESH_NAT: {
        ovdrv_nat_entry e;
        memcpy(&e, entry, sizeof e);
        OVDRV_DEBUG(OVDRV_DBG_NAT, "%s: Cur_time: %d Entry: %d\n", kRefreshName, (int)now,
                    (int)e.expiry);
        if (e.expiry >= now)
            return false;
        OVDRV_DEBUG(OVDRV_DBG_NAT, "%s: Removing an old NAT entry: 0x%x => 0x%x %d => %d\n",
                    kRefreshName, e.client_ip, e.remote_ip, e.client_port, e.remote_port);
        ovdrv_natmap_entry key;
        ovdrv_nat_map_of(e, &key);
        kn_lock_acquire(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
        ovdrv_tab_delete(OVDRV_TAB_NATMAP, &key);
        kn_lock_release(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
        ovdrv_nat_release_port(e.protocol, e.nat_port);
        return ovdrv_tab_delete(table, entry) == 0;
    }
    case OVDRV_REFRESH_SESSIONS: {
        ovdrv_session_entry s;
        memcpy(&s, entry, sizeof s);
        const uint32_t idle = idle_ticks();
        if (now <= idle || s.last_activity > now - idle)
            return false;
        if (ovdrv_tab_delete(table, entry) != 0)
            return false;
        ovdrv_acc_del(s.mac, s.ip);
        ovdrv_qos_del(s.mac, s.ip);
        return true;
    }
    }
    return false;
}

} // namespace

/* ------------------------------------------------------------- clock -- */

uint32_t ovdrv_tick()
{
    kn_lock_acquire(&timer_lock);
    uint32_t now = tick_count;
    kn_lock_release(&timer_lock);
    return now;
}

void ovdrv_tick_resume(uint32_t tick)
{
    kn_lock_acquire(&timer_lock);
    tick_count = tick;
    kn_lock_release(&timer_lock);
}

uint32_t ovdrv_time()
{
    uint64_t now = kn_system_time();
    uint32_t low = (uint32_t)now;
    uint32_t high = (uint32_t)(now >> 32);
    if ((uint32_t)(low - cached_low.load(std::memory_order_relaxed)) > WINTIME_UNITS_PER_SECOND ||
        high != cached_high.load(std::memory_order_relaxed)) {
        cached_low.store(low, std::memory_order_relaxed);
        cached_high.store(high, std::memory_order_relaxed);
        cached_unix.store(
            (uint32_t)((int64_t)now / WINTIME_UNITS_PER_SECOND - WINTIME_UNIX_EPOCH_SECONDS),
            std::memory_order_relaxed);
    }
    return cached_unix.load(std::memory_order_relaxed);
}

uint32_t ovdrv_swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint16_t ovdrv_swap16(uint16_t v)
{
    return (uint16_t)((v >> 8) | (v << 8));
}

uint32_t ovdrv_inet_addr(const char *text)
{
    uint8_t bytes[4];
    const char *p = text;
    for (int group = 0; group < 4; group++) {
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return 0;
            value = value * 10 + (unsigned)(*p++ - '0');
        }
        if (digits == 0 || value > 255)
            return 0;
        if (*p == '.')
            p++;
        else if (*p != 0 || group < 3)
            return 0; /* another character, or the text ends too early */
        bytes[group] = (uint8_t)value;
        if (group == 3)
            break; /* what follows the fourth group's dot is not read */
    }
    uint32_t result;
    memcpy(&result, bytes, 4);
    return result;
}

/* ------------------------------------------------------ maintenance -- */

void ovdrv_tab_periodic_refresh(uint32_t type)
{
    if (type >= OVDRV_REFRESH_TYPES)
        return;
    if (type == OVDRV_REFRESH_SESSIONS && ovdrv_cfg.idle_timeout.load() == 0)
        return;
    const uint32_t table = kRefreshTable[type];
    const uint32_t entry_size = ovdrv_tab_entry_size(table);
    kn_spin_lock *lock = ovdrv_tab_lock(table);
    if (!lock || entry_size == 0)
        return;
    uint32_t now = ovdrv_tick();

    const uint32_t buckets = ovdrv_tab_bucket_count(table);
    const uint32_t capacity = buckets; /* entries per pass */
    ovdrv_tab_cursor cursor = refresh_cursor[type];
    if (cursor.bucket >= buckets)
        ovdrv_tab_iter_init(&cursor);
    /* A walk of the translations starts only when one of them may have
     * expired; it forgets the earliest expiry noted and notes those of the
     * translations it keeps, while new ones note their own. */
    const bool nat = type == OVDRV_REFRESH_NAT;
    const bool walk_starts = cursor.bucket == 0 && cursor.position == 0;
    if (nat && walk_starts && ovdrv_nat_due() >= now)
        return;
    const uint32_t low_word = kLowWord[type];
    if (!nat && walk_starts) {
        kn_lock_guard guard(lock);
        if (!pass_due(type, table, now))
            return;
    }

    const uint32_t slice = capacity < kSliceEntries ? capacity : kSliceEntries;
    const size_t snapshot_bytes = (size_t)slice * entry_size;
    uint8_t *snapshot = static_cast<uint8_t *>(ovdrv_alloc(snapshot_bytes));
    if (!snapshot) {
        OVDRV_DEBUG(OVDRV_DBG_REFRESH,
                    "%s: failed to allocate memory for table information retrieval\n",
                    kRefreshName);
        return;
    }
    uint32_t kept_due = UINT32_MAX;
    if (nat && walk_starts)
        ovdrv_nat_due_forget();

    /* The pass ends with its capacity taken or at the table's end; every
     * slice copies an entry or passes a bucket, so it does end. */
    uint32_t taken = 0;
    while (taken < capacity && cursor.bucket < buckets) {
        uint32_t want = capacity - taken < slice ? capacity - taken : slice;
        uint32_t count = 0, words = 0, span = kSliceBuckets;
        /* The translations a block at a time: a block whose mappings
         * cannot have expired is passed over (its bound kept for the
         * table's), one that is entered has its bound made again. */
        bool block_starts = false;
        if (nat) {
            const uint32_t block = OVDRV_TAB_BLOCK_BUCKETS;
            if (cursor.position == 0 && cursor.bucket % block == 0) {
                uint32_t d;
                while (cursor.bucket < buckets &&
                       (d = ovdrv_nat_block_due(cursor.bucket / block)) >= now) {
                    kept_due = d < kept_due ? d : kept_due;
                    cursor.bucket += block;
                }
                if (cursor.bucket >= buckets)
                    break;
                block_starts = true;
            }
            span = block - cursor.bucket % block;
        }
        kn_lock_acquire(lock);
        if (block_starts)
            ovdrv_nat_block_forget(cursor.bucket / OVDRV_TAB_BLOCK_BUCKETS);
        /* the bound is made again from the entries this walk keeps and
         * those put meanwhile */
        if (!nat && walk_starts && taken == 0 && cursor.bucket == 0 && cursor.position == 0)
            ovdrv_tab_low_restart(table);
        if (ovdrv_tab_iterate_span(table, &cursor, snapshot, want, span, &count, &words) != 0) {
            kn_lock_release(lock);
            OVDRV_DEBUG(OVDRV_DBG_REFRESH, "%s: failed to iterate table\n", kRefreshName);
            break;
        }
        /* Entries deleted from the bucket the cursor stopped in lay before
         * its position; the position must move back by as many, or the next
         * slice would skip the entries that moved up behind them. */
        uint32_t deleted_before_cursor = 0;
        if (nat)
            prefetch_mappings(snapshot, count, now);
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *entry = snapshot + (size_t)i * entry_size;
            if (refresh_entry(type, table, lock, entry, now)) {
                if (ovdrv_tab_bucket_of(table, entry) == cursor.bucket)
                    deleted_before_cursor++;
            } else if (nat) {
                uint32_t expiry;
                memcpy(&expiry, entry + offsetof(ovdrv_nat_entry, expiry), 4);
                kept_due = expiry < kept_due ? expiry : kept_due;
                ovdrv_nat_block_note(ovdrv_tab_bucket_of(table, entry) / OVDRV_TAB_BLOCK_BUCKETS,
                                     expiry);
            } else {
                uint32_t word;
                memcpy(&word, entry + 4 * (size_t)low_word, 4);
                ovdrv_tab_low_note(table, word);
            }
        }
        kn_lock_release(lock);
        cursor.position -=
            deleted_before_cursor < cursor.position ? deleted_before_cursor : cursor.position;
        taken += count;
    }
    ovdrv_free(snapshot, snapshot_bytes);
    if (nat)
        ovdrv_nat_due_note(kept_due);
    refresh_cursor[type] = cursor;
}

void ovdrv_timer_handler()
{
    kn_lock_acquire(&timer_lock);
    uint32_t now = ++tick_count;
    kn_lock_release(&timer_lock);
    /* what the fast path counted and paid, into the tables first */
    ovfp_tick(now);

    ovdrv_arp_timeout();
    ovdrv_fw_redirect_refresh();
    ovdrv_fw_ipmac_refresh();
    ovdrv_sessions_refresh();
    ovdrv_dhcp_refresh();
    ovdrv_dhcp_pack_refresh();
    if (now % 10 == 0) {
        ovdrv_nat_refresh();
        ovdrv_acc_timeout();
    }
    ovdrv_qos_timeout();
    ovfp_tick_end();
}

void ovdrv_timeout(void *)
{
    OVDRV_DEBUG(OVDRV_DBG_TIMER, "%s: called\n", "ovdrv_timeout");
    ovdrv_timer_handler();
    if (!timer_stopping.load())
        kn_timer_set(&tick_timer, OVDRV_TICK_100NS);
}

int ovdrv_timer_start()
{
    kn_lock_init(&timer_lock, "ovdrv_timer", KN_LOCK_LEAF);
    tick_count = 0;
    timer_stopping.store(false);
    if (kn_timer_init(&tick_timer, ovdrv_timeout, nullptr) != 0)
        return -1;
    timer_armed_once = true;
    kn_timer_set(&tick_timer, OVDRV_TICK_100NS);
    return 0;
}

void ovdrv_timer_stop()
{
    if (!timer_armed_once)
        return;
    /* A tick running now sees the flag and does not arm the timer again;
     * one that read the flag just before arms it, and the second cancel
     * (in kn_timer_free) takes that back. */
    timer_stopping.store(true);
    kn_timer_cancel(&tick_timer);
    kn_timer_flush(&tick_timer);
    kn_timer_free(&tick_timer);
    timer_armed_once = false;
}

/* ------------------------------------------------------ start, stop -- */

int ovdrv_init()
{
    ovdebug_setup();
    ovdrv_config_defaults();
    ovdrv_control_init();
    if (ovdrv_log_init() != 0)
        return -1;
    if (ovdrv_tab_init() != 0)
        goto fail_tables;
    /* the expiry of a translation gives its port back while holding Nat */
    kn_lock_order("Nat", "NatPool");
    if (ovdrv_nat_init() != 0)
        goto fail_nat;
    memset(refresh_cursor, 0, sizeof refresh_cursor);
    for (uint32_t type = 0; type < OVDRV_REFRESH_TYPES; type++)
        if (kLowWord[type] != kNoWord)
            ovdrv_tab_keep_low(kRefreshTable[type], kLowWord[type]);
    if (ovdrv_timer_start() != 0)
        goto fail_timer;
    ovdrv_log("Tellurix driver initialized successfully");
    return 0;

fail_timer:
    ovdrv_nat_fini();
fail_nat:
    ovdrv_tab_fini();
fail_tables:
    ovdrv_log_fini();
    return -1;
}

int ovdrv_fini()
{
    ovdrv_timer_stop();
    ovdrv_nat_fini();
    ovdrv_tab_fini();
    ovdrv_log_fini();
    return 0;
}
