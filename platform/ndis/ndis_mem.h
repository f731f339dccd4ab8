/*
 * ndis_mem.h - the in-memory backend of the network-driver interface.
 *
 * Two ways in.  Tests of the driver core open bare handles here (ndm_open)
 * with the handlers that the driver would register for them.  Tests of the
 * whole driver let it register its edges, add lower adapters (ndm_add_adapter)
 * and bind them (ndm_bind): the backend then calls the driver's handlers as
 * the system would, with frames, requests, status indications and PnP events
 * that the test injects, and records everything that comes back.  Every packet sent on a binding or
 * indicated on a miniport handle is recorded with a flat copy of its frame
 * and stays outstanding until the test completes it (send_complete with a
 * status of the test's choice) or returns it (return_packet), unless
 * auto-completion is on, in which case the backend completes each packet with
 * success before nd_send_packets / nd_indicate_receive return.
 *
 * Thread safety: every call may be made from any thread; handlers are called
 * without the backend's lock held.
 */
#ifndef PLATFORM_NDIS_NDIS_MEM_H
#define PLATFORM_NDIS_NDIS_MEM_H

#include "platform/ndis/ndis.h"

#include <cstdint>
#include <vector>

enum ndm_kind {
    NDM_SENT = 1,          /* a packet sent down on a binding (handle) */
    NDM_INDICATED = 2,     /* a packet indicated up on a miniport handle */
    NDM_SEND_DONE = 3,     /* a packet of the protocols above completed to them;
                              frame: its frame; status: the completion status */
    NDM_STATUS_UP = 4,     /* a status indicated up; frame: its buffer */
    NDM_STATUS_DONE = 5,   /* status complete indicated up */
    NDM_REQUEST_DOWN = 6,  /* a request reached a lower adapter; oid, flags: its
                             type; frame: a set request's data */
    NDM_TRANSFER_DONE = 7, /* a transfer completed up; status */
};

struct ndm_record {
    ndm_kind kind;
    nd_handle handle;
    uint32_t flags;             /* the packet's send flags at the time */
    std::vector<uint8_t> frame; /* the whole chain, flattened */
    nd_packet *packet;          /* the packet, while outstanding */
    nd_status status = 0;
    uint32_t oid = 0;
};

/* Opens a handle with its handlers and context; returns 0 when the table of
 * handles (4096) is full.  A handle that is closed is never reused as it was:
 * its slot comes back with another generation. */
nd_handle ndm_open(const nd_handle_ops *ops, void *context);
/* Closes a handle.  Outstanding packets of it stay outstanding. */
void ndm_close(nd_handle handle);
bool ndm_is_open(nd_handle handle);

/* Completion mode: false (the default) keeps packets outstanding. */
void ndm_set_auto_complete(bool on);

/* Every record since the last ndm_clear (outstanding or not; packet is
 * nullptr once completed). */
std::vector<ndm_record> ndm_records();
void ndm_clear();
/* Outstanding packets, all handles. */
size_t ndm_outstanding();
/* Completes (sends) or returns (indications) every outstanding packet, in
 * the order they came, sends with the given status.  Returns how many. */
size_t ndm_complete_all(nd_status status);

/* Forgets every handle and record, adapter, mode and answer, and the
 * driver's registrations (between tests).  Outstanding packets are dropped
 * without completion. */
void ndm_reset();

/* ================================================ the driver's two edges == */

/* How a call of the driver behaves. */
enum ndm_call {
    NDM_OPEN,          /* nd_open_adapter */
    NDM_CLOSE,         /* nd_close_adapter */
    NDM_INIT_INSTANCE, /* nd_im_init_device_instance */
    NDM_CANCEL_INIT,   /* nd_im_cancel_init_device_instance */
    NDM_DEINIT,        /* nd_im_deinit_device_instance */
    NDM_TRANSFER,      /* nd_transfer_data */
    NDM_REQUEST,       /* nd_send_request */
    NDM_SEND_ONE,      /* nd_send */
    NDM_REGISTER_MINIPORT,
    NDM_REGISTER_PROTOCOL,
    NDM_CALLS
};
enum ndm_mode {
    NDM_NOW,       /* finishes in the call with success (the default) */
    NDM_FAIL,      /* fails in the call with the failure status */
    NDM_PEND,      /* pends: see below */
    NDM_PEND_FAIL, /* open and close: pend, then complete with the failure */
};
/* Pending, by call: an open or close completes on a thread of the backend
 * at once; an initialisation waits for ndm_run_pending_inits; a transfer for
 * ndm_complete_transfers; a request for ndm_complete_requests; an nd_send
 * for ndm_complete_all.  NDM_NOW on NDM_CANCEL_INIT cancels an
 * initialisation that has not run; NDM_FAIL refuses every cancel. */
void ndm_set_mode(ndm_call call, ndm_mode mode, nd_status failure = ND_STATUS_FAILURE);

/* True once the driver registered its protocol (and its miniport), and
 * associated them; the attribute flags of a miniport handle. */
bool ndm_protocol_registered();
bool ndm_miniport_registered();
bool ndm_associated();
uint32_t ndm_attribute_flags(nd_handle miniport);
/* Calls the driver's unload routine, as the system does at unload. */
void ndm_unload();

/* A lower adapter of the given medium that the protocol may open.
 * config_section is what its bind receives (a registry key path).  -1 when
 * the name is taken. */
int ndm_add_adapter(const char *device_name, nd_medium medium, const char *config_section);
/* Offers the adapter to the protocol's bind handler; returns its status.
 * Pending opens and closes have completed when it returns. */
nd_status ndm_bind(const char *device_name);
/* Calls the unbind handler with the adapter's binding context. */
nd_status ndm_unbind(const char *device_name);
/* The adapter's open binding, and the miniport handle of the virtual
 * adapter its bind brought up; 0 when there is none. */
nd_handle ndm_binding(const char *device_name);
nd_handle ndm_miniport(const char *device_name);
/* The context the protocol gave when it opened the binding (the driver's
 * adapter block); nullptr when the binding is not open. */
void *ndm_binding_context(nd_handle binding);
/* Initialisations left pending (NDM_PEND), and running them; returns how
 * many ran. */
size_t ndm_pending_inits();
size_t ndm_run_pending_inits();
/* Halts run since the last reset. */
size_t ndm_halts();
/* Times the driver asked for its bindings again. */
size_t ndm_reenumerations();

/* -------------------------------------------------- frames from below -- */

/* Indicates frame on binding through the receive handler: a 14-byte header,
 * then lookahead_length bytes of the rest (UINT32_MAX or more than there is:
 * all of it), with the frame as a packet of the backend behind it when
 * with_packet.  Returns the handler's status.  A frame of fewer than 14
 * bytes is indicated with all of it as header. */
nd_status ndm_receive(nd_handle binding, const std::vector<uint8_t> &frame,
                      uint32_t lookahead_length = UINT32_MAX, bool with_packet = false);
/* Indicates frame through the receive-packet handler, as a chain of two
 * buffers (split at 14 bytes when the frame is longer); returns the handler's
 * result.  The packet is the backend's again when it returns. */
int ndm_receive_packet(nd_handle binding, const std::vector<uint8_t> &frame);
void ndm_receive_complete(nd_handle binding);
/* The receive lane the calling thread's receives and completions are on
 * from now (0 until set; a lane past the last is 0). */
void ndm_set_receive_lane(uint32_t lane);
/* Completes every pending transfer, copying the data unless status is a
 * failure; returns how many. */
size_t ndm_complete_transfers(nd_status status);

/* -------------------------------------------------- frames from above -- */

/* Sends frames down through the miniport's send handler, in one call, as
 * packets of the protocols above: each a chain of two buffers split at
 * split bytes (or one buffer when split is 0 or not below the length). */
void ndm_send_from_above(nd_handle miniport, const std::vector<std::vector<uint8_t>> &frames,
                         uint32_t split = 14);
/* Packets of the protocols above not yet completed to them. */
size_t ndm_upper_outstanding();

/* ----------------------------------------------------------- requests -- */

/* A request of the protocols above and, once done, its result. */
struct ndm_upper_request {
    uint32_t oid = 0;
    std::vector<uint8_t> buffer; /* its size is the request's length */
    uint32_t bytes_done = 0;     /* written (query) or read (set) */
    uint32_t bytes_needed = 0;
    nd_status status = 0;
    bool done = false;
};
/* Passes a query or set to the miniport's handler and returns what it
 * returned.  A status other than pending finishes the request at once; a
 * pending one finishes with the driver's completion.  The request must live
 * until it is done (or the next reset). */
nd_status ndm_query(nd_handle miniport, ndm_upper_request *request);
nd_status ndm_set(nd_handle miniport, ndm_upper_request *request);

/* What the lower adapters answer for an OID: a query gets the data (or, when
 * its buffer is shorter, ND_STATUS_INVALID_LENGTH and bytes needed), a set
 * gets the status.  OIDs without an answer are not supported. */
void ndm_set_answer(uint32_t oid, const std::vector<uint8_t> &data,
                    nd_status status = ND_STATUS_SUCCESS);
/* Answers every pending request; returns how many. */
size_t ndm_complete_requests();

/* ------------------------------------------------- status, PnP, power -- */

void ndm_indicate_status(nd_handle binding, nd_status status,
                         const std::vector<uint8_t> &buffer = {});
void ndm_indicate_status_complete(nd_handle binding);
/* Calls the PnP handler for the binding's context (none for binding 0) with
 * the event; events about power carry the device state. */
nd_status ndm_pnp_event(nd_handle binding, uint32_t code, uint32_t device_state = 0);

#endif
