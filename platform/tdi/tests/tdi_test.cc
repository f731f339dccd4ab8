/*
 * tdi_test.cc - registrations of address-notification clients: every
 * registration hears every notification, a handle that was deregistered is
 * refused and never heard from again, and a handler may deregister itself.
 */
#include "platform/tdi/tdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct heard {
    std::vector<std::string> events; /* "+device ip" / "-device ip" */
    tdi_handle self = 0;
    bool deregister_self = false;
};

void note(const tdi_address *a, const char *device, void *context, char sign)
{
    heard *h = static_cast<heard *>(context);
    uint32_t ip;
    memcpy(&ip, a->address + 2, 4);
    h->events.push_back(std::string(1, sign) + device + " " + std::to_string(ip));
    if (h->deregister_self) {
        EXPECT_EQ(tdi_deregister_pnp_handlers(h->self), TDI_STATUS_SUCCESS);
    }
}

void on_add(const tdi_address *a, const char *device, void *context)
{
    note(a, device, context, '+');
}

void on_del(const tdi_address *a, const char *device, void *context)
{
    note(a, device, context, '-');
}

tdi_handle add_client(heard *h)
{
    tdi_client c = {2, 0, "client", on_add, on_del, h};
    tdi_handle handle = 0;
    EXPECT_EQ(tdi_register_pnp_handlers(&c, &handle), TDI_STATUS_SUCCESS);
    EXPECT_NE(handle, 0u);
    h->self = handle;
    return handle;
}

void deliver(uint32_t ip, bool add)
{
    tdi_address a;
    tdi_make_ip_address(&a, ip);
    tdi_deliver(&a, "\\Device\\Tcpip_{A}", add);
}

TEST(TdiTest, EveryRegistrationHearsEveryNotification)
{
    heard a, b;
    tdi_handle ha = add_client(&a), hb = add_client(&b);
    deliver(7, true);
    deliver(7, false);
    const std::vector<std::string> want = {"+\\Device\\Tcpip_{A} 7", "-\\Device\\Tcpip_{A} 7"};
    EXPECT_EQ(a.events, want);
    EXPECT_EQ(b.events, want);
    EXPECT_EQ(tdi_deregister_pnp_handlers(ha), TDI_STATUS_SUCCESS);
    EXPECT_EQ(tdi_deregister_pnp_handlers(hb), TDI_STATUS_SUCCESS);
}

TEST(TdiTest, DeregisteredHandleIsRefusedAndSilent)
{
    heard a;
    tdi_handle h = add_client(&a);
    ASSERT_EQ(tdi_deregister_pnp_handlers(h), TDI_STATUS_SUCCESS);
    EXPECT_EQ(tdi_deregister_pnp_handlers(h), TDI_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(tdi_deregister_pnp_handlers(0), TDI_STATUS_UNSUCCESSFUL);
    heard b;
    tdi_handle h2 = add_client(&b); /* may take the same slot */
    EXPECT_NE(h2, h) << "a stale handle would name the new registration";
    EXPECT_EQ(tdi_deregister_pnp_handlers(h), TDI_STATUS_UNSUCCESSFUL);
    deliver(9, true);
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_EQ(tdi_deregister_pnp_handlers(h2), TDI_STATUS_SUCCESS);
}

TEST(TdiTest, HandlerMayDeregisterItself)
{
    heard a;
    a.deregister_self = true;
    add_client(&a);
    deliver(1, true);
    deliver(2, true);
    EXPECT_EQ(a.events.size(), 1u);
}

TEST(TdiTest, ClientWithoutHandlersIsRefused)
{
    tdi_client c = {2, 0, "none", nullptr, nullptr, nullptr};
    tdi_handle h = 5;
    EXPECT_EQ(tdi_register_pnp_handlers(&c, &h), TDI_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h, 0u);
}

} // namespace
