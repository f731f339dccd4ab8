/*
 * lifecycle.cc - start-up and stop of the gateway service, and its life
 * under the service manager.
 *
 * StartGateway runs once, on the service thread, before any request
 * callback is registered.  StopGateway runs on the dispatcher's thread (the
 * stop control) or on the service thread (the accept loop ended), whichever
 * comes first; the second call finds it done.  The worker and serving
 * threads go on until the process ends, so the log stays open until then:
 * they may write to it at any moment.
 */
#include "common/configdbs.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/sync/sync.h"
#include "service/kivsvc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{

scm_service_status serviceStatus;
std::mutex statusLock; /* serviceStatus: service thread and dispatcher thread */
uint32_t statusHandle;
std::atomic<bool> stopped{false};
/* the client networks and their DHCP server are up (StartClientNetworks
 * succeeded) */
std::atomic<bool> clientNetworksUp{false};

void ReportStatus(uint32_t state, uint32_t win32Exit, uint32_t serviceExit)
{
    std::lock_guard<std::mutex> hold(statusLock);
    serviceStatus.currentState = state;
    serviceStatus.win32ExitCode = win32Exit;
    serviceStatus.serviceExitCode = serviceExit;
    if (statusHandle)
        scm_set_status(statusHandle, &serviceStatus);
}

uint32_t CurrentState()
{
    std::lock_guard<std::mutex> hold(statusLock);
    return serviceStatus.currentState;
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

/* The routing service, the address-change thread, the DHCP server: what a
 * gateway that shares no connection runs for its client networks.
 * message is the start-up's 8192-byte buffer. */
int StartClientNetworks(char *message)
{
    ServiceControlRequest *request = (ServiceControlRequest *)calloc(1, sizeof *request);
    if (!request)
        return KIV_EXIT_ROUTING_REQUEST;
    request->serviceName = (char *)calloc(1, 64);
    if (!request->serviceName) {
        free(request);
        return KIV_EXIT_ROUTING_NAME;
    }
    request->message = (char *)calloc(1, SERVICE_MESSAGE_SIZE);
    if (!request->message) {
        free(request->serviceName);
        free(request);
        return KIV_EXIT_ROUTING_MESSAGE;
    }
    request->start = 1;
    request->fixStartType = 1;
    strcpy(request->serviceName, "RemoteAccess");
    request->freeWhenDone = 0;
    RunServiceControl(request);
    if (request->message[0])
        LogPrintf(LOG_SERVICE, "Routing and Remote Access service: %s", request->message);
    free(request->message);
    free(request->serviceName);
    free(request);
    StartAddressChangeThread();

    if (RewriteDhcpConf(message, installDir, dhcpNetwork, dhcpPrefixLength) != 0) {
        LogPrintf(LOG_SERVICE, "Failed to configure DHCP server");
        return KIV_EXIT_DHCP_CONFIG;
    }
    memset(message, 0, KIV_MESSAGE_SIZE);
    if (ControlDhcpServer(DHCP_RESTART, installDir, message) != 0) {
        LogPrintf(LOG_SERVICE, "Failed to initialize DHCP server: %s", message);
        return KIV_EXIT_DHCP_START;
    }
    if (message[0])
        LogWrite(LOG_SERVICE, message);
    return 0;
}

} // namespace

namespace
{

/* The events this service has signalled, held until the process ends. */
std::mutex heldLock;
std::map<std::string, SyncHandle> heldEvents;

SyncHandle HeldEvent(const char *name)
{
    auto it = heldEvents.find(name);
    if (it != heldEvents.end())
        return it->second;
    SyncHandle event = SyncCreateEvent(name, true, false); /* opens the tray's */
    if (event)
        heldEvents[name] = event;
    return event;
}

} // namespace

/* An event exists only while a process holds it, so the service holds each
 * event it signals for as long as it runs: a tray that starts later still
 * finds what the service announced last.  A hello's success and failure
 * exclude each other, so that only the latest of the two stands. */
int SignalEvent(const char *name)
{
    std::lock_guard<std::mutex> hold(heldLock);
    SyncHandle event = HeldEvent(name);
    if (!event)
        return -1;
    const char *other = strcmp(name, "KIVHelloSuccess") == 0 ? "KIVHelloFail"
                        : strcmp(name, "KIVHelloFail") == 0  ? "KIVHelloSuccess"
                                                             : nullptr;
    if (other) {
        SyncHandle o = HeldEvent(other);
        if (o)
            SyncResetEvent(o);
    }
    return SyncSetEvent(event);
}

void RegisterRequestCallbacks()
{
    kiv_set_config_ver14_func(OnConfigVer14);
    kiv_set_new_session_ver14_func(OnNewSessionVer14);
    kiv_set_get_users_ver14_func(OnGetUsersVer14);
    kiv_set_action_ver14_func(OnActionVer14);
    kiv_set_get_num_users_func(OnGetNumUsers);
    kiv_set_log_func(OnLog);
    kiv_set_get_info_func(OnGetInfo);
}

int OnStartSucceeded()
{
    helloTimer = SyncCreateWaitableTimer("OvHelloTimer", true);
    if (!helloTimer)
        return KIV_EXIT_HELLO_TIMER;
    StartHelloThread();
    if (SignalEvent("KIVsvcup") != 0)
        LogPrintf(LOG_SERVICE, "Failed to open KIV service notification event.");
    SignalEvent("KIVHelloSuccess");
    StartProxyConnectThread();
    return 0;
}

int StartGateway()
{
    GlobalConfigDbs = new (std::nothrow) ConfigDbsReg(KR_ROOT_MACHINE, KIV_REGISTRY_KEY);
    if (!GlobalConfigDbs)
        return KIV_EXIT_STORE;
    SetGlobalLog(new Logger(KIV_REGISTRY_KEY, true, "Logs", 1, true));
    LogPrintf(LOG_SERVICE, "Tellurix service started");

    if (!proxyAddress.load()) {
        char *block = (char *)calloc(1, 20);
        if (!block)
            return KIV_EXIT_PROXY_BLOCK;
        proxyAddress = block;
    }
    gatewaySoapConfig.roles =
        KIV_ROLE_CLIENT | KIV_ROLE_SERVER | KIV_ROLE_REDIRECT | KIV_ROLE_REVERSE_CLIENT;

    ovdrv_config_record *record = (ovdrv_config_record *)calloc(1, sizeof *record);
    if (!record)
        return KIV_EXIT_SETTINGS;
    char host[256];
    char invalid[512];
    bool valid = ReadSettings(record, invalid, sizeof invalid) == 0;
    if (valid && !HostOfUrl(soapServer, host, sizeof host)) {
        LogPrintf(LOG_SERVICE, "SoapServer names no host");
        snprintf(invalid, sizeof invalid, "SoapServer");
        valid = false;
    }
    if (!valid) {
        free(record);
        LogPrintf(LOG_SERVICE, "Tellurix service stopped: invalid registry settings: %s",
                  invalid);
        return KIV_EXIT_SETTINGS;
    }

    /* what the driver is given from here on is kept for a driver host that
     * comes back without it */
    SetDriverConfigObserver(NoteDriverConfig);
    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    /* the configuration code takes the request word as input and the record
     * as its output buffer (a direct-input code) */
    uint32_t length = sizeof *record;
    int rc = DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, record, &length);
    free(record);
    if (rc != 0) {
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

    char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!message)
        return KIV_EXIT_SOAP_INIT;
    int r = kiv_soap_set_protocol_host(host) == 0 ? 0 : -1;
    if (r != 0)
        snprintf(message, KIV_MESSAGE_SIZE, "the host of SoapServer is refused: %s", host);
    else
        r = kiv_soap_init(&gatewaySoapConfig, &boundPort, &message);
    if (r != 0) {
        LogPrintf(LOG_SERVICE, "Tellurix service stopped: %s %s", InitFailureText(r), message);
        free(message);
        return KIV_EXIT_SOAP_INIT;
    }
    free(message);

    stopProxyEvent = SyncCreateEvent("KIVStopProxy", true, false);
    if (!stopProxyEvent)
        return KIV_EXIT_STOP_PROXY_EVENT;
    if (!moduleGuid[0]) {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module");
        return KIV_EXIT_NO_GUID;
    }
    logTimer = SyncCreateWaitableTimer("OvLogTimer", true);
    if (!logTimer)
        return KIV_EXIT_LOG_TIMER;
    GlobalConfigDbs->WriteOption("", "Network", "");
    if (DescribeMachine(machineDescription) != 0) {
        LogPrintf(LOG_SERVICE, "Failed to retreive OS version");
        return KIV_EXIT_MACHINE;
    }
    adapterCount = DescribeAdapters(adapterDescription);
    if (adapterCount == -1) {
        LogPrintf(LOG_SERVICE, "Failed to get adapters info");
        return KIV_EXIT_ADAPTERS;
    }

    message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!message)
        return KIV_EXIT_ROUTING_MESSAGE;
    int result = 0;
    if (SendStart(&result, message) != 0) {
        LogPrintf(LOG_SERVICE,
                  "Failed to invoke remote procedure - Start: %s. Scheduling another try.",
                  message);
        startTimer = SyncCreateWaitableTimer("OvStartTimer", true);
        if (!startTimer) {
            LogPrintf(LOG_SERVICE, "Failed to create periodic routine for Start command");
            free(message);
            return KIV_EXIT_START_TIMER;
        }
        StartStartRetryThread();
    } else {
        if (result != 0)
            LogPrintf(LOG_SERVICE, "Start command return code: %d", result);
        int code = OnStartSucceeded();
        if (code != 0) {
            free(message);
            return code;
        }
    }

    if (connectionShared == 1) {
        RemoveVirtualIps();
    } else {
        int code = StartClientNetworks(message);
        clientNetworksUp = code == 0;
        if (code != 0) {
            free(message);
            return code;
        }
    }
    StartDriverLogThread();
    free(message);
    return 0;
}

void StopGateway()
{
    if (stopped.exchange(true))
        return;
    SignalEvent("KIVsvcdown");
    if (moduleGuid[0]) {
        char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
        int result = 0;
        if (kiv_stop(soapServer, moduleGuid, &result, message ? &message : nullptr) != 0)
            LogPrintf(LOG_SERVICE, "Failed to invoke remote procedure - Stop: %s",
                      message ? message : "");
        else if (result != 0)
            LogPrintf(LOG_SERVICE, "Stop command return code: %d", result);
        free(message);
    } else {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module");
    }

    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_SESSIONS, &table, &length) == 0) {
        for (uint32_t off = 0; off + sizeof(ovdrv_session_entry) <= length;
             off += sizeof(ovdrv_session_entry))
            DriverIoctl(OVDRV_CTL_STOP_SESSION, (char *)table + off, sizeof(ovdrv_session_entry),
                        nullptr, nullptr);
        free(table);
    }
    if (connectionShared == 0)
        ControlDhcpServer(DHCP_STOP, installDir, nullptr);
    /* The log is not closed here: serving and worker threads still run and
     * may write to it; it goes with the process. */
}

void RemoveVirtualIps()
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return;
    ovdrv_config_record *record = (ovdrv_config_record *)calloc(1, sizeof *record);
    if (!record) {
        free(table);
        return;
    }
    record->sections = OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES;
    for (uint32_t off = 0; off + sizeof(ovdrv_iftab_entry) <= length &&
                           record->interface_count < OVDRV_CFG_MAX_INTERFACES;
         off += sizeof(ovdrv_iftab_entry)) {
        ovdrv_iftab_entry e;
        memcpy(&e, (char *)table + off, sizeof e);
        ovdrv_config_iface_item *it = &record->interfaces[record->interface_count++];
        memcpy(it->name, e.short_name, sizeof e.short_name - 1);
        it->external = e.external;
    }
    free(table);
    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    uint32_t outLength = sizeof *record;
    if (DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, record, &outLength) != 0)
        LogPrintf(LOG_SERVICE, "Failed to remove virtual IPs");
    free(record);
}

void ServiceCtrlHandler(uint32_t control)
{
    if (control == SCM_CONTROL_STOP || control == SCM_CONTROL_SHUTDOWN) {
        LogPrintf(LOG_SERVICE, "Tellurix service stopped.");
        StopGateway();
        ReportStatus(SCM_STATE_STOPPED, 0, 0);
        return;
    }
    if (control == SERVICE_CONTROL_DHCP_RESTART) {
        /* the tray's Network connections, for an operator who may not
         * rewrite the configuration nor run the server; on this thread,
         * so that a stop waits for it */
        if (stopped.load() || !clientNetworksUp.load()) {
            LogPrintf(LOG_SERVICE, "DHCP server restart asked while the gateway runs no DHCP "
                                   "server: nothing done");
            return;
        }
        LogPrintf(LOG_SERVICE, "Rewriting the DHCP server configuration and restarting the "
                               "server, as the tray asked");
        char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
        if (message != nullptr)
            RewriteAndRestartDhcp(message);
        free(message);
        return;
    }
    std::lock_guard<std::mutex> hold(statusLock);
    if (statusHandle)
        scm_set_status(statusHandle, &serviceStatus);
}

void ServiceMain(int, char **)
{
    {
        std::lock_guard<std::mutex> hold(statusLock);
        memset(&serviceStatus, 0, sizeof serviceStatus);
        serviceStatus.serviceType = 0x30;
        serviceStatus.currentState = SCM_STATE_START_PENDING;
        serviceStatus.controlsAccepted = SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN;
    }
    uint32_t handle = scm_register_handler(KIV_DISPATCH_NAME, ServiceCtrlHandler);
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> hold(statusLock);
        statusHandle = handle;
    }
    int code = StartGateway();
    if (code != 0) {
        ReportStatus(SCM_STATE_STOPPED, SCM_ERR_SERVICE_SPECIFIC, (uint32_t)code);
        return;
    }
    RegisterRequestCallbacks();
    ReportStatus(SCM_STATE_RUNNING, 0, 0);
    while (CurrentState() == SCM_STATE_RUNNING) {
        if (kiv_soap_srv_main() == 0) {
            if (stopped.load())
                return;
            LogPrintf(LOG_SERVICE, "Tellurix service stopped");
            StopGateway();
            ReportStatus(SCM_STATE_STOPPED, 0, 0);
            return;
        }
    }
}
