/*
 * linux_upper_io.cc - frames of the Linux backend's upper devices: what the
 * IP stack sends (read from the driver's end of the veth pair, a turn of a
 * worker) and what the driver indicates (written to it).
 *
 * Read: each turn takes up to NDL_BATCH frames from the queue's receive
 * ring; each becomes a packet of the protocols above over its ring slot,
 * without a copy, and all go to the miniport's send handler in one call;
 * a slot goes back to the kernel when its packet completes (the driver
 * completes what it is sent within the turn).  A super-frame, too long
 * for its slot, is read whole into a block of its own, kept for the next.
 *
 * Write: frames indicated on a thread that has a batch open are copied
 * into the thread's queue and written with sendmmsg when the batch ends,
 * one call per run for the same device; consecutive TCP segments of a flow
 * are joined into super-frames first (linux_join.cc).  A frame too long
 * for the queue, and every frame outside a batch, is written at once, after
 * what was queued before it.
 *
 * Both carry a virtio-net header, so that super-frames and partial
 * checksums cross whole; a frame that does not fit is dropped, counted and
 * reported once.
 */
#include "platform/ndis/linux_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <vector>

namespace ndl
{

namespace
{

const uint32_t kMaxIov = 16;

/* The packets of the protocols above that each upper device's readers
 * make: a pool pair per queue, so that the queues' workers never take
 * each other's pool locks, and the blocks for super-frames, kept for the
 * next reads, per adapter.  Made once, kept until the process ends. */
struct queue_pools {
    nd_packet_pool *packets;
    nd_buffer_pool *buffers;
};
struct upper_pools {
    queue_pools queues[kQueues];
    std::mutex block_lock;
    std::vector<uint8_t *> blocks;
};
upper_pools uppers[NDL_MAX_ADAPTERS];
const size_t kKeptBlocks = 16;
/* Descriptors made at once for an upper device, shared out among its
 * queues (packets grow past theirs as needed, buffers do not). */
const uint32_t kUpperPackets = 1024, kUpperBuffers = 16384;
/* What a packet's protocol area holds: the ring slot or block under its
 * frame (two words), the adapter's index, and which of the two it is. */
const uint32_t kAreaIndex = 2, kAreaKind = 3;
const uint32_t kKindBlock = 0, kKindSlot = 1;

bool make_upper_pools(const adapter *a)
{
    if (a->index < 0 || a->index >= NDL_MAX_ADAPTERS)
        return false;
    uint32_t n = 0;
    for (int q = 0; q < kQueues; q++)
        n += a->upper_fds[q] >= 0;
    if (n == 0)
        n = 1;
    for (int q = 0; q < kQueues; q++) {
        if (q > 0 && a->upper_fds[q] < 0)
            continue;
        queue_pools &u = uppers[a->index].queues[q];
        if (!u.packets &&
            nd_packet_pool_create(&u.packets, kUpperPackets / n, 65536, 16) != ND_STATUS_SUCCESS)
            return false;
        if (!u.buffers && nd_buffer_pool_create(&u.buffers, kUpperBuffers / n) != ND_STATUS_SUCCESS)
            return false;
    }
    return true;
}

uint8_t *take_block(upper_pools &u)
{
    {
        std::lock_guard<std::mutex> g(u.block_lock);
        if (!u.blocks.empty()) {
            uint8_t *b = u.blocks.back();
            u.blocks.pop_back();
            return b;
        }
    }
    return static_cast<uint8_t *>(malloc(kSuperFrameMax));
}

void give_block(upper_pools &u, uint8_t *block)
{
    {
        std::lock_guard<std::mutex> g(u.block_lock);
        if (u.blocks.size() < kKeptBlocks) {
            u.blocks.push_back(block);
            return;
        }
    }
    free(block);
}

/* A packet over the frame at data (in a ring slot or a block). */
nd_packet *upper_packet(adapter *a, int q, uint8_t *data, uint32_t length,
                        const vnet_header &header, void *under, uint32_t kind)
{
    queue_pools &u = uppers[a->index].queues[q];
    nd_status st;
    nd_packet *p = nd_packet_alloc(u.packets, &st);
    if (!p)
        return nullptr;
    nd_buffer *b = nd_buffer_alloc(u.buffers, &st, data, length);
    if (!b) {
        nd_packet_free(p);
        return nullptr;
    }
    uint32_t *proto = nd_packet_proto_area(p);
    memcpy(proto, &under, sizeof under);
    proto[kAreaIndex] = (uint32_t)a->index;
    proto[kAreaKind] = kind;
    nd_packet_chain_back(p, b);
    nd_packet_oob(p)->header_size = 14;
    if (a->upper_vnet)
        offload_of(header, &nd_packet_oob(p)->offload);
    return p;
}

int up_fd(const adapter *a)
{
    int fd = a->upper_fds[lane];
    return fd >= 0 ? fd : a->upper_fds[0];
}

} // namespace

void free_upper_packet(nd_packet *packet)
{
    void *under = nullptr;
    uint32_t *proto = nd_packet_proto_area(packet);
    memcpy(&under, proto, sizeof under);
    const uint32_t index = proto[kAreaIndex], kind = proto[kAreaKind];
    while (nd_buffer *b = nd_packet_unchain_front(packet))
        nd_buffer_free(b);
    if (kind == kKindSlot)
        ring_release(under);
    else if (index < NDL_MAX_ADAPTERS)
        give_block(uppers[index], static_cast<uint8_t *>(under));
    else
        free(under);
    nd_packet_free(packet);
}

uint32_t serve_upper(adapter *a, int q, bool *full)
{
    *full = false;
    upper_pools &u = uppers[a->index];
    rx_ring &ring = a->upper_rings[q];
    const int fd = a->upper_fds[q];
    nd_packet *packets[NDL_BATCH];
    uint32_t n = 0, work = 0;
    ring_frame f;
    while (n < NDL_BATCH && ring_take(&ring, &f)) {
        vnet_header header;
        memset(&header, 0, sizeof header);
        nd_packet *p = nullptr;
        uint32_t length = f.length;
        if (f.outgoing || (f.whole && length < 14)) {
            ring_release(f.slot);
            if (!f.outgoing)
                count_rx_drop();
            continue;
        }
        if (f.whole) {
            if (a->upper_vnet && f.header)
                memcpy(&header, f.header, sizeof header);
            p = upper_packet(a, q, f.frame, length, header, f.slot, kKindSlot);
            if (!p)
                ring_release(f.slot);
        } else {
            /* a super-frame: whole on the socket's queue */
            uint8_t *block = f.queued ? take_block(u) : nullptr;
            ssize_t got =
                block ? ring_read_queued(fd, &header, block, kSuperFrameMax, a->upper_vnet) : -2;
            ring_release(f.slot);
            if (got < 14) {
                if (block)
                    give_block(u, block);
                too_long(a->upper, block ? kSuperFrameMax : ring.slot_size);
                continue;
            }
            length = (uint32_t)got;
            p = upper_packet(a, q, block, length, header, block, kKindBlock);
            if (!p)
                give_block(u, block);
        }
        if (!p) {
            count_rx_drop();
            break;
        }
        packets[n++] = p;
        work += 1 + length / kFullFrame;
    }
    if (n == 0) {
        clear_error(fd);
        return 0;
    }
    *full = n == NDL_BATCH;
    down_frames.fetch_add(n, std::memory_order_relaxed);
    const nd_miniport_chars &m = miniport_chars();
    lane = q;
    batch_begin();
    if (m.send_packets)
        m.send_packets(a->mp_context, packets, n);
    batch_end();
    lane = 0;
    return work;
}

void start_upper_reader(adapter *a)
{
    if (!make_upper_pools(a)) {
        fprintf(stderr, "ndis linux: no packet pools for %s\n", a->upper.c_str());
        return;
    }
    for (int q = 0; q < kQueues; q++)
        if (a->upper_fds[q] >= 0 && !watch(a, kSourceUpper, q, a->upper_fds[q]))
            fprintf(stderr, "ndis linux: nothing is read from %s\n", a->upper.c_str());
}

void stop_upper_reader(adapter *a)
{
    for (int q = 0; q < kQueues; q++)
        unwatch(a, kSourceUpper, q);
    /* every packet of the readers has completed by now: its blocks go */
    if (a->index >= 0 && a->index < NDL_MAX_ADAPTERS) {
        upper_pools &u = uppers[a->index];
        std::lock_guard<std::mutex> g(u.block_lock);
        for (uint8_t *b : u.blocks)
            free(b);
        u.blocks.clear();
    }
}

/* -------------------------------------------------------------- write -- */

namespace
{

/* Frames up to this long are queued (copied); longer ones go at once. */
const uint32_t kQueuedFrame = 2048 - 16;

struct up_queue {
    uint32_t count = 0;
    adapter *a[NDL_BATCH];
    uint32_t length[NDL_BATCH];
    vnet_header header[NDL_BATCH];
    uint8_t frame[NDL_BATCH][kQueuedFrame];
};
thread_local std::unique_ptr<up_queue> queue_up;

/* Writes what the thread has queued, run by run. */
void flush_up()
{
    up_queue *u = queue_up.get();
    if (!u || u->count == 0)
        return;
    struct mmsghdr msgs[NDL_BATCH];
    struct iovec iov[NDL_BATCH][2];
    bool ok[NDL_BATCH];
    const uint32_t total = u->count;
    u->count = 0;
    uint32_t start = 0;
    while (start < total) {
        adapter *a = u->a[start];
        uint32_t end = start;
        for (; end < total && u->a[end] == a; end++) {
            const uint32_t i = end - start;
            const uint32_t front = a->upper_vnet ? 1 : 0;
            iov[i][0].iov_base = &u->header[end];
            iov[i][0].iov_len = kHeader;
            iov[i][1].iov_base = u->frame[end];
            iov[i][1].iov_len = u->length[end];
            memset(&msgs[i], 0, sizeof msgs[i]);
            msgs[i].msg_hdr.msg_iov = iov[i] + 1 - front;
            msgs[i].msg_hdr.msg_iovlen = 1 + front;
            ok[i] = true;
        }
        const int fd = up_fd(a);
        if (fd >= 0) {
            send_all(fd, msgs, end - start, ok);
            uint32_t good = 0;
            for (uint32_t i = 0; i < end - start; i++)
                good += ok[i] ? 1 : 0;
            up_frames.fetch_add(good, std::memory_order_relaxed);
        }
        start = end;
    }
}

/* Writes one frame at once, after what was queued before it. */
void write_now(adapter *a, struct iovec *iov, uint32_t count)
{
    flush_up();
    const int fd = up_fd(a);
    if (fd < 0)
        return;
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    m.msg_hdr.msg_iov = iov;
    m.msg_hdr.msg_iovlen = count;
    bool ok = true;
    send_all(fd, &m, 1, &ok);
    if (ok)
        up_frames.fetch_add(1, std::memory_order_relaxed);
}

/* Queues a frame of one piece; false when it does not fit the queue. */
bool queue_frame(adapter *a, nd_packet *packet, const struct iovec *pieces, uint32_t count)
{
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; i++)
        length += (uint32_t)pieces[i].iov_len;
    if (length > kQueuedFrame)
        return false;
    if (!queue_up) {
        queue_up.reset(new (std::nothrow) up_queue);
        if (!queue_up)
            return false;
    }
    up_queue &u = *queue_up;
    if (u.count == NDL_BATCH)
        flush_up();
    const uint32_t i = u.count++;
    uint32_t at = 0;
    for (uint32_t k = 0; k < count; k++) {
        memcpy(u.frame[i] + at, pieces[k].iov_base, pieces[k].iov_len);
        at += (uint32_t)pieces[k].iov_len;
    }
    u.a[i] = a;
    u.length[i] = length;
    header_of(packet, &u.header[i]);
    return true;
}

/* ------------------------------------------------------- coalescing -- */

/* Frames written up in a batch are joined into super-frames where they
 * continue one another (linux_join.cc); any frame that does not, and the
 * batch's end, first writes what is pending. */
thread_local std::unique_ptr<joined> pending_up;

/* Writes what is pending: one segment as it came, several as a super-frame
 * with a partial checksum for the stack (or whoever sends it on) to finish. */
void write_pending()
{
    joined *j = pending_up.get();
    if (!j || !j->a)
        return;
    adapter *a = j->a;
    j->a = nullptr;
    vnet_header h;
    join_finish(j, &h);
    struct iovec iov[2] = {{&h, kHeader}, {j->frame, j->length}};
    write_now(a, iov, 2);
}

/* Takes the frame into the pending super-frame; false when it is not one
 * to join (what was pending has then been written). */
bool join_up(adapter *a, nd_packet *packet)
{
    nd_buffer *b = nd_packet_first_buffer(packet);
    if (!b || nd_buffer_next(b))
        return false;
    void *address = nullptr;
    uint32_t length = 0;
    nd_buffer_query(b, &address, &length);
    const uint8_t *f = static_cast<const uint8_t *>(address);
    if (!pending_up) {
        pending_up.reset(new (std::nothrow) joined);
        if (!pending_up)
            return false;
    }
    joined &j = *pending_up;
    const nd_offload &o = nd_packet_oob(packet)->offload;
    if (j.a == a && join_more(&j, f, length, o))
        return true;
    write_pending();
    if (!join_start(&j, f, length, o))
        return false;
    j.a = a;
    return true;
}

} // namespace

void end_up_batch()
{
    write_pending();
    flush_up();
}

void write_up(adapter *a, nd_packet *packet)
{
    if (a->upper_fds[0] < 0)
        return;
    const bool batched = in_batch();
    if (a->upper_vnet && batched && join_up(a, packet))
        return;
    struct iovec iov[kMaxIov];
    vnet_header header;
    const uint32_t front = a->upper_vnet ? 1 : 0;
    uint32_t pieces = gather(packet, iov + front, kMaxIov - front);
    if (pieces == 0)
        return;
    if (batched && queue_frame(a, packet, iov + front, pieces))
        return;
    if (front) {
        header_of(packet, &header);
        iov[0].iov_base = &header;
        iov[0].iov_len = kHeader;
    }
    write_now(a, iov, pieces + front);
}

} // namespace ndl
