/*
 * dns.cc - the machine's DNS servers, from the resolver's configuration
 * file: its "nameserver" lines with an IPv4 address, in file order.  The
 * file is outside input: lines of any length are read, and a line that is
 * not a well-formed entry is skipped.  No state.
 */
#include "platform/iphlp/iphlp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

int ip_get_dns_servers_from(const char *path, uint32_t *servers, uint32_t *count)
{
    if (count == nullptr || (servers == nullptr && *count != 0)) {
        errno = EINVAL;
        return -1;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    uint32_t n = 0;
    char line[512];
    bool continued = false; /* the rest of a line longer than the buffer */
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        bool skip = continued;
        continued = !whole && !feof(f);
        if (skip || continued)
            continue;
        char word[16], address[64], extra[2];
        int fields = sscanf(line, " %15s %63s %1s", word, address, extra);
        if (fields != 2 || strcmp(word, "nameserver") != 0)
            continue;
        struct in_addr a;
        if (inet_pton(AF_INET, address, &a) != 1)
            continue; /* IPv6 and malformed entries */
        if (n < *count)
            servers[n++] = a.s_addr;
    }
    fclose(f);
    *count = n;
    return 0;
}

int ip_get_dns_servers(uint32_t *servers, uint32_t *count)
{
    return ip_get_dns_servers_from("/etc/resolv.conf", servers, count);
}
