/*
 * tdi_linux.cc - the rtnetlink watcher behind tdi_linux.h.
 *
 * One thread reads RTM_NEWADDR and RTM_DELADDR messages of the IPv4
 * address group, looks the interface's name up in the table of watched
 * interfaces and delivers the address (IFA_LOCAL, else IFA_ADDRESS).
 * Messages are outside input: every length is checked with the netlink
 * macros before an attribute is read.
 *
 * The table's mutex guards the table only; delivery runs without it.
 */
#include "platform/tdi/tdi_linux.h"

#include "platform/tdi/tdi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Turns kernel address messages into tdi_deliver calls on a thread of its own. tdi_linux_start
// opens the netlink socket and an eventfd and starts watch_loop, which polls both and passes each
// message to handle; that maps interface index to name, name to device name, and delivers the
// address. tdi_linux_watch may add interfaces before or during the run, and tdi_linux_stop ends
// the thread and empties the table. The thread object and the two descriptors have no lock, so
// start and stop must not run at the same time.
struct watched {
    std::string ifname;
    std::string device_name;
};

std::mutex table_lock; /* guards table */
std::vector<watched> table;
std::thread watcher;
int netlink_fd = -1;
int stop_fd = -1;

bool device_of(const char *ifname, std::string *device)
{
    // The name is copied out under the lock, so the caller can still use it after the table has
    // changed. With an interface entered twice the earlier entry wins.
    std::lock_guard<std::mutex> g(table_lock);
    for (const watched &w : table)
        if (w.ifname == ifname) {
            *device = w.device_name;
            return true;
        }
    return false;
}

void handle(const struct nlmsghdr *h)
{
    if ((h->nlmsg_type != RTM_NEWADDR && h->nlmsg_type != RTM_DELADDR) ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
        return;
    const struct ifaddrmsg *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET)
        return;
    char name[IF_NAMESIZE];
    // The name is looked up when the message is handled, not when the event happened; an interface
    // that is gone by then has its event dropped.
    if (!if_indextoname(ifa->ifa_index, name))
        return;
    std::string device;
    if (!device_of(name, &device))
        return;
    uint32_t ip = 0;
    bool have_local = false, have_any = false;
    // Signed, because RTA_NEXT takes off the aligned size, which may exceed what is left; a
    // negative rest then ends the loop.
    int left = (int)IFA_PAYLOAD(h);
    for (const struct rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
        if (RTA_PAYLOAD(rta) != 4)
            continue;
        if (rta->rta_type == IFA_LOCAL) {
            memcpy(&ip, RTA_DATA(rta), 4);
            have_local = true;
        } else if (rta->rta_type == IFA_ADDRESS && !have_local) {
            memcpy(&ip, RTA_DATA(rta), 4);
            have_any = true;
        }
    }
    if (!have_local && !have_any)
        return;
    tdi_address address;
    tdi_make_ip_address(&address, ip);
    // Handlers run on the watcher thread, so none of them may call tdi_linux_stop, which joins
    // this thread.
    tdi_deliver(&address, device.c_str(), h->nlmsg_type == RTM_NEWADDR);
}

void watch_loop()
{
    alignas(struct nlmsghdr) char buffer[16384];
    for (;;) {
        struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {netlink_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        // Does not block even if poll reported data that is no longer there; a blocked read would
        // not notice stop_fd.
        ssize_t n = recv(netlink_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        size_t left = (size_t)n;
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left))
            handle(h);
    }
}

} // namespace

int tdi_linux_start()
{
    if (watcher.joinable())
        return 0;
    netlink_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sockaddr_nl snl;
    memset(&snl, 0, sizeof snl);
    snl.nl_family = AF_NETLINK;
    snl.nl_groups = RTMGRP_IPV4_IFADDR;
    if (netlink_fd < 0 || stop_fd < 0 ||
        bind(netlink_fd, reinterpret_cast<struct sockaddr *>(&snl), sizeof snl) != 0) {
        fprintf(stderr, "tdi: cannot watch addresses: %s\n", strerror(errno));
        // Closes whichever descriptor was opened. It also clears the table, so interfaces named
        // before a failed start must be named again.
        tdi_linux_stop();
        return -1;
    }
    watcher = std::thread(watch_loop);
    return 0;
}

int tdi_linux_watch(const char *ifname, const char *device_name)
{
    if (!ifname || !device_name || strlen(ifname) >= IF_NAMESIZE)
        return -1;
    std::lock_guard<std::mutex> g(table_lock);
    if (table.size() >= 32)
        return -1;
    table.push_back({ifname, device_name});
    return 0;
}

void tdi_linux_stop()
{
    if (watcher.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd, &one, sizeof one) < 0)
            fprintf(stderr, "tdi: cannot stop the watcher: %s\n", strerror(errno));
        // Joined before the descriptors are closed, or the thread could poll a number already
        // reused for another file.
        watcher.join();
    }
    if (netlink_fd >= 0)
        close(netlink_fd);
    if (stop_fd >= 0)
        close(stop_fd);
    netlink_fd = -1;
    stop_fd = -1;
    std::lock_guard<std::mutex> g(table_lock);
    table.clear();
}
