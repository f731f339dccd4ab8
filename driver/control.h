/*
 * control.h - the driver's control interface: the dispatch routine of the
 * control device, the control codes and their handlers, the session start
 * and stop, the table reads and the filtering switch.
 *
 * Called on the control device's serving threads, several at once, while
 * packets are filtered on other threads.  Every handler takes each table's
 * lock around its own engine calls only; none is held across handlers.
 *
 * Every handler gets the true lengths of the caller's buffers: codes with a
 * record as input take exactly that record, outputs must hold the record
 * they receive, and nothing is read or written outside either buffer.
 */
#ifndef DRIVER_CONTROL_H
#define DRIVER_CONTROL_H

#include "driver/ovdrv.h"
#include "platform/ctldev/ctldev.h"

#include <atomic>
#include <cstdint>

/* The filtering switch: 1 filters packets (at start), 0 lets every packet
 * pass the driver unfiltered.  Set by OVDRV_CTL_BYPASS; read without a lock
 * on the packet paths. */
extern std::atomic<uint32_t> ovdrv_filter_enabled;

/* Sets the control interface's state as a freshly loaded driver has it
 * (filtering on).  Called by the core's start. */
void ovdrv_control_init();

/* The dispatch routine of every request of the control device.  Requests
 * other than device-control complete with success; a direct-method request
 * without an output buffer fails before reaching a handler. */
uint32_t OvProtocolDispatch(void *device, ctldev_io *request);

/* Runs the handler of one control code.  *returned receives the bytes
 * written to output (0 on failure or when none are).  An unknown code
 * succeeds and does nothing.  0 or -1. */
int ovdrv_ioctl(uint32_t code, const void *input, uint32_t input_length, void *output,
                uint32_t output_length, uint32_t *returned);

/* Starts (or restarts) a client's session with its accounting and bandwidth
 * entries.  When one of the three cannot be made, the client is left
 * without any of them and the result is -1. */
int ovdrv_session_load(const ovdrv_session_params *params);
/* Ends the session keyed by the entry's mac and ip, with its accounting and
 * bandwidth entries; -1 when there is no such session (nothing changes). */
int ovdrv_session_stop(const ovdrv_session_entry *key);

/* Copies the entries of a public table (request->arg, 0 to 12) into output:
 * at most the table's bucket count, and only whole entries that fit.  -1 for
 * another id or an output smaller than one entry. */
int ovdrv_get_tab(const ovdrv_ctl_request *request, void *output, uint32_t output_length,
                  uint32_t *returned);
/* Looks up one entry of Redirect (7), Bandwidth (8) or Accounting (9) by
 * the key that the caller put, in entry layout, at the start of output, and
 * copies the entry over it.  -1 for another id, an output smaller than the
 * entry, or no such entry (output then unchanged). */
int ovdrv_search_tab(const ovdrv_ctl_request *request, void *output, uint32_t output_length,
                     uint32_t *returned);

#endif
