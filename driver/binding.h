/*
 * binding.h - the driver's registration with the network-driver interface,
 * the adapter block of each binding, bind and unbind, the virtual miniport's
 * initialisation and halt, the control device, load and unload.
 *
 * One adapter block per bound lower adapter.  It is made by
 * OvProtocolBindAdapter and freed by OvMiniportHalt (or by the bind or
 * unbind itself when the virtual miniport never came up); the packet and
 * request paths use it from the open of the lower adapter until then.
 * Fields written by one path and read by another are atomics; the inbound
 * ring has a lock of its own.
 *
 * Bind, unbind, initialise, halt, load and unload run on the backend's
 * control thread and may wait on the block's events.  The control device's
 * reference count and state are guarded by the global lock.
 */
#ifndef DRIVER_BINDING_H
#define DRIVER_BINDING_H

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "platform/tdi/tdi.h"

#include <atomic>
#include <cstdint>

#define OVDRV_PROTOCOL_NAME "Tellurix controller"
#define OVDRV_DEVICE_NAME "\\Device\\Olvane"
#define OVDRV_DEVICE_LINK "\\DosDevices\\Olvane"
#define OVDRV_UPPER_BINDINGS "UpperBindings"

#define OVDRV_RING_SLOTS 1024u
#define OVDRV_RING_MASK 0x3FFu
#define OVDRV_SEND_POOL_SIZE 255u
#define OVDRV_SEND_POOL_OVERFLOW 65280u
#define OVDRV_MINIPORT_ATTRIBUTES 0x73u

/* Driver statuses of load and unload. */
#define OVDRV_STATUS_SUCCESS 0x00000000u
#define OVDRV_STATUS_UNSUCCESSFUL 0xC0000001u

/* Inbound ring: received copies waiting for the end of a receive burst. */
struct ov_inbound_ring {
    kn_spin_lock lock; /* a leaf: guards everything below */
    nd_packet *slots[OVDRV_RING_SLOTS];
    uint32_t write_count; /* puts so far; slot = count & mask */
    uint32_t read_count;
    uint32_t queued;
};

/* The adapter block, in the order of its description. */
struct ov_adapter {
    std::atomic<nd_handle> binding;  /* the lower binding; 0 when closed */
    std::atomic<nd_handle> miniport; /* the virtual miniport; 0 before init, after halt */
    nd_status status;                /* of the last open or close */
    nd_event event;                  /* open/close completions */
    nd_medium medium;                /* of the lower adapter */
    nd_request request;              /* the one request passed down */
    uint32_t *request_bytes_done;    /* the caller's result pointers */
    uint32_t *request_bytes_needed;
    std::atomic<uint8_t> request_pending; /* outstanding at the lower adapter */
    std::atomic<uint8_t> request_queued;  /* waits for the lower adapter's D0 */
    std::atomic<uint8_t> standing_by;     /* the miniport edge is leaving D0 */
    std::atomic<uint32_t> miniport_power; /* ND_DEVICE_* */
    std::atomic<uint32_t> lower_power;
    const char *upper_name; /* UpperBindings: behind the block */
    nd_event init_event;
    std::atomic<uint8_t> init_pending;
    std::atomic<nd_status> last_media_status;   /* last indicated up */
    std::atomic<nd_status> latest_media_status; /* latest not indicated */
    ov_inbound_ring rings[ND_RECEIVE_LANES];    /* one for each receive lane */
    tdi_handle tdi;                             /* address-notification registration */
    nd_packet_pool *send_pool;                  /* pass-through sends */
    size_t block_size;                          /* bytes allocated, name included */
};

/* The driver's handles, for the paths that need them. */
extern nd_handle ovdrv_wrapper_handle;
extern nd_handle ovdrv_driver_handle;
extern nd_handle ovdrv_protocol_handle;
extern void *ovdrv_driver_object;

/* Loads the driver: core, pools, miniport and protocol registration.
 * OVDRV_STATUS_SUCCESS, the failing registration's status, or
 * OVDRV_STATUS_UNSUCCESSFUL (nothing is left registered or allocated). */
uint32_t DriverEntry(void *driver_object, const char *registry_path);
/* The miniport unload handler: core, protocol, pools. */
void OvDriverUnload(void *driver_object);
/* The protocol's unload handler. */
void OvUnloadProtocol();

void OvProtocolBindAdapter(nd_status *status, void *bind_context, const char *device_name,
                           const void *config_section, const void *system_specific);
void OvProtocolUnbindAdapter(nd_status *status, void *adapter, void *unbind_context);
void OvProtocolOpenAdapterComplete(void *adapter, nd_status status, nd_status open_error);
void OvProtocolCloseAdapterComplete(void *adapter, nd_status status);
void OvProtocolResetComplete(void *adapter, nd_status status);

nd_status OvMiniportInitialize(nd_status *open_error, uint32_t *selected_medium,
                               const nd_medium *media, uint32_t media_count, nd_handle miniport,
                               void *config_context);
void OvMiniportHalt(void *adapter);
nd_status OvMiniportReset(int *addressing_reset, void *adapter);
void OvMiniportFreeAllPacketPools(ov_adapter *adapter);

/* The control device, with the first virtual miniport and the last. */
nd_status OvProtocolRegisterDevice();
nd_status OvProtocolDeregisterDevice();
/* Path of the control device's socket (nullptr: the setting's default);
 * kept by pointer. */
void ovdrv_set_control_path(const char *path);
/* True while the control device exists; its reference count. */
bool ovdrv_control_device_up();
uint32_t ovdrv_control_device_refs();

/* Bound adapters (blocks made and not yet freed). */
uint32_t ovdrv_adapter_count();

#endif
