/*
 * calls.cc - what the service itself says to the configuration server:
 * Start with the machine and its adapters, Hello with the users' usage,
 * Stop.  The descriptions are built once at start-up; the user lists anew
 * for every hello.
 *
 * SendHello runs on the hello and the driver-log threads, possibly at once:
 * each call builds its own lists, and the library serialises the calls.
 */
#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "platform/wintime.h"
#include "service/kivsvc.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

// Returns 0, or 1 when either system query fails, with text then left untouched. The text buffer
// must be as large as GatewayState::machineDescription, because only the pointer arrives here.
int DescribeMachine(char *text)
{
    struct utsname u;
    struct sysinfo si;
    if (uname(&u) != 0 || sysinfo(&si) != 0)
        return 1;
    // sysinfo counts RAM in blocks of mem_unit bytes. The cast makes the product 64-bit, and the
    // multiplication binds before the shift that turns bytes into MB.
    uint64_t mb = (uint64_t)si.totalram * si.mem_unit >> 20;
    char memory[48];
    // The tenth is cut, not rounded: 1536 MB gives "1.5 GB", and 2047 MB gives 1023 * 10 / 1024 =
    // 9, so "1.9 GB".
    if (mb < 1024)
        snprintf(memory, sizeof memory, "%d MB of RAM", (int)mb);
    else
        snprintf(memory, sizeof memory, "%d.%d GB of RAM", (int)(mb / 1024),
                 (int)((mb % 1024) * 10 / 1024));
    // The precisions bound the result to 20 + 1 + 50 + 2 + 40 = 113 characters, so a long release
    // string cannot push the memory figure out of the 128 bytes.
    snprintf(text, sizeof GatewayState::machineDescription, "%.20s %.50s; %.40s", u.sysname,
             u.release, memory);
    return 0;
}

// Writes one "name address mac external;" item per adapter and returns how many were written, or
// -1 with an empty text when the table cannot be read. The buffer must have the size of
// GatewayState::adapterDescription.
int DescribeAdapters(char *text)
{
    void *table = nullptr;
    uint32_t length = 0;
    text[0] = '\0';
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return -1;
    int count = 0;
    // The bound is on a whole entry, so a partial one at the end of the table is never read.
    for (uint32_t off = 0; off + sizeof(ovdrv_iftab_entry) <= length;
         off += sizeof(ovdrv_iftab_entry)) {
        ovdrv_iftab_entry e;
        // The copy avoids alignment trouble and lets the name be terminated before it is used as a
        // string.
        memcpy(&e, (char *)table + off, sizeof e);
        e.short_name[sizeof e.short_name - 1] = '\0';
        // Adapters whose name begins with this prefix are neither listed nor counted.
        if (strncmp(e.short_name, "NDISWANIP", 9) == 0)
            continue;
        char dotted[16], mac[18], item[96];
        DottedAddress(e.ip, dotted, sizeof dotted);
        FormatMac(e.mac, mac);
        snprintf(item, sizeof item, "%s %s %s %d;", e.short_name, dotted, mac, e.external ? 1 : 0);
        // The >= keeps a byte for the terminator. The count returned then covers just the adapters
        // that fitted.
        if (strlen(text) + strlen(item) >= sizeof GatewayState::adapterDescription) {
            LogPrintf(LOG_SERVICE, "Adapters description has no room for every adapter");
            break;
        }
        strcat(text, item);
        count++;
    }
    free(table);
    return count;
}

namespace
{

/* Appends item and ';' when the list has room; false when it has not. */
bool AppendItem(char *list, size_t *used, const char *item)
{
    size_t n = strlen(item);
    // The 2 is for ';' and the terminator. With 19990 bytes used, an item of 8 still fits and puts
    // the terminator at index 19999; one of 9 is refused.
    if (*used + n + 2 > KIV_LIST_SIZE)
        return false;
    memcpy(list + *used, item, n);
    list[*used + n] = ';';
    *used += n + 1;
    list[*used] = '\0';
    return true;
}

} // namespace

// On 0 the caller owns five lists and must free them. On 1 nothing is left allocated, but some
// pointers may not have been written, so the caller should set them to null first.
int BuildUserLists(char **names, char **macs, char **ips, char **upUsed, char **downUsed)
{
    int flags = -1;
    // -1 doubles as the mark for a missing value, since without the flags the matching mode below
    // is unknown.
    if (!GlobalConfigDbs->ReadOption("", "Flags", -1, &flags) || flags == -1)
        return 1;
    // This order must match that of items in the session loop; used[] runs by the same index.
    char **lists[5] = {upUsed, downUsed, names, macs, ips};
    for (int i = 0; i < 5; i++) {
        *lists[i] = (char *)calloc(1, KIV_LIST_SIZE);
        if (!*lists[i]) {
            for (int j = 0; j < i; j++) {
                free(*lists[j]);
                *lists[j] = nullptr;
            }
            return 1;
        }
    }
    void *sessions = nullptr, *accounting = nullptr;
    uint32_t sessionBytes = 0, accountingBytes = 0;
    if (GetKernelTable(OVDRV_TAB_SESSIONS, &sessions, &sessionBytes) != 0 ||
        GetKernelTable(OVDRV_TAB_ACCOUNTING, &accounting, &accountingBytes) != 0) {
        free(sessions);
        for (int i = 0; i < 5; i++) {
            free(*lists[i]);
            *lists[i] = nullptr;
        }
        return 1;
    }
    bool byIp = (flags & OVDRV_FLAG_BY_IP) != 0;
    size_t used[5] = {0, 0, 0, 0, 0};
    bool full = false;
    for (uint32_t off = 0; off + sizeof(ovdrv_session_entry) <= sessionBytes && !full;
         off += sizeof(ovdrv_session_entry)) {
        ovdrv_session_entry s;
        memcpy(&s, (char *)sessions + off, sizeof s);
        char name[33], mac[18], dotted[16], up[16] = "Unknown", down[16] = "Unknown";
        // The name may fill all 32 bytes without a terminator, hence the 33rd byte.
        memcpy(name, s.user_name, 32);
        name[32] = '\0';
        FormatMac(s.mac, mac);
        DottedAddress(s.ip, dotted, sizeof dotted);
        ovdrv_accounting_entry e;
        // A session with no accounting entry keeps "Unknown" in both usage lists, so its place in
        // them is still filled.
        if (FindClientEntry(accounting, accountingBytes, byIp, s, &e)) {
            snprintf(up, sizeof up, "%u", MegabytesOf(e.up_total_hi, e.up_total_lo));
            snprintf(down, sizeof down, "%u", MegabytesOf(e.down_total_hi, e.down_total_lo));
        }
        const char *items[5] = {up, down, name, mac, dotted};
        /* a session goes into all five lists or none, so the lists stay in step */
        for (int i = 0; i < 5; i++)
            if (used[i] + strlen(items[i]) + 2 > KIV_LIST_SIZE)
                full = true;
        // Running out of room is no failure: the sessions gathered so far are still returned with
        // 0.
        if (full) {
            LogPrintf(LOG_SERVICE, "Hello: the user lists have no room for every session");
            break;
        }
        for (int i = 0; i < 5; i++)
            AppendItem(*lists[i], &used[i], items[i]);
    }
    free(sessions);
    free(accounting);
    return 0;
}

// Returns 0 in every case; the outcome shows in the log and the two events. Without user lists the
// hello still goes out, with null in their place.
int SendHello()
{
    char *names = nullptr, *macs = nullptr, *ips = nullptr, *up = nullptr, *down = nullptr;
    if (BuildUserLists(&names, &macs, &ips, &up, &down) != 0)
        names = macs = ips = up = down = nullptr;
    // Declared ahead of the first goto, as C++ forbids jumping over an initialisation into its
    // scope; result, interval and rc have their own block for the same reason.
    int configVersion = 0, state = -1;
    char *message = nullptr;
    const GatewayState &g = Gateway();
    if (!g.moduleGuid[0]) {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module");
        goto out;
    }
    if (!GlobalConfigDbs->ReadOption("", "ConfigVersion", 0, &configVersion)) {
        LogPrintf(LOG_SERVICE, "Couldn't retreive current configuration version");
        goto out;
    }
    message = (char *)calloc(1, KIV_MESSAGE_SIZE);
    if (!message)
        goto out;
    if (!GlobalConfigDbs->ReadOption("", "KivState", -1, &state) || state == -1)
        state = 1;
    {
        int result = 0;
        // The due time is negative and in 100 ns units, so the negative divisor gives positive
        // seconds: -600000000 / -10000000 = 60.
        int interval = (int)(gatewayRuntime.helloDueTime.load() / -WINTIME_UNITS_PER_SECOND);
        int rc = kiv_hello_ver14(g.soapServer, g.moduleGuid, configVersion, interval, state, names,
                                 macs, ips, up, down, &result, &message);
        if (rc != 0) {
            LogPrintf(LOG_SERVICE, "Failed to invoke remote procedure - Hello: %s", message);
            SignalEvent("KIVHelloFail");
        } else if (result != 0) {
            LogPrintf(LOG_SERVICE, "Hello command return code: %d", result);
        } else {
            SignalEvent("KIVHelloSuccess");
        }
    }
// Every path ends here; pointers still null are harmless to free.
out:
    free(message);
    free(names);
    free(macs);
    free(ips);
    free(up);
    free(down);
    return 0;
}

// The return value tells whether the call went through, *result what the server answered, so a
// caller has to check both. The descriptions and the bound port must already be in the gateway
// state.
int SendStart(int *result, char *message)
{
    char *out = message;
    char *proxy = nullptr;
    GatewayRuntime &rt = gatewayRuntime;
    const GatewayState &g = Gateway();
    // Both go in with their current values and are passed by address, so a value the call leaves
    // alone is stored back unchanged.
    int port = rt.proxyPort.load(), timeout = rt.proxyServeTimeout.load();
    *result = 0;
    int rc = kiv_start_ver11(g.soapServer, g.moduleGuid, KIV_VERSION, g.machineDescription,
                             g.boundPort, g.adapterCount, g.adapterDescription, &proxy, &port,
                             &timeout, result, &out);
    if (rc == 0) {
        /* the library keeps the string until the process ends */
        if (proxy)
            rt.proxyAddress = proxy;
        rt.proxyPort = port;
        rt.proxyServeTimeout = timeout;
    }
    return rc;
}
