/*
 * linux_io.cc - frames of the Linux backend's lower side: what is received
 * on each lower adapter (a turn of a worker, linux_workers.cc) and the
 * batches of sends; the interface calls that carry frames.  The upper
 * devices' frames are in linux_upper_io.cc.
 *
 * Receive: each turn takes up to NDL_BATCH frames from the queue's receive
 * ring; each goes to the protocol as a whole packet over its ring slot
 * (the driver copies it), or as a lookahead that holds the whole frame to
 * a protocol without a packet handler; then one receive completion ends
 * the batch and the slots go back to the kernel.
 *
 * Offloads: the packet sockets pass a virtio-net header in front of every
 * frame, so that super-frames and partial checksums cross whole; the header
 * becomes the packet's offload state (its out-of-band block) and is made
 * again from it on the way out.  A frame that does not fit is dropped,
 * counted and reported once.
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

#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::atomic<uint64_t> rx_dropped{0}, tx_failed{0};
std::atomic<bool> told_too_long{false};

} // namespace

thread_local int lane = 0;
std::atomic<uint64_t> up_frames{0}, down_frames{0};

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

void too_long(const std::string &where, uint32_t slot)
{
    rx_dropped.fetch_add(1, std::memory_order_relaxed);
    if (!told_too_long.exchange(true))
        fprintf(stderr,
                "ndis linux: a frame on %s was longer than its %u-byte slot and was dropped "
                "(counted as dropped; reported once)\n",
                where.c_str(), slot);
}

bool in_batch()
{
    return batch.depth > 0;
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

uint32_t send_all(int fd, struct mmsghdr *msgs, uint32_t n, bool *ok)
{
    uint32_t sent = 0;
    int tries = 0;
    while (sent < n) {
        if (msgs[sent].msg_hdr.msg_iovlen == 0) {
            ok[sent++] = false;
            continue;
        }
        uint32_t run = 1;
        while (sent + run < n && msgs[sent + run].msg_hdr.msg_iovlen != 0)
            run++;
        int r = sendmmsg(fd, msgs + sent, run, 0);
        if (r > 0) {
            sent += (uint32_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == ENOBUFS) && tries++ < 100) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        /* a frame the interface refuses: skip it, send the rest */
        ok[sent] = false;
        sent++;
    }
    return sent;
}

namespace
{

/* The packets that carry received frames to the protocol, one batch's
 * worth per adapter queue, and the space a frame too long for its ring
 * slot is read into: used by the worker serving that queue only. */
struct lower_pools {
    nd_packet_pool *packets;
    nd_buffer_pool *buffers;
    std::vector<uint8_t> space;
};
lower_pools lowers[NDL_MAX_ADAPTERS][kQueues];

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
    for (uint32_t i = 0; i < n; i++)
        if (!ok[i])
            msgs[i].msg_hdr.msg_iovlen = 0;
    uint32_t sent = 0;
    if (a->binding.load() && a->packet_fds[0] >= 0)
        sent = send_all(a->packet_fds[0], msgs, n, ok);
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
    rx_ring &ring = a->lower_rings[q];
    const bool vnet = a->vnet;
    void *slots[NDL_BATCH];
    uint32_t n = 0, work = 0;
    const nd_protocol_chars &p = protocol();
    ring_frame f;
    while (n < NDL_BATCH && ring_take(&ring, &f)) {
        slots[n++] = f.slot;
        if (n == 1) {
            lane = q;
            batch_begin();
        }
        work++;
        /* our own sends, where the kernel cannot leave them out */
        if (f.outgoing)
            continue;
        vnet_header header;
        memset(&header, 0, sizeof header);
        uint8_t *frame = f.frame;
        uint32_t length = f.length;
        if (!f.whole) {
            /* a super-frame: whole on the socket's queue */
            if (l.space.size() < kSuperFrameMax)
                l.space.resize(kSuperFrameMax);
            ssize_t got = f.queued ? ring_read_queued(a->packet_fds[q], &header, l.space.data(),
                                                      kSuperFrameMax, vnet)
                                   : -2;
            if (got < 0) {
                too_long(a->lower, f.queued ? kSuperFrameMax : ring.slot_size);
                continue;
            }
            frame = l.space.data();
            length = (uint32_t)got;
        } else if (vnet && f.header) {
            memcpy(&header, f.header, sizeof header);
        }
        if (length < 14) {
            count_rx_drop();
            continue;
        }
        a->rx_frames.fetch_add(1, std::memory_order_relaxed);
        nd_offload offload;
        memset(&offload, 0, sizeof offload);
        if (vnet)
            offload_of(header, &offload);
        deliver(a, q, frame, length, offload);
        work += length / kFullFrame;
    }
    if (n == 0) {
        clear_error(a->packet_fds[q]);
        return 0;
    }
    *full = n == NDL_BATCH;
    if (p.receive_complete)
        p.receive_complete(a->context);
    batch_end();
    lane = 0;
    /* the driver has copied what it keeps */
    for (uint32_t i = 0; i < n; i++)
        ring_release(slots[i]);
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
