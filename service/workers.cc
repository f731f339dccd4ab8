/*
 * workers.cc - the service's worker threads: hello at the hello interval,
 * the driver's log ring copied every second (with the watch for a driver
 * host that came back without its configuration), Start retried every 5 s
 * until it succeeds, the reverse connection to the proxy when no direct
 * configuration arrives, and the DHCP server's configuration rewritten when
 * an address of the machine changes.
 *
 * Each thread is started once and runs until the process ends (the proxy
 * and Start-retry threads end by themselves, as described at each).  They
 * start only once start-up has passed every step that can fail and has
 * sealed the gateway's state (kivsvc.h), which they read without a lock.
 * The timers are named waitable timers of platform/sync, armed again after
 * every expiry.  KIV_SVC_TIME_DIVISOR (environment, default 1) divides
 * every interval here, for tests.
 */
#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"
#include "platform/sync/sync.h"
#include "platform/wintime.h"
#include "service/kivsvc.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace
{

#define HELLO_MIN_SECONDS 10 /* a shorter hello interval is raised to this */

int64_t Divisor()
{
    static int64_t divisor = [] {
        const char *v = getenv("KIV_SVC_TIME_DIVISOR");
        long d = v ? strtol(v, nullptr, 10) : 1;
        return (int64_t)(d >= 1 ? d : 1);
    }();
    return divisor;
}

/* A relative due time of the waitable timers: 100-ns units, negative. */
int64_t Relative(int64_t units)
{
    return -(units / Divisor());
}
#define SECONDS(s) ((int64_t)(s)*WINTIME_UNITS_PER_SECOND)

/* Arms the timer and waits for it; false when either fails. */
bool Sleep(SyncHandle timer, int64_t dueTime)
{
    if (SyncSetWaitableTimer(timer, dueTime, 0) != 0)
        return false;
    return SyncWait(timer, SYNC_INFINITE) == SYNC_WAIT_OBJECT_0;
}

void Detach(void (*routine)())
{
    std::thread(routine).detach();
}

} // namespace

void RewriteAndRestartDhcp(char *message)
{
    const GatewayState &g = Gateway();
    memset(message, 0, KIV_MESSAGE_SIZE);
    if (RewriteDhcpConf(message, g.installDir, g.dhcpNetwork, g.dhcpPrefixLength) != 0) {
        LogPrintf(LOG_SERVICE, "Failed to configure DHCP server");
        return;
    }
    if (message[0])
        LogWrite(LOG_SERVICE, message);
    memset(message, 0, KIV_MESSAGE_SIZE);
    if (ControlDhcpServer(DHCP_RESTART, g.installDir, message) != 0)
        LogPrintf(LOG_SERVICE, "Failed to initialize DHCP server: %s", message);
    else if (message[0])
        LogWrite(LOG_SERVICE, message);
}

namespace
{

void HelloThread()
{
    SyncHandle timer = gatewayRuntime.helloTimer;
    if (!timer)
        return;
    for (;;) {
        int64_t due = gatewayRuntime.helloDueTime.load();
        if (!Sleep(timer, Relative(-due))) {
            sleep(1);
            continue;
        }
        SendHello();
    }
}

void DriverLogThread()
{
    SyncHandle timer = gatewayRuntime.logTimer;
    if (!timer)
        return;
    char *records = (char *)malloc(OVDRV_RING_SIZE);
    char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!records || !message) {
        free(records);
        free(message);
        return;
    }
    for (;;) {
        if (!Sleep(timer, Relative(SECONDS(1)))) {
            sleep(1);
            continue;
        }
        ovdrv_ctl_request request = {0, OVDRV_RING_SIZE};
        uint32_t length = OVDRV_RING_SIZE;
        if (DriverIoctl(OVDRV_CTL_LOG, &request, sizeof request, records, &length) != 0)
            continue;
        /* with a driver to speak to only: its absence is said once a second
         * already */
        WatchDriverRestart();
        for (uint32_t off = 0; off + 12 <= length;) {
            ovdrv_log_record head;
            memcpy(&head, records + off, sizeof head);
            if (head.size <= 12 || head.size > length - off)
                break; /* a broken record ends the walk */
            char text[OVDRV_LOG_MAX_TEXT + 1];
            size_t n = head.size - 12;
            if (n > OVDRV_LOG_MAX_TEXT)
                n = OVDRV_LOG_MAX_TEXT;
            memcpy(text, records + off + 12, n);
            text[n] = '\0';
            off += head.size;
            LogWrite(LOG_SERVICE, text);
            if (strstr(text, "Sending hello"))
                SendHello();
            else if (Gateway().connectionShared == 0 && strstr(text, "New adapter detected"))
                RewriteAndRestartDhcp(message);
        }
    }
}

/* The proxy of the last Start answer, or false when it names none. */
bool ProxyOfStart(char *host, size_t size, int *port)
{
    const char *address = gatewayRuntime.proxyAddress;
    *port = gatewayRuntime.proxyPort.load();
    if (!address || !address[0] || *port <= 0 || *port > 65535)
        return false;
    size_t n = strnlen(address, size);
    if (n >= size)
        return false;
    memcpy(host, address, n + 1);
    return true;
}

void ProxyConnectThread()
{
    SyncHandle timer = SyncCreateWaitableTimer("KIVDirectConfigTimer", true);
    if (!timer) {
        LogPrintf(LOG_SERVICE, "Failed to create direct configuration timer.");
        return;
    }
    SyncHandle stop = SyncOpenEvent("KIVStopProxy");
    if (!stop) {
        LogPrintf(LOG_SERVICE, "Failed to open KIV proxy stop event.");
        SyncClose(timer);
        return;
    }
    SyncHandle both[2] = {timer, stop};
    bool connect = false;
    if (SyncSetWaitableTimer(timer, Relative(SECONDS(10)), 0) == 0) {
        uint32_t w = SyncWaitMultiple(2, both, false, SYNC_INFINITE);
        if (w == SYNC_WAIT_OBJECT_0) {
            LogPrintf(LOG_SERVICE, "Failed to receive direct connection. Connecting proxy.");
            connect = true;
        }
    }
    SyncClose(timer);
    GatewayRuntime &rt = gatewayRuntime;
    if (!connect || rt.configurationReceived.load()) {
        SyncClose(stop);
        return;
    }
    std::minstd_rand random((unsigned)time(nullptr));
    char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    bool waitingNoted = false;
    do {
        char host[256];
        int port = 0;
        if (!ProxyOfStart(host, sizeof host, &port)) {
            /* a Start answer without a proxy: nothing to connect to until
             * the next Start or a configuration */
            if (!waitingNoted)
                LogPrintf(LOG_SERVICE, "No proxy in the Start answer: waiting for a "
                                       "configuration");
            waitingNoted = true;
            if (SyncWait(stop, (uint32_t)(5000 / Divisor())) == SYNC_WAIT_OBJECT_0)
                break;
            continue;
        }
        waitingNoted = false;
        if (message)
            memset(message, 0, KIV_MESSAGE_SIZE);
        char *out = message;
        if (kiv_soap_connect_proxy(host, port, rt.proxyServeTimeout.load(), &out) == 0)
            LogPrintf(LOG_SERVICE, "Connection to proxy failed. %s", message ? message : "");
        rt.configurationReceived = 0;
        SignalEvent("KIVConnectFail");
        usleep((useconds_t)((random() % 32768) * 1000 / Divisor()));
    } while (rt.configurationReceived.load() == 0);
    free(message);
    SyncClose(stop);
}

void StartRetryThread()
{
    SyncHandle timer = gatewayRuntime.startTimer;
    if (!timer)
        return;
    for (;;) {
        if (!Sleep(timer, Relative(SECONDS(5)))) {
            sleep(1);
            continue;
        }
        char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
        if (!message)
            continue;
        int result = 0;
        if (SendStart(&result, message) != 0) {
            LogPrintf(LOG_SERVICE,
                      "Failed to invoke remote procedure - Start: %s. Scheduling another try.",
                      message);
            free(message);
            continue;
        }
        if (result != 0)
            LogPrintf(LOG_SERVICE, "Start command return code: %d", result);
        OnStartSucceeded();
        free(message);
        return;
    }
}

void AddressChangeThread()
{
    char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!message)
        return;
    for (;;) {
        memset(message, 0, KIV_MESSAGE_SIZE);
        if (WaitAddressChange(message) != 0) {
            LogPrintf(LOG_SERVICE, "Address change handling failed: %s", message);
            sleep(1); /* a watch that keeps failing is not retried in a tight loop */
            continue;
        }
        RewriteAndRestartDhcp(message);
    }
}

} // namespace

int64_t HelloDueTimeOf(int helloInterval)
{
    int64_t seconds = helloInterval;
    if (seconds < HELLO_MIN_SECONDS) {
        LogPrintf(LOG_SERVICE, "Hello interval %d s is too short: %d s is used", helloInterval,
                  HELLO_MIN_SECONDS);
        seconds = HELLO_MIN_SECONDS;
    }
    return -seconds * WINTIME_UNITS_PER_SECOND;
}

void StartHelloThread()
{
    Detach(HelloThread);
}
void StartStartRetryThread()
{
    Detach(StartRetryThread);
}
void StartProxyConnectThread()
{
    Detach(ProxyConnectThread);
}
void StartAddressChangeThread()
{
    Detach(AddressChangeThread);
}
void StartDriverLogThread()
{
    Detach(DriverLogThread);
}
