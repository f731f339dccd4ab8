/*
 * tdi.cc - the registrations of address-notification clients and the
 * delivery of notifications to them.
 *
 * A registration is a slot of a small table with a generation, so a handle
 * kept after deregistration never names a later registration.  Delivery
 * copies a live registration under the table's mutex and calls it without
 * it.  Each call in progress is a delivery record on the delivering
 * thread's stack, listed under the mutex with the handle it calls and its
 * thread; deregistration waits until no record of its handle is left on
 * another thread (a handler may deregister itself), so that a client's
 * memory may go right after it.  The records name the handle, not the
 * slot: a later registration in the same slot neither waits for them nor
 * disturbs them.
 */
#include "platform/tdi/tdi.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{

const uint32_t kSlots = 64;
const uint32_t kSlotBits = 6;

struct registration {
    uint32_t generation = 1;
    bool used = false;
    tdi_client client{};
    std::string name; /* client.client_name points here */
};

/* One handler call in progress. */
struct delivery {
    tdi_handle handle;
    std::thread::id thread;
    delivery *next;
};

std::mutex table_lock; /* guards slots and running */
std::condition_variable idle;
registration slots[kSlots];
delivery *running; /* the calls in progress, newest first */

tdi_handle handle_of(uint32_t slot)
{
    return (slots[slot].generation << kSlotBits) | slot;
}

/* True while a handler of the handle runs on a thread other than the
 * caller's.  Called with table_lock held. */
bool running_elsewhere(tdi_handle handle)
{
    const std::thread::id self = std::this_thread::get_id();
    for (const delivery *d = running; d; d = d->next)
        if (d->handle == handle && d->thread != self)
            return true;
    return false;
}

void unlink(delivery *done)
{
    for (delivery **at = &running; *at; at = &(*at)->next)
        if (*at == done) {
            *at = done->next;
            return;
        }
}

} // namespace

uint32_t tdi_register_pnp_handlers(const tdi_client *client, tdi_handle *handle)
{
    *handle = 0;
    if (!client || (!client->add_address && !client->del_address))
        return TDI_STATUS_UNSUCCESSFUL;
    std::lock_guard<std::mutex> g(table_lock);
    for (uint32_t i = 0; i < kSlots; i++) {
        registration &r = slots[i];
        if (r.used)
            continue;
        r.used = true;
        r.client = *client;
        r.name = client->client_name ? client->client_name : "";
        r.client.client_name = r.name.c_str();
        *handle = handle_of(i);
        return TDI_STATUS_SUCCESS;
    }
    return TDI_STATUS_UNSUCCESSFUL;
}

uint32_t tdi_deregister_pnp_handlers(tdi_handle handle)
{
    if (handle == 0)
        return TDI_STATUS_UNSUCCESSFUL;
    std::unique_lock<std::mutex> g(table_lock);
    registration &r = slots[handle & (kSlots - 1)];
    if (!r.used || r.generation != handle >> kSlotBits)
        return TDI_STATUS_UNSUCCESSFUL;
    r.used = false;
    r.generation = r.generation >= (UINT32_MAX >> kSlotBits) ? 1 : r.generation + 1;
    idle.wait(g, [handle] { return !running_elsewhere(handle); });
    return TDI_STATUS_SUCCESS;
}

void tdi_deliver(const tdi_address *address, const char *device_name, bool add)
{
    if (!address || !device_name)
        return;
    for (uint32_t i = 0; i < kSlots; i++) {
        tdi_client client;
        delivery d;
        {
            std::lock_guard<std::mutex> g(table_lock);
            registration &r = slots[i];
            if (!r.used)
                continue;
            client = r.client;
            d = {handle_of(i), std::this_thread::get_id(), running};
            running = &d;
        }
        tdi_address_handler h = add ? client.add_address : client.del_address;
        if (h)
            h(address, device_name, client.context);
        {
            std::lock_guard<std::mutex> g(table_lock);
            unlink(&d);
        }
        idle.notify_all();
    }
}

void tdi_make_ip_address(tdi_address *address, uint32_t ip)
{
    memset(address, 0, sizeof *address);
    address->length = TDI_ADDRESS_LENGTH_IP;
    address->type = TDI_ADDRESS_TYPE_IP;
    memcpy(address->address + 2, &ip, 4);
}
