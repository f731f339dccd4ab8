/*
 * binding.cc - load and unload of the driver, its two edges' registration,
 * bind and unbind of lower adapters with their adapter blocks, the virtual
 * miniport's initialisation and halt, and the control device that exists
 * while at least one virtual miniport does.
 *
 * The core (tables, log ring, timer) and the global pools come up before
 * either edge is registered: the backend may bind an adapter as soon as the
 * protocol is registered, and a bind writes the interface table.
 *
 * An adapter block is one allocation: the block, then the UpperBindings
 * name.  It is built in place and torn down by free_block, which every path
 * that ends a binding uses (a failed bind, an unbind without a miniport,
 * the miniport's halt).  Unbind takes what it needs from the block, and
 * removes the adapter's interface-table and ARP-proxy entries, before the
 * halt frees it.
 *
 * Locks: the global lock (a leaf) guards the control device's reference
 * count and state only; the device is created and deleted outside it.
 * Bind, unbind, initialise and halt run on the backend's control thread.
 */
#include "driver/binding.h"

#include "driver/adapters.h"
#include "driver/control.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/paths.h"
#include "driver/requests.h"
#include "driver/timer.h"
#include "platform/ctldev/ctldev.h"

#include <cstring>
#include <new>

nd_handle ovdrv_wrapper_handle;
nd_handle ovdrv_driver_handle;
nd_handle ovdrv_protocol_handle;
void *ovdrv_driver_object;

namespace
{

enum device_state { DEVICE_IDLE = 0, DEVICE_CREATING = 1, DEVICE_DELETING = 2 };

kn_spin_lock global_lock; /* guards device_refs and device_state */
uint32_t device_refs;
uint32_t device_state;
ctldev_server *device_server; /* changed only by the creator or deleter */
const char *control_path;
int device_object; /* what the dispatch routine is given as its device */
std::atomic<uint32_t> adapters_live{0};

const nd_medium kMedia[] = {ND_MEDIUM_802_3, ND_MEDIUM_802_5, ND_MEDIUM_FDDI, ND_MEDIUM_WAN};
const uint32_t kMediaCount = sizeof kMedia / sizeof kMedia[0];

const nd_miniport_chars kMiniportChars = {
    4,
    0,
    OvMiniportInitialize,
    OvMiniportQueryInformation,
    OvMiniportSetInformation,
    OvMiniportReset,
    OvMiniportTransferData,
    OvMiniportHalt,
    OvMiniportReturnPacket,
    OvMiniportSendPackets,
};

const nd_protocol_chars kProtocolChars = {
    4,
    0,
    OVDRV_PROTOCOL_NAME,
    OvProtocolOpenAdapterComplete,
    OvProtocolCloseAdapterComplete,
    OvProtocolSendComplete,
    OvProtocolTransferComplete,
    OvProtocolResetComplete,
    OvProtocolRequestComplete,
    OvProtocolReceive,
    OvProtocolReceiveComplete,
    OvProtocolStatus,
    OvProtocolStatusComplete,
    OvProtocolReceivePacket,
    OvProtocolBindAdapter,
    OvProtocolUnbindAdapter,
    OvProtocolPNPHandler,
    OvUnloadProtocol,
};

ov_adapter *block_of(void *context)
{
    return static_cast<ov_adapter *>(context);
}

/* A zeroed block with the name behind it; nullptr when memory is short. */
ov_adapter *make_block(const char *upper_name)
{
    size_t name_size = strlen(upper_name) + 1;
    size_t size = sizeof(ov_adapter) + name_size;
    void *memory = ovdrv_alloc(size);
    if (!memory)
        return nullptr;
    memset(memory, 0, size);
    ov_adapter *a = new (memory) ov_adapter();
    char *name = static_cast<char *>(memory) + sizeof(ov_adapter);
    memcpy(name, upper_name, name_size);
    a->upper_name = name;
    a->block_size = size;
    nd_event_init(&a->event);
    nd_event_init(&a->init_event);
    a->miniport_power = ND_DEVICE_D0;
    a->lower_power = ND_DEVICE_D0;
    for (ov_inbound_ring &r : a->rings)
        ovdrv_ring_init(&r);
    adapters_live.fetch_add(1);
    return a;
}

/* Everything the block still holds, then the block. */
void free_block(ov_adapter *a)
{
    for (ov_inbound_ring &r : a->rings)
        ovdrv_ring_drain(&r);
    OvMiniportFreeAllPacketPools(a);
    for (ov_inbound_ring &r : a->rings)
        kn_lock_free(&r.lock);
    size_t size = a->block_size;
    a->~ov_adapter();
    ovdrv_free(a, size);
    adapters_live.fetch_sub(1);
}

/* Closes the lower binding when there is one, waiting for a pending close.
 * The binding is cleared first, so the paths stop using it.  Returns the
 * close's status, ND_STATUS_FAILURE when there was no binding. */
nd_status close_binding(ov_adapter *a)
{
    nd_handle binding = a->binding.exchange(0);
    if (!binding)
        return ND_STATUS_FAILURE;
    nd_event_reset(&a->event);
    nd_status status = ND_STATUS_FAILURE;
    nd_close_adapter(&status, binding);
    if (status == ND_STATUS_PENDING) {
        nd_event_wait(&a->event, 0);
        status = a->status;
    }
    return status;
}

/* Opens the lower adapter; on success the binding and medium are in the
 * block. */
nd_status open_binding(ov_adapter *a, const char *device_name)
{
    nd_handle binding = 0;
    uint32_t index = 0;
    nd_status open_error = 0;
    nd_status status = ND_STATUS_FAILURE;
    nd_event_reset(&a->event);
    nd_open_adapter(&status, &open_error, &binding, &index, kMedia, kMediaCount,
                    ovdrv_protocol_handle, a, device_name);
    if (status == ND_STATUS_PENDING) {
        nd_event_wait(&a->event, 0);
        status = a->status;
    }
    if (status != ND_STATUS_SUCCESS || index >= kMediaCount)
        return status != ND_STATUS_SUCCESS ? status : ND_STATUS_FAILURE;
    a->medium = kMedia[index];
    a->binding = binding;
    return ND_STATUS_SUCCESS;
}

} // namespace

uint32_t ovdrv_adapter_count()
{
    return adapters_live.load();
}

/* ------------------------------------------------------- load, unload -- */

uint32_t DriverEntry(void *driver_object, const char *registry_path)
{
    kn_lock_init(&global_lock, "ovdrv_global", KN_LOCK_LEAF);
    device_refs = 0;
    device_state = DEVICE_IDLE;
    ovdrv_driver_object = driver_object;
    ovdrv_gate_reset();
    if (ovdrv_pools_init() != 0)
        return OVDRV_STATUS_UNSUCCESSFUL;
    if (ovdrv_init() != 0) {
        ovdrv_pools_fini();
        return OVDRV_STATUS_UNSUCCESSFUL;
    }
    nd_wrapper_init(&ovdrv_wrapper_handle, driver_object, registry_path);
    nd_status status = nd_im_register_layered_miniport(ovdrv_wrapper_handle, &kMiniportChars,
                                                       &ovdrv_driver_handle);
    if (status != ND_STATUS_SUCCESS)
        goto fail_miniport;
    nd_miniport_register_unload(ovdrv_wrapper_handle, OvDriverUnload);
    nd_protocol_register(&status, &ovdrv_protocol_handle, &kProtocolChars);
    if (status != ND_STATUS_SUCCESS)
        goto fail_protocol;
    nd_im_associate_miniport(ovdrv_driver_handle, ovdrv_protocol_handle);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: driver is loaded\n", __func__);
    return OVDRV_STATUS_SUCCESS;

fail_protocol:
    ovdrv_protocol_handle = 0;
    nd_im_deregister_layered_miniport(ovdrv_driver_handle);
    ovdrv_driver_handle = 0;
fail_miniport:
    nd_wrapper_terminate(ovdrv_wrapper_handle);
    ovdrv_wrapper_handle = 0;
    ovdrv_fini();
    ovdrv_pools_fini();
    return status;
}

void OvDriverUnload(void *)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: entered\n", __func__);
    ovdrv_fini();
    OvUnloadProtocol();
    ovdrv_pools_fini();
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done\n", __func__);
}

void OvUnloadProtocol()
{
    if (ovdrv_protocol_handle) {
        nd_status status;
        nd_protocol_deregister(&status, ovdrv_protocol_handle);
        ovdrv_protocol_handle = 0;
    }
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done\n", __func__);
}

/* --------------------------------------------------------------- bind -- */

void OvProtocolBindAdapter(nd_status *status, void *, const char *device_name,
                           const void *config_section, const void *)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    nd_handle config = 0;
    nd_open_protocol_configuration(status, &config, config_section);
    if (*status != ND_STATUS_SUCCESS)
        return;
    char upper[ND_CONFIG_STRING_MAX];
    ov_adapter *a = nullptr;
    bool opened = false;
    *status = nd_read_configuration_string(config, OVDRV_UPPER_BINDINGS, upper, sizeof upper);
    if (*status != ND_STATUS_SUCCESS || upper[0] == 0) {
        if (*status == ND_STATUS_SUCCESS)
            *status = ND_STATUS_FAILURE; /* an empty instance names no miniport */
        goto done;
    }
    a = make_block(upper);
    if (!a) {
        *status = ND_STATUS_RESOURCES;
        goto done;
    }
    *status = nd_packet_pool_create(&a->send_pool, OVDRV_SEND_POOL_SIZE, OVDRV_SEND_POOL_OVERFLOW,
                                    OVDRV_PACKET_PROTO_AREA);
    if (*status != ND_STATUS_SUCCESS)
        goto done;
    *status = open_binding(a, device_name);
    if (*status != ND_STATUS_SUCCESS)
        goto done;
    opened = true;
    a->init_pending = 1;
    nd_event_reset(&a->init_event);
    *status = nd_im_init_device_instance(ovdrv_driver_handle, a->upper_name, a);
    if (*status != ND_STATUS_SUCCESS) {
        a->init_pending = 0;
        OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p, IMInitializeDeviceInstance error %x\n",
                    __func__, (void *)a, *status);
    }

done:
    nd_close_configuration(config);
    if (*status != ND_STATUS_SUCCESS) {
        if (opened)
            close_binding(a);
        if (a)
            free_block(a);
        a = nullptr;
    } else {
        ov_add_adapter_nt(a, device_name);
    }
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done Adapter %p, Status %x\n", __func__, (void *)a, *status);
}

void OvProtocolOpenAdapterComplete(void *adapter, nd_status status, nd_status)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p, Status %x\n", __func__, adapter, status);
    a->status = status;
    nd_event_set(&a->event);
}

void OvProtocolCloseAdapterComplete(void *adapter, nd_status status)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p, Status %x\n", __func__, adapter, status);
    a->status = status;
    nd_event_set(&a->event);
}

void OvProtocolResetComplete(void *, nd_status) {}

/* ------------------------------------------------------------- unbind -- */

void OvProtocolUnbindAdapter(nd_status *status, void *adapter, void *)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p\n", __func__, adapter);
    ovdrv_fail_queued_request(a);
    OvTdiDeregister(a->tdi);
    a->tdi = 0;

    if (a->init_pending.load()) {
        if (nd_im_cancel_init_device_instance(ovdrv_driver_handle, a->upper_name) ==
            ND_STATUS_SUCCESS)
            a->init_pending = 0;
        else
            nd_event_wait(&a->init_event, 0);
    }

    /* The halt below frees the block: the adapter's entries go first, while
     * its binding can still be read, so that none of them outlives it. */
    ov_remove_adapter(a->binding.load());

    nd_handle miniport = a->miniport.load();
    if (miniport) {
        nd_status st = nd_im_deinit_device_instance(miniport);
        *status = st == ND_STATUS_SUCCESS ? ND_STATUS_SUCCESS : ND_STATUS_FAILURE;
    } else {
        *status = close_binding(a);
        free_block(a);
    }
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done Adapter %p\n", __func__, adapter);
}

/* ----------------------------------------------------------- miniport -- */

nd_status OvMiniportInitialize(nd_status *, uint32_t *selected_medium, const nd_medium *media,
                               uint32_t media_count, nd_handle miniport, void *)
{
    ov_adapter *a = block_of(nd_im_get_device_context(miniport));
    if (!a)
        return ND_STATUS_FAILURE;
    a->miniport = miniport;
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p\n", __func__, (void *)a);

    nd_status status = ND_STATUS_UNSUPPORTED_MEDIA;
    nd_medium offered = a->medium == ND_MEDIUM_WAN ? ND_MEDIUM_802_3 : a->medium;
    for (uint32_t i = 0; i < media_count; i++)
        if (media[i] == offered) {
            *selected_medium = i;
            status = ND_STATUS_SUCCESS;
            break;
        }
    if (status == ND_STATUS_SUCCESS) {
        nd_miniport_set_attributes(miniport, a, 0, OVDRV_MINIPORT_ATTRIBUTES);
        a->last_media_status = ND_STATUS_MEDIA_CONNECT;
        a->latest_media_status = ND_STATUS_MEDIA_CONNECT;
        a->miniport_power = ND_DEVICE_D0;
        a->lower_power = ND_DEVICE_D0;
        OvProtocolRegisterDevice();
    } else {
        /* no miniport edge: no halt will come for it */
        a->miniport = 0;
    }
    a->init_pending = 0;
    nd_event_set(&a->init_event);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done: Adapter %p, Status %x\n", __func__, (void *)a, status);
    return status;
}

void OvMiniportHalt(void *adapter)
{
    ov_adapter *a = block_of(adapter);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: Adapter %p\n", __func__, adapter);
    OvProtocolDeregisterDevice();
    /* the paths stop indicating before the binding closes under them */
    a->miniport = 0;
    close_binding(a);
    free_block(a);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done Adapter %p\n", __func__, adapter);
}

nd_status OvMiniportReset(int *addressing_reset, void *)
{
    *addressing_reset = 0;
    return ND_STATUS_SUCCESS;
}

void OvMiniportFreeAllPacketPools(ov_adapter *a)
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s:\n", __func__);
    if (a->send_pool) {
        nd_packet_pool_free(a->send_pool);
        a->send_pool = nullptr;
    }
}

/* ----------------------------------------------------- control device -- */

void ovdrv_set_control_path(const char *path)
{
    control_path = path;
}

bool ovdrv_control_device_up()
{
    kn_lock_guard g(&global_lock);
    return device_server != nullptr;
}

uint32_t ovdrv_control_device_refs()
{
    kn_lock_guard g(&global_lock);
    return device_refs;
}

nd_status OvProtocolRegisterDevice()
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s\n", __func__);
    nd_status status = ND_STATUS_SUCCESS;
    kn_lock_acquire(&global_lock);
    if (++device_refs == 1) {
        while (device_state != DEVICE_IDLE) {
            kn_lock_release(&global_lock);
            nd_sleep_us(1);
            kn_lock_acquire(&global_lock);
        }
        device_state = DEVICE_CREATING;
        kn_lock_release(&global_lock);
        ctldev_server *server = nullptr;
        if (ctldev_server_start(control_path, OvProtocolDispatch, &device_object, &server) != 0)
            status = ND_STATUS_FAILURE;
        kn_lock_acquire(&global_lock);
        device_server = server;
        device_state = DEVICE_IDLE;
    }
    kn_lock_release(&global_lock);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done: %x\n", __func__, status);
    return status;
}

nd_status OvProtocolDeregisterDevice()
{
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s\n", __func__);
    kn_lock_acquire(&global_lock);
    if (device_refs > 0 && --device_refs == 0) {
        device_state = DEVICE_DELETING;
        ctldev_server *server = device_server;
        kn_lock_release(&global_lock);
        ctldev_server_stop(server);
        kn_lock_acquire(&global_lock);
        device_server = nullptr;
        device_state = DEVICE_IDLE;
    }
    kn_lock_release(&global_lock);
    OVDRV_DEBUG(OVDRV_DBG_NDIS, "%s: done: \n", __func__);
    return ND_STATUS_SUCCESS;
}
