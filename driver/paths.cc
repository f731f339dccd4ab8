/*
 * paths.cc - the packet paths across a binding.
 *
 * Up: every received frame is copied into an own packet (from a lookahead
 * indication, with a transfer of the rest when needed, or from a whole
 * packet) and put on the adapter's inbound ring of the receive lane; at the
 * lane's receive completion its ring is emptied through the filter
 * (direction 0) and what passes is indicated to the protocols above, which
 * return it later.  Lanes receive side by side and never empty each
 * other's rings: a flow's frames stay on one lane, so they go up in the
 * order they came.
 *
 * Down: an IPv4, ARP or PPPoE-IPv4 frame from above is copied, the original
 * completed at once, and the copy runs through the filter (direction 1) and
 * leaves on the binding the filter chose; its send completion, on whichever
 * adapter it left by, destroys it.  Any other frame passes through in a
 * descriptor of the adapter's send pool that shares the original's buffers
 * and keeps a pointer to it in its protocol area, so that its completion
 * can complete the original.
 *
 * With filtering switched off every frame still takes the same road; only
 * the filter is skipped.  A filtered frame for which no copy can be had is
 * dropped while filtering is on, never sent on unfiltered.
 *
 * Runs on any thread, several at once, for one adapter or several.  The
 * ring's lock (a leaf) is held for one put or take only.
 */
#include "driver/paths.h"

#include "driver/control.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/pipeline.h"

#include <cstring>

#define PROTO_TRANSFER 1 /* protocol word of an own packet: minus the header length */

namespace
{

std::atomic<uint32_t> ring_full{0};
std::atomic<uint32_t> no_copy_in{0};
std::atomic<uint32_t> no_copy_out{0};
std::atomic<uint32_t> filtered_drops{0};

ov_adapter *block_of(void *context)
{
    return static_cast<ov_adapter *>(context);
}

unsigned trace_id(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

/* The original packet a pass-through descriptor carries: a pointer kept
 * across both words of the 8-byte protocol area. */
void set_original(nd_packet *carrier, nd_packet *original)
{
    memcpy(nd_packet_proto_area(carrier), &original, sizeof original);
}

nd_packet *take_original(nd_packet *carrier)
{
    nd_packet *original = nullptr;
    memcpy(&original, nd_packet_proto_area(carrier), sizeof original);
    memset(nd_packet_proto_area(carrier), 0, sizeof original);
    return original;
}

/* The adapter's inbound ring of the calling thread's receive lane. */
ov_inbound_ring *lane_ring(ov_adapter *a)
{
    return &a->rings[nd_receive_lane() % ND_RECEIVE_LANES];
}

/* Queues a receive copy; a copy the ring cannot take is destroyed. */
void queue_copy(ov_adapter *a, nd_packet *copy)
{
    if (QueuePacket(lane_ring(a), copy) != 0) {
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: inbound packet queue full",
                    "OvProtocolTransferComplete");
        ring_full.fetch_add(1, std::memory_order_relaxed);
        OvDestroyPacket(copy);
    }
}

/* Zeroes what a transfer into the data-only buffer of a receive copy did
 * not deliver: a lower adapter may transfer fewer bytes than asked, and the
 * rest of the buffer holds whatever the heap held, which must never be
 * filtered or indicated as part of the frame. */
void zero_untransferred(nd_packet *packet, uint32_t bytes_transferred)
{
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(nd_packet_first_buffer(packet), &address, &length);
    if (address && bytes_transferred < length)
        memset(static_cast<uint8_t *>(address) + bytes_transferred, 0, length - bytes_transferred);
}

/* Widens the data-only buffer of a transferred receive copy so that it
 * covers the header in front of it.  -1 when no descriptor can be had. */
int cover_header(nd_packet *packet)
{
    uint32_t *proto = nd_packet_proto_area(packet);
    uint32_t header_length = (uint32_t)(-(int32_t)proto[PROTO_TRANSFER]);
    nd_buffer *old = nd_packet_first_buffer(packet);
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(old, &address, &length);
    nd_status status;
    nd_buffer *whole =
        nd_buffer_alloc(ovdrv_buffer_pool, &status, static_cast<uint8_t *>(address) - header_length,
                        length + header_length);
    if (!whole)
        return -1;
    nd_packet_unchain_front(packet);
    nd_buffer_free(old); /* the memory stays: the new buffer covers it */
    nd_packet_chain_back(packet, whole);
    proto[PROTO_TRANSFER] = 0;
    return 0;
}

/* Sends an own packet on the target binding; a binding that is gone takes
 * nothing, and the packet is destroyed. */
void send_own(nd_handle target, nd_packet *packet)
{
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: sending my packet %08X\n", "OvMiniportSendPackets",
                trace_id(packet));
    nd_packet_set_flags(packet, nd_packet_flags(packet) | ND_FLAG_DONT_LOOPBACK);
    if (nd_send_packets(target, &packet, 1) == 0)
        OvDestroyPacket(packet);
}

/* Repackages a frame that is not filtered and sends it on the adapter's own
 * binding. */
void send_through(ov_adapter *a, nd_packet *original)
{
    nd_handle miniport = a->miniport.load();
    nd_status status;
    nd_packet *carrier = nd_packet_alloc(a->send_pool, &status);
    if (!carrier) {
        nd_m_send_complete(miniport, original, status);
        return;
    }
    set_original(carrier, original);
    nd_packet_set_flags(carrier, nd_packet_flags(original));
    nd_packet_share_chain(carrier, original);
    memcpy(nd_packet_oob(carrier), nd_packet_oob(original), sizeof(nd_oob));
    nd_packet_copy_info(carrier, original);
    nd_send(&status, a->binding.load(), carrier);
    if (status == ND_STATUS_PENDING)
        return;
    nd_packet_copy_info(original, carrier);
    take_original(carrier);
    nd_packet_reinit(carrier);
    nd_packet_free(carrier);
    nd_m_send_complete(miniport, original, status);
}

/* One frame from above. */
void send_one(ov_adapter *a, nd_packet *original)
{
    uint16_t ppp = 0;
    uint16_t type = PacketType(original, &ppp);
    bool filtered = type == OVDRV_ETHERTYPE_IP || type == OVDRV_ETHERTYPE_ARP ||
                    (type == OVDRV_ETHERTYPE_PPPOE_SESSION && ppp == OVDRV_PPP_IP);
    bool filtering = ovdrv_filter_enabled.load(std::memory_order_relaxed) != 0;
    if (!filtered) {
        send_through(a, original);
        return;
    }
    nd_packet *copy = OvDuplicatePacket(original);
    if (!copy) {
        if (!filtering) {
            send_through(a, original);
            return;
        }
        /* Sent on as it is, the frame would leave unfiltered. */
        no_copy_out.fetch_add(1, std::memory_order_relaxed);
        nd_m_send_complete(a->miniport.load(), original, ND_STATUS_RESOURCES);
        return;
    }
    nd_m_send_complete(a->miniport.load(), original, ND_STATUS_SUCCESS);
    nd_handle target = a->binding.load();
    if (filtering && OvOutboundPacket(a, &target, copy) != ND_STATUS_SUCCESS) {
        filtered_drops.fetch_add(1, std::memory_order_relaxed);
        OvDestroyPacket(copy);
        return;
    }
    send_own(target, copy);
}

} // namespace

void ovdrv_path_counters_get(ovdrv_path_counters *out)
{
    out->ring_full = ring_full.load();
    out->no_copy_in = no_copy_in.load();
    out->no_copy_out = no_copy_out.load();
    out->filtered_drops = filtered_drops.load();
}

void ovdrv_path_counters_reset()
{
    ring_full = 0;
    no_copy_in = 0;
    no_copy_out = 0;
    filtered_drops = 0;
}

/* --------------------------------------------------------------- ring -- */

void ovdrv_ring_init(ov_inbound_ring *ring)
{
    kn_lock_init(&ring->lock, "ovdrv_ring", KN_LOCK_LEAF);
    memset(ring->slots, 0, sizeof ring->slots);
    ring->write_count = 0;
    ring->read_count = 0;
    ring->queued = 0;
}

int QueuePacket(ov_inbound_ring *ring, nd_packet *packet)
{
    kn_lock_acquire(&ring->lock);
    uint32_t slot = (ring->write_count + 1) & OVDRV_RING_MASK;
    if (ring->slots[slot]) {
        kn_lock_release(&ring->lock);
        ovdebug_print("QueuePacket: queue full!\n");
        return -1;
    }
    ring->write_count++;
    ring->slots[slot] = packet;
    ring->queued++;
    kn_lock_release(&ring->lock);
    return 0;
}

nd_packet *DequeuePacket(ov_inbound_ring *ring)
{
    kn_lock_guard g(&ring->lock);
    uint32_t slot = (ring->read_count + 1) & OVDRV_RING_MASK;
    nd_packet *packet = ring->slots[slot];
    if (!packet)
        return nullptr;
    ring->read_count++;
    ring->slots[slot] = nullptr;
    ring->queued--;
    return packet;
}

void ovdrv_ring_drain(ov_inbound_ring *ring)
{
    while (nd_packet *p = DequeuePacket(ring))
        OvDestroyPacket(p);
}

/* ------------------------------------------------------------ receive -- */

nd_status OvProtocolReceive(void *adapter, void *receive_context, const uint8_t *header,
                            uint32_t header_length, const uint8_t *lookahead,
                            uint32_t lookahead_length, uint32_t packet_size)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: at the beginning\n", __func__);
    if (!a->miniport.load())
        return ND_STATUS_FAILURE;
    nd_handle binding = a->binding.load();
    nd_status status = ND_STATUS_SUCCESS;
    nd_packet *whole = nd_get_received_packet(binding, receive_context);
    if (whole) {
        nd_packet *copy = OvDuplicatePacket(whole);
        if (copy)
            queue_copy(a, copy);
        else
            no_copy_in.fetch_add(1, std::memory_order_relaxed);
    } else {
        nd_packet *packet = nullptr;
        OvAllocatePacket(&status, &packet, packet_size, header, header_length, lookahead,
                         lookahead_length);
        if (!packet) {
            no_copy_in.fetch_add(1, std::memory_order_relaxed);
            return status;
        }
        uint32_t transferred = lookahead_length;
        if (lookahead_length < packet_size) {
            nd_transfer_data(&status, binding, receive_context, 0, packet_size, packet,
                             &transferred);
            if (status == ND_STATUS_PENDING) {
                OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: Waiting for data to packet %08x\n", __func__,
                            trace_id(packet));
                return ND_STATUS_PENDING;
            }
            if (status == ND_STATUS_SUCCESS && transferred != packet_size)
                OVDRV_DEBUG(OVDRV_DBG_ERROR,
                            "%s: TransferData mismatch: %d requested %d transferred\n", __func__,
                            (int)packet_size, (int)transferred);
            if (status != ND_STATUS_SUCCESS)
                OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: Error from NdisTransferData %08x\n", __func__,
                            status);
        }
        OvProtocolTransferComplete(a, packet, status, transferred);
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: at the end\n", __func__);
    return status;
}

void OvProtocolTransferComplete(void *adapter, nd_packet *packet, nd_status status,
                                uint32_t bytes_transferred)
{
    ov_adapter *a = block_of(adapter);
    if (!ovdrv_is_own_packet(packet)) {
        nd_handle miniport = a->miniport.load();
        if (miniport)
            nd_m_transfer_data_complete(miniport, packet, status, bytes_transferred);
        return;
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: passing incoming packet %x HeaderLength: %d\n", __func__,
                trace_id(packet), (int)nd_packet_oob(packet)->header_size);
    if (status != ND_STATUS_SUCCESS) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed\n", __func__);
        OvDestroyPacket(packet);
        return;
    }
    if ((int32_t)nd_packet_proto_area(packet)[PROTO_TRANSFER] < 0) {
        zero_untransferred(packet, bytes_transferred);
        if (cover_header(packet) != 0) {
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate buffer!\n", __func__);
            OvDestroyPacket(packet);
            return;
        }
    }
    queue_copy(a, packet);
}

int OvProtocolReceivePacket(void *adapter, nd_packet *packet)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    if (a->miniport.load()) {
        nd_packet *copy = OvDuplicatePacket(packet);
        if (copy)
            queue_copy(a, copy);
        else
            no_copy_in.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

void OvProtocolReceiveComplete(void *adapter)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: at the beginning\n", __func__);
    ov_inbound_ring *ring = lane_ring(a);
    while (nd_packet *p = DequeuePacket(ring)) {
        if (!a->miniport.load())
            OvDestroyPacket(p);
        else if (!ovdrv_filter_enabled.load(std::memory_order_relaxed))
            OvProtocolIndicatePacket(a, p);
        else
            OvInboundPacket(a, p);
    }
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: at the end\n", __func__);
}

void OvInboundPacket(ov_adapter *a, nd_packet *packet)
{
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: called for packet %08X\n", __func__, trace_id(packet));
    OvDumpPacket(packet);
    ovdrv_packet_context ctx;
    int bypass = 0;
    if (OvPreparePacket(packet, &ctx, &bypass) != ND_STATUS_SUCCESS) {
        OVDRV_DEBUG(OVDRV_DBG_WARN, "%s: packet %08X preparation failed\n", __func__,
                    trace_id(packet));
        OvDestroyPacket(packet);
        return;
    }
    if (bypass || ovdrv_filter(OVDRV_INBOUND, a->binding.load(), nullptr, &ctx) == 0) {
        OvProtocolIndicatePacket(a, packet);
        return;
    }
    filtered_drops.fetch_add(1, std::memory_order_relaxed);
    OvDestroyPacket(packet);
}

void OvProtocolIndicatePacket(ov_adapter *a, nd_packet *packet)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    memset(nd_packet_miniport_area(packet), 0, ND_MINIPORT_AREA_WORDS * sizeof(uint32_t));
    nd_packet_oob(packet)->status = ND_STATUS_SUCCESS;
    if (nd_indicate_receive(a->miniport.load(), &packet, 1) == 0)
        OvDestroyPacket(packet);
}

void OvMiniportReturnPacket(void *adapter, nd_packet *packet)
{
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: context 0x%08X, packet 0x%08X\n", __func__,
                trace_id(adapter), trace_id(packet));
    if (ovdrv_is_own_packet(packet))
        OvDestroyPacket(packet);
    else
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: not my packet 0x%08X!\n", __func__, trace_id(packet));
}

nd_status OvMiniportTransferData(nd_packet *packet, uint32_t *bytes_transferred, void *adapter,
                                 void *receive_context, uint32_t offset, uint32_t count)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    *bytes_transferred = 0;
    if (a->miniport_power.load() != ND_DEVICE_D0 || a->lower_power.load() != ND_DEVICE_D0)
        return ND_STATUS_FAILURE;
    nd_status status = ND_STATUS_FAILURE;
    nd_transfer_data(&status, a->binding.load(), receive_context, offset, count, packet,
                     bytes_transferred);
    return status;
}

/* --------------------------------------------------------------- send -- */

void OvMiniportSendPackets(void *adapter, nd_packet **packets, uint32_t count)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    for (uint32_t i = 0; i < count; i++)
        send_one(a, packets[i]);
}

nd_status OvOutboundPacket(ov_adapter *a, nd_handle *target, nd_packet *packet)
{
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: called for packet %08X\n", __func__, trace_id(packet));
    OvDumpPacket(packet);
    ovdrv_packet_context ctx;
    int bypass = 0;
    if (OvPreparePacket(packet, &ctx, &bypass) != ND_STATUS_SUCCESS)
        return ND_STATUS_FAILURE;
    if (bypass)
        return ND_STATUS_SUCCESS;
    uint32_t chosen = *target;
    if (ovdrv_filter(OVDRV_OUTBOUND, a->binding.load(), &chosen, &ctx) != 0)
        return ND_STATUS_FAILURE;
    *target = chosen;
    return ND_STATUS_SUCCESS;
}

void OvProtocolSendComplete(void *adapter, nd_packet *packet, nd_status status)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    if (ovdrv_is_own_packet(packet)) {
        OvDestroyPacket(packet);
        return;
    }
    if (!packet || nd_packet_pool_of(packet) != a->send_pool)
        return;
    nd_packet *original = take_original(packet);
    if (original) {
        nd_packet_oob(original)->status = status;
        nd_packet_copy_info(original, packet);
        OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: Completing packet %08X, packager %08X\n", __func__,
                    trace_id(original), trace_id(packet));
        nd_m_send_complete(a->miniport.load(), original, status);
    } else {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: NULL repackaged packet\n", __func__);
    }
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Reinitializing packet %08X\n", __func__, trace_id(packet));
    nd_packet_reinit(packet);
    nd_packet_free(packet);
}
