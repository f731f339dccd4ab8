/*
 * watch.cc - waits for a change of the IPv4 address table: a socket
 * subscribed to the IPv4 address events, and the table as last seen, which
 * every event batch is checked against (the kernel also announces
 * addresses that did not change, when their lifetimes are refreshed).  A
 * watch belongs to one thread; no lock.
 */
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netlink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct ip_addr_watch {
    int fd;
    uint32_t count;
    bool overflow; /* more addresses than IP_MAX_ADDRESSES: any event counts */
    ip_addr_row rows[IP_MAX_ADDRESSES];
};

namespace
{

bool row_less(const ip_addr_row &a, const ip_addr_row &b)
{
    if (a.ifIndex != b.ifIndex)
        return a.ifIndex < b.ifIndex;
    if (a.address != b.address)
        return a.address < b.address;
    return a.mask < b.mask;
}

/* The table in a fixed order, for comparison. */
int take_table(ip_addr_row *rows, uint32_t *count, bool *overflow)
{
    uint32_t n = IP_MAX_ADDRESSES;
    *overflow = false;
    if (ip_get_addr_table(rows, &n, false) != 0) {
        if (errno != ENOSPC)
            return -1;
        *overflow = true;
        n = 0;
    }
    std::sort(rows, rows + n, row_less);
    *count = n;
    return 0;
}

bool same_rows(const ip_addr_row *a, uint32_t na, const ip_addr_row *b, uint32_t nb)
{
    if (na != nb)
        return false;
    for (uint32_t i = 0; i < na; i++)
        if (a[i].ifIndex != b[i].ifIndex || a[i].address != b[i].address || a[i].mask != b[i].mask)
            return false;
    return true;
}

/* Reads every pending message; true when one was an IPv4 address event or
 * events were lost (the socket's queue overflowed). */
int drain_events(int fd, bool *relevant)
{
    alignas(struct nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return 0;
            if (errno == ENOBUFS) {
                *relevant = true;
                continue;
            }
            return -1;
        }
        size_t len = (size_t)n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            ip_addr_row row;
            if (ipnl_parse_address(h, &row) == 0)
                *relevant = true;
        }
    }
}

} // namespace

int ip_addr_watch_open(ip_addr_watch **watch)
{
    ip_addr_watch *w = (ip_addr_watch *)calloc(1, sizeof *w);
    if (w == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    /* subscribe first: a change between the two steps is then an event */
    w->fd = ipnl_open(RTMGRP_IPV4_IFADDR);
    if (w->fd < 0 || take_table(w->rows, &w->count, &w->overflow) != 0) {
        int err = errno;
        if (w->fd >= 0)
            close(w->fd);
        free(w);
        errno = err;
        return -1;
    }
    *watch = w;
    return 0;
}

int ip_addr_watch_wait(ip_addr_watch *watch, int timeoutMs)
{
    ip_addr_row *now = (ip_addr_row *)malloc(sizeof watch->rows);
    if (now == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int result = 1;
    for (;;) {
        struct pollfd p = {watch->fd, POLLIN, 0};
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result = n < 0 ? -1 : 1;
            break;
        }
        bool relevant = false;
        if (drain_events(watch->fd, &relevant) != 0) {
            result = -1;
            break;
        }
        if (!relevant)
            continue;
        uint32_t count;
        bool overflow;
        if (take_table(now, &count, &overflow) != 0) {
            result = -1;
            break;
        }
        bool changed =
            overflow || watch->overflow || !same_rows(now, count, watch->rows, watch->count);
        memcpy(watch->rows, now, count * sizeof *now);
        watch->count = count;
        watch->overflow = overflow;
        if (changed) {
            result = 0;
            break;
        }
    }
    int err = errno;
    free(now);
    errno = err;
    return result;
}

void ip_addr_watch_close(ip_addr_watch *watch)
{
    if (watch == nullptr)
        return;
    close(watch->fd);
    free(watch);
}
