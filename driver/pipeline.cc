/*
 * pipeline.cc - frame classification, the packet context and the filter
 * pipeline.
 *
 * Called by the packet paths for every own packet while filtering is on,
 * on any thread.  Frames come from clients without a session, so
 * preparation is a staged check in the order the fields are needed:
 * Ethernet header, ethertype, PPPoE and its PPP protocol, IPv4 version and
 * header length, total length, fragment offset, transport header.  A pointer
 * is set only once every byte it reaches lies inside the frame.
 *
 * No lock is held here; stages take their tables' locks themselves.
 */
#include "driver/pipeline.h"

#include "driver/fastpath/offload.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/stages.h"
#include "driver/tables.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{

std::atomic<uint32_t> prepare_failures{0};

const char kPrepare[] = "OvPreparePacket";

nd_status refuse(const char *text)
{
    prepare_failures.fetch_add(1, std::memory_order_relaxed);
    OVDRV_DEBUG(OVDRV_DBG_ERROR, text, kPrepare);
    return ND_STATUS_INVALID_LENGTH;
}

/* The IPv4 header and what lies behind it, from l2_length on. */
nd_status prepare_ipv4(uint8_t *frame, ovdrv_packet_context *ctx)
{
    const uint32_t room = ctx->frame_length - ctx->l2_length;
    uint8_t *ip = frame + ctx->l2_length;
    if (room < 20)
        return refuse("%s: received IP packet with incomplete IP header\n");
    uint32_t header = (ip[0] & 0x0Fu) * 4;
    uint32_t total = ovdrv_get16(ip + 2);
    if ((ip[0] >> 4) != 4 || header < 20 || header > room)
        return refuse("%s: received IP packet with incomplete IP header\n");
    if (total < header || total > room)
        return refuse("%s: received IP packet with a bad total length\n");

    ctx->ip_header = ip;
    ctx->src_ip = ip + 12;
    ctx->dst_ip = ip + 16;
    ctx->protocol = ip + 9;
    ctx->ip_checksum = ip + 10;
    ctx->ip_header_length = (uint16_t)header;
    ctx->ip_total_length = (uint16_t)total;

    /* only the first fragment carries the transport header */
    if ((ovdrv_get16(ip + 6) & 0x1FFFu) != 0) {
        ctx->ip_fragment = 1;
        return ND_STATUS_SUCCESS;
    }
    uint32_t segment = total - header;
    uint8_t *l4 = ip + header;
    switch (ip[9]) {
    case OVDRV_IPPROTO_TCP:
        if (segment < 20)
            return refuse("%s: received TCP packet with incomplete TCP header\n");
        ctx->tcp_checksum = l4 + 16;
        break;
    case OVDRV_IPPROTO_UDP:
        if (segment < 8)
            return refuse("%s: received UDP packet with incomplete UDP header\n");
        ctx->udp_checksum = l4 + 6;
        break;
    default:
        return ND_STATUS_SUCCESS;
    }
    ctx->src_port = l4;
    ctx->dst_port = l4 + 2;
    return ND_STATUS_SUCCESS;
}

const char *iface_name(uint32_t binding, char *name, size_t size)
{
    ovdrv_iftab_entry e;
    int found = ovdrv_iface_of(binding, &e);
    if (found != 0)
        return "UNKNOWN";
    size_t n = strnlen(e.short_name, sizeof e.short_name);
    if (n >= size)
        n = size - 1;
    memcpy(name, e.short_name, n);
    name[n] = 0;
    return name;
}

} // namespace

uint32_t ovdrv_ip_payload_length(const ovdrv_packet_context *ctx)
{
    return ctx->ip_header ? (uint32_t)(ctx->ip_total_length - ctx->ip_header_length) : 0;
}

uint32_t ovdrv_ip_available(const ovdrv_packet_context *ctx)
{
    return ctx->ip_header ? ctx->frame_length - ctx->l2_length : 0;
}

uint32_t ovdrv_prepare_failures()
{
    return prepare_failures.load();
}

int ovdrv_ctx_iface(const ovdrv_packet_context *ctx, uint32_t binding, ovdrv_iftab_entry *iface)
{
    if (ctx->iface_state == 0 || ctx->iface_binding != binding) {
        ctx->iface_state = ovdrv_iface_of(binding, &ctx->iface) == 0 ? 1 : -1;
        ctx->iface_binding = binding;
    }
    memcpy(iface, &ctx->iface, sizeof *iface);
    return ctx->iface_state == 1 ? 0 : -1;
}

uint16_t PacketType(nd_packet *packet, uint16_t *ppp_protocol)
{
    *ppp_protocol = 0;
    nd_buffer *first = packet ? nd_packet_first_buffer(packet) : nullptr;
    if (!first) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: Empty Packet\n", "PacketType");
        return 0xFFFF;
    }
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(first, &address, &length);
    if (!address || length < OVDRV_ETH_HEADER) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: Bad Ethernet Header\n", "PacketType");
        return 0xFFFF;
    }
    const uint8_t *frame = static_cast<const uint8_t *>(address);
    uint16_t type = ovdrv_get16(frame + 12);
    /* a PPPoE frame too short to name its PPP protocol names none */
    if (type == OVDRV_ETHERTYPE_PPPOE_SESSION && length >= OVDRV_PPPOE_HEADER)
        *ppp_protocol = ovdrv_get16(frame + 20);
    return type;
}

nd_status ovdrv_prepare_frame(uint8_t *frame, uint32_t length, ovdrv_packet_context *ctx,
                              int *bypass)
{
    memset(ctx, 0, sizeof *ctx);
    *bypass = 0;
    ctx->frame_length = length;
    if (length <= 13) {
        OVDRV_DEBUG(OVDRV_DBG_WARN,
                    "%s: received packet smaller than ethernet header length. Probably this is "
                    "not ethernet\n",
                    kPrepare);
        *bypass = 1;
        return ND_STATUS_SUCCESS;
    }
    ctx->dst_mac = frame;
    ctx->src_mac = frame + 6;
    ctx->ethertype = frame + 12;
    uint16_t type = ovdrv_get16(frame + 12);
    switch (type) {
    case OVDRV_ETHERTYPE_ARP:
        if (length < OVDRV_ETH_HEADER + OVDRV_ARP_BODY)
            return refuse("%s: received ARP packet with incomplete ARP body\n");
        ctx->arp = frame + OVDRV_ETH_HEADER;
        return ND_STATUS_SUCCESS;
    case OVDRV_ETHERTYPE_IP:
        ctx->l2_length = OVDRV_ETH_HEADER;
        return prepare_ipv4(frame, ctx);
    case OVDRV_ETHERTYPE_PPPOE_SESSION:
        /* only PPP protocol 0x0021 carries IPv4; the rest is not ours */
        if (length < OVDRV_PPPOE_HEADER || ovdrv_get16(frame + 20) != OVDRV_PPP_IP) {
            OVDRV_DEBUG(OVDRV_DBG_PACKET,
                        "%s: bypassing packet (0x%x) from unfiltered protocol 0x%x\n", kPrepare,
                        (unsigned)(uintptr_t)frame,
                        length < OVDRV_PPPOE_HEADER ? 0u : ovdrv_get16(frame + 20));
            *bypass = 1;
            return ND_STATUS_SUCCESS;
        }
        ctx->l2_length = OVDRV_PPPOE_HEADER;
        return prepare_ipv4(frame, ctx);
    default:
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: bypassing packet (0x%x) from unfiltered protocol 0x%x\n",
                    kPrepare, (unsigned)(uintptr_t)frame, (unsigned)type);
        *bypass = 1;
        return ND_STATUS_SUCCESS;
    }
}

namespace
{

/* A frame whose transport checksum the sender left partial.  A single
 * frame gets it finished here, so that every stage may sum it whole as for
 * any other frame; a super-frame keeps it partial, since its payload is
 * summed once, segment by segment, by whoever cuts it, and the stages that
 * rewrite its addresses adjust the partial sum instead. */
nd_status prepare_offload(nd_packet *packet, uint8_t *frame, uint32_t length,
                          ovdrv_packet_context *ctx)
{
    nd_offload &o = nd_packet_oob(packet)->offload;
    if (!(o.flags & ND_OFFLOAD_CSUM_PARTIAL))
        return ND_STATUS_SUCCESS;
    const uint32_t field = (uint32_t)o.csum_start + o.csum_offset;
    uint32_t end = length;
    if (ctx->ip_header)
        end = (uint32_t)(ctx->ip_header - frame) + ctx->ip_total_length;
    if (o.gso_type == ND_GSO_NONE) {
        if (ovdrv_finish_partial(frame, end, o.csum_start, field) != 0)
            return refuse("%s: received packet with its checksum outside the frame\n");
        o.flags = (uint8_t)(o.flags & ~ND_OFFLOAD_CSUM_PARTIAL);
        o.csum_start = 0;
        o.csum_offset = 0;
        return ND_STATUS_SUCCESS;
    }
    if (!ctx->ip_header)
        return ND_STATUS_SUCCESS; /* not ours to rewrite */
    const uint8_t *at = frame + field;
    if (ctx->ip_fragment || field + 2 > end || (at != ctx->tcp_checksum && at != ctx->udp_checksum))
        return refuse(
            "%s: received super-frame with its checksum elsewhere than its transport's\n");
    ctx->partial_checksum = 1;
    return ND_STATUS_SUCCESS;
}

} // namespace

nd_status OvPreparePacket(nd_packet *packet, ovdrv_packet_context *ctx, int *bypass)
{
    memset(ctx, 0, sizeof *ctx);
    *bypass = 0;
    if (!ovdrv_is_own_packet(packet)) {
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: bypassing foreign packet 0x%x\n", kPrepare,
                    (unsigned)(uintptr_t)packet);
        *bypass = 1;
        return ND_STATUS_SUCCESS;
    }
    if (!nd_packet_counts_valid(packet))
        nd_packet_query(packet, nullptr, nullptr);
    nd_buffer *first = nd_packet_first_buffer(packet);
    void *address = nullptr;
    uint32_t length = 0;
    if (first)
        nd_buffer_query(first, &address, &length);
    if (!address) {
        /* nothing to look at: a frame we cannot read is not passed unread */
        prepare_failures.fetch_add(1, std::memory_order_relaxed);
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: packet has no readable first buffer\n", kPrepare);
        return ND_STATUS_FAILURE;
    }
    uint8_t *frame = static_cast<uint8_t *>(address);
    nd_status status = ovdrv_prepare_frame(frame, length, ctx, bypass);
    if (status == ND_STATUS_SUCCESS && !*bypass) {
        ctx->packet = packet;
        status = prepare_offload(packet, frame, length, ctx);
    }
    return status;
}

int ovdrv_if_outside(const ovdrv_iftab_entry *iface, const ovdrv_packet_context *ctx,
                     uint32_t direction)
{
    if (iface->ip == 0 || !ctx->ip_header)
        return iface->external ? 1 : 0;
    uint32_t peer;
    memcpy(&peer, direction == OVDRV_INBOUND ? ctx->src_ip : ctx->dst_ip, 4);
    if (iface->gateway == 0)
        return iface->external ? 1 : 0;
    if (direction == OVDRV_INBOUND ? peer == 0 : peer == 0xFFFFFFFFu)
        return iface->external ? 1 : 0;
    return (iface->gateway & iface->gateway_mask) != (peer & iface->gateway_mask) ? 1 : 0;
}

void ovdrv_print_packet(uint32_t direction, uint32_t binding, const uint32_t *target,
                        const ovdrv_packet_context *ctx)
{
    char name[sizeof(((ovdrv_iftab_entry *)nullptr)->short_name) + 1];
    char line[256];
    int n = snprintf(line, sizeof line, "%s [%s] ", direction == 1 ? "Outbound" : "Inbound",
                     iface_name(target ? *target : binding, name, sizeof name));
    uint16_t type = ctx->ethertype ? ovdrv_get16(ctx->ethertype) : 0;
    n += snprintf(line + n, sizeof line - n, "%s",
                  type == OVDRV_ETHERTYPE_IP    ? "IP "
                  : type == OVDRV_ETHERTYPE_ARP ? "ARP "
                                                : "Unknown ");
    const uint8_t *s = ctx->src_mac, *d = ctx->dst_mac;
    if (s && d)
        n += snprintf(line + n, sizeof line - n,
                      "%02x:%02x:%02x:%02x:%02x:%02x => %02x:%02x:%02x:%02x:%02x:%02x\n", s[0],
                      s[1], s[2], s[3], s[4], s[5], d[0], d[1], d[2], d[3], d[4], d[5]);
    if (type == OVDRV_ETHERTYPE_IP && ctx->ip_header) {
        const uint8_t *a = ctx->src_ip, *b = ctx->dst_ip;
        n += snprintf(line + n, sizeof line - n, "%d.%d.%d.%d => %d.%d.%d.%d ", a[0], a[1], a[2],
                      a[3], b[0], b[1], b[2], b[3]);
        if (ctx->src_port)
            snprintf(line + n, sizeof line - n, "%d => %d\n", ovdrv_get16(ctx->src_port),
                     ovdrv_get16(ctx->dst_port));
        else
            snprintf(line + n, sizeof line - n, "\n");
    }
    ovdebug_print("%s", line);
}

int ovdrv_filter(uint32_t direction, uint32_t binding, uint32_t *target, ovdrv_packet_context *ctx)
{
    static const char kName[] = "ovdrv_filter";
    const bool trace = (ovdrv_debug_mask & OVDRV_DBG_PACKET) != 0;
    if (trace)
        ovdrv_print_packet(direction, binding, target, ctx);

    const char *dropped = nullptr;
    if (ovdrv_gate(direction, binding, ctx))
        dropped = "%s: dropped before the interfaces' roles are known\n";
    else if (ovdrv_arp_filter(direction, binding, ctx))
        dropped = "%s: dropped by ARP\n";
    else if (ovdrv_nat_in(direction, binding, ctx))
        dropped = "%s: dropped by NAT in\n";
    else if (ovdrv_reroute(direction, binding, target, ctx))
        dropped = "%s: dropped by rerouting\n";
    else {
        /* after rerouting: the binding the packet now goes out on */
        uint32_t via = target ? *target : binding;
        if (ovdrv_fw_main(direction, via, ctx))
            dropped = "%s: dropped by firewall\n";
        else if (ovdrv_qos_main(direction, via, ctx))
            dropped = "%s: dropped by bandwidth controller\n";
        else if (ovdrv_acc_main(direction, via, ctx))
            dropped = "%s: dropped by accounting\n";
        else if (ovdrv_web_filter(direction, via, ctx))
            dropped = "%s: dropped by Web filtering\n";
        /* translation is for the interface the packet was handed over on */
        else if (ovdrv_nat_out(direction, binding, ctx))
            dropped = "%s: dropped by NAT out\n";
    }
    if (dropped) {
        OVDRV_DEBUG(OVDRV_DBG_PACKET, dropped, kName);
        return -1;
    }
    if (trace) {
        ovdrv_print_packet(direction, binding, target, ctx);
        ovdebug_print("%s: passed\n", kName);
    }
    /* a flow passed on both legs may go to the fast path */
    if (direction == OVDRV_OUTBOUND)
        ovfp_observe(binding, target, ctx);
    return 0;
}
