/*
 * sync.cc - one truth for what the fast path counts and pays.
 *
 * A slot (ovfp_session, memory shared with the program) holds the live
 * credit of each direction and the payload the program counted since the
 * slot was made.  A sync brings the client's table entry and the slot
 * together:
 *  - Bandwidth: what the driver changed in the entry's credit since the
 *    last sync (a payment of its own path, the refill, a replaced entry)
 *    is added to the slot's credit, and the entry takes the slot's credit
 *    (a debt the program ran into shows as 0).  The slot takes the rates.
 *  - Accounting: the payload counted since the last sync is added to the
 *    entry's second and total; the slot's limit marks are set from the
 *    entry (what is left to each limit, or none once the limit's event
 *    has marked the entry).
 *  - Sessions: the entry's last activity becomes the slot's last seen when
 *    that is later; the slot takes the session's expiry.
 * Every tenth tick the translations of the offloaded flows are renewed
 * from their up legs' last frames: with many flows the flow map is read
 * whole a batch at a time, with a few (or where the kernel cannot batch)
 * each flow with a look-up of its own.  An echo's translation (an echo
 * family's flow) serves one request and is only checked for its expiry.
 * Called at the start and the end of every tick, around the stages' work
 * for a client's frame, and before the control device reads a client
 * table (see offload.h).
 *
 * Locks: each sync takes its table's lock, and ovfp_st.lock inside it.
 */
#include "driver/fastpath/offload_internal.h"

#include "driver/nat.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <algorithm>
#include <cstring>

namespace
{

uint64_t total(uint32_t hi, uint32_t lo)
{
    return (uint64_t)hi << 32 | lo;
}

void set_total(uint32_t *hi, uint32_t *lo, uint64_t v)
{
    *hi = (uint32_t)(v >> 32);
    *lo = (uint32_t)v;
}

/* The slot of a client, with ovfp_st.lock held; nullptr when it has none. */
ovfp_slot *slot_locked(uint32_t ip, uint32_t *index)
{
    auto it = ovfp_st.slot_of.find(ip);
    if (it == ovfp_st.slot_of.end())
        return nullptr;
    *index = it->second;
    return &ovfp_st.slots[it->second];
}

bool has_slots()
{
    return ovfp_st.slots_used.load(std::memory_order_relaxed) != 0;
}

/* Whether the client has a slot: the stages call the syncs for every
 * client's frame, and most have none. */
bool has_slot(uint32_t ip)
{
    if (!has_slots())
        return false;
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    return ovfp_st.slot_of.count(ip) != 0;
}

/* With the Bandwidth lock and ovfp_st.lock held; true when the entry
 * changed. */
bool sync_credit(ovfp_slot *m, ovfp_session *s, ovdrv_bandwidth_entry *e)
{
    bool changed = false;
    uint32_t *credit[2] = {&e->up_credit, &e->down_credit};
    const uint32_t rate[2] = {e->up_rate, e->down_rate};
    for (uint32_t d = 0; d < 2; d++) {
        __atomic_store_n(&s->rate[d], rate[d], __ATOMIC_SEQ_CST);
        int64_t delta = (int64_t)*credit[d] - (int64_t)m->synced[d];
        int64_t now = __atomic_add_fetch(&s->way[d].credit, delta, __ATOMIC_SEQ_CST);
        uint32_t c = now < 0 ? 0 : now > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)now;
        changed |= *credit[d] != c;
        *credit[d] = c;
        m->synced[d] = c;
    }
    return changed;
}

/* What the program may still count in direction d before the limit is
 * reached: the mark way[d].paid (combined: both) may not reach. */
uint64_t limit_mark(const ovfp_slot *m, const ovdrv_accounting_entry &e, uint32_t d)
{
    const uint32_t own = d == OVFP_UP ? e.up_limit : e.down_limit;
    if (own == 0 || (e.flags & OVDRV_ACC_LIMIT_REACHED))
        return OVFP_NO_LIMIT;
    const bool combined = (e.flags & OVDRV_ACC_COMBINED_LIMIT) != 0;
    const uint64_t up = total(e.up_total_hi, e.up_total_lo);
    const uint64_t down = total(e.down_total_hi, e.down_total_lo);
    const uint64_t limit = (combined ? (uint64_t)e.up_limit + e.down_limit : own) << 20;
    const uint64_t used = combined ? up + down : (d == OVFP_UP ? up : down);
    if (used >= limit)
        return 0;
    const uint64_t base = combined ? m->folded[0] + m->folded[1] : m->folded[d];
    return base + (limit - used);
}

/* With the Accounting lock and ovfp_st.lock held; true when the entry
 * changed. */
bool sync_counts(ovfp_slot *m, ovfp_session *s, ovdrv_accounting_entry *e)
{
    bool changed = false;
    uint32_t *second[2] = {&e->up_bytes, &e->down_bytes};
    uint32_t *hi[2] = {&e->up_total_hi, &e->down_total_hi};
    uint32_t *lo[2] = {&e->up_total_lo, &e->down_total_lo};
    for (uint32_t d = 0; d < 2; d++) {
        const uint64_t paid = __atomic_load_n(&s->way[d].paid, __ATOMIC_SEQ_CST);
        const uint64_t delta = paid - m->folded[d];
        if (delta == 0)
            continue;
        *second[d] += (uint32_t)delta;
        set_total(hi[d], lo[d], total(*hi[d], *lo[d]) + delta);
        m->folded[d] = paid;
        changed = true;
    }
    s->combined = (e->flags & OVDRV_ACC_COMBINED_LIMIT) ? 1 : 0;
    for (uint32_t d = 0; d < 2; d++)
        __atomic_store_n(&s->limit_at[d], limit_mark(m, *e, d), __ATOMIC_SEQ_CST);
    return changed;
}

/* A client whose entry has gone loses its slot; with no lock held. */
void lost(uint32_t ip)
{
    ovfp_forget_client(nullptr, ip);
}

/* Brings the client's entry of a table (Bandwidth or Accounting) and its
 * slot together through apply, which says whether the entry changed; a
 * client whose entry has gone loses its slot. */
template <typename E>
void sync_entry(uint32_t table, const uint8_t *mac, uint32_t ip,
                bool (*apply)(ovfp_slot *, ovfp_session *, E *))
{
    if (!has_slot(ip))
        return;
    E e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.ip = ip;
    bool missing;
    {
        kn_lock_guard tg(ovdrv_tab_lock(table));
        missing = ovdrv_tab_search(table, &e, &e) != 0;
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        uint32_t i;
        ovfp_slot *m = slot_locked(ip, &i);
        if (!m)
            return;
        if (!missing && apply(m, ovfp_st.maps.session(i), &e))
            ovdrv_put_fresh(table, &e, sizeof e);
    }
    if (missing)
        lost(ip);
}

void sync_session(const uint8_t *mac, uint32_t ip)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.ip = ip;
    bool missing = false;
    {
        kn_lock_guard tg(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        missing = ovdrv_tab_search(OVDRV_TAB_SESSIONS, &e, &e) != 0;
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        uint32_t i;
        ovfp_slot *m = slot_locked(ip, &i);
        if (!m || missing)
            ;
        else {
            ovfp_session *s = ovfp_st.maps.session(i);
            const uint32_t seen = __atomic_load_n(&s->last_seen, __ATOMIC_SEQ_CST);
            if (seen != 0 && (int32_t)(seen - e.last_activity) > 0) {
                e.last_activity = seen;
                ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &e);
            }
            __atomic_store_n(&s->expiry, e.expiry, __ATOMIC_SEQ_CST);
        }
    }
    if (missing)
        lost(ip);
}

} // namespace

uint32_t ovfp_batch_from = 4096;

namespace
{

bool key_less(const ovfp_flow_key &a, const ovfp_flow_key &b)
{
    return memcmp(&a, &b, sizeof a) < 0;
}

/* The last-seen tick of each flow's up leg, by position in flows, and
 * whether the leg is in the map: with many flows the map read whole a
 * batch at a time and its keys searched in order, else (or where the
 * kernel cannot batch) one look-up a flow.  With ovfp_st.lock held. */
void up_legs_seen(const std::vector<std::pair<ovfp_tuple, ovfp_offloaded>> &flows,
                  std::vector<uint32_t> *seen, std::vector<bool> *present)
{
    seen->assign(flows.size(), 0);
    present->assign(flows.size(), false);
    std::vector<ovfp_flow_key> keys;
    std::vector<ovfp_flow> values;
    if (flows.size() >= ovfp_batch_from && ovfp_st.maps.flow_dump &&
        ovfp_st.maps.flow_dump(&keys, &values) == 0) {
        std::vector<uint32_t> order(keys.size());
        for (uint32_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return key_less(keys[a], keys[b]); });
        for (size_t f = 0; f < flows.size(); f++) {
            if (flows[f].first.protocol == OVDRV_IPPROTO_ICMP) {
                (*present)[f] = true; /* as below */
                continue;
            }
            const ovfp_flow_key &up = flows[f].second.up;
            auto it = std::lower_bound(
                order.begin(), order.end(), up,
                [&](uint32_t i, const ovfp_flow_key &k) { return key_less(keys[i], k); });
            if (it != order.end() && memcmp(&keys[*it], &up, sizeof up) == 0) {
                (*seen)[f] = values[*it].last_seen;
                (*present)[f] = true;
            }
        }
        return;
    }
    for (size_t f = 0; f < flows.size(); f++) {
        ovfp_flow v;
        if (flows[f].first.protocol == OVDRV_IPPROTO_ICMP) {
            /* an echo's translation serves one request (a ping never
             * repeats a sequence): its leg is not read, its translation
             * only checked for its expiry */
            (*present)[f] = true;
            continue;
        }
        if (ovfp_st.maps.flow_get(&flows[f].second.up, &v) == 0) {
            (*seen)[f] = v.last_seen;
            (*present)[f] = true;
        }
    }
}

/* The translations of the offloaded flows: renewed from the up leg's last
 * frame as the translation's own path renews them; a flow whose
 * translation has gone or is due at this tick is taken out first. */
void renew_translations(uint32_t now)
{
    std::vector<std::pair<ovfp_tuple, ovfp_offloaded>> flows;
    std::vector<uint32_t> seen;
    std::vector<bool> present;
    {
        /* the map's calls are made one at a time, under this lock */
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        flows.assign(ovfp_st.flows.begin(), ovfp_st.flows.end());
        up_legs_seen(flows, &seen, &present);
    }
    std::vector<ovfp_tuple> gone;
    for (size_t f = 0; f < flows.size(); f++) {
        if (!present[f])
            continue;
        const ovfp_tuple &t = flows[f].first;
        ovdrv_nat_entry n;
        memset(&n, 0, sizeof n);
        n.remote_ip = t.remote_ip;
        n.nat_port = flows[f].second.nat_port;
        n.remote_port = t.remote_port;
        n.protocol = t.protocol;
        kn_lock_guard tg(ovdrv_tab_lock(OVDRV_TAB_NAT));
        if (ovdrv_tab_search(OVDRV_TAB_NAT, &n, &n) != 0) {
            gone.push_back(t);
            continue;
        }
        const uint32_t idle = t.protocol == OVDRV_IPPROTO_TCP    ? OVDRV_NAT_TCP_OPEN_TICKS
                              : t.protocol == OVDRV_IPPROTO_ICMP ? OVDRV_NAT_ICMP_TICKS
                                                                 : OVDRV_NAT_UDP_REPLIED_TICKS;
        if (seen[f] != 0 && (int32_t)(seen[f] + idle - n.expiry) > 0) {
            n.expiry = seen[f] + idle;
            ovdrv_nat_due_note_entry(&n);
            ovdrv_tab_put_copy(OVDRV_TAB_NAT, &n);
        }
        if (n.expiry < now)
            gone.push_back(t);
    }
    if (gone.empty())
        return;
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    for (const ovfp_tuple &t : gone)
        ovfp_drop_flow_locked(t);
}

} // namespace

void ovfp_sync_bandwidth(const uint8_t *mac, uint32_t ip)
{
    sync_entry<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, mac, ip, sync_credit);
}

void ovfp_sync_accounting(const uint8_t *mac, uint32_t ip)
{
    sync_entry<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, mac, ip, sync_counts);
}

void ovfp_sync_all()
{
    if (!has_slots())
        return;
    struct client {
        uint8_t mac[6];
        uint32_t ip;
    };
    std::vector<client> clients;
    {
        /* the slots in use from their index: a walk over every slot (4096
         * of them) twice a tick was most of an idle tick's time */
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        clients.reserve(ovfp_st.slot_of.size());
        for (const auto &used : ovfp_st.slot_of) {
            const ovfp_slot &m = ovfp_st.slots[used.second];
            client c;
            memcpy(c.mac, m.mac, 6);
            c.ip = m.ip;
            clients.push_back(c);
        }
    }
    for (const client &c : clients) {
        sync_session(c.mac, c.ip);
        ovfp_sync_bandwidth(c.mac, c.ip);
        ovfp_sync_accounting(c.mac, c.ip);
    }
}

void ovfp_tick(uint32_t now)
{
    if (!ovfp_st.installed)
        return;
    __atomic_store_n(&ovfp_st.maps.clock->tick, now, __ATOMIC_SEQ_CST);
    /* the echoes the program translated, into the tables before anything */
    ovfp_echo_fold();
    if (!has_slots())
        return;
    ovfp_sync_all();
    if (now % 10 == 0)
        renew_translations(now);
}

void ovfp_tick_end()
{
    if (ovfp_st.installed)
        ovfp_sync_all();
}
