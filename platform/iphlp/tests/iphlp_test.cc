/*
 * iphlp_test.cc - the IP helper layer in network namespaces of the test's
 * own: addresses put on the namespace's loopback with iproute2 show in the
 * address table and wake an address watch; IPv6 addresses and lifetime
 * refreshes do not.  And the DNS servers of resolver files.
 */
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/tests/netns_child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <net/if.h>
#include <string>
#include <unistd.h>

namespace
{

// Tries fixed paths, not PATH, because run_program uses execv, which does no search; null makes
// the fixture skip its tests.
const char *ip_program()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

/* Runs "ip <args>" in the caller's namespace; true on success. */
bool ip(std::vector<const char *> args)
{
    // The path goes in front because run_program takes args[0] both as the file to execute and as
    // argv[0].
    args.insert(args.begin(), ip_program());
    return run_program(args) == 0;
}

// The result is in network byte order, as the rows hold addresses, so the tests compare without
// conversion. The text must be a valid dotted quad, since inet_pton's result is not looked at.
uint32_t addr(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class IpHelper : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so ip() is not reached with a null
        // program path.
        if (ip_program() == nullptr)
            GTEST_SKIP() << "iproute2 is not installed";
    }
};

TEST_F(IpHelper, AddressTableHoldsTheNamespacesAddresses)
{
    // The lambda runs in a forked child: its return value becomes the exit status, and a nonzero
    // rc names the step that failed.
    int rc = run_in_new_netns([] {
        if (!ip({"addr", "add", "10.20.0.1/24", "brd", "+", "dev", "lo"}) ||
            !ip({"addr", "add", "10.10.0.5/16", "dev", "lo"}) ||
            !ip({"-6", "addr", "add", "fd00::1/64", "dev", "lo"}))
            return 1;
        ip_addr_row rows[8];
        uint32_t n = 8;
        if (ip_get_addr_table(rows, &n, true) != 0 || n != 2)
            return 2; /* IPv4 only */
        if (rows[0].address != addr("10.10.0.5") || rows[0].mask != addr("255.255.0.0") ||
            rows[1].address != addr("10.20.0.1") || rows[1].mask != addr("255.255.255.0"))
            return 3; /* ascending by address */
        if (rows[1].broadcast != addr("10.20.0.255") || rows[0].ifIndex != 1 ||
            rows[1].ifIndex != 1)
            return 4;
        // Room for one row with two addresses present: the call fails, yet count comes back as the
        // 2 rows needed.
        uint32_t small = 1;
        if (ip_get_addr_table(rows, &small, true) != -1 || errno != ENOSPC || small != 2)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(IpHelper, InterfaceEntryGivesTypeNameAndAddress)
{
    int rc = run_in_new_netns([] {
        ip_if_entry e;
        // Loopback has index 1 and is still down in a fresh namespace, hence up is expected to be
        // 0.
        if (ip_get_if_entry(1, &e) != 0 || e.type != IP_IF_TYPE_LOOPBACK ||
            std::string(e.name) != "lo" || e.up != 0)
            return 1;
        // The fixed hardware address lets the first and last bytes, 0x02 and 0x55, be checked
        // below.
        if (!ip({"link", "add", "kivv0", "address", "02:11:22:33:44:55", "type", "veth", "peer",
                 "name", "kivv1"}))
            return 2;
        unsigned index = if_nametoindex("kivv0");
        if (index == 0)
            return 3;
        if (ip_get_if_entry(index, &e) != 0 || e.type != IP_IF_TYPE_ETHERNET ||
            std::string(e.name) != "kivv0" || e.macLength != 6 || e.mac[0] != 0x02 ||
            e.mac[5] != 0x55 || e.mtu != 1500)
            return 4;
        if (ip_get_if_entry(99999, &e) != -1 || errno != ENODEV)
            return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(IpHelper, WatchWakesOnlyForIpv4AddressChanges)
{
    int rc = run_in_new_netns([] {
        // Added before the watch opens, so this address belongs to the table the watch starts from
        // and is no change.
        if (!ip({"addr", "add", "10.30.0.1/24", "dev", "lo"}))
            return 1;
        ip_addr_watch *w = nullptr;
        if (ip_addr_watch_open(&w) != 0)
            return 2;
        /* events are queued before ip returns, so a zero wait sees them */
        if (!ip({"-6", "addr", "add", "fd00::2/64", "dev", "lo"}) || ip_addr_watch_wait(w, 0) != 1)
            return 3;
        // This event does parse as an IPv4 address, so the watch rereads the table, finds the same
        // rows and polls again until the zero timeout gives 1.
        if (!ip({"addr", "change", "10.30.0.1/24", "dev", "lo", "valid_lft", "1000",
                 "preferred_lft", "1000"}) ||
            ip_addr_watch_wait(w, 0) != 1)
            return 4; /* announced again, but nothing changed */
        // With -1 the wait has no time limit; it returns 0 once the reread table differs, and
        // keeps that table for the next comparison.
        if (!ip({"addr", "add", "10.30.0.2/24", "dev", "lo"}) || ip_addr_watch_wait(w, -1) != 0)
            return 5;
        if (ip_addr_watch_wait(w, 0) != 1)
            return 6; /* one change wakes once */
        if (!ip({"addr", "del", "10.30.0.1/24", "dev", "lo"}) || ip_addr_watch_wait(w, -1) != 0)
            return 7;
        ip_addr_watch_close(w);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Needs neither the fixture nor a namespace: it only reads a file, in the test process itself, so
// gtest assertions work here.
TEST(DnsServers, ResolverFileEntries)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/ip_resolv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct {
        const char *what;
        std::string text;
        std::vector<const char *> servers;
    } cases[] = {
        {"in file order",
         "search example.org\nnameserver 10.0.0.2\nnameserver 10.0.0.1\n",
         {"10.0.0.2", "10.0.0.1"}},
        {"IPv6 and malformed skipped",
         "nameserver fd00::53\nnameserver 10.0.0.300\nnameserver\nnameserver 10.1.1.1 x\n"
         "  nameserver   10.0.0.9\n#nameserver 10.0.0.8\n",
         {"10.0.0.9"}},
        {"no final line end", "nameserver 10.0.0.7", {"10.0.0.7"}},
        {"a long comment's tail is no entry",
         "#" + std::string(600, ' ') + "nameserver 10.6.6.6\nnameserver 10.0.0.5\n",
         {"10.0.0.5"}},
        {"more than room",
         "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n",
         {"10.0.0.1", "10.0.0.2"}},
    };
    for (const auto &c : cases) {
        // The temporary stream truncates the previous case's text, and is flushed and closed at
        // the end of this statement, before the file is read.
        std::ofstream(path) << c.text;
        // Room for two servers: in the last case the third is dropped and the call still returns
        // 0, unlike the address table's ENOSPC.
        uint32_t servers[2], n = 2;
        ASSERT_EQ(ip_get_dns_servers_from(path, servers, &n), 0) << c.what;
        // Must stop the test on a mismatch, as the loop below indexes c.servers by n.
        ASSERT_EQ(n, c.servers.size()) << c.what;
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(servers[i], addr(c.servers[i])) << c.what;
    }
    // With the file gone, the same call must fail rather than report an empty list.
    unlink(path);
    uint32_t n = 2, servers[2];
    EXPECT_EQ(ip_get_dns_servers_from(path, servers, &n), -1);
}

} // namespace
