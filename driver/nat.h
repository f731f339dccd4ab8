/*
 * nat.h - address translation's internal entry points, for the stage itself,
 * its tests, the benchmark and the fuzz target.
 *
 * The stages (ovdrv_nat_in, ovdrv_nat_out), the pools' start and stop and
 * the expiry entry points are declared with the other stages in stages.h.
 *
 * A translation ("mapping") is one NatMap entry, one Nat entry and one port
 * of its protocol's pool; the three are created and removed together while
 * Nat and then NatMap are held, so no port ever serves two mappings.
 *
 * Locks: Nat before NatMap before a pool lock (class "NatPool").  None of
 * these routines may be called with a table lock held, except
 * ovdrv_nat_release_port and ovdrv_nat_allocate_port, which take only their
 * pool's lock.
 */
#ifndef DRIVER_NAT_H
#define DRIVER_NAT_H

#include "driver/pipeline.h"

#include <cstdint>

#define OVDRV_NAT_PORT_BASE 32768u /* first pool port; a pool holds 32768 */
#define OVDRV_NAT_POOL_SIZE 32768u

/* How long a mapping lives after its last outbound packet, in ticks.  The
 * values follow the idle times connection trackers commonly use: only an
 * answered, open TCP connection keeps its port for the hour. */
#define OVDRV_NAT_TCP_OPEN_TICKS 36000u   /* answered and not closed: one hour */
#define OVDRV_NAT_TCP_OPENING_TICKS 1200u /* no answer yet (SYN sent): 2 min */
#define OVDRV_NAT_TCP_CLOSED_TICKS 1200u  /* FIN both ways (time-wait): 2 min */
#define OVDRV_NAT_TCP_RESET_TICKS 100u    /* after a RST: 10 s */
#define OVDRV_NAT_UDP_TICKS 300u          /* no reply yet: 30 s */
#define OVDRV_NAT_UDP_REPLIED_TICKS 1200u /* a reply seen: 2 min */
#define OVDRV_NAT_ICMP_TICKS 300u         /* one query: 30 s */
#define OVDRV_NAT_FRAGMENT_TICKS 300u     /* a reply's later fragments: 30 s */

/* Connection state of a mapping, kept in the Nat entry's second half-word
 * beside client_port (`zero2`; Nat entries are internal to the driver, and
 * that half-word is neither key nor read by anyone else). */
#define OVDRV_NAT_SEEN_REPLY 0x1u /* a reply has been restored through it */
#define OVDRV_NAT_FIN_OUT 0x2u    /* the client sent FIN */
#define OVDRV_NAT_FIN_IN 0x4u     /* the remote sent FIN */
#define OVDRV_NAT_RESET 0x8u      /* either side sent RST */

/* Takes a port (network order) from the protocol's pool (1, 6 or 17): the
 * most recently released one, else the lowest never used.  -1 when the pool
 * is empty or the protocol has none; *port is then untouched. */
int ovdrv_nat_allocate_port(uint16_t protocol, uint16_t *port);
/* Free ports of the protocol's pool (0 for a protocol without one). */
uint32_t ovdrv_nat_ports_free(uint16_t protocol);
/* Releases refused since start: a port that was not in use (already
 * released, or never handed out) is left as it is. */
uint32_t ovdrv_nat_refused_releases();

/* True when the packet's source lies in the internal network of some
 * interface (at most 32 interfaces are examined). */
bool ovdrv_nat_internal(const ovdrv_packet_context *ctx);

/* Outbound packets of clients that could not be translated and were
 * dropped (empty pool, no memory, an ICMP message too short to carry a
 * query's header, an interface without an address). */
uint32_t ovdrv_nat_drops();

/* Forgets every mapping and gives its port back, as their expiry would.
 * Takes the Nat lock, then NatMap and the pool's under it. */
void ovdrv_nat_clear();

#endif
