/*
 * netlink.cc - rtnetlink requests of the IP helper layer: the IPv4 address
 * table and interface entries.  Each call opens a socket of its own in the
 * calling thread's network namespace, so calls never share state.  Every
 * message and attribute length from the kernel is checked before use.
 */
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

// groups is the bit mask of multicast groups to listen to; 0 gives a socket for requests only. The
// caller owns the descriptor. On failure errno is that of the failed call, saved because close may
// change it.
int ipnl_open(uint32_t groups)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* Sends one dump request and hands every answer message to each; a dump
 * that the kernel marks interrupted (the table changed under it) is asked
 * again. */
int ipnl_dump(uint16_t type, uint8_t family, ipnl_visit each, void *ctx, void (*restart)(void *))
{
    // Each attempt uses a new socket, so leftovers of an interrupted dump cannot mix with the
    // next. After ten interrupted dumps the call gives up with EAGAIN.
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = ipnl_open(0);
        if (fd < 0)
            return -1;
        struct {
            struct nlmsghdr h;
            struct rtgenmsg g;
        } req;
        // Clears the padding too: the 16-byte header and the 1-byte family are rounded up to 20
        // bytes, and all 20 are sent.
        memset(&req, 0, sizeof req);
        req.h.nlmsg_len = sizeof req;
        req.h.nlmsg_type = type;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.h.nlmsg_seq = 1;
        req.g.rtgen_family = family;
        if (send(fd, &req, sizeof req, 0) != (ssize_t)sizeof req) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        bool interrupted = false;
        int rc = ipnl_read_dump(fd, each, ctx, &interrupted);
        int err = errno;
        close(fd);
        if (rc != 0) {
            errno = err;
            return -1;
        }
        if (!interrupted)
            return 0;
        // The visitor has already seen the messages of the interrupted dump; a collector that is
        // not reset here would hold them twice.
        if (restart != nullptr)
            restart(ctx);
    }
    errno = EAGAIN;
    return -1;
}

// Returns 0 at the message that ends the dump and -1 with errno otherwise. interrupted is only
// ever set, so the caller has to clear it first. An interrupted dump is still read to its end.
int ipnl_read_dump(int fd, ipnl_visit each, void *ctx, bool *interrupted)
{
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(struct nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A dump ends with a message of its own, so an empty read before it is a protocol error
        // and not a normal end.
        if (n == 0) {
            errno = EPROTO;
            return -1;
        }
        size_t len = (size_t)n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_flags & NLM_F_DUMP_INTR)
                *interrupted = true;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                struct nlmsgerr e;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof e)) {
                    errno = EPROTO;
                    return -1;
                }
                memcpy(&e, NLMSG_DATA(h), sizeof e);
                // The kernel reports a negative errno value, so -1 becomes EPERM. Zero or a
                // positive value is no failure it could name and becomes EPROTO.
                errno = e.error < 0 ? -e.error : EPROTO;
                return -1;
            }
            each(h, ctx);
        }
    }
}

/* ---- address table ---- */

namespace
{

// count goes on past capacity, so one dump yields both the rows that fit and the number needed.
struct addr_collect {
    ip_addr_row *rows;
    uint32_t capacity;
    uint32_t count;
};

// A prefix of 24 shifts by 8 and gives 0xffffff00, that is 255.255.255.0. Prefix 0 is handled
// apart because shifting a 32-bit value by 32 is undefined; values above 32 count as 32.
uint32_t prefix_mask(unsigned prefix)
{
    return prefix == 0 ? 0 : htonl(0xffffffffu << (32 - (prefix > 32 ? 32 : prefix)));
}

void collect_address(const struct nlmsghdr *h, void *ctx)
{
    addr_collect *c = (addr_collect *)ctx;
    ip_addr_row row;
    if (ipnl_parse_address(h, &row) != 0)
        return;
    // With room for 2 rows and 5 addresses, 2 are stored and count ends at 5.
    if (c->count < c->capacity)
        c->rows[c->count] = row;
    c->count++;
}

void restart_collect(void *ctx)
{
    ((addr_collect *)ctx)->count = 0;
}

bool address_less(const ip_addr_row &a, const ip_addr_row &b)
{
    return ntohl(a.address) < ntohl(b.address);
}

} // namespace

// Takes removal messages as well as additions. Returns -1 for anything that is not a usable IPv4
// address, and row is written only on success.
int ipnl_parse_address(const struct nlmsghdr *h, ip_addr_row *row)
{
    if ((h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        return -1;
    struct ifaddrmsg ifa;
    memcpy(&ifa, NLMSG_DATA(h), sizeof ifa);
    if (ifa.ifa_family != AF_INET)
        return -1;
    uint32_t local = 0, address = 0, broadcast = 0;
    bool has_local = false, has_address = false;
    int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof ifa));
    for (struct rtattr *a = IFA_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // An IPv4 attribute is exactly 4 bytes; skipping other sizes also keeps the copies below
        // within the attribute.
        if (RTA_PAYLOAD(a) != 4)
            continue;
        if (a->rta_type == IFA_LOCAL) {
            memcpy(&local, RTA_DATA(a), 4);
            has_local = true;
        } else if (a->rta_type == IFA_ADDRESS) {
            memcpy(&address, RTA_DATA(a), 4);
            has_address = true;
        } else if (a->rta_type == IFA_BROADCAST) {
            memcpy(&broadcast, RTA_DATA(a), 4);
        }
    }
    if (!has_local && !has_address)
        return -1;
    /* on a point-to-point link IFA_ADDRESS is the peer; the own one is
     * IFA_LOCAL */
    row->address = has_local ? local : address;
    row->mask = prefix_mask(ifa.ifa_prefixlen);
    row->broadcast = broadcast;
    row->ifIndex = ifa.ifa_index;
    return 0;
}

// rows may be null when *count is 0, which asks only for the number: any address then gives ENOSPC
// with the count needed, and an empty table gives success with 0.
int ip_get_addr_table(ip_addr_row *rows, uint32_t *count, bool sorted)
{
    if (count == nullptr || (rows == nullptr && *count != 0)) {
        errno = EINVAL;
        return -1;
    }
    addr_collect c = {rows, *count, 0};
    if (ipnl_dump(RTM_GETADDR, AF_INET, collect_address, &c, restart_collect) != 0)
        return -1;
    // This check has to come before the sort: count may exceed the rows stored, and sorting up to
    // it would run past the array.
    if (c.count > c.capacity) {
        *count = c.count;
        errno = ENOSPC;
        return -1;
    }
    if (sorted)
        std::sort(rows, rows + c.count, address_less);
    *count = c.count;
    return 0;
}

/* ---- interface entries ---- */

namespace
{

struct link_find {
    uint32_t index;
    bool found;
    ip_if_entry *entry;
};

uint32_t link_type(unsigned short arphrd)
{
    switch (arphrd) {
    case ARPHRD_ETHER:
        return IP_IF_TYPE_ETHERNET;
    case ARPHRD_IEEE802_TR:
        return IP_IF_TYPE_TOKEN_RING;
    case ARPHRD_PPP:
        return IP_IF_TYPE_PPP;
    case ARPHRD_LOOPBACK:
        return IP_IF_TYPE_LOOPBACK;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
        return IP_IF_TYPE_SLIP;
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    // Devices without a link-layer header, such as tun interfaces, report this type.
    case ARPHRD_NONE:
        return IP_IF_TYPE_TUNNEL;
    default:
        return IP_IF_TYPE_OTHER;
    }
}

// Called for each link of the dump and passes over all but the wanted index. The entry is built in
// a zeroed local and copied out at the end, so an attribute the kernel leaves out reads as zero
// and the caller's entry stays untouched without a match.
void find_link(const struct nlmsghdr *h, void *ctx)
{
    link_find *f = (link_find *)ctx;
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return;
    struct ifinfomsg ifi;
    memcpy(&ifi, NLMSG_DATA(h), sizeof ifi);
    if ((uint32_t)ifi.ifi_index != f->index)
        return;
    ip_if_entry e;
    memset(&e, 0, sizeof e);
    e.index = f->index;
    e.type = link_type(ifi.ifi_type);
    e.up = (ifi.ifi_flags & IFF_UP) ? 1 : 0;
    int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof ifi));
    for (struct rtattr *a = IFLA_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        size_t n = RTA_PAYLOAD(a);
        // The length includes the terminator. The last byte is set to zero all the same, so a name
        // that fills all 16 bytes still ends.
        if (a->rta_type == IFLA_IFNAME && n > 0 && n <= IP_IF_NAME_SIZE) {
            memcpy(e.name, RTA_DATA(a), n);
            e.name[IP_IF_NAME_SIZE - 1] = 0;
        } else if (a->rta_type == IFLA_MTU && n == 4) {
            memcpy(&e.mtu, RTA_DATA(a), 4);
        } else if (a->rta_type == IFLA_ADDRESS && n <= sizeof e.mac) {
            memcpy(e.mac, RTA_DATA(a), n);
            e.macLength = (uint32_t)n;
        }
    }
    *f->entry = e;
    f->found = true;
}

} // namespace

int ip_get_if_entry(uint32_t ifIndex, ip_if_entry *entry)
{
    // Index 0 never names an interface, so it is answered with ENODEV without asking the kernel; a
    // null entry takes precedence with EINVAL.
    if (entry == nullptr || ifIndex == 0) {
        errno = entry == nullptr ? EINVAL : ENODEV;
        return -1;
    }
    link_find f = {ifIndex, false, entry};
    if (ipnl_dump(RTM_GETLINK, AF_UNSPEC, find_link, &f, nullptr) != 0)
        return -1;
    // The dump succeeds even when no link has the index, so a miss shows only in this flag.
    if (!f.found) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}
