/*
 * packet.cc - own packets: receive copies, duplicates, flat-buffer sends,
 * their release, and the packet dump.
 *
 * The packet paths call OvAllocatePacket for a lookahead indication and
 * OvDuplicatePacket for a packet indication or a send from above, so that
 * the filter only ever rewrites memory of its own; the ARP proxy and the
 * DHCP retransmissions send made-up frames with ovdrv_send_buf.  Every own
 * packet ends in OvDestroyPacket: after a drop, a send completion, a return
 * from the protocols above, or a full inbound ring.
 *
 * Memory of an own packet is one block of ovdrv_alloc.  Receive copies start
 * their frame 2 bytes into the block (the IPv4 header behind a 14-byte MAC
 * header then lies on a 4-byte boundary), which is why a buffer's memory is
 * freed from its address rounded down to a multiple of 4.  While the data of
 * a receive copy is still to be transferred, the buffer covers only the data
 * and protocol word 1 holds minus the header length, which leads back to the
 * block's start.
 *
 * No locks of our own: the pools are safe from any thread, and one packet
 * is used by one thread at a time.
 */
#include "driver/packet.h"

#include "driver/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#define RECV_COPY_FRONT 2u /* bytes in front of a receive copy's frame */
#define PROTO_ORIGINAL 0   /* protocol word: the upper protocol's packet */
#define PROTO_TRANSFER 1   /* protocol word: minus the header length */

nd_packet_pool *ovdrv_packet_pool;
nd_buffer_pool *ovdrv_buffer_pool;

static std::atomic<uint32_t> oversize_drops;

/* Low 32 bits of a descriptor's address, for the traces that print one as
 * "%x". */
static unsigned trace_id(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

/* Creating pools that already exist keeps them: the host brings the core up
 * once, but a test fixture may call this again. */
int ovdrv_pools_init()
{
    if (ovdrv_packet_pool && ovdrv_buffer_pool)
        return 0;
    if (nd_packet_pool_create(&ovdrv_packet_pool, OVDRV_PACKET_POOL_SIZE,
                              OVDRV_PACKET_POOL_OVERFLOW,
                              OVDRV_PACKET_PROTO_AREA) != ND_STATUS_SUCCESS)
        goto fail_packets;
    if (nd_buffer_pool_create(&ovdrv_buffer_pool, OVDRV_BUFFER_POOL_SIZE) != ND_STATUS_SUCCESS)
        goto fail_buffers;
    return 0;

fail_buffers:
    nd_packet_pool_free(ovdrv_packet_pool);
fail_packets:
    ovdrv_packet_pool = nullptr;
    ovdrv_buffer_pool = nullptr;
    return -1;
}

void ovdrv_pools_fini()
{
    nd_buffer_pool_free(ovdrv_buffer_pool);
    nd_packet_pool_free(ovdrv_packet_pool);
    ovdrv_buffer_pool = nullptr;
    ovdrv_packet_pool = nullptr;
}

bool ovdrv_is_own_packet(const nd_packet *packet)
{
    return packet && ovdrv_packet_pool && nd_packet_pool_of(packet) == ovdrv_packet_pool;
}

uint32_t ovdrv_oversize_drops()
{
    return oversize_drops.load(std::memory_order_relaxed);
}

/* ------------------------------------------------------------ release -- */

/* Frees a buffer descriptor and its memory, which begins `front` bytes
 * before the buffer's address, rounded down to a multiple of 4. */
static void free_buffer_block(nd_buffer *buffer, uint32_t front)
{
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(buffer, &address, &length);
    if (address) {
        uint8_t *start = static_cast<uint8_t *>(address) - front;
        uint32_t rounded = (uint32_t)((uintptr_t)start & 3u);
        ovdrv_free(start - rounded, (size_t)length + front + rounded);
    }
    nd_buffer_free(buffer);
}

void OvFreeBuffer(nd_buffer *buffer)
{
    if (buffer)
        free_buffer_block(buffer, 0);
}

void OvDestroyPacket(nd_packet *packet)
{
    if (!ovdrv_is_own_packet(packet)) {
        OVDRV_DEBUG(OVDRV_DBG_FREE, "%s: Packet 0x%x is not mine\n", __func__, trace_id(packet));
        return;
    }
    OVDRV_DEBUG(OVDRV_DBG_FREE, "%s: Packet 0x%x is mine\n", __func__, trace_id(packet));
    uint32_t *proto = nd_packet_proto_area(packet);
    /* A receive copy still waiting for its data: its only buffer covers the
     * data, the header and the 2 bytes in front lie before it. */
    uint32_t front = (uint32_t)(-(int32_t)proto[PROTO_TRANSFER]);
    nd_buffer *buffer;
    while ((buffer = nd_packet_unchain_front(packet)) != nullptr) {
        free_buffer_block(buffer, front);
        front = 0;
    }
    proto[PROTO_ORIGINAL] = 0;
    proto[PROTO_TRANSFER] = 0;
    nd_packet_free(packet);
    OVDRV_DEBUG(OVDRV_DBG_FREE, "%s: free packet %08x\n", __func__, trace_id(packet));
}

/* Undoes a receive copy or duplicate that could not be completed: the
 * descriptor goes back, and the block with it when no buffer owns it yet. */
static void discard(nd_packet *packet, void *block, size_t size)
{
    if (nd_packet_first_buffer(packet)) {
        OvDestroyPacket(packet);
        return;
    }
    ovdrv_free(block, size);
    nd_packet_free(packet);
}

/* ------------------------------------------------------- receive copy -- */

/* Fills the data part of a receive copy from the lookahead, when the
 * lookahead is exactly what the buffer still lacks.  Returns -1 when the
 * buffer cannot be mapped. */
static int fill_from_lookahead(nd_packet *packet, uint32_t header_length, bool whole_frame,
                               const uint8_t *lookahead, uint32_t lookahead_length)
{
    nd_buffer *first = nd_packet_first_buffer(packet);
    if (!first) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "There is no first buffer.\n");
        return -1;
    }
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(first, &address, &length);
    if (!address) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "There is no buffer data.\n");
        return -1;
    }
    uint8_t *data = static_cast<uint8_t *>(address) + (whole_frame ? header_length : 0);
    uint32_t data_length = whole_frame ? length - header_length : length;
    if (lookahead && data_length == lookahead_length) {
        if (lookahead_length)
            memcpy(data, lookahead, lookahead_length);
        return 0;
    }
    if (lookahead && lookahead_length)
        OVDRV_DEBUG(OVDRV_DBG_NDIS, "First buffer has a different size %d than lookahead %d\n",
                    (int)data_length, (int)lookahead_length);
    /* No transfer comes for a whole-frame buffer: what the lookahead did not
     * give must not be filtered as whatever the heap held. */
    if (whole_frame)
        memset(data, 0, data_length);
    return 0;
}

void OvAllocatePacket(nd_status *status, nd_packet **packet, uint32_t data_length,
                      const uint8_t *header, uint32_t header_length, const uint8_t *lookahead,
                      uint32_t lookahead_length)
{
    *packet = nullptr;
    if (header_length > OVDRV_RECV_COPY_MAX || data_length > OVDRV_RECV_COPY_MAX - header_length) {
        oversize_drops.fetch_add(1, std::memory_order_relaxed);
        OVDRV_DEBUG(OVDRV_DBG_WARN, "%s: frame of %u + %u bytes is too long, dropped\n",
                    "OvAllocatePacket", header_length, data_length);
        *status = ND_STATUS_INVALID_LENGTH;
        return;
    }
    nd_packet *p = nd_packet_alloc(ovdrv_packet_pool, status);
    if (!p)
        return;
    nd_packet_clear_info(p);
    uint32_t *proto = nd_packet_proto_area(p);
    proto[PROTO_ORIGINAL] = 0;
    proto[PROTO_TRANSFER] = 0;
    nd_oob *oob = nd_packet_oob(p);
    oob->status = ND_STATUS_SUCCESS;
    oob->header_size = header_length;

    uint32_t total = header_length + data_length;
    size_t block_size = (size_t)total + RECV_COPY_FRONT;
    uint8_t *block = static_cast<uint8_t *>(ovdrv_alloc(block_size));
    if (!block) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "OvAllocatePacket : Failed to allocate memory\n");
        nd_packet_free(p);
        *status = ND_STATUS_RESOURCES;
        return;
    }
    uint8_t *frame = block + RECV_COPY_FRONT;
    memset(block, 0, RECV_COPY_FRONT);
    bool have_header = header && header_length;
    if (have_header)
        memcpy(frame, header, header_length);
    else
        memset(frame, 0, header_length);

    uint32_t at_hand = lookahead ? lookahead_length : 0;
    bool whole_frame = !(have_header && at_hand < data_length);
    nd_buffer *buffer = whole_frame ? nd_buffer_alloc(ovdrv_buffer_pool, status, frame, total)
                                    : nd_buffer_alloc(ovdrv_buffer_pool, status,
                                                      frame + header_length, data_length);
    if (!buffer) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "OvAllocatePacket : failed to allocate buffer (%x)\n",
                    *status);
        discard(p, block, block_size);
        return;
    }
    if (!whole_frame)
        proto[PROTO_TRANSFER] = (uint32_t)(-(int32_t)header_length);
    nd_packet_chain_back(p, buffer);

    if (fill_from_lookahead(p, header_length, whole_frame, lookahead, lookahead_length) != 0) {
        discard(p, block, block_size);
        *status = ND_STATUS_FAILURE;
        return;
    }
    *status = ND_STATUS_SUCCESS;
    *packet = p;
}

/* ---------------------------------------------------------- duplicate -- */

nd_packet *OvDuplicatePacket(nd_packet *packet)
{
    if (!packet)
        return nullptr;
    nd_status status;
    nd_packet *p = nd_packet_alloc(ovdrv_packet_pool, &status);
    if (!p)
        return nullptr;
    uint32_t count = 0, total = 0;
    nd_packet_query(packet, &count, &total);
    OVDRV_DEBUG(OVDRV_DBG_PACKET, "%s: duplicating packet with %d buffers, len - %d\n", __func__,
                (int)count, (int)total);

    void *block = ovdrv_alloc(total);
    if (!block) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate memory for duplicated packet\n",
                    __func__);
        nd_packet_free(p);
        return nullptr;
    }
    nd_buffer *buffer = nd_buffer_alloc(ovdrv_buffer_pool, &status, block, total);
    if (!buffer) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate buffer for duplicated packet\n",
                    __func__);
        discard(p, block, total);
        return nullptr;
    }
    nd_packet_chain_back(p, buffer);

    uint32_t copied = nd_copy_packet_to_packet(p, 0, total, packet, 0);
    if (copied < total) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: Failed to copy packet (%x from %x copied)\n", __func__,
                    copied, total);
        discard(p, block, total);
        return nullptr;
    }
    /* The out-of-band block carries the header size and the media-specific
     * information (by reference, as the original holds it). */
    memcpy(nd_packet_oob(p), nd_packet_oob(packet), sizeof(nd_oob));
    nd_packet_miniport_area(p)[0] = 0;
    nd_packet_clear_info(p);
    nd_packet_oob(p)->status = ND_STATUS_SUCCESS;
    return p;
}

/* --------------------------------------------------------------- send -- */

int ovdrv_send_buf(uint32_t handle, uint8_t *data, uint32_t length, int to_wire)
{
    if (!data || length == 0)
        return -1;
    nd_status status;
    nd_packet *p = nd_packet_alloc(ovdrv_packet_pool, &status);
    if (!p)
        return -1;
    nd_buffer *buffer = nd_buffer_alloc(ovdrv_buffer_pool, &status, data, length);
    if (!buffer) {
        OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: failed to allocate buffer for sending a buffer\n",
                    __func__);
        nd_packet_free(p);
        return -1;
    }
    nd_packet_chain_back(p, buffer);

    uint32_t taken;
    if (to_wire) {
        nd_packet_set_flags(p, nd_packet_flags(p) | ND_FLAG_DONT_LOOPBACK);
        taken = nd_send_packets(handle, &p, 1);
    } else {
        nd_packet_oob(p)->status = ND_STATUS_SUCCESS;
        taken = nd_indicate_receive(handle, &p, 1);
    }
    /* Taken, the packet may be complete and gone already: not touched again. */
    if (taken)
        return 0;
    nd_packet_unchain_front(p);
    nd_buffer_free(buffer);
    nd_packet_free(p);
    return -1;
}

/* --------------------------------------------------------------- dump -- */

void OvDumpPacket(nd_packet *packet)
{
    if (!(ovdrv_debug_mask & OVDRV_DBG_DUMP))
        return;
    nd_buffer *first = packet ? nd_packet_first_buffer(packet) : nullptr;
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(first, &address, &length);
    if (!first || (!address && length)) {
        ovdebug_print("%s: Invalid packet\n", __func__);
        return;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(address);
    /* One line per print: "\n%5d: " and 16 times "%02x ". */
    char line[64];
    for (uint32_t at = 0; at < length; at += 16) {
        int n = snprintf(line, sizeof line, "\n%5d: ", (int)at);
        for (uint32_t i = at; i < length && i < at + 16; i++)
            n += snprintf(line + n, sizeof line - (size_t)n, "%02x ", bytes[i]);
        ovdebug_print("%s", line);
    }
    ovdebug_print("\n");
}
