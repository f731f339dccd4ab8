/*
 * linux_ring.cc - the receive rings of the Linux backend's packet sockets
 * (TPACKET_V2): the kernel writes each frame into the next slot of a ring
 * shared with the process, and a worker takes the slots in order without a
 * system call per frame.
 *
 * A slot holds a frame of up to the interface's MTU with its virtio-net
 * header; a longer one (a super-frame of GRO or of a sender's segmentation
 * offload) comes cut short in its slot and whole on the socket's queue
 * (PACKET_COPY_THRESH), in the same order, where the worker reads it.
 * A slot goes back to the kernel when its frame has been handed on; the
 * kernel fills the slots in order and waits at one that is still held.
 */
#include "platform/ndis/linux_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ndl
{

namespace
{

const uint32_t kBlockSize = 1u << 16;
const uint32_t kAlign = TPACKET_ALIGNMENT;

uint32_t align_up(uint32_t n, uint32_t to)
{
    return (n + to - 1) / to * to;
}

} // namespace

uint32_t ring_slot_size(uint32_t mtu)
{
    /* the slot's header, address, alignment and virtio-net header come to
     * under 96 bytes; a frame is the MTU and its MAC header, with a VLAN tag */
    uint32_t size = align_up(mtu + 14 + 4 + 96, kAlign);
    return size < 2048 ? 2048 : size > kBlockSize ? kBlockSize : size;
}

int ring_open(int fd, rx_ring *r, uint32_t mtu, size_t bytes)
{
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        return -1;
    /* a frame over its slot comes whole on the socket's queue as well */
    int copy = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &copy, sizeof copy) != 0)
        return -1;
    const uint32_t slot = ring_slot_size(mtu);
    const uint32_t per_block = kBlockSize / slot;
    uint32_t blocks = (uint32_t)(bytes / kBlockSize);
    if (blocks < 4)
        blocks = 4;
    struct tpacket_req req;
    req.tp_block_size = kBlockSize;
    req.tp_block_nr = blocks;
    req.tp_frame_size = slot;
    req.tp_frame_nr = per_block * blocks;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        return -1;
    const size_t size = (size_t)kBlockSize * blocks;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return -1;
    /* a child process (linux_own_ns.cc) must not keep the ring, and with
     * it the socket, alive */
    madvise(map, size, MADV_DONTFORK);
    r->map = static_cast<uint8_t *>(map);
    r->map_size = size;
    r->slot_size = slot;
    r->per_block = per_block;
    r->slots = per_block * blocks;
    r->next = 0;
    return 0;
}

void ring_close(rx_ring *r)
{
    if (r->map)
        munmap(r->map, r->map_size);
    r->map = nullptr;
    r->map_size = 0;
    r->slots = 0;
    r->next = 0;
}

namespace
{

/* The slot the ring hands over next. */
uint8_t *next_slot(const rx_ring *r)
{
    const uint32_t i = r->next;
    return r->map + (size_t)(i / r->per_block) * kBlockSize +
           (size_t)(i % r->per_block) * r->slot_size;
}

uint32_t status_of(const uint8_t *slot)
{
    const struct tpacket2_hdr *h = reinterpret_cast<const struct tpacket2_hdr *>(slot);
    return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
}

} // namespace

bool ring_ready(const rx_ring *r)
{
    return r->map && (status_of(next_slot(r)) & TP_STATUS_USER) != 0;
}

bool ring_take(rx_ring *r, ring_frame *f)
{
    if (!r->map)
        return false;
    const uint32_t i = r->next;
    uint8_t *slot = next_slot(r);
    struct tpacket2_hdr *h = reinterpret_cast<struct tpacket2_hdr *>(slot);
    const uint32_t status = status_of(slot);
    if (!(status & TP_STATUS_USER))
        return false;
    r->next = i + 1 == r->slots ? 0 : i + 1;
    f->slot = h;
    f->frame = slot + h->tp_mac;
    f->length = h->tp_snaplen;
    f->whole = h->tp_snaplen == h->tp_len;
    f->queued = (status & TP_STATUS_COPY) != 0;
    const struct sockaddr_ll *from = reinterpret_cast<const struct sockaddr_ll *>(
        slot + TPACKET_ALIGN(sizeof(struct tpacket2_hdr)));
    f->outgoing = from->sll_pkttype == PACKET_OUTGOING;
    /* the virtio-net header lies just before the frame */
    f->header = h->tp_mac >= sizeof(vnet_header) ? f->frame - sizeof(vnet_header) : nullptr;
    return true;
}

void ring_release(void *slot)
{
    struct tpacket2_hdr *h = static_cast<struct tpacket2_hdr *>(slot);
    __atomic_store_n(&h->tp_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

void clear_error(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
}

ssize_t ring_read_queued(int fd, vnet_header *header, uint8_t *buffer, uint32_t size, bool vnet)
{
    struct iovec iov[2] = {{header, sizeof *header}, {buffer, size}};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = vnet ? iov : iov + 1;
    m.msg_iovlen = vnet ? 2 : 1;
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return -1;
    if (m.msg_flags & MSG_TRUNC)
        return -2;
    const ssize_t front = vnet ? (ssize_t)sizeof *header : 0;
    return n < front ? -1 : n - front;
}

} // namespace ndl
