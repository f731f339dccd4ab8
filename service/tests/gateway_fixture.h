/*
 * gateway_fixture.h - what the service's process tests share.
 *
 * The test process runs in a network namespace of its own (service_main.cc
 * unshares it before any thread starts), so ports, routes, forwarding and
 * the DHCP server stay inside it, and every gateway started by a test is a
 * real kivsvc process in that namespace:
 *
 *   test process                       kivsvc (console run)
 *   configuration server  <--TLS-->    main server :9443, Start/Hello/Stop
 *   (libkivsoap, :8443)                to https://127.0.0.1:8443/ZEB1
 *          \                            /
 *           dhcp_driver_host (control device, Iftab with addresses)
 *
 * Settings go into a registry store in a temporary root through the kivreg
 * program, as an installer would write them.
 */
#ifndef SERVICE_TESTS_GATEWAY_FIXTURE_H
#define SERVICE_TESTS_GATEWAY_FIXTURE_H

#include "common/tests/dhcp_fixture.h"
#include "kivsoap/kivsoap.h"
#include "kivsoap/tests/pki.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifndef KIVSVC_PATH
#error "KIVSVC_PATH names the service program"
#endif
#ifndef KIVREG_PATH
#error "KIVREG_PATH names the registry editor"
#endif

namespace svctest
{

using dhcptest::read_file;
using dhcptest::write_file;

#define CFG_PORT 8443
#define GW_PORT 9443
#define CFG_ENDPOINT "https://127.0.0.1:8443/ZEB1"
#define GW_ENDPOINT "https://127.0.0.1:9443/ZEB1"
#define TEST_GUID "6f1c2e9a-test-gateway"

/* Waits (bounded) until the condition holds; its last value. */
template <class F> bool eventually(F condition, int seconds = 20)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (condition())
            return true;
        usleep(50 * 1000);
    }
    return condition();
}

/* What the test's configuration server received, one text per call. */
struct Received {
    std::mutex lock;
    std::vector<std::string> calls;
    int startResult = 0;
    std::string proxyIp; /* the Start answer's proxy */
    int proxyPort = 0;
    /* What the next Starts are answered (taken by the server's threads
     * under the lock: a gateway started after this call may ask at once). */
    void answer_start(int result, const std::string &ip = "", int port = 0)
    {
        std::lock_guard<std::mutex> g(lock);
        startResult = result;
        proxyIp = ip;
        proxyPort = port;
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    int count(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &c : snapshot())
            n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};
Received &received();

/* Opens a session in the driver for 10.0.0.<last> with MAC
 * 02-11-22-33-44-<last>, the MB already used given; 0 or -1. */
int open_session(const char *user, uint8_t last, uint32_t upUsed = 0, uint32_t downUsed = 0);

/* The configuration server of the tests: initialised once per process,
 * serving Start, Hello and Stop on CFG_PORT and calling the gateway, until
 * main stops it after the tests (its loop and the library ended). */
void start_config_server();
void stop_config_server();
/* The test process's run-time directory of the sync layer (which reads it
 * once a process), made at its first use; removed at the process's end. */
const std::string &sync_dir();
void remove_sync_dir();

/* One gateway: a temporary installation and registry, its driver host and
 * its kivsvc process. */
class GatewayTest : public ::testing::Test
{
  public:
    void SetUp() override;
    void TearDown() override;

    /* kivreg ARGS...; its exit code. */
    int kivreg(const std::vector<std::string> &args);
    void set_sz(const std::string &name, const std::string &value,
                const std::string &key = "SOFTWARE/Tellurix/1.4");
    void set_dword(const std::string &name, long value);
    void set_multi(const std::string &name, const std::vector<std::string> &items);
    void remove_value(const std::string &name);
    std::string get(const std::string &name);
    /* Every setting a working gateway needs (sharing on, so no DHCP server
     * unless a test turns it off). */
    void full_settings();

    bool start_driver(const std::vector<std::string> &ifaces);
    /* Starts kivsvc in the console; false when it could not be spawned. */
    bool start_gateway();
    /* Waits for the gateway's end; its exit status, or -1 when it had not
     * ended after seconds. */
    int wait_gateway(int seconds = 20);
    /* The gateway has served its first request (it answers GetInfo). */
    bool gateway_serving();
    std::string log() { return read_file(logFile); }

    std::string dir, logFile;
    /* SetUp starts the configuration server in this process (a test that
     * runs the gateway's library in this process turns it off) */
    bool withConfigServer = true;
    dhcptest::DriverHost driver;
    pid_t gateway = -1;
};

} // namespace svctest

#endif
