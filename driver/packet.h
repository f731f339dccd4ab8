/*
 * packet.h - own packets, flat-buffer sends, checksums and packet dumps.
 *
 * The driver filters only packets of its own: a descriptor of the global
 * packet pool with one buffer over a flat, driver-owned copy of the frame.
 * A packet is an own packet exactly when its descriptor comes from that pool.
 *
 * Memory of an own packet: a block of ovdrv_alloc.  A receive copy's block is
 * header + data bytes (at most OVDRV_RECV_COPY_MAX) plus 2 in front, so that
 * the IPv4 header behind a 14-byte MAC header lies on a 4-byte boundary.
 * While the data of a receive copy is still being transferred its buffer
 * covers only the data, and protocol word 1 holds minus the header length;
 * OvDestroyPacket frees the whole block in either state.
 *
 * All of these run on any thread; they keep no shared state but the pools
 * and two counters.
 */
#ifndef DRIVER_PACKET_H
#define DRIVER_PACKET_H

#include "platform/ndis/ndis.h"

#include <cstdint>

#define OVDRV_PACKET_POOL_SIZE 1024u
#define OVDRV_PACKET_POOL_OVERFLOW 64511u
#define OVDRV_PACKET_PROTO_AREA 8u
#define OVDRV_BUFFER_POOL_SIZE 2048u
#define OVDRV_RECV_COPY_MAX 12288u /* largest receive copy, header included */

extern nd_packet_pool *ovdrv_packet_pool;
extern nd_buffer_pool *ovdrv_buffer_pool;

/* Creates the global packet and buffer pools; -1 when either fails (nothing
 * left allocated). */
int ovdrv_pools_init();
void ovdrv_pools_fini();

bool ovdrv_is_own_packet(const nd_packet *packet);

/* Makes the own packet for a receive indication of header_length bytes of
 * MAC header and data_length bytes behind it, of which lookahead_length are
 * at hand.  A frame longer than OVDRV_RECV_COPY_MAX is refused
 * (ND_STATUS_INVALID_LENGTH) and counted.  On failure *packet is nullptr. */
void OvAllocatePacket(nd_status *status, nd_packet **packet, uint32_t data_length,
                      const uint8_t *header, uint32_t header_length, const uint8_t *lookahead,
                      uint32_t lookahead_length);
/* An own packet holding a flat copy of the whole packet, or nullptr. */
nd_packet *OvDuplicatePacket(nd_packet *packet);
/* Frees an own packet with its buffers and their memory; another pool's
 * packet is left alone. */
void OvDestroyPacket(nd_packet *packet);
/* Frees one buffer descriptor and the block under it (its address rounded
 * down to a multiple of 4). */
void OvFreeBuffer(nd_buffer *buffer);

/* Sends data (a block of ovdrv_alloc of exactly length bytes) as a new own
 * packet: to_wire set, down on the lower binding `handle`; clear, up on the
 * miniport handle `handle`.  0: the data now belongs to the send, which frees
 * it on completion.  -1: the data stays the caller's. */
int ovdrv_send_buf(uint32_t handle, uint8_t *data, uint32_t length, int to_wire);

/* Checksums of an IPv4 packet at ip, of which `available` bytes lie in the
 * frame; every length read from the packet is bounded by available.  Result
 * in host order (store with ovdrv_swap16 / ovdrv_put16); 0 in place of a
 * complement of 0xFFFF. */
uint16_t ovdrv_ip_checksum(const uint8_t *ip, uint32_t available);
uint16_t ovdrv_tcp_checksum(const uint8_t *ip, uint32_t available);
uint16_t ovdrv_udp_checksum(const uint8_t *ip, uint32_t available);
uint16_t ovdrv_icmp_checksum(const uint8_t *ip, uint32_t available);
/* A stored checksum (host order) after one 16-bit word it covers changed
 * from `from` to `to`: for a first fragment, whose checksum covers data
 * that is not in the frame. */
uint16_t ovdrv_checksum_adjust(uint16_t sum, uint16_t from, uint16_t to);
/* A partial checksum (the pseudo header's sum, not complemented, which the
 * far end finishes by summing the segment) after one 16-bit word of the
 * pseudo header changed from `from` to `to`.  Words of the segment itself
 * need no adjustment: the far end sums them as they are then. */
uint16_t ovdrv_partial_adjust(uint16_t partial, uint16_t from, uint16_t to);
/* Finishes a partial checksum as the far end would: sums the frame's bytes
 * from start to end (the field at `field` holding the partial sum) and
 * stores the complement there (0xFFFF for 0).  -1, nothing changed, when
 * the field or the start lies outside the bytes given. */
int ovdrv_finish_partial(uint8_t *frame, uint32_t end, uint32_t start, uint32_t field);

/* Hexadecimal dump of the first buffer (debug bit 0x2000). */
void OvDumpPacket(nd_packet *packet);

/* Receive indications refused as longer than OVDRV_RECV_COPY_MAX. */
uint32_t ovdrv_oversize_drops();

#endif
