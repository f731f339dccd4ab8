/*
 * ndis_linux.cc - the Linux backend's system side: the driver's
 * registrations, the table of adapters and their handles, bind and unbind,
 * open and close of lower adapters, virtual miniports on upper devices
 * (veth pairs) and their bring-up, requests answered from the lower
 * interfaces, status indications towards the upper device's carrier.
 *
 * Bind, unbind, unload and bring-up run on the host's thread, one at a
 * time.  A handle is (generation << 6) | index, miniport handles with the
 * top bit set, so that a handle kept after a close never names the
 * adapter's next binding.  The table is filled before the driver is
 * loaded and fixed from then on; lookups need no lock.
 *
 * The bring-up asks the driver, as the protocols above would, for the
 * adapter's address, frame size and media state, and sets the upper device
 * up with them: the address query is also what gives the interface table
 * the adapter's MAC.
 */
#include "platform/ndis/linux_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <unistd.h>
#include <vector>

namespace ndl
{

int queues = 0;
int workers = 0;

namespace
{

const uint32_t kIndexBits = 6;
const uint32_t kMiniportBit = 0x80000000u;

nd_protocol_chars protocol_table;
nd_miniport_chars miniport_table;
bool protocol_up;
void (*unload_routine)(void *);
void *driver_object;
std::vector<std::unique_ptr<adapter>> adapters;
uint32_t generation = 1;

nd_handle next_handle(int index, bool miniport)
{
    generation = generation >= ((kMiniportBit - 1) >> kIndexBits) ? 1 : generation + 1;
    return (generation << kIndexBits) | (uint32_t)index | (miniport ? kMiniportBit : 0);
}

/* A query of the driver's miniport, as the protocols above make it. */
nd_status query_miniport(adapter *a, uint32_t oid, void *buffer, uint32_t length)
{
    if (!miniport_table.query_information)
        return ND_STATUS_FAILURE;
    {
        std::lock_guard<std::mutex> g(a->request_lock);
        a->request_done = false;
    }
    uint32_t written = 0, needed = 0;
    nd_status st =
        miniport_table.query_information(a->mp_context, oid, buffer, length, &written, &needed);
    if (st != ND_STATUS_PENDING)
        return st;
    std::unique_lock<std::mutex> g(a->request_lock);
    if (!a->request_done_cond.wait_for(g, std::chrono::seconds(5), [a] { return a->request_done; }))
        return ND_STATUS_FAILURE;
    return a->request_status;
}

/* Gives the upper device the adapter's MAC, MTU and carrier, starts its
 * reader, and then brings the host's end up: it is up only while served. */
void bring_up(adapter *a)
{
    uint8_t mac[6];
    if (query_miniport(a, ND_OID_802_3_CURRENT_ADDRESS, mac, sizeof mac) == ND_STATUS_SUCCESS)
        upper_set_mac(a, mac);
    else
        fprintf(stderr, "ndis linux: no address for %s\n", a->upper.c_str());
    uint32_t mtu = 0;
    if (query_miniport(a, ND_OID_GEN_MAXIMUM_FRAME_SIZE, &mtu, 4) == ND_STATUS_SUCCESS && mtu >= 68)
        upper_set_mtu(a, mtu);
    uint32_t media = ND_MEDIA_STATE_CONNECTED;
    query_miniport(a, ND_OID_GEN_MEDIA_CONNECT_STATUS, &media, 4);
    upper_set_carrier(a, media == ND_MEDIA_STATE_CONNECTED);
    start_upper_reader(a);
    upper_set_up(a, true);
}

nd_status answer_query(adapter *a, nd_request *r)
{
    uint8_t data[16];
    uint32_t size = 4;
    uint32_t value = 0;
    short flags = 0;
    switch (r->oid) {
    case ND_OID_802_3_CURRENT_ADDRESS:
    case ND_OID_802_3_PERMANENT_ADDRESS:
        if (lower_mac(a, data) != 0)
            return ND_STATUS_FAILURE;
        size = 6;
        break;
    case ND_OID_GEN_MAXIMUM_FRAME_SIZE:
        value = a->mtu;
        break;
    case ND_OID_GEN_MAXIMUM_TOTAL_SIZE:
        value = a->mtu + 14;
        break;
    case ND_OID_GEN_LINK_SPEED:
        value = lower_speed(a) * 10000u; /* Mbit/s in units of 100 bit/s */
        break;
    case ND_OID_GEN_MEDIA_CONNECT_STATUS:
        if (lower_flags(a, &flags) != 0)
            return ND_STATUS_FAILURE;
        value = (flags & IFF_RUNNING) ? ND_MEDIA_STATE_CONNECTED : ND_MEDIA_STATE_DISCONNECTED;
        break;
    case ND_OID_GEN_MAC_OPTIONS:
        /* outgoing frames are not read back: the adapter does no loopback */
        value = ND_MAC_OPTION_COPY_LOOKAHEAD | ND_MAC_OPTION_TRANSFERS_NOT_PEND |
                ND_MAC_OPTION_NO_LOOPBACK;
        break;
    case ND_OID_GEN_MEDIA_SUPPORTED:
        value = ND_MEDIUM_802_3;
        break;
    case ND_OID_GEN_XMIT_OK:
    case ND_OID_GEN_RCV_OK: {
        uint64_t n = r->oid == ND_OID_GEN_XMIT_OK ? a->tx_frames.load() : a->rx_frames.load();
        if (r->length >= 8) {
            memcpy(data, &n, 8);
            size = 8;
        } else {
            value = (uint32_t)n;
        }
        break;
    }
    default:
        return ND_STATUS_NOT_SUPPORTED;
    }
    if (size == 4)
        memcpy(data, &value, 4);
    if (!r->buffer || r->length < size) {
        r->bytes_done = 0;
        r->bytes_needed = size;
        return ND_STATUS_INVALID_LENGTH;
    }
    memcpy(r->buffer, data, size);
    r->bytes_done = size;
    r->bytes_needed = 0;
    return ND_STATUS_SUCCESS;
}

nd_status answer_set(nd_request *r)
{
    switch (r->oid) {
    case ND_OID_GEN_CURRENT_PACKET_FILTER:
    case ND_OID_802_3_MULTICAST_LIST:
        /* the socket is promiscuous: every filter is served */
        r->bytes_done = r->length;
        r->bytes_needed = 0;
        return ND_STATUS_SUCCESS;
    default:
        return ND_STATUS_NOT_SUPPORTED;
    }
}

} // namespace

const nd_protocol_chars &protocol()
{
    return protocol_table;
}

const nd_miniport_chars &miniport_chars()
{
    return miniport_table;
}

adapter *at(int index)
{
    return index >= 0 && index < (int)adapters.size() ? adapters[(size_t)index].get() : nullptr;
}

int count()
{
    return (int)adapters.size();
}

adapter *by_binding(nd_handle binding)
{
    if (binding == 0 || (binding & kMiniportBit))
        return nullptr;
    adapter *a = at((int)(binding & ((1u << kIndexBits) - 1)));
    return a && a->binding.load() == binding ? a : nullptr;
}

adapter *by_miniport(nd_handle miniport)
{
    if (!(miniport & kMiniportBit))
        return nullptr;
    adapter *a = at((int)(miniport & ((1u << kIndexBits) - 1)));
    return a && a->miniport == miniport ? a : nullptr;
}

} // namespace ndl

using ndl::adapter;

/* ----------------------------------------------------------- the host -- */

int ndl_set_lower_namespace(const char *path)
{
    return ndl::set_lower_namespace(path);
}

void ndl_set_lower_filter(int program_fd)
{
    ndl::set_lower_filter(program_fd);
}

int ndl_in_lower_namespace(int (*fn)(void *), void *arg)
{
    return ndl::run_in_lower_namespace(fn, arg);
}

int ndl_set_receive_queues(int count)
{
    if (count < 1 || count > ndl::kQueues || !ndl::adapters.empty()) {
        fprintf(stderr, "ndis linux: %d receive queues refused\n", count);
        return -1;
    }
    ndl::queues = count;
    return 0;
}

int ndl_set_workers(int count)
{
    if (count < 1 || count > NDL_MAX_WORKERS) {
        fprintf(stderr, "ndis linux: %d workers refused\n", count);
        return -1;
    }
    ndl::workers = count;
    return 0;
}

int ndl_add_adapter(const ndl_adapter_config *c)
{
    if (!c || !c->lower || !c->upper || !c->device_name || !c->config_section || !c->instance)
        return -1;
    if (ndl::adapters.size() >= NDL_MAX_ADAPTERS || strlen(c->upper) >= IFNAMSIZ ||
        strlen(c->lower) >= IFNAMSIZ) {
        fprintf(stderr, "ndis linux: adapter %s refused\n", c->lower);
        return -1;
    }
    if (ndl::queues == 0) {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        /* more queues than clients at once: flows hashed onto as many
         * queues as clients would share one in most cases */
        ndl::queues = (int)std::clamp<long>((cpus + 1) / 2, 1, ndl::kQueues);
    }
    auto a = std::make_unique<adapter>();
    a->index = (int)ndl::adapters.size();
    a->lower = c->lower;
    a->upper = c->upper;
    a->device_name = c->device_name;
    a->config_section = c->config_section;
    a->instance = c->instance;
    ndl::adapters.push_back(std::move(a));
    return 0;
}

int ndl_bind_all()
{
    int bound = 0;
    for (auto &p : ndl::adapters) {
        adapter *a = p.get();
        if (a->bound || !ndl::protocol_up || !ndl::protocol_table.bind_adapter)
            continue;
        nd_status status = ND_STATUS_FAILURE;
        ndl::protocol_table.bind_adapter(&status, nullptr, a->device_name.c_str(),
                                         a->config_section.c_str(), nullptr);
        if (status != ND_STATUS_SUCCESS) {
            fprintf(stderr, "ndis linux: bind of %s failed (0x%x)\n", a->lower.c_str(), status);
            continue;
        }
        a->bound = true;
        bound++;
        if (a->up)
            ndl::bring_up(a);
    }
    return bound;
}

void ndl_unbind_all()
{
    for (auto it = ndl::adapters.rbegin(); it != ndl::adapters.rend(); ++it) {
        adapter *a = it->get();
        if (!a->bound || !ndl::protocol_table.unbind_adapter)
            continue;
        nd_status status = ND_STATUS_FAILURE;
        ndl::protocol_table.unbind_adapter(&status, a->context, nullptr);
        if (status != ND_STATUS_SUCCESS)
            fprintf(stderr, "ndis linux: unbind of %s failed (0x%x)\n", a->lower.c_str(), status);
        a->bound = false;
    }
}

void ndl_unload()
{
    if (ndl::unload_routine)
        ndl::unload_routine(ndl::driver_object);
}

int ndl_upper_add_address(const char *upper, uint32_t ip, int prefix)
{
    return ndl::add_address(upper, ip, prefix);
}

void ndl_get_stats(ndl_stats *out)
{
    ndl::stats(out);
}

/* -------------------------------------------------------- registration -- */

void nd_wrapper_init(nd_handle *wrapper, void *object, const char *)
{
    ndl::driver_object = object;
    *wrapper = 1;
}

void nd_wrapper_terminate(nd_handle) {}

nd_status nd_im_register_layered_miniport(nd_handle, const nd_miniport_chars *chars,
                                          nd_handle *driver)
{
    ndl::miniport_table = *chars;
    *driver = 2;
    return ND_STATUS_SUCCESS;
}

void nd_im_deregister_layered_miniport(nd_handle) {}

void nd_miniport_register_unload(nd_handle, void (*unload)(void *))
{
    ndl::unload_routine = unload;
}

void nd_protocol_register(nd_status *status, nd_handle *protocol, const nd_protocol_chars *chars)
{
    ndl::protocol_table = *chars;
    ndl::protocol_up = true;
    *protocol = 3;
    *status = ND_STATUS_SUCCESS;
}

void nd_protocol_deregister(nd_status *status, nd_handle)
{
    ndl::protocol_up = false;
    *status = ND_STATUS_SUCCESS;
}

void nd_im_associate_miniport(nd_handle, nd_handle) {}

void nd_reenumerate_protocol_bindings(nd_handle)
{
    /* the host's list of adapters is fixed: there is nothing new to offer */
}

/* ------------------------------------------------------ lower adapters -- */

void nd_open_adapter(nd_status *status, nd_status *open_error, nd_handle *binding,
                     uint32_t *selected_medium, const nd_medium *media, uint32_t media_count,
                     nd_handle, void *context, const char *device_name)
{
    *binding = 0;
    if (open_error)
        *open_error = 0;
    adapter *a = nullptr;
    for (auto &p : ndl::adapters)
        if (device_name && p->device_name == device_name)
            a = p.get();
    if (!a || a->binding.load()) {
        *status = ND_STATUS_ADAPTER_NOT_FOUND;
        return;
    }
    uint32_t index = media_count;
    for (uint32_t i = 0; i < media_count; i++)
        if (media[i] == ND_MEDIUM_802_3) {
            index = i;
            break;
        }
    if (index == media_count) {
        *status = ND_STATUS_UNSUPPORTED_MEDIA;
        return;
    }
    if (ndl::open_lower(a) != 0) {
        *status = ND_STATUS_ADAPTER_NOT_FOUND;
        return;
    }
    nd_handle h = ndl::next_handle(a->index, false);
    {
        std::unique_lock<std::shared_mutex> g(a->io_lock);
        a->context = context;
        a->binding = h;
    }
    *selected_medium = index;
    *binding = h;
    ndl::start_receiver(a);
    *status = ND_STATUS_SUCCESS;
}

void nd_close_adapter(nd_status *status, nd_handle binding)
{
    adapter *a = ndl::by_binding(binding);
    if (!a) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    ndl::stop_receiver(a);
    {
        std::unique_lock<std::shared_mutex> g(a->io_lock);
        a->binding = 0;
    }
    /* sends queued by other threads complete at the end of their batches,
     * on this binding's context: it must outlive them */
    while (a->outstanding.load() != 0)
        nd_sleep_us(100);
    {
        std::unique_lock<std::shared_mutex> g(a->io_lock);
        ndl::close_lower(a);
        a->context = nullptr;
    }
    *status = ND_STATUS_SUCCESS;
}

void nd_send_request(nd_status *status, nd_handle binding, nd_request *request)
{
    adapter *a = ndl::by_binding(binding);
    if (!a || !request) {
        *status = ND_STATUS_INVALID_HANDLE;
        return;
    }
    *status = request->type == ND_REQUEST_QUERY ? ndl::answer_query(a, request)
                                                : ndl::answer_set(request);
}

/* --------------------------------------------------- virtual miniports -- */

nd_status nd_im_init_device_instance(nd_handle, const char *instance, void *device_context)
{
    adapter *a = nullptr;
    for (auto &p : ndl::adapters)
        if (instance && p->instance == instance)
            a = p.get();
    if (!a || a->miniport || !ndl::miniport_table.initialize)
        return ND_STATUS_FAILURE;
    if (ndl::open_upper(a) != 0)
        return ND_STATUS_FAILURE;
    a->device_context = device_context;
    a->miniport = ndl::next_handle(a->index, true);
    const nd_medium media[] = {ND_MEDIUM_802_3};
    nd_status open_error = 0;
    uint32_t selected = 0;
    nd_status st =
        ndl::miniport_table.initialize(&open_error, &selected, media, 1, a->miniport, nullptr);
    if (st != ND_STATUS_SUCCESS) {
        a->miniport = 0;
        a->device_context = nullptr;
        ndl::close_upper(a);
        return st;
    }
    a->up = true;
    return ND_STATUS_SUCCESS;
}

nd_status nd_im_cancel_init_device_instance(nd_handle, const char *)
{
    return ND_STATUS_FAILURE; /* initialisations run at once: none is ever pending */
}

nd_status nd_im_deinit_device_instance(nd_handle miniport)
{
    adapter *a = ndl::by_miniport(miniport);
    if (!a)
        return ND_STATUS_FAILURE;
    /* the host's end goes down before nobody serves it */
    ndl::upper_set_up(a, false);
    ndl::stop_upper_reader(a);
    if (ndl::miniport_table.halt)
        ndl::miniport_table.halt(a->mp_context);
    a->up = false;
    a->miniport = 0;
    a->mp_context = nullptr;
    a->device_context = nullptr;
    ndl::close_upper(a);
    return ND_STATUS_SUCCESS;
}

void *nd_im_get_device_context(nd_handle miniport)
{
    adapter *a = ndl::by_miniport(miniport);
    return a ? a->device_context : nullptr;
}

void nd_miniport_set_attributes(nd_handle miniport, void *context, uint32_t, uint32_t)
{
    adapter *a = ndl::by_miniport(miniport);
    if (a)
        a->mp_context = context;
}

void nd_m_query_information_complete(nd_handle miniport, nd_status status)
{
    adapter *a = ndl::by_miniport(miniport);
    if (!a)
        return;
    {
        std::lock_guard<std::mutex> g(a->request_lock);
        a->request_done = true;
        a->request_status = status;
    }
    a->request_done_cond.notify_all();
}

void nd_m_set_information_complete(nd_handle miniport, nd_status status)
{
    nd_m_query_information_complete(miniport, status);
}

void nd_m_indicate_status(nd_handle miniport, nd_status status, const void *, uint32_t)
{
    adapter *a = ndl::by_miniport(miniport);
    if (!a)
        return;
    if (status == ND_STATUS_MEDIA_CONNECT || status == ND_STATUS_MEDIA_DISCONNECT)
        ndl::upper_set_carrier(a, status == ND_STATUS_MEDIA_CONNECT);
}

void nd_m_indicate_status_complete(nd_handle) {}
