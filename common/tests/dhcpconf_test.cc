/*
 * dhcpconf_test.cc - the DHCP server's configuration as the rewrite
 * leaves it for tables of interface, hosts-file and old-file fixtures, the
 * virtual gateways the driver keeps, the routes of the virtual networks,
 * the interface names, the free ranges and the DNS list.  The rewrites run
 * in a gateway namespace of the test's own against the test driver host.
 */
#include "common/tests/dhcp_fixture.h"

#include "platform/iphlp/iphlp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <thread>

namespace
{

using namespace dhcptest;

// Host byte order is what RewriteDhcpConf and ComputeDhcpRanges take and what the computed ranges
// and router come back in, so expected values for them go through here.
uint32_t host_order(const char *dotted)
{
    return ParseIpAddress(dotted);
}

// The driver's interface entries and the forwarding rows hold addresses in network byte order.
// Comparing one of those with host_order would fail on a little-endian machine.
uint32_t net_order(const char *dotted)
{
    return htonl(ParseIpAddress(dotted));
}

/* The generated block of one interface. */
std::string block(int k, const std::string &own, const std::string &ownMask,
                  const std::string &network, const std::string &router,
                  const std::vector<std::string> &ranges, const std::string &mask = "255.255.255.0")
{
    // k counts the blocks written, not the interfaces listed: an interface that gets no block
    // leaves no gap in the numbers.
    std::string s = "shared-network zelup" + std::to_string(k) + " {\n";
    // The interface's own subnet is declared with an empty body, so no address is handed out from
    // it. The virtual network follows as a second subnet of the same shared network.
    s += "\tsubnet " + own + " netmask " + ownMask + " {\n\t}\n";
    s += "\tsubnet " + network + " netmask " + mask + " {\n";
    // The list is flat, first and last address in turn, so two entries make one range line.
    // Writing the bound as i + 1 keeps an empty list from wrapping the unsigned size, and such a
    // list yields no range line.
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        s += "\t\trange " + ranges[i] + " " + ranges[i + 1] + ";\n";
    s += "\t\toption routers " + router + ";\n\t}\n}\n";
    return s;
}

// One rewrite from start to end: the driver's interfaces, the network asked for, the files found
// beforehand and the exact text of dhcpd.conf afterwards.
struct ConfCase {
    const char *what;
    // Arguments for the driver host, an option and its value in turn. Their order is the order in
    // which the driver lists the interfaces, and so the order of the generated blocks.
    std::vector<std::string> ifaces;
    const char *network;
    int prefix;
    std::string hosts; /* empty: no hosts file */
    // Content of the resolver file. It only shows in the result when the old file has a
    // domain-name-servers line at its top level to replace; the first case has none, and none is
    // added.
    std::string resolver;
    std::string old;
    std::string expected;
};

const std::string kOldFile = "# gateway DHCP settings\n"
                             "option domain-name-servers 1.2.3.4;\n"
                             "option subnet-mask 255.255.255.0;\n"
                             "default-lease-time 600;\n"
                             "shared-network zelup0 {\n"
                             "\tsubnet 192.168.1.0 netmask 255.255.255.0 {\n"
                             "\t}\n"
                             "\t# kept: a comment inside a removed block\n"
                             "\tsubnet 192.168.100.0 netmask 255.255.255.0 {\n"
                             "\t\trange 192.168.100.2 192.168.100.254;\n"
                             "\t\toption routers 192.168.100.1;\n"
                             "\t}\n"
                             "}\n"
                             "subnet 10.0.0.0 netmask 255.0.0.0 { }\n"
                             "subnet 172.16.0.0 netmask 255.240.0.0\n"
                             "{\n"
                             "\toption domain-name \"odd}name\";\n"
                             "}\n"
                             "host printer {\n"
                             "\thardware ethernet 00:11:22:33:44:55;\n"
                             "\toption domain-name-servers 9.9.9.9;\n"
                             "}\n"
                             "local-address 192.168.1.1;\n"
                             "max-lease-time 7200;";

const ConfCase kConfCases[] = {
    {"interfaces get consecutive blocks of the range, each after its own subnet",
     {"--iface", "A=192.168.1.1/24", "--iface", "B=10.1.1.1/16"},
     "192.168.100.0",
     24,
     "",
     "nameserver 10.9.9.9\n",
     "ddns-update-style none;\n",
     "ddns-update-style none;\n" +
         block(0, "192.168.1.0", "255.255.255.0", "192.168.100.0", "192.168.100.1",
               {"192.168.100.2", "192.168.100.254"}) +
         block(1, "10.1.0.0", "255.255.0.0", "192.168.101.0", "192.168.101.1",
               {"192.168.101.2", "192.168.101.254"}) +
         "local-address 10.1.1.1;\n"},
    {"old declarations go by their keywords at line start with braces counted; the rest stays",
     {"--iface", "A=192.168.1.1/24"},
     "192.168.100.0",
     24,
     "",
     "nameserver 10.9.9.9\nnameserver 127.0.0.53\nnameserver fd00::1\nnameserver 10.8.8.8\n",
     kOldFile,
     "# gateway DHCP settings\n"
     "option domain-name-servers 10.9.9.9,10.8.8.8;\n"
     "option subnet-mask 255.255.255.0;\n"
     "default-lease-time 600;\n"
     "\t# kept: a comment inside a removed block\n"
     "host printer {\n"
     "\thardware ethernet 00:11:22:33:44:55;\n"
     "\toption domain-name-servers 9.9.9.9;\n"
     "}\n"
     "max-lease-time 7200;\n" +
         block(0, "192.168.1.0", "255.255.255.0", "192.168.100.0", "192.168.100.1",
               {"192.168.100.2", "192.168.100.254"}) +
         "local-address 192.168.1.1;\n"},
    {"without DNS servers the file's own line stays",
     {"--iface", "A=192.168.1.1/24"},
     "192.168.100.0",
     24,
     "",
     "nameserver 127.0.0.1\n",
     "option domain-name-servers 1.2.3.4;\n",
     "option domain-name-servers 1.2.3.4;\n" +
         block(0, "192.168.1.0", "255.255.255.0", "192.168.100.0", "192.168.100.1",
               {"192.168.100.2", "192.168.100.254"}) +
         "local-address 192.168.1.1;\n"},
    {"hosts-file addresses are reserved, tab-separated ones too",
     {"--iface", "A=192.168.1.1/24"},
     "192.168.100.0",
     24,
     "127.0.0.1\tlocalhost\n192.168.100.1\tgw-alias\n192.168.100.10 printer\n"
     "# 192.168.100.20 commented\n192.168.100.0 network\n192.168.100.255 broadcast\n"
     "192.168.100.30\n",
     "nameserver 10.9.9.9\n",
     "",
     block(0, "192.168.1.0", "255.255.255.0", "192.168.100.0", "192.168.100.2",
           {"192.168.100.3", "192.168.100.9", "192.168.100.11", "192.168.100.254"}) +
         "local-address 192.168.1.1;\n"},
    {"external and address-less interfaces get no block and use up no number",
     {"--external", "E=62.1.2.3/24", "--iface", "N=0.0.0.0/0", "--iface", "B=10.1.1.1/16"},
     "192.168.100.0",
     24,
     "",
     "nameserver 10.9.9.9\n",
     "",
     block(0, "10.1.0.0", "255.255.0.0", "192.168.100.0", "192.168.100.1",
           {"192.168.100.2", "192.168.100.254"}) +
         "local-address 10.1.1.1;\n"},
    {"a /30 network has two hosts",
     {"--iface", "A=192.168.1.1/24"},
     "10.200.0.0",
     30,
     "",
     "nameserver 10.9.9.9\n",
     "",
     block(0, "192.168.1.0", "255.255.255.0", "10.200.0.0", "10.200.0.1",
           {"10.200.0.2", "10.200.0.2"}, "255.255.255.252") +
         "local-address 192.168.1.1;\n"},
    {"a block that would pass 255.255.255.255 is left out",
     {"--iface", "A=192.168.1.1/24", "--iface", "B=10.1.1.1/16"},
     "255.255.255.0",
     24,
     "",
     "nameserver 10.9.9.9\n",
     "",
     block(0, "192.168.1.0", "255.255.255.0", "255.255.255.0", "255.255.255.1",
           {"255.255.255.2", "255.255.255.254"}) +
         "local-address 192.168.1.1;\n"},
};

using DhcpConf = DhcpFixture;

// Runs each table row against a freshly started driver host and compares the whole file, so stray
// blanks or a changed order of lines fail as well.
TEST_F(DhcpConf, GeneratedTextForInterfaceAndHostsFixtures)
{
    for (const ConfCase &c : kConfCases) {
        SCOPED_TRACE(c.what);
        // Starting ends the previous row's host first, so no interface entry or virtual gateway
        // carries over from one row to the next.
        ASSERT_TRUE(start_host(c.ifaces));
        write_file(conf, c.old);
        unlink((dir + "/hosts").c_str());
        if (!c.hosts.empty())
            write_file(dir + "/hosts", c.hosts);
        // SetUp has already pointed the resolver setting at this path, so replacing the content is
        // enough.
        write_file(dir + "/resolv.conf", c.resolver);
        char message[DHCP_MESSAGE_SIZE];
        // The message is not compared here. The namespace has no links with these addresses, so
        // adding the routes fails, which is reported in the text while the result stays 0.
        EXPECT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order(c.network), c.prefix), 0);
        EXPECT_EQ(read_file(conf), c.expected);
    }
}

// Checks the traces a rewrite leaves in the directory: the mode must carry over to the new
// content, and just the configuration and the lock file may remain.
TEST_F(DhcpConf, RewriteLeavesNoTemporaryAndKeepsTheFilesMode)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24"}));
    write_file(conf, "default-lease-time 600;\n");
    // Set with chmod because the mode that write_file gives depends on the umask. 0640 also
    // differs from the usual 0644, so a file recreated with default rights is noticed.
    ASSERT_EQ(chmod(conf.c_str(), 0640), 0);
    // A null message buffer is allowed for callers that don't want the text.
    ASSERT_EQ(RewriteDhcpConf(nullptr, dir.c_str(), host_order("192.168.100.0"), 24), 0);
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> names;
    DIR *d = opendir((dir + "/Program").c_str());
    ASSERT_NE(d, nullptr);
    for (struct dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // dhcpd.lock is expected to stay behind after the rewrite; another name here would be a
    // leftover temporary file.
    EXPECT_EQ(names, (std::vector<std::string>{"dhcpd.conf", "dhcpd.lock"}));
}

// A refused network must give 1, a reason in the message and an unchanged file.
TEST_F(DhcpConf, RefusedNetworksLeaveTheFileAlone)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24"}));
    const std::string old = "default-lease-time 600;\n";
    struct {
        const char *network;
        int prefix;
    } cases[] = {{"192.168.100.0", 31}, {"192.168.100.0", 32}, {"0.0.0.0", 0},
                 {"192.168.100.0", 33}, {"192.168.100.0", -1}, {"192.168.100.1", 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.network) + "/" + std::to_string(c.prefix));
        // Written anew in each round, so that one case that wrongly changes the file does not make
        // the following ones fail too.
        write_file(conf, old);
        char message[DHCP_MESSAGE_SIZE];
        EXPECT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order(c.network), c.prefix), 1);
        EXPECT_NE(message[0], 0);
        EXPECT_EQ(read_file(conf), old);
    }
}

// With one external interface and one without an address there is nothing to serve. That counts as
// success, and the old subnet line, which a real rewrite would remove, has to survive.
TEST_F(DhcpConf, NoInternalAddressLeavesTheFileUntouched)
{
    ASSERT_TRUE(start_host({"--external", "E=62.1.2.3/24", "--iface", "N=0.0.0.0/0"}));
    write_file(conf, "subnet 10.0.0.0 netmask 255.0.0.0 { }\n");
    struct stat before, after;
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    EXPECT_EQ(RewriteDhcpConf(nullptr, dir.c_str(), host_order("192.168.100.0"), 24), 0);
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    // The inode number tells an untouched file from one replaced by a new file with the same text.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(conf), "subnet 10.0.0.0 netmask 255.0.0.0 { }\n");
}

// Takes away first the configuration file and then the driver; both must end in 1 without creating
// or changing the file.
TEST_F(DhcpConf, MissingFileOrDriverFails)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24"}));
    char message[DHCP_MESSAGE_SIZE];
    EXPECT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order("192.168.100.0"), 24), 1);
    EXPECT_NE(strstr(message, "dhcpd.conf"), nullptr);
    EXPECT_FALSE(exists(conf));
    // Ending the host also closes the control device, so the next rewrite cannot read the
    // interface table.
    host.stop();
    write_file(conf, "x;\n");
    // The captured text is thrown away further down; capturing just keeps the expected complaint
    // out of the test's output.
    testing::internal::CaptureStdout(); /* the wrapper's own text */
    EXPECT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order("192.168.100.0"), 24), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(conf), "x;\n");
}

TEST_F(DhcpConf, EveryInternalInterfaceKeepsItsVirtualGateway)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24", "--external", "E=62.1.2.3/24", "--iface",
                            "B=10.1.1.1/16"}));
    write_file(conf, "");
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order("192.168.100.0"), 24), 0);
    // Looks for this one text instead of an empty message, because the missing links make the
    // route step add complaints of its own.
    EXPECT_EQ(strstr(message, "Failed to load new virtual IP"), nullptr) << message;
    ovdrv_iftab_entry a, b, e;
    ASSERT_TRUE(iftab_entry("A", &a));
    ASSERT_TRUE(iftab_entry("B", &b));
    ASSERT_TRUE(iftab_entry("E", &e));
    EXPECT_EQ(a.gateway, net_order("192.168.100.1"));
    EXPECT_EQ(a.gateway_mask, net_order("255.255.255.0"));
    EXPECT_EQ(b.gateway, net_order("192.168.101.1"));
    EXPECT_EQ(b.gateway_mask, net_order("255.255.255.0"));
    // Storing the gateway must not change an interface's role, so the external flags are checked
    // along with the addresses.
    EXPECT_EQ(a.external, 0u);
    EXPECT_EQ(b.external, 0u);
    EXPECT_EQ(e.external, 1u);
    EXPECT_EQ(e.gateway, 0u);
}

/* The main table's rows to that destination. */
std::vector<ip_forward_row> routes_to(const char *destination)
{
    // n goes in as the capacity of the array and comes back as the number of rows filled.
    ip_forward_row rows[64];
    uint32_t n = 64;
    std::vector<ip_forward_row> found;
    // A failed read gives an empty list, which the callers' check for exactly one row turns into a
    // test failure.
    if (ip_get_forward_table(rows, &n) != 0)
        return found;
    // Rows are matched by destination alone, whatever their mask or interface, so a stale or
    // doubled route shows up as a second row.
    for (uint32_t i = 0; i < n; i++)
        if (rows[i].destination == net_order(destination))
            found.push_back(rows[i]);
    return found;
}

// Uses real links so that the route step can succeed. The driver calls the interfaces A and B
// while the links are lana and lanb, so they can be matched by address but not by name.
TEST_F(DhcpConf, VirtualNetworksGetADirectRouteOnTheirInterface)
{
    ASSERT_TRUE(add_link("lana", "192.168.1.1/24"));
    ASSERT_TRUE(add_link("lanb", "10.1.1.1/16"));
    /* a stale route of the second virtual network, on the wrong interface */
    ASSERT_TRUE(gw->ip({"route", "add", "192.168.101.0/24", "dev", "lana"}));
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24", "--iface", "B=10.1.1.1/16"}));
    write_file(conf, "");
    char message[DHCP_MESSAGE_SIZE];
    // The second round meets the routes of the first one and must end with the same single row for
    // each network, neither failing nor adding a duplicate.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order("192.168.100.0"), 24), 0);
        // An empty message means that neither the gateway step nor the route step had anything to
        // report.
        EXPECT_STREQ(message, "");
        std::vector<ip_forward_row> a = routes_to("192.168.100.0"), b = routes_to("192.168.101.0");
        ASSERT_EQ(a.size(), 1u) << "round " << round;
        ASSERT_EQ(b.size(), 1u) << "round " << round;
        EXPECT_EQ(a[0].ifIndex, if_nametoindex("lana"));
        // The next hop of these direct routes is the interface's own address, not the virtual
        // gateway.
        EXPECT_EQ(a[0].nextHop, net_order("192.168.1.1"));
        EXPECT_EQ(a[0].mask, net_order("255.255.255.0"));
        EXPECT_EQ(a[0].type, (uint32_t)IP_ROUTE_TYPE_DIRECT);
        EXPECT_EQ(a[0].metric, 1u);
        EXPECT_EQ(b[0].ifIndex, if_nametoindex("lanb"));
        EXPECT_EQ(b[0].nextHop, net_order("10.1.1.1"));
    }
}

TEST_F(DhcpConf, RouteWithoutTheInterfacesSubnetIsReported)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24"}));
    write_file(conf, "");
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(RewriteDhcpConf(message, dir.c_str(), host_order("192.168.100.0"), 24), 0);
    EXPECT_STREQ(message, "Failed to add a new route. Interface entry was not found\n");
}

// Two processes rewrite the same file while this one keeps reading it; a reader must see a
// complete file at any moment.
TEST_F(DhcpConf, ConcurrentRewritersNeverLeaveTheFileMissingOrTorn)
{
    ASSERT_TRUE(start_host({"--iface", "A=192.168.1.1/24"}));
    write_file(conf, "default-lease-time 600;\n");
    ASSERT_EQ(RewriteDhcpConf(nullptr, dir.c_str(), host_order("192.168.100.0"), 24), 0);
    // Rewriting its own output gives the same text again, since the old blocks are removed before
    // new ones are added. One expected text therefore holds throughout, and any difference is a
    // torn read.
    const std::string expected = read_file(conf);
    /* a name that a fixed temporary file would be written through */
    write_file(dir + "/victim", "untouched\n");
    // A writer that opened dhcpd.conf_new by name would follow this link and overwrite the victim
    // file, which is compared at the end.
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (conf + "_new").c_str()), 0);
    pid_t writers[2];
    for (pid_t &w : writers) {
        w = fork();
        if (w == 0) {
            int failed = 0;
            for (int i = 0; i < 40; i++)
                failed |= RewriteDhcpConf(nullptr, dir.c_str(), host_order("192.168.100.0"), 24);
            // _exit skips the fixture's TearDown and destructors, which in a child would stop the
            // driver host and delete the directory that the others still use.
            _exit(failed);
        }
    }
    int torn = 0, missing = 0, running = 2;
    while (running > 0) {
        // Opening first tells a missing file from a torn one, because read_file returns an empty
        // string for a file it cannot open.
        int fd = open(conf.c_str(), O_RDONLY);
        if (fd < 0) {
            missing++;
        } else {
            close(fd);
            torn += read_file(conf) != expected;
        }
        // Counted afresh in each pass: waitpid with WNOHANG gives 0 while a child runs, its pid
        // once when it has ended and -1 after that, so a child already reaped is not counted
        // again.
        running = 0;
        for (pid_t w : writers)
            running += waitpid(w, nullptr, WNOHANG) == 0;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(read_file(dir + "/victim"), "untouched\n");
    EXPECT_EQ(read_file(conf), expected);
}

// The second address on vlana, the external vwan and adapterC, whose address is on no link, are
// there to test that names are not doubled and that unsuitable entries are left out.
TEST_F(DhcpConf, InterfaceNamesAreTheNamespacesOwnInAddressOrder)
{
    ASSERT_TRUE(add_link("vlana", "192.168.1.1/24"));
    ASSERT_TRUE(gw->ip({"addr", "add", "192.168.1.2/24", "dev", "vlana"}));
    ASSERT_TRUE(add_link("vlanb", "10.1.1.1/16"));
    ASSERT_TRUE(add_link("vwan", "62.1.2.3/24"));
    ASSERT_TRUE(start_host({"--iface", "adapterA=192.168.1.1/24", "--external",
                            "adapterW=62.1.2.3/24", "--iface", "adapterB=10.1.1.1/16", "--iface",
                            "adapterC=172.16.0.1/16", "--iface", "adapterA2=192.168.1.2/24"}));
    char names[DHCP_NAMES_SIZE] = {0};
    ASSERT_EQ(BuildDhcpInterfaceNames(names), 0);
    EXPECT_STREQ(names, "vlanb vlana");
    host.stop();
    testing::internal::CaptureStdout();
    EXPECT_EQ(BuildDhcpInterfaceNames(names), -1);
    testing::internal::GetCapturedStdout();
    // The buffer still held the names of the successful call, so a failure has to clear it.
    EXPECT_STREQ(names, "");
}

/* ---- ranges and DNS servers, without the driver ---- */

class DhcpFiles : public ::testing::Test
{
  protected:
    // Needs neither root nor a namespace, unlike DhcpFixture. The hosts path is set here, but the
    // file does not exist until a test writes it.
    void SetUp() override
    {
        char tmpl[] = "/tmp/kivdhcpf.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv(DHCP_HOSTS_ENV, (dir + "/hosts").c_str(), 1);
    }
    // Both settings outlast a single test, so they are reset before the directory they point into
    // is removed.
    void TearDown() override
    {
        unsetenv(DHCP_HOSTS_ENV);
        SetDhcpResolverFile(nullptr);
        if (system(("rm -rf '" + dir + "'").c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    std::string dir;
};

// Reserves the even hosts .2 to .254, 127 lines. The free odd ones are then cut into ranges of a
// single address, the largest number of ranges this network can have.
std::string every_other_host()
{
    std::string s;
    for (int h = 2; h < 255; h += 2)
        s += "10.5.0." + std::to_string(h) + " h" + std::to_string(h) + "\n";
    return s;
}

// Checks the range computation without a rewrite. The router is the lowest free host, and the
// ranges cover the free hosts above it.
TEST_F(DhcpFiles, RangesAndRouterOfAVirtualNetwork)
{
    struct {
        const char *what;
        const char *hosts; /* null: no hosts file */
        const char *network, *mask;
        const char *router;
        std::vector<const char *> ranges;
    } cases[] = {
        {"no hosts file",
         nullptr,
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.254"}},
        {"first and tenth reserved",
         "10.5.0.1 a\n10.5.0.10\tb\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.2",
         {"10.5.0.3", "10.5.0.9", "10.5.0.11", "10.5.0.254"}},
        {"blank before tab",
         "10.5.0.7 \tx\n10.5.0.8\t y\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.6", "10.5.0.9", "10.5.0.254"}},
        {"network and broadcast reserve nothing",
         "10.5.0.0 n\n10.5.0.255 b\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.254"}},
        {"malformed and outside lines",
         "10.5.0.300 x\n10.5.1.4 z\n#10.5.0.5 c\n10.5.0.6\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.254"}},
        {"indented entry",
         " \t10.5.0.4 y\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.3", "10.5.0.5", "10.5.0.254"}},
        {"first hosts taken",
         "10.5.0.1 a\n10.5.0.3 c\n10.5.0.2 b\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.4",
         {"10.5.0.5", "10.5.0.254"}},
        {"last host reserved",
         "10.5.0.254 a\n",
         "10.5.0.0",
         "255.255.255.0",
         "10.5.0.1",
         {"10.5.0.2", "10.5.0.253"}},
        {"every host reserved",
         "10.5.0.1 a\n10.5.0.2 b\n",
         "10.5.0.0",
         "255.255.255.252",
         "0.0.0.0",
         {}},
        {"router is the only free host",
         "10.5.0.2 b\n",
         "10.5.0.0",
         "255.255.255.252",
         "10.5.0.1",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir + "/hosts").c_str());
        if (c.hosts != nullptr)
            write_file(dir + "/hosts", c.hosts);
        uint32_t ranges[DHCP_MAX_RANGE_ENTRIES], router = 99;
        int count = 0;
        ASSERT_EQ(
            ComputeDhcpRanges(host_order(c.network), host_order(c.mask), ranges, &count, &router),
            0);
        EXPECT_EQ(router, host_order(c.router));
        // Must be an ASSERT: the loop below indexes the expected list by count and would run past
        // its end if more entries came back.
        ASSERT_EQ((size_t)count, c.ranges.size());
        for (int i = 0; i < count; i++)
            EXPECT_EQ(ranges[i], host_order(c.ranges[i])) << i;
    }
}

// More ranges are free than the array can hold; the lowest ones must be kept and nothing written
// behind the limit.
TEST_F(DhcpFiles, RangeListIsBoundedLowestFirst)
{
    write_file(dir + "/hosts", every_other_host());
    uint32_t ranges[DHCP_MAX_RANGE_ENTRIES + 2], router = 0;
    // A marker in the first element past the limit, which would change if one entry too many were
    // stored.
    ranges[DHCP_MAX_RANGE_ENTRIES] = 0xdeadbeef;
    int count = 0;
    ASSERT_EQ(ComputeDhcpRanges(host_order("10.5.0.0"), host_order("255.255.255.0"), ranges, &count,
                                &router),
              0);
    EXPECT_EQ(router, host_order("10.5.0.1"));
    ASSERT_EQ(count, DHCP_MAX_RANGE_ENTRIES);
    EXPECT_EQ(ranges[DHCP_MAX_RANGE_ENTRIES], 0xdeadbeef);
    // The router takes .1, so the first range is .3 alone and fills two entries with the same
    // address.
    EXPECT_EQ(ranges[0], host_order("10.5.0.3"));
    EXPECT_EQ(ranges[1], host_order("10.5.0.3"));
    // Ranges .3, .5 and so on up to .101 are 50 single hosts, or 100 entries, and the list ends
    // there although .103 is free as well.
    EXPECT_EQ(ranges[DHCP_MAX_RANGE_ENTRIES - 1], host_order("10.5.0.101"));
}

TEST_F(DhcpFiles, MalformedNetworksAreRefused)
{
    struct {
        const char *network, *mask;
    } cases[] = {{"10.5.0.0", "255.255.255.254"},
                 {"10.5.0.0", "255.255.255.255"},
                 {"0.0.0.0", "0.0.0.0"},
                 {"10.5.0.1", "255.255.255.0"},
                 {"10.5.0.0", "255.0.255.0"}};
    for (const auto &c : cases) {
        uint32_t ranges[DHCP_MAX_RANGE_ENTRIES], router = 0;
        int count = 0;
        EXPECT_EQ(
            ComputeDhcpRanges(host_order(c.network), host_order(c.mask), ranges, &count, &router),
            1)
            << c.network << " " << c.mask;
        // A refused network must not leave a count that would make the caller read the unset
        // ranges.
        EXPECT_EQ(count, 0);
    }
}

TEST_F(DhcpFiles, DnsListOfTheResolverFile)
{
    // A readable file without usable servers gives 0 and an empty list, an unreadable one gives 2.
    // In the long case four addresses of 15 characters and three commas make 63 characters; the
    // fifth is dropped whole instead of being cut.
    struct {
        const char *what;
        const char *text; /* null: no file */
        int rc;
        const char *list;
    } cases[] = {
        {"joined without blanks", "nameserver 10.0.0.2\nnameserver 10.0.0.1\n", 0,
         "10.0.0.2,10.0.0.1"},
        {"loopback and IPv6 left out", "nameserver 127.0.0.53\nnameserver ::1\n", 0, ""},
        {"whole addresses only",
         "nameserver 100.100.100.101\nnameserver 100.100.100.102\nnameserver 100.100.100.103\n"
         "nameserver 100.100.100.104\nnameserver 100.100.100.105\n",
         0, "100.100.100.101,100.100.100.102,100.100.100.103,100.100.100.104"},
        {"unreadable", nullptr, 2, ""},
    };
    std::string path = dir + "/resolv.conf";
    SetDhcpResolverFile(path.c_str());
    for (const auto &c : cases) {
        unlink(path.c_str());
        if (c.text != nullptr)
            write_file(path, c.text);
        char list[DHCP_DNS_LIST_SIZE];
        // Filling the buffer with x exposes a call that leaves it unset or without a terminating
        // zero, above all in the unreadable case, where an empty string is expected.
        memset(list, 'x', sizeof list);
        EXPECT_EQ(GetDnsServers(list), c.rc) << c.what;
        EXPECT_STREQ(list, c.list) << c.what;
    }
}

} // namespace
