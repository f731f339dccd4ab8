/*
 * ndis_mem.h - the in-memory backend of the network-driver interface.
 *
 * Tests open bindings and miniport handles here, with the handlers that the
 * driver would register for them.  Every packet sent on a binding or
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

enum ndm_kind { NDM_SENT = 1, NDM_INDICATED = 2 };

struct ndm_record {
    ndm_kind kind;
    nd_handle handle;
    uint32_t flags;               /* the packet's send flags at the time */
    std::vector<uint8_t> frame;   /* the whole chain, flattened */
    nd_packet *packet;            /* the packet, while outstanding */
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

/* Forgets every handle and record (between tests).  Outstanding packets are
 * dropped without completion. */
void ndm_reset();

#endif
