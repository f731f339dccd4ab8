/*
 * gate.h - the gate that stays shut until the driver knows which of its
 * interfaces face the clients.
 *
 * A freshly loaded driver takes every adapter for an external one, and on
 * an external interface every peer is outside and passes unjudged: until
 * the gateway service configures the roles, a client's frames would be
 * forwarded as they come.  So, from the driver's load until a
 * configuration applies the interfaces' roles, or an adapter is bound
 * again with the client-side role it had (the driver host's kept state),
 * a received IPv4 packet passes only when it is addressed to the gateway
 * itself (the interface's own address, a broadcast, a multicast group):
 * the gateway's own connections work, nothing is forwarded.  The
 * operator's bypass (filtering off) is not the pipeline's and stays open.
 *
 * Any thread; the roles' flag is an atomic of its own, the interface is
 * read under the Iftab lock alone.
 */
#ifndef DRIVER_GATE_H
#define DRIVER_GATE_H

#include "driver/pipeline.h"

#include <cstdint>

/* At the driver's load: the roles are not known. */
void ovdrv_gate_reset();
/* A configuration applied the interfaces' roles, or an adapter came back
 * with its client-side role: the gate opens for good (until the next
 * load). */
void ovdrv_gate_roles_known();
/* Whether the roles are known. */
bool ovdrv_gate_open();
/* -1 when the packet must be dropped because the roles are not known yet
 * (received, IPv4, not addressed to the gateway), else 0. */
int ovdrv_gate(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx);
/* Packets dropped by the gate since the load. */
uint32_t ovdrv_gate_drops();

#endif
