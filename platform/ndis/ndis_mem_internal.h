/*
 * ndis_mem_internal.h - what the two halves of the in-memory backend share:
 * the handle table and records (ndis_mem.cc) and the driver's edges
 * (ndis_mem_driver.cc).  Not for use outside the backend.
 */
#ifndef PLATFORM_NDIS_NDIS_MEM_INTERNAL_H
#define PLATFORM_NDIS_NDIS_MEM_INTERNAL_H

#include "platform/ndis/ndis_mem.h"

namespace ndm_internal
{

/* Handle table (ndis_mem.cc). */
nd_handle open_handle(const nd_handle_ops *ops, void *context);
void close_handle(nd_handle handle);
/* The context of an open handle; false when it is not open. */
bool handle_context(nd_handle handle, void **context);
void set_handle_context(nd_handle handle, void *context);

/* Records (ndis_mem.cc). */
ndm_record flatten(ndm_kind kind, nd_handle handle, nd_packet *packet);
void add_record(ndm_record record);

/* Modes (ndis_mem_driver.cc). */
ndm_mode mode_of(ndm_call call, nd_status *failure);
/* The driver's handler tables as registered (zeroed before). */
struct edges {
    nd_protocol_chars protocol;
    nd_miniport_chars miniport;
};
edges current_edges();
/* The protocol's context of an open binding; nullptr when it is not open. */
void *binding_context(nd_handle binding);
/* The miniport context of a miniport handle that is up (or initialising);
 * false when there is none. */
bool miniport_context(nd_handle miniport, void **context);

/* Forgets the pending transfers and requests, the answers and the packets
 * of the protocols above (ndis_mem_io.cc). */
void reset_io_state();

/* Forgets the driver's registrations, adapters and answers (called by
 * ndm_reset without the table's lock). */
void reset_driver_state();

} // namespace ndm_internal

#endif
