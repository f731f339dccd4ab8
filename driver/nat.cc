/*
 * nat.cc - address translation of the clients' traffic.
 *
 * A client's outbound TCP, UDP or ICMP query packet leaves with the address
 * of the interface it is sent on and a port (for ICMP, a sequence number)
 * drawn from the protocol's pool; a reply to that address and port gets the
 * client's address and port back.  The pipeline calls ovdrv_nat_in (second
 * stage) and ovdrv_nat_out (last stage) on any thread; the maintenance
 * timer expires mappings once a second through ovdrv_nat_refresh, which
 * gives each expired mapping's port back with ovdrv_nat_release_port.
 *
 * A mapping is one NatMap entry (client side -> port), one Nat entry (reply
 * side -> client, with the expiry and the connection state) and one pool
 * port.  They are made, renewed and removed only while Nat and then NatMap
 * are held - the expiry pass holds Nat for its whole walk - so a pass never
 * sees half a mapping and never frees a port a packet is about to renew.
 *
 * A client packet that should be translated and cannot be is dropped and
 * counted: sent on untranslated it would carry the client's private address.
 * So is a new flow of a client that holds its share of the protocol's pool
 * (ovdrv_nat_set_client_limit), so that one client cannot take every port.
 * The texts of these drops are written at most once a second per cause.
 *
 * Fragments: only the first fragment carries ports.  Later fragments are
 * translated by their address alone: outbound the source always becomes
 * the interface's address (the datagram's first fragment went out with it);
 * inbound the destination becomes the client whose reply's first fragment
 * was restored within the last 30 s, and a fragment that matches none (the
 * gateway's own, or one that overtook its first fragment) goes to the
 * gateway's stack untouched, as any reply without a translation does.  A
 * first fragment's transport checksum covers data the frame does not hold,
 * so it is adjusted for the changed words instead of being recomputed.
 *
 * Locks: Nat -> NatMap -> "NatPool"; Iftab alone; the fragment records'
 * lock is a leaf.  Nothing here sends a frame.
 */
#include "driver/nat.h"

#include "driver/fastpath/offload.h"
#include "driver/log.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <atomic>
#include <cstring>

namespace
{

#define NAT_SLOT_END 0xFFFFu    /* no further free slot */
#define NAT_SLOT_IN_USE 0xFFFEu /* the slot's port serves a mapping */
#define NAT_POOLS 3u
#define NAT_NO_HOLDER 0xFFFFu /* a slot free or held by no client; a chain's end */
#define NAT_HOLDER_BUCKETS 8192u
#define NAT_HOLDER_BUCKET_SHIFT 19u /* 32 - log2(NAT_HOLDER_BUCKETS) */

#define NAT_ICMP_QUERY_HEADER 8u /* type, code, checksum, identifier, sequence */
#define NAT_ICMP_SEQUENCE 6u
#define NAT_TCP_FLAGS 13u
#define NAT_TCP_FIN 0x01u
#define NAT_TCP_SYN 0x02u
#define NAT_TCP_RST 0x04u
#define NAT_TCP_ACK 0x10u
#define NAT_IP_MORE_FRAGMENTS 0x2000u
#define NAT_MAX_IFACES 32u
#define NAT_IFACE_CHUNK 8u
#define NAT_FRAGMENT_SLOTS 64u

/* A client holding ports of a pool, and how many; a pool never has more
 * holders than ports in use, so OVDRV_NAT_POOL_SIZE records always do. */
struct nat_holder {
    uint32_t ip; /* as in packets */
    uint16_t held;
    uint16_t next; /* in its bucket's chain, or in the free records' */
};

struct nat_pool_memory {
    nat_holder holders[OVDRV_NAT_POOL_SIZE];
    uint16_t link[OVDRV_NAT_POOL_SIZE];  /* next free slot; NAT_SLOT_IN_USE */
    uint16_t owner[OVDRV_NAT_POOL_SIZE]; /* holder of a slot in use */
    uint16_t buckets[NAT_HOLDER_BUCKETS];
};

/* One pool: the free slots form a stack linked through `link`; a slot in
 * use holds NAT_SLOT_IN_USE, so a second release of its port is seen.  Each
 * slot in use names the client holding it (`owner`), so whatever path gives
 * a port back - expiry, forgetting every mapping, a failed mapping - takes
 * it off that client's count; holders are found by a hash of the address. */
struct nat_pool {
    nat_pool_memory *m; /* nullptr while the pool does not exist */
    uint16_t first_free;
    uint16_t free_holder;
    uint32_t free_count;
    kn_spin_lock lock; /* class "NatPool" */
};

nat_pool pools[NAT_POOLS];
const uint16_t kPoolProtocol[NAT_POOLS] = {OVDRV_IPPROTO_ICMP, OVDRV_IPPROTO_TCP,
                                           OVDRV_IPPROTO_UDP};

/* Where a restored reply's later fragments go; a record is overwritten by
 * the next first fragment that hashes to its slot. */
struct nat_fragment {
    uint32_t remote_ip; /* as in packets */
    uint32_t local_ip;  /* the interface address the reply was sent to */
    uint32_t client_ip;
    uint32_t expiry;
    uint16_t id; /* the datagram's identification, as in the packet */
    uint16_t protocol;
    bool used;
};

kn_spin_lock fragment_lock; /* leaf: guards fragments */
nat_fragment fragments[NAT_FRAGMENT_SLOTS];

std::atomic<uint32_t> drops{0};
/* see ovdrv_nat_due; 0: a pass is due at once */
std::atomic<uint32_t> due{0};
/* see ovdrv_nat_block_due, one for each block of the table's 98304
 * buckets; 0 (as they start): due at once */
const uint32_t kDueBlocks = 98304 / OVDRV_TAB_BLOCK_BUCKETS;
std::atomic<uint32_t> block_due[kDueBlocks];
std::atomic<uint32_t> share_drops{0};
std::atomic<uint32_t> refused_releases{0};
/* ports one client may hold in each pool; kept over a restart of the core */
std::atomic<uint32_t> client_limit{OVDRV_NAT_CLIENT_PORTS_DEFAULT};

/* Texts a client's traffic can repeat at will: each cause at most once a
 * second (per pool where the text names the protocol). */
ovdrv_text_limit pool_empty_texts[NAT_POOLS];
ovdrv_text_limit share_texts[NAT_POOLS];
ovdrv_text_limit mapping_memory_text;
ovdrv_text_limit mapping_insert_text;
ovdrv_text_limit nat_entry_text;
ovdrv_text_limit dropped_text;

#define NAT_POOL_EMPTY -1
#define NAT_SHARE_USED -2

/* What one outbound packet asks of the tables; addresses and ports as in
 * the packet.  ICMP: the sequence number is the client port, and the remote
 * port is 0 in both tables, so that the expiry pass, which rebuilds the
 * NatMap key from the Nat entry, finds the mapping again. */
struct nat_flow {
    uint32_t client_ip;
    uint32_t remote_ip;
    uint16_t client_port;
    uint16_t remote_port;
    uint16_t protocol;
    uint8_t tcp_flags;
};

uint32_t pool_index(uint16_t protocol)
{
    for (uint32_t i = 0; i < NAT_POOLS; i++)
        if (kPoolProtocol[i] == protocol)
            return i;
    return NAT_POOLS;
}

nat_pool *pool_of(uint16_t protocol)
{
    uint32_t i = pool_index(protocol);
    return i < NAT_POOLS && pools[i].m ? &pools[i] : nullptr;
}

/* ---------------------------------------------------------- holders -- */

uint32_t holder_bucket(uint32_t ip)
{
    return (ip * 2654435761u) >> NAT_HOLDER_BUCKET_SHIFT;
}

/* Under the pool's lock: the client's record, or NAT_NO_HOLDER. */
uint16_t find_holder(const nat_pool *p, uint32_t ip)
{
    uint16_t h = p->m->buckets[holder_bucket(ip)];
    while (h != NAT_NO_HOLDER && p->m->holders[h].ip != ip)
        h = p->m->holders[h].next;
    return h;
}

/* Under the pool's lock: a record for a client that holds nothing yet. */
uint16_t new_holder(nat_pool *p, uint32_t ip)
{
    uint16_t h = p->free_holder;
    if (h == NAT_NO_HOLDER)
        return h;
    nat_holder &r = p->m->holders[h];
    p->free_holder = r.next;
    uint16_t &head = p->m->buckets[holder_bucket(ip)];
    r.ip = ip;
    r.held = 0;
    r.next = head;
    head = h;
    return h;
}

/* Under the pool's lock: one port fewer for the holder; a holder of none
 * goes back to the free records. */
void drop_holder(nat_pool *p, uint16_t h)
{
    nat_holder &r = p->m->holders[h];
    if (--r.held != 0)
        return;
    uint16_t *at = &p->m->buckets[holder_bucket(r.ip)];
    while (*at != h)
        at = &p->m->holders[*at].next;
    *at = r.next;
    r.next = p->free_holder;
    p->free_holder = h;
}

/* Takes a port for `client` (counted) or for nobody; 0, NAT_POOL_EMPTY, or
 * NAT_SHARE_USED when the client already holds its share of the pool. */
int take_port(uint16_t protocol, bool counted, uint32_t client, uint16_t *port)
{
    nat_pool *p = pool_of(protocol);
    if (!p)
        return NAT_POOL_EMPTY;
    const uint32_t limit = client_limit.load(std::memory_order_relaxed);
    kn_lock_guard guard(&p->lock);
    uint16_t slot = p->first_free;
    if (slot == NAT_SLOT_END)
        return NAT_POOL_EMPTY;
    uint16_t h = NAT_NO_HOLDER;
    if (counted) {
        h = find_holder(p, client);
        if (h != NAT_NO_HOLDER && p->m->holders[h].held >= limit)
            return NAT_SHARE_USED;
        if (h == NAT_NO_HOLDER && (h = new_holder(p, client)) == NAT_NO_HOLDER)
            return NAT_POOL_EMPTY; /* cannot be: a free slot leaves a record free */
        p->m->holders[h].held++;
    }
    p->first_free = p->m->link[slot];
    p->m->link[slot] = NAT_SLOT_IN_USE;
    p->m->owner[slot] = h;
    p->free_count--;
    *port = ovdrv_wire16((uint16_t)(slot + OVDRV_NAT_PORT_BASE));
    return 0;
}

const char *protocol_name(uint16_t protocol)
{
    return protocol == OVDRV_IPPROTO_TCP ? "TCP" : protocol == OVDRV_IPPROTO_UDP ? "UDP" : "ICMP";
}

/* A port as the packet holds it, in host order. */
uint16_t host16(uint16_t wire)
{
    uint8_t b[2];
    memcpy(b, &wire, 2);
    return ovdrv_get16(b);
}

bool is_ip(const ovdrv_packet_context *ctx)
{
    if (!ctx->ethertype || !ctx->ip_header)
        return false;
    uint16_t type = ovdrv_get16(ctx->ethertype);
    return type == OVDRV_ETHERTYPE_IP || type == OVDRV_ETHERTYPE_PPPOE_SESSION;
}

bool is_icmp_query(uint8_t type)
{
    return type == 0 || type == 8 || (type >= 13 && type <= 18);
}

bool more_fragments(const ovdrv_packet_context *ctx)
{
    return (ovdrv_get16(ctx->ip_header + 6) & NAT_IP_MORE_FRAGMENTS) != 0;
}

uint8_t *transport_header(const ovdrv_packet_context *ctx)
{
    return ctx->ip_header + ctx->ip_header_length;
}

/* ------------------------------------------------------------ state -- */

uint32_t idle_ticks(uint16_t protocol, uint16_t state)
{
    if (protocol == OVDRV_IPPROTO_TCP) {
        if (state & OVDRV_NAT_RESET)
            return OVDRV_NAT_TCP_RESET_TICKS;
        if ((state & (OVDRV_NAT_FIN_OUT | OVDRV_NAT_FIN_IN)) ==
            (OVDRV_NAT_FIN_OUT | OVDRV_NAT_FIN_IN))
            return OVDRV_NAT_TCP_CLOSED_TICKS;
        return (state & OVDRV_NAT_SEEN_REPLY) ? OVDRV_NAT_TCP_OPEN_TICKS
                                              : OVDRV_NAT_TCP_OPENING_TICKS;
    }
    if (protocol == OVDRV_IPPROTO_UDP)
        return (state & OVDRV_NAT_SEEN_REPLY) ? OVDRV_NAT_UDP_REPLIED_TICKS : OVDRV_NAT_UDP_TICKS;
    return OVDRV_NAT_ICMP_TICKS;
}

uint16_t next_state(uint16_t protocol, uint16_t state, uint8_t flags, bool outbound)
{
    if (protocol != OVDRV_IPPROTO_TCP)
        return outbound ? state : (uint16_t)(state | OVDRV_NAT_SEEN_REPLY);
    const uint16_t closed = OVDRV_NAT_FIN_OUT | OVDRV_NAT_FIN_IN;
    /* a fresh SYN on the ports of a finished connection opens a new one */
    if (outbound && (flags & (NAT_TCP_SYN | NAT_TCP_ACK)) == NAT_TCP_SYN &&
        ((state & OVDRV_NAT_RESET) || (state & closed) == closed))
        state = 0;
    if (!outbound)
        state |= OVDRV_NAT_SEEN_REPLY;
    if (flags & NAT_TCP_RST)
        state |= OVDRV_NAT_RESET;
    if (flags & NAT_TCP_FIN)
        state |= outbound ? OVDRV_NAT_FIN_OUT : OVDRV_NAT_FIN_IN;
    return state;
}

/* ----------------------------------------------------------- tables -- */

void nat_key(uint32_t remote_ip, uint16_t nat_port, uint16_t remote_port, uint16_t protocol,
             ovdrv_nat_entry *e)
{
    memset(e, 0, sizeof *e);
    e->remote_ip = remote_ip;
    e->nat_port = nat_port;
    e->remote_port = remote_port;
    e->protocol = protocol;
}

/* A new mapping: a port and its NatMap entry.  Called with Nat and NatMap
 * held; on failure nothing is left behind. */
int new_mapping(const nat_flow *f, ovdrv_natmap_entry *map)
{
    static const char kName[] = "ovdrv_nat_translate_update_tables";
    const uint32_t pool = pool_index(f->protocol);
    if (pool >= NAT_POOLS)
        return -1;
    int taken = take_port(f->protocol, true, f->client_ip, &map->nat_port);
    if (taken == NAT_SHARE_USED) {
        share_drops.fetch_add(1, std::memory_order_relaxed);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&f->client_ip);
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &share_texts[pool],
                            "%s: client %d.%d.%d.%d holds its share of %u %s ports\n", kName, a[0],
                            a[1], a[2], a[3], (unsigned)client_limit.load(),
                            protocol_name(f->protocol));
        return -1;
    }
    if (taken != 0) {
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &pool_empty_texts[pool],
                            "%s: failed to allocate a port for a new %s connection\n", kName,
                            protocol_name(f->protocol));
        return -1;
    }
    void *block = ovdrv_alloc(sizeof *map);
    if (!block) {
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &mapping_memory_text,
                            "%s: failed to allocate a new entry for port mapping\n", kName);
        ovdrv_nat_release_port(f->protocol, map->nat_port);
        return -1;
    }
    memcpy(block, map, sizeof *map);
    if (ovdrv_tab_put(OVDRV_TAB_NATMAP, static_cast<uint32_t *>(block)) != 0) {
        ovdrv_free(block, sizeof *map);
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &mapping_insert_text,
                            "%s: failed to insert a new port mapping entry\n", kName);
        ovdrv_nat_release_port(f->protocol, map->nat_port);
        return -1;
    }
    return 0;
}

/* Finds or makes the flow's mapping and renews it; 0 with the translated
 * port, -1 when the flow cannot be translated. */
int update_tables(const nat_flow *f, uint32_t now, uint16_t *nat_port)
{
    static const char kName[] = "ovdrv_nat_translate_update_tables";
    ovdrv_natmap_entry map;
    memset(&map, 0, sizeof map);
    map.client_ip = f->client_ip;
    map.remote_ip = f->remote_ip;
    map.client_port = f->client_port;
    map.remote_port = f->remote_port;
    map.protocol = f->protocol;

    kn_spin_lock *nat_lock = ovdrv_tab_lock(OVDRV_TAB_NAT);
    kn_spin_lock *map_lock = ovdrv_tab_lock(OVDRV_TAB_NATMAP);
    kn_lock_acquire(nat_lock);
    kn_lock_acquire(map_lock);
    ovdrv_nat_entry e;
    bool had_nat = false;
    if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &map, &map) == 0) {
        nat_key(f->remote_ip, map.nat_port, f->remote_port, f->protocol, &e);
        had_nat = ovdrv_tab_search(OVDRV_TAB_NAT, &e, &e) == 0;
    } else if (new_mapping(f, &map) != 0) {
        kn_lock_release(map_lock);
        kn_lock_release(nat_lock);
        return -1;
    }
    uint16_t state = had_nat ? e.zero2 : 0;
    nat_key(f->remote_ip, map.nat_port, f->remote_port, f->protocol, &e);
    e.client_ip = f->client_ip;
    e.client_port = f->client_port;
    e.zero2 = next_state(f->protocol, state, f->tcp_flags, true);
    e.expiry = now + idle_ticks(f->protocol, e.zero2);
    ovdrv_nat_due_note_entry(&e);
    int result = 0;
    /* a renewal rewrites the stored entry; only a new one is allocated */
    if (had_nat ? ovdrv_tab_update(OVDRV_TAB_NAT, &e) != 0
                : ovdrv_tab_put_copy(OVDRV_TAB_NAT, &e) != 0) {
        OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &nat_entry_text,
                            "%s: failed to allocate a new entry\n", kName);
        /* A stored Nat entry keeps the mapping alive unrenewed; without
         * one the mapping would hold its port for ever, so it goes. */
        if (!had_nat) {
            ovdrv_tab_delete(OVDRV_TAB_NATMAP, &map);
            ovdrv_nat_release_port(f->protocol, map.nat_port);
            result = -1;
        }
    }
    kn_lock_release(map_lock);
    kn_lock_release(nat_lock);
    if (result == 0)
        *nat_port = map.nat_port;
    return result;
}

/* The client of a reply, from Nat; the reply's flags update the state and
 * may shorten, never lengthen, the mapping's life.  -1 when there is none. */
int get_original(uint32_t remote_ip, uint16_t nat_port, uint16_t remote_port, uint16_t protocol,
                 uint8_t tcp_flags, uint32_t now, uint32_t *client_ip, uint16_t *client_port)
{
    ovdrv_nat_entry e;
    nat_key(remote_ip, nat_port, remote_port, protocol, &e);
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_NAT));
    if (ovdrv_tab_search(OVDRV_TAB_NAT, &e, &e) != 0)
        return -1;
    *client_ip = e.client_ip;
    *client_port = e.client_port;
    uint16_t state = next_state(protocol, e.zero2, tcp_flags, false);
    uint32_t latest = now + idle_ticks(protocol, state);
    if (state != e.zero2 || latest < e.expiry) {
        e.zero2 = state;
        if (latest < e.expiry) {
            e.expiry = latest;
            ovdrv_nat_due_note_entry(&e);
        }
        ovdrv_tab_update(OVDRV_TAB_NAT, &e); /* found above, under the same lock */
    }
    return 0;
}

/* -------------------------------------------------------- rewriting -- */

/* The transport checksum of a packet that holds the transport header. */
uint8_t *checksum_field(const ovdrv_packet_context *ctx)
{
    switch (*ctx->protocol) {
    case OVDRV_IPPROTO_TCP:
        return ctx->tcp_checksum;
    case OVDRV_IPPROTO_UDP:
        return ctx->udp_checksum;
    case OVDRV_IPPROTO_ICMP:
        return transport_header(ctx) + 2; /* callers checked the 8 bytes */
    }
    return nullptr;
}

uint16_t whole_checksum(const ovdrv_packet_context *ctx)
{
    uint32_t available = ovdrv_ip_available(ctx);
    switch (*ctx->protocol) {
    case OVDRV_IPPROTO_TCP:
        return ovdrv_tcp_checksum(ctx->ip_header, available);
    case OVDRV_IPPROTO_UDP:
        return ovdrv_udp_checksum(ctx->ip_header, available);
    }
    return ovdrv_icmp_checksum(ctx->ip_header, available);
}

/* Adjusts a first fragment's transport checksum for the new address
 * (pseudo header; not for ICMP) and port.  A UDP checksum of 0 means the
 * sender computed none and stays 0. */
void adjust_first_fragment(ovdrv_packet_context *ctx, uint8_t *sum_at, const uint8_t *addr,
                           const uint8_t *new_addr, const uint8_t *port, const uint8_t *new_port)
{
    const uint8_t protocol = *ctx->protocol;
    uint16_t sum = ovdrv_get16(sum_at);
    if (protocol == OVDRV_IPPROTO_UDP && sum == 0)
        return;
    if (protocol != OVDRV_IPPROTO_ICMP) {
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(addr), ovdrv_get16(new_addr));
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(addr + 2), ovdrv_get16(new_addr + 2));
    }
    if (port)
        sum = ovdrv_checksum_adjust(sum, ovdrv_get16(port), ovdrv_get16(new_port));
    if (protocol == OVDRV_IPPROTO_UDP && sum == 0)
        sum = 0xFFFF;
    ovdrv_put16(sum_at, sum);
}

/* Puts new_addr at addr (a source or destination address) and, with a
 * port field, new_port there; then mends the checksums: the transport's
 * whole again for a datagram in one piece, adjusted in a first fragment,
 * untouched in a later one (it holds none); the IP header's always. */
void rewrite(ovdrv_packet_context *ctx, uint8_t *addr, uint32_t new_addr, uint8_t *port,
             uint16_t new_port)
{
    uint8_t *sum_at = ctx->ip_fragment ? nullptr : checksum_field(ctx);
    const bool partial = sum_at && ctx->partial_checksum;
    const bool first_fragment = sum_at && !partial && more_fragments(ctx);
    uint8_t a[4], p[2];
    memcpy(a, &new_addr, 4);
    memcpy(p, &new_port, 2);
    if (first_fragment)
        adjust_first_fragment(ctx, sum_at, addr, a, port, p);
    if (partial) {
        /* a super-frame's partial sum: the address is in the pseudo header,
         * the port is summed when the segments are */
        uint16_t sum = ovdrv_get16(sum_at);
        sum = ovdrv_partial_adjust(sum, ovdrv_get16(addr), ovdrv_get16(a));
        sum = ovdrv_partial_adjust(sum, ovdrv_get16(addr + 2), ovdrv_get16(a + 2));
        ovdrv_put16(sum_at, sum);
    }
    memcpy(addr, a, 4);
    if (port)
        memcpy(port, p, 2);
    if (sum_at && !first_fragment && !partial)
        ovdrv_put16(sum_at, whole_checksum(ctx));
    ovdrv_put16(ctx->ip_checksum, ovdrv_ip_checksum(ctx->ip_header, ovdrv_ip_available(ctx)));
}

/* -------------------------------------------------------- fragments -- */

uint32_t fragment_slot(uint32_t remote_ip, uint32_t local_ip, uint16_t id, uint16_t protocol)
{
    uint32_t h = remote_ip ^ local_ip ^ ((uint32_t)id << 8) ^ protocol;
    h ^= h >> 16;
    h ^= h >> 8;
    return h % NAT_FRAGMENT_SLOTS;
}

void remember_fragments(uint32_t remote_ip, uint32_t local_ip, uint16_t id, uint16_t protocol,
                        uint32_t client_ip, uint32_t now)
{
    nat_fragment r = {remote_ip, local_ip, client_ip, now + OVDRV_NAT_FRAGMENT_TICKS,
                      id,        protocol, true};
    kn_lock_guard guard(&fragment_lock);
    fragments[fragment_slot(remote_ip, local_ip, id, protocol)] = r;
}

int find_fragments(uint32_t remote_ip, uint32_t local_ip, uint16_t id, uint16_t protocol,
                   uint32_t now, uint32_t *client_ip)
{
    kn_lock_guard guard(&fragment_lock);
    const nat_fragment &r = fragments[fragment_slot(remote_ip, local_ip, id, protocol)];
    if (!r.used || r.expiry < now || r.remote_ip != remote_ip || r.local_ip != local_ip ||
        r.id != id || r.protocol != protocol)
        return -1;
    *client_ip = r.client_ip;
    return 0;
}

/* ----------------------------------------------------- one protocol -- */

/* The port field of a packet that carries one (TCP, UDP, ICMP query);
 * *outbound_remote_port gets the remote's port for the tables.  Returns
 * nullptr when the packet has none: 1 in *why for an ICMP message other
 * than a query (not translated), -1 for a malformed one. */
uint8_t *port_field(ovdrv_packet_context *ctx, bool outbound, uint16_t *remote_port,
                    uint8_t *tcp_flags, int *why)
{
    *remote_port = 0;
    *tcp_flags = 0;
    *why = -1;
    const uint8_t protocol = *ctx->protocol;
    if (protocol == OVDRV_IPPROTO_ICMP) {
        uint8_t *icmp = transport_header(ctx);
        if (ovdrv_ip_payload_length(ctx) < NAT_ICMP_QUERY_HEADER)
            return nullptr;
        if (!is_icmp_query(icmp[0])) {
            *why = 1;
            return nullptr;
        }
        return icmp + NAT_ICMP_SEQUENCE;
    }
    if (!ctx->src_port || !ctx->dst_port)
        return nullptr;
    if (protocol == OVDRV_IPPROTO_TCP)
        *tcp_flags = ctx->src_port[NAT_TCP_FLAGS];
    *remote_port = ovdrv_raw16(outbound ? ctx->dst_port : ctx->src_port);
    return outbound ? ctx->src_port : ctx->dst_port;
}

/* The flow of a client's packet that carries ports (not a later
 * fragment); the port field to rewrite, or nullptr as port_field. */
uint8_t *flow_of(ovdrv_packet_context *ctx, nat_flow *f, int *why)
{
    memset(f, 0, sizeof *f);
    uint8_t *port = port_field(ctx, true, &f->remote_port, &f->tcp_flags, why);
    if (!port)
        return nullptr;
    f->client_ip = ovdrv_raw32(ctx->src_ip);
    f->remote_ip = ovdrv_raw32(ctx->dst_ip);
    f->client_port = ovdrv_raw16(port);
    f->protocol = *ctx->protocol;
    return port;
}

/* A client's packet: 0 translated, 1 not to be translated (an ICMP
 * message other than a query), -1 it cannot be. */
int translate(ovdrv_packet_context *ctx, uint32_t new_source, uint32_t now)
{
    if (ctx->ip_fragment) {
        rewrite(ctx, ctx->src_ip, new_source, nullptr, 0);
        return 0;
    }
    nat_flow f;
    int why;
    uint8_t *port = flow_of(ctx, &f, &why);
    if (!port)
        return why;
    uint16_t nat_port;
    /* an echo the fast path may have translated already: its translations
     * into the tables first, so that a repeat gets the same port */
    if (f.protocol == OVDRV_IPPROTO_ICMP && ovfp_echo_family(f.client_ip, f.remote_ip))
        ovfp_echo_settle();
    if (update_tables(&f, now, &nat_port) != 0)
        return -1;
    rewrite(ctx, ctx->src_ip, new_source, port, nat_port);
    return 0;
}

/* The client of a reply that carries ports; the port field to rewrite, or
 * nullptr when it has none or no mapping names a client. */
uint8_t *original_of(ovdrv_packet_context *ctx, uint32_t now, uint32_t *client_ip,
                     uint16_t *client_port)
{
    uint16_t remote_port;
    uint8_t tcp_flags;
    int why;
    uint8_t *port = port_field(ctx, false, &remote_port, &tcp_flags, &why);
    if (!port || get_original(ovdrv_raw32(ctx->src_ip), ovdrv_raw16(port), remote_port,
                              *ctx->protocol, tcp_flags, now, client_ip, client_port) != 0)
        return nullptr;
    return port;
}

/* A reply to the interface's address: back to its client when a mapping
 * (or, for a later fragment, a fragment record) names one. */
void restore(ovdrv_packet_context *ctx, uint32_t now)
{
    const uint16_t protocol = *ctx->protocol;
    const uint32_t remote_ip = ovdrv_raw32(ctx->src_ip);
    const uint32_t local_ip = ovdrv_raw32(ctx->dst_ip);
    const uint16_t id = ovdrv_raw16(ctx->ip_header + 4);
    uint32_t client_ip;
    if (ctx->ip_fragment) {
        if (find_fragments(remote_ip, local_ip, id, protocol, now, &client_ip) == 0)
            rewrite(ctx, ctx->dst_ip, client_ip, nullptr, 0);
        return;
    }
    uint16_t client_port;
    uint8_t *port = original_of(ctx, now, &client_ip, &client_port);
    /* the reply to an echo the fast path translated since the last tick */
    if (!port && protocol == OVDRV_IPPROTO_ICMP && ovfp_echo_settle() > 0)
        port = original_of(ctx, now, &client_ip, &client_port);
    if (!port)
        return;
    if (more_fragments(ctx))
        remember_fragments(remote_ip, local_ip, id, protocol, client_ip, now);
    rewrite(ctx, ctx->dst_ip, client_ip, port, client_port);
}

bool translated_protocol(uint8_t protocol)
{
    return protocol == OVDRV_IPPROTO_ICMP || protocol == OVDRV_IPPROTO_TCP ||
           protocol == OVDRV_IPPROTO_UDP;
}

bool ip_of_protocol(const ovdrv_packet_context *ctx, uint8_t protocol)
{
    return is_ip(ctx) && *ctx->protocol == protocol;
}

int translate_protocol(ovdrv_packet_context *ctx, uint8_t protocol, uint32_t new_source)
{
    return ip_of_protocol(ctx, protocol) ? translate(ctx, new_source, ovdrv_tick()) : 1;
}

void restore_protocol(ovdrv_packet_context *ctx, uint8_t protocol)
{
    if (ip_of_protocol(ctx, protocol))
        restore(ctx, ovdrv_tick());
}

} // namespace

/* ------------------------------------------------- named entry points -- */

int ovdrv_nat_translate_update_tables(ovdrv_packet_context *ctx, uint16_t *nat_port)
{
    if (!is_ip(ctx) || ctx->ip_fragment || !translated_protocol(*ctx->protocol))
        return -1;
    nat_flow f;
    int why;
    if (!flow_of(ctx, &f, &why))
        return -1;
    return update_tables(&f, ovdrv_tick(), nat_port);
}

int ovdrv_nat_get_original(ovdrv_packet_context *ctx, uint32_t *client_ip, uint16_t *client_port)
{
    if (!is_ip(ctx) || ctx->ip_fragment || !translated_protocol(*ctx->protocol))
        return -1;
    return original_of(ctx, ovdrv_tick(), client_ip, client_port) ? 0 : -1;
}

int ovdrv_nat_translate_icmp(ovdrv_packet_context *ctx, uint32_t new_source)
{
    return translate_protocol(ctx, OVDRV_IPPROTO_ICMP, new_source);
}

int ovdrv_nat_translate_tcp(ovdrv_packet_context *ctx, uint32_t new_source)
{
    return translate_protocol(ctx, OVDRV_IPPROTO_TCP, new_source);
}

int ovdrv_nat_translate_udp(ovdrv_packet_context *ctx, uint32_t new_source)
{
    return translate_protocol(ctx, OVDRV_IPPROTO_UDP, new_source);
}

void ovdrv_nat_restore_icmp(ovdrv_packet_context *ctx)
{
    restore_protocol(ctx, OVDRV_IPPROTO_ICMP);
}

void ovdrv_nat_restore_tcp(ovdrv_packet_context *ctx)
{
    restore_protocol(ctx, OVDRV_IPPROTO_TCP);
}

void ovdrv_nat_restore_udp(ovdrv_packet_context *ctx)
{
    restore_protocol(ctx, OVDRV_IPPROTO_UDP);
}

/* ------------------------------------------------------------- pools -- */

int ovdrv_nat_init()
{
    due.store(0);
    for (uint32_t i = 0; i < NAT_POOLS; i++) {
        nat_pool &p = pools[i];
        p.m = static_cast<nat_pool_memory *>(ovdrv_alloc(sizeof(nat_pool_memory)));
        if (!p.m) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate the %s port pool\n",
                        "ovdrv_nat_init", protocol_name(kPoolProtocol[i]));
            ovdrv_nat_fini();
            return -1;
        }
        for (uint32_t slot = 0; slot + 1 < OVDRV_NAT_POOL_SIZE; slot++) {
            p.m->link[slot] = (uint16_t)(slot + 1);
            p.m->holders[slot].next = (uint16_t)(slot + 1);
        }
        p.m->link[OVDRV_NAT_POOL_SIZE - 1] = NAT_SLOT_END;
        p.m->holders[OVDRV_NAT_POOL_SIZE - 1].next = NAT_NO_HOLDER;
        for (uint32_t slot = 0; slot < OVDRV_NAT_POOL_SIZE; slot++)
            p.m->owner[slot] = NAT_NO_HOLDER;
        for (uint32_t b = 0; b < NAT_HOLDER_BUCKETS; b++)
            p.m->buckets[b] = NAT_NO_HOLDER;
        p.first_free = 0;
        p.free_holder = 0;
        p.free_count = OVDRV_NAT_POOL_SIZE;
        kn_lock_init(&p.lock, "NatPool");
    }
    kn_lock_init(&fragment_lock, "NatFragment", KN_LOCK_LEAF);
    memset(fragments, 0, sizeof fragments);
    drops.store(0);
    share_drops.store(0);
    refused_releases.store(0);
    return 0;
}

void ovdrv_nat_fini()
{
    for (nat_pool &p : pools) {
        if (!p.m)
            continue;
        ovdrv_free(p.m, sizeof(nat_pool_memory));
        p.m = nullptr;
        p.free_count = 0;
        kn_lock_free(&p.lock);
    }
    kn_lock_free(&fragment_lock);
}

int ovdrv_nat_allocate_port(uint16_t protocol, uint16_t *port)
{
    return take_port(protocol, false, 0, port) == 0 ? 0 : -1;
}

int ovdrv_nat_allocate_client_port(uint16_t protocol, uint32_t client_ip, uint16_t *port)
{
    int r = take_port(protocol, true, client_ip, port);
    return r == 0 ? 0 : r == NAT_SHARE_USED ? -2 : -1;
}

void ovdrv_nat_release_port(uint16_t protocol, uint16_t nat_port)
{
    uint16_t port = host16(nat_port);
    nat_pool *p = pool_of(protocol);
    if (!p || port < OVDRV_NAT_PORT_BASE)
        return; /* not a pool's port */
    uint16_t slot = (uint16_t)(port - OVDRV_NAT_PORT_BASE);
    bool in_use;
    {
        kn_lock_guard guard(&p->lock);
        in_use = p->m->link[slot] == NAT_SLOT_IN_USE;
        if (in_use) {
            p->m->link[slot] = p->first_free;
            p->first_free = slot;
            p->free_count++;
            const uint16_t h = p->m->owner[slot];
            p->m->owner[slot] = NAT_NO_HOLDER;
            if (h != NAT_NO_HOLDER)
                drop_holder(p, h);
        }
    }
    if (!in_use) {
        refused_releases.fetch_add(1, std::memory_order_relaxed);
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: %s port %u is not in use\n", "ovdrv_nat_release_port",
                    protocol_name(protocol), (unsigned)port);
    }
}

uint32_t ovdrv_nat_client_ports(uint16_t protocol, uint32_t client_ip)
{
    nat_pool *p = pool_of(protocol);
    if (!p)
        return 0;
    kn_lock_guard guard(&p->lock);
    uint16_t h = find_holder(p, client_ip);
    return h == NAT_NO_HOLDER ? 0 : p->m->holders[h].held;
}

int ovdrv_nat_set_client_limit(uint32_t ports)
{
    if (ports == 0 || ports > OVDRV_NAT_POOL_SIZE)
        return -1;
    client_limit.store(ports, std::memory_order_relaxed);
    return 0;
}

uint32_t ovdrv_nat_client_limit()
{
    return client_limit.load(std::memory_order_relaxed);
}

uint32_t ovdrv_nat_share_drops()
{
    return share_drops.load();
}

uint32_t ovdrv_nat_ports_free(uint16_t protocol)
{
    nat_pool *p = pool_of(protocol);
    if (!p)
        return 0;
    kn_lock_guard guard(&p->lock);
    return p->free_count;
}

uint32_t ovdrv_nat_refused_releases()
{
    return refused_releases.load();
}

uint32_t ovdrv_nat_drops()
{
    return drops.load();
}

/* ------------------------------------------------------------ stages -- */

bool ovdrv_nat_internal(const ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_nat_internal";
    if (!ctx->ip_header)
        return false;
    const uint32_t source = ovdrv_raw32(ctx->src_ip);
    ovdrv_iftab_entry chunk[NAT_IFACE_CHUNK];
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    bool inside = false;
    kn_lock_guard guard(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    for (uint32_t seen = 0; !inside && seen < NAT_MAX_IFACES;) {
        uint32_t count = 0, words = 0;
        if (ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, chunk, NAT_IFACE_CHUNK, &count, &words) !=
            0) {
            if (seen == 0)
                OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to iterate table\n", kName);
            break;
        }
        for (uint32_t i = 0; i < count && !inside; i++) {
            const ovdrv_iftab_entry &e = chunk[i];
            inside = e.gateway != 0 && !ovdrv_if_outside(&e, ctx, OVDRV_INBOUND) &&
                     (source & e.gateway_mask) == (e.gateway & e.gateway_mask);
        }
        seen += count;
        if (count < NAT_IFACE_CHUNK)
            break;
    }
    return inside;
}

int ovdrv_nat_out(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_nat_out";
    if (direction != OVDRV_OUTBOUND || !is_ip(ctx))
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find the interface handle %x\n", kName, binding);
        return 0;
    }
    /* the gateway's own packets are never translated */
    if (ovdrv_raw32(ctx->src_ip) == iface.ip || !translated_protocol(*ctx->protocol) ||
        !ovdrv_nat_internal(ctx))
        return 0;
    int result = -1;
    if (iface.ip != 0) {
        switch (*ctx->protocol) {
        case OVDRV_IPPROTO_ICMP:
            result = ovdrv_nat_translate_icmp(ctx, iface.ip);
            break;
        case OVDRV_IPPROTO_TCP:
            result = ovdrv_nat_translate_tcp(ctx, iface.ip);
            break;
        default:
            result = ovdrv_nat_translate_udp(ctx, iface.ip);
            break;
        }
    }
    if (result >= 0)
        return 0;
    drops.fetch_add(1, std::memory_order_relaxed);
    OVDRV_DEBUG_LIMITED(OVDRV_DBG_ERROR, &dropped_text,
                        "%s: dropped a packet that could not be translated\n", kName);
    return -1;
}

int ovdrv_nat_in(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_nat_in";
    if (direction != OVDRV_INBOUND || !is_ip(ctx))
        return 0;
    ovdrv_iftab_entry iface;
    if (ovdrv_ctx_iface(ctx, binding, &iface) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: couldn't find the interface handle %x\n", kName, binding);
        return 0;
    }
    if (!ovdrv_if_outside(&iface, ctx, OVDRV_INBOUND) || ovdrv_raw32(ctx->dst_ip) != iface.ip)
        return 0;
    switch (*ctx->protocol) {
    case OVDRV_IPPROTO_ICMP:
        ovdrv_nat_restore_icmp(ctx);
        break;
    case OVDRV_IPPROTO_TCP:
        ovdrv_nat_restore_tcp(ctx);
        break;
    case OVDRV_IPPROTO_UDP:
        ovdrv_nat_restore_udp(ctx);
        break;
    }
    return 0;
}

void ovdrv_nat_clear()
{
    ovfp_forget_all();
    static const uint32_t kPiece = 256;
    ovdrv_nat_entry *piece =
        static_cast<ovdrv_nat_entry *>(ovdrv_alloc(kPiece * sizeof(ovdrv_nat_entry)));
    if (!piece)
        return;
    for (;;) {
        ovdrv_tab_cursor c;
        ovdrv_tab_iter_init(&c);
        uint32_t n = 0, words = 0;
        kn_lock_guard nat(ovdrv_tab_lock(OVDRV_TAB_NAT));
        ovdrv_tab_iterate(OVDRV_TAB_NAT, &c, piece, kPiece, &n, &words);
        for (uint32_t i = 0; i < n; i++) {
            ovdrv_natmap_entry key;
            memset(&key, 0, sizeof key);
            key.client_ip = piece[i].client_ip;
            key.remote_ip = piece[i].remote_ip;
            key.client_port = piece[i].client_port;
            key.remote_port = piece[i].remote_port;
            key.protocol = piece[i].protocol;
            {
                kn_lock_guard map(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
                ovdrv_tab_delete(OVDRV_TAB_NATMAP, &key);
            }
            ovdrv_nat_release_port(piece[i].protocol, piece[i].nat_port);
            ovdrv_tab_delete(OVDRV_TAB_NAT, &piece[i]);
        }
        if (n < kPiece)
            break;
    }
    ovdrv_free(piece, kPiece * sizeof(ovdrv_nat_entry));
}

uint32_t ovdrv_nat_due()
{
    return due.load();
}

void ovdrv_nat_due_forget()
{
    due.store(UINT32_MAX);
}

void ovdrv_nat_due_note(uint32_t expiry)
{
    uint32_t d = due.load();
    while (expiry < d && !due.compare_exchange_weak(d, expiry)) {
    }
}

uint32_t ovdrv_nat_block_due(uint32_t block)
{
    return block < kDueBlocks ? block_due[block].load() : 0;
}

void ovdrv_nat_block_forget(uint32_t block)
{
    if (block < kDueBlocks)
        block_due[block].store(UINT32_MAX);
}

void ovdrv_nat_block_note(uint32_t block, uint32_t expiry)
{
    if (block >= kDueBlocks)
        return;
    uint32_t d = block_due[block].load();
    while (expiry < d && !block_due[block].compare_exchange_weak(d, expiry)) {
    }
}

void ovdrv_nat_due_note_entry(const ovdrv_nat_entry *e)
{
    ovdrv_nat_due_note(e->expiry);
    ovdrv_nat_block_note(ovdrv_tab_bucket_of(OVDRV_TAB_NAT, e) / OVDRV_TAB_BLOCK_BUCKETS,
                         e->expiry);
}

void ovdrv_nat_refresh()
{
    ovdrv_tab_periodic_refresh(OVDRV_REFRESH_NAT);
}

/* ------------------------------------------------------------ adoption -- */

int ovdrv_nat_adopt_echo(uint32_t client_ip, uint32_t remote_ip, uint16_t client_port,
                         uint16_t nat_port, uint32_t expiry, uint16_t state)
{
    ovdrv_natmap_entry map;
    memset(&map, 0, sizeof map);
    map.client_ip = client_ip;
    map.remote_ip = remote_ip;
    map.client_port = client_port;
    map.protocol = OVDRV_IPPROTO_ICMP;
    ovdrv_nat_entry e;
    nat_key(remote_ip, nat_port, 0, OVDRV_IPPROTO_ICMP, &e);
    kn_lock_guard nat(ovdrv_tab_lock(OVDRV_TAB_NAT));
    kn_lock_guard natmap(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
    ovdrv_natmap_entry found_map;
    ovdrv_nat_entry found;
    if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &map, &found_map) == 0 ||
        ovdrv_tab_search(OVDRV_TAB_NAT, &e, &found) == 0)
        return -1;
    map.nat_port = nat_port;
    e.client_ip = client_ip;
    e.client_port = client_port;
    e.zero2 = state;
    e.expiry = expiry;
    if (ovdrv_tab_put_copy(OVDRV_TAB_NATMAP, &map) != 0)
        return -1;
    if (ovdrv_tab_put_copy(OVDRV_TAB_NAT, &e) != 0) {
        ovdrv_tab_delete(OVDRV_TAB_NATMAP, &map);
        return -1;
    }
    ovdrv_nat_due_note_entry(&e);
    return 0;
}

void ovdrv_nat_map_of(const ovdrv_nat_entry &e, ovdrv_natmap_entry *map)
{
    memset(map, 0, sizeof *map);
    map->client_ip = e.client_ip;
    map->remote_ip = e.remote_ip;
    map->client_port = e.client_port;
    map->remote_port = e.remote_port;
    map->protocol = e.protocol;
    map->nat_port = e.nat_port;
}

namespace
{

/* Every entry names a pool's port once; *used gets a bit per pool slot. */
int check_adoptable(const ovdrv_nat_entry *entries, uint32_t count, uint8_t *used)
{
    for (uint32_t i = 0; i < count; i++) {
        const ovdrv_nat_entry &e = entries[i];
        const uint32_t pool = pool_index(e.protocol);
        const uint16_t port = host16(e.nat_port);
        if (pool >= NAT_POOLS || !pools[pool].m || port < OVDRV_NAT_PORT_BASE || e.zero1 != 0)
            return -1;
        const uint32_t bit = pool * OVDRV_NAT_POOL_SIZE + (port - OVDRV_NAT_PORT_BASE);
        if (used[bit / 8] & (1u << (bit % 8)))
            return -1;
        used[bit / 8] |= (uint8_t)(1u << (bit % 8));
    }
    for (nat_pool &p : pools) {
        kn_lock_guard guard(&p.lock);
        if (p.free_count != OVDRV_NAT_POOL_SIZE)
            return -1;
    }
    return 0;
}

/* Puts the entries into Nat and NatMap, which hold none; on a failure both
 * are emptied again.  Called with Nat and NatMap held. */
int put_adopted(const ovdrv_nat_entry *entries, uint32_t count)
{
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    uint32_t held = 0, words = 0;
    ovdrv_nat_entry probe;
    if (ovdrv_tab_iterate(OVDRV_TAB_NAT, &cursor, &probe, 1, &held, &words) != 0 || held != 0)
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        ovdrv_natmap_entry map, found;
        ovdrv_nat_map_of(entries[i], &map);
        if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &map, &found) == 0 ||
            ovdrv_tab_put_copy(OVDRV_TAB_NATMAP, &map) != 0 ||
            ovdrv_tab_put_copy(OVDRV_TAB_NAT, &entries[i]) != 0) {
            ovdrv_tab_clear(OVDRV_TAB_NAT);
            ovdrv_tab_clear(OVDRV_TAB_NATMAP);
            return -1;
        }
    }
    return 0;
}

/* Marks the adopted ports in use, held by their clients, and links the
 * rest of each pool as its free slots, lowest first. */
void hold_adopted(const ovdrv_nat_entry *entries, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        nat_pool &p = pools[pool_index(entries[i].protocol)];
        const uint16_t slot = (uint16_t)(host16(entries[i].nat_port) - OVDRV_NAT_PORT_BASE);
        kn_lock_guard guard(&p.lock);
        uint16_t h = find_holder(&p, entries[i].client_ip);
        if (h == NAT_NO_HOLDER)
            h = new_holder(&p, entries[i].client_ip);
        p.m->holders[h].held++;
        p.m->link[slot] = NAT_SLOT_IN_USE;
        p.m->owner[slot] = h;
    }
    for (nat_pool &p : pools) {
        kn_lock_guard guard(&p.lock);
        p.first_free = NAT_SLOT_END;
        p.free_count = 0;
        for (uint32_t slot = OVDRV_NAT_POOL_SIZE; slot-- > 0;) {
            if (p.m->link[slot] == NAT_SLOT_IN_USE)
                continue;
            p.m->link[slot] = p.first_free;
            p.first_free = (uint16_t)slot;
            p.free_count++;
        }
    }
}

} // namespace

int ovdrv_nat_adopt(const ovdrv_nat_entry *entries, uint32_t count)
{
    if (count > NAT_POOLS * OVDRV_NAT_POOL_SIZE || (count && !entries))
        return -1;
    const size_t bitmap = NAT_POOLS * OVDRV_NAT_POOL_SIZE / 8;
    uint8_t *used = static_cast<uint8_t *>(ovdrv_alloc(bitmap));
    if (!used)
        return -1;
    memset(used, 0, bitmap);
    int result = check_adoptable(entries, count, used);
    ovdrv_free(used, bitmap);
    if (result != 0)
        return -1;
    kn_lock_guard nat(ovdrv_tab_lock(OVDRV_TAB_NAT));
    kn_lock_guard map(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
    if (put_adopted(entries, count) != 0)
        return -1;
    hold_adopted(entries, count);
    for (uint32_t i = 0; i < count; i++)
        ovdrv_nat_due_note_entry(&entries[i]);
    return 0;
}
