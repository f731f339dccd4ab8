/*
 * pipeline.h - frame classification, the packet context and the filter
 * pipeline.
 *
 * Every IPv4, ARP and PPPoE-carried IPv4 frame that passes the driver while
 * filtering is on is parsed into a packet context (OvPreparePacket) and run
 * through the stages in one fixed order (ovdrv_filter).  Stages see only the
 * context, the tables, the tick and the configuration values.
 *
 * Frames are outside input: preparation checks every length against the
 * frame before a pointer is set, so a stage may read through any pointer the
 * context holds (and, for the IPv4 header, ip_total_length bytes from it).
 *
 * Runs on any thread, several at once; the context belongs to one packet.
 */
#ifndef DRIVER_PIPELINE_H
#define DRIVER_PIPELINE_H

#include "driver/ovdrv.h"
#include "platform/ndis/ndis.h"

#include <cstdint>
#include <cstring>

#define OVDRV_INBOUND 0u  /* received from an adapter */
#define OVDRV_OUTBOUND 1u /* sent by the protocols, on its way to an adapter */

#define OVDRV_ETH_HEADER 14u
#define OVDRV_PPPOE_HEADER 22u /* Ethernet 14, PPPoE 6, PPP protocol 2 */
#define OVDRV_ARP_BODY 28u     /* Ethernet/IPv4 ARP */

#define OVDRV_ETHERTYPE_IP 0x0800u
#define OVDRV_ETHERTYPE_ARP 0x0806u
#define OVDRV_ETHERTYPE_PPPOE_SESSION 0x8864u
#define OVDRV_PPP_IP 0x0021u

#define OVDRV_IPPROTO_ICMP 1u
#define OVDRV_IPPROTO_TCP 6u
#define OVDRV_IPPROTO_UDP 17u

/* The per-packet record every stage receives; every pointer points into the
 * frame and is nullptr when the frame has no such field. */
struct ovdrv_packet_context {
    uint8_t *src_mac;          /* frame byte 6 */
    uint8_t *dst_mac;          /* frame byte 0 */
    uint8_t *ethertype;        /* frame byte 12, big-endian */
    uint8_t *arp;              /* frame byte 14: ARP frames only (28 bytes there) */
    uint8_t *ip_header;        /* frame byte 14, or 22 for PPPoE */
    uint8_t *src_ip;           /* IPv4 header byte 12 */
    uint8_t *dst_ip;           /* IPv4 header byte 16 */
    uint8_t *protocol;         /* IPv4 header byte 9 */
    uint8_t *ip_checksum;      /* IPv4 header byte 10 */
    uint8_t *src_port;         /* TCP/UDP header byte 0 (at the IPv4 header length) */
    uint8_t *dst_port;         /* TCP/UDP header byte 2 */
    uint8_t *tcp_checksum;     /* TCP header byte 16 */
    uint8_t *udp_checksum;     /* UDP header byte 6 */
    uint32_t frame_length;     /* bytes of the whole frame */
    uint16_t l2_length;        /* 14 for Ethernet II, 22 for a PPPoE session frame */
    uint16_t ip_header_length; /* IPv4 header bytes (IHL x 4), within the frame */
    uint16_t ip_total_length;  /* IPv4 total length, within the frame */
    uint16_t ip_fragment;      /* 1 for a fragment other than the first: no ports */
    /* 1 when the TCP or UDP checksum field holds a partial sum (a super-frame
     * whose segments are summed when it is cut): a rewrite adjusts it for
     * the pseudo header's words and never sums the segment */
    uint16_t partial_checksum;
    nd_packet *packet; /* the packet, when it is to be filtered */
    /* The last interface entry a stage looked up for this packet (see
     * ovdrv_ctx_iface): every stage asks for it, most for the same binding. */
    mutable uint32_t iface_binding;
    mutable int iface_state; /* 0 not looked up, 1 found, -1 no entry */
    mutable ovdrv_iftab_entry iface;
};

/* IPv4 payload bytes (total length less header length), 0 without IPv4. */
uint32_t ovdrv_ip_payload_length(const ovdrv_packet_context *ctx);
/* Bytes of the frame from the IPv4 header to the frame's end. */
uint32_t ovdrv_ip_available(const ovdrv_packet_context *ctx);

/* The interface entry of a binding, as ovdrv_iface_of, looked up once per
 * packet and binding.  Call it with no table lock held. */
int ovdrv_ctx_iface(const ovdrv_packet_context *ctx, uint32_t binding, ovdrv_iftab_entry *iface);

/* Big-endian reads and writes through context pointers. */
static inline uint16_t ovdrv_get16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
static inline void ovdrv_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
/* Fields as they stand in the packet (network order kept), as the tables
 * key them; and a host-order value as a packet holds it. */
static inline uint32_t ovdrv_raw32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline uint16_t ovdrv_raw16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
static inline uint16_t ovdrv_wire16(uint16_t host)
{
    uint8_t b[2];
    ovdrv_put16(b, host);
    return ovdrv_raw16(b);
}

/* Ethertype of a packet's frame (0xFFFF without a first buffer of 14 bytes);
 * for 0x8864 *ppp_protocol is the PPP protocol (0 when the first buffer is
 * shorter than 22 bytes), else 0. */
uint16_t PacketType(nd_packet *packet, uint16_t *ppp_protocol);

/* Fills the context from an own packet.  Returns ND_STATUS_SUCCESS with
 * *bypass 0 (filter it) or 1 (pass it on unfiltered), or a failure status for
 * a malformed frame, which the caller drops. */
nd_status OvPreparePacket(nd_packet *packet, ovdrv_packet_context *ctx, int *bypass);
/* The same over a flat frame; ctx->packet is left nullptr. */
nd_status ovdrv_prepare_frame(uint8_t *frame, uint32_t length, ovdrv_packet_context *ctx,
                              int *bypass);

/* 1 when the packet's peer (source inbound, destination outbound) lies
 * outside the interface's internal network, else 0. */
int ovdrv_if_outside(const ovdrv_iftab_entry *iface, const ovdrv_packet_context *ctx,
                     uint32_t direction);

/* Runs the stages; 0 pass, -1 drop.  Outbound callers pass the binding the
 * packet will be sent on, which rerouting may change; inbound callers pass
 * nullptr. */
int ovdrv_filter(uint32_t direction, uint32_t binding, uint32_t *target, ovdrv_packet_context *ctx);
/* The packet trace line (debug bit 0x40). */
void ovdrv_print_packet(uint32_t direction, uint32_t binding, const uint32_t *target,
                        const ovdrv_packet_context *ctx);

/* Frames refused by preparation since the driver started (malformed). */
uint32_t ovdrv_prepare_failures();

#endif
