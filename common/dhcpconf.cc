/*
 * dhcpconf.cc - the rewrite of the DHCP server's configuration file: the
 * installation's file is copied without its subnet and shared-network
 * declarations and its local-address statement, with the machine's DNS
 * servers, and a block for the virtual client network of every internal
 * interface is added; then the driver is told every virtual gateway in one
 * request and each virtual network gets its route.
 *
 * Called by the gateway service and the tray, on any thread.  The whole
 * rewrite runs under the installation's lock file, which server control
 * takes too, so the service and the tray never interleave; the new file is
 * written to a temporary file of its own, synced and renamed over the old
 * one, which stays whole and in place until then.
 */
#include "common/dhcpinternal.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int dhcp_make_paths(const char *installDir, dhcp_paths *p)
{
    if (installDir == nullptr || installDir[0] == 0)
        return -1;
    size_t len = strlen(installDir);
    const char *sep = installDir[len - 1] == '/' ? "" : "/";
    struct {
        char *out;
        const char *name;
    } files[] = {
        {p->conf, "Program/dhcpd.conf"},
        {p->leases, "Program/dhcpd.leases"},
        {p->pid, "Program/dhcpd.pid"},
        {p->lock, "Program/dhcpd.lock"},
        {p->logDir, "Logs"},
        {p->log, "Logs/dhcpd.log"},
    };
    for (const auto &f : files) {
        int n = snprintf(f.out, DHCP_PATH_SIZE, "%s%s%s", installDir, sep, f.name);
        if (n < 0 || n >= DHCP_PATH_SIZE)
            return -1;
    }
    return 0;
}

int dhcp_lock(const dhcp_paths *p)
{
    int fd = open(p->lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void dhcp_unlock(int fd)
{
    if (fd >= 0)
        close(fd); /* releases the lock */
}

/* ---- copying the old file ---- */

namespace
{

struct conf_filter {
    const char *dns;    /* the DNS list; empty keeps the file's own line */
    int depth;          /* braces open in the copied text */
    int skipDepth;      /* braces open in the declaration being removed */
    bool skipOpen;      /* a removed declaration whose '{' is still to come */
    bool skipStatement; /* a removed statement whose ';' is still to come */
};

struct line_facts {
    int opens, closes;
    bool semicolon;
    char first[32], second[32]; /* its first two words */
};

/* Braces and semicolons outside strings and comments, and the first two
 * words (a word ends at a blank, a tab, '{', ';' or the line end). */
void scan_line(const char *line, line_facts *f)
{
    memset(f, 0, sizeof *f);
    bool quoted = false;
    for (const char *p = line; *p != 0; p++) {
        if (*p == '"')
            quoted = !quoted;
        else if (quoted)
            continue;
        else if (*p == '#')
            break;
        else if (*p == '{')
            f->opens++;
        else if (*p == '}')
            f->closes++;
        else if (*p == ';')
            f->semicolon = true;
    }
    const char *p = line;
    char *words[2] = {f->first, f->second};
    for (char *w : words) {
        p += strspn(p, " \t");
        size_t n = strcspn(p, " \t{};\r\n");
        if (n < sizeof f->first) {
            memcpy(w, p, n);
            w[n] = 0;
        }
        p += n;
    }
}

bool is_comment(const char *line)
{
    return line[strspn(line, " \t")] == '#';
}

/* One line of the old file: 1 when it is to be copied, 0 when it is
 * dropped (or, for the DNS option, replaced by what was written). */
int filter_line(conf_filter *c, const char *line, FILE *out)
{
    if (is_comment(line))
        return 1; /* comments stay, inside removed blocks too */
    line_facts f;
    scan_line(line, &f);
    if (c->skipStatement) {
        c->skipStatement = !f.semicolon;
        return 0;
    }
    if (c->skipOpen || c->skipDepth > 0) {
        c->skipDepth += f.opens - f.closes;
        if (f.opens > 0)
            c->skipOpen = false;
        if (c->skipDepth < 0)
            c->skipDepth = 0;
        return 0;
    }
    /* keywords count only as the first word of a line */
    if (strcmp(f.first, "subnet") == 0 || strcmp(f.first, "shared-network") == 0) {
        c->skipDepth = f.opens - f.closes;
        c->skipOpen = f.opens == 0;
        if (c->skipDepth < 0)
            c->skipDepth = 0;
        return 0;
    }
    if (c->depth == 0 && strcmp(f.first, "local-address") == 0) {
        c->skipStatement = !f.semicolon;
        return 0;
    }
    if (c->depth == 0 && c->dns[0] != 0 && strcmp(f.first, "option") == 0 &&
        strcmp(f.second, "domain-name-servers") == 0) {
        fprintf(out, "option domain-name-servers %s;\n", c->dns);
        c->skipStatement = !f.semicolon;
        return 0;
    }
    c->depth += f.opens - f.closes;
    if (c->depth < 0)
        c->depth = 0;
    return 1;
}

/* Copies the old file through the filter; -1 on a read error. */
int copy_old_file(FILE *in, FILE *out, const char *dns)
{
    conf_filter c = {dns, 0, 0, false, false};
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, in)) >= 0) {
        if (filter_line(&c, line, out) == 0)
            continue;
        fwrite(line, 1, (size_t)n, out);
        if (n == 0 || line[n - 1] != '\n')
            fputc('\n', out); /* the generated blocks start on a line of their own */
    }
    free(line);
    return ferror(in) ? -1 : 0;
}

/* ---- the virtual networks ---- */

struct dhcp_block {
    ovdrv_iftab_entry entry;
    uint32_t network, router; /* host order */
    uint32_t ranges[DHCP_MAX_RANGE_ENTRIES];
    int rangeCount;
};

void append_text(char *message, const char *text)
{
    if (message == nullptr || text[0] == 0)
        return;
    AppendBounded(message, text, DHCP_MESSAGE_SIZE);
    if (text[strlen(text) - 1] != '\n')
        AppendBounded(message, "\n", DHCP_MESSAGE_SIZE);
}

/* The internal interfaces with an address, in table order, each with its
 * virtual network, router and ranges; those whose network does not fit
 * below 255.255.255.255, or that have no free host for the router, get
 * none and use up no block number.  The number of blocks. */
int plan_blocks(const void *table, uint32_t length, uint32_t network, uint32_t mask,
                dhcp_block *blocks, char *message)
{
    uint64_t size = (uint64_t)~mask + 1;
    int count = 0;
    for (uint32_t i = 0; i < length / (uint32_t)sizeof(ovdrv_iftab_entry); i++) {
        dhcp_block *b = &blocks[count];
        memcpy(&b->entry, (const char *)table + (size_t)i * sizeof b->entry, sizeof b->entry);
        if (b->entry.external != 0 || b->entry.ip == 0)
            continue;
        char text[128];
        uint64_t start = network + (uint64_t)count * size;
        if (count == OVDRV_CFG_MAX_INTERFACES || start + size - 1 > 0xffffffffu) {
            snprintf(text, sizeof text, "No virtual network left for %.34s", b->entry.short_name);
            append_text(message, text);
            continue;
        }
        b->network = (uint32_t)start;
        b->rangeCount = 0;
        if (ComputeDhcpRanges(b->network, mask, b->ranges, &b->rangeCount, &b->router) != 0)
            continue;
        if (b->router == 0) {
            snprintf(text, sizeof text, "No free address for the virtual gateway of %.34s",
                     b->entry.short_name);
            append_text(message, text);
            continue;
        }
        count++;
    }
    return count;
}

void write_block(FILE *out, int k, const dhcp_block *b, uint32_t mask)
{
    char own[16], ownMask[16], net[16], netMask[16], router[16];
    dhcp_dotted(ntohl(b->entry.ip & b->entry.netmask), own);
    dhcp_dotted(ntohl(b->entry.netmask), ownMask);
    dhcp_dotted(b->network, net);
    dhcp_dotted(mask, netMask);
    dhcp_dotted(b->router, router);
    fprintf(out, "shared-network zelup%d {\n", k);
    fprintf(out, "\tsubnet %s netmask %s {\n\t}\n", own, ownMask);
    fprintf(out, "\tsubnet %s netmask %s {\n", net, netMask);
    for (int r = 0; r + 1 < b->rangeCount; r += 2) {
        char first[16], last[16];
        dhcp_dotted(b->ranges[r], first);
        dhcp_dotted(b->ranges[r + 1], last);
        fprintf(out, "\t\trange %s %s;\n", first, last);
    }
    fprintf(out, "\t\toption routers %s;\n\t}\n}\n", router);
}

/* Writes the new file next to the old one and renames it over it; -1
 * with the reason in message, the old file untouched. */
int replace_file(const dhcp_paths *p, const dhcp_block *blocks, int count, uint32_t mask,
                 char *message)
{
    char dns[DHCP_DNS_LIST_SIZE];
    GetDnsServers(dns);
    char temp[DHCP_PATH_SIZE + 16];
    snprintf(temp, sizeof temp, "%s_new.XXXXXX", p->conf);
    FILE *in = fopen(p->conf, "re");
    int fd = in != nullptr ? mkostemp(temp, O_CLOEXEC) : -1;
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        char text[DHCP_PATH_SIZE + 64];
        snprintf(text, sizeof text, "Cannot rewrite %s: %s", p->conf, strerror(errno));
        append_text(message, text);
        if (fd >= 0) {
            close(fd);
            unlink(temp);
        }
        if (in != nullptr)
            fclose(in);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    int rc = copy_old_file(in, out, dns);
    fclose(in);
    for (int k = 0; k < count; k++)
        write_block(out, k, &blocks[k], mask);
    if (count > 0) {
        char local[16];
        dhcp_dotted(ntohl(blocks[count - 1].entry.ip), local);
        fprintf(out, "local-address %s;\n", local);
    }
    if (fflush(out) != 0 || ferror(out) || fsync(fd) != 0)
        rc = -1;
    int err = errno;
    if (fclose(out) != 0)
        rc = -1;
    if (rc == 0 && rename(temp, p->conf) != 0) {
        err = errno;
        rc = -1;
    }
    if (rc != 0) {
        unlink(temp);
        char text[DHCP_PATH_SIZE + 64];
        snprintf(text, sizeof text, "Cannot write %s: %s", p->conf, strerror(err));
        append_text(message, text);
    }
    return rc;
}

/* One request that names every interface with a block, so that each
 * keeps its virtual gateway (the driver clears the gateway of every
 * interface a request leaves out). */
void send_gateways(const dhcp_block *blocks, int count, uint32_t mask, char *message)
{
    ovdrv_config_record *record = (ovdrv_config_record *)calloc(1, sizeof *record);
    if (record == nullptr) {
        append_text(message, "Failed to load new virtual IP");
        return;
    }
    record->sections = OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES;
    record->interface_count = (uint32_t)count;
    for (int k = 0; k < count; k++) {
        ovdrv_config_iface_item *item = &record->interfaces[k];
        CopyBounded(item->name, blocks[k].entry.short_name,
                    (int)std::min(sizeof item->name, sizeof blocks[k].entry.short_name));
        item->external = blocks[k].entry.external;
        item->gateway = htonl(blocks[k].router);
        item->gateway_mask = htonl(mask);
    }
    ovdrv_ctl_request request = {OVDRV_CONFIG_APPLY, 0};
    uint32_t n = sizeof *record;
    if (DriverIoctl(OVDRV_CTL_CONFIG, &request, sizeof request, record, &n) != 0)
        append_text(message, "Failed to load new virtual IP");
    free(record);
}

} // namespace

int RewriteDhcpConf(char *message, const char *installDir, uint32_t network, int prefixLength)
{
    if (message != nullptr)
        message[0] = 0;
    char text[DHCP_PATH_SIZE + 64];
    if (prefixLength < DHCP_MIN_PREFIX || prefixLength > DHCP_MAX_PREFIX) {
        snprintf(text, sizeof text, "The DHCP network's prefix length %d is not within %d to %d",
                 prefixLength, DHCP_MIN_PREFIX, DHCP_MAX_PREFIX);
        append_text(message, text);
        return 1;
    }
    uint32_t mask = 0xffffffffu << (32 - prefixLength);
    dhcp_paths p;
    if ((network & ~mask) != 0 || dhcp_make_paths(installDir, &p) != 0) {
        append_text(message, "Invalid DHCP network or installation directory");
        return 1;
    }
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0) {
        append_text(message, "Failed to read the interface table");
        return 1;
    }
    uint32_t entries = length / (uint32_t)sizeof(ovdrv_iftab_entry);
    dhcp_block *blocks = (dhcp_block *)calloc(entries ? entries : 1, sizeof *blocks);
    if (blocks == nullptr) {
        free(table);
        append_text(message, "Malloc failed. Out of memory.\n");
        return 1;
    }
    bool any = false;
    for (uint32_t i = 0; i < entries; i++) {
        ovdrv_iftab_entry e;
        memcpy(&e, (const char *)table + (size_t)i * sizeof e, sizeof e);
        any = any || (e.external == 0 && e.ip != 0);
    }
    int rc = 0;
    int lock = any ? dhcp_lock(&p) : -1;
    if (any && lock < 0) {
        snprintf(text, sizeof text, "Cannot lock %s: %s", p.lock, strerror(errno));
        append_text(message, text);
        rc = 1;
    } else if (any) {
        int count = plan_blocks(table, length, network, mask, blocks, message);
        if (replace_file(&p, blocks, count, mask, message) != 0) {
            rc = 1;
        } else {
            send_gateways(blocks, count, mask, message);
            char *route = (char *)malloc(DHCP_MESSAGE_SIZE);
            for (int k = 0; k < count && route != nullptr; k++) {
                AddSubnetRoute(blocks[k].network, mask, ntohl(blocks[k].entry.ip), route);
                append_text(message, route);
            }
            free(route);
        }
        dhcp_unlock(lock);
    }
    free(blocks);
    free(table);
    return rc;
}
