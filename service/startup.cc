/*
 * startup.cc - the gateway service's start-up, StartGateway, as a table of
 * steps each with what undoes it.
 *
 * StartGateway runs once, on the service thread, before any request
 * callback is registered.  It takes every step that can fail before it
 * starts a thread or announces itself to the tray: the worker threads (the
 * Start retry, or the hello and proxy threads after a Start that went
 * through; the address-change and driver log threads) and the events
 * KIVsvcup and KIVHelloSuccess come last.  So a step that fails has only
 * the steps before it to undo, in reverse order: the timers and the stop
 * event are closed, the library is released (kiv_soap_deinit), the link to
 * the driver is closed and what it kept of the driver's configuration
 * forgotten, the gateway's state reset, and last the log and the store go.
 * What start-up gave other programs stays: the driver keeps the first
 * configuration (the next start-up sends it again), the routing service
 * keeps running, the DHCP server's configuration file stays written.
 */
#include "common/configdbs.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "service/kivsvc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{

/* tests: the exit code whose failure is made to happen (0: none) */
std::atomic<int> injectedFault{0};

/* true when the step of that exit code failed, or a test makes it fail */
bool Fails(int code, bool failed)
{
    return failed || injectedFault.load() == code;
}

const char *InitFailureText(int r)
{
    switch (r) {
    case 1:
        return "Internal encryption thread setup error";
    case 2:
        return "Client encryption setup error";
    case 3:
        return "Server encryption setup error";
    case 4:
        return "Bind failure - probably KIV ports are already occupied";
    default:
        return "Failed connecting network server";
    }
}

/* The host of the SoapServer URL ("https://host:port/path" or
 * "https://[v6]:port/path") into host; false when it names none. */
bool HostOfUrl(const char *url, char *host, size_t size)
{
    const char *p = strstr(url, "://");
    p = p ? p + 3 : url;
    const char *at = p + strcspn(p, "/?#");
    const char *userinfo = (const char *)memchr(p, '@', (size_t)(at - p));
    if (userinfo)
        p = userinfo + 1;
    const char *end;
    if (*p == '[') {
        end = strchr(p, ']');
        if (!end || end > at)
            return false;
        end++;
    } else {
        end = p + strcspn(p, ":/?#");
    }
    size_t n = (size_t)(end - p);
    if (n == 0 || n >= size)
        return false;
    memcpy(host, p, n);
    host[n] = '\0';
    return true;
}

/* What start-up has taken so far; the steps fill it, their undoing reads
 * it. */
struct StartUp {
    char *proxyBlock;            /* the initial block of proxyAddress */
    ovdrv_config_record *record; /* the driver's first configuration */
    char host[256];              /* the host of SoapServer */
    char *message;               /* the 8192-byte buffer of the Start call and after */
    bool startAnswered;          /* the first Start went through (else: retried) */
};

void CloseHandle(std::atomic<SyncHandle> *handle)
{
    SyncHandle h = handle->exchange(nullptr);
    if (h)
        SyncClose(h);
}

int OpenStore(StartUp *)
{
    GlobalConfigDbs = new (std::nothrow) ConfigDbsReg(KR_ROOT_MACHINE, KIV_REGISTRY_KEY);
    if (Fails(KIV_EXIT_STORE, !GlobalConfigDbs))
        return KIV_EXIT_STORE;
    SetGlobalLog(new Logger(KIV_REGISTRY_KEY, true, "Logs", 1, true));
    LogPrintf(LOG_SERVICE, "Tellurix service started");
    return 0;
}

/* the last undoing: what failed has been logged */
void CloseStore(StartUp *)
{
    CloseGlobalLog();
    delete GlobalConfigDbs;
    GlobalConfigDbs = nullptr;
}

int AllocateProxyBlock(StartUp *s)
{
    if (!gatewayRuntime.proxyAddress.load()) {
        s->proxyBlock = (char *)calloc(1, 20);
        if (s->proxyBlock)
            gatewayRuntime.proxyAddress = s->proxyBlock;
    }
    return Fails(KIV_EXIT_PROXY_BLOCK, !gatewayRuntime.proxyAddress.load()) ? KIV_EXIT_PROXY_BLOCK
                                                                            : 0;
}

void FreeProxyBlock(StartUp *s)
{
    char *block = s->proxyBlock;
    gatewayRuntime.proxyAddress.compare_exchange_strong(block, nullptr);
    free(s->proxyBlock);
    s->proxyBlock = nullptr;
}

int Settings(StartUp *s)
{
    GatewayState *g = WritableGateway();
    g->gatewaySoapConfig.roles =
        KIV_ROLE_CLIENT | KIV_ROLE_SERVER | KIV_ROLE_REDIRECT | KIV_ROLE_REVERSE_CLIENT;
    s->record = (ovdrv_config_record *)calloc(1, sizeof *s->record);
    if (!s->record)
        return KIV_EXIT_SETTINGS;
    char invalid[512];
    bool valid = ReadSettings(s->record, invalid, sizeof invalid) == 0;
    if (valid && !HostOfUrl(g->soapServer, s->host, sizeof s->host)) {
        LogPrintf(LOG_SERVICE, "SoapServer names no host");
        snprintf(invalid, sizeof invalid, "SoapServer");
        valid = false;
    }
    if (Fails(KIV_EXIT_SETTINGS, !valid)) {
        LogPrintf(LOG_SERVICE, "Tellurix service stopped: invalid registry settings: %s", invalid);
        return KIV_EXIT_SETTINGS;
    }
    return 0;
}

/* the settings' reading may have opened the link to the driver (Adapters
 * filled from its table) */
void ForgetSettings(StartUp *)
{
    kiv_soap_set_config_server_subject("");
    DriverClose();
    ResetGateway();
}

int ConfigureDriver(StartUp *s)
{
    /* what the driver is given from here on is kept for a driver host that
     * comes back without it */
    SetDriverConfigObserver(NoteDriverConfig);
    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    /* the configuration code takes the request word as input and the record
     * as its output buffer (a direct-input code) */
    uint32_t length = sizeof *s->record;
    int rc = DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, s->record, &length);
    free(s->record);
    s->record = nullptr;
    if (Fails(KIV_EXIT_DRIVER_CONFIG, rc != 0)) {
        LogPrintf(LOG_SERVICE, "Failed to load Tellurix initial configuration\n");
        return KIV_EXIT_DRIVER_CONFIG;
    }
    /* A gateway that runs filters: the tray's Stop lets every packet pass
     * once the service has gone, and a start that does not come from the
     * tray (the supervisor's, a restart after a failure) must not inherit
     * that open gate. */
    uint32_t filtering = 0;
    if (DriverIoctl(OVDRV_CTL_BYPASS, &filtering, sizeof filtering, nullptr, nullptr) != 0)
        LogPrintf(LOG_SERVICE, "Failed to switch the driver's filtering on");
    return 0;
}

void ForgetDriver(StartUp *)
{
    SetDriverConfigObserver(nullptr);
    ForgetDriverConfig();
}

int InitLibrary(StartUp *s)
{
    char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!message)
        return KIV_EXIT_SOAP_INIT;
    GatewayState *g = WritableGateway();
    int r = kiv_soap_set_protocol_host(s->host) == 0 ? 0 : -1;
    if (r != 0)
        snprintf(message, KIV_MESSAGE_SIZE, "the host of SoapServer is refused: %s", s->host);
    else
        r = kiv_soap_init(&g->gatewaySoapConfig, &g->boundPort, &message);
    if (Fails(KIV_EXIT_SOAP_INIT, r != 0)) {
        LogPrintf(LOG_SERVICE, "Tellurix service stopped: %s %s", InitFailureText(r), message);
        free(message);
        return KIV_EXIT_SOAP_INIT;
    }
    free(message);
    return 0;
}

/* nothing is served yet: no callback is registered, no thread started */
void DeinitLibrary(StartUp *)
{
    kiv_soap_deinit(&Gateway().gatewaySoapConfig);
}

int CreateStopProxyEvent(StartUp *)
{
    gatewayRuntime.stopProxyEvent = SyncCreateEvent("KIVStopProxy", true, false);
    return Fails(KIV_EXIT_STOP_PROXY_EVENT, !gatewayRuntime.stopProxyEvent.load())
               ? KIV_EXIT_STOP_PROXY_EVENT
               : 0;
}

void CloseStopProxyEvent(StartUp *)
{
    CloseHandle(&gatewayRuntime.stopProxyEvent);
}

int CheckGuid(StartUp *)
{
    if (Fails(KIV_EXIT_NO_GUID, !Gateway().moduleGuid[0])) {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module");
        return KIV_EXIT_NO_GUID;
    }
    return 0;
}

int CreateLogTimer(StartUp *)
{
    gatewayRuntime.logTimer = SyncCreateWaitableTimer("OvLogTimer", true);
    return Fails(KIV_EXIT_LOG_TIMER, !gatewayRuntime.logTimer.load()) ? KIV_EXIT_LOG_TIMER : 0;
}

void CloseLogTimer(StartUp *)
{
    CloseHandle(&gatewayRuntime.logTimer);
}

int Describe(StartUp *)
{
    GatewayState *g = WritableGateway();
    GlobalConfigDbs->WriteOption("", "Network", "");
    if (Fails(KIV_EXIT_MACHINE, DescribeMachine(g->machineDescription) != 0)) {
        LogPrintf(LOG_SERVICE, "Failed to retreive OS version");
        return KIV_EXIT_MACHINE;
    }
    g->adapterCount = DescribeAdapters(g->adapterDescription);
    if (Fails(KIV_EXIT_ADAPTERS, g->adapterCount == -1)) {
        LogPrintf(LOG_SERVICE, "Failed to get adapters info");
        return KIV_EXIT_ADAPTERS;
    }
    /* complete: from here on only read, by any thread */
    SealGateway();
    return 0;
}

int CreateHelloTimer()
{
    gatewayRuntime.helloTimer = SyncCreateWaitableTimer("OvHelloTimer", true);
    return Fails(KIV_EXIT_HELLO_TIMER, !gatewayRuntime.helloTimer.load()) ? KIV_EXIT_HELLO_TIMER
                                                                          : 0;
}

/* What a Start that went through starts and announces. */
void AnnounceStart()
{
    StartHelloThread();
    if (SignalEvent("KIVsvcup") != 0)
        LogPrintf(LOG_SERVICE, "Failed to open KIV service notification event.");
    SignalEvent("KIVHelloSuccess");
    StartProxyConnectThread();
}

int SendFirstStart(StartUp *s)
{
    s->message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!s->message)
        return KIV_EXIT_ROUTING_MESSAGE;
    int result = 0;
    s->startAnswered = SendStart(&result, s->message) == 0;
    if (s->startAnswered) {
        if (result != 0)
            LogPrintf(LOG_SERVICE, "Start command return code: %d", result);
        return CreateHelloTimer();
    }
    LogPrintf(LOG_SERVICE, "Failed to invoke remote procedure - Start: %s. Scheduling another try.",
              s->message);
    gatewayRuntime.startTimer = SyncCreateWaitableTimer("OvStartTimer", true);
    if (Fails(KIV_EXIT_START_TIMER, !gatewayRuntime.startTimer.load())) {
        LogPrintf(LOG_SERVICE, "Failed to create periodic routine for Start command");
        return KIV_EXIT_START_TIMER;
    }
    return 0;
}

void ForgetStart(StartUp *s)
{
    CloseHandle(&gatewayRuntime.startTimer);
    CloseHandle(&gatewayRuntime.helloTimer);
    /* the answer's proxy: back to the initial block */
    gatewayRuntime.proxyAddress = s->proxyBlock;
    gatewayRuntime.proxyPort = 0;
    gatewayRuntime.proxyServeTimeout = 600;
}

/* The routing service's start, with the request's buffers its own. */
int StartRouting()
{
    ServiceControlRequest request = {};
    request.start = 1;
    request.fixStartType = 1;
    request.freeWhenDone = 0;
    int code = 0;
    ServiceControlRequest *held = (ServiceControlRequest *)calloc(1, sizeof *held);
    request.serviceName = (char *)calloc(1, 64);
    request.message = (char *)calloc(1, SERVICE_MESSAGE_SIZE);
    if (Fails(KIV_EXIT_ROUTING_REQUEST, !held))
        code = KIV_EXIT_ROUTING_REQUEST;
    else if (Fails(KIV_EXIT_ROUTING_NAME, !request.serviceName))
        code = KIV_EXIT_ROUTING_NAME;
    else if (Fails(KIV_EXIT_ROUTING_MESSAGE, !request.message))
        code = KIV_EXIT_ROUTING_MESSAGE;
    if (code == 0) {
        *held = request;
        strcpy(held->serviceName, "RemoteAccess");
        RunServiceControl(held);
        if (held->message[0])
            LogPrintf(LOG_SERVICE, "Routing and Remote Access service: %s", held->message);
    }
    free(request.message);
    free(request.serviceName);
    free(held);
    return code;
}

/* The routing service and the DHCP server: what a gateway that shares no
 * connection runs for its client networks (its address-change thread is
 * started with the other threads). */
int StartClientNetworks(StartUp *s)
{
    const GatewayState &g = Gateway();
    if (g.connectionShared == 1) {
        RemoveVirtualIps();
        return 0;
    }
    int code = StartRouting();
    if (code != 0)
        return code;
    char *message = s->message;
    int rc = RewriteDhcpConf(message, g.installDir, g.dhcpNetwork, g.dhcpPrefixLength);
    if (Fails(KIV_EXIT_DHCP_CONFIG, rc != 0)) {
        LogPrintf(LOG_SERVICE, "Failed to configure DHCP server");
        return KIV_EXIT_DHCP_CONFIG;
    }
    memset(message, 0, KIV_MESSAGE_SIZE);
    rc = ControlDhcpServer(DHCP_RESTART, g.installDir, message);
    if (Fails(KIV_EXIT_DHCP_START, rc != 0)) {
        LogPrintf(LOG_SERVICE, "Failed to initialize DHCP server: %s", message);
        if (rc == 0)
            ControlDhcpServer(DHCP_STOP, g.installDir, nullptr);
        return KIV_EXIT_DHCP_START;
    }
    if (message[0])
        LogWrite(LOG_SERVICE, message);
    gatewayRuntime.clientNetworksUp = true;
    return 0;
}

/* Start-up's steps in their order; a failed step's own undoing runs too,
 * so each undoing also copes with a step that went only part of the way. */
struct StartStep {
    int (*run)(StartUp *);
    void (*undo)(StartUp *);
};

const StartStep startSteps[] = {
    {OpenStore, CloseStore},
    {AllocateProxyBlock, FreeProxyBlock},
    {Settings, ForgetSettings},
    {ConfigureDriver, ForgetDriver},
    {InitLibrary, DeinitLibrary},
    {CreateStopProxyEvent, CloseStopProxyEvent},
    {CheckGuid, nullptr},
    {CreateLogTimer, CloseLogTimer},
    {Describe, nullptr},
    {SendFirstStart, ForgetStart},
    {StartClientNetworks, nullptr},
};

/* Once nothing can fail any more. */
void StartThreads(const StartUp &s)
{
    if (s.startAnswered)
        AnnounceStart();
    else
        StartStartRetryThread();
    if (Gateway().connectionShared != 1)
        StartAddressChangeThread();
    StartDriverLogThread();
}

} // namespace

void SetStartFault(int code)
{
    injectedFault = code;
}

int OnStartSucceeded()
{
    int code = CreateHelloTimer();
    if (code != 0)
        return code;
    AnnounceStart();
    return 0;
}

int StartGateway()
{
    std::lock_guard<std::mutex> hold(gatewayRuntime.startUpLock);
    StartUp s = {};
    size_t n = sizeof startSteps / sizeof startSteps[0], done = 0;
    int code = 0;
    while (done < n && code == 0)
        code = startSteps[done++].run(&s);
    gatewayRuntime.startedUp = code == 0;
    if (code == 0)
        StartThreads(s);
    else
        while (done > 0)
            if (startSteps[--done].undo)
                startSteps[done].undo(&s);
    free(s.record);
    free(s.message);
    return code;
}
