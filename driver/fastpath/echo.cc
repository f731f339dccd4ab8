/*
 * echo.cc - echo families: the echo requests of a client to one address,
 * translated by the program itself.
 *
 * Each echo request is a translation of its own (its sequence number is
 * the port of the ICMP pool), so it never finds an offloaded flow.  Once
 * the driver has translated a client's echo to an address and restored
 * its reply (offload.cc sees both legs and makes the family), the family
 * gets a ring of ports the driver took from its pool for the client (held
 * by the client, so the pool never hands them to anyone else).  The
 * program takes the next of them for a request that finds no leg and
 * writes the translation's two legs; at every tick (and whenever the
 * driver's own path misses an echo translation or makes one) the fold
 * brings what the program made into the tables: each translation becomes
 * the Nat and NatMap entries the driver's path would have made, and an
 * offloaded flow whose legs the driver renews and takes out as any other;
 * then the ring's used positions get fresh ports.  The kernel translates
 * only with ports the driver handed, and only for a family the driver
 * keeps: a session's end (and everything else that empties its slot)
 * stops the family at once (not live, the slot's generation bumped); the
 * fold a tick later gives its ports back and forgets it.
 *
 * Locks: fold_lock (one fold at a time, taken with no other lock held),
 * then the tables' locks and ovfp_st.lock, one at a time; the ICMP pool's
 * lock is taken under ovfp_st.lock only to give ports back.
 */
#include "driver/fastpath/offload_internal.h"

#include "driver/nat.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <cstring>

namespace
{

/* The driver's side of a family (ovfp_echo is the shared one). */
struct family {
    bool used;
    bool retired; /* stopped: forgotten by a fold after retired_at */
    uint32_t retired_at;
    uint32_t last_used; /* tick of its last translation (or its making) */
    ovfp_echo_key key;
    uint32_t slot;
    uint32_t folded; /* ring indices folded */
    uint32_t in_up, in_down;
};

family fams[OVFP_MAX_ECHOES];
std::unordered_map<uint64_t, uint32_t> fam_of; /* key -> index */
std::atomic<uint32_t> fams_used{0};
std::mutex fold_lock;
/* the program's count of translations made, as far as a fold took all */
std::atomic<uint32_t> folded_count{0};

uint64_t key_of(const ovfp_echo_key &k)
{
    return (uint64_t)k.saddr << 32 | k.daddr;
}

/* A translation the program made, as the fold found it. */
struct made {
    uint32_t fam;
    ovfp_echo_key key;
    uint16_t port; /* the pool's, as in packets */
    uint16_t seq;  /* the client's, as in packets */
    uint32_t mark; /* made[] as the program left it */
    uint32_t seen; /* the request's tick */
    bool replied;
    bool adopted;
    ovfp_flow_key up, down; /* its legs */
};

ovfp_flow_key up_key(const ovfp_echo_key &k, uint16_t seq)
{
    return {k.saddr, k.daddr, seq, seq, OVDRV_IPPROTO_ICMP, {0, 0, 0}};
}

ovfp_flow_key down_key(const ovfp_echo_key &k, uint32_t addr, uint16_t port)
{
    return {k.daddr, addr, port, port, OVDRV_IPPROTO_ICMP, {0, 0, 0}};
}

/* With ovfp_st.lock held: the family's entries out; its ports (those not
 * taken by a translation) back to the pool. */
void forget_locked(uint32_t i)
{
    family &f = fams[i];
    ovfp_echo *e = &ovfp_st.maps.echoes[i];
    __atomic_store_n(&e->live, 0u, __ATOMIC_SEQ_CST);
    ovfp_st.maps.echo_del(&f.key);
    const uint32_t given = e->given, taken = e->taken;
    for (uint32_t n = f.folded; n < given; n++) {
        const uint32_t pos = n % OVFP_ECHO_PORTS;
        const uint32_t mark = e->made[pos];
        if (n < taken && (mark & (OVFP_ECHO_MADE | OVFP_ECHO_UNWRITTEN))) {
            /* made and never folded: its legs go, its port with them */
            ovfp_flow_key up = up_key(f.key, (uint16_t)mark),
                          down = down_key(f.key, e->addr, e->port[pos]);
            ovfp_st.maps.flow_del(&up);
            ovfp_st.maps.flow_del(&down);
        }
        ovdrv_nat_release_port(OVDRV_IPPROTO_ICMP, e->port[pos]);
    }
    put_hop_refs_locked(e->hop_up, e->hop_down);
    memset(e, 0, sizeof *e);
    fam_of.erase(key_of(f.key));
    f.used = false;
    fams_used.fetch_sub(1);
}

/* With ovfp_st.lock held: the family stops at once; a fold a tick later
 * forgets it. */
void stop_locked(uint32_t i, uint32_t now)
{
    __atomic_store_n(&ovfp_st.maps.echoes[i].live, 0u, __ATOMIC_SEQ_CST);
    fams[i].retired = true;
    fams[i].retired_at = now;
}

/* Phase one of a fold, with ovfp_st.lock held: what the program made,
 * each position cleared; the families stopped a tick ago forgotten.
 * false when a position is still being made (a later one may be done). */
bool collect_locked(std::vector<made> *out, uint32_t now)
{
    bool whole = true;
    for (uint32_t i = 0; i < OVFP_MAX_ECHOES; i++) {
        family &f = fams[i];
        if (!f.used)
            continue;
        ovfp_echo *e = &ovfp_st.maps.echoes[i];
        const uint32_t taken = __atomic_load_n(&e->taken, __ATOMIC_SEQ_CST);
        for (; f.folded < taken; f.folded++) {
            const uint32_t pos = f.folded % OVFP_ECHO_PORTS;
            const uint32_t mark = __atomic_load_n(&e->made[pos], __ATOMIC_SEQ_CST);
            if (mark == 0) {
                whole = false;
                break; /* still being made */
            }
            made m;
            memset(&m, 0, sizeof m);
            m.fam = i;
            m.key = f.key;
            m.port = e->port[pos];
            m.seq = (uint16_t)mark;
            m.mark = mark;
            m.seen = now;
            m.up = up_key(f.key, m.seq);
            m.down = down_key(f.key, e->addr, m.port);
            ovfp_flow v;
            if ((mark & OVFP_ECHO_MADE) && ovfp_st.maps.flow_get(&m.up, &v) == 0 && v.last_seen)
                m.seen = v.last_seen;
            if ((mark & OVFP_ECHO_MADE) && ovfp_st.maps.flow_get(&m.down, &v) == 0)
                m.replied = v.last_seen != 0;
            out->push_back(m);
            __atomic_store_n(&e->made[pos], 0u, __ATOMIC_SEQ_CST);
            f.last_used = now;
        }
        /* a family idle for as long as an echo's translation lives stops,
         * so that its ports go back to the pool */
        if (!f.retired && (int32_t)(now - f.last_used) > (int32_t)OVDRV_NAT_ICMP_TICKS)
            stop_locked(i, now);
        if (f.retired && (int32_t)(now - f.retired_at) > 1)
            forget_locked(i);
    }
    return whole;
}

/* Phase four, with ovfp_st.lock held: a translation the tables took
 * becomes an offloaded flow of its family's slot (its legs written again:
 * a flow map that grew meanwhile may lack them); one they refused (the
 * driver's path made its own meanwhile) or of a family gone loses its
 * legs.  true when its port stays taken. */
bool settle_locked(const made &m)
{
    const family &f = fams[m.fam];
    ovfp_echo *e = &ovfp_st.maps.echoes[m.fam];
    const bool live = f.used && !f.retired && e->saddr == m.key.saddr && e->daddr == m.key.daddr;
    ovfp_flow_key up = m.up, down = m.down;
    ovfp_tuple t = {m.key.saddr, m.key.daddr, m.seq, 0, OVDRV_IPPROTO_ICMP};
    if (!m.adopted || !live || ovfp_st.flows.count(t)) {
        if (m.mark & (OVFP_ECHO_MADE | OVFP_ECHO_UNWRITTEN)) {
            ovfp_st.maps.flow_del(&up);
            ovfp_st.maps.flow_del(&down);
        }
        return m.adopted;
    }
    ovfp_flow uv, dv;
    memset(&uv, 0, sizeof uv);
    memset(&dv, 0, sizeof dv);
    ovfp_flow had;
    uv.last_seen = ovfp_st.maps.flow_get(&up, &had) == 0 ? had.last_seen : 0;
    dv.last_seen = ovfp_st.maps.flow_get(&down, &had) == 0 ? had.last_seen : 0;
    uv.addr = e->addr;
    uv.port = m.port;
    uv.dir = OVFP_UP;
    uv.hop = e->hop_up;
    uv.slot = e->slot;
    uv.generation = e->generation;
    dv.addr = m.key.saddr;
    dv.port = m.seq;
    dv.dir = OVFP_DOWN;
    dv.hop = e->hop_down;
    dv.slot = e->slot;
    dv.generation = e->generation;
    if (ovfp_st.maps.flow_put(&up, &uv) != 0 || ovfp_st.maps.flow_put(&down, &dv) != 0) {
        /* no room: the translation stays with the driver's path */
        ovfp_st.maps.flow_del(&up);
        ovfp_st.maps.flow_del(&down);
        return true;
    }
    ovfp_offloaded o;
    memset(&o, 0, sizeof o);
    o.nat_port = m.port;
    o.hop_up = e->hop_up;
    o.hop_down = e->hop_down;
    o.slot = e->slot;
    o.in_up = f.in_up;
    o.in_down = f.in_down;
    o.up = up;
    o.down = down;
    ovfp_st.hop_refs[o.hop_up]++;
    ovfp_st.hop_refs[o.hop_down]++;
    ovfp_st.flows[t] = o;
    ovfp_st.slots[o.slot].flows.push_back(t);
    return true;
}

/* Fresh ports of the ICMP pool for the client, up to n; how many. */
uint32_t take_ports(uint32_t client, uint16_t *ports, uint32_t n)
{
    uint32_t got = 0;
    while (got < n && ovdrv_nat_allocate_client_port(OVDRV_IPPROTO_ICMP, client, &ports[got]) == 0)
        got++;
    return got;
}

void give_back(const uint16_t *ports, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        ovdrv_nat_release_port(OVDRV_IPPROTO_ICMP, ports[i]);
}

/* Phase five: the ring's folded positions get fresh ports. */
void refill()
{
    struct want {
        uint32_t fam;
        ovfp_echo_key key;
        uint32_t n;
    };
    std::vector<want> wants;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        for (uint32_t i = 0; i < OVFP_MAX_ECHOES; i++) {
            const family &f = fams[i];
            if (!f.used || f.retired)
                continue;
            const uint32_t n = f.folded + OVFP_ECHO_PORTS - ovfp_st.maps.echoes[i].given;
            if (n)
                wants.push_back({i, f.key, n});
        }
    }
    for (const want &w : wants) {
        uint16_t ports[OVFP_ECHO_PORTS];
        const uint32_t got = take_ports(w.key.saddr, ports, w.n);
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        family &f = fams[w.fam];
        ovfp_echo *e = &ovfp_st.maps.echoes[w.fam];
        if (!f.used || f.retired || key_of(f.key) != key_of(w.key) ||
            e->given + got > f.folded + OVFP_ECHO_PORTS) {
            give_back(ports, got);
            continue;
        }
        for (uint32_t i = 0; i < got; i++)
            e->port[(e->given + i) % OVFP_ECHO_PORTS] = ports[i];
        __atomic_store_n(&e->given, e->given + got, __ATOMIC_SEQ_CST);
    }
}

} // namespace

/* ------------------------------------------------------------ families -- */

void put_hop_refs_locked(uint32_t up, uint32_t down)
{
    if (ovfp_st.hop_refs[up] > 0)
        ovfp_st.hop_refs[up]--;
    if (ovfp_st.hop_refs[down] > 0)
        ovfp_st.hop_refs[down]--;
}

bool ovfp_echo_known_locked(const ovfp_echo_key &key)
{
    return fam_of.count(key_of(key)) != 0;
}

int ovfp_echo_make_locked(const ovfp_echo_key &key, uint32_t slot, uint32_t addr, uint8_t hop_up,
                          uint8_t hop_down, uint32_t in_up, uint32_t in_down, const uint16_t *ports)
{
    if (!ovfp_st.maps.echoes || fam_of.count(key_of(key)))
        return -1;
    uint32_t i = 0;
    while (i < OVFP_MAX_ECHOES && fams[i].used)
        i++;
    if (i == OVFP_MAX_ECHOES)
        return -1;
    ovfp_session *s = ovfp_st.maps.session(slot);
    ovfp_echo *e = &ovfp_st.maps.echoes[i];
    memset(e, 0, sizeof *e);
    e->slot = slot;
    e->generation = __atomic_load_n(&s->generation, __ATOMIC_SEQ_CST);
    e->addr = addr;
    e->saddr = key.saddr;
    e->daddr = key.daddr;
    e->hop_up = hop_up;
    e->hop_down = hop_down;
    memcpy(e->port, ports, sizeof e->port);
    e->given = OVFP_ECHO_PORTS;
    if (ovfp_st.maps.echo_put(&key, i) != 0) {
        memset(e, 0, sizeof *e);
        return -1;
    }
    __atomic_store_n(&e->live, 1u, __ATOMIC_SEQ_CST);
    family &f = fams[i];
    f = family();
    f.used = true;
    f.key = key;
    f.slot = slot;
    f.in_up = in_up;
    f.in_down = in_down;
    f.last_used = ovdrv_tick();
    fam_of[key_of(key)] = i;
    fams_used.fetch_add(1);
    return 0;
}

bool ovfp_echo_offload_locked(const ovfp_echo_key &key, uint16_t seq, uint16_t nat_port)
{
    auto it = fam_of.find(key_of(key));
    if (it == fam_of.end())
        return false;
    made m;
    memset(&m, 0, sizeof m);
    m.fam = it->second;
    m.key = key;
    m.port = nat_port;
    m.seq = seq;
    m.adopted = true;
    m.up = up_key(key, seq);
    m.down = down_key(key, ovfp_st.maps.echoes[m.fam].addr, nat_port);
    return settle_locked(m);
}

void ovfp_echo_stop_slot_locked(uint32_t slot)
{
    if (fams_used.load() == 0)
        return;
    for (uint32_t i = 0; i < OVFP_MAX_ECHOES; i++) {
        family &f = fams[i];
        if (f.used && !f.retired && f.slot == slot)
            stop_locked(i, ovdrv_tick());
    }
}

void ovfp_echo_stop_binding_locked(uint32_t binding)
{
    if (fams_used.load() == 0)
        return;
    for (uint32_t i = 0; i < OVFP_MAX_ECHOES; i++) {
        const family &f = fams[i];
        if (f.used && !f.retired && (f.in_up == binding || f.in_down == binding))
            stop_locked(i, ovdrv_tick());
    }
}

void ovfp_echo_forget_all_locked()
{
    /* a program loaded afresh counts from 0; a fold puts it right else */
    folded_count.store(0);
    if (fams_used.load() == 0)
        return;
    for (uint32_t i = 0; i < OVFP_MAX_ECHOES; i++)
        if (fams[i].used)
            forget_locked(i);
}

int ovfp_echo_settle()
{
    if (fams_used.load(std::memory_order_relaxed) == 0 || !ovfp_st.installed)
        return 0;
    const ovfp_clock *clock = ovfp_st.maps.clock;
    if (clock && __atomic_load_n(&clock->echoes, __ATOMIC_SEQ_CST) == folded_count.load())
        return 0; /* nothing made since the last fold took all */
    return ovfp_echo_fold();
}

uint32_t ovfp_echo_families()
{
    return fams_used.load();
}

bool ovfp_echo_family(uint32_t client_ip, uint32_t remote_ip)
{
    if (fams_used.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    return fam_of.count(key_of({client_ip, remote_ip})) != 0;
}

int ovfp_echo_fold()
{
    if (fams_used.load(std::memory_order_relaxed) == 0 || !ovfp_st.installed)
        return 0;
    std::lock_guard<std::mutex> fg(fold_lock);
    const uint32_t now = ovdrv_tick();
    std::vector<made> found;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        if (!ovfp_st.installed || !ovfp_st.maps.echoes)
            return 0;
        /* counted before it is read: whatever the count holds is marked */
        const uint32_t count = __atomic_load_n(&ovfp_st.maps.clock->echoes, __ATOMIC_SEQ_CST);
        folded_count.store(collect_locked(&found, now) ? count : count - 1);
    }
    /* the tables: each made translation as the driver's path makes it */
    for (made &m : found) {
        if (!(m.mark & (OVFP_ECHO_MADE | OVFP_ECHO_UNWRITTEN)))
            continue;
        m.adopted = ovdrv_nat_adopt_echo(m.key.saddr, m.key.daddr, m.seq, m.port,
                                         m.seen + OVDRV_NAT_ICMP_TICKS,
                                         m.replied ? OVDRV_NAT_SEEN_REPLY : 0) == 0;
    }
    int folded = 0;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        for (const made &m : found) {
            if (settle_locked(m))
                folded++;
            else
                ovdrv_nat_release_port(OVDRV_IPPROTO_ICMP, m.port);
        }
    }
    refill();
    return folded;
}
