/*
 * requests.cc - query and set requests of the virtual miniport, passed to
 * the lower adapter through the adapter block's request record; the power
 * state of both edges; status indications of the lower adapter.
 *
 * A query always pends towards the protocols above and finishes through
 * OvProtocolRequestComplete, which runs here at once when the lower adapter
 * answered at once.  OvRequestCompleteHook sees every forwarded request
 * once, before it is completed upward: after that the answer's buffer is
 * the caller's again.
 *
 * While the lower adapter is powered down a request is queued (one at a
 * time, as the protocols above send them) and goes down when it returns to
 * D0.  A power-down waits for pass-through sends and an outstanding request
 * to finish, but never for a request that is only queued, and never longer
 * than OVDRV_POWER_WAIT_US.
 *
 * Runs on any thread; the flags and power states are atomics of the block.
 */
#include "driver/requests.h"

#include "driver/adapters.h"
#include "driver/log.h"

#include <chrono>
#include <cstring>

namespace
{

std::atomic<uint32_t> power_wait_us{OVDRV_POWER_WAIT_US};

// No check is made: a null context comes back as a null block, which OvProtocolPNPHandler relies
// on when an event belongs to no adapter.
ov_adapter *block_of(void *context)
{
    return static_cast<ov_adapter *>(context);
}

// Any state numbered above D0 counts as down, so the callers distinguish only working from not
// working; D2 and D3 are treated alike.
bool powered_down(uint32_t state)
{
    return state > ND_DEVICE_D0;
}

bool is_media_status(nd_status status)
{
    return status == ND_STATUS_MEDIA_CONNECT || status == ND_STATUS_MEDIA_DISCONNECT;
}

/* Fills the request record and marks it pending. */
void fill_request(ov_adapter *a, uint32_t type, uint32_t oid, void *buffer, uint32_t length,
                  uint32_t *bytes_done, uint32_t *bytes_needed)
{
    // There is one record per adapter, so this overwrites the previous request; it may run only
    // when that one is finished. The counts start at 0 so that nothing of the previous answer is
    // reported.
    a->request.type = type;
    a->request.oid = oid;
    a->request.buffer = buffer;
    a->request.length = length;
    a->request.bytes_done = 0;
    a->request.bytes_needed = 0;
    // The caller's count pointers are kept, not just used, because the answer may arrive after the
    // request routine has returned. They must stay valid until the request is completed upward.
    a->request_bytes_done = bytes_done;
    a->request_bytes_needed = bytes_needed;
    a->request_pending = 1;
}

// Either pointer may be null and is then skipped. This must run before the request is completed
// upward, while the caller's variables are still on loan.
void copy_counts(ov_adapter *a)
{
    if (a->request_bytes_done)
        *a->request_bytes_done = a->request.bytes_done;
    if (a->request_bytes_needed)
        *a->request_bytes_needed = a->request.bytes_needed;
}

/* Waits, polling, until done() holds or the bound has passed; false then. */
template <typename F> bool bounded_wait(F done)
{
    // The deadline is fixed once, on a clock that does not jump with the time of day; a bound
    // changed by ovdrv_set_power_wait affects only later waits.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(power_wait_us.load(std::memory_order_relaxed));
    // The condition is tested before the clock, so a wait that is already satisfied returns true
    // without sleeping, and one that comes true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        nd_sleep_us(2);
    }
    return true;
}

} // namespace

void ovdrv_set_power_wait(uint32_t microseconds)
{
    power_wait_us = microseconds ? microseconds : OVDRV_POWER_WAIT_US;
}

/* ------------------------------------------------------------ queries -- */

nd_status OvMiniportQueryInformation(void *adapter, uint32_t oid, void *buffer, uint32_t length,
                                     uint32_t *bytes_written, uint32_t *bytes_needed)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    // These tests come before the power check, so they give the same answer whatever state the
    // edges are in, and the request record is left untouched.
    if (oid == ND_OID_PNP_QUERY_POWER)
        return ND_STATUS_SUCCESS;
    if (oid == ND_OID_GEN_SUPPORTED_GUIDS || oid == ND_OID_TCP_TASK_OFFLOAD)
        return ND_STATUS_NOT_SUPPORTED;
    if (powered_down(a->miniport_power.load()) || a->standing_by.load())
        return ND_STATUS_FAILURE;
    fill_request(a, ND_REQUEST_QUERY, oid, buffer, length, bytes_written, bytes_needed);
    // This is reached when the miniport edge came back first: the lower adapter going to D3 sets
    // standing_by, the miniport's own return from D3 to D0 clears it, and lower_power is still D3.
    // The request then stays in the record until the lower adapter is up.
    if (powered_down(a->lower_power.load())) {
        a->request_queued = 1;
        return ND_STATUS_PENDING;
    }
    nd_status status = ND_STATUS_FAILURE;
    nd_send_request(&status, a->binding.load(), &a->request);
    // An immediate answer takes the same path as a late one. The caller is told PENDING in both
    // cases, so the result reaches it exactly once, through the completion.
    if (status != ND_STATUS_PENDING)
        OvProtocolRequestComplete(a, &a->request, status);
    return ND_STATUS_PENDING;
}

nd_status OvMiniportSetInformation(void *adapter, uint32_t oid, void *buffer, uint32_t length,
                                   uint32_t *bytes_read, uint32_t *bytes_needed)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    // Handled ahead of the power check below, which would otherwise refuse the very request that
    // brings the miniport back to D0.
    if (oid == ND_OID_PNP_SET_POWER) {
        nd_status status;
        OvMiniportProcessSetPowerOID(&status, a, buffer, length, bytes_read, bytes_needed);
        return status;
    }
    if (powered_down(a->miniport_power.load()) || a->standing_by.load())
        return ND_STATUS_FAILURE;
    fill_request(a, ND_REQUEST_SET, oid, buffer, length, bytes_read, bytes_needed);
    if (powered_down(a->lower_power.load())) {
        a->request_queued = 1;
        return ND_STATUS_PENDING;
    }
    nd_status status = ND_STATUS_FAILURE;
    nd_send_request(&status, a->binding.load(), &a->request);
    // Unlike a query, a set that finishes at once returns its status directly and must not also be
    // completed through nd_m_set_information_complete. Only a pending or queued set ends in
    // OvProtocolRequestComplete.
    if (status == ND_STATUS_PENDING)
        return status;
    /* finished here: the counts tell the caller what a failed set needs */
    copy_counts(a);
    if (status == ND_STATUS_SUCCESS)
        OvRequestCompleteHook(a, &a->request, status);
    a->request_pending = 0;
    return status;
}

// Finishes a forwarded request, whether called back by the lower adapter or directly from this
// file. The order matters: the hook and the edits need the answer's buffer, the counts follow the
// edits that may change them, and the completion comes last.
void OvProtocolRequestComplete(void *adapter, nd_request *request, nd_status status)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    OvRequestCompleteHook(a, request, status);
    // Cleared before the completion upward, since the protocols may send their next request as
    // soon as they are told; clearing it afterwards could erase the mark of that new request.
    a->request_pending = 0;
    nd_handle miniport = a->miniport.load();
    if (request->type == ND_REQUEST_QUERY) {
        // May turn the success into ND_STATUS_RESOURCES and set bytes_needed, so it has to run
        // before the counts are copied out.
        if (request->oid == ND_OID_PNP_CAPABILITIES && status == ND_STATUS_SUCCESS)
            OvMiniportQueryPNPCapabilities(a, &status);
        copy_counts(a);
        if (request->oid == ND_OID_GEN_MAC_OPTIONS && status == ND_STATUS_SUCCESS &&
            request->buffer && request->bytes_done >= 4 && request->length >= 4) {
            /* the lower adapter loops sends back itself; the system must not */
            uint32_t options;
            memcpy(&options, request->buffer, 4);
            options &= ~ND_MAC_OPTION_NO_LOOPBACK;
            memcpy(request->buffer, &options, 4);
        }
        nd_m_query_information_complete(miniport, status);
    } else if (request->type == ND_REQUEST_SET) {
        copy_counts(a);
        nd_m_set_information_complete(miniport, status);
    }
}

nd_status OvRequestCompleteHook(ov_adapter *a, nd_request *request, nd_status status)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "Got a request: 0x%x\n", request->oid);
    // Both the bytes reported as written and the buffer's size must cover the 6 address bytes
    // before they are read. A set of the same OID is excluded because its buffer holds the
    // caller's data, not the adapter's answer.
    if (request->oid == ND_OID_802_3_CURRENT_ADDRESS && status == ND_STATUS_SUCCESS &&
        request->type == ND_REQUEST_QUERY && request->buffer && request->bytes_done >= 6 &&
        request->length >= 6)
        return OvMacCallback(a->binding.load(), static_cast<const uint8_t *>(request->buffer));
    return status;
}

// Edits the lower adapter's successful answer in place, in the block's request record. The three
// wake-up states are replaced by unspecified, so no wake-up is offered upward; the other fields
// pass through as answered.
void OvMiniportQueryPNPCapabilities(ov_adapter *a, nd_status *status)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    nd_request *r = &a->request;
    if (r->length < sizeof(nd_pnp_capabilities) || !r->buffer) {
        r->bytes_needed = sizeof(nd_pnp_capabilities);
        *status = ND_STATUS_RESOURCES;
        return;
    }
    nd_pnp_capabilities caps;
    memcpy(&caps, r->buffer, sizeof caps);
    caps.min_magic_packet_wake_up = ND_DEVICE_UNSPECIFIED;
    caps.min_pattern_wake_up = ND_DEVICE_UNSPECIFIED;
    caps.min_link_change_wake_up = ND_DEVICE_UNSPECIFIED;
    memcpy(r->buffer, &caps, sizeof caps);
    r->bytes_done = sizeof caps;
    r->bytes_needed = 0;
    // Both edges are recorded as working; standing_by is left as it was.
    a->miniport_power = ND_DEVICE_D0;
    a->lower_power = ND_DEVICE_D0;
    *status = ND_STATUS_SUCCESS;
}

void ovdrv_fail_queued_request(ov_adapter *a)
{
    // The exchange lets only one party take the queued request: either this call or the power-up
    // in OvProtocolPnPNetEventSetPower, so it is not completed twice.
    if (!a->request_queued.exchange(0))
        return;
    OvProtocolRequestComplete(a, &a->request, ND_STATUS_FAILURE);
}

/* -------------------------------------------------------------- power -- */

void OvMiniportProcessSetPowerOID(nd_status *status, ov_adapter *a, void *buffer, uint32_t length,
                                  uint32_t *bytes_read, uint32_t *bytes_needed)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter: %p\n", __func__, (void *)a);
    *bytes_read = 0;
    *bytes_needed = 4;
    if (length < 4 || !buffer) {
        *status = ND_STATUS_INVALID_LENGTH;
        return;
    }
    uint32_t state;
    memcpy(&state, buffer, 4);
    uint32_t old = a->miniport_power.load();
    // Moving from one low state to another, such as D2 to D3, is refused; the miniport has to pass
    // through D0. D0 to D0 is accepted and leaves standing_by alone.
    if (powered_down(old) && powered_down(state)) {
        *status = ND_STATUS_FAILURE;
        return;
    }
    if (!powered_down(old) && powered_down(state))
        a->standing_by = 1;
    else if (powered_down(old) && !powered_down(state))
        a->standing_by = 0;
    a->miniport_power = state;
    *status = ND_STATUS_SUCCESS;

    nd_handle miniport = a->miniport.load();
    if (!a->standing_by.load()) {
        // Reports a link change missed while down. If the last status passed up was connect and a
        // disconnect arrived meanwhile, one disconnect is indicated now; a link that dropped and
        // came back leaves the two equal and nothing is sent.
        nd_status latest = a->latest_media_status.load();
        if (latest != a->last_media_status.load()) {
            nd_m_indicate_status(miniport, latest, nullptr, 0);
            nd_m_indicate_status_complete(miniport);
            a->last_media_status = latest;
        }
    } else {
        // Starts the comparison from what the protocols already know, so that only a change
        // arriving during the power-down shows up later.
        a->latest_media_status = a->last_media_status.load();
    }
    *bytes_read = 4;
    *bytes_needed = 0;
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done Adapter: %p\n", __func__, (void *)a);
}

nd_status OvProtocolPNPHandler(void *adapter, nd_pnp_event *event)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapt %p, Event %d\n", __func__, adapter,
                event ? (int)event->code : -1);
    if (!event)
        return ND_STATUS_SUCCESS;
    ov_adapter *a = block_of(adapter);
    switch (event->code) {
    case ND_NET_EVENT_SET_POWER:
        // A power event without a block has no state to change and succeeds. Reconfigure, in
        // contrast, is passed on with a null block, which it treats as a case of its own.
        return a ? OvProtocolPnPNetEventSetPower(a, event) : ND_STATUS_SUCCESS;
    case ND_NET_EVENT_RECONFIGURE:
        return OvProtocolPnPNetEventReconfigure(a, event);
    default:
        return ND_STATUS_SUCCESS;
    }
}

nd_status OvProtocolPnPNetEventReconfigure(ov_adapter *a, nd_pnp_event *)
{
    // Without a block the event concerns the protocol as a whole, so its bindings are enumerated
    // again; for a single adapter there is nothing to do.
    if (!a)
        nd_reenumerate_protocol_bindings(ovdrv_protocol_handle);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p\n", __func__, (void *)a);
    return ND_STATUS_SUCCESS;
}

nd_status OvProtocolPnPNetEventSetPower(ov_adapter *a, nd_pnp_event *event)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    if (!event->buffer || event->length < 4)
        return ND_STATUS_INVALID_LENGTH;
    uint32_t state;
    memcpy(&state, event->buffer, 4);
    // The new state is published before any waiting, so requests arriving during the waits are no
    // longer sent down. The old state tells a real transition from a repeated one.
    uint32_t old = a->lower_power.exchange(state);
    if (powered_down(state)) {
        if (!powered_down(old))
            a->standing_by = 1;
        /* A request that arrives from here on is only queued: it never goes
         * down, so it must not be waited for. */
        bool drained =
            bounded_wait([a] { return nd_packet_pool_in_use(a->send_pool) == 0; }) &&
            bounded_wait([a] { return !a->request_pending.load() || a->request_queued.load(); });
        // Running out of time is only logged; the power-down is still answered with success.
        if (!drained)
            OVDRV_DEBUG(OVDRV_DBG_ERROR, "%s: sends or a request still outstanding\n", __func__);
        return ND_STATUS_SUCCESS;
    }
    // lower_power already holds the working state here, and request_pending is still set from when
    // the request was queued. Taking the flag turns it from queued into outstanding.
    if (a->request_queued.exchange(0)) {
        nd_status status = ND_STATUS_FAILURE;
        nd_send_request(&status, a->binding.load(), &a->request);
        if (status != ND_STATUS_PENDING)
            OvProtocolRequestComplete(a, &a->request, status);
    }
    // Only a real return to D0 clears the flag. Both edges share it, which is why the request
    // paths also test the power states themselves.
    if (powered_down(old))
        a->standing_by = 0;
    return ND_STATUS_SUCCESS;
}

/* ------------------------------------------------------------- status -- */

void OvProtocolStatus(void *adapter, nd_status status, const void *buffer, uint32_t size)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Status: 0x%x\n", __func__, status);
    nd_handle miniport = a->miniport.load();
    if (!miniport)
        return;
    if (!powered_down(a->miniport_power.load()) && !powered_down(a->lower_power.load())) {
        if (is_media_status(status))
            a->last_media_status = status;
        nd_m_indicate_status(miniport, status, buffer, size);
    } else if (is_media_status(status)) {
        // While either edge is down only the newest media status is kept, for
        // OvMiniportProcessSetPowerOID to report; other statuses are dropped.
        a->latest_media_status = status;
    }
}

void OvProtocolStatusComplete(void *adapter)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    nd_handle miniport = a->miniport.load();
    // Uses the same conditions as OvProtocolStatus, so a completion is not passed up for a status
    // that was held back. The delayed media status sends its own.
    if (miniport && !powered_down(a->miniport_power.load()) && !powered_down(a->lower_power.load()))
        nd_m_indicate_status_complete(miniport);
}
