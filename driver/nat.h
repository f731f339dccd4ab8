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
 * ovdrv_nat_release_port and the ovdrv_nat_allocate_ routines, which take
 * only their pool's lock.
 */
#ifndef DRIVER_NAT_H
#define DRIVER_NAT_H

#include "driver/pipeline.h"
#include "driver/tables.h"

#include <cstdint>

#define OVDRV_NAT_PORT_BASE 32768u /* first pool port; a pool holds 32768 */
#define OVDRV_NAT_POOL_SIZE 32768u
/* Ports one client may hold in each pool unless the host sets another
 * share: a quarter, so that one client cannot take every port. */
#define OVDRV_NAT_CLIENT_PORTS_DEFAULT (OVDRV_NAT_POOL_SIZE / 4)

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
 * is empty or the protocol has none; *port is then untouched.  The port is
 * held by no client (not counted against any share). */
int ovdrv_nat_allocate_port(uint16_t protocol, uint16_t *port);
/* As ovdrv_nat_allocate_port, for the client client_ip (as in packets),
 * who holds it until it is released; -2 when the client already holds its
 * share of the pool (ovdrv_nat_client_limit), -1 as above. */
int ovdrv_nat_allocate_client_port(uint16_t protocol, uint32_t client_ip, uint16_t *port);
/* Free ports of the protocol's pool (0 for a protocol without one). */
uint32_t ovdrv_nat_ports_free(uint16_t protocol);
/* Ports of the protocol's pool the client (as in packets) holds now. */
uint32_t ovdrv_nat_client_ports(uint16_t protocol, uint32_t client_ip);

/* The share of each pool one client may hold: 1 to OVDRV_NAT_POOL_SIZE
 * ports (else -1, unchanged); OVDRV_NAT_CLIENT_PORTS_DEFAULT until set.  It
 * outlives a restart of the core.  Lowering it takes no port away; the
 * client's new flows wait until it holds less. */
int ovdrv_nat_set_client_limit(uint32_t ports);
uint32_t ovdrv_nat_client_limit();
/* New flows dropped since start because their client held its share. */
uint32_t ovdrv_nat_share_drops();
/* Releases refused since start: a port that was not in use (already
 * released, or never handed out) is left as it is. */
uint32_t ovdrv_nat_refused_releases();

/* True when the packet's source lies in the internal network of some
 * interface (at most 32 interfaces are examined). */
bool ovdrv_nat_internal(const ovdrv_packet_context *ctx);

/* The flow of a client's TCP, UDP or ICMP query packet (the context as
 * prepared; for ICMP the sequence number serves as both ports): finds or
 * makes its mapping and renews it.  0 with the translated port (network
 * order), -1 when the packet carries no ports (a later fragment, an ICMP
 * message other than a query) or no mapping can be made; the packet is
 * never changed. */
int ovdrv_nat_translate_update_tables(ovdrv_packet_context *ctx, uint16_t *nat_port);
/* The client (address and port as in packets) of a reply to a translated
 * port; the reply's flags update the mapping's state.  -1 when none. */
int ovdrv_nat_get_original(ovdrv_packet_context *ctx, uint32_t *client_ip, uint16_t *client_port);

/* A client's outbound packet of the routine's protocol, given the address
 * of the interface it leaves on (as in packets): 0 translated in place
 * (checksums mended), 1 left untouched as none to translate (another
 * protocol, an ICMP message other than a query), -1 left untouched because
 * it cannot be translated - the caller drops it rather than let it out with
 * a client's address. */
int ovdrv_nat_translate_icmp(ovdrv_packet_context *ctx, uint32_t new_source);
int ovdrv_nat_translate_tcp(ovdrv_packet_context *ctx, uint32_t new_source);
int ovdrv_nat_translate_udp(ovdrv_packet_context *ctx, uint32_t new_source);
/* A reply of the routine's protocol to the interface's address: back to
 * its client's address and port when a mapping names one, else untouched. */
void ovdrv_nat_restore_icmp(ovdrv_packet_context *ctx);
void ovdrv_nat_restore_tcp(ovdrv_packet_context *ctx);
void ovdrv_nat_restore_udp(ovdrv_packet_context *ctx);

/* Outbound packets of clients that could not be translated and were
 * dropped (empty pool, the client's share used up, no memory, an ICMP
 * message too short to carry a query's header, an interface without an
 * address). */
uint32_t ovdrv_nat_drops();

/* Puts saved mappings back into a core that holds none (a fresh start of
 * the driver host): for each Nat entry its NatMap entry and its pool port,
 * held by the entry's client (beyond the client's share when the share was
 * lowered meanwhile).  Every entry is checked before anything changes: a
 * protocol without a pool, a port outside its pool, a port or a client's
 * flow given twice, or a core that already holds a mapping is refused with
 * -1 and the core is unchanged; no memory for an entry is -1 with every
 * entry put so far taken back.  Call it with no table lock held, before
 * any frame is filtered. */
int ovdrv_nat_adopt(const ovdrv_nat_entry *entries, uint32_t count);

/* A translation of an echo request the fast path made with a port of the
 * ICMP pool the client holds (addresses and ports as in packets): its
 * NatMap and Nat entries as the driver's path makes them, the port held
 * by the mapping from here on.  -1 when the client's flow or the port
 * already has a mapping, or no memory (the port stays the caller's).
 * Takes Nat, then NatMap. */
int ovdrv_nat_adopt_echo(uint32_t client_ip, uint32_t remote_ip, uint16_t client_port,
                         uint16_t nat_port, uint32_t expiry, uint16_t state);

/* Forgets every mapping and gives its port back, as their expiry would.
 * Takes the Nat lock, then NatMap and the pool's under it. */
void ovdrv_nat_clear();

#endif
