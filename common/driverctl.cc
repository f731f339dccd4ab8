/*
 * driverctl.cc - the driver-control wrappers and the small utilities of
 * the common library.
 *
 * The wrappers are user mode's only way to the driver; the connection to
 * its control device is the control-device client's, shared by every
 * thread of the process.  Failures are printed on standard output (and
 * flushed, since the programs run as daemons too), never logged here.
 */
#include "common/driverctl.h"

#include "platform/ctldev/ctldev.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static_assert(KIV_KERNEL_TABLE_BUFFER >= 1000u * sizeof(ovdrv_session_entry), "Sessions fits");
static_assert(KIV_KERNEL_TABLE_BUFFER <= CTLDEV_MAX_OUTPUT, "one answer");

namespace
{

void say(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

/* Direct-method codes whose output buffer the driver reads: the
 * configuration record and the key of a single-entry read. */
bool driver_reads_output(uint32_t code)
{
    return CTLDEV_METHOD(code) == CTLDEV_METHOD_DIRECT_IN || code == OVDRV_CTL_GET_TAB_ENTRY;
}

uint32_t low_word_of(const void *p)
{
    return (uint32_t)(uintptr_t)p;
}

std::atomic<DriverConfigObserver> configObserver{nullptr};

} // namespace

void SetDriverConfigObserver(DriverConfigObserver observer)
{
    configObserver = observer;
}

void DriverClose()
{
    ctldev_close();
}

int DriverIoctl(uint32_t code, const void *in, uint32_t inLength, void *out, uint32_t *outLength)
{
    if (!ctldev_is_open() && ctldev_open() != 0) {
        say("Failed to open Olvane device\n");
        return -1;
    }
    uint32_t none = 0;
    const uint32_t outSize = outLength ? *outLength : 0;
    int r = ctldev_request(code, in, inLength, out, outLength ? outLength : &none,
                           driver_reads_output(code));
    if (r == CTLDEV_UNREACHABLE) {
        /* the host went away (or restarted and refused us) since the last
         * call: to the caller that is a device that cannot be opened */
        say("Failed to open Olvane device\n");
        return -1;
    }
    if (r != 0) {
        printf("IOCTL to Olvane failed -%d\n", errno);
        fflush(stdout);
        return -1;
    }
    DriverConfigObserver observer = configObserver;
    if (observer && code == OVDRV_CTL_CONFIG && in && inLength == sizeof(ovdrv_ctl_request) &&
        out && outSize >= sizeof(ovdrv_config_record)) {
        ovdrv_ctl_request request;
        memcpy(&request, in, sizeof request);
        observer(request.arg, static_cast<const ovdrv_config_record *>(out));
    }
    return 0;
}

int GetKernelTable(uint32_t tableId, void **buffer, uint32_t *length)
{
    *buffer = nullptr;
    void *table = malloc(KIV_KERNEL_TABLE_BUFFER);
    if (!table) {
        say("Couldn't allocate memory for interfaces table printing\n");
        return -1;
    }
    /* the driver ignores the second word; it has carried the buffer's
     * address since the first version of the request */
    ovdrv_ctl_request request = {tableId, low_word_of(table)};
    uint32_t n = KIV_KERNEL_TABLE_BUFFER;
    if (DriverIoctl(OVDRV_CTL_GET_TAB, &request, sizeof request, table, &n) != 0) {
        say("Failed to retrieve kernel table information from the driver\n");
        free(table);
        return -1;
    }
    *buffer = table;
    *length = n;
    return 0;
}

int GetKernelTableEntry(uint32_t tableId, void *entry, uint32_t *length)
{
    uint32_t size = *length;
    if (size > CTLDEV_MAX_OUTPUT)
        return -1;
    void *copy = malloc(size ? size : 1);
    if (!copy)
        return -1;
    memcpy(copy, entry, size);
    ovdrv_ctl_request request = {tableId, low_word_of(copy)};
    uint32_t n = size;
    if (DriverIoctl(OVDRV_CTL_GET_TAB_ENTRY, &request, sizeof request, copy, &n) != 0) {
        say("Failed to retrieve kernel table information from the driver\n");
        free(copy);
        return -1;
    }
    memcpy(entry, copy, n);
    *length = n;
    free(copy);
    return 0;
}

uint32_t GetKernelTime()
{
    uint32_t word = 0;
    uint32_t n = sizeof word;
    if (DriverIoctl(OVDRV_CTL_GET_TIME, &word, sizeof word, &word, &n) != 0) {
        say("Failed to retrieve the kernel time\n");
        return 0xFFFFFFFFu;
    }
    return word;
}

void FormatMac(const uint8_t mac[6], char *out)
{
    snprintf(out, 18, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
}

uint32_t ParseIpAddress(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        uint32_t value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return 0;
            value = value * 10 + (uint32_t)(*p++ - '0');
        }
        if (digits == 0 || value > 255)
            return 0;
        address = (address << 8) | value;
        if (part < 3) {
            if (*p++ != '.')
                return 0;
        } else if (*p != 0 && *p != '.') {
            return 0;
        }
    }
    return address;
}

bool DirectoryExists(const char *path)
{
    std::string p = path ? path : "";
    if (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.empty())
        return true;
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const char *pattern)
{
    glob_t g;
    memset(&g, 0, sizeof g);
    bool found = false;
    if (pattern && glob(pattern, GLOB_NOSORT, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc && !found; i++) {
            struct stat st;
            found = stat(g.gl_pathv[i], &st) == 0 && !S_ISDIR(st.st_mode);
        }
    }
    globfree(&g);
    return found;
}

bool MakeDirectories(const char *path)
{
    if (!path || !path[0])
        return false;
    if (DirectoryExists(path))
        return true;
    const std::string p = path;
    size_t at = 0;
    while (at < p.size()) {
        size_t slash = p.find('/', at);
        size_t end = slash == std::string::npos ? p.size() : slash + 1;
        std::string prefix = p.substr(0, end);
        /* another process may create it meanwhile: what counts is that it
         * is a directory afterwards */
        if (!DirectoryExists(prefix.c_str()) && mkdir(prefix.c_str(), 0777) != 0 &&
            !DirectoryExists(prefix.c_str()))
            return false;
        at = end;
    }
    return true;
}

long FileLength(int descriptor)
{
    struct stat st;
    if (fstat(descriptor, &st) != 0)
        return -1;
    return (long)st.st_size;
}

bool LocalTimeOf(const time_t *t, struct tm *out)
{
    if (!t || !out)
        return false;
    struct tm fields;
    if (!localtime_r(t, &fields))
        return false;
    *out = fields;
    return true;
}

void AppendBounded(char *dst, const char *src, int size)
{
    if (!dst || size <= 0)
        return;
    size_t limit = (size_t)size - 1;
    size_t len = strnlen(dst, limit);
    while (src && *src && len < limit)
        dst[len++] = *src++;
    dst[len] = 0;
}

void CopyBounded(char *dst, const char *src, int size)
{
    if (!dst || size <= 0)
        return;
    size_t n = src ? strnlen(src, (size_t)size) : 0;
    if (n)
        memcpy(dst, src, n);
    memset(dst + n, 0, (size_t)size - n);
    dst[size - 1] = 0;
}
