/*
 * ovfp.h - records shared between the fast path's BPF program
 * (ovfp.bpf.c) and the driver host (offload.cc, sync.cc, loader.cc).
 *
 * The fast path forwards the frames of flows the driver has admitted on
 * both legs, in the kernel, on the ingress of the lower interfaces; the
 * driver host offloads a flow by writing its two entries (one per leg) into
 * the flow map, its ways out into the hop map and its session's slot into
 * the session map, and folds what the program counted and paid back into
 * its tables.  Every layout here is read by both sides: fields are in
 * natural alignment, no hidden padding, sizes checked below.  Included by C
 * (clang's BPF target) and by C++.
 *
 * Byte order: addresses and ports as in packets; everything else host order.
 */
#ifndef DRIVER_FASTPATH_OVFP_H
#define DRIVER_FASTPATH_OVFP_H

#ifdef __cplusplus
#include <cstdint>
typedef uint8_t ovfp_u8;
typedef uint16_t ovfp_u16;
typedef uint32_t ovfp_u32;
typedef uint64_t ovfp_u64;
typedef int64_t ovfp_s64;
#define OVFP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
typedef __u8 ovfp_u8;
typedef __u16 ovfp_u16;
typedef __u32 ovfp_u32;
typedef __u64 ovfp_u64;
typedef __s64 ovfp_s64;
#define OVFP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The flow map holds two entries (one per leg) for each offloaded flow:
 * at most two per translation port of the TCP, UDP and ICMP pools (3 x
 * 32768).  It starts small and is replaced by one twice as large
 * whenever it fills (to the bound at the last step), so that its buckets
 * (16 bytes for each entry it may hold) follow the flows offloaded, not
 * the bound. */
#define OVFP_MAX_FLOWS 196608u
#define OVFP_FIRST_FLOWS 4096u
/* Session slots come in chunks of OVFP_CHUNK_SLOTS, each made when a slot
 * of it is first taken. */
#define OVFP_MAX_SESSIONS 4096u
#define OVFP_CHUNK_SLOTS 256u
#define OVFP_CHUNKS (OVFP_MAX_SESSIONS / OVFP_CHUNK_SLOTS)
/* Ways out (interfaces and MACs) shared by the legs; few are ever made. */
#define OVFP_MAX_HOPS 256u
#define OVFP_UP 0u   /* leg from the client (inbound on the internal interface) */
#define OVFP_DOWN 1u /* leg to the client */
#define OVFP_NO_LIMIT 0xFFFFFFFFFFFFFFFFull

/* The key of a leg: the frame as it arrives.  ICMP queries: both ports are
 * the sequence number, as the driver's translation keys them. */
struct ovfp_flow_key {
    ovfp_u32 saddr;
    ovfp_u32 daddr;
    ovfp_u16 sport;
    ovfp_u16 dport;
    ovfp_u8 proto;
    ovfp_u8 pad[3]; /* always 0 */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_flow_key) == 16, "ovfp_flow_key");

/* What the program does to a leg's frames.  A leg rewrites one end of the
 * frame: the up leg its source (the Internet side's address and the
 * translation's port), the down leg its destination (the client's address
 * and port); the other end stays as the key has it. */
struct ovfp_flow {
    ovfp_u32 addr;       /* 0: up: the new source address; down: the new destination */
    ovfp_u16 port;       /* 4: up: the new source port; down: the new destination port */
    ovfp_u8 dir;         /* 6: OVFP_UP or OVFP_DOWN */
    ovfp_u8 hop;         /* 7: the leg's way out, an index of the hop map */
    ovfp_u32 slot;       /* 8: the session's slot */
    ovfp_u32 generation; /* 12: the slot's generation when the leg was made */
    ovfp_u32 last_seen;  /* 16: tick of the leg's last frame forwarded */
    ovfp_u32 pad;        /* 20 */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_flow) == 24, "ovfp_flow");

/* A way through the gateway: the lower interface a leg arrives on, the one
 * it leaves by, and the MACs it leaves with.  Down legs go to their client,
 * whose MAC is the slot's: their dmac is unused (0). */
struct ovfp_hop {
    ovfp_u32 in_ifindex;  /* 0 */
    ovfp_u32 out_ifindex; /* 4 */
    ovfp_u8 dmac[6];      /* 8: the next hop's MAC */
    ovfp_u8 smac[6];      /* 14: the leaving interface's MAC */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_hop) == 20, "ovfp_hop");

/* What the program writes for every frame of one direction of a slot: a
 * cache line of its own, so that the CPUs forwarding a session's two
 * directions (the sender's and the receiver's, as a rule) never write the
 * same line, nor the line both read. */
struct ovfp_way {
    ovfp_s64 credit; /* 0: the credit, live while the slot is */
    /* 8: IP payload counted by the program since the slot was made; only
     * grows */
    ovfp_u64 paid;
    ovfp_u8 pad[48]; /* 16 */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_way) == 64, "ovfp_way");

/* A session's slot, for every offloaded flow of its client: a line the
 * driver host writes and the program reads, then one for each direction.
 * Index: the direction, OVFP_UP or OVFP_DOWN. */
struct ovfp_session {
    ovfp_u32 generation; /* 0: bumped whenever the slot is emptied or reused */
    ovfp_u32 expiry;     /* 4: the session's expiry tick: past it, frames punt */
    /* 8: tick of the client's last frame forwarded (written once a tick) */
    ovfp_u32 last_seen;
    ovfp_u32 live;    /* 12: 1 while the slot serves a session */
    ovfp_u32 rate[2]; /* 16: bytes per second; 0 unlimited (no credit paid) */
    /* 24: the value of way[d].paid (combined: both directions') that the
     * direction's frame may not reach: the bytes left to the limit, moved
     * by the driver host whenever its own path counts */
    ovfp_u64 limit_at[2];
    ovfp_u32 combined; /* 40: one limit for both directions */
    /* 44: the client's MAC: up legs come from it, down legs go to it */
    ovfp_u8 mac[6];
    ovfp_u8 pad[14];        /* 50 */
    struct ovfp_way way[2]; /* 64 */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_session) == 192, "ovfp_session");

/* Echo families: the echo requests of a client to one address, which the
 * program translates itself once the driver has offloaded the family.
 * Each echo request is a translation of its own (its sequence number is
 * the ICMP pool's port), so the driver hands the family a ring of ports it
 * took from its pool for the client; the program takes the next for a
 * request that finds no leg, writes the translation's two legs into the
 * flow map and notes the sequence it gave the port; the driver folds each
 * translation the program made into its tables (the Nat and NatMap
 * entries, the legs its own) at its tick and hands fresh ports.  Index map
 * ovfp_echo_of: (client, remote) -> the family's index in ovfp_echoes. */
#define OVFP_MAX_ECHOES 1024u
#define OVFP_ECHO_PORTS 32u /* a family's ring of ports: a power of two */
/* ports of the ICMP pool families leave to the driver's own path */
#define OVFP_ECHO_POOL_RESERVE 1024u
#define OVFP_ECHO_MADE 0x10000u      /* made[]: the legs written; low half the sequence */
#define OVFP_ECHO_UNWRITTEN 0x20000u /* made[]: taken, the legs not written */
#define OVFP_ECHO_UNUSED 0x40000u    /* made[]: taken, then the frame punted */

struct ovfp_echo_key {
    ovfp_u32 saddr; /* the client */
    ovfp_u32 daddr; /* the remote */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_echo_key) == 8, "ovfp_echo_key");

/* A family, in memory shared by the program and the driver host.  Ring
 * position i % OVFP_ECHO_PORTS serves the i-th port handed; the program
 * takes index `taken` while it is below `given` (compare and swap) and
 * marks made[] when done with it; the driver folds taken indices in order,
 * each once marked, and only then hands their positions again. */
struct ovfp_echo {
    ovfp_u32 live;                  /* 0: 1 while the family serves; 0 punts */
    ovfp_u32 slot;                  /* 4: the client's session slot */
    ovfp_u32 generation;            /* 8: the slot's generation when the family was made */
    ovfp_u32 addr;                  /* 12: the Internet side's address */
    ovfp_u32 given;                 /* 16: ports handed so far */
    ovfp_u32 taken;                 /* 20: ports taken by the program so far */
    ovfp_u32 saddr;                 /* 24: the family's client, as its key */
    ovfp_u32 daddr;                 /* 28: the family's remote */
    ovfp_u8 hop_up;                 /* 32: the request's way out */
    ovfp_u8 hop_down;               /* 33: the reply's way out */
    ovfp_u8 pad[30];                /* 34 */
    ovfp_u16 port[OVFP_ECHO_PORTS]; /* 64: as in packets */
    ovfp_u32 made[OVFP_ECHO_PORTS]; /* 128: what became of a taken port */
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_echo) == 256, "ovfp_echo");

/* The driver's clock and switch, one entry. */
struct ovfp_clock {
    ovfp_u32 tick;    /* the driver's current tick */
    ovfp_u32 enabled; /* 0: every frame punts */
    /* echo translations the program has made (each counted once its ring
     * position is marked); only grows */
    ovfp_u32 echoes;
    ovfp_u32 pad;
};
OVFP_STATIC_ASSERT(sizeof(struct ovfp_clock) == 16, "ovfp_clock");

/* Why a frame went to the driver host (an index of the punt counters). */
enum ovfp_punt {
    OVFP_PUNT_DISABLED = 0, /* the fast path is off */
    OVFP_PUNT_NOT_IPV4,     /* ARP, PPPoE, IPv6, anything else */
    OVFP_PUNT_MALFORMED,    /* a header cut short, a length that lies */
    OVFP_PUNT_FRAGMENT,     /* any fragment */
    OVFP_PUNT_OPTIONS,      /* IP options */
    OVFP_PUNT_TTL,          /* TTL 1 or 0: the host answers */
    OVFP_PUNT_PROTOCOL,     /* not TCP, UDP or an ICMP query */
    OVFP_PUNT_EXCEPTION,    /* DNS or DHCP */
    OVFP_PUNT_TCP_FLAGS,    /* SYN, FIN or RST */
    OVFP_PUNT_NO_FLOW,      /* not offloaded */
    OVFP_PUNT_WRONG_LEG,    /* offloaded, but arrived elsewhere or from another MAC */
    OVFP_PUNT_STALE,        /* its session's slot was emptied or reused */
    OVFP_PUNT_EXPIRED,      /* its session's expiry has passed */
    OVFP_PUNT_LIMIT,        /* the frame would reach the session's limit */
    OVFP_PUNT_CREDIT,       /* the frame does not fit the credit */
    OVFP_PUNT_ECHO_SPENT,   /* an echo family's ports are all taken until the tick */
    OVFP_PUNT_REASONS
};

/* Counters of what the program did, one per CPU: frames punted by reason,
 * then frames forwarded. */
#define OVFP_STAT_FORWARDED OVFP_PUNT_REASONS
#define OVFP_STATS (OVFP_PUNT_REASONS + 1)

#endif
