/*
 * service.cc - service control, process lookup, connection sharing and the
 * address-change wait, for the gateway service and the tray.
 *
 * RunServiceControl keeps no state but the count of calls in progress
 * (ServiceControlBusy, atomic): with a flag, the first of two overlapping
 * calls to end would clear it while the other still runs.
 */
#include "common/service.h"
#include "platform/iphlp/iphlp.h"
#include "platform/proc/proc.h"
#include "platform/scm/scm.h"
#include "platform/sharing/sharing.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

std::atomic<int> ServiceControlBusy{0};

#define SERVICE_CONFIG_BUFFER 4096
#define SERVICE_SETTLE_MS 2000
static_assert(sizeof(scm_service_config) <= SERVICE_CONFIG_BUFFER, "configuration buffer");

namespace
{

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::atomic<void (*)(uint32_t)> settle_wait{sleep_ms};

/* The system's text for a result of the service control manager. */
void error_text(int rc, char *out, size_t size)
{
    if (rc == SCM_ERR_IO) {
        char buf[256];
        const char *text = strerror_r(scm_os_error(), buf, sizeof buf);
        snprintf(out, size, "%s", text);
    } else {
        snprintf(out, size, "%s", scm_strerror(rc));
    }
}

/* Puts prefix and the system's text for rc into message, when there is
 * one. */
void put_failure(char *message, const char *prefix, int rc)
{
    if (message == nullptr)
        return;
    char text[512];
    error_text(rc, text, sizeof text);
    snprintf(message, SERVICE_MESSAGE_SIZE, "%s%s", prefix, text);
}

void put_text(char *message, const char *text)
{
    if (message != nullptr)
        snprintf(message, SERVICE_MESSAGE_SIZE, "%s", text);
}

/* Under the database lock, changes a disabled service to demand start. */
bool enable_locked(scm_handle *manager, const char *name, char *message)
{
    scm_lock *lock = nullptr;
    int rc = scm_lock_database(manager, &lock);
    if (rc != SCM_OK) {
        put_failure(message, "Couldn't lock the service database: ", rc);
        return false;
    }
    scm_handle *service = nullptr;
    bool ok = false;
    rc = scm_open_service(manager, name, SCM_SERVICE_CHANGE_CONFIG, &service);
    if (rc != SCM_OK) {
        put_failure(message, "Couldn't open a service for configuration: ", rc);
    } else {
        rc = scm_change_start_type(service, SCM_START_DEMAND);
        if (rc != SCM_OK)
            put_failure(message, "Couldn't change service startup type:", rc);
        ok = rc == SCM_OK;
        scm_close_handle(service);
    }
    scm_unlock_database(lock);
    return ok;
}

/* Step 3: a disabled service becomes demand start; false ends the call. */
bool fix_start_type(scm_handle *manager, const char *name, char *message)
{
    scm_service_config *config = (scm_service_config *)calloc(1, SERVICE_CONFIG_BUFFER);
    if (config == nullptr) {
        put_text(message, "Couldn't allocate memory for service configuration");
        return false;
    }
    scm_handle *service = nullptr;
    bool ok = false;
    int rc = scm_open_service(manager, name, SCM_SERVICE_QUERY_CONFIG, &service);
    if (rc != SCM_OK) {
        put_failure(message, "Couldn't open a service for querying:", rc);
    } else {
        rc = scm_query_config(service, config);
        scm_close_handle(service);
        if (rc != SCM_OK)
            put_failure(message, "Couldn't query service: ", rc);
        else if (config->startType == SCM_START_DISABLED)
            ok = enable_locked(manager, name, message);
        else
            ok = true;
    }
    free(config);
    return ok;
}

/* Steps 4 and 5 but for the manager's close: the operation's result (1 or
 * 0); *settle says whether the operation was tried, which the 2 s wait
 * follows. */
uint32_t start_or_stop(scm_handle *manager, const ServiceControlRequest *request, bool *settle)
{
    scm_handle *service = nullptr;
    uint32_t access = request->start == 1 ? SCM_SERVICE_START : SCM_SERVICE_STOP;
    int rc = scm_open_service(manager, request->serviceName, access, &service);
    if (rc != SCM_OK) {
        put_failure(request->message, "", rc);
        return 0;
    }
    if (request->start == 1)
        rc = scm_start_service(service);
    else
        rc = scm_control_service(service, SCM_CONTROL_STOP, nullptr);
    if (rc != SCM_OK)
        put_failure(request->message, "", rc);
    scm_close_handle(service);
    *settle = true;
    return rc == SCM_OK ? 1 : 0;
}

} // namespace

void SetServiceControlWait(void (*wait)(uint32_t ms))
{
    settle_wait = wait != nullptr ? wait : sleep_ms;
}

uint32_t RunServiceControl(ServiceControlRequest *request)
{
    if (request == nullptr)
        return 0;
    ServiceControlBusy++;
    uint32_t result = 0;
    scm_handle *manager = nullptr;
    int rc = request->serviceName != nullptr ? scm_open_manager(SCM_MANAGER_ALL, &manager)
                                             : SCM_ERR_INVALID_PARAM;
    if (rc != SCM_OK) {
        put_failure(request->message, "Couldn't open the service control manager: ", rc);
    } else {
        bool settle = false;
        if (request->fixStartType != 1 ||
            fix_start_type(manager, request->serviceName, request->message))
            result = start_or_stop(manager, request, &settle);
        scm_close_handle(manager);
        if (settle)
            settle_wait.load()(SERVICE_SETTLE_MS);
    }
    if (request->freeWhenDone == 1) {
        free(request->serviceName);
        free(request);
    }
    ServiceControlBusy--;
    return result;
}

int FindProcess(const char *exeName, uint32_t *processId)
{
    if (exeName == nullptr)
        return 0;
    const char *linuxName = pr_map_exe_name(exeName);
    pr_snapshot *snapshot = nullptr;
    if (pr_snapshot_create(&snapshot) != 0)
        return 0;
    int count = 0;
    pr_process_entry entry;
    while (pr_snapshot_next(snapshot, &entry) == 0) {
        if (!pr_names_equal(entry.name, linuxName) && !pr_names_equal(entry.name, exeName))
            continue;
        count++;
        if (processId != nullptr)
            *processId = entry.pid;
    }
    pr_snapshot_close(snapshot);
    return count;
}

int IsConnectionShared()
{
    return sh_masquerade_active();
}

int WaitAddressChange(char *message)
{
    ip_addr_watch *watch = nullptr;
    int rc = ip_addr_watch_open(&watch);
    if (rc == 0) {
        rc = ip_addr_watch_wait(watch, -1);
        int err = errno;
        ip_addr_watch_close(watch);
        errno = err;
    }
    if (rc == 0)
        return 0;
    if (message != nullptr)
        snprintf(message, SERVICE_MESSAGE_SIZE, "NotifyAddrChange error...%d\n", errno);
    return 1;
}
