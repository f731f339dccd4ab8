/*
 * iphlp.h - the IP configuration of the machine as the user-mode programs
 * see it: the IPv4 address table, interface entries, the DNS servers, and
 * a wait for a change of the IPv4 addresses.
 *
 * Everything is read over rtnetlink in the network namespace of the
 * calling thread (the DNS servers from /etc/resolv.conf).  Addresses are in
 * network order, as in packets; interface indexes are the kernel's.
 *
 * Used by the common library (address changes, the DHCP server
 * management).  Results: 0 for success, -1 with errno set.  Every call may
 * be made from any thread; a watch belongs to one thread at a time.
 */
#ifndef PLATFORM_IPHLP_IPHLP_H
#define PLATFORM_IPHLP_IPHLP_H

#include <cstdint>

#define IP_MAX_ADDRESSES 1024 /* rows a watch compares */
#define IP_IF_NAME_SIZE 16    /* an interface name and its terminator */

/* One IPv4 address of an interface. */
struct ip_addr_row {
    uint32_t address;   /* network order */
    uint32_t mask;      /* network order, from the prefix length */
    uint32_t broadcast; /* network order; 0 when none */
    uint32_t ifIndex;
};

/* Reads the IPv4 addresses into rows; *count is the capacity on entry and
 * the number of rows on return.  With sorted the rows come in ascending
 * order of address, else in the kernel's order.  -1 with ENOSPC, and the
 * number of rows needed in *count, when rows is too small. */
int ip_get_addr_table(ip_addr_row *rows, uint32_t *count, bool sorted);

/* Interface types (the numbering of the interface MIB). */
#define IP_IF_TYPE_OTHER 1
#define IP_IF_TYPE_ETHERNET 6
#define IP_IF_TYPE_TOKEN_RING 9
#define IP_IF_TYPE_PPP 23
#define IP_IF_TYPE_LOOPBACK 24
#define IP_IF_TYPE_SLIP 28
#define IP_IF_TYPE_TUNNEL 131

struct ip_if_entry {
    uint32_t index;
    uint32_t type; /* IP_IF_TYPE_ */
    uint32_t mtu;
    uint32_t up; /* 1 when the link is administratively up */
    uint32_t macLength;
    uint8_t mac[8];
    char name[IP_IF_NAME_SIZE];
};

/* The interface with that index; -1 with ENODEV when there is none. */
int ip_get_if_entry(uint32_t ifIndex, ip_if_entry *entry);

/* The "nameserver" addresses of /etc/resolv.conf that are IPv4, in file
 * order, into servers (network order); *count as for ip_get_addr_table
 * (further servers are left out, not an error).  -1 when the file cannot
 * be read. */
int ip_get_dns_servers(uint32_t *servers, uint32_t *count);
/* The same from another file (for tests). */
int ip_get_dns_servers_from(const char *path, uint32_t *servers, uint32_t *count);

/* Route types and origins of a forward row. */
#define IP_ROUTE_TYPE_DIRECT 3   /* on the link: no gateway */
#define IP_ROUTE_TYPE_INDIRECT 4 /* through a gateway */
#define IP_ROUTE_PROTO_KERNEL 2  /* made by the kernel for an address's subnet */
#define IP_ROUTE_PROTO_NETMGMT 4 /* added by an administrator or a program */

/* One IPv4 unicast route of the main routing table. */
struct ip_forward_row {
    uint32_t destination; /* network order */
    uint32_t mask;        /* network order, from the prefix length */
    /* network order: the gateway of an indirect route; for a direct one the
     * preferred source address (the interface's own address), 0 when the
     * route names none */
    uint32_t nextHop;
    uint32_t ifIndex;  /* 0 when the route names no interface */
    uint32_t type;     /* IP_ROUTE_TYPE_ */
    uint32_t protocol; /* IP_ROUTE_PROTO_, or another origin number of the kernel */
    uint32_t metric;   /* 0 when the route has none */
};

/* Reads the unicast routes of the main table into rows (the kernel's
 * order); *count as for ip_get_addr_table, -1 with ENOSPC and the number
 * needed when rows is too small.  Routes of other tables (local and
 * broadcast addresses among them) and multipath routes are left out. */
int ip_get_forward_table(ip_forward_row *rows, uint32_t *count);
/* Adds a route to the main table as the row describes it (a direct row
 * with a non-zero nextHop gets that preferred source; protocol 0 counts
 * as IP_ROUTE_PROTO_NETMGMT).  -1 with EEXIST when that route exists,
 * ENODEV when the interface is gone, or the kernel's other refusals. */
int ip_create_route(const ip_forward_row *row);
/* Deletes the main table's route that the row describes, as
 * ip_get_forward_table gave it.  -1 with ESRCH when there is none. */
int ip_delete_route(const ip_forward_row *row);

struct ip_addr_watch;

/* Subscribes to the IPv4 address events and takes the address table as it
 * is now; changes from this moment on are seen by ip_addr_watch_wait. */
int ip_addr_watch_open(ip_addr_watch **watch);
/* Waits until the IPv4 address table differs from the one last seen (an
 * address added or removed, or its prefix changed; an event that changes
 * nothing, such as a lifetime refresh, does not count), at most timeoutMs
 * (-1: for ever).  0 after a change, 1 when the time ran out, -1 on
 * failure. */
int ip_addr_watch_wait(ip_addr_watch *watch, int timeoutMs);
void ip_addr_watch_close(ip_addr_watch *watch);

#endif
