/*
 * offload_internal.h - the state the fast path's driver side shares
 * between offload.cc (which flows are offloaded) and sync.cc (counters,
 * credits and clocks).  Guarded by ovfp_lock, a leaf: taken inside table
 * locks, never around one.
 */
#ifndef DRIVER_FASTPATH_OFFLOAD_INTERNAL_H
#define DRIVER_FASTPATH_OFFLOAD_INTERNAL_H

#include "driver/fastpath/offload.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

/* A flow as the translation keys it: the client's side. */
struct ovfp_tuple {
    uint32_t client_ip;
    uint32_t remote_ip;
    uint16_t client_port;
    uint16_t remote_port;
    uint16_t protocol;
    bool operator==(const ovfp_tuple &o) const
    {
        return client_ip == o.client_ip && remote_ip == o.remote_ip &&
               client_port == o.client_port && remote_port == o.remote_port &&
               protocol == o.protocol;
    }
};

struct ovfp_tuple_hash {
    size_t operator()(const ovfp_tuple &t) const
    {
        uint64_t h = t.client_ip * 0x9E3779B97F4A7C15ull;
        h ^= (t.remote_ip + ((uint64_t)t.client_port << 32)) * 0xC2B2AE3D27D4EB4Full;
        h ^= ((uint64_t)t.remote_port << 8 | t.protocol) * 0x165667B19E3779F9ull;
        return (size_t)(h ^ (h >> 29));
    }
};

/* An offloaded flow: its translation and its two entries in the flow map. */
struct ovfp_offloaded {
    uint16_t nat_port;
    uint8_t hop_up, hop_down; /* the legs' ways out */
    uint32_t slot;
    uint32_t in_up;   /* binding the up leg arrives on (the client side) */
    uint32_t in_down; /* binding the down leg arrives on (the Internet side) */
    ovfp_flow_key up;
    ovfp_flow_key down;
};

/* The driver's mirror of a slot: what of the slot its tables hold. */
struct ovfp_slot {
    bool used;
    uint8_t mac[6];
    uint32_t ip;
    uint64_t folded[2]; /* paid[d] as far as the Accounting entry has it */
    uint32_t synced[2]; /* the Bandwidth entry's credit at the last sync */
    std::vector<ovfp_tuple> flows;
};

struct ovfp_state {
    std::mutex lock;
    ovfp_maps maps;
    std::atomic<bool> installed{false};
    std::atomic<bool> enabled{false};
    std::atomic<uint32_t> slots_used{0};
    ovfp_slot slots[OVFP_MAX_SESSIONS];
    std::unordered_map<uint32_t, uint32_t> slot_of; /* client address -> slot */
    std::unordered_map<uint32_t, uint32_t> ports;   /* binding -> ifindex */
    std::unordered_map<ovfp_tuple, ovfp_offloaded, ovfp_tuple_hash> flows;
    /* the hop map as written: indices below hops_made hold hops[i], used
     * by hop_refs[i] legs */
    ovfp_hop hops[OVFP_MAX_HOPS];
    uint32_t hop_refs[OVFP_MAX_HOPS];
    uint32_t hops_made;
    std::atomic<uint64_t> refused[OVFP_REFUSE_REASONS] = {};
};

extern ovfp_state ovfp_st;

/* The offloaded flows from which the renewal reads the flow map whole, a
 * batch at a time, rather than one look-up a flow: a batch read walks
 * every bucket of the map (131,072 for its bound), about as long as a few
 * thousand single look-ups.  The tests set it to read in batches always. */
extern uint32_t ovfp_batch_from;

/* With ovfp_st.lock held: the flow's entries out of the map and the flow
 * forgotten (its slot keeps serving its other flows). */
void ovfp_drop_flow_locked(const ovfp_tuple &t);
/* With ovfp_st.lock held: the slot emptied, every flow of it out. */
void ovfp_drop_slot_locked(uint32_t slot);

/* Echo families (echo.cc).  With ovfp_st.lock held: whether the client
 * and remote have one; a family made with the ports given (OVFP_ECHO_PORTS
 * of them, the client's from the ICMP pool: 0, or -1 when none can be
 * made and the ports stay the caller's); the families of a slot stopped;
 * every family forgotten, its ports given back. */
bool ovfp_echo_known_locked(const ovfp_echo_key &key);
int ovfp_echo_make_locked(const ovfp_echo_key &key, uint32_t slot, uint32_t addr, uint8_t hop_up,
                          uint8_t hop_down, uint32_t in_up, uint32_t in_down,
                          const uint16_t *ports);
/* A translation the driver's path made for a family's client and remote
 * (seq the client's, nat_port the pool's) offloaded as a flow of the
 * family, so that the program never makes a second one for that sequence;
 * false when there is no such family. */
bool ovfp_echo_offload_locked(const ovfp_echo_key &key, uint16_t seq, uint16_t nat_port);
void ovfp_echo_stop_slot_locked(uint32_t slot);
void ovfp_echo_stop_binding_locked(uint32_t binding);
void ovfp_echo_forget_all_locked();
/* With ovfp_st.lock held: one leg fewer on each of two hops. */
void put_hop_refs_locked(uint32_t up, uint32_t down);

#endif
