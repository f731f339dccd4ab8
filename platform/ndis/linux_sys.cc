/*
 * linux_sys.cc - the system calls of the Linux backend: the packet
 * sockets and their fanout groups, the lower interfaces' sockets (made in
 * the lower namespace), their link state and speed, addresses.
 *
 * A socket belongs for good to the namespace it was made in, so the lower
 * adapter's sockets are made on a short-lived thread that enters the lower
 * namespace first (in_namespace); no other thread ever leaves the host's
 * namespace.
 *
 * Called on the host's thread (open, close) and on the workers (link
 * events); nothing here keeps state but the namespace's fd.
 */
#include "platform/ndis/linux_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_ATTACH_BPF
#define SO_ATTACH_BPF 50
#endif

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif
#ifndef PACKET_FANOUT_CBPF
#define PACKET_FANOUT_CBPF 6
#endif
#ifndef PACKET_FANOUT_DATA
#define PACKET_FANOUT_DATA 22
#endif
#ifndef PACKET_FANOUT_FLAG_UNIQUEID
#define PACKET_FANOUT_FLAG_UNIQUEID 0x2000
#endif
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

namespace ndl
{

namespace
{

int lower_ns_fd = -1; /* -1: the host's own namespace */

/* What a socket may hold besides its ring: super-frames waiting whole
 * (receive), frames on their way out (send). */
const int kSocketBuffer = 2 * 1024 * 1024;
/* Receive rings: what all of them may take together, and the bounds of
 * one.  A ring must hold what comes while its worker waits to be run on a
 * busy machine (a few ms at full rate: rings of 128 frames lost half the
 * throughput of one stream there); what it holds beyond that is delay. */
const size_t kRingSpace = 12u << 20;
const size_t kRingMin = 512u << 10;
const size_t kRingMax = 2u << 20;

void fill_ifreq(struct ifreq *ifr, const std::string &name)
{
    memset(ifr, 0, sizeof *ifr);
    snprintf(ifr->ifr_name, IFNAMSIZ, "%s", name.c_str());
}

} // namespace

int in_namespace(int ns_fd, const std::function<int()> &fn)
{
    if (ns_fd < 0)
        return fn();
    int result = -1;
    std::thread t([&] {
        if (setns(ns_fd, CLONE_NEWNET) != 0) {
            fprintf(stderr, "ndis linux: cannot enter a namespace: %s\n", strerror(errno));
            return;
        }
        result = fn();
    });
    t.join();
    return result;
}

int open_packet_socket(socket_maker make, int ifindex, const std::string &name, uint32_t mtu,
                       bool promiscuous, rx_ring *ring, bool *vnet)
{
    int fd = make(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        fprintf(stderr, "ndis linux: packet socket: %s\n", strerror(errno));
        return -1;
    }
    /* Frames pass with their offload state: a super-frame from GRO or from
     * a peer's segmentation offload comes whole, a partial checksum comes
     * marked as such, and both may be sent back out the same way.  The
     * header must be asked for before the ring is made. */
    int on = 1;
    *vnet = setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) == 0;
    if (!*vnet)
        fprintf(stderr,
                "ndis linux: no virtio-net headers on %s (%s): frames over %u bytes are dropped\n",
                name.c_str(), strerror(errno), ring_slot_size(mtu));
    int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (ring_open(fd, ring, mtu, ring_bytes()) != 0) {
        fprintf(stderr, "ndis linux: receive ring on %s: %s\n", name.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    /* our own sends must not come back as received frames */
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
        fprintf(stderr, "ndis linux: PACKET_IGNORE_OUTGOING on %s: %s\n", name.c_str(),
                strerror(errno));
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) != 0) {
        fprintf(stderr, "ndis linux: bind to %s: %s\n", name.c_str(), strerror(errno));
        ring_close(ring);
        close(fd);
        return -1;
    }
    if (promiscuous) {
        struct packet_mreq mreq;
        memset(&mreq, 0, sizeof mreq);
        mreq.mr_ifindex = ifindex;
        mreq.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
            fprintf(stderr, "ndis linux: promiscuous mode on %s: %s\n", name.c_str(),
                    strerror(errno));
    }
    return fd;
}

size_t ring_bytes()
{
    /* every ring of every adapter within kRingSpace, each between the two
     * bounds: the slots are mapped into the process as they are made */
    const size_t rings = (size_t)2 * (size_t)(count() > 0 ? count() : 1) * (size_t)queues;
    return std::clamp(kRingSpace / rings, kRingMin, kRingMax);
}

namespace
{

/* Which receive queue a frame goes to: a mix of the IPv4 addresses and,
 * but in fragments, the transport ports, so that a flow always takes the
 * same queue (the kernel's own flow hash may change under a flow when the
 * sender picks a new one).  Other frames go to the first queue. */
const uint32_t kNet = (uint32_t)SKF_NET_OFF;
struct sock_filter kFlowQueue[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL)),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 27),
    /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 12),
    /* 3 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNet + 16),
    /* 5 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 6 */ BPF_STMT(BPF_ST, 0),
    /* 7 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kNet + 6),
    /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, 9, 0),
    /* 9 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNet + 0),
    /* 10 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
    /* 11 */ BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
    /* 12 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_IND, kNet),
    /* 14 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 15 */ BPF_STMT(BPF_LD | BPF_MEM, 0),
    /* 16 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 17 */ BPF_STMT(BPF_ST, 0),
    /* 18 */ BPF_STMT(BPF_LD | BPF_MEM, 0),
    /* 19 */ BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 16),
    /* 20 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 21 */ BPF_STMT(BPF_LD | BPF_MEM, 0),
    /* 22 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 23 */ BPF_STMT(BPF_ST, 0),
    /* 24 */ BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 8),
    /* 25 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 26 */ BPF_STMT(BPF_LD | BPF_MEM, 0),
    /* 27 */ BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
    /* 28 */ BPF_STMT(BPF_RET | BPF_A, 0),
    /* 29 */ BPF_STMT(BPF_RET | BPF_K, 0),
};

} // namespace

/* The receive sockets of the other queues, in one fanout group with the
 * first: each flow's frames go to one of them (kFlowQueue), so that flows
 * are received side by side and each in order.  Without the group
 * everything is received on the first. */
void open_more_queues(int *fds, rx_ring *rings, const std::string &name,
                      int (*open_one)(adapter *, rx_ring *), adapter *a)
{
    if (queues < 2)
        return;
    /* a group of its own (the kernel picks the id); what the interface
     * sends, our own frames among it, stays out of the group as it stays
     * out of a single socket (a kernel without that flag: the receive
     * leaves them out) */
    int flags = PACKET_FANOUT_FLAG_IGNORE_OUTGOING;
    int arg = (PACKET_FANOUT_CBPF | flags | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    bool grouped = setsockopt(fds[0], SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) == 0;
    if (!grouped && errno == EINVAL) {
        flags = 0;
        arg = (PACKET_FANOUT_CBPF | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
        grouped = setsockopt(fds[0], SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) == 0;
    }
    int group = 0;
    socklen_t length = sizeof group;
    struct sock_fprog program = {(unsigned short)(sizeof kFlowQueue / sizeof kFlowQueue[0]),
                                 kFlowQueue};
    if (!grouped || getsockopt(fds[0], SOL_PACKET, PACKET_FANOUT, &group, &length) != 0 ||
        setsockopt(fds[0], SOL_PACKET, PACKET_FANOUT_DATA, &program, sizeof program) != 0) {
        fprintf(stderr, "ndis linux: one receive queue on %s (fanout: %s)\n", name.c_str(),
                strerror(errno));
        return;
    }
    arg = (group & 0xffff) | ((PACKET_FANOUT_CBPF | flags) << 16);
    for (int q = 1; q < queues; q++) {
        int fd = open_one(a, &rings[q]);
        if (fd < 0)
            break;
        if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
            fprintf(stderr, "ndis linux: receive queue %d of %s: %s\n", q, name.c_str(),
                    strerror(errno));
            ring_close(&rings[q]);
            close(fd);
            break;
        }
        fds[q] = fd;
    }
}

void close_queues(int *fds, rx_ring *rings)
{
    for (int q = 0; q < kQueues; q++) {
        if (fds[q] >= 0)
            close(fds[q]);
        fds[q] = -1;
        ring_close(&rings[q]);
    }
}

namespace
{

int lower_filter = -1;

int open_lower_queue(adapter *a, rx_ring *ring)
{
    int fd = open_packet_socket(socket, a->ifindex, a->lower, a->mtu, true, ring, &a->vnet);
    /* the fast path's frames stay out of the ring (taps run before tc) */
    if (fd >= 0 && lower_filter >= 0 &&
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &lower_filter, sizeof lower_filter) != 0)
        fprintf(stderr, "ndis linux: socket filter on %s: %s\n", a->lower.c_str(), strerror(errno));
    return fd;
}

int open_link_socket()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl snl;
    memset(&snl, 0, sizeof snl);
    snl.nl_family = AF_NETLINK;
    snl.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&snl), sizeof snl) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Everything open_lower does inside the namespace. */
int open_lower_here(adapter *a)
{
    a->ioctl_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (a->ioctl_fd < 0)
        return -1;
    struct ifreq ifr;
    fill_ifreq(&ifr, a->lower);
    if (ioctl(a->ioctl_fd, SIOCGIFINDEX, &ifr) != 0) {
        fprintf(stderr, "ndis linux: no interface %s: %s\n", a->lower.c_str(), strerror(errno));
        return -1;
    }
    a->ifindex = ifr.ifr_ifindex;
    fill_ifreq(&ifr, a->lower);
    if (ioctl(a->ioctl_fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0)
        a->mtu = (uint32_t)ifr.ifr_mtu;
    /* a lower adapter that is down carries nothing: bring it up */
    fill_ifreq(&ifr, a->lower);
    if (ioctl(a->ioctl_fd, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        ioctl(a->ioctl_fd, SIOCSIFFLAGS, &ifr);
    }
    a->link_fd = open_link_socket();
    a->packet_fds[0] = open_lower_queue(a, &a->lower_rings[0]);
    if (a->packet_fds[0] >= 0)
        open_more_queues(a->packet_fds, a->lower_rings, a->lower, open_lower_queue, a);
    return a->packet_fds[0] >= 0 && a->link_fd >= 0 ? 0 : -1;
}

} // namespace

void set_lower_filter(int program_fd)
{
    lower_filter = program_fd;
}

int run_in_lower_namespace(int (*fn)(void *), void *arg)
{
    return in_namespace(lower_ns_fd, [fn, arg] { return fn(arg); });
}

int set_lower_namespace(const char *path)
{
    if (lower_ns_fd >= 0)
        close(lower_ns_fd);
    lower_ns_fd = -1;
    if (!path)
        return 0;
    lower_ns_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (lower_ns_fd < 0) {
        fprintf(stderr, "ndis linux: cannot open namespace %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int open_lower(adapter *a)
{
    if (in_namespace(lower_ns_fd, [a] { return open_lower_here(a); }) != 0) {
        close_lower(a);
        return -1;
    }
    short flags = 0;
    a->link_up = lower_flags(a, &flags) == 0 && (flags & IFF_RUNNING);
    return 0;
}

void close_lower(adapter *a)
{
    close_queues(a->packet_fds, a->lower_rings);
    for (int *fd : {&a->ioctl_fd, &a->link_fd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

int lower_mac(adapter *a, uint8_t *mac)
{
    struct ifreq ifr;
    fill_ifreq(&ifr, a->lower);
    if (ioctl(a->ioctl_fd, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int lower_flags(adapter *a, short *flags)
{
    struct ifreq ifr;
    fill_ifreq(&ifr, a->lower);
    if (ioctl(a->ioctl_fd, SIOCGIFFLAGS, &ifr) != 0)
        return -1;
    *flags = ifr.ifr_flags;
    return 0;
}

uint32_t lower_speed(adapter *a)
{
    struct ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = ETHTOOL_GSET;
    struct ifreq ifr;
    fill_ifreq(&ifr, a->lower);
    ifr.ifr_data = reinterpret_cast<char *>(&cmd);
    if (ioctl(a->ioctl_fd, SIOCETHTOOL, &ifr) != 0)
        return 0;
    uint32_t speed = ethtool_cmd_speed(&cmd);
    return speed == (uint32_t)SPEED_UNKNOWN ? 0 : speed;
}

int read_link_events(adapter *a, bool *running)
{
    alignas(struct nlmsghdr) char buffer[16384];
    int found = 0;
    for (;;) {
        ssize_t n = recv(a->link_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return found;
        size_t left = (size_t)n;
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != RTM_NEWLINK ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
                continue;
            const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
            if (ifi->ifi_index != a->ifindex)
                continue;
            *running = (ifi->ifi_flags & IFF_RUNNING) != 0;
            found = 1;
        }
    }
}

/* ------------------------------------------------------------ address -- */

int add_address(const char *ifname, uint32_t ip, int prefix)
{
    unsigned index = if_nametoindex(ifname);
    if (index == 0 || prefix < 0 || prefix > 32)
        return -1;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct {
        struct nlmsghdr h;
        struct ifaddrmsg ifa;
        char attrs[64];
    } req;
    memset(&req, 0, sizeof req);
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    req.h.nlmsg_type = RTM_NEWADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = (unsigned char)prefix;
    req.ifa.ifa_index = index;
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        struct rtattr *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(&req) +
                                                               NLMSG_ALIGN(req.h.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = RTA_LENGTH(4);
        memcpy(RTA_DATA(rta), &ip, 4);
        req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    }
    int result = -1;
    if (send(fd, &req, req.h.nlmsg_len, 0) == (ssize_t)req.h.nlmsg_len) {
        alignas(struct nlmsghdr) char answer[1024];
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer);
        if (n >= (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)) && h->nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
            result = e->error == 0 ? 0 : -1;
            if (e->error != 0)
                fprintf(stderr, "ndis linux: address on %s: %s\n", ifname, strerror(-e->error));
        }
    }
    close(fd);
    return result;
}

int make_eventfd()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signal_eventfd(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        fprintf(stderr, "ndis linux: eventfd: %s\n", strerror(errno));
}

} // namespace ndl
