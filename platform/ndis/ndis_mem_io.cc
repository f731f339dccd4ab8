/*
 * ndis_mem_io.cc - the in-memory backend's traffic across the driver:
 * frames injected from below (receive, receive packet, transfer), frames
 * sent from above and their completion, requests both ways, status
 * indications and PnP events.
 *
 * The lower adapters' frames stay the test's: a receive context points at
 * the frame for the length of the receive handler, and a transfer that
 * pends keeps a copy of what it is to deliver.  Packets of the protocols
 * above come from pools of this file; their memory is one block whose
 * address is kept in the packet's protocol area (the allocating protocol's
 * own area), and they are freed when the driver completes them.
 *
 * One mutex (io_lock) guards the state below; handlers are called without
 * it.
 */
#include "platform/ndis/ndis_mem.h"
#include "platform/ndis/ndis_mem_internal.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace
{

// Lives on ndm_receive's stack, and its address is the context the receive handler gets, so it
// must not be used once that handler has returned. frame borrows the caller's vector.
struct receive_context {
    nd_handle binding;
    const uint8_t *frame;
    uint32_t length;
    uint32_t header_length;
    nd_packet *packet; /* with_packet, else nullptr */
};

// packet stays the driver's and is only borrowed until ndm_complete_transfers hands it back. data
// is owned here because the frame may be gone by then.
struct pending_transfer {
    nd_handle binding;
    nd_packet *packet;
    std::vector<uint8_t> data; /* what the transfer is to copy */
};

// Holds no answer: it is looked up when the request completes, so an ndm_set_answer made while the
// request pends still takes effect.
struct pending_request {
    nd_handle binding;
    nd_request *request;
};

// A query gets both members; other request types use only status.
struct answer {
    std::vector<uint8_t> data;
    nd_status status;
};

std::mutex io_lock; /* guards everything below */
std::deque<pending_transfer> transfers;
std::deque<pending_request> requests;
std::map<uint32_t, answer> answers;
// Packets handed to the driver and not yet completed. Membership decides whether a completion may
// free a packet.
std::set<nd_packet *> upper_packets;
// The pointers are borrowed: a caller's request must outlive its completion or a reset. There is
// one slot per miniport.
std::map<nd_handle, ndm_upper_request *> upper_requests; /* by miniport */

/* Made once and kept for the process. */
nd_packet_pool *upper_pool;
nd_buffer_pool *upper_buffers;
nd_packet_pool *lower_pool; /* the lower adapters' indicated packets */

// Call with io_lock held. Pools that exist are kept and a failed create leaves its pointer null,
// so a later call makes just what is still missing.
bool make_pools()
{
    // 64 descriptors at once, growing on demand to 64 + 1048576. The 8-byte protocol area has to
    // hold the block pointer that make_packet stores.
    if (!upper_pool && nd_packet_pool_create(&upper_pool, 64, 1u << 20, 8) != ND_STATUS_SUCCESS)
        return false;
    if (!lower_pool && nd_packet_pool_create(&lower_pool, 4, 64, 8) != ND_STATUS_SUCCESS)
        return false;
    // Buffer pools do not grow. These 65536 descriptors serve both packet pools, and a split
    // packet takes two of them.
    if (!upper_buffers && nd_buffer_pool_create(&upper_buffers, 1u << 16) != ND_STATUS_SUCCESS)
        return false;
    return true;
}

/* A packet over a copy of frame, two buffers split at split (one when split
 * is 0 or not inside the frame). */
nd_packet *make_packet(nd_packet_pool *pool, const std::vector<uint8_t> &frame, uint32_t split)
{
    nd_status st;
    nd_packet *p = nd_packet_alloc(pool, &st);
    if (!p)
        return nullptr;
    uint8_t *block = new uint8_t[frame.size() ? frame.size() : 1];
    if (!frame.empty())
        memcpy(block, frame.data(), frame.size());
    // Stores the pointer itself, not the frame's bytes. memcpy is used because the area is an
    // array of 32-bit words; free_packet reads it back the same way.
    memcpy(nd_packet_proto_area(p), &block, sizeof block);
    uint32_t length = (uint32_t)frame.size();
    // A 60-byte frame split at 14 gives buffers of 14 and 46 bytes; split at 0 or at 60 it gives
    // one of 60. An empty frame gets one buffer of length 0.
    if (split == 0 || split >= length) {
        nd_packet_chain_back(p, nd_buffer_alloc(upper_buffers, &st, block, length));
    } else {
        nd_packet_chain_back(p, nd_buffer_alloc(upper_buffers, &st, block, split));
        nd_packet_chain_back(p, nd_buffer_alloc(upper_buffers, &st, block + split, length - split));
    }
    return p;
}

// Takes no io_lock, so it works both for callers that hold it and for those that do not; the pools
// have their own mutexes.
void free_packet(nd_packet *p)
{
    uint8_t *block = nullptr;
    // Fetch the block's address first: after nd_packet_free the descriptor may already belong to
    // another allocation.
    memcpy(&block, nd_packet_proto_area(p), sizeof block);
    while (nd_buffer *b = nd_packet_unchain_front(p))
        nd_buffer_free(b);
    delete[] block;
    nd_packet_free(p);
}

/* Copies data into packet's chain from its start. */
uint32_t copy_into(nd_packet *packet, const std::vector<uint8_t> &data)
{
    // The result can be less than the data when the chain is short: 100 bytes into buffers of 64
    // and 20 give 84.
    uint32_t done = 0;
    for (nd_buffer *b = nd_packet_first_buffer(packet); b && done < data.size();
         b = nd_buffer_next(b)) {
        void *address = nullptr;
        uint32_t length = 0;
        nd_buffer_query(b, &address, &length);
        uint32_t n = (uint32_t)data.size() - done;
        if (n > length)
            n = length;
        // A zero-length buffer may have a null address, so it is skipped.
        if (n)
            memcpy(address, data.data() + done, n);
        done += n;
    }
    return done;
}

// Takes io_lock itself, so callers must not hold it. An oid without an answer leaves the request's
// byte counts untouched.
nd_status answer_request(nd_request *r)
{
    std::lock_guard<std::mutex> g(io_lock);
    auto it = answers.find(r->oid);
    if (it == answers.end())
        return ND_STATUS_NOT_SUPPORTED;
    const answer &a = it->second;
    if (r->type == ND_REQUEST_QUERY) {
        // Nothing is copied in part: a 4-byte buffer for a 6-byte answer gets bytes_done 0 and
        // bytes_needed 6, so the driver can retry with enough room.
        if (r->length < a.data.size()) {
            r->bytes_done = 0;
            r->bytes_needed = (uint32_t)a.data.size();
            return ND_STATUS_INVALID_LENGTH;
        }
        if (!a.data.empty())
            memcpy(r->buffer, a.data.data(), a.data.size());
        r->bytes_done = (uint32_t)a.data.size();
        r->bytes_needed = 0;
        return a.status;
    }
    // Any type but a query counts as having consumed its whole buffer; the answer's data is
    // ignored.
    r->bytes_done = r->length;
    r->bytes_needed = 0;
    return a.status;
}

/* Finishes the outstanding request from above of a miniport. */
void finish_upper(nd_handle miniport, nd_status status)
{
    std::lock_guard<std::mutex> g(io_lock);
    auto it = upper_requests.find(miniport);
    // Also reached when the request already finished synchronously or a reset dropped it. The
    // completion is reported and otherwise ignored.
    if (it == upper_requests.end()) {
        fprintf(stderr, "ndis mem: completion of a request that miniport %u does not have\n",
                miniport);
        return;
    }
    it->second->status = status;
    it->second->done = true;
    upper_requests.erase(it);
}

} // namespace

// Pending transfers and requests are dropped without calling the driver's completion handlers, and
// upper requests keep done false. The pools stay for the next run.
void ndm_internal::reset_io_state()
{
    std::lock_guard<std::mutex> g(io_lock);
    transfers.clear();
    requests.clear();
    answers.clear();
    for (nd_packet *p : upper_packets)
        free_packet(p);
    upper_packets.clear();
    upper_requests.clear();
}

/* -------------------------------------------------- frames from below -- */

nd_status ndm_receive(nd_handle binding, const std::vector<uint8_t> &frame,
                      uint32_t lookahead_length, bool with_packet)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = ndm_internal::binding_context(binding);
    if (!e.protocol.receive || !context)
        return ND_STATUS_INVALID_HANDLE;
    receive_context rc;
    rc.binding = binding;
    rc.frame = frame.data();
    rc.length = (uint32_t)frame.size();
    // A frame shorter than 14 bytes is all header: 10 bytes give a header of 10 and a rest of 0.
    rc.header_length = rc.length < 14 ? rc.length : 14;
    rc.packet = nullptr;
    uint32_t rest = rc.length - rc.header_length;
    // The lookahead never runs past the frame: with 60 bytes the rest is 46, so a request for 100
    // is cut to 46.
    if (lookahead_length > rest)
        lookahead_length = rest;
    if (with_packet) {
        std::lock_guard<std::mutex> g(io_lock);
        if (!make_pools())
            return ND_STATUS_RESOURCES;
        // If no descriptor is left this is nullptr, and the frame is still indicated, just without
        // a packet.
        rc.packet = make_packet(lower_pool, frame, 14);
    }
    // io_lock is free again here, as it must be: the handler may call nd_transfer_data, which
    // takes the lock when the transfer pends.
    nd_status status = e.protocol.receive(context, &rc, rc.frame, rc.header_length,
                                          rc.frame + rc.header_length, lookahead_length, rest);
    // The packet goes as soon as the handler returns, whatever its status.
    if (rc.packet)
        free_packet(rc.packet);
    return status;
}

// Returns the handler's own result, or -1 when there is no handler, no open binding or no packet
// to be had.
int ndm_receive_packet(nd_handle binding, const std::vector<uint8_t> &frame)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = ndm_internal::binding_context(binding);
    if (!e.protocol.receive_packet || !context)
        return -1;
    nd_packet *p;
    {
        // The inner block ends the lock before the handler runs.
        std::lock_guard<std::mutex> g(io_lock);
        if (!make_pools())
            return -1;
        p = make_packet(lower_pool, frame, 14);
    }
    if (!p)
        return -1;
    nd_packet_oob(p)->header_size = 14;
    int kept = e.protocol.receive_packet(context, p);
    // kept is only passed on to the caller; the packet and its data are freed whatever its value.
    free_packet(p);
    return kept;
}

void ndm_receive_complete(nd_handle binding)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = ndm_internal::binding_context(binding);
    if (e.protocol.receive_complete && context)
        e.protocol.receive_complete(context);
}

namespace
{
// One value per thread, so threads injecting frames at the same time do not change each other's
// lane.
thread_local uint32_t lane = 0;
}

// A lane out of range becomes 0, not the highest one.
void ndm_set_receive_lane(uint32_t l)
{
    lane = l < ND_RECEIVE_LANES ? l : 0;
}

uint32_t nd_receive_lane(void)
{
    return lane;
}

// The binding is ignored. The packet is there only during the receive handler, and only if
// ndm_receive was called with with_packet.
nd_packet *nd_get_received_packet(nd_handle, void *context)
{
    return context ? static_cast<receive_context *>(context)->packet : nullptr;
}

// Meant to be called from inside the receive handler, since the context it reads is on
// ndm_receive's stack.
void nd_transfer_data(nd_status *status, nd_handle binding, void *receive_context_ptr,
                      uint32_t offset, uint32_t count, nd_packet *packet,
                      uint32_t *bytes_transferred)
{
    *bytes_transferred = 0;
    const receive_context *rc = static_cast<const receive_context *>(receive_context_ptr);
    if (!rc || rc->binding != binding || !packet) {
        *status = ND_STATUS_FAILURE;
        return;
    }
    nd_status failure = ND_STATUS_FAILURE;
    ndm_mode mode = ndm_internal::mode_of(NDM_TRANSFER, &failure);
    // Both failing modes fail at once here; nothing is queued for ndm_complete_transfers.
    if (mode == NDM_FAIL || mode == NDM_PEND_FAIL) {
        *status = failure;
        return;
    }
    uint32_t rest = rc->length - rc->header_length;
    // offset counts from the end of the header. With a rest of 46, offset 40 and count 20 give
    // from 40 and n 6; an offset past the end gives n 0, which still succeeds. Comparing with rest
    // - from avoids the overflow that offset + count could have.
    uint32_t from = offset < rest ? offset : rest;
    uint32_t n = count < rest - from ? count : rest - from;
    const uint8_t *at = rc->frame + rc->header_length + from;
    std::vector<uint8_t> data(at, at + n);
    if (mode == NDM_PEND) {
        std::lock_guard<std::mutex> g(io_lock);
        // *bytes_transferred stays 0; the real count arrives with the completion.
        transfers.push_back({binding, packet, std::move(data)});
        *status = ND_STATUS_PENDING;
        return;
    }
    *bytes_transferred = copy_into(packet, data);
    *status = ND_STATUS_SUCCESS;
}

size_t ndm_complete_transfers(nd_status status)
{
    std::deque<pending_transfer> batch;
    {
        std::lock_guard<std::mutex> g(io_lock);
        // Taking the whole queue lets handlers run without the lock. A transfer that a handler
        // makes pend lands in the emptied queue and waits for the next call.
        batch.swap(transfers);
    }
    ndm_internal::edges e = ndm_internal::current_edges();
    for (pending_transfer &t : batch) {
        // A failing status delivers no data and reports 0 bytes.
        uint32_t n = status == ND_STATUS_SUCCESS ? copy_into(t.packet, t.data) : 0;
        // context is nullptr if the binding was closed meanwhile. The handler is still called, so
        // the driver gets its packet back.
        void *context = ndm_internal::binding_context(t.binding);
        if (e.protocol.transfer_data_complete)
            e.protocol.transfer_data_complete(context, t.packet, status, n);
    }
    return batch.size();
}

/* -------------------------------------------------- frames from above -- */

void ndm_send_from_above(nd_handle miniport, const std::vector<std::vector<uint8_t>> &frames,
                         uint32_t split)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = nullptr;
    if (!e.miniport.send_packets || !ndm_internal::miniport_context(miniport, &context))
        return;
    std::vector<nd_packet *> packets;
    {
        std::lock_guard<std::mutex> g(io_lock);
        if (!make_pools())
            return;
        for (const std::vector<uint8_t> &f : frames) {
            nd_packet *p = make_packet(upper_pool, f, split);
            // Running out of descriptors ends the batch; the packets made so far are still sent.
            if (!p)
                break;
            // Must come before send_packets, as the driver may complete a packet from inside that
            // call.
            upper_packets.insert(p);
            packets.push_back(p);
        }
    }
    if (!packets.empty())
        e.miniport.send_packets(context, packets.data(), (uint32_t)packets.size());
}

size_t ndm_upper_outstanding()
{
    std::lock_guard<std::mutex> g(io_lock);
    return upper_packets.size();
}

void nd_m_send_complete(nd_handle miniport, nd_packet *packet, nd_status status)
{
    // Flatten while the packet still exists: its buffers and data are freed below.
    ndm_record r = ndm_internal::flatten(NDM_SEND_DONE, miniport, packet);
    // The record outlives the packet, so it must not keep the pointer.
    r.packet = nullptr;
    r.status = status;
    bool ours;
    {
        std::lock_guard<std::mutex> g(io_lock);
        // erase returns 1 only for a packet still outstanding, so a repeated or foreign completion
        // frees nothing. It is recorded all the same.
        ours = upper_packets.erase(packet) == 1;
        if (ours)
            free_packet(packet);
    }
    if (!ours)
        fprintf(stderr, "ndis mem: send completion of a packet that is not from above (%p)\n",
                (void *)packet);
    ndm_internal::add_record(std::move(r));
}

// Leaves only a record; the packet and the byte count are not used.
void nd_m_transfer_data_complete(nd_handle miniport, nd_packet *, nd_status status, uint32_t)
{
    ndm_record r{};
    r.kind = NDM_TRANSFER_DONE;
    r.handle = miniport;
    r.status = status;
    ndm_internal::add_record(std::move(r));
}

/* ----------------------------------------------------------- requests -- */

static nd_status upper_request(nd_handle miniport, ndm_upper_request *r, bool query)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = nullptr;
    auto handler = query ? e.miniport.query_information : e.miniport.set_information;
    if (!handler || !r || !ndm_internal::miniport_context(miniport, &context))
        return ND_STATUS_INVALID_HANDLE;
    r->done = false;
    {
        std::lock_guard<std::mutex> g(io_lock);
        // Registered before the handler runs, because the driver may complete the request before
        // the handler returns, and finish_upper has to find it.
        upper_requests[miniport] = r;
    }
    nd_status st = handler(context, r->oid, r->buffer.empty() ? nullptr : r->buffer.data(),
                           (uint32_t)r->buffer.size(), &r->bytes_done, &r->bytes_needed);
    // A result other than pending ends the request here. For a pending one, finish_upper fills in
    // status and done later.
    if (st != ND_STATUS_PENDING) {
        std::lock_guard<std::mutex> g(io_lock);
        upper_requests.erase(miniport);
        r->status = st;
        r->done = true;
    }
    return st;
}

nd_status ndm_query(nd_handle miniport, ndm_upper_request *request)
{
    return upper_request(miniport, request, true);
}

nd_status ndm_set(nd_handle miniport, ndm_upper_request *request)
{
    return upper_request(miniport, request, false);
}

// Shares finish_upper with the set completion: the slot does not tell queries from sets.
void nd_m_query_information_complete(nd_handle miniport, nd_status status)
{
    finish_upper(miniport, status);
}

void nd_m_set_information_complete(nd_handle miniport, nd_status status)
{
    finish_upper(miniport, status);
}

// Replaces any earlier answer for the same oid.
void ndm_set_answer(uint32_t oid, const std::vector<uint8_t> &data, nd_status status)
{
    std::lock_guard<std::mutex> g(io_lock);
    answers[oid] = {data, status};
}

void nd_send_request(nd_status *status, nd_handle binding, nd_request *request)
{
    if (!request || !ndm_internal::binding_context(binding)) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    // Recorded before the mode is consulted, so requests that fail or pend show up in the records
    // too.
    ndm_record r{};
    r.kind = NDM_REQUEST_DOWN;
    r.handle = binding;
    r.flags = request->type;
    r.oid = request->oid;
    // Only a set carries input worth recording; a query's buffer is for output.
    if (request->type == ND_REQUEST_SET && request->buffer && request->length) {
        const uint8_t *b = static_cast<const uint8_t *>(request->buffer);
        r.frame.assign(b, b + request->length);
    }
    ndm_internal::add_record(std::move(r));
    nd_status failure = ND_STATUS_FAILURE;
    ndm_mode mode = ndm_internal::mode_of(NDM_REQUEST, &failure);
    if (mode == NDM_FAIL || mode == NDM_PEND_FAIL) {
        *status = failure;
        return;
    }
    if (mode == NDM_PEND) {
        std::lock_guard<std::mutex> g(io_lock);
        // Only the pointer is kept, so the driver's request must stay alive until
        // request_complete.
        requests.push_back({binding, request});
        *status = ND_STATUS_PENDING;
        return;
    }
    *status = answer_request(request);
}

size_t ndm_complete_requests()
{
    std::deque<pending_request> batch;
    {
        std::lock_guard<std::mutex> g(io_lock);
        batch.swap(requests);
    }
    ndm_internal::edges e = ndm_internal::current_edges();
    for (pending_request &p : batch) {
        // Called after the lock is released, since answer_request takes io_lock. The status comes
        // from the answer set at this moment.
        nd_status st = answer_request(p.request);
        void *context = ndm_internal::binding_context(p.binding);
        if (e.protocol.request_complete)
            e.protocol.request_complete(context, p.request, st);
    }
    return batch.size();
}

/* ------------------------------------------------- status, PnP, power -- */

void nd_m_indicate_status(nd_handle miniport, nd_status status, const void *buffer, uint32_t size)
{
    // The buffer is copied into the record, so the driver may reuse its memory after the call.
    ndm_record r{};
    r.kind = NDM_STATUS_UP;
    r.handle = miniport;
    r.status = status;
    if (buffer && size)
        r.frame.assign(static_cast<const uint8_t *>(buffer),
                       static_cast<const uint8_t *>(buffer) + size);
    ndm_internal::add_record(std::move(r));
}

void nd_m_indicate_status_complete(nd_handle miniport)
{
    ndm_record r{};
    r.kind = NDM_STATUS_DONE;
    r.handle = miniport;
    ndm_internal::add_record(std::move(r));
}

// Does nothing when the binding is not open or the driver has no status handler. An empty buffer
// is passed as a null pointer with size 0.
void ndm_indicate_status(nd_handle binding, nd_status status, const std::vector<uint8_t> &buffer)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = ndm_internal::binding_context(binding);
    if (e.protocol.status && context)
        e.protocol.status(context, status, buffer.empty() ? nullptr : buffer.data(),
                          (uint32_t)buffer.size());
}

void ndm_indicate_status_complete(nd_handle binding)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    void *context = ndm_internal::binding_context(binding);
    if (e.protocol.status_complete && context)
        e.protocol.status_complete(context);
}

nd_status ndm_pnp_event(nd_handle binding, uint32_t code, uint32_t device_state)
{
    ndm_internal::edges e = ndm_internal::current_edges();
    // A binding of 0 sends the event with a null context; any other binding must be open, or the
    // event is refused.
    void *context = binding ? ndm_internal::binding_context(binding) : nullptr;
    if (!e.protocol.pnp_event || (binding && !context))
        return ND_STATUS_INVALID_HANDLE;
    // The event carries a pointer, so the state needs an address. It is good only during the
    // handler call.
    uint32_t state = device_state;
    nd_pnp_event ev = {code, &state, sizeof state};
    return e.protocol.pnp_event(context, &ev);
}
