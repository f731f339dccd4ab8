/*
 * offload.h - the driver's side of the fast path: which flows are
 * offloaded, and one truth for what the fast path counts and pays.
 *
 * The fast path (ovfp.bpf.c, loaded by loader.cc) forwards the frames of a
 * flow only after the driver has seen the flow admitted on both legs: its
 * outbound stages passed a frame of the flow on the Internet side
 * (translated) and one on the client side (restored), with the next hops'
 * MACs the host chose, and its translation has seen a reply and no FIN or
 * RST.  ovfp_observe, called by the pipeline for every frame it passes
 * outbound, notes the legs and offloads the flow when both are known and
 * the tables say every stage would do for its frames what the program does.
 *
 * Counters and credits: each offloaded client has a slot in a map shared
 * with the program (memory mapped).  The slot is the truth for the credit
 * of each direction and for the bytes the program counted; the tables are
 * brought up to it ("synced") before anything reads them: at the start of
 * every tick, before each read of Sessions, Accounting or Bandwidth through
 * the control device, and around the stages' own work for that client's
 * frames (a punted frame sees the credit and the totals the program left;
 * what the stage pays or counts reaches the slot before it returns).  The
 * tick's own changes (the refill) reach the slot at its end.
 *
 * Taking flows out: a session's end (stop, expiry, idle), a new session of
 * the client, a change of its rates or limits (SET_BW, SET_ACC, the grace
 * period), a configuration request (black list, interfaces) and a
 * translation's expiry empty the slot or delete the flow's entries before
 * the call returns; emptying bumps the slot's generation, so every entry
 * still naming it punts at once.
 *
 * Everything is a no-op until ovfp_install gives the maps.  Locks: one
 * leaf lock of this module, taken inside the table locks (the hooks run
 * with Sessions held); nothing here takes a table lock while holding it.
 */
#ifndef DRIVER_FASTPATH_OFFLOAD_H
#define DRIVER_FASTPATH_OFFLOAD_H

#include "driver/fastpath/ovfp.h"
#include "driver/pipeline.h"

#include <cstdint>
#include <vector>

/* The maps, as the loader gives them: the flow and hop maps through calls,
 * the session slots and the clock as memory shared with the program. */
struct ovfp_maps {
    /* a put into a full flow map puts a larger one in its place; -1 at the
     * bound (OVFP_MAX_FLOWS) or when that fails */
    int (*flow_put)(const ovfp_flow_key *key, const ovfp_flow *value);
    int (*flow_del)(const ovfp_flow_key *key);
    int (*flow_get)(const ovfp_flow_key *key, ovfp_flow *value);
    int (*hop_put)(uint32_t index, const ovfp_hop *hop);
    /* frames punted by reason and forwarded, summed over the CPUs */
    int (*stats)(uint64_t out[OVFP_STATS]);
    /* a slot (below OVFP_MAX_SESSIONS), its chunk made on the first call
     * for it and kept while the maps are; nullptr when it cannot be made */
    ovfp_session *(*session)(uint32_t slot);
    ovfp_clock *clock;
    /* every entry of the flow map, read a batch at a time; -1 when the
     * kernel cannot (nullptr: read each flow with flow_get) */
    int (*flow_dump)(std::vector<ovfp_flow_key> *keys, std::vector<ovfp_flow> *values);
    /* the echo families (OVFP_MAX_ECHOES, memory shared with the program)
     * and their index; nullptr where the program has none */
    ovfp_echo *echoes;
    int (*echo_put)(const ovfp_echo_key *key, uint32_t index);
    int (*echo_del)(const ovfp_echo_key *key);
};

/* Gives the maps (nullptr takes them away: every flow is forgotten first).
 * The module starts disabled; ovfp_set_enabled switches it. */
int ovfp_install(const ovfp_maps *maps);
bool ovfp_installed();
void ovfp_set_enabled(bool on);
/* The lower interface of a binding: the ifindex the program sees (0 forgets
 * it, and takes out the flows through it). */
void ovfp_set_port(uint32_t binding, uint32_t ifindex);

/* Called by the pipeline for a frame it passed outbound. */
void ovfp_observe(uint32_t binding, const uint32_t *target, const ovdrv_packet_context *ctx);

/* Hooks of the tables' users. */
void ovfp_forget_client(const uint8_t *mac, uint32_t ip);
void ovfp_forget_all();
/* Syncs the client's slot with its Bandwidth (or Accounting) entry; call
 * with no table lock held. */
void ovfp_sync_bandwidth(const uint8_t *mac, uint32_t ip);
void ovfp_sync_accounting(const uint8_t *mac, uint32_t ip);
/* Every slot; call with no table lock held. */
void ovfp_sync_all();
/* The tick: the program's clock, then every slot synced; every tenth tick
 * the translations of offloaded flows are renewed from their last frame
 * and flows whose translation is due are taken out.  ovfp_tick_end, after
 * the tick's work, carries the refill to the slots. */
void ovfp_tick(uint32_t now);
void ovfp_tick_end();

/* Echo families (echo.cc): what the program translated brought into the
 * tables and fresh ports handed; called at the tick (no table lock held).
 * Returns how many translations were folded. */
int ovfp_echo_fold();
/* The same for the driver's path, at once when the program has made no
 * translation since the last fold (an echo reply nobody translated costs
 * one read). */
int ovfp_echo_settle();
/* Families offloaded; whether the client (as in packets) has one for the
 * remote. */
uint32_t ovfp_echo_families();
bool ovfp_echo_family(uint32_t client_ip, uint32_t remote_ip);

/* Why a flow seen on both legs was not offloaded. */
enum ovfp_refusal {
    OVFP_REFUSE_NONE = 0,
    /* a leg's interface unknown or without the program, or no client network */
    OVFP_REFUSE_INTERFACES,
    OVFP_REFUSE_ADDRESSES,   /* the client outside its network, or the gateway's own */
    OVFP_REFUSE_PORTS,       /* DNS or DHCP */
    OVFP_REFUSE_SESSION,     /* no live session */
    OVFP_REFUSE_WEB_FILTER,  /* its HTTP goes to the web filter */
    OVFP_REFUSE_COUNTERS,    /* no accounting or bandwidth entry */
    OVFP_REFUSE_TRANSLATION, /* not answered, closing, or gone */
    OVFP_REFUSE_LISTED,      /* a redirect, a permitted address or rerouting */
    OVFP_REFUSE_FULL,        /* no slot or no room in the flow map */
    OVFP_REFUSE_REASONS
};

/* What the status shows. */
struct ovfp_status {
    uint32_t installed;
    uint32_t enabled;
    uint32_t flows;    /* offloaded flows (two entries each) */
    uint32_t sessions; /* slots in use */
    uint32_t echoes;   /* echo families */
    uint64_t forwarded;
    uint64_t punts[OVFP_PUNT_REASONS];
    uint64_t refused; /* flows seen on both legs and not offloaded */
    uint64_t refusals[OVFP_REFUSE_REASONS];
};
void ovfp_get_status(ovfp_status *s);
const char *ovfp_punt_name(uint32_t reason);
const char *ovfp_refusal_name(uint32_t reason);

#endif
