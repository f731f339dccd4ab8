/*
 * tdi.cc - the registrations of address-notification clients and the
 * delivery of notifications to them.
 *
 * A registration is a slot of a small table with a generation, so a handle
 * kept after deregistration never names a later registration.  Delivery
 * copies the live registrations under the table's mutex and calls them
 * without it; a slot being called counts as busy, and deregistration waits
 * until no call of its slot is running (unless it is made from inside that
 * very call), so that a client's memory may go right after it.
 */
#include "platform/tdi/tdi.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const uint32_t kSlots = 64;
const uint32_t kSlotBits = 6;

struct registration {
    uint32_t generation = 1;
    bool used = false;
    tdi_client client{};
    std::string name;       /* client.client_name points here */
    uint32_t busy = 0;      /* deliveries running now */
    std::thread::id caller; /* a thread delivering to it */
};

std::mutex table_lock; /* guards slots */
std::condition_variable idle;
registration slots[kSlots];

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
        r.busy = 0;
        *handle = (r.generation << kSlotBits) | i;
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
    /* a handler that deregisters itself must not wait for itself */
    idle.wait(g, [&r] { return r.busy == 0 || r.caller == std::this_thread::get_id(); });
    return TDI_STATUS_SUCCESS;
}

void tdi_deliver(const tdi_address *address, const char *device_name, bool add)
{
    if (!address || !device_name)
        return;
    for (uint32_t i = 0; i < kSlots; i++) {
        tdi_client client;
        {
            std::lock_guard<std::mutex> g(table_lock);
            registration &r = slots[i];
            if (!r.used)
                continue;
            client = r.client;
            r.busy++;
            r.caller = std::this_thread::get_id();
        }
        tdi_address_handler h = add ? client.add_address : client.del_address;
        if (h)
            h(address, device_name, client.context);
        {
            std::lock_guard<std::mutex> g(table_lock);
            slots[i].busy--;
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
