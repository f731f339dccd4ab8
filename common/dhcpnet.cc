/*
 * dhcpnet.cc - the network facts of the DHCP server management: the free
 * ranges and router of a virtual client network (from the hosts file's
 * reservations), the machine's DNS servers, the route of a virtual
 * network, and the DHCP server's names of the internal interfaces.
 *
 * Called by the rewrite (dhcpconf.cc) and the server start
 * (dhcpserver.cc), on any thread; no lock and no state but the resolver
 * file that tests set before they call.  The hosts file is outside input:
 * lines of any length are read, and a line that is no well-formed entry is
 * skipped.
 */
#include "common/dhcpinternal.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"

#include "platform/iphlp/iphlp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

char resolver_file[DHCP_PATH_SIZE]; /* empty: the machine's */

/* The prefix length of a host-order mask, or -1 when its bits are not
 * contiguous. */
int prefix_of(uint32_t mask)
{
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0)
        n++;
    return (n < 32 && (mask << n) != 0) ? -1 : n;
}

const char *hosts_file()
{
    const char *path = getenv(DHCP_HOSTS_ENV);
    return path != nullptr && path[0] != 0 ? path : DHCP_HOSTS_DEFAULT;
}

/* The host numbers (1 to hosts) that the hosts file reserves in the
 * network, sorted and each once, into a new array; 1 when the file cannot
 * be opened (*count 0), -1 when memory runs out, else 0. */
int read_reservations(uint32_t network, uint32_t mask, uint32_t hosts, uint32_t **out,
                      uint32_t *count)
{
    *out = nullptr;
    *count = 0;
    FILE *f = fopen(hosts_file(), "re");
    if (f == nullptr)
        return 1;
    uint32_t *list = nullptr, n = 0, room = 0;
    char *line = nullptr;
    size_t size = 0;
    int rc = 0;
    while (getline(&line, &size, f) >= 0) {
        /* entries may be indented; the address ends at the first blank or
         * tab, whichever comes first, and a line with neither after it is
         * no entry */
        const char *start = line + strspn(line, " \t");
        size_t end = strcspn(start, " \t");
        if (start[0] == '#' || start[end] == 0 || end >= 16)
            continue;
        char text[16];
        memcpy(text, start, end);
        text[end] = 0;
        uint32_t address = ParseIpAddress(text);
        if (address == 0 || (address & mask) != network)
            continue;
        uint32_t host = address - network;
        if (host < 1 || host > hosts)
            continue; /* the network's own address or its broadcast */
        if (n == room) {
            uint32_t grown = room ? room * 2 : 64;
            uint32_t *p = (uint32_t *)realloc(list, grown * sizeof *p);
            if (p == nullptr) {
                rc = -1;
                break;
            }
            list = p;
            room = grown;
        }
        list[n++] = host;
    }
    free(line);
    fclose(f);
    if (rc != 0) {
        free(list);
        return -1;
    }
    std::sort(list, list + n);
    *count = (uint32_t)(std::unique(list, list + n) - list);
    *out = list;
    return 0;
}

void append_range(uint32_t first, uint32_t last, uint32_t *ranges, int *rangeCount)
{
    if (*rangeCount + 2 > DHCP_MAX_RANGE_ENTRIES)
        return;
    ranges[(*rangeCount)++] = first;
    ranges[(*rangeCount)++] = last;
}

} // namespace

void dhcp_dotted(uint32_t hostOrder, char *out)
{
    snprintf(out, 16, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xff,
             (hostOrder >> 8) & 0xff, hostOrder & 0xff);
}

int ComputeDhcpRanges(uint32_t network, uint32_t mask, uint32_t *ranges, int *rangeCount,
                      uint32_t *router)
{
    int prefix = prefix_of(mask);
    if (prefix < DHCP_MIN_PREFIX || prefix > DHCP_MAX_PREFIX || (network & ~mask) != 0 ||
        *rangeCount < 0 || *rangeCount > DHCP_MAX_RANGE_ENTRIES)
        return 1;
    uint32_t hosts = ~mask - 1; /* 2^(32 - n) - 2 */
    uint32_t *reserved = nullptr, count = 0;
    int rc = read_reservations(network, mask, hosts, &reserved, &count);
    if (rc < 0)
        return 1;
    if (rc > 0) {
        *router = network + 1;
        append_range(network + 2, network + hosts, ranges, rangeCount);
        return 0;
    }
    /* the router takes the lowest free host */
    uint32_t host = 1, i = 0;
    while (i < count && reserved[i] == host) {
        host++;
        i++;
    }
    if (host > hosts) {
        *router = 0;
        free(reserved);
        return 0;
    }
    *router = network + host;
    /* every run of free hosts after the router, in ascending order; the
     * reserved hosts below the router are all behind i already */
    uint32_t start = host + 1;
    for (; i < count; i++) {
        if (reserved[i] > start)
            append_range(network + start, network + reserved[i] - 1, ranges, rangeCount);
        if (reserved[i] >= start)
            start = reserved[i] + 1;
    }
    if (start <= hosts)
        append_range(network + start, network + hosts, ranges, rangeCount);
    free(reserved);
    return 0;
}

void SetDhcpResolverFile(const char *path)
{
    snprintf(resolver_file, sizeof resolver_file, "%s", path != nullptr ? path : "");
}

int GetDnsServers(char *list)
{
    list[0] = 0;
    uint32_t servers[16], n = 16;
    int rc = resolver_file[0] != 0 ? ip_get_dns_servers_from(resolver_file, servers, &n)
                                   : ip_get_dns_servers(servers, &n);
    if (rc != 0)
        return 2;
    size_t used = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t a = ntohl(servers[i]);
        if ((a >> 24) == 127)
            continue;
        char text[16];
        dhcp_dotted(a, text);
        size_t need = strlen(text) + (used > 0 ? 1 : 0);
        if (used + need >= DHCP_DNS_LIST_SIZE)
            break;
        snprintf(list + used, DHCP_DNS_LIST_SIZE - used, "%s%s", used > 0 ? "," : "", text);
        used += need;
    }
    return 0;
}

/* ---- routes ---- */

namespace
{

/* The main routing table into a new array; -1 with errno set. */
int read_forward_table(ip_forward_row **out, uint32_t *count)
{
    uint32_t room = 64;
    for (int attempt = 0; attempt < 8; attempt++) {
        ip_forward_row *rows = (ip_forward_row *)malloc(room * sizeof *rows);
        if (rows == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        uint32_t n = room;
        if (ip_get_forward_table(rows, &n) == 0) {
            *out = rows;
            *count = n;
            return 0;
        }
        int err = errno;
        free(rows);
        if (err != ENOSPC) {
            errno = err;
            return -1;
        }
        room = n + 16; /* the table may grow meanwhile */
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

int AddSubnetRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, char *message)
{
    char text[128] = "";
    ip_forward_row *rows = nullptr;
    uint32_t count = 0;
    if (read_forward_table(&rows, &count) != 0) {
        snprintf(text, sizeof text, "%s",
                 errno == ENOMEM ? "Malloc failed. Out of memory.\n"
                                 : "getIpForwardTable failed.\n");
    } else {
        uint32_t dst = htonl(destination), msk = htonl(mask), hop = htonl(nextHop);
        int found = -1;
        for (uint32_t i = 0; i < count; i++) {
            if (rows[i].destination == dst)
                ip_delete_route(&rows[i]); /* the old route of this network */
            if (rows[i].nextHop == hop && (hop & rows[i].mask) == rows[i].destination)
                found = (int)i; /* the interface's own subnet route */
        }
        if (found < 0) {
            snprintf(text, sizeof text, "Failed to add a new route. Interface entry was not found");
        } else {
            ip_forward_row row = rows[found];
            row.destination = dst & msk;
            row.mask = msk;
            row.nextHop = hop;
            row.type = IP_ROUTE_TYPE_DIRECT;
            row.protocol = IP_ROUTE_PROTO_NETMGMT;
            row.metric = 1;
            if (ip_create_route(&row) != 0)
                snprintf(text, sizeof text, "Failed to add a new route. rc: %d", errno);
        }
        free(rows);
    }
    if (message != nullptr)
        snprintf(message, DHCP_MESSAGE_SIZE, "%s", text);
    return 0;
}

/* ---- interface names ---- */

namespace
{

/* The address table, sorted by address, into a new array; -1. */
int read_address_table(ip_addr_row **out, uint32_t *count)
{
    uint32_t room = 64;
    for (int attempt = 0; attempt < 8; attempt++) {
        ip_addr_row *rows = (ip_addr_row *)malloc(room * sizeof *rows);
        if (rows == nullptr)
            return -1;
        uint32_t n = room;
        if (ip_get_addr_table(rows, &n, true) == 0) {
            *out = rows;
            *count = n;
            return 0;
        }
        int err = errno;
        free(rows);
        if (err != ENOSPC)
            return -1;
        room = n + 16;
    }
    return -1;
}

bool has_name(const char *names, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = names; (p = strstr(p, name)) != nullptr; p += len)
        if ((p == names || p[-1] == ' ') && (p[len] == ' ' || p[len] == 0))
            return true;
    return false;
}

void append_name(char *names, const char *name)
{
    size_t used = strlen(names), len = strlen(name);
    if (len == 0 || has_name(names, name) || used + (used > 0 ? 1 : 0) + len >= DHCP_NAMES_SIZE)
        return;
    snprintf(names + used, DHCP_NAMES_SIZE - used, "%s%s", used > 0 ? " " : "", name);
}

} // namespace

int BuildDhcpInterfaceNames(char *names)
{
    names[0] = 0;
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return -1;
    ip_addr_row *rows = nullptr;
    uint32_t count = 0;
    if (read_address_table(&rows, &count) != 0) {
        free(table);
        return -1;
    }
    uint32_t entries = length / (uint32_t)sizeof(ovdrv_iftab_entry);
    for (uint32_t r = 0; r < count; r++) {
        for (uint32_t i = 0; i < entries; i++) {
            ovdrv_iftab_entry e;
            memcpy(&e, (const char *)table + (size_t)i * sizeof e, sizeof e);
            if (e.external != 0 || e.ip == 0 || e.ip != rows[r].address)
                continue;
            ip_if_entry link;
            if (ip_get_if_entry(rows[r].ifIndex, &link) == 0)
                append_name(names, link.name);
            break;
        }
    }
    free(rows);
    free(table);
    return 0;
}
