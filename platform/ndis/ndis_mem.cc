/*
 * ndis_mem.cc - the in-memory backend: handles, recorded sends and
 * indications, completion on the test's request.
 *
 * A handle is (generation << 12) | slot, with the generation never 0, so 0 is
 * never a handle and closing a slot (which moves its generation on) makes
 * every number it handed out stale for good.
 *
 * Each packet taken is recorded with a flat copy of its chain and, unless
 * auto-completion is on, queued as outstanding together with the handlers
 * its handle had when it was taken: a handle closed since still gets its
 * packets back, the way an unbinding driver expects its sends to drain.
 *
 * One mutex guards all of the state.  Frames are flattened before it is
 * taken, and handlers are called after it is dropped, so a handler may send,
 * indicate, close or look at the records.
 */
#include "platform/ndis/ndis_mem.h"
#include "platform/ndis/ndis_mem_internal.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace
{

const uint32_t kSlots = 4096;
const uint32_t kSlotBits = 12;
const uint32_t kMaxGeneration = UINT32_MAX >> kSlotBits;

struct slot {
    uint32_t generation; /* of the handle it holds or will hand out next */
    bool open;
    nd_handle_ops ops;
    void *context;
};

struct pending {
    uint64_t seq; /* of its record */
    ndm_kind kind;
    nd_packet *packet;
    nd_handle_ops ops;
    void *context;
};

std::mutex state_lock; /* guards everything below */
slot slots[kSlots];
bool slots_ready;
bool auto_complete;
std::vector<ndm_record> records;
uint64_t records_base; /* seq of records[0] */
std::deque<pending> outstanding;

void ready_slots()
{
    if (slots_ready)
        return;
    for (uint32_t i = 0; i < kSlots; i++) {
        slots[i].generation = 1;
        slots[i].open = false;
    }
    slots_ready = true;
}

slot *find_open(nd_handle handle)
{
    uint32_t index = handle & (kSlots - 1);
    uint32_t generation = handle >> kSlotBits;
    ready_slots();
    slot *s = &slots[index];
    if (generation == 0 || !s->open || s->generation != generation)
        return nullptr;
    return s;
}

void retire(slot *s)
{
    s->open = false;
    s->generation = s->generation == kMaxGeneration ? 1 : s->generation + 1;
}

ndm_record flatten(ndm_kind kind, nd_handle handle, nd_packet *packet)
{
    ndm_record r;
    r.kind = kind;
    r.handle = handle;
    r.flags = nd_packet_flags(packet);
    r.packet = packet;
    uint32_t total = 0;
    nd_packet_query(packet, nullptr, &total);
    r.frame.reserve(total);
    for (nd_buffer *b = nd_packet_first_buffer(packet); b; b = nd_buffer_next(b)) {
        void *address = nullptr;
        uint32_t length = 0;
        nd_buffer_query(b, &address, &length);
        const uint8_t *bytes = static_cast<const uint8_t *>(address);
        if (length)
            r.frame.insert(r.frame.end(), bytes, bytes + length);
    }
    return r;
}

void complete(const pending &p, nd_status status)
{
    if (p.kind == NDM_SENT) {
        nd_packet_oob(p.packet)->status = status;
        if (p.ops.send_complete)
            p.ops.send_complete(p.context, p.packet, status);
    } else if (p.ops.return_packet) {
        p.ops.return_packet(p.context, p.packet);
    }
}

/* Takes count packets on handle, or none when it is not open. */
uint32_t take(ndm_kind kind, nd_handle handle, nd_packet **packets, uint32_t count)
{
    const char *call = kind == NDM_SENT ? "nd_send_packets" : "nd_indicate_receive";
    if (count == 0)
        return 0;
    if (!packets) {
        fprintf(stderr, "%s: no packet array for %u packets\n", call, count);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (!packets[i]) {
            fprintf(stderr, "%s: packet %u of %u is null; none taken\n", call, i, count);
            return 0;
        }
    }
    std::vector<ndm_record> taken;
    taken.reserve(count);
    for (uint32_t i = 0; i < count; i++)
        taken.push_back(flatten(kind, handle, packets[i]));

    std::vector<pending> now;
    {
        std::lock_guard<std::mutex> g(state_lock);
        slot *s = find_open(handle);
        if (!s) {
            for (uint32_t i = 0; i < count; i++)
                nd_packet_oob(packets[i])->status = ND_STATUS_INVALID_HANDLE;
            return 0;
        }
        for (uint32_t i = 0; i < count; i++) {
            pending p = {records_base + records.size(), kind, packets[i], s->ops, s->context};
            if (kind == NDM_SENT)
                nd_packet_oob(packets[i])->status = ND_STATUS_PENDING;
            if (auto_complete) {
                taken[i].packet = nullptr;
                now.push_back(p);
            } else {
                outstanding.push_back(p);
            }
            records.push_back(std::move(taken[i]));
        }
    }
    for (const pending &p : now)
        complete(p, ND_STATUS_SUCCESS);
    return count;
}

} // namespace

uint32_t nd_send_packets(nd_handle binding, nd_packet **packets, uint32_t count)
{
    return take(NDM_SENT, binding, packets, count);
}

uint32_t nd_indicate_receive(nd_handle miniport, nd_packet **packets, uint32_t count)
{
    return take(NDM_INDICATED, miniport, packets, count);
}

void nd_send(nd_status *status, nd_handle binding, nd_packet *packet)
{
    nd_status failure = ND_STATUS_FAILURE;
    ndm_mode mode = ndm_internal::mode_of(NDM_SEND_ONE, &failure);
    if (!packet || !ndm_is_open(binding)) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    if (mode == NDM_FAIL || mode == NDM_PEND_FAIL) {
        *status = failure;
        return;
    }
    if (mode == NDM_PEND) {
        /* outstanding like a packet of nd_send_packets */
        *status =
            take(NDM_SENT, binding, &packet, 1) ? ND_STATUS_PENDING : ND_STATUS_INVALID_HANDLE;
        return;
    }
    ndm_record r = flatten(NDM_SENT, binding, packet);
    r.packet = nullptr;
    r.status = ND_STATUS_SUCCESS;
    ndm_internal::add_record(std::move(r));
    *status = ND_STATUS_SUCCESS;
}

/* ----------------------------------------------------------- internal -- */

nd_handle ndm_internal::open_handle(const nd_handle_ops *ops, void *context)
{
    return ndm_open(ops, context);
}

void ndm_internal::close_handle(nd_handle handle)
{
    ndm_close(handle);
}

bool ndm_internal::handle_context(nd_handle handle, void **context)
{
    std::lock_guard<std::mutex> g(state_lock);
    slot *s = find_open(handle);
    if (!s)
        return false;
    *context = s->context;
    return true;
}

void ndm_internal::set_handle_context(nd_handle handle, void *context)
{
    std::lock_guard<std::mutex> g(state_lock);
    slot *s = find_open(handle);
    if (s)
        s->context = context;
}

ndm_record ndm_internal::flatten(ndm_kind kind, nd_handle handle, nd_packet *packet)
{
    return ::flatten(kind, handle, packet);
}

void ndm_internal::add_record(ndm_record record)
{
    std::lock_guard<std::mutex> g(state_lock);
    records.push_back(std::move(record));
}

nd_handle ndm_open(const nd_handle_ops *ops, void *context)
{
    std::lock_guard<std::mutex> g(state_lock);
    ready_slots();
    for (uint32_t i = 0; i < kSlots; i++) {
        slot *s = &slots[i];
        if (s->open)
            continue;
        s->open = true;
        if (ops)
            s->ops = *ops;
        else
            memset(&s->ops, 0, sizeof(s->ops));
        s->context = context;
        return (s->generation << kSlotBits) | i;
    }
    return 0;
}

void ndm_close(nd_handle handle)
{
    std::lock_guard<std::mutex> g(state_lock);
    slot *s = find_open(handle);
    if (s)
        retire(s);
}

bool ndm_is_open(nd_handle handle)
{
    std::lock_guard<std::mutex> g(state_lock);
    return find_open(handle) != nullptr;
}

void ndm_set_auto_complete(bool on)
{
    std::lock_guard<std::mutex> g(state_lock);
    auto_complete = on;
}

std::vector<ndm_record> ndm_records()
{
    std::lock_guard<std::mutex> g(state_lock);
    return records;
}

void ndm_clear()
{
    std::lock_guard<std::mutex> g(state_lock);
    records_base += records.size();
    records.clear();
}

size_t ndm_outstanding()
{
    std::lock_guard<std::mutex> g(state_lock);
    return outstanding.size();
}

size_t ndm_complete_all(nd_status status)
{
    /* Only what is outstanding now: packets that handlers send again stay
     * for the next call, so a handler that always resends cannot spin. */
    std::deque<pending> batch;
    {
        std::lock_guard<std::mutex> g(state_lock);
        batch.swap(outstanding);
        for (const pending &p : batch)
            if (p.seq >= records_base && p.seq - records_base < records.size())
                records[p.seq - records_base].packet = nullptr;
    }
    for (const pending &p : batch)
        complete(p, status);
    return batch.size();
}

void ndm_reset()
{
    ndm_internal::reset_driver_state();
    std::lock_guard<std::mutex> g(state_lock);
    ready_slots();
    /* Generations move on rather than start again, so that a handle kept
     * from before the reset is not taken for one opened after it. */
    for (uint32_t i = 0; i < kSlots; i++)
        if (slots[i].open)
            retire(&slots[i]);
    auto_complete = false;
    records_base += records.size();
    records.clear();
    outstanding.clear();
}
