/*
 * driver_host.cc - a driver host for the service's request tests.
 *
 * Brings the driver core up on the virtual clock over the in-memory network
 * backend, with one internal interface "lan0" (10.0.0.1, serving
 * 10.0.0.0/24) in Iftab, serves the control device at the path of the
 * setting, prints "ready" and then takes one command per line on standard
 * input, answering "ok" or "failed":
 *
 *   tick N       advances the driver's clock by N ticks of 100 ms (the
 *                driver's timer runs for each)
 *   web A.B.C.D  a client 02-00-00-00-00-05 at 10.0.0.5 opens a web
 *                connection from port 40000 to A.B.C.D port 80: the SYN goes
 *                through the driver's inbound filter on lan0, which, for a
 *                client without a session, redirects it and remembers the
 *                original destination and the client's MAC
 *
 *   backdate N   moves the start of every session N ticks back, as in a
 *                driver that has run for that long (cheaper than N ticks)
 *   memory off   every allocation of the driver fails until "memory on"
 *   orphan acc   (or "orphan bw") the same connection from that client, when
 *                white-listed, with one allocation of the driver failing,
 *                the first allocation that leaves the client's white-MAC
 *                session without its Accounting (Bandwidth) entry but with
 *                the other one
 *
 * End of input stops the host.
 */
#include "driver/control.h"
#include "driver/gate.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/tables.h"
#include "driver/tests/frames.h"
#include "driver/timer.h"
#include "platform/ctldev/ctldev.h"
#include "platform/kernel/kernel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

const uint32_t kLan = 1;
const frames::mac kClient = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x05}};
const frames::mac kGateway = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};

/* 2026-12-18 10:00:00 UTC in 100 ns units since 1601 */
const uint64_t kStartTime = 134420616000000000ull;

uint32_t network_order(uint32_t host)
{
    uint8_t b[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8),
                    (uint8_t)host};
    uint32_t n;
    memcpy(&n, b, 4);
    return n;
}

int add_lan()
{
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = kLan;
    e.ip = network_order(frames::ip("10.0.0.1"));
    e.gateway = e.ip;
    e.gateway_mask = network_order(frames::ip("255.255.255.0"));
    snprintf(e.short_name, sizeof e.short_name, "lan0");
    ovdrv_gate_roles_known(); /* a client-side interface, as a configuration makes it */
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    return ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e);
}

bool web_connection(const char *destination)
{
    uint32_t dst = frames::ip(destination);
    if (dst == 0)
        return false;
    uint32_t src = frames::ip("10.0.0.5");
    frames::bytes seg = frames::tcp(src, dst, 40000, 80, FRAMES_TCP_SYN, {}, 1000, 0);
    frames::bytes frame = frames::pad(
        frames::eth(kGateway, kClient, FRAMES_ETHERTYPE_IPV4, frames::ipv4(src, dst, 6, seg)));
    std::unique_ptr<uint8_t[]> data(new uint8_t[frame.size()]);
    memcpy(data.get(), frame.data(), frame.size());
    ovdrv_packet_context ctx;
    int bypass = -1;
    if (ovdrv_prepare_frame(data.get(), (uint32_t)frame.size(), &ctx, &bypass) !=
            ND_STATUS_SUCCESS ||
        bypass != 0)
        return false;
    return ovdrv_filter(OVDRV_INBOUND, kLan, nullptr, &ctx) == 0;
}

template <class E> bool client_entry(uint32_t table)
{
    E e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClient.b, 6);
    e.ip = network_order(frames::ip("10.0.0.5"));
    kn_lock_guard g(ovdrv_tab_lock(table));
    if (ovdrv_tab_search(table, &e, &e) != 0)
        return false;
    return true;
}

template <class E> void drop_entry(uint32_t table)
{
    E e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClient.b, 6);
    e.ip = network_order(frames::ip("10.0.0.5"));
    kn_lock_guard g(ovdrv_tab_lock(table));
    ovdrv_tab_delete(table, &e);
}

void backdate_sessions(uint32_t ticks)
{
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    std::vector<ovdrv_session_entry> sessions(1000);
    uint32_t count = 0, words = 0;
    ovdrv_tab_iterate(OVDRV_TAB_SESSIONS, &cursor, sessions.data(), (uint32_t)sessions.size(),
                      &count, &words);
    sessions.resize(count);
    for (ovdrv_session_entry &s : sessions) {
        s.start -= ticks;
        ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &s);
    }
}

bool orphan_session(bool withoutAccounting)
{
    for (long n = 0; n < 100; n++) {
        drop_entry<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
        drop_entry<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING);
        drop_entry<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH);
        kn_alloc_fail_after(n);
        web_connection("203.0.113.7");
        kn_alloc_fail_after(-1);
        bool session = client_entry<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
        bool acc = client_entry<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING);
        bool bw = client_entry<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH);
        if (session && acc != withoutAccounting && bw == withoutAccounting)
            return true;
    }
    return false;
}

} // namespace

int main()
{
    kn_vclock_enable(kStartTime);
    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0) {
        fprintf(stderr, "service_driver_host: the driver core did not start\n");
        return 1;
    }
    ovdrv_control_init();
    if (add_lan() != 0)
        return 1;
    ctldev_server *server = nullptr;
    if (ctldev_server_start(nullptr, OvProtocolDispatch, nullptr, &server) != 0) {
        fprintf(stderr, "service_driver_host: cannot serve %s\n", ctldev_path());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned long n = 0;
        char address[32];
        bool ok = false;
        if (sscanf(line, "tick %lu", &n) == 1) {
            kn_vclock_advance((uint64_t)n * OVDRV_TICK_100NS);
            ok = true;
        } else if (sscanf(line, "backdate %lu", &n) == 1) {
            backdate_sessions((uint32_t)n);
            ok = true;
        } else if (sscanf(line, "web %31s", address) == 1) {
            ok = web_connection(address);
        } else if (strcmp(line, "memory off\n") == 0 || strcmp(line, "memory on\n") == 0) {
            kn_alloc_fail_all(line[8] == 'f');
            ok = true;
        } else if (strcmp(line, "orphan acc\n") == 0 || strcmp(line, "orphan bw\n") == 0) {
            ok = orphan_session(line[7] == 'a');
        }
        printf(ok ? "ok\n" : "failed\n");
        fflush(stdout);
    }
    ctldev_server_stop(server);
    ovdrv_fini();
    ovdrv_pools_fini();
    return 0;
}
