/*
 * linux_ring_test.cc - a packet socket's receive ring: a look at the ring
 * tells exactly when the next take finds a frame, over the slots of more
 * than one block.  Runs as root in a network namespace of its own (the
 * test process's), on its loopback device.
 */
#include "platform/ndis/linux_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A namespace of the test's own with its loopback device up; its index. */
int own_loopback()
{
    if (unshare(CLONE_NEWNET) != 0)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    int up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 ? 0 : -1;
    ifr.ifr_flags |= IFF_UP;
    if (up == 0)
        up = ioctl(fd, SIOCSIFFLAGS, &ifr);
    if (fd >= 0)
        close(fd);
    return up == 0 ? (int)if_nametoindex("lo") : -1;
}

TEST(RingReady, TellsWhenTheNextTakeFindsAFrameAcrossBlocks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a network namespace and packet sockets)";
    const int lo = own_loopback();
    ASSERT_GT(lo, 0) << strerror(errno);
    int rx = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(rx, 0) << strerror(errno);
    ndl::rx_ring ring;
    ASSERT_EQ(ndl::ring_open(rx, &ring, 1500, 256u << 10), 0) << strerror(errno);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = lo;
    ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll), 0);
    EXPECT_FALSE(ndl::ring_ready(&ring));

    /* each frame takes two slots (sent, then received back): more than a
     * block's worth in all, fewer than the ring holds */
    const uint32_t frames = ring.per_block;
    ASSERT_LT(2 * frames, ring.slots);
    int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    sll.sll_protocol = htons(0x88b5);
    sll.sll_halen = ETH_ALEN;
    uint8_t frame[60];
    memset(frame, 0, sizeof frame);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    for (uint32_t i = 0; i < frames; i++) {
        frame[14] = (uint8_t)i;
        ASSERT_EQ(sendto(tx, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&sll),
                         sizeof sll),
                  (ssize_t)sizeof frame)
            << strerror(errno);
    }

    uint32_t received = 0, taken = 0;
    const int64_t until = now_ms() + 10000;
    while (received < frames && now_ms() < until) {
        if (!ndl::ring_ready(&ring)) {
            struct pollfd p = {rx, POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        ndl::ring_frame f;
        ASSERT_TRUE(ndl::ring_take(&ring, &f)) << "ready, but nothing to take at " << taken;
        taken++;
        if (!f.outgoing) {
            EXPECT_EQ(f.frame[14], (uint8_t)received);
            received++;
        }
        ndl::ring_release(f.slot);
    }
    EXPECT_EQ(received, frames);
    EXPECT_GT(taken, ring.per_block);
    /* what the kernel still hands over here are the frames' sent copies */
    while (ndl::ring_ready(&ring)) {
        ndl::ring_frame f;
        ASSERT_TRUE(ndl::ring_take(&ring, &f));
        EXPECT_TRUE(f.outgoing);
        ndl::ring_release(f.slot);
    }
    ndl::ring_frame none;
    EXPECT_FALSE(ndl::ring_take(&ring, &none));
    ndl::ring_close(&ring);
    close(tx);
    close(rx);
}

} // namespace
