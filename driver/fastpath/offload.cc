/*
 * offload.cc - which flows the fast path forwards.
 *
 * The pipeline calls ovfp_observe for every frame it passes outbound (any
 * thread).  A frame of a translated flow leaving on the Internet side
 * gives the flow's up leg (the next hop's MAC, the interface's own); a
 * restored frame leaving towards its client gives the down leg.  Once both
 * are known, the tables decide whether every stage would do for the flow's
 * frames what the program does (offload_checks below); if so the client
 * gets a slot (synced from its entries) and the flow its two entries.
 * Anything the program cannot judge stays with the driver: a flow is only
 * offloaded when its frames are plain forwarded traffic of a live session.
 *
 * Locks: ovfp_st.lock (leaf) for this module's state; the table lookups of
 * the decision are made without it, each under its table's lock.
 */
#include "driver/fastpath/offload_internal.h"

#include "driver/nat.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <cstring>

ovfp_state ovfp_st;

static_assert(OVFP_MAX_FLOWS == 2 * 3 * OVDRV_NAT_POOL_SIZE,
              "two legs for each port of the three translation pools");
static_assert(OVFP_MAX_HOPS <= 256, "a leg names its hop in a byte");

namespace
{

/* Legs seen and not yet offloaded; a bounded set, emptied when full. */
struct ovfp_leg {
    uint32_t binding;
    uint8_t dmac[6];
    uint8_t smac[6];
};
struct ovfp_pending {
    bool up_seen, down_seen;
    uint16_t nat_port;
    ovfp_leg up, down;
};
#define OVFP_MAX_PENDING 65536u
std::unordered_map<ovfp_tuple, ovfp_pending, ovfp_tuple_hash> pending;

bool exception_port(uint16_t port)
{
    return port == ovdrv_wire16(53) || port == ovdrv_wire16(67) || port == ovdrv_wire16(68);
}

/* A frame whose flow could be offloaded at all: plain IPv4 TCP (no SYN,
 * FIN, RST) or UDP, no options, not a fragment. */
bool plain(const ovdrv_packet_context *ctx)
{
    if (!ctx->ethertype || ovdrv_get16(ctx->ethertype) != OVDRV_ETHERTYPE_IP ||
        ctx->l2_length != OVDRV_ETH_HEADER || !ctx->ip_header || ctx->ip_header_length != 20 ||
        ctx->ip_fragment || !ctx->src_port || !ctx->dst_port)
        return false;
    if ((ovdrv_get16(ctx->ip_header + 6) & 0x3FFFu) != 0)
        return false;
    if (*ctx->protocol == OVDRV_IPPROTO_TCP)
        return (ctx->src_port[13] & 0x07u) == 0;
    return *ctx->protocol == OVDRV_IPPROTO_UDP;
}

bool find_nat(uint32_t remote_ip, uint16_t nat_port, uint16_t remote_port, uint16_t protocol,
              ovdrv_nat_entry *e)
{
    memset(e, 0, sizeof *e);
    e->remote_ip = remote_ip;
    e->nat_port = nat_port;
    e->remote_port = remote_port;
    e->protocol = protocol;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_NAT));
    return ovdrv_tab_search(OVDRV_TAB_NAT, e, e) == 0;
}

bool find_natmap(const ovfp_tuple &t, uint16_t *nat_port)
{
    ovdrv_natmap_entry m;
    memset(&m, 0, sizeof m);
    m.client_ip = t.client_ip;
    m.remote_ip = t.remote_ip;
    m.client_port = t.client_port;
    m.remote_port = t.remote_port;
    m.protocol = t.protocol;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
    if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &m, &m) != 0)
        return false;
    *nat_port = m.nat_port;
    return true;
}

void refuse(int why)
{
    ovfp_st.refused[why].fetch_add(1, std::memory_order_relaxed);
}

bool found(uint32_t table, void *key)
{
    kn_lock_guard guard(ovdrv_tab_lock(table));
    return ovdrv_tab_search(table, key, key) == 0;
}

/* Whether every stage would forward the flow's frames as the program
 * does: OVFP_REFUSE_NONE with the session's MAC in *mac, else why not. */
int offload_checks(const ovfp_tuple &t, const ovfp_pending &p, uint8_t *mac)
{
    const uint32_t now = ovdrv_tick();
    ovdrv_iftab_entry in, out;
    if (ovdrv_iface_of(p.down.binding, &in) != 0 || ovdrv_iface_of(p.up.binding, &out) != 0)
        return OVFP_REFUSE_INTERFACES;
    /* the client inside the client side's network, the remote outside it;
     * the Internet side translates to its own address */
    if (in.gateway == 0 || in.ip == 0 || out.ip == 0 || p.down.binding == p.up.binding)
        return OVFP_REFUSE_INTERFACES;
    const uint32_t mask = in.gateway_mask;
    if ((t.client_ip & mask) != (in.gateway & mask) ||
        (t.remote_ip & mask) == (in.gateway & mask) || t.client_ip == in.ip ||
        t.remote_ip == in.ip || t.remote_ip == out.ip)
        return OVFP_REFUSE_ADDRESSES;
    if (exception_port(t.remote_port) || exception_port(t.client_port))
        return OVFP_REFUSE_PORTS;

    ovdrv_session_entry s;
    memset(&s, 0, sizeof s);
    memcpy(s.mac, p.down.dmac, 6);
    s.ip = t.client_ip;
    if (!found(OVDRV_TAB_SESSIONS, &s) || s.expiry < now)
        return OVFP_REFUSE_SESSION;
    if ((s.flags & OVDRV_SESSION_WEB_FILTER) && t.protocol == OVDRV_IPPROTO_TCP &&
        t.remote_port == ovdrv_wire16(80))
        return OVFP_REFUSE_WEB_FILTER;
    ovdrv_accounting_entry a;
    memset(&a, 0, sizeof a);
    memcpy(a.mac, s.mac, 6);
    a.ip = t.client_ip;
    ovdrv_bandwidth_entry b;
    memset(&b, 0, sizeof b);
    memcpy(b.mac, s.mac, 6);
    b.ip = t.client_ip;
    if (!found(OVDRV_TAB_ACCOUNTING, &a) || !found(OVDRV_TAB_BANDWIDTH, &b))
        return OVFP_REFUSE_COUNTERS;

    /* an answered translation, not closing */
    ovdrv_nat_entry n;
    if (!find_nat(t.remote_ip, p.nat_port, t.remote_port, t.protocol, &n) ||
        n.client_ip != t.client_ip || n.client_port != t.client_port || n.expiry < now ||
        (n.zero2 & (OVDRV_NAT_FIN_OUT | OVDRV_NAT_FIN_IN | OVDRV_NAT_RESET)) ||
        !(n.zero2 & OVDRV_NAT_SEEN_REPLY))
        return OVFP_REFUSE_TRANSLATION;

    /* no redirect restores its replies, no permitted address goes unpaid,
     * no rerouting sends it elsewhere */
    ovdrv_redirect_entry r;
    memset(&r, 0, sizeof r);
    r.client_ip = t.client_ip;
    memcpy(&r.client_port, &t.client_port, 2);
    ovdrv_ip_entry w = {t.remote_ip};
    ovdrv_arproxy_entry x;
    memset(&x, 0, sizeof x);
    x.ip = t.remote_ip;
    if (found(OVDRV_TAB_REDIRECT, &r) || found(OVDRV_TAB_WHITE_IPS, &w) ||
        found(OVDRV_TAB_ARPROXY, &x))
        return OVFP_REFUSE_LISTED;
    memcpy(mac, s.mac, 6);
    return OVFP_REFUSE_NONE;
}

/* A free slot for the client, made live; UINT32_MAX when none is left. */
uint32_t take_slot_locked(const uint8_t *mac, uint32_t ip)
{
    auto it = ovfp_st.slot_of.find(ip);
    if (it != ovfp_st.slot_of.end())
        return it->second;
    for (uint32_t i = 0; i < OVFP_MAX_SESSIONS; i++) {
        ovfp_slot &m = ovfp_st.slots[i];
        if (m.used)
            continue;
        ovfp_session *s = ovfp_st.maps.session(i);
        if (!s)
            return UINT32_MAX;
        m.used = true;
        memcpy(m.mac, mac, 6);
        m.ip = ip;
        m.folded[0] = m.folded[1] = 0;
        m.synced[0] = m.synced[1] = 0;
        m.flows.clear();
        __atomic_store_n(&s->live, 0u, __ATOMIC_SEQ_CST);
        memcpy(s->mac, mac, 6);
        s->way[0].paid = s->way[1].paid = 0;
        s->way[0].credit = s->way[1].credit = 0;
        s->rate[0] = s->rate[1] = 0;
        s->limit_at[0] = s->limit_at[1] = 0; /* nothing passes until synced */
        s->last_seen = 0;
        s->expiry = 0;
        ovfp_st.slot_of[ip] = i;
        ovfp_st.slots_used.fetch_add(1);
        return i;
    }
    return UINT32_MAX;
}

/* The index of a way out for one more leg: a hop already written with
 * the same content, else a fresh index (one whose legs have all gone only
 * once no fresh one is left); -1 when the hop map is full. */
int take_hop_locked(const ovfp_hop &h)
{
    int spare = -1;
    for (uint32_t i = 0; i < ovfp_st.hops_made; i++) {
        if (memcmp(&ovfp_st.hops[i], &h, sizeof h) == 0) {
            ovfp_st.hop_refs[i]++;
            return (int)i;
        }
        if (spare < 0 && ovfp_st.hop_refs[i] == 0)
            spare = (int)i;
    }
    const uint32_t i = ovfp_st.hops_made < OVFP_MAX_HOPS ? ovfp_st.hops_made : (uint32_t)spare;
    if (i >= OVFP_MAX_HOPS || ovfp_st.maps.hop_put(i, &h) != 0)
        return -1;
    ovfp_st.hops[i] = h;
    ovfp_st.hop_refs[i] = 1;
    if (i == ovfp_st.hops_made)
        ovfp_st.hops_made++;
    return (int)i;
}

void put_hop_locked(uint32_t i)
{
    if (i < OVFP_MAX_HOPS && ovfp_st.hop_refs[i] > 0)
        ovfp_st.hop_refs[i]--;
}

/* A leg's way out. */
ovfp_hop hop(uint32_t in, uint32_t out, const uint8_t *dmac, const uint8_t *smac)
{
    ovfp_hop h;
    memset(&h, 0, sizeof h);
    h.in_ifindex = in;
    h.out_ifindex = out;
    if (dmac)
        memcpy(h.dmac, dmac, 6);
    memcpy(h.smac, smac, 6);
    return h;
}

/* A slot just taken for its client takes the client's credit, limits
 * and expiry from the tables. */
void slot_takes_client(const uint8_t *mac, uint32_t ip)
{
    ovfp_sync_bandwidth(mac, ip);
    ovfp_sync_accounting(mac, ip);
}

/* The client's session expiry, 0 without a session (read before this
 * module's lock: it is a leaf); the slot's is synced with every tick. */
uint32_t session_expiry(const uint8_t *mac, uint32_t ip)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.ip = ip;
    kn_lock_guard sg(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
    return ovdrv_tab_search(OVDRV_TAB_SESSIONS, &e, &e) == 0 ? e.expiry : 0;
}

/* A fresh slot goes live for a new generation of its session. */
void slot_starts_locked(uint32_t slot, uint32_t expiry)
{
    ovfp_session *s = ovfp_st.maps.session(slot);
    s->expiry = expiry;
    __atomic_add_fetch(&s->generation, 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&s->live, 1u, __ATOMIC_SEQ_CST);
}

/* A slot taken fresh for an offload that did not happen does not stay
 * behind empty. */
void drop_unused_slot_locked(bool fresh, uint32_t ip, uint32_t slot)
{
    auto sit = ovfp_st.slot_of.find(ip);
    if (fresh && ovfp_st.installed && sit != ovfp_st.slot_of.end() && sit->second == slot &&
        ovfp_st.slots[slot].flows.empty())
        ovfp_drop_slot_locked(slot);
}

void offload(const ovfp_tuple &t, const ovfp_pending &p)
{
    uint8_t mac[6];
    int why = offload_checks(t, p, mac);
    if (why != OVFP_REFUSE_NONE) {
        refuse(why);
        return;
    }
    ovdrv_iftab_entry out;
    if (ovdrv_iface_of(p.up.binding, &out) != 0)
        return;
    uint32_t slot;
    bool fresh;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        if (!ovfp_st.installed || ovfp_st.flows.count(t))
            return;
        /* both legs' interfaces must have the program */
        if (!ovfp_st.ports.count(p.down.binding) || !ovfp_st.ports.count(p.up.binding)) {
            refuse(OVFP_REFUSE_INTERFACES);
            return;
        }
        fresh = ovfp_st.slot_of.count(t.client_ip) == 0;
        slot = take_slot_locked(mac, t.client_ip);
        if (slot == UINT32_MAX) {
            refuse(OVFP_REFUSE_FULL);
            return;
        }
    }
    if (fresh)
        slot_takes_client(mac, t.client_ip);
    const uint32_t expiry = session_expiry(mac, t.client_ip);
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    auto sit = ovfp_st.slot_of.find(t.client_ip);
    auto up_if = ovfp_st.ports.find(p.down.binding);
    auto down_if = ovfp_st.ports.find(p.up.binding);
    if (!ovfp_st.installed || sit == ovfp_st.slot_of.end() || sit->second != slot ||
        up_if == ovfp_st.ports.end() || down_if == ovfp_st.ports.end() || ovfp_st.flows.count(t)) {
        drop_unused_slot_locked(fresh, t.client_ip, slot);
        return;
    }
    if (fresh)
        slot_starts_locked(slot, expiry);
    const ovfp_session *s = ovfp_st.maps.session(slot);

    ovfp_offloaded o;
    memset(&o, 0, sizeof o);
    o.nat_port = p.nat_port;
    o.slot = slot;
    o.in_up = p.down.binding;
    o.in_down = p.up.binding;
    o.up = {t.client_ip, t.remote_ip, t.client_port, t.remote_port, (uint8_t)t.protocol, {0, 0, 0}};
    o.down = {t.remote_ip, out.ip, t.remote_port, p.nat_port, (uint8_t)t.protocol, {0, 0, 0}};
    /* the up leg leaves by the Internet side to the next hop the host
     * chose; the down leg by the client side to the slot's client */
    const int hop_up = take_hop_locked(hop(up_if->second, down_if->second, p.up.dmac, p.up.smac));
    const int hop_down =
        hop_up < 0 ? -1
                   : take_hop_locked(hop(down_if->second, up_if->second, nullptr, p.down.smac));
    ovfp_flow up, down;
    memset(&up, 0, sizeof up);
    memset(&down, 0, sizeof down);
    up.addr = out.ip;
    up.port = p.nat_port;
    up.dir = OVFP_UP;
    up.slot = slot;
    up.generation = __atomic_load_n(&s->generation, __ATOMIC_SEQ_CST);
    down.addr = t.client_ip;
    down.port = t.client_port;
    down.dir = OVFP_DOWN;
    down.slot = slot;
    down.generation = up.generation;
    if (hop_down >= 0) {
        o.hop_up = (uint8_t)hop_up;
        o.hop_down = (uint8_t)hop_down;
        up.hop = o.hop_up;
        down.hop = o.hop_down;
    }
    if (hop_down < 0 || ovfp_st.maps.flow_put(&o.up, &up) != 0 ||
        ovfp_st.maps.flow_put(&o.down, &down) != 0) {
        /* the flow map (or the hop map) is full: the flow stays with the
         * driver */
        if (hop_down >= 0) {
            ovfp_st.maps.flow_del(&o.up);
            put_hop_locked(o.hop_down);
        }
        if (hop_up >= 0)
            put_hop_locked((uint32_t)hop_up);
        refuse(OVFP_REFUSE_FULL);
        if (ovfp_st.slots[slot].flows.empty())
            ovfp_drop_slot_locked(slot);
        return;
    }
    ovfp_st.flows[t] = o;
    ovfp_st.slots[slot].flows.push_back(t);
}

/* ---------------------------------------------------------- echoes -- */

/* Echo legs seen and no family made yet, by (client, remote); the
 * tuple's client port is the sequence of the request whose reply was
 * restored, nat_port its translation's. */
std::unordered_map<ovfp_tuple, ovfp_pending, ovfp_tuple_hash> echo_pending;

/* An echo request or reply the family could be offloaded for: plain IPv4
 * (no options, not a fragment), the query's whole header; its type in
 * *type, its sequence (as in packets) in *seq. */
bool plain_echo(const ovdrv_packet_context *ctx, uint8_t *type, uint16_t *seq)
{
    if (!ctx->ethertype || ovdrv_get16(ctx->ethertype) != OVDRV_ETHERTYPE_IP ||
        ctx->l2_length != OVDRV_ETH_HEADER || !ctx->ip_header || ctx->ip_header_length != 20 ||
        ctx->ip_fragment || !ctx->protocol || *ctx->protocol != OVDRV_IPPROTO_ICMP ||
        (ovdrv_get16(ctx->ip_header + 6) & 0x3FFFu) != 0 || ovdrv_ip_payload_length(ctx) < 8)
        return false;
    const uint8_t *icmp = ctx->ip_header + 20;
    if ((icmp[0] != 8 && icmp[0] != 0) || icmp[1] != 0)
        return false;
    *type = icmp[0];
    *seq = ovdrv_raw16(icmp + 6);
    return true;
}

/* Makes the family of t once the tables say its echoes are the client's
 * plain forwarded traffic (as for a flow: offload_checks with the
 * translation of the reply seen). */
void offload_echo(const ovfp_tuple &t, const ovfp_pending &p)
{
    if (!ovfp_st.maps.echoes)
        return;
    uint8_t mac[6];
    int why = offload_checks(t, p, mac);
    if (why != OVFP_REFUSE_NONE) {
        refuse(why);
        return;
    }
    ovdrv_iftab_entry out;
    if (ovdrv_iface_of(p.up.binding, &out) != 0)
        return;
    const ovfp_echo_key key = {t.client_ip, t.remote_ip};
    uint16_t ports[OVFP_ECHO_PORTS];
    uint32_t got = 0;
    /* a family takes ports only while the pool keeps enough for the
     * driver's own path */
    while (got < OVFP_ECHO_PORTS &&
           ovdrv_nat_ports_free(OVDRV_IPPROTO_ICMP) > OVFP_ECHO_POOL_RESERVE &&
           ovdrv_nat_allocate_client_port(OVDRV_IPPROTO_ICMP, t.client_ip, &ports[got]) == 0)
        got++;
    bool made = false;
    if (got == OVFP_ECHO_PORTS) {
        uint32_t slot;
        bool fresh;
        {
            std::lock_guard<std::mutex> g(ovfp_st.lock);
            if (!ovfp_st.installed || ovfp_echo_known_locked(key) ||
                !ovfp_st.ports.count(p.down.binding) || !ovfp_st.ports.count(p.up.binding))
                goto give_back;
            fresh = ovfp_st.slot_of.count(t.client_ip) == 0;
            slot = take_slot_locked(mac, t.client_ip);
            if (slot == UINT32_MAX)
                goto give_back;
        }
        if (fresh)
            slot_takes_client(mac, t.client_ip);
        const uint32_t expiry = session_expiry(mac, t.client_ip);
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        auto sit = ovfp_st.slot_of.find(t.client_ip);
        auto up_if = ovfp_st.ports.find(p.down.binding);
        auto down_if = ovfp_st.ports.find(p.up.binding);
        if (!ovfp_st.installed || sit == ovfp_st.slot_of.end() || sit->second != slot ||
            up_if == ovfp_st.ports.end() || down_if == ovfp_st.ports.end()) {
            drop_unused_slot_locked(fresh, t.client_ip, slot);
            goto give_back;
        }
        if (fresh)
            slot_starts_locked(slot, expiry);
        const int hop_up =
            take_hop_locked(hop(up_if->second, down_if->second, p.up.dmac, p.up.smac));
        const int hop_down =
            hop_up < 0 ? -1
                       : take_hop_locked(hop(down_if->second, up_if->second, nullptr, p.down.smac));
        made = hop_down >= 0 &&
               ovfp_echo_make_locked(key, slot, out.ip, (uint8_t)hop_up, (uint8_t)hop_down,
                                     p.down.binding, p.up.binding, ports) == 0;
        /* the translation it was made at is the family's from here on */
        if (made)
            ovfp_echo_offload_locked(key, t.client_port, p.nat_port);
        if (!made) {
            if (hop_down >= 0)
                put_hop_locked((uint32_t)hop_down);
            if (hop_up >= 0)
                put_hop_locked((uint32_t)hop_up);
            if (fresh && ovfp_st.slots[slot].flows.empty())
                ovfp_drop_slot_locked(slot);
        }
    }
give_back:
    if (made)
        return;
    refuse(OVFP_REFUSE_FULL);
    for (uint32_t i = 0; i < got; i++)
        ovdrv_nat_release_port(OVDRV_IPPROTO_ICMP, ports[i]);
}

/* An echo the pipeline passed outbound: a translated request leaving on
 * the Internet side gives the family's up leg, a restored reply leaving
 * towards its client its down leg. */
void observe_echo(uint32_t binding, const ovdrv_packet_context *ctx, uint8_t type, uint16_t seq)
{
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0)
        return;
    const uint32_t src = ovdrv_raw32(ctx->src_ip), dst = ovdrv_raw32(ctx->dst_ip);
    ovfp_tuple family;
    memset(&family, 0, sizeof family);
    family.protocol = OVDRV_IPPROTO_ICMP;
    ovfp_leg leg;
    leg.binding = binding;
    memcpy(leg.dmac, ctx->dst_mac, 6);
    memcpy(leg.smac, ctx->src_mac, 6);
    bool up;
    uint16_t nat_port = 0;
    ovfp_tuple t;
    memset(&t, 0, sizeof t);
    ovdrv_nat_entry n;
    if (type == 8 && iface.ip != 0 && src == iface.ip) {
        if (!find_nat(dst, seq, 0, OVDRV_IPPROTO_ICMP, &n))
            return;
        family.client_ip = n.client_ip;
        family.remote_ip = dst;
        up = true;
    } else if (type == 0 && iface.gateway != 0 && !ovdrv_if_outside(&iface, ctx, OVDRV_OUTBOUND)) {
        t = {dst, src, seq, 0, OVDRV_IPPROTO_ICMP};
        if (!find_natmap(t, &nat_port))
            return;
        family.client_ip = dst;
        family.remote_ip = src;
        up = false;
    } else {
        return;
    }
    const ovfp_echo_key key = {family.client_ip, family.remote_ip};
    ovfp_pending both;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        if (ovfp_echo_known_locked(key)) {
            /* a request the driver's path translated (the ring spent, or
             * made before the family): the family's, so that a repeat in
             * the kernel gets the same port */
            if (up)
                ovfp_echo_offload_locked(key, n.client_port, seq);
            return;
        }
        if (echo_pending.size() >= OVFP_MAX_PENDING)
            echo_pending.clear();
        ovfp_pending &p = echo_pending[family];
        if (up) {
            p.up = leg;
            p.up_seen = true;
        } else {
            p.down = leg;
            p.down_seen = true;
            p.nat_port = nat_port;
        }
        if (!p.up_seen || !p.down_seen || up)
            return; /* offloaded at a reply, whose translation is checked */
        both = p;
        echo_pending.erase(family);
    }
    offload_echo(t, both);
}

} // namespace

/* ------------------------------------------------------------ dropping -- */

void ovfp_drop_flow_locked(const ovfp_tuple &t)
{
    auto it = ovfp_st.flows.find(t);
    if (it == ovfp_st.flows.end())
        return;
    ovfp_st.maps.flow_del(&it->second.up);
    ovfp_st.maps.flow_del(&it->second.down);
    put_hop_locked(it->second.hop_up);
    put_hop_locked(it->second.hop_down);
    std::vector<ovfp_tuple> &v = ovfp_st.slots[it->second.slot].flows;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == t) {
            v[i] = v.back();
            v.pop_back();
            break;
        }
    ovfp_st.flows.erase(it);
}

void ovfp_drop_slot_locked(uint32_t slot)
{
    ovfp_slot &m = ovfp_st.slots[slot];
    if (!m.used)
        return;
    ovfp_session *s = ovfp_st.maps.session(slot);
    /* first the slot: every entry naming it punts from here on */
    __atomic_store_n(&s->live, 0u, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&s->generation, 1u, __ATOMIC_SEQ_CST);
    ovfp_echo_stop_slot_locked(slot);
    std::vector<ovfp_tuple> flows;
    flows.swap(m.flows);
    for (const ovfp_tuple &t : flows)
        ovfp_drop_flow_locked(t);
    ovfp_st.slot_of.erase(m.ip);
    m.used = false;
    ovfp_st.slots_used.fetch_sub(1);
}

/* ------------------------------------------------------------- entries -- */

int ovfp_install(const ovfp_maps *maps)
{
    if (!maps) {
        ovfp_forget_all();
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        ovfp_st.installed = false;
        ovfp_st.enabled = false;
        memset(&ovfp_st.maps, 0, sizeof ovfp_st.maps);
        ovfp_st.ports.clear();
        pending.clear();
        echo_pending.clear();
        return 0;
    }
    if (!maps->flow_put || !maps->flow_del || !maps->flow_get || !maps->hop_put || !maps->session ||
        !maps->clock)
        return -1;
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    ovfp_st.maps = *maps;
    ovfp_st.hops_made = 0;
    memset(ovfp_st.hop_refs, 0, sizeof ovfp_st.hop_refs);
    ovfp_st.maps.clock->enabled = 0;
    ovfp_st.maps.clock->tick = ovdrv_tick();
    ovfp_st.enabled = false;
    ovfp_st.installed = true;
    return 0;
}

bool ovfp_installed()
{
    return ovfp_st.installed;
}

void ovfp_set_enabled(bool on)
{
    if (!on)
        ovfp_forget_all();
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    if (!ovfp_st.installed)
        return;
    ovfp_st.enabled = on;
    __atomic_store_n(&ovfp_st.maps.clock->enabled, on ? 1u : 0u, __ATOMIC_SEQ_CST);
}

void ovfp_set_port(uint32_t binding, uint32_t ifindex)
{
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    if (ifindex) {
        ovfp_st.ports[binding] = ifindex;
        return;
    }
    ovfp_st.ports.erase(binding);
    std::vector<ovfp_tuple> gone;
    for (const auto &f : ovfp_st.flows)
        if (f.second.in_up == binding || f.second.in_down == binding)
            gone.push_back(f.first);
    for (const ovfp_tuple &t : gone)
        ovfp_drop_flow_locked(t);
    ovfp_echo_stop_binding_locked(binding);
}

void ovfp_observe(uint32_t binding, const uint32_t *target, const ovdrv_packet_context *ctx)
{
    uint8_t type;
    uint16_t seq;
    if (!ovfp_st.enabled.load(std::memory_order_relaxed) || (target && *target != binding))
        return;
    if (plain_echo(ctx, &type, &seq)) {
        observe_echo(binding, ctx, type, seq);
        return;
    }
    if (!plain(ctx))
        return;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0)
        return;
    const uint16_t protocol = *ctx->protocol;
    const uint32_t src = ovdrv_raw32(ctx->src_ip), dst = ovdrv_raw32(ctx->dst_ip);
    ovfp_tuple t;
    memset(&t, 0, sizeof t);
    t.protocol = protocol;
    ovfp_leg leg;
    leg.binding = binding;
    memcpy(leg.dmac, ctx->dst_mac, 6);
    memcpy(leg.smac, ctx->src_mac, 6);
    bool up;
    uint16_t nat_port;
    if (iface.ip != 0 && src == iface.ip) {
        /* translated on its way out: the up leg */
        ovdrv_nat_entry n;
        nat_port = ovdrv_raw16(ctx->src_port);
        if (!find_nat(dst, nat_port, ovdrv_raw16(ctx->dst_port), protocol, &n))
            return;
        t.client_ip = n.client_ip;
        t.remote_ip = dst;
        t.client_port = n.client_port;
        t.remote_port = ovdrv_raw16(ctx->dst_port);
        up = true;
    } else if (iface.gateway != 0 && !ovdrv_if_outside(&iface, ctx, OVDRV_OUTBOUND)) {
        /* restored on its way to the client: the down leg */
        t.client_ip = dst;
        t.remote_ip = src;
        t.client_port = ovdrv_raw16(ctx->dst_port);
        t.remote_port = ovdrv_raw16(ctx->src_port);
        if (!find_natmap(t, &nat_port))
            return;
        up = false;
    } else {
        return;
    }
    ovfp_pending both;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        if (ovfp_st.flows.count(t))
            return;
        if (pending.size() >= OVFP_MAX_PENDING)
            pending.clear();
        ovfp_pending &p = pending[t];
        p.nat_port = nat_port;
        if (up) {
            p.up = leg;
            p.up_seen = true;
        } else {
            p.down = leg;
            p.down_seen = true;
        }
        if (!p.up_seen || !p.down_seen)
            return;
        both = p;
        pending.erase(t);
    }
    offload(t, both);
}

void ovfp_forget_client(const uint8_t *, uint32_t ip)
{
    if (ovfp_st.slots_used.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    auto it = ovfp_st.slot_of.find(ip);
    if (it != ovfp_st.slot_of.end())
        ovfp_drop_slot_locked(it->second);
}

void ovfp_forget_all()
{
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    if (!ovfp_st.installed)
        return;
    for (uint32_t i = 0; i < OVFP_MAX_SESSIONS; i++)
        ovfp_drop_slot_locked(i);
    ovfp_echo_forget_all_locked();
    pending.clear();
    echo_pending.clear();
}

/* -------------------------------------------------------------- status -- */

void ovfp_get_status(ovfp_status *s)
{
    memset(s, 0, sizeof *s);
    uint64_t stats[OVFP_STATS] = {};
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        s->installed = ovfp_st.installed;
        s->enabled = ovfp_st.enabled;
        s->flows = (uint32_t)ovfp_st.flows.size();
        s->sessions = ovfp_st.slots_used;
        s->echoes = ovfp_echo_families();
        for (uint32_t i = 1; i < OVFP_REFUSE_REASONS; i++) {
            s->refusals[i] = ovfp_st.refused[i];
            s->refused += s->refusals[i];
        }
        if (!ovfp_st.installed || !ovfp_st.maps.stats || ovfp_st.maps.stats(stats) != 0)
            return;
    }
    for (uint32_t i = 0; i < OVFP_PUNT_REASONS; i++)
        s->punts[i] = stats[i];
    s->forwarded = stats[OVFP_STAT_FORWARDED];
}

const char *ovfp_refusal_name(uint32_t reason)
{
    static const char *const names[OVFP_REFUSE_REASONS] = {
        "",           "interfaces", "addresses",   "ports",  "session",
        "web-filter", "counters",   "translation", "listed", "full"};
    return reason < OVFP_REFUSE_REASONS ? names[reason] : "?";
}

const char *ovfp_punt_name(uint32_t reason)
{
    static const char *const names[OVFP_PUNT_REASONS] = {
        "disabled", "not-ipv4",  "malformed", "fragment",  "options",   "ttl",
        "protocol", "exception", "tcp-flags", "no-flow",   "wrong-leg", "stale",
        "expired",  "limit",     "credit",    "echo-spent"};
    return reason < OVFP_PUNT_REASONS ? names[reason] : "?";
}
