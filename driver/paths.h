/*
 * paths.h - the packet paths across a binding: frames received from the
 * lower adapter go up through the inbound ring and the filter (direction 0),
 * frames sent by the protocols above go down through the filter (direction
 * 1) on the binding it chose, or pass through untouched.
 *
 * Receive handlers only copy and queue; the filter runs at receive
 * completion.  Every handler takes the adapter block as its context and
 * runs on any thread, several at once; the inbound ring's lock is the only
 * lock of these paths (the filter's stages take their tables' locks).
 */
#ifndef DRIVER_PATHS_H
#define DRIVER_PATHS_H

#include "driver/binding.h"

#include <cstdint>

/* Protocol edge. */
nd_status OvProtocolReceive(void *adapter, void *receive_context, const uint8_t *header,
                            uint32_t header_length, const uint8_t *lookahead,
                            uint32_t lookahead_length, uint32_t packet_size);
int OvProtocolReceivePacket(void *adapter, nd_packet *packet);
void OvProtocolTransferComplete(void *adapter, nd_packet *packet, nd_status status,
                                uint32_t bytes_transferred);
void OvProtocolReceiveComplete(void *adapter);
void OvProtocolSendComplete(void *adapter, nd_packet *packet, nd_status status);

/* Miniport edge. */
void OvMiniportSendPackets(void *adapter, nd_packet **packets, uint32_t count);
void OvMiniportReturnPacket(void *adapter, nd_packet *packet);
nd_status OvMiniportTransferData(nd_packet *packet, uint32_t *bytes_transferred, void *adapter,
                                 void *receive_context, uint32_t offset, uint32_t count);

/* The inbound ring: 0, or -1 when the slot to put in is still taken (the
 * ring is unchanged); the next packet, or nullptr when the ring is empty. */
void ovdrv_ring_init(ov_inbound_ring *ring);
int QueuePacket(ov_inbound_ring *ring, nd_packet *packet);
nd_packet *DequeuePacket(ov_inbound_ring *ring);
/* Destroys every packet still in the ring (before the block is freed). */
void ovdrv_ring_drain(ov_inbound_ring *ring);

void OvInboundPacket(ov_adapter *adapter, nd_packet *packet);
/* 0: send the packet on *target (which the filter may have changed);
 * ND_STATUS_FAILURE: drop it. */
nd_status OvOutboundPacket(ov_adapter *adapter, nd_handle *target, nd_packet *packet);
void OvProtocolIndicatePacket(ov_adapter *adapter, nd_packet *packet);

/* Counters of the paths since load, for tests and the host's statistics. */
struct ovdrv_path_counters {
    uint32_t ring_full;      /* receive copies lost to a full ring */
    uint32_t no_copy_in;     /* received frames lost for want of a copy */
    uint32_t no_copy_out;    /* outgoing filtered frames dropped for want of a copy */
    uint32_t filtered_drops; /* frames the filter dropped, both directions */
};
void ovdrv_path_counters_get(ovdrv_path_counters *out);
void ovdrv_path_counters_reset();

#endif
