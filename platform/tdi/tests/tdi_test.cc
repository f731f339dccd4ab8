/*
 * tdi_test.cc - registrations of address-notification clients: every
 * registration hears every notification, a handle that was deregistered is
 * refused and never heard from again, a handler may deregister itself, and
 * the waits of deregistration follow each delivery on its own thread.
 */
#include "platform/tdi/tdi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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

/* Runs call on a thread of its own and waits for it to return.  One that
 * never returns is a deadlock in the layer: its thread cannot be joined, so
 * the program ends with the failure. */
void returns(const char *what, const std::function<void()> &call)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread t([&] {
        call();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "%s never returned: deadlock\n", what);
        ADD_FAILURE() << what << " never returned";
        std::_Exit(1);
    }
    t.join();
}

/* A one-way signal between threads. */
struct latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return open; });
    }
};

/* A handler that deregisters itself lets its slot go at once; a client
 * registered into the slot while that handler still runs must not have
 * the finished call counted against it (it was: the count was reset and
 * then went below zero, and its deregistration waited for ever). */
struct reuser {
    tdi_handle self = 0;
    heard next;
    tdi_handle next_handle = 0;
};

void deregister_and_register_another(const tdi_address *, const char *, void *context)
{
    reuser *r = static_cast<reuser *>(context);
    EXPECT_EQ(tdi_deregister_pnp_handlers(r->self), TDI_STATUS_SUCCESS);
    r->next_handle = add_client(&r->next);
}

TEST(TdiTest, ClientRegisteredIntoASlotWhoseHandlerStillRunsIsNotDisturbed)
{
    reuser r;
    tdi_client c = {2, 0, "reused", deregister_and_register_another, nullptr, &r};
    ASSERT_EQ(tdi_register_pnp_handlers(&c, &r.self), TDI_STATUS_SUCCESS);
    std::thread delivering([] { deliver(3, true); });
    delivering.join();
    ASSERT_NE(r.next_handle, 0u);
    EXPECT_EQ(r.next_handle & 63u, r.self & 63u) << "the slot was taken again";
    deliver(4, true);
    EXPECT_EQ(r.next.events, std::vector<std::string>{"+\\Device\\Tcpip_{A} 4"});
    returns("deregistration of the new client",
            [&] { EXPECT_EQ(tdi_deregister_pnp_handlers(r.next_handle), TDI_STATUS_SUCCESS); });
}

/* Two threads in one client's handler at once: each delivery is its own,
 * so the first, deregistering its client from inside its handler after
 * the second has left, waits for nobody (it waited for itself once the
 * second thread had overwritten the single record of who was calling). */
struct two_calls {
    std::mutex m;
    int calls = 0;
    latch first_in, go;
    tdi_handle self = 0;
};

void first_waits_then_deregisters(const tdi_address *, const char *, void *context)
{
    two_calls *t = static_cast<two_calls *>(context);
    int n;
    {
        std::lock_guard<std::mutex> g(t->m);
        n = ++t->calls;
    }
    if (n != 1)
        return;
    t->first_in.release();
    t->go.wait();
    EXPECT_EQ(tdi_deregister_pnp_handlers(t->self), TDI_STATUS_SUCCESS);
}

TEST(TdiTest, HandlerRunningOnTwoThreadsDeregistersWithoutWaitingForItself)
{
    two_calls t;
    tdi_client c = {2, 0, "twice", first_waits_then_deregisters, nullptr, &t};
    ASSERT_EQ(tdi_register_pnp_handlers(&c, &t.self), TDI_STATUS_SUCCESS);
    returns("the first delivery", [&] {
        std::thread first([] { deliver(5, true); });
        t.first_in.wait();
        std::thread second([] { deliver(6, true); });
        second.join();
        t.go.release();
        first.join();
    });
    EXPECT_EQ(t.calls, 2);
    EXPECT_EQ(tdi_deregister_pnp_handlers(t.self), TDI_STATUS_UNSUCCESSFUL) << "already gone";
}

TEST(TdiTest, ClientWithoutHandlersIsRefused)
{
    tdi_client c = {2, 0, "none", nullptr, nullptr, nullptr};
    tdi_handle h = 5;
    EXPECT_EQ(tdi_register_pnp_handlers(&c, &h), TDI_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h, 0u);
}

} // namespace
