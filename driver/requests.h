/*
 * requests.h - the virtual miniport's query and set requests, passed to
 * the lower adapter through the adapter block's one request record; the
 * device power state of both edges; the lower adapter's status indications
 * passed up while both edges work.
 *
 * The protocols above hand a miniport one request at a time, so the record
 * needs no lock; completions arrive on any thread.  The power-down wait
 * polls without a lock and is bounded.
 */
#ifndef DRIVER_REQUESTS_H
#define DRIVER_REQUESTS_H

#include "driver/binding.h"

#include <cstdint>

/* How long a lower power-down waits for sends and a request to finish. */
#define OVDRV_POWER_WAIT_US 2000000u
/* Sets that bound (tests); 0 returns to OVDRV_POWER_WAIT_US. */
void ovdrv_set_power_wait(uint32_t microseconds);

nd_status OvMiniportQueryInformation(void *adapter, uint32_t oid, void *buffer, uint32_t length,
                                     uint32_t *bytes_written, uint32_t *bytes_needed);
nd_status OvMiniportSetInformation(void *adapter, uint32_t oid, void *buffer, uint32_t length,
                                   uint32_t *bytes_read, uint32_t *bytes_needed);
void OvProtocolRequestComplete(void *adapter, nd_request *request, nd_status status);
nd_status OvRequestCompleteHook(ov_adapter *adapter, nd_request *request, nd_status status);
void OvMiniportQueryPNPCapabilities(ov_adapter *adapter, nd_status *status);
void OvMiniportProcessSetPowerOID(nd_status *status, ov_adapter *adapter, void *buffer,
                                  uint32_t length, uint32_t *bytes_read, uint32_t *bytes_needed);

nd_status OvProtocolPNPHandler(void *adapter, nd_pnp_event *event);
nd_status OvProtocolPnPNetEventSetPower(ov_adapter *adapter, nd_pnp_event *event);
nd_status OvProtocolPnPNetEventReconfigure(ov_adapter *adapter, nd_pnp_event *event);

void OvProtocolStatus(void *adapter, nd_status status, const void *buffer, uint32_t size);
void OvProtocolStatusComplete(void *adapter);

/* At unbind: completes a request still queued for the lower adapter's D0
 * with ND_STATUS_FAILURE. */
void ovdrv_fail_queued_request(ov_adapter *adapter);

#endif
