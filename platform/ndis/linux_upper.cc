/*
 * linux_upper.cc - the upper devices of the Linux backend: for each virtual
 * miniport a veth pair, whose host's end carries the adapter's name,
 * addresses, MAC and MTU in the host's namespace and is what the IP stack
 * uses as the adapter, and whose driver's end, of the same name, lies in a
 * network namespace of the backend's own, where packet sockets with
 * receive rings read what the stack sends and write what the driver
 * indicates.
 *
 * The backend's namespace is made once, by a child process in a user
 * namespace of its own (linux_own_ns.cc), which also makes the sockets of
 * the driver's ends there, and is held by that child and descriptors of
 * the process only: when the process ends, however it ends, the namespace
 * goes, the driver's ends with it, and with each its host's end.  Nothing else lives there: no
 * address, no route, no IPv6, no ARP; the driver's ends take no part in
 * the host's autoconfiguration, DHCP or routing.
 *
 * The host's end is down until the binding is served (bring-up) and goes
 * down before the reader stops; its carrier is the driver's end's state,
 * which follows the media state the driver indicates.
 *
 * All on the host's thread.
 */
#include "platform/ndis/linux_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/veth.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ndl
{

namespace
{

int own_ns_fd = -1;    /* the backend's own namespace */
int own_ioctl_fd = -1; /* a datagram socket in it */
int own_link_fd = -1;  /* an rtnetlink socket in it */

/* How long a host's end of the same name, left by a process that has just
 * ended, may take to go with its namespace. */
const int kOldPairWaitMs = 5000;

/* Makes the backend's namespace and its sockets, once. */
int own_namespace()
{
    if (own_ns_fd >= 0)
        return 0;
    return own_ns_open(&own_ns_fd, &own_ioctl_fd, &own_link_fd);
}

/* An rtnetlink request with nested attributes. */
struct nl_request {
    alignas(struct nlmsghdr) char buffer[1024];
    struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer);

    nl_request(uint16_t type, uint16_t flags)
    {
        memset(buffer, 0, sizeof buffer);
        h->nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
        h->nlmsg_type = type;
        h->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | flags);
    }
    struct ifinfomsg *info() { return static_cast<struct ifinfomsg *>(NLMSG_DATA(h)); }
    char *tail() { return buffer + NLMSG_ALIGN(h->nlmsg_len); }
    void raw(const void *data, size_t length)
    {
        memcpy(tail(), data, length);
        h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + (uint32_t)NLMSG_ALIGN(length);
    }
    void put(uint16_t type, const void *data, size_t length)
    {
        struct rtattr *rta = reinterpret_cast<struct rtattr *>(tail());
        rta->rta_type = type;
        rta->rta_len = (unsigned short)RTA_LENGTH(length);
        if (length)
            memcpy(RTA_DATA(rta), data, length);
        h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(rta->rta_len);
    }
    void put_u32(uint16_t type, uint32_t value) { put(type, &value, sizeof value); }
    void put_string(uint16_t type, const std::string &s) { put(type, s.c_str(), s.size() + 1); }
    struct rtattr *nest(uint16_t type)
    {
        struct rtattr *rta = reinterpret_cast<struct rtattr *>(tail());
        put(type, nullptr, 0);
        return rta;
    }
    void end(struct rtattr *rta)
    {
        rta->rta_len = (unsigned short)(buffer + h->nlmsg_len - reinterpret_cast<char *>(rta));
    }
};

/* Sends the request on fd and waits for its answer: 0 or -errno. */
int transact(int fd, nl_request &r)
{
    if (send(fd, r.buffer, r.h->nlmsg_len, 0) != (ssize_t)r.h->nlmsg_len)
        return -errno;
    alignas(struct nlmsghdr) char answer[4096];
    for (;;) {
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)))
            return -EIO;
        size_t left = (size_t)n;
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left))
            if (h->nlmsg_type == NLMSG_ERROR &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct nlmsgerr)))
                return static_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
    }
}

/* The pair, both ends down, the driver's end in the backend's namespace. */
int make_pair(adapter *a)
{
    nl_request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    r.info()->ifi_family = AF_UNSPEC;
    r.put_string(IFLA_IFNAME, a->upper);
    r.put_u32(IFLA_MTU, a->mtu);
    struct rtattr *link = r.nest(IFLA_LINKINFO);
    r.put_string(IFLA_INFO_KIND, "veth");
    struct rtattr *data = r.nest(IFLA_INFO_DATA);
    struct rtattr *peer = r.nest(VETH_INFO_PEER);
    struct ifinfomsg peer_info;
    memset(&peer_info, 0, sizeof peer_info);
    r.raw(&peer_info, sizeof peer_info);
    r.put_string(IFLA_IFNAME, a->upper);
    r.put_u32(IFLA_MTU, a->mtu);
    r.put_u32(IFLA_NET_NS_FD, (uint32_t)own_ns_fd);
    r.end(peer);
    r.end(data);
    r.end(link);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    int e = transact(fd, r);
    close(fd);
    return e;
}

int ioctl_on(int s, const std::string &name, unsigned long request, struct ifreq *ifr)
{
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(s, request, ifr) == 0)
        return 0;
    fprintf(stderr, "ndis linux: setting %s: %s\n", name.c_str(), strerror(errno));
    return -1;
}

/* An ioctl on the host's end, through a socket of the host's namespace. */
int host_ioctl(adapter *a, unsigned long request, struct ifreq *ifr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int r = ioctl_on(s, a->upper, request, ifr);
    close(s);
    return r;
}

int change_flags(adapter *a, bool host, short set, short clear)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    int s = host ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : own_ioctl_fd;
    if (s < 0)
        return -1;
    int r = ioctl_on(s, a->upper, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags = (short)((ifr.ifr_flags | set) & ~clear);
        r = ioctl_on(s, a->upper, SIOCSIFFLAGS, &ifr);
    }
    if (host)
        close(s);
    return r;
}

int open_upper_queue(adapter *a, rx_ring *ring)
{
    return open_packet_socket(own_ns_socket, a->upper_index, a->upper, a->mtu, false, ring,
                              &a->upper_vnet);
}

/* Without virtio-net headers the stack must hand the host's end finished
 * frames: no partial checksums, no super-frames. */
void host_offloads_off(adapter *a)
{
    struct ethtool_value v;
    v.cmd = ETHTOOL_STXCSUM;
    v.data = 0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_data = reinterpret_cast<char *>(&v);
    host_ioctl(a, SIOCETHTOOL, &ifr);
}

} // namespace

int open_upper(adapter *a)
{
    if (own_namespace() != 0)
        return -1;
    int e = make_pair(a);
    for (int waited = 0; e == -EEXIST && waited < kOldPairWaitMs; waited += 50) {
        if (waited == 0)
            fprintf(stderr, "ndis linux: %s is there already: waiting for it to go\n",
                    a->upper.c_str());
        nd_sleep_us(50000);
        e = make_pair(a);
    }
    if (e != 0) {
        fprintf(stderr, "ndis linux: cannot make the veth pair %s: %s\n", a->upper.c_str(),
                strerror(-e));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (ioctl_on(own_ioctl_fd, a->upper, SIOCGIFINDEX, &ifr) != 0) {
        close_upper(a);
        return -1;
    }
    a->upper_index = ifr.ifr_ifindex;
    change_flags(a, false, IFF_NOARP, IFF_UP);
    a->upper_fds[0] = open_upper_queue(a, &a->upper_rings[0]);
    if (a->upper_fds[0] < 0) {
        close_upper(a);
        return -1;
    }
    open_more_queues(a->upper_fds, a->upper_rings, a->upper, open_upper_queue, a);
    if (!a->upper_vnet)
        host_offloads_off(a);
    return 0;
}

void close_upper(adapter *a)
{
    close_queues(a->upper_fds, a->upper_rings);
    if (a->upper_index > 0) {
        /* the driver's end goes, and the host's end with it */
        nl_request r(RTM_DELLINK, 0);
        r.info()->ifi_family = AF_UNSPEC;
        r.info()->ifi_index = a->upper_index;
        int e = transact(own_link_fd, r);
        if (e != 0 && e != -ENODEV)
            fprintf(stderr, "ndis linux: cannot remove %s: %s\n", a->upper.c_str(), strerror(-e));
    }
    a->upper_index = 0;
}

int upper_set_mac(adapter *a, const uint8_t *mac)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return host_ioctl(a, SIOCSIFHWADDR, &ifr);
}

int upper_set_mtu(adapter *a, uint32_t mtu)
{
    /* a veth drops what is longer than the receiving end's MTU: both the
     * same */
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = (int)mtu;
    int r = ioctl_on(own_ioctl_fd, a->upper, SIOCSIFMTU, &ifr);
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_mtu = (int)mtu;
    return host_ioctl(a, SIOCSIFMTU, &ifr) == 0 && r == 0 ? 0 : -1;
}

int upper_set_up(adapter *a, bool up)
{
    return change_flags(a, true, up ? IFF_UP : 0, up ? 0 : IFF_UP);
}

int upper_set_carrier(adapter *a, bool on)
{
    if (a->upper_index <= 0)
        return -1;
    return change_flags(a, false, on ? IFF_UP : 0, on ? 0 : IFF_UP);
}

} // namespace ndl
