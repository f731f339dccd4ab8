/*
 * route.cc - the IPv4 forward table of the IP helper layer: the unicast
 * routes of the main table read over rtnetlink, and routes added to it or
 * deleted from it.  The DHCP server management adds the route of each
 * virtual client network through these calls.
 *
 * Each call opens a socket of its own in the calling thread's network
 * namespace; no state, no lock.  Every message and attribute length from
 * the kernel is checked before use.
 */
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct route_collect {
    ip_forward_row *rows;
    uint32_t capacity;
    uint32_t count;
};

uint32_t mask_of(unsigned prefix)
{
    return prefix == 0 ? 0 : htonl(0xffffffffu << (32 - (prefix > 32 ? 32 : prefix)));
}

/* The prefix length of a mask, or -1 when its bits are not contiguous. */
int prefix_of(uint32_t mask)
{
    uint32_t m = ntohl(mask);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)) != 0)
        n++;
    return (n < 32 && (m << n) != 0) ? -1 : n;
}

/* One route message into a row; false for a message that is not an IPv4
 * unicast route of the main table. */
bool parse_route(const struct nlmsghdr *h, ip_forward_row *row)
{
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return false;
    struct rtmsg rt;
    memcpy(&rt, NLMSG_DATA(h), sizeof rt);
    if (rt.rtm_family != AF_INET || rt.rtm_type != RTN_UNICAST || rt.rtm_dst_len > 32 ||
        (rt.rtm_flags & RTM_F_CLONED) != 0)
        return false;
    uint32_t table = rt.rtm_table, dst = 0, gateway = 0, prefsrc = 0, oif = 0, priority = 0;
    bool multipath = false;
    int len = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof rt));
    for (struct rtattr *a = RTM_RTA(NLMSG_DATA(h)); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_MULTIPATH) {
            multipath = true;
            continue;
        }
        if (RTA_PAYLOAD(a) != 4)
            continue;
        uint32_t v;
        memcpy(&v, RTA_DATA(a), 4);
        switch (a->rta_type) {
        case RTA_TABLE:
            table = v;
            break;
        case RTA_DST:
            dst = v;
            break;
        case RTA_GATEWAY:
            gateway = v;
            break;
        case RTA_PREFSRC:
            prefsrc = v;
            break;
        case RTA_OIF:
            oif = v;
            break;
        case RTA_PRIORITY:
            priority = v;
            break;
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN || multipath)
        return false;
    memset(row, 0, sizeof *row);
    row->mask = mask_of(rt.rtm_dst_len);
    row->destination = dst & row->mask;
    row->type = gateway != 0 ? IP_ROUTE_TYPE_INDIRECT : IP_ROUTE_TYPE_DIRECT;
    row->nextHop = gateway != 0 ? gateway : prefsrc;
    row->ifIndex = oif;
    row->protocol = rt.rtm_protocol;
    row->metric = priority;
    return true;
}

void collect_route(const struct nlmsghdr *h, void *ctx)
{
    route_collect *c = (route_collect *)ctx;
    ip_forward_row row;
    if (!parse_route(h, &row))
        return;
    if (c->count < c->capacity)
        c->rows[c->count] = row;
    c->count++;
}

void restart_collect(void *ctx)
{
    ((route_collect *)ctx)->count = 0;
}

struct route_request {
    struct nlmsghdr h;
    struct rtmsg rt;
    char attrs[64];
};

void add_attr(route_request *req, uint16_t type, uint32_t value)
{
    struct rtattr a;
    a.rta_type = type;
    a.rta_len = RTA_LENGTH(4);
    char *at = (char *)req + NLMSG_ALIGN(req->h.nlmsg_len);
    memcpy(at, &a, sizeof a);
    memcpy(at + RTA_LENGTH(0), &value, 4);
    req->h.nlmsg_len = NLMSG_ALIGN(req->h.nlmsg_len) + RTA_ALIGN(a.rta_len);
}

/* A route message for the row: destination, interface, next hop and metric
 * as attributes. */
int build_request(const ip_forward_row *row, uint16_t type, uint16_t flags, route_request *req)
{
    int prefix = prefix_of(row->mask);
    if (prefix < 0 || (row->type != IP_ROUTE_TYPE_DIRECT && row->type != IP_ROUTE_TYPE_INDIRECT)) {
        errno = EINVAL;
        return -1;
    }
    memset(req, 0, sizeof *req);
    req->h.nlmsg_len = NLMSG_LENGTH(sizeof req->rt);
    req->h.nlmsg_type = type;
    req->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    req->h.nlmsg_seq = 1;
    req->rt.rtm_family = AF_INET;
    req->rt.rtm_dst_len = (unsigned char)prefix;
    req->rt.rtm_table = RT_TABLE_MAIN;
    req->rt.rtm_type = RTN_UNICAST;
    if (type == RTM_NEWROUTE) {
        req->rt.rtm_protocol = row->protocol != 0 ? (unsigned char)row->protocol : RTPROT_STATIC;
        req->rt.rtm_scope = row->type == IP_ROUTE_TYPE_DIRECT ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    } else {
        /* a deletion matches by what it names; no scope narrows it */
        req->rt.rtm_protocol = (unsigned char)row->protocol;
        req->rt.rtm_scope = RT_SCOPE_NOWHERE;
    }
    add_attr(req, RTA_DST, row->destination & row->mask);
    if (row->ifIndex != 0)
        add_attr(req, RTA_OIF, row->ifIndex);
    if (row->nextHop != 0)
        add_attr(req, row->type == IP_ROUTE_TYPE_INDIRECT ? RTA_GATEWAY : RTA_PREFSRC,
                 row->nextHop);
    if (row->metric != 0 || type == RTM_NEWROUTE)
        add_attr(req, RTA_PRIORITY, row->metric);
    return 0;
}

/* Sends one request and reads the kernel's acknowledgement: 0, or -1 with
 * the kernel's error. */
int transact(const route_request *req)
{
    int fd = ipnl_open(0);
    if (fd < 0)
        return -1;
    int rc = -1, err = EPROTO;
    if (send(fd, req, req->h.nlmsg_len, 0) != (ssize_t)req->h.nlmsg_len) {
        err = errno;
    } else {
        alignas(struct nlmsghdr) char buf[4096];
        ssize_t n;
        do
            n = recv(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            err = errno;
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        if (n >= (ssize_t)sizeof *h && h->nlmsg_len <= (size_t)n && h->nlmsg_type == NLMSG_ERROR &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
            struct nlmsgerr e;
            memcpy(&e, NLMSG_DATA(h), sizeof e);
            rc = e.error == 0 ? 0 : -1;
            err = e.error < 0 ? -e.error : EPROTO;
        }
    }
    close(fd);
    if (rc != 0)
        errno = err;
    return rc;
}

} // namespace

int ip_get_forward_table(ip_forward_row *rows, uint32_t *count)
{
    if (count == nullptr || (rows == nullptr && *count != 0)) {
        errno = EINVAL;
        return -1;
    }
    route_collect c = {rows, *count, 0};
    if (ipnl_dump(RTM_GETROUTE, AF_INET, collect_route, &c, restart_collect) != 0)
        return -1;
    if (c.count > c.capacity) {
        *count = c.count;
        errno = ENOSPC;
        return -1;
    }
    *count = c.count;
    return 0;
}

int ip_create_route(const ip_forward_row *row)
{
    route_request req;
    if (row == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (build_request(row, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &req) != 0)
        return -1;
    return transact(&req);
}

int ip_delete_route(const ip_forward_row *row)
{
    route_request req;
    if (row == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (build_request(row, RTM_DELROUTE, 0, &req) != 0)
        return -1;
    return transact(&req);
}
