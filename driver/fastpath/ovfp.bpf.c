// SPDX-License-Identifier: GPL-2.0
/*
 * ovfp.bpf.c - the fast path: frames of admitted flows forwarded in the
 * kernel, on the ingress of the lower interfaces (TCX), as the driver's
 * stages and the host's routing would forward them.
 *
 * For an IPv4 TCP, UDP or ICMP-query frame whose leg is in ovfp_flows:
 * the session's expiry, the limit of its direction (a frame that would
 * reach it goes to the driver host, which sends the limit's hello), the
 * bandwidth credit (paid here, or the frame goes to the driver host, which
 * drops it), the accounting of the IP payload, the session's and the leg's
 * last-seen tick; then the translation with the transport checksum's
 * updates through the kernel's helpers (right for CHECKSUM_PARTIAL and
 * super-frames: the pseudo header's words are adjusted, the ports only in a
 * whole sum), the TTL, the next hop's MACs, and a redirect to the other
 * lower interface.  The tc program reads the headers from the frame's
 * linear part and writes them there, the IP header's sum adjusted with the
 * kernel's own arithmetic (a frame whose linear part is short has its
 * headers pulled in first).  Anything else is punted (TC_ACT_OK: the driver
 * host reads it from its ring), each punt counted by its reason.
 *
 * An echo request that finds no leg is translated here when its client's
 * echo family is offloaded (ovfp.h): the next port of the ring the driver
 * host handed the family, the translation's two legs written into the
 * flow map, the frame then forwarded as any leg's.
 *
 * ovfp_tap is the socket filter of the driver host's packet rings on the
 * same interfaces: taps run before tc, so it makes the decision (and pays)
 * and keeps forwarded frames out of the ring; it leaves the decision for
 * the tc program on the same CPU, which follows it.  Without a tap (or for
 * a frame the tap did not see) the tc program decides itself.
 *
 * Maps are declared here once; their records are in ovfp.h.
 */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "driver/fastpath/ovfp.h"

/* The tests build variants with a fault put back (OVFP_FAULT 1 to 4) and
 * check that their differential test sees each; the product has none. */
#ifndef OVFP_FAULT
#define OVFP_FAULT 0
#endif
#define OVFP_FAULT_SUPER_FRAME_SUM 1   /* a super-frame's checksum left as it was */
#define OVFP_FAULT_NOT_COUNTED 2       /* the payload not counted */
#define OVFP_FAULT_LIMIT_CROSSED 3     /* no limit check */
#define OVFP_FAULT_EXPIRED_SESSION 4   /* the session's expiry not checked */
#define OVFP_FAULT_ECHO_NO_REPLY_LEG 5 /* an echo's reply leg not written */
#define OVFP_FAULT_ECHO_SUM 6          /* an echo's checksum left as it was */
#define OVFP_FAULT_ECHO_ENDED 7        /* an ended family's echo passing */

/* The flow map: one hash table, behind a one-entry array of maps so that
 * the driver host can put a larger one in its place when it fills.  Entries
 * are made by the driver host (and the legs of an echo family's
 * translations here) and allocated as they are made: a table costs its
 * buckets and the offloaded flows, not its bound.  A leg this program
 * writes into a full table, or into one being replaced, is written again
 * by the driver host when it folds the translation. */
struct ovfp_flow_table {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, OVFP_FIRST_FLOWS);
    /* sizes, not types: a map's types behind a map are not in the BTF */
    __uint(key_size, sizeof(struct ovfp_flow_key));
    __uint(value_size, sizeof(struct ovfp_flow));
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, 1);
    __type(key, __u32);
    __array(values, struct ovfp_flow_table);
} ovfp_flows SEC(".maps");

/* The session slots, in chunks the driver host makes (and maps into its
 * memory) as it needs them. */
struct ovfp_slot_chunk {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, OVFP_CHUNK_SLOTS);
    __uint(map_flags, BPF_F_MMAPABLE);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(struct ovfp_session));
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, OVFP_CHUNKS);
    __type(key, __u32);
    __array(values, struct ovfp_slot_chunk);
} ovfp_sessions SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, OVFP_MAX_HOPS);
    __type(key, __u32);
    __type(value, struct ovfp_hop);
} ovfp_hops SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __uint(map_flags, BPF_F_MMAPABLE);
    __type(key, __u32);
    __type(value, struct ovfp_clock);
} ovfp_clock SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, OVFP_STATS);
    __type(key, __u32);
    __type(value, __u64);
} ovfp_stats SEC(".maps");

/* Echo families (see ovfp.h): the index, then the families themselves in
 * memory the driver host maps. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, OVFP_MAX_ECHOES);
    __type(key, struct ovfp_echo_key);
    __type(value, __u32);
} ovfp_echo_of SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, OVFP_MAX_ECHOES);
    __uint(map_flags, BPF_F_MMAPABLE);
    __type(key, __u32);
    __type(value, struct ovfp_echo);
} ovfp_echoes SEC(".maps");

/* The tap's decision for the frame it saw last on this CPU. */
struct ovfp_handoff {
    struct ovfp_flow_key key;
    __u32 len;
    __u32 ifindex;
    __u32 forward; /* 1 forwarded (paid, counted), 0 punted */
    __u32 valid;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ovfp_handoff);
} ovfp_handoff SEC(".maps");

#define ETH_LEN 14
#define IP_LEN 20
#define IP_CHECK (ETH_LEN + 10)
#define IP_TTL_WORD (ETH_LEN + 8)
#define IP_SADDR (ETH_LEN + 12)
#define IP_DADDR (ETH_LEN + 16)
#define L4 (ETH_LEN + IP_LEN)
#define TCP_FIN 0x01
#define TCP_SYN 0x02
#define TCP_RST 0x04

/* The frame's fields the decision needs. */
struct frame {
    struct ovfp_flow_key key;
    __u32 payload;  /* IP total length less the header: what the stages count */
    __u16 csum_off; /* of the transport checksum */
    __u16 ttl_word; /* TTL and protocol, as they stand */
    __u16 udp_sum;  /* the UDP checksum as it stands */
    __u8 src_mac[6];
    __u8 icmp_type, icmp_code; /* an ICMP query's */
};

static __always_inline void count(__u32 index)
{
    __u64 *c = bpf_map_lookup_elem(&ovfp_stats, &index);
    if (c)
        *c += 1;
}

static __always_inline struct ovfp_flow *flow_of(const struct ovfp_flow_key *key)
{
    __u32 zero = 0;
    void *table = bpf_map_lookup_elem(&ovfp_flows, &zero);
    return table ? bpf_map_lookup_elem(table, key) : NULL;
}

static __always_inline struct ovfp_session *slot_of(__u32 slot)
{
    __u32 chunk = slot / OVFP_CHUNK_SLOTS, index = slot % OVFP_CHUNK_SLOTS;
    void *slots = bpf_map_lookup_elem(&ovfp_sessions, &chunk);
    return slots ? bpf_map_lookup_elem(slots, &index) : NULL;
}

/* A forwarded frame's leg, its way out and its session's slot. */
struct leg {
    struct ovfp_flow *v;
    struct ovfp_hop *hop;
    struct ovfp_session *s;
    struct ovfp_flow own; /* the leg of a translation made here: v points to it */
};

/* The leg of a frame whose decision the tap made; -1 when the leg or its
 * slot has changed since. */
static __always_inline int leg_of(const struct ovfp_flow_key *key, struct leg *l)
{
    l->v = flow_of(key);
    if (!l->v)
        return -1;
    __u32 hop = l->v->hop;
    l->hop = bpf_map_lookup_elem(&ovfp_hops, &hop);
    l->s = slot_of(l->v->slot);
    if (!l->hop || !l->s || l->s->generation != l->v->generation)
        return -1;
    return 0;
}

static __always_inline __u16 fold(__u32 sum)
{
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (__u16)sum;
}

/* The headers the decision reads: Ethernet, IP without options and the
 * first 20 bytes of the transport header. */
#define HDR_LEN (L4 + 20)

/* Copies the frame's headers into h: as many of HDR_LEN, L4 + 8 and L4
 * bytes as it holds; returns how many, or -1.  The tc program reads them
 * from the linear part at once where it holds them; the socket filter
 * (no packet access) in one load. */
static __always_inline int read_headers(struct __sk_buff *skb, __u8 *h, int direct)
{
    if (direct) {
        void *data = (void *)(long)skb->data, *end = (void *)(long)skb->data_end;
        if (data + HDR_LEN <= end) {
            __builtin_memcpy(h, data, HDR_LEN);
            return HDR_LEN;
        }
    }
    if (bpf_skb_load_bytes(skb, 0, h, HDR_LEN) == 0)
        return HDR_LEN;
    if (bpf_skb_load_bytes(skb, 0, h, L4 + 8) == 0)
        return L4 + 8;
    if (bpf_skb_load_bytes(skb, 0, h, L4) == 0)
        return L4;
    return -1;
}

/* Reads and checks the headers; 0, or the punt reason. */
static __always_inline int parse(struct __sk_buff *skb, struct frame *f, int direct)
{
    __u8 h[HDR_LEN];
    if (skb->protocol != bpf_htons(ETH_P_IP))
        return OVFP_PUNT_NOT_IPV4;
    int have = read_headers(skb, h, direct);
    if (have < L4)
        return OVFP_PUNT_MALFORMED;
    const __u8 *eth = h, *ip = h + ETH_LEN, *l4 = h + L4;
    if (eth[12] != 0x08 || eth[13] != 0x00)
        return OVFP_PUNT_NOT_IPV4;
    __builtin_memcpy(f->src_mac, eth + 6, 6);
    if ((ip[0] >> 4) != 4)
        return OVFP_PUNT_MALFORMED;
    if ((ip[0] & 0x0F) != 5)
        return OVFP_PUNT_OPTIONS;
    __u32 total = ((__u32)ip[2] << 8) | ip[3];
    /* a super-frame's total length covers it whole; 0 (a giant one) and
     * lengths beyond the frame are the driver host's to judge */
    if (total < IP_LEN || total > skb->len - ETH_LEN)
        return OVFP_PUNT_MALFORMED;
    if (((ip[6] & 0x3F) | ip[7]) != 0)
        return OVFP_PUNT_FRAGMENT;
    if (ip[8] <= 1)
        return OVFP_PUNT_TTL;
    /* the host drops a header whose checksum is wrong: so does the driver
     * host's path */
    __u32 sum = 0;
#pragma unroll
    for (int i = 0; i < IP_LEN; i += 2)
        sum += ((__u32)ip[i] << 8) | ip[i + 1];
    if (fold(sum) != 0xFFFF)
        return OVFP_PUNT_MALFORMED;

    f->payload = total - IP_LEN;
    f->ttl_word = *(__u16 *)&ip[8];
    f->key.proto = ip[9];
    __builtin_memcpy(&f->key.saddr, ip + 12, 4);
    __builtin_memcpy(&f->key.daddr, ip + 16, 4);

    if (ip[9] == IPPROTO_TCP) {
        if (f->payload < 20 || have < L4 + 20)
            return OVFP_PUNT_MALFORMED;
        if ((l4[12] >> 4) < 5 || (__u32)(l4[12] >> 4) * 4 > f->payload)
            return OVFP_PUNT_MALFORMED;
        if (l4[13] & (TCP_SYN | TCP_FIN | TCP_RST))
            return OVFP_PUNT_TCP_FLAGS;
        f->csum_off = L4 + 16;
    } else if (ip[9] == IPPROTO_UDP) {
        if (f->payload < 8 || have < L4 + 8)
            return OVFP_PUNT_MALFORMED;
        __u16 dport = ((__u16)l4[2] << 8) | l4[3];
        __u16 sport = ((__u16)l4[0] << 8) | l4[1];
        if (dport == 53 || dport == 67 || dport == 68 || sport == 53)
            return OVFP_PUNT_EXCEPTION;
        f->udp_sum = ((__u16)l4[6] << 8) | l4[7];
        /* the driver's path gives a datagram without a checksum one */
        if (f->udp_sum == 0)
            return OVFP_PUNT_PROTOCOL;
        f->csum_off = L4 + 6;
    } else if (ip[9] == IPPROTO_ICMP) {
        if (f->payload < 8 || have < L4 + 8)
            return OVFP_PUNT_MALFORMED;
        __u8 type = l4[0];
        if (!(type == 0 || type == 8 || (type >= 13 && type <= 18)))
            return OVFP_PUNT_PROTOCOL;
        f->csum_off = L4 + 2;
        f->icmp_type = type;
        f->icmp_code = l4[1];
        __builtin_memcpy(&f->key.sport, l4 + 6, 2);
        f->key.dport = f->key.sport;
        return 0;
    } else {
        return OVFP_PUNT_PROTOCOL;
    }
    __builtin_memcpy(&f->key.sport, l4, 2);
    __builtin_memcpy(&f->key.dport, l4 + 2, 2);
    return 0;
}

static __always_inline int same_mac(const __u8 *a, const __u8 *b)
{
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) |
            (a[5] ^ b[5])) == 0;
}

/* Pays the frame from the credit of its direction: 0, or -1 when it does
 * not fit (or the credit is contended past reason). */
static __always_inline int pay(struct ovfp_session *s, __u32 dir, __u32 payload)
{
    if (s->rate[dir & 1] == 0)
        return 0;
    __s64 *credit = &s->way[dir & 1].credit;
#pragma unroll
    for (int i = 0; i < 4; i++) {
        __s64 old = *(volatile __s64 *)credit;
        if (old < (__s64)payload)
            return -1;
        if (__sync_val_compare_and_swap(credit, old, old - (__s64)payload) == old)
            return 0;
    }
    return -1;
}

/* Whether a frame of payload bytes would cross the session's limit of
 * its direction (or of both, combined): such a frame is punted, so that
 * the driver's path sends the limit's hello. */
static __always_inline int crosses_limit(const struct ovfp_session *s, __u32 dir, __u32 payload)
{
    __u64 limit = s->limit_at[dir];
    if (limit == OVFP_NO_LIMIT || OVFP_FAULT == OVFP_FAULT_LIMIT_CROSSED)
        return 0;
    __u64 used = s->combined ? s->way[0].paid + s->way[1].paid : s->way[dir].paid;
    return used + payload >= limit;
}

/* Takes the next port of an echo family: its ring index, or -1 when every
 * port handed is taken (or the ring is contended past reason). */
static __always_inline int echo_take(struct ovfp_echo *e)
{
#pragma unroll
    for (int i = 0; i < 4; i++) {
        __u32 taken = *(volatile __u32 *)&e->taken;
        __u32 given = *(volatile __u32 *)&e->given;
        if (taken >= given)
            return -1;
        if (__sync_val_compare_and_swap(&e->taken, taken, taken + 1) == taken)
            return (int)(taken & (OVFP_ECHO_PORTS - 1));
    }
    return -1;
}

/* Writes the two legs of an echo's translation; 0, or -1 when the flow map
 * would not take them (the driver host writes them at its fold). */
static __always_inline int echo_legs(const struct frame *f, const struct ovfp_echo *e, __u16 port,
                                     const struct ovfp_flow *up)
{
    __u32 zero = 0;
    void *table = bpf_map_lookup_elem(&ovfp_flows, &zero);
    if (!table)
        return -1;
    struct ovfp_flow_key back = {};
    back.saddr = f->key.daddr;
    back.daddr = e->addr;
    back.sport = port;
    back.dport = port;
    back.proto = IPPROTO_ICMP;
    struct ovfp_flow down = {};
    down.addr = f->key.saddr;
    down.port = f->key.sport;
    down.dir = OVFP_DOWN;
    down.hop = e->hop_down;
    down.slot = e->slot;
    down.generation = e->generation;
    if (OVFP_FAULT != OVFP_FAULT_ECHO_NO_REPLY_LEG &&
        bpf_map_update_elem(table, &back, &down, BPF_ANY) != 0)
        return -1;
    return bpf_map_update_elem(table, &f->key, up, BPF_ANY) == 0 ? 0 : -1;
}

/* An echo request that found no leg: translated here when its client's
 * family is offloaded, with the next port the driver handed it, as the
 * driver's path would (the session's checks, the limit and the credit of
 * the up direction, the count); the translation's legs are written so
 * that its reply (and a repeat of the request) finds them.  0 with the
 * request's leg in *l, or -1 with *reason. */
static __always_inline int echo_decide(struct frame *f, __u32 ifindex, struct ovfp_clock *clock,
                                       struct leg *l, int *reason)
{
    const __u32 now = clock->tick;
    const int checked = OVFP_FAULT != OVFP_FAULT_ECHO_ENDED;
    struct ovfp_echo_key k = {f->key.saddr, f->key.daddr};
    __u32 *index = bpf_map_lookup_elem(&ovfp_echo_of, &k);
    *reason = OVFP_PUNT_NO_FLOW;
    if (!index)
        return -1;
    __u32 i = *index;
    struct ovfp_echo *e = bpf_map_lookup_elem(&ovfp_echoes, &i);
    if (!e || e->saddr != k.saddr || e->daddr != k.daddr)
        return -1;
    *reason = OVFP_PUNT_STALE;
    if (!e->live && checked)
        return -1;
    __u32 hop_up = e->hop_up, hop_down = e->hop_down;
    struct ovfp_hop *hop = bpf_map_lookup_elem(&ovfp_hops, &hop_up);
    struct ovfp_hop *back = bpf_map_lookup_elem(&ovfp_hops, &hop_down);
    struct ovfp_session *s = slot_of(e->slot);
    if (!s || ((!s->live || s->generation != e->generation) && checked))
        return -1;
    *reason = OVFP_PUNT_WRONG_LEG;
    if (!hop || !back || hop->in_ifindex != ifindex || !same_mac(s->mac, f->src_mac))
        return -1;
    if (s->expiry < now) {
        *reason = OVFP_PUNT_EXPIRED;
        return -1;
    }
    if (crosses_limit(s, OVFP_UP, f->payload)) {
        *reason = OVFP_PUNT_LIMIT;
        return -1;
    }
    if (s->rate[OVFP_UP] != 0 && *(volatile __s64 *)&s->way[OVFP_UP].credit < (__s64)f->payload) {
        *reason = OVFP_PUNT_CREDIT;
        return -1;
    }
    int at = echo_take(e);
    if (at < 0) {
        *reason = OVFP_PUNT_ECHO_SPENT;
        return -1;
    }
    __u32 pos = (__u32)at & (OVFP_ECHO_PORTS - 1);
    if (pay(s, OVFP_UP, f->payload) != 0) {
        /* the credit went in between: the port goes back at the fold */
        *(volatile __u32 *)&e->made[pos] = OVFP_ECHO_UNUSED;
        __sync_fetch_and_add(&clock->echoes, 1);
        *reason = OVFP_PUNT_CREDIT;
        return -1;
    }
    __sync_fetch_and_add(&s->way[OVFP_UP].paid, (__u64)f->payload);
    if (s->last_seen != now)
        s->last_seen = now;
    const __u16 port = e->port[pos];
    __builtin_memset(&l->own, 0, sizeof l->own);
    l->own.addr = e->addr;
    l->own.port = port;
    l->own.dir = OVFP_UP;
    l->own.hop = e->hop_up;
    l->own.slot = e->slot;
    l->own.generation = e->generation;
    l->own.last_seen = now;
    const __u32 made = echo_legs(f, e, port, &l->own) == 0 ? OVFP_ECHO_MADE : OVFP_ECHO_UNWRITTEN;
    /* after the legs: the driver folds the position once it is marked */
    *(volatile __u32 *)&e->made[pos] = made | f->key.sport;
    __sync_fetch_and_add(&clock->echoes, 1);
    l->v = &l->own;
    l->hop = hop;
    l->s = s;
    return 0;
}

/* The decision for a parsed frame: 0 with its leg in *l (paid and
 * counted), or -1 with *reason. */
static __always_inline int decide(struct __sk_buff *skb, struct frame *f, __u32 ifindex,
                                  struct leg *l, int *reason, int direct)
{
    __u32 zero = 0;
    struct ovfp_clock *clock = bpf_map_lookup_elem(&ovfp_clock, &zero);
    if (!clock || !clock->enabled) {
        *reason = OVFP_PUNT_DISABLED;
        return -1;
    }
    *reason = parse(skb, f, direct);
    if (*reason)
        return -1;
    struct ovfp_flow *v = flow_of(&f->key);
    if (!v && f->key.proto == IPPROTO_ICMP && f->icmp_type == 8 && f->icmp_code == 0)
        return echo_decide(f, ifindex, clock, l, reason);
    if (!v) {
        *reason = OVFP_PUNT_NO_FLOW;
        return -1;
    }
    __u32 dir = v->dir & 1;
    __u32 hop_index = v->hop;
    struct ovfp_hop *hop = bpf_map_lookup_elem(&ovfp_hops, &hop_index);
    if (!hop || hop->in_ifindex != ifindex) {
        *reason = OVFP_PUNT_WRONG_LEG;
        return -1;
    }
    struct ovfp_session *s = slot_of(v->slot);
    if (!s || !s->live || s->generation != v->generation) {
        *reason = OVFP_PUNT_STALE;
        return -1;
    }
    if (dir == OVFP_UP && !same_mac(s->mac, f->src_mac)) {
        *reason = OVFP_PUNT_WRONG_LEG;
        return -1;
    }
    __u32 now = clock->tick;
    if (s->expiry < now && OVFP_FAULT != OVFP_FAULT_EXPIRED_SESSION) {
        *reason = OVFP_PUNT_EXPIRED;
        return -1;
    }
    /* the limit first (read only), then the credit (paid), then the count */
    if (crosses_limit(s, dir, f->payload)) {
        *reason = OVFP_PUNT_LIMIT;
        return -1;
    }
    if (pay(s, dir, f->payload) != 0) {
        *reason = OVFP_PUNT_CREDIT;
        return -1;
    }
    if (OVFP_FAULT != OVFP_FAULT_NOT_COUNTED)
        __sync_fetch_and_add(&s->way[dir].paid, (__u64)f->payload);
    if (dir == OVFP_UP && s->last_seen != now)
        s->last_seen = now;
    if (v->last_seen != now)
        v->last_seen = now;
    l->v = v;
    l->hop = hop;
    l->s = s;
    return 0;
}

/* The kernel's own checksum arithmetic (csum_add, csum_fold,
 * csum_replace4, csum_replace2), so that a header rewritten in place gets
 * the very sum bpf_l3_csum_replace would give it. */
static __always_inline __u32 csum_add32(__u32 csum, __u32 addend)
{
    __u32 res = csum + addend;
    return res + (res < addend);
}

static __always_inline __u16 csum_fold32(__u32 sum)
{
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (__u16)~sum;
}

static __always_inline __u16 csum_replace4(__u16 sum, __u32 from, __u32 to)
{
    __u32 tmp = csum_add32(~(__u32)sum, ~from);
    return csum_fold32(csum_add32(tmp, to));
}

static __always_inline __u16 csum16_add(__u16 csum, __u16 addend)
{
    __u16 res = (__u16)(csum + addend);
    return (__u16)(res + (res < addend));
}

static __always_inline __u16 csum_replace2(__u16 sum, __u16 from, __u16 to)
{
    return (__u16)~csum16_add(csum16_add((__u16)~sum, (__u16)~from), to);
}

/* What a forwarded frame gets written: one end's address and port (the
 * ICMP sequence), the TTL and the MACs. */
struct fields {
    __u32 saddr, daddr;
    __u16 sport, dport;
    __u16 ttl_word;
    __u8 mac[12]; /* destination, source */
};

/* Writes the fields, the IP header's sum adjusted, straight into the
 * frame: 0, or -1 when its linear part does not hold the headers. */
static __always_inline int write_direct(struct __sk_buff *skb, const struct frame *f,
                                        const struct fields *n)
{
    void *data = (void *)(long)skb->data, *end = (void *)(long)skb->data_end;
    if (data + L4 + 8 > end)
        return -1;
    __u8 *p = data;
    if (f->key.proto == IPPROTO_ICMP) {
        if (n->sport != f->key.sport)
            __builtin_memcpy(p + L4 + 6, &n->sport, 2);
    } else {
        if (n->sport != f->key.sport)
            __builtin_memcpy(p + L4, &n->sport, 2);
        if (n->dport != f->key.dport)
            __builtin_memcpy(p + L4 + 2, &n->dport, 2);
    }
    __u16 check;
    __builtin_memcpy(&check, p + IP_CHECK, 2);
    if (n->saddr != f->key.saddr) {
        check = csum_replace4(check, f->key.saddr, n->saddr);
        __builtin_memcpy(p + IP_SADDR, &n->saddr, 4);
    }
    if (n->daddr != f->key.daddr) {
        check = csum_replace4(check, f->key.daddr, n->daddr);
        __builtin_memcpy(p + IP_DADDR, &n->daddr, 4);
    }
    check = csum_replace2(check, f->ttl_word, n->ttl_word);
    __builtin_memcpy(p + IP_TTL_WORD, &n->ttl_word, 2);
    __builtin_memcpy(p + IP_CHECK, &check, 2);
    __builtin_memcpy(p, n->mac, 12);
    return 0;
}

/* Rewrites a forwarded frame as the stages and the host would. */
static __always_inline int rewrite(struct __sk_buff *skb, const struct frame *f,
                                   const struct leg *l)
{
    const int up = (l->v->dir & 1) == OVFP_UP;
    struct fields n;
    n.saddr = up ? l->v->addr : f->key.saddr;
    n.daddr = up ? f->key.daddr : l->v->addr;
    n.sport = up ? l->v->port : f->key.sport;
    n.dport = up ? f->key.dport : l->v->port;
    const __u32 csum = f->csum_off;
    const int icmp = f->key.proto == IPPROTO_ICMP;
    const __u64 l4flags = f->key.proto == IPPROTO_UDP ? BPF_F_MARK_MANGLED_0 : 0;
    /* the transport sum through the kernel's helpers, which know how it
     * stands (whole, partial, a super-frame's); they read nothing but the
     * sum, so the fields are written after */
    const int fault_sum = OVFP_FAULT == OVFP_FAULT_SUPER_FRAME_SUM && skb->gso_segs > 1;
    if (!icmp) {
        if (n.saddr != f->key.saddr && !fault_sum &&
            bpf_l4_csum_replace(skb, csum, f->key.saddr, n.saddr, l4flags | BPF_F_PSEUDO_HDR | 4) <
                0)
            return -1;
        if (n.daddr != f->key.daddr && !fault_sum &&
            bpf_l4_csum_replace(skb, csum, f->key.daddr, n.daddr, l4flags | BPF_F_PSEUDO_HDR | 4) <
                0)
            return -1;
        if (n.sport != f->key.sport &&
            bpf_l4_csum_replace(skb, csum, f->key.sport, n.sport, l4flags | 2) < 0)
            return -1;
        if (n.dport != f->key.dport &&
            bpf_l4_csum_replace(skb, csum, f->key.dport, n.dport, l4flags | 2) < 0)
            return -1;
    } else {
        /* the sequence number: both ports of the key, no pseudo header */
        n.sport = l->v->port;
        n.dport = f->key.dport;
        if (n.sport != f->key.sport && OVFP_FAULT != OVFP_FAULT_ECHO_SUM &&
            bpf_l4_csum_replace(skb, csum, f->key.sport, n.sport, 2) < 0)
            return -1;
    }
    /* the host's forwarding: TTL less one */
    __u8 word[2];
    __builtin_memcpy(word, &f->ttl_word, 2);
    word[0] -= 1;
    __builtin_memcpy(&n.ttl_word, word, 2);
    __builtin_memcpy(n.mac, up ? l->hop->dmac : l->s->mac, 6);
    __builtin_memcpy(n.mac + 6, l->hop->smac, 6);
    if (write_direct(skb, f, &n) == 0)
        return 0;
    /* the headers are not all in the linear part: pulled in (every frame
     * that gets here holds them) */
    if (bpf_skb_pull_data(skb, L4 + 8) < 0)
        return -1;
    return write_direct(skb, f, &n);
}

static __always_inline int same_key(const struct ovfp_flow_key *a, const struct ovfp_flow_key *b)
{
    return a->saddr == b->saddr && a->daddr == b->daddr && a->sport == b->sport &&
           a->dport == b->dport && a->proto == b->proto;
}

SEC("tc")
int ovfp_ingress(struct __sk_buff *skb)
{
    struct frame f = {};
    struct leg l = {};
    int reason = 0;
    __u32 zero = 0;
    struct ovfp_handoff *h = bpf_map_lookup_elem(&ovfp_handoff, &zero);
    if (h && h->valid && h->ifindex == skb->ingress_ifindex && h->len == skb->len) {
        /* the tap saw this frame: its decision stands */
        h->valid = 0;
        reason = parse(skb, &f, 1);
        if (!reason && same_key(&h->key, &f.key)) {
            if (!h->forward)
                return TC_ACT_OK; /* counted by the tap */
            if (leg_of(&f.key, &l) != 0) {
                /* taken out in between: the tap paid it, the ring has no
                 * copy; the frame is dropped as the driver's path would
                 * not have seen it either */
                count(OVFP_PUNT_STALE);
                return TC_ACT_SHOT;
            }
            goto forward;
        }
        __builtin_memset(&f, 0, sizeof f);
    }
    if (decide(skb, &f, skb->ingress_ifindex, &l, &reason, 1) != 0) {
        count(reason);
        return TC_ACT_OK;
    }
forward:
    if (rewrite(skb, &f, &l) != 0) {
        /* paid and cannot be rewritten: a frame half rewritten may not
         * go on */
        count(OVFP_PUNT_MALFORMED);
        return TC_ACT_SHOT;
    }
    count(OVFP_STAT_FORWARDED);
    return bpf_redirect(l.hop->out_ifindex, 0);
}

SEC("socket")
int ovfp_tap(struct __sk_buff *skb)
{
    __u32 zero = 0;
    struct ovfp_handoff *h = bpf_map_lookup_elem(&ovfp_handoff, &zero);
    if (!h)
        return skb->len;
    struct frame f = {};
    struct leg l = {};
    int reason = 0;
    int forward = decide(skb, &f, skb->ifindex, &l, &reason, 0) == 0;
    h->key = f.key;
    h->len = skb->len;
    h->ifindex = skb->ifindex;
    h->forward = forward;
    h->valid = 1;
    if (forward)
        return 0; /* the fast path forwards it: not for the ring */
    count(reason);
    return skb->len;
}

char LICENSE[] SEC("license") = "GPL";
