/*
 * service.cc - service control, process lookup, connection sharing and the
 * address-change wait, for the gateway service and the tray.
 *
 * RunServiceControl keeps no state but the count of calls in progress
 * (ServiceControlBusy, atomic): with a flag, the first of two overlapping
 * calls to end would clear it while the other still runs.
 */
#include "common/service.h"
#include "common/configdbs.h"
#include "common/driverctl.h"
#include "platform/iphlp/iphlp.h"
#include "platform/proc/proc.h"
#include "platform/scm/scm.h"
#include "platform/sharing/sharing.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

std::atomic<int> ServiceControlBusy{0};

#define SERVICE_CONFIG_BUFFER 4096
#define SERVICE_SETTLE_MS 2000
#define SERVICE_SETTLE_STEP_MS 50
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
 * one, and the system's own reason after it where it gave one (systemd's
 * for a unit that refused a stop). */
void put_failure(char *message, const char *prefix, int rc)
{
    if (message == nullptr)
        return;
    char text[512];
    error_text(rc, text, sizeof text);
    const char *reason = scm_reason();
    snprintf(message, SERVICE_MESSAGE_SIZE, "%s%s%s%s", prefix, text, reason[0] != 0 ? " " : "",
             reason);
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

/* The wait after a start or stop that was tried: until the service is in
 * the state the operation leads to (a stop: stopped; a start: running, or
 * stopped again when it failed), looked at every SERVICE_SETTLE_STEP_MS,
 * at most SERVICE_SETTLE_MS in all, so that callers (the tray's Start and
 * Stop) follow the service as soon as it got there.  A refused operation
 * changes no state: one step. */
void settle(scm_handle *service, bool start, bool taken)
{
    for (uint32_t waited = 0; waited < SERVICE_SETTLE_MS; waited += SERVICE_SETTLE_STEP_MS) {
        settle_wait.load()(SERVICE_SETTLE_STEP_MS);
        scm_service_status now;
        if (!taken || scm_query_status(service, &now) != SCM_OK)
            return;
        if (now.currentState == SCM_STATE_STOPPED ||
            (start && now.currentState == SCM_STATE_RUNNING))
            return;
    }
}

/* Steps 4 to 6 but for the manager's close: the operation's result (1 or
 * 0); the wait follows an operation that was tried. */
uint32_t start_or_stop(scm_handle *manager, const ServiceControlRequest *request)
{
    scm_handle *service = nullptr;
    uint32_t access =
        (request->start == 1 ? SCM_SERVICE_START : SCM_SERVICE_STOP) | SCM_SERVICE_QUERY_STATUS;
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
    settle(service, request->start == 1, rc == SCM_OK);
    scm_close_handle(service);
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
        if (request->fixStartType != 1 ||
            fix_start_type(manager, request->serviceName, request->message))
            result = start_or_stop(manager, request);
        scm_close_handle(manager);
    }
    if (request->freeWhenDone == 1) {
        free(request->serviceName);
        free(request);
    }
    ServiceControlBusy--;
    return result;
}

uint32_t SendServiceControl(const char *serviceName, uint32_t control, char *message)
{
    scm_handle *manager = nullptr, *service = nullptr;
    /* all access, so that an operator goes through the request socket */
    int rc = serviceName != nullptr ? scm_open_manager(SCM_MANAGER_ALL, &manager)
                                    : SCM_ERR_INVALID_PARAM;
    if (rc != SCM_OK) {
        put_failure(message, "Couldn't open the service control manager: ", rc);
        return 0;
    }
    rc = scm_open_service(manager, serviceName, SCM_SERVICE_USER_CONTROL, &service);
    if (rc == SCM_OK) {
        rc = scm_control_service(service, control, nullptr);
        scm_close_handle(service);
    }
    if (rc != SCM_OK)
        put_failure(message, "", rc);
    scm_close_handle(manager);
    return rc == SCM_OK ? 1 : 0;
}

int FindProcess(const char *exeName, uint32_t *processId, int scope)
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
        if ((scope & FIND_SAME_USER) && !pr_same_user(entry.pid))
            continue;
        if ((scope & FIND_SAME_NETWORK) && !pr_in_caller_network(entry.pid))
            continue;
        count++;
        if (processId != nullptr)
            *processId = entry.pid;
    }
    pr_snapshot_close(snapshot);
    return count;
}

namespace
{

#define SHARING_SETTING_SIZE 32   /* DhcpNetStart, as the service reads it */
#define SHARING_ADAPTERS_SIZE 512 /* Adapters, as the service reads it */

/* What counts as this gateway's traffic, gathered from its settings and
 * the driver's interface table. */
struct sharing_scope {
    std::vector<sh_network> clients;
    std::vector<std::string> names;
    std::vector<uint32_t> addresses;
    uint32_t virtualNetwork = 0, virtualMask = 0;
    bool haveVirtual = false;
    int internalCount = 0;
};

/* DhcpNetStart: "A.B.C.D/N" without host bits. */
void read_virtual_network(sharing_scope *s)
{
    char text[SHARING_SETTING_SIZE] = {0};
    if (!GlobalConfigDbs || !GlobalConfigDbs->ReadOption("", "DhcpNetStart", "", text, sizeof text))
        return;
    text[sizeof text - 1] = 0;
    char *slash = strchr(text, '/');
    if (!slash || slash[1] < '0' || slash[1] > '9')
        return;
    char *end = nullptr;
    long prefix = strtol(slash + 1, &end, 10);
    *slash = 0;
    uint32_t network = ParseIpAddress(text);
    if (*end != 0 || prefix < 1 || prefix > 32 || network == 0)
        return;
    uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
    if ((network & ~mask) != 0)
        return;
    s->virtualNetwork = network;
    s->virtualMask = mask;
    s->haveVirtual = true;
}

/* Adapters: items "name-address-flag", '1' for an external one. */
int read_adapters(sharing_scope *s)
{
    char items[SHARING_ADAPTERS_SIZE + 2] = {0};
    if (!GlobalConfigDbs ||
        !GlobalConfigDbs->ReadOption("", "Adapters", "", items, SHARING_ADAPTERS_SIZE))
        return 0;
    int internal = 0;
    for (const char *item = items; *item && item < items + SHARING_ADAPTERS_SIZE;
         item += strlen(item) + 1) {
        const char *first = strchr(item, '-');
        const char *second = first ? strchr(first + 1, '-') : nullptr;
        if (!second)
            continue;
        if (second[1] != '1') {
            internal++;
            continue;
        }
        s->names.emplace_back(item, (size_t)(first - item));
        std::string address(first + 1, (size_t)(second - first - 1));
        if (uint32_t a = ParseIpAddress(address.c_str()))
            s->addresses.push_back(a);
    }
    return internal;
}

/* The driver's interfaces: internal ones give their networks (and their
 * virtual gateway's), external ones their names and addresses.  The number
 * of internal ones, or -1 when the table cannot be read. */
int read_interfaces(sharing_scope *s)
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return -1;
    int internal = 0;
    for (uint32_t i = 0; i < length / (uint32_t)sizeof(ovdrv_iftab_entry); i++) {
        ovdrv_iftab_entry e;
        memcpy(&e, (const char *)table + (size_t)i * sizeof e, sizeof e);
        char name[sizeof e.short_name + 1] = {0};
        memcpy(name, e.short_name, sizeof e.short_name);
        if (strncmp(name, "NDISWANIP", 9) == 0 || e.ip == 0)
            continue;
        if (e.external) {
            s->names.push_back(name);
            s->addresses.push_back(ntohl(e.ip));
            continue;
        }
        internal++;
        s->clients.push_back({ntohl(e.ip), ntohl(e.netmask)});
        if (e.gateway != 0)
            s->clients.push_back({ntohl(e.gateway), ntohl(e.gateway_mask)});
    }
    free(table);
    return internal;
}

} // namespace

int IsConnectionShared()
{
    sharing_scope s;
    read_virtual_network(&s);
    int fromSettings = read_adapters(&s);
    int fromDriver = read_interfaces(&s);
    /* the k-th internal interface gets the k-th block of DhcpNetStart's
     * size; without a count, the first block */
    int blocks = fromDriver > 0 ? fromDriver : fromSettings > 0 ? fromSettings : 1;
    uint32_t size = ~s.virtualMask + 1;
    for (int k = 0; s.haveVirtual && k < blocks && k < 256; k++) {
        uint32_t network = s.virtualNetwork + (uint32_t)k * size;
        if (network < s.virtualNetwork)
            break; /* past the end of the address space */
        s.clients.push_back({network, s.virtualMask});
    }
    if (s.clients.empty())
        return -1; /* whose traffic would it be? */
    std::vector<const char *> names;
    for (const std::string &n : s.names)
        names.push_back(n.c_str());
    sh_scope scope = {s.clients.data(), s.clients.size(),   names.data(),
                      names.size(),     s.addresses.data(), s.addresses.size()};
    return sh_masquerade_active(&scope);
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
