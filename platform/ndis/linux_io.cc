/*
 * linux_io.cc - frames of the Linux backend: what is received on each
 * lower adapter, what is read from each TAP device (each a turn of a
 * worker, linux_workers.cc), the batches of sends, the frames written up to
 * the TAP devices.
 *
 * Receive: recvmmsg takes up to NDL_BATCH frames; each goes to the
 * protocol as a whole packet over the receive slot (the driver copies it),
 * or as a lookahead that holds the whole frame to a protocol without a
 * packet handler; then one receive completion ends the batch.
 * TAP: up to NDL_BATCH frames are read, each into a block of its own under
 * a packet of the protocols above, and handed to the miniport's send
 * handler in one call.  The blocks are kept for the next reads.
 *
 * Offloads: both the packet sockets and the TAP devices pass a virtio-net
 * header in front of every frame, so that super-frames and partial
 * checksums cross whole; the header becomes the packet's offload state (its
 * out-of-band block) and is made again from it on the way out.  A frame
 * that does not fit its slot is dropped, counted and reported once.
 *
 * Sends: a packet sent on a thread that has a batch open is queued with
 * its chain as it is; when the batch ends the queued packets are written
 * with sendmmsg, one call per run of packets for the same adapter, and
 * then completed.  A send outside a batch is written at once.  Every
 * queued packet counts in its adapter's outstanding count until it is
 * completed, so a close can wait for the sends that are still on their
 * way.
 *
 * The batch is the calling thread's own; the adapter's io lock (shared)
 * keeps its socket open while a batch is written.
 */
#include "platform/ndis/linux_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace ndl
{

namespace
{

const uint32_t kMaxIov = 16;

struct queued {
    adapter *a;
    void *context;
    nd_packet *packet;
};

struct tx_batch {
    int depth = 0;
    uint32_t count = 0;
    queued entries[NDL_BATCH];
};

thread_local tx_batch batch;
/* The receive queue (lane) this thread serves: frames it writes up go to
 * the TAP queue of the same number, so that the stack sends their flow's
 * frames back on that queue. */
thread_local int lane = 0;

int up_fd(const adapter *a)
{
    int fd = a->tap_fds[lane];
    return fd >= 0 ? fd : a->tap_fds[0];
}

std::atomic<uint64_t> rx_dropped{0}, tx_failed{0}, up_frames{0}, down_frames{0};
std::atomic<bool> told_too_long{false};

const uint32_t kHeader = sizeof(vnet_header);
/* A turn's work is counted in frames, a super-frame as the full-sized
 * frames it carries. */
const uint32_t kFullFrame = 1514;

void offload_of(const vnet_header &h, nd_offload *o)
{
    o->flags = (uint8_t)(((h.flags & kVnetNeedsCsum) ? ND_OFFLOAD_CSUM_PARTIAL : 0) |
                         ((h.flags & kVnetDataValid) ? ND_OFFLOAD_CSUM_VALID : 0));
    o->gso_type = h.gso_type;
    o->hdr_len = h.hdr_len;
    o->gso_size = h.gso_size;
    o->csum_start = h.csum_start;
    o->csum_offset = h.csum_offset;
}

/* The header that sends a packet on with its offload state; what was
 * checked on the way in is checked again by whoever gets it. */
void header_of(nd_packet *packet, vnet_header *h)
{
    const nd_offload &o = nd_packet_oob(packet)->offload;
    memset(h, 0, sizeof *h);
    if (o.flags & ND_OFFLOAD_CSUM_PARTIAL) {
        h->flags = kVnetNeedsCsum;
        h->csum_start = o.csum_start;
        h->csum_offset = o.csum_offset;
    }
    if (o.gso_type != ND_GSO_NONE) {
        h->gso_type = o.gso_type;
        h->hdr_len = o.hdr_len;
        h->gso_size = o.gso_size;
    }
}

/* A frame longer than its slot: counted, and reported the first time. */
void too_long(const std::string &where, uint32_t slot)
{
    rx_dropped.fetch_add(1, std::memory_order_relaxed);
    if (!told_too_long.exchange(true))
        fprintf(stderr,
                "ndis linux: a frame on %s was longer than its %u-byte slot and was dropped "
                "(counted as dropped; reported once)\n",
                where.c_str(), slot);
}

/* The packets of the protocols above that each TAP's reader makes: a pool
 * pair per reader, so that readers never wait on each other's lock.  Made
 * once, kept until the process ends; only the reader of that adapter and
 * the host's thread before it starts touch an adapter's pair. */
struct upper_pools {
    nd_packet_pool *packets;
    nd_buffer_pool *buffers;
    /* blocks of block_size bytes, kept for the next reads */
    std::mutex block_lock;
    std::vector<uint8_t *> blocks;
    uint32_t block_size;
};
upper_pools uppers[NDL_MAX_ADAPTERS];
const size_t kKeptBlocks = NDL_BATCH;

/* The packets that carry received frames to the protocol, one batch's
 * worth per adapter, and the slots the frames are received into: used by
 * the worker serving the adapter's packet socket only. */
struct lower_pools {
    nd_packet_pool *packets;
    nd_buffer_pool *buffers;
    std::vector<uint8_t> space;
};
lower_pools lowers[NDL_MAX_ADAPTERS][kQueues];
/* The most receive space a queue of a lower interface takes. */
const size_t kReceiveSpace = 1u << 20;

bool make_upper_pools(const adapter *a)
{
    if (a->index < 0 || a->index >= NDL_MAX_ADAPTERS)
        return false;
    upper_pools &u = uppers[a->index];
    if (!u.packets && nd_packet_pool_create(&u.packets, 1024, 65536, 16) != ND_STATUS_SUCCESS)
        return false;
    if (!u.buffers && nd_buffer_pool_create(&u.buffers, 16384) != ND_STATUS_SUCCESS)
        return false;
    const uint32_t size = a->tap_vnet ? kSuperFrameMax : a->mtu + 64 < 2048 ? 2048 : a->mtu + 64;
    std::lock_guard<std::mutex> g(u.block_lock);
    if (u.block_size != size) {
        for (uint8_t *b : u.blocks)
            free(b);
        u.blocks.clear();
        u.block_size = size;
    }
    return true;
}

bool make_lower_pools(const adapter *a, int q)
{
    if (a->index < 0 || a->index >= NDL_MAX_ADAPTERS)
        return false;
    lower_pools &l = lowers[a->index][q];
    if (!l.packets && nd_packet_pool_create(&l.packets, NDL_BATCH, 0, 8) != ND_STATUS_SUCCESS)
        return false;
    if (!l.buffers && nd_buffer_pool_create(&l.buffers, NDL_BATCH) != ND_STATUS_SUCCESS)
        return false;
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
    return static_cast<uint8_t *>(malloc(u.block_size));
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

uint32_t gather(nd_packet *packet, struct iovec *iov, uint32_t max)
{
    uint32_t n = 0;
    for (nd_buffer *b = nd_packet_first_buffer(packet); b; b = nd_buffer_next(b)) {
        void *address = nullptr;
        uint32_t length = 0;
        nd_buffer_query(b, &address, &length);
        if (length == 0)
            continue;
        if (n == max)
            return 0; /* too many pieces */
        iov[n].iov_base = address;
        iov[n].iov_len = length;
        n++;
    }
    return n;
}

void complete(const queued &q, nd_status status)
{
    nd_packet_oob(q.packet)->status = status;
    const nd_protocol_chars &p = protocol();
    if (p.send_complete)
        p.send_complete(q.context, q.packet, status);
    q.a->outstanding.fetch_sub(1);
}

/* Writes n queued packets, all for one adapter, and completes them. */
void write_run(const queued *entries, uint32_t n)
{
    adapter *a = entries[0].a;
    struct mmsghdr msgs[NDL_BATCH];
    struct iovec iov[NDL_BATCH][kMaxIov];
    vnet_header headers[NDL_BATCH];
    bool ok[NDL_BATCH];
    memset(msgs, 0, sizeof(msgs[0]) * n);
    std::shared_lock<std::shared_mutex> g(a->io_lock);
    const uint32_t front = a->vnet ? 1 : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t pieces = gather(entries[i].packet, iov[i] + front, kMaxIov - front);
        ok[i] = pieces > 0;
        if (front) {
            header_of(entries[i].packet, &headers[i]);
            iov[i][0].iov_base = &headers[i];
            iov[i][0].iov_len = kHeader;
        }
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = pieces ? pieces + front : 0;
    }
    uint32_t sent = 0;
    {
        if (a->binding.load() && a->packet_fds[0] >= 0) {
            int tries = 0;
            while (sent < n) {
                int r = sendmmsg(a->packet_fds[0], msgs + sent, n - sent, 0);
                if (r > 0) {
                    sent += (uint32_t)r;
                    continue;
                }
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0 && (errno == EAGAIN || errno == ENOBUFS) && tries++ < 100) {
                    struct pollfd p = {a->packet_fds[0], POLLOUT, 0};
                    poll(&p, 1, 10);
                    continue;
                }
                /* a frame the interface refuses: skip it, send the rest */
                ok[sent] = false;
                sent++;
            }
        }
    }
    g.unlock();
    for (uint32_t i = 0; i < n; i++) {
        bool good = i < sent && ok[i];
        if (good)
            a->tx_frames.fetch_add(1, std::memory_order_relaxed);
        else
            tx_failed.fetch_add(1, std::memory_order_relaxed);
        complete(entries[i], good ? ND_STATUS_SUCCESS : ND_STATUS_FAILURE);
    }
}

/* Writes what the batch holds, run by run.  Completions may send again:
 * what they queue lands in the emptied batch and is written next. */
void flush()
{
    while (batch.count) {
        queued work[NDL_BATCH];
        uint32_t total = batch.count;
        memcpy(work, batch.entries, sizeof(queued) * total);
        batch.count = 0;
        uint32_t start = 0;
        while (start < total) {
            uint32_t end = start + 1;
            while (end < total && work[end].a == work[start].a)
                end++;
            write_run(work + start, end - start);
            start = end;
        }
    }
}

} // namespace

void batch_begin()
{
    batch.depth++;
}

void batch_end()
{
    if (batch.depth == 1) {
        end_up_batch();
        flush();
    }
    batch.depth--;
}

void queue_send(adapter *a, nd_packet *packet)
{
    a->outstanding.fetch_add(1);
    queued q = {a, a->context, packet};
    if (batch.count == NDL_BATCH)
        flush();
    batch.entries[batch.count++] = q;
    if (batch.depth == 0) {
        batch.depth = 1;
        flush();
        batch.depth = 0;
    }
}

void count_rx_drop()
{
    rx_dropped.fetch_add(1, std::memory_order_relaxed);
}

void stats(ndl_stats *out)
{
    memset(out, 0, sizeof *out);
    for (int i = 0; i < count(); i++) {
        out->rx_frames += at(i)->rx_frames.load();
        out->tx_frames += at(i)->tx_frames.load();
    }
    out->rx_dropped = rx_dropped.load();
    out->tx_failed = tx_failed.load();
    out->up_frames = up_frames.load();
    out->down_frames = down_frames.load();
}

/* ------------------------------------------------------------ receive -- */

namespace
{

struct receive_context {
    const uint8_t *frame;
    uint32_t length;
    nd_packet *packet; /* the frame as a packet, when one could be had */
};


/* The frame as a packet of the adapter's receive pools, with its offload
 * state; nullptr when none is left (the frame then goes as a lookahead and
 * loses the state, which only a frame that has none can afford). */
nd_packet *received_packet(adapter *a, int q, uint8_t *frame, uint32_t length,
                           const nd_offload &offload)
{
    lower_pools &l = lowers[a->index][q];
    nd_status st;
    nd_packet *p = nd_packet_alloc(l.packets, &st);
    if (!p)
        return nullptr;
    nd_buffer *b = nd_buffer_alloc(l.buffers, &st, frame, length);
    if (!b) {
        nd_packet_free(p);
        return nullptr;
    }
    nd_packet_chain_back(p, b);
    nd_oob *oob = nd_packet_oob(p);
    oob->header_size = 14;
    oob->status = ND_STATUS_SUCCESS;
    oob->offload = offload;
    return p;
}

void release_received(nd_packet *p)
{
    while (nd_buffer *b = nd_packet_unchain_front(p))
        nd_buffer_free(b);
    nd_packet_free(p);
}

void deliver(adapter *a, int q, uint8_t *frame, uint32_t length, const nd_offload &offload)
{
    const nd_protocol_chars &p = protocol();
    nd_packet *packet = received_packet(a, q, frame, length, offload);
    if (!packet && (offload.flags || offload.gso_type)) {
        count_rx_drop();
        return;
    }
    if (packet && p.receive_packet) {
        p.receive_packet(a->context, packet);
    } else if (p.receive) {
        receive_context rc = {frame, length, packet};
        p.receive(a->context, &rc, frame, 14, frame + 14, length - 14, length - 14);
    }
    if (packet)
        release_received(packet);
}

} // namespace

void serve_link(adapter *a)
{
    bool running = a->link_up;
    if (read_link_events(a, &running) && running != a->link_up) {
        a->link_up = running;
        const nd_protocol_chars &p = protocol();
        if (p.status)
            p.status(a->context, running ? ND_STATUS_MEDIA_CONNECT : ND_STATUS_MEDIA_DISCONNECT,
                     nullptr, 0);
        if (p.status_complete)
            p.status_complete(a->context);
    }
}

uint32_t serve_lower(adapter *a, int q, bool *full)
{
    *full = false;
    lower_pools &l = lowers[a->index][q];
    const uint32_t slot = a->slot_size;
    const uint32_t front = a->vnet ? kHeader : 0;
    /* super-frame slots are many times a frame's: fewer of them a call
     * keep the receive space (resident once used) within kReceiveSpace */
    const uint32_t count = (uint32_t)std::clamp<size_t>(kReceiveSpace / slot, 1, NDL_BATCH);
    if (l.space.size() < (size_t)slot * count)
        l.space.resize((size_t)slot * count);
    struct mmsghdr msgs[NDL_BATCH];
    struct iovec iov[NDL_BATCH][2];
    vnet_header headers[NDL_BATCH];
    struct sockaddr_ll from[NDL_BATCH];
    for (uint32_t i = 0; i < count; i++) {
        iov[i][0].iov_base = &headers[i];
        iov[i][0].iov_len = front;
        iov[i][1].iov_base = l.space.data() + (size_t)i * slot;
        iov[i][1].iov_len = slot;
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = front ? iov[i] : iov[i] + 1;
        msgs[i].msg_hdr.msg_iovlen = front ? 2 : 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = recvmmsg(a->packet_fds[q], msgs, count, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0)
        return 0;
    *full = n == (int)count;
    uint32_t work = (uint32_t)n;
    const nd_protocol_chars &p = protocol();
    lane = q;
    batch_begin();
    for (int i = 0; i < n; i++) {
        uint32_t got = msgs[i].msg_len;
        /* our own sends, where the kernel cannot leave them out */
        if (from[i].sll_pkttype == PACKET_OUTGOING)
            continue;
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || got > front + slot) {
            too_long(a->lower, slot);
            continue;
        }
        if (got < front + 14) {
            count_rx_drop();
            continue;
        }
        a->rx_frames.fetch_add(1, std::memory_order_relaxed);
        nd_offload offload;
        memset(&offload, 0, sizeof offload);
        if (front)
            offload_of(headers[i], &offload);
        deliver(a, q, static_cast<uint8_t *>(iov[i][1].iov_base), got - front, offload);
        work += (got - front) / kFullFrame;
    }
    if (p.receive_complete)
        p.receive_complete(a->context);
    batch_end();
    lane = 0;
    return work;
}

void start_receiver(adapter *a)
{
    for (int q = 0; q < kQueues; q++) {
        if (a->packet_fds[q] < 0)
            continue;
        if (!make_lower_pools(a, q))
            fprintf(stderr, "ndis linux: no receive packets for %s: frames go as lookaheads\n",
                    a->lower.c_str());
        if (!watch(a, kSourceLower, q, a->packet_fds[q]))
            fprintf(stderr, "ndis linux: nothing is received on %s\n", a->lower.c_str());
    }
    if (a->link_fd >= 0)
        watch(a, kSourceLink, 0, a->link_fd);
}

void stop_receiver(adapter *a)
{
    unwatch(a, kSourceLink, 0);
    for (int q = 0; q < kQueues; q++)
        unwatch(a, kSourceLower, q);
}

/* ---------------------------------------------------------------- TAP -- */

void free_upper_packet(nd_packet *packet)
{
    uint8_t *block = nullptr;
    uint32_t *proto = nd_packet_proto_area(packet);
    memcpy(&block, proto, sizeof block);
    uint32_t index = proto[2];
    while (nd_buffer *b = nd_packet_unchain_front(packet))
        nd_buffer_free(b);
    if (index < NDL_MAX_ADAPTERS)
        give_block(uppers[index], block);
    else
        free(block);
    nd_packet_free(packet);
}

namespace
{

nd_packet *upper_packet(adapter *a, uint8_t *block, uint32_t length, const vnet_header *header)
{
    nd_status st;
    nd_packet *p = nd_packet_alloc(uppers[a->index].packets, &st);
    if (!p)
        return nullptr;
    nd_buffer *b = nd_buffer_alloc(uppers[a->index].buffers, &st, block, length);
    if (!b) {
        nd_packet_free(p);
        return nullptr;
    }
    uint32_t *proto = nd_packet_proto_area(p);
    memcpy(proto, &block, sizeof block);
    proto[2] = (uint32_t)a->index;
    nd_packet_chain_back(p, b);
    nd_packet_oob(p)->header_size = 14;
    if (header)
        offload_of(*header, &nd_packet_oob(p)->offload);
    return p;
}

} // namespace

uint32_t serve_tap(adapter *a, int q, bool *full)
{
    *full = false;
    upper_pools &u = uppers[a->index];
    const uint32_t slot = u.block_size;
    const uint32_t front = a->tap_vnet ? kHeader : 0;
    const nd_miniport_chars &m = miniport_chars();
    nd_packet *packets[NDL_BATCH];
    uint32_t n = 0, work = 0;
    while (n < NDL_BATCH) {
        uint8_t *block = take_block(u);
        if (!block)
            break;
        vnet_header header;
        struct iovec iov[2] = {{&header, front}, {block, slot}};
        ssize_t got = readv(a->tap_fds[q], front ? iov : iov + 1, front ? 2 : 1);
        if (got < (ssize_t)(front + 14) || got >= (ssize_t)(front + slot)) {
            give_block(u, block);
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                fprintf(stderr, "ndis linux: read %s: %s\n", a->tap.c_str(), strerror(errno));
            if (got < 0)
                break;
            if (got >= (ssize_t)(front + slot))
                too_long(a->tap, slot);
            continue;
        }
        nd_packet *p = upper_packet(a, block, (uint32_t)got - front, front ? &header : nullptr);
        if (!p) {
            give_block(u, block);
            break;
        }
        packets[n++] = p;
        work += 1 + (uint32_t)(got - front) / kFullFrame;
    }
    if (n == 0)
        return 0;
    *full = n == NDL_BATCH;
    down_frames.fetch_add(n, std::memory_order_relaxed);
    batch_begin();
    if (m.send_packets)
        m.send_packets(a->mp_context, packets, n);
    batch_end();
    return work;
}

void start_tap_reader(adapter *a)
{
    if (!make_upper_pools(a)) {
        fprintf(stderr, "ndis linux: no packet pools for %s\n", a->tap.c_str());
        return;
    }
    for (int q = 0; q < kQueues; q++)
        if (a->tap_fds[q] >= 0 && !watch(a, kSourceTap, q, a->tap_fds[q]))
            fprintf(stderr, "ndis linux: nothing is read from %s\n", a->tap.c_str());
}

void stop_tap_reader(adapter *a)
{
    for (int q = 0; q < kQueues; q++)
        unwatch(a, kSourceTap, q);
    /* every packet of the reader has completed by now: its blocks go */
    if (a->index >= 0 && a->index < NDL_MAX_ADAPTERS) {
        upper_pools &u = uppers[a->index];
        std::lock_guard<std::mutex> g(u.block_lock);
        for (uint8_t *b : u.blocks)
            free(b);
        u.blocks.clear();
    }
}

namespace
{

bool write_tap(adapter *a, struct iovec *iov, int count)
{
    for (int tries = 0; tries < 3; tries++) {
        ssize_t r = writev(up_fd(a), iov, count);
        if (r >= 0) {
            up_frames.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (errno != EINTR && errno != EAGAIN)
            return false;
    }
    return false;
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
    if (a->tap_fds[0] >= 0)
        write_tap(a, iov, 2);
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
}

void write_up(adapter *a, nd_packet *packet)
{
    if (a->tap_vnet && batch.depth > 0 && join_up(a, packet))
        return;
    struct iovec iov[kMaxIov];
    vnet_header header;
    const uint32_t front = a->tap_vnet ? 1 : 0;
    uint32_t pieces = gather(packet, iov + front, kMaxIov - front);
    if (pieces == 0 || a->tap_fds[0] < 0)
        return;
    if (front) {
        header_of(packet, &header);
        iov[0].iov_base = &header;
        iov[0].iov_len = kHeader;
    }
    write_tap(a, iov, (int)(pieces + front));
}

} // namespace ndl

/* -------------------------------------------------- the interface calls -- */

uint32_t nd_receive_lane(void)
{
    return (uint32_t)ndl::lane;
}

nd_packet *nd_get_received_packet(nd_handle, void *receive_context)
{
    const ndl::receive_context *rc = static_cast<const ndl::receive_context *>(receive_context);
    return rc ? rc->packet : nullptr;
}

void nd_transfer_data(nd_status *status, nd_handle binding, void *receive_context, uint32_t offset,
                      uint32_t count, nd_packet *packet, uint32_t *bytes_transferred)
{
    *bytes_transferred = 0;
    const ndl::receive_context *rc = static_cast<const ndl::receive_context *>(receive_context);
    if (!rc || !ndl::by_binding(binding) || !packet || rc->length < 14) {
        *status = ND_STATUS_FAILURE;
        return;
    }
    uint32_t rest = rc->length - 14;
    uint32_t from = offset < rest ? offset : rest;
    uint32_t n = count < rest - from ? count : rest - from;
    uint32_t done = 0;
    for (nd_buffer *b = nd_packet_first_buffer(packet); b && done < n; b = nd_buffer_next(b)) {
        void *address = nullptr;
        uint32_t length = 0;
        nd_buffer_query(b, &address, &length);
        uint32_t k = n - done < length ? n - done : length;
        memcpy(address, rc->frame + 14 + from + done, k);
        done += k;
    }
    *bytes_transferred = done;
    *status = ND_STATUS_SUCCESS;
}

uint32_t nd_send_packets(nd_handle binding, nd_packet **packets, uint32_t count)
{
    ndl::adapter *a = ndl::by_binding(binding);
    if (!a || !packets) {
        for (uint32_t i = 0; packets && i < count; i++)
            if (packets[i])
                nd_packet_oob(packets[i])->status = ND_STATUS_INVALID_HANDLE;
        return 0;
    }
    for (uint32_t i = 0; i < count; i++)
        ndl::queue_send(a, packets[i]);
    return count;
}

void nd_send(nd_status *status, nd_handle binding, nd_packet *packet)
{
    ndl::adapter *a = ndl::by_binding(binding);
    if (!a || !packet) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    /* queued like the rest; its completion comes with the batch's end */
    nd_packet_oob(packet)->status = ND_STATUS_PENDING;
    *status = ND_STATUS_PENDING;
    ndl::queue_send(a, packet);
}

uint32_t nd_indicate_receive(nd_handle miniport, nd_packet **packets, uint32_t count)
{
    ndl::adapter *a = ndl::by_miniport(miniport);
    if (!a || !packets)
        return 0;
    const nd_miniport_chars &m = ndl::miniport_chars();
    for (uint32_t i = 0; i < count; i++) {
        ndl::write_up(a, packets[i]);
        if (m.return_packet)
            m.return_packet(a->mp_context, packets[i]);
    }
    return count;
}

void nd_m_send_complete(nd_handle, nd_packet *packet, nd_status)
{
    if (packet)
        ndl::free_upper_packet(packet);
}

void nd_m_transfer_data_complete(nd_handle, nd_packet *, nd_status, uint32_t)
{
    /* the protocols above of this backend never ask for transfers */
}
