/*
 * lifecycle.cc - the stop of the gateway service, and its life under the
 * service manager (start-up is in startup.cc).
 *
 * serviceStatus and statusHandle are under statusLock (service thread and
 * dispatcher thread).  Every control waits for a start-up under way
 * (gatewayRuntime.startUpLock).  StopGateway runs on the dispatcher's
 * thread (the stop control) or on the service thread (the accept loop
 * ended), whichever comes first; the second call finds it done.  The worker
 * and serving threads go on until the process ends, so the log stays open
 * until then: they may write to it at any moment.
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

void StopGateway()
{
    if (stopped.exchange(true))
        return;
    SignalEvent("KIVsvcdown");
    const GatewayState &g = Gateway();
    if (g.moduleGuid[0]) {
        char *message = (char *)calloc(1, KIV_MESSAGE_SIZE);
        int result = 0;
        if (kiv_stop(g.soapServer, g.moduleGuid, &result, message ? &message : nullptr) != 0)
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
    if (g.connectionShared == 0)
        ControlDhcpServer(DHCP_STOP, g.installDir, nullptr);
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

/* The DHCP server's restart that the tray asks for (its Network
 * connections, for an operator who may not rewrite the configuration nor
 * run the server); on the control thread, so that a stop waits for it. */
static void RestartDhcpAsAsked()
{
    if (stopped.load() || !gatewayRuntime.clientNetworksUp.load()) {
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
}

void ServiceCtrlHandler(uint32_t control)
{
    /* every control waits for a start-up under way (the console's signal
     * thread takes them from the first moment); a start-up that failed has
     * undone itself, its log included, and left nothing to stop */
    std::unique_lock<std::mutex> startUp(gatewayRuntime.startUpLock);
    if (control == SCM_CONTROL_STOP || control == SCM_CONTROL_SHUTDOWN) {
        if (gatewayRuntime.startedUp) {
            LogPrintf(LOG_SERVICE, "Tellurix service stopped.");
            StopGateway();
        }
        startUp.unlock();
        ReportStatus(SCM_STATE_STOPPED, 0, 0);
        return;
    }
    if (control == SERVICE_CONTROL_DHCP_RESTART) {
        RestartDhcpAsAsked();
        return;
    }
    startUp.unlock();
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
