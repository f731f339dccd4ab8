/*
 * route_test.cc - the forward table and route creation and deletion in
 * network namespaces of the test's own: the subnet routes of addresses
 * put on with iproute2 show as direct routes with the interface's address
 * as next hop, routes of the local table do not show, and a route that the
 * layer adds is there for iproute2 and the table until it is deleted.
 */
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/tests/netns_child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <unistd.h>

namespace
{

const char *ip_program()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

bool ip(std::vector<const char *> args)
{
    args.insert(args.begin(), ip_program());
    return run_program(args) == 0;
}

uint32_t addr(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

/* The rows of the main table whose destination and mask are these. */
int find_rows(uint32_t destination, uint32_t mask, ip_forward_row *found, int room)
{
    ip_forward_row rows[64];
    uint32_t n = 64;
    if (ip_get_forward_table(rows, &n) != 0)
        return -1;
    int count = 0;
    for (uint32_t i = 0; i < n; i++)
        if (rows[i].destination == destination && rows[i].mask == mask && count < room)
            found[count++] = rows[i];
    return count;
}

/* Puts a veth pair with 192.168.1.1/24 on its first end into the
 * namespace; the first end's index, or 0. */
unsigned make_link()
{
    if (!ip({"link", "add", "kivr0", "type", "veth", "peer", "name", "kivr1"}) ||
        !ip({"addr", "add", "192.168.1.1/24", "dev", "kivr0"}) ||
        !ip({"link", "set", "kivr0", "up"}) || !ip({"link", "set", "kivr1", "up"}))
        return 0;
    return if_nametoindex("kivr0");
}

class ForwardTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (ip_program() == nullptr)
            GTEST_SKIP() << "iproute2 is not installed";
    }
};

TEST_F(ForwardTable, SubnetRouteIsDirectWithTheInterfaceAddressAsNextHop)
{
    int rc = run_in_new_netns([] {
        unsigned index = make_link();
        if (index == 0 || !ip({"route", "add", "default", "via", "192.168.1.254"}))
            return 1;
        ip_forward_row r[4];
        if (find_rows(addr("192.168.1.0"), addr("255.255.255.0"), r, 4) != 1)
            return 2;
        if (r[0].type != IP_ROUTE_TYPE_DIRECT || r[0].nextHop != addr("192.168.1.1") ||
            r[0].ifIndex != index || r[0].protocol != IP_ROUTE_PROTO_KERNEL)
            return 3;
        if (find_rows(0, 0, r, 4) != 1 || r[0].type != IP_ROUTE_TYPE_INDIRECT ||
            r[0].nextHop != addr("192.168.1.254") || r[0].ifIndex != index)
            return 4;
        /* the local table's host and broadcast routes are no forward rows */
        if (find_rows(addr("192.168.1.1"), addr("255.255.255.255"), r, 4) != 0 ||
            find_rows(addr("192.168.1.255"), addr("255.255.255.255"), r, 4) != 0)
            return 5;
        ip_forward_row small[1];
        uint32_t n = 1;
        if (ip_get_forward_table(small, &n) != -1 || errno != ENOSPC || n != 2)
            return 6;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ForwardTable, CreatedRouteStaysUntilDeleted)
{
    int rc = run_in_new_netns([] {
        unsigned index = make_link();
        if (index == 0)
            return 1;
        ip_forward_row row = {addr("192.168.100.0"),
                              addr("255.255.255.0"),
                              addr("192.168.1.1"),
                              index,
                              IP_ROUTE_TYPE_DIRECT,
                              0,
                              1};
        if (ip_create_route(&row) != 0)
            return 2;
        ip_forward_row r[4];
        if (find_rows(row.destination, row.mask, r, 4) != 1 || r[0].type != IP_ROUTE_TYPE_DIRECT ||
            r[0].nextHop != addr("192.168.1.1") || r[0].ifIndex != index || r[0].metric != 1 ||
            r[0].protocol != IP_ROUTE_PROTO_NETMGMT)
            return 3;
        /* the kernel's own tool sees it too */
        if (!ip({"route", "del", "192.168.100.0/24", "dev", "kivr0", "metric", "1"}) ||
            find_rows(row.destination, row.mask, r, 4) != 0)
            return 4;
        if (ip_create_route(&row) != 0 || ip_create_route(&row) != -1 || errno != EEXIST)
            return 5;
        if (find_rows(row.destination, row.mask, r, 4) != 1 || ip_delete_route(&r[0]) != 0 ||
            find_rows(row.destination, row.mask, r, 4) != 0)
            return 7;
        if (ip_delete_route(&row) != -1 || errno != ESRCH)
            return 8;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(ForwardTable, MalformedRowsAreRefused)
{
    int rc = run_in_new_netns([] {
        unsigned index = make_link();
        if (index == 0)
            return 1;
        ip_forward_row holes = {
            addr("192.168.100.0"), addr("255.0.255.0"), 0, index, IP_ROUTE_TYPE_DIRECT, 0, 1};
        if (ip_create_route(&holes) != -1 || errno != EINVAL)
            return 2;
        ip_forward_row gone = {
            addr("192.168.100.0"), addr("255.255.255.0"), 0, 9999, IP_ROUTE_TYPE_DIRECT, 0, 1};
        if (ip_create_route(&gone) != -1 || errno != ENODEV)
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
