/*
 * world.h - the differential test's worlds: a driver core with one client
 * network (binding 1, "eth1", 10.0.0.1/24) and the Internet side (binding
 * 2, "eth0", 192.168.1.2), one client with a session, and one flow of it
 * established through the driver's own path, which offloads it.  A frame
 * then goes through one path in one world and the other path in another
 * world built the same way, and what each left is compared.
 *
 * The driver's own path is its pipeline on the client side, the host's
 * forwarding as the kernel does it (TTL less one, its checksum update,
 * the next hop's MACs) and its pipeline on the other side.  The fast path
 * is the program run on the frame with BPF_PROG_TEST_RUN.
 */
#ifndef DRIVER_FASTPATH_TESTS_WORLD_H
#define DRIVER_FASTPATH_TESTS_WORLD_H

#include "driver/fastpath/ovfp.h"
#include "driver/ovdrv.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"

#include <string>

using frames::bytes;

#define WORLD_LAN 1u
#define WORLD_WAN 2u
#define WORLD_LAN_IFINDEX 11u
#define WORLD_WAN_IFINDEX 12u

extern const frames::mac kClientMac; /* the client */
extern const frames::mac kLanMac;    /* the gateway's client side */
extern const frames::mac kWanMac;    /* the gateway's Internet side */
extern const frames::mac kRouterMac; /* the next hop on the Internet side */

/* What a world holds: the client's session and the established flow. */
struct world_opts {
    uint32_t down_rate = 0; /* bytes per second, 0 unlimited */
    uint32_t up_rate = 0;
    uint32_t down_limit = 0; /* MB */
    uint32_t up_limit = 0;
    uint32_t down_used = 0; /* MB */
    uint32_t up_used = 0;
    bool combined = false;
    uint8_t protocol = 6; /* TCP or UDP */
    uint16_t client_port = 40000;
    uint16_t remote_port = 5201;
    /* slots held by other clients first: the client's slot lands in a later
     * chunk of the session map */
    uint32_t slots_taken = 0;
    /* false: the Internet side's interface has no program (the flow stays
     * with the driver) */
    bool wan_program = true;
};

enum world_leg { LEG_UP, LEG_DOWN };

/* What the client tables and the flow's translation hold. */
struct world_state {
    bool has_session = false, has_acc = false, has_bw = false, has_nat = false;
    ovdrv_session_entry session;
    ovdrv_accounting_entry acc;
    ovdrv_bandwidth_entry bw;
    ovdrv_nat_entry nat;
    size_t log_texts = 0;
};

#define OUTCOME_PASS 0  /* the driver's path passed it / the program forwarded it */
#define OUTCOME_DROP 1  /* dropped */
#define OUTCOME_PUNT 2  /* the program left it to the driver host */
#define OUTCOME_ERROR 3 /* the run itself failed */

struct world_outcome {
    int verdict = OUTCOME_ERROR;
    bytes out;
    world_state after;
    uint64_t punts[OVFP_PUNT_REASONS] = {};
};

class FastWorld : public DriverTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Tears the driver down and builds a fresh world; false (with a test
     * failure) when the flow could not be established and offloaded. */
    bool build(const world_opts &o);
    /* Another flow of the client (from client_port) through the driver's
     * path, which offloads it; it becomes the world's flow (opts, nat_port). */
    bool open_flow(uint16_t client_port);
    /* A frame of the flow's leg; payload bytes after the transport header. */
    bytes leg_frame(world_leg leg, size_t payload, uint8_t tcp_flags = 0x10) const;
    /* An echo exchange of the client with the remote (request seq up, its
     * reply down) through the driver's path: the first makes the client's
     * echo family; false (with a failure) when the reply was not restored.
     * *nat_seq gets the request's translated sequence. */
    bool open_echo(uint16_t seq, uint16_t *nat_seq = nullptr);
    /* An echo of the world's client: a request (type 8) with the client's
     * sequence up, a reply (type 0) to the translated sequence down. */
    static bytes echo_frame(world_leg leg, uint16_t seq, size_t payload = 56);
    /* The ingress interface of a leg. */
    static uint32_t leg_ifindex(world_leg leg)
    {
        return leg == LEG_UP ? WORLD_LAN_IFINDEX : WORLD_WAN_IFINDEX;
    }

    /* One frame through one path of the current world; the state after it
     * is taken once the tick has come to the next whole second (so that
     * the fast path's translation renewal and the accounting second have
     * run in both worlds alike). */
    world_outcome slow(world_leg leg, bytes frame);
    world_outcome fast(world_leg leg, bytes frame, uint32_t gso_segs = 0, uint32_t gso_size = 0);
    world_state state();
    /* Both paths, each in a world of its own built with o (and before:
     * run in each world before the frame): "" when they agree (the program
     * forwarded exactly what the driver's path forwards, the tables alike
     * after; or it punted and left the tables as no frame would), else
     * what differs. */
    std::string differ(const world_opts &o, world_leg leg, const bytes &frame,
                       uint32_t gso_segs = 0, uint32_t gso_size = 0,
                       void (*before)(FastWorld *) = nullptr, world_outcome *fast_out = nullptr);

    /* the established flow */
    world_opts opts;
    uint16_t nat_port = 0; /* network order */
    bool loaded = false;
    std::string variant; /* an object file of the program to load, "" the built one */
};

/* Differences between two states, "" when none. */
std::string world_state_diff(const world_state &a, const world_state &b);

/* The IPv4 and transport checksums of an Ethernet IPv4 frame made right, as
 * far as the frame holds what its header claims. */
void world_mend(bytes &f);

/* What differs between the program's outcome f of a frame it did not punt
 * and the driver's s of the same frame (verdict, output bytes, tables
 * after), "" when nothing does.  A segment that came with a wrong
 * transport checksum is compared without that field. */
std::string world_outcome_diff(const bytes &frame, const world_outcome &f, world_outcome s);

#endif
