/*
 * connshare_test.cc - connection sharing as the service asks for it: real
 * nft rulesets in a gateway namespace of the test's own, judged against
 * the gateway's settings (DhcpNetStart, Adapters, in a registry store of
 * the test's own) and the test driver host's interface table.
 *
 *   driver: lan0 192.168.1.1/24 internal, lan1 10.1.1.1/16 internal,
 *           wan0 10.99.0.2/24 external
 *   settings: DhcpNetStart 192.168.100.0/24 (so 192.168.100.0/24 and
 *           192.168.101.0/24 for the two internal interfaces),
 *           Adapters "eth9-10.98.0.2-1" external, "lan0-192.168.1.1-0"
 *   namespace: veth kvx0 holding 10.99.0.2 (the external address)
 */
#include "common/configdbs.h"
#include "common/service.h"
#include "common/tests/dhcp_fixture.h"
#include "platform/iphlp/tests/netns_child.h"
#include "platform/proc/proc.h"
#include "platform/registry/registry.h"

namespace
{

using namespace dhcptest;

class SharingDetection : public DhcpFixture
{
  protected:
    void SetUp() override
    {
        DhcpFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (pr_find_program("nft", nft, sizeof nft) != 0)
            GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
        setenv("KIV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        store.reset(new ConfigDbsReg(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix\\1.4"));
        GlobalConfigDbs = store.get();
    }
    void TearDown() override
    {
        if (!store)
            return DhcpFixture::TearDown();
        run_program({nft, "flush", "ruleset"});
        store.reset();
        unsetenv("KIV_REGISTRY_DIR");
        DhcpFixture::TearDown();
    }
    /* IsConnectionShared with only rule (in a nat postrouting chain) in the
     * namespace's ruleset; 10 + its result, 1 when nft refused it. */
    int shared_with(const std::string &rule)
    {
        std::string file = dir + "/rules.nft";
        write_file(file, "flush ruleset\ntable ip kivnat {\n  chain post {\n"
                         "    type nat hook postrouting priority 100;\n    " +
                             rule + "\n  }\n}\n");
        if (run_program({nft, "-f", file.c_str()}) != 0)
            return 1;
        return 10 + IsConnectionShared();
    }
    char nft[256] = {0};
    std::unique_ptr<ConfigDbsReg> store;
};

TEST_F(SharingDetection, OnlyTheGatewaysClientsOutOfAnExternalInterfaceCount)
{
    ASSERT_TRUE(store->WriteOption("", "DhcpNetStart", "192.168.100.0/24"));
    const char adapters[] = "eth9-10.98.0.2-1\0lan0-192.168.1.1-0\0";
    ASSERT_TRUE(store->WriteMultiOption("", "Adapters", adapters, sizeof adapters - 2));
    ASSERT_TRUE(start_host({"--iface", "lan0=192.168.1.1/24", "--iface", "lan1=10.1.1.1/16",
                            "--external", "wan0=10.99.0.2/24"}));
    ASSERT_TRUE(add_link("kvx0", "10.99.0.2/24"));
    struct {
        const char *rule;
        int result;
    } const cases[] = {
        {"ip saddr 172.17.0.0/16 oifname != \"docker0\" masquerade", 0}, /* containers */
        {"ip saddr 192.168.122.0/24 masquerade", 0},                     /* virtual machines */
        {"masquerade", 1},
        {"oifname \"kvx0\" masquerade", 1}, /* holds the external address */
        {"oifname \"wan0\" masquerade", 1}, /* the driver's external interface */
        {"oifname \"eth9\" masquerade", 1}, /* the settings' external interface */
        {"oifname \"lan0\" masquerade", 0}, /* an internal one */
        {"ip saddr 192.168.100.0/24 masquerade", 1},
        {"ip saddr 192.168.101.0/24 masquerade", 1}, /* the second internal interface's */
        {"ip saddr 192.168.102.0/24 masquerade", 0}, /* nobody's */
        {"ip saddr 10.1.0.0/16 masquerade", 1},      /* an internal interface's own */
        {"ip saddr 192.168.100.0/24 oifname \"lan1\" masquerade", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shared_with(c.rule), 10 + c.result) << c.rule;
}

TEST_F(SharingDetection, SettingsAloneTellWhenTheDriverIsAway)
{
    ASSERT_TRUE(store->WriteOption("", "DhcpNetStart", "192.168.100.0/24"));
    const char adapters[] = "eth9-10.98.0.2-1\0lan0-192.168.1.1-0\0";
    ASSERT_TRUE(store->WriteMultiOption("", "Adapters", adapters, sizeof adapters - 2));
    setenv(CTLDEV_PATH_ENV, (dir + "/no-driver").c_str(), 1);
    ASSERT_TRUE(add_link("kvx1", "10.98.0.2/24"));
    EXPECT_EQ(shared_with("ip saddr 172.17.0.0/16 masquerade"), 10);
    EXPECT_EQ(shared_with("ip saddr 192.168.100.0/24 oifname \"kvx1\" masquerade"), 11);
    EXPECT_EQ(shared_with("ip saddr 192.168.101.0/24 masquerade"), 10) << "one internal adapter";
    ASSERT_TRUE(store->WriteOption("", "DhcpNetStart", ""));
    EXPECT_EQ(shared_with("masquerade"), 9) << "no client network: cannot be told";
}

} // namespace
