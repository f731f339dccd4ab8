/*
 * settings_test.cc - the records start-up builds from the settings, read
 * in this process from a registry store of its own: the driver's first
 * configuration and the library's kiv_soap_config, field by field, and
 * how lists that do not fit the record are bounded.
 */
#include "common/configdbs.h"
#include "common/logger.h"
#include "platform/iphlp/tests/netns_child.h"
#include "platform/proc/proc.h"
#include "platform/registry/registry.h"
#include "service/kivsvc.h"
#include "service/tests/gateway_fixture.h"

#include <arpa/inet.h>

namespace svctest
{
namespace
{

// Seeds a registry store with a complete set of settings, lets ReadSettings load it in this
// process, and compares the driver's record, the gateway's state and the log with what was
// written. The fixture writes the common values; a test changes the ones it is about and only then
// calls read(), since ReadSettings sees just what is stored at that moment. The store object and
// the logger are globals made by a test's first read() and shared by its later ones until
// TearDown. The last test needs none of this and calls the text and number helpers directly.
class Settings : public GatewayTest
{
  protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be asked for here before anything is written.
        if (IsSkipped() || HasFatalFailure())
            return;
        full_settings();
        set_sz("ServerCertPass", "s3cret-server");
        set_sz("ClientCertPass", "s3cret-client");
        set_sz("ServerId", "kiv-gw");
        set_sz("CACertPath", "");
        set_sz("WebProxyAddress", "10.9.8.7");
        set_dword("WebProxyPort", 3128);
        set_dword("IdleTimeout", 900);
        set_dword("GracePeriod", 60);
        set_dword("DefaultUpload", 10);
        set_dword("DefaultDownload", 20);
        set_dword("Flags", 4);
        set_multi("Adapters", {"lan0-192.168.0.1-0", "wan0-62.1.2.3-1"});
    }
    void TearDown() override
    {
        CloseGlobalLog();
        delete GlobalConfigDbs;
        // read() takes a non-null pointer to mean that store and logger exist; left dangling, it
        // would make the next test use a deleted store and open no log.
        GlobalConfigDbs = nullptr;
        GatewayTest::TearDown();
    }
    int read(ovdrv_config_record *r)
    {
        // Tests call read() several times, so the one pointer guards both objects: the first call
        // makes them, later calls reuse them.
        if (!GlobalConfigDbs) {
            GlobalConfigDbs = new ConfigDbsReg(KR_ROOT_MACHINE, KIV_REGISTRY_KEY);
            SetGlobalLog(new Logger(KIV_REGISTRY_KEY, true, "Logs", 1, true));
        }
        // Empties the state and lifts its seal, so that what a test checks after a repeated read
        // comes from that read and not from the one before.
        ResetGateway();
        return ReadSettings(r);
    }
};

TEST_F(Settings, FullSetGivesTheRecordsFieldByField)
{
    set_multi("WhiteMacs", {"001a2b3c4d5e", "AABBCCDDEEFF"});
    set_multi("BlackMacs", {"0011223344ff"});
    set_multi("PermittedSites", {"10.1.1.1", "portal.test"});
    set_multi("UserCommands", {"print 10.0.0.5", "scan 10.0.0.6"});
    ovdrv_config_record r;
    ASSERT_EQ(read(&r), 0) << log();

    // Compared as a whole, 0xeff: a missing section fails, and so does an unexpected one such as
    // 0x100.
    EXPECT_EQ(r.sections,
              0x1u | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800);
    EXPECT_EQ(r.http_port, 8080);
    EXPECT_EQ(r.https_port, 8444);
    EXPECT_EQ(r.web_filter_port, 8081);
    // Asserted, not expected: the entries indexed below mean something only if they were counted.
    // The same holds for the other counts.
    ASSERT_EQ(r.interface_count, 2u);
    EXPECT_STREQ(r.interfaces[0].name, "lan0");
    EXPECT_EQ(r.interfaces[0].external, 0u);
    EXPECT_STREQ(r.interfaces[1].name, "wan0");
    EXPECT_EQ(r.interfaces[1].external, 1u);
    EXPECT_EQ(r.interfaces[1].gateway, 0u);
    ASSERT_EQ(r.white_mac_count, 2u);
    const uint8_t w0[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                  w1[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(r.white_macs[0], w0, 6), 0);
    EXPECT_EQ(memcmp(r.white_macs[1], w1, 6), 0) << "upper-case digits";
    ASSERT_EQ(r.black_mac_count, 1u);
    ASSERT_EQ(r.site_count, 2u);
    EXPECT_STREQ(r.sites[1], "portal.test");
    ASSERT_EQ(r.command_count, 2u);
    EXPECT_STREQ(r.commands[0].name, "print");
    // The record holds addresses in network order while ParseIpAddress gives host order, hence the
    // htonl; dhcpNetwork below stays in host order and is compared without it.
    EXPECT_EQ(r.commands[0].ip, htonl(ParseIpAddress("10.0.0.5")));
    EXPECT_EQ(r.flags, 4u);
    EXPECT_EQ(r.idle_timeout, 900u);
    EXPECT_EQ(r.grace_period, 60u);
    EXPECT_EQ(r.grace_up_rate, 10u);
    EXPECT_EQ(r.grace_down_rate, 20u);

    const kiv_soap_config &c = Gateway().gatewaySoapConfig;
    const TestPki &pki = test_pki();
    EXPECT_STREQ(c.server_cert, pki.gw_server.c_str());
    EXPECT_STREQ(c.client_cert, pki.client_no_uid.c_str());
    EXPECT_STREQ(c.server_cert_pass, "s3cret-server");
    EXPECT_STREQ(c.client_cert_pass, "s3cret-client");
    EXPECT_STREQ(c.ca_cert, pki.ca1.c_str());
    EXPECT_EQ(c.ca_cert_path, nullptr) << "empty gives null";
    EXPECT_EQ(c.random_file, nullptr);
    EXPECT_STREQ(c.dh_file, pki.dh.c_str());
    EXPECT_STREQ(c.server_id, "kiv-gw");
    EXPECT_EQ(c.web_svc_port, GW_PORT);
    EXPECT_EQ(c.web_svc_backup_port, GW_PORT + 1);
    // The same three ports as in the driver's record above: driver and library must agree on where
    // redirected connections go.
    EXPECT_EQ(c.redirect_port, 8080);
    EXPECT_EQ(c.redirect_port_ssl, 8444);
    EXPECT_EQ(c.redirect_filter_port, 8081);
    EXPECT_STREQ(c.redirection_site, "http://portal.test/login");
    EXPECT_STREQ(c.guid, TEST_GUID);
    EXPECT_STREQ(c.web_proxy_address, "10.9.8.7");
    EXPECT_EQ(c.web_proxy_port, 3128);
    EXPECT_EQ(c.lookup_mac, &LookupMacByIp);
    EXPECT_EQ(c.log_message, &LogFromLibrary);
    EXPECT_EQ(c.lookup_orig_dest, &LookupRedirectEntry);

    EXPECT_STREQ(Gateway().soapServer, CFG_ENDPOINT);
    EXPECT_EQ(std::string(Gateway().installDir), dir);
    EXPECT_EQ(Gateway().dhcpNetwork, ParseIpAddress("192.168.100.0"));
    EXPECT_EQ(Gateway().dhcpPrefixLength, 24);
    EXPECT_EQ(Gateway().connectionShared, 1);
    // Both passwords contain "s3cret", so one search covers the two.
    EXPECT_EQ(log().find("s3cret"), std::string::npos) << "no password in the log";
}

/* IcsEnabled overrides the detection both ways: the rule below makes the
 * detection give 1 (the gateway's client network masqueraded), so an
 * override of 0 that were ignored would show. */
TEST_F(Settings, SharingOverrideAndDetection)
{
    ovdrv_config_record r;
    remove_value("IcsEnabled"); /* detection decides: this namespace has no ruleset */
    ASSERT_EQ(read(&r), 0);
    EXPECT_EQ(Gateway().connectionShared, 0);
    set_dword("IcsEnabled", 1);
    ASSERT_EQ(read(&r), 0);
    EXPECT_EQ(Gateway().connectionShared, 1);

    char nft[256] = {0};
    // What stands above needs neither root nor nft and has been checked by the time the rest is
    // skipped.
    if (geteuid() != 0 || pr_find_program("nft", nft, sizeof nft) != 0)
        GTEST_SKIP() << "the detection's rule needs root (a namespace of the test's own) and nft";
    std::string rules = dir + "/rules.nft";
    write_file(rules, "flush ruleset\ntable ip kivnat {\n  chain post {\n"
                      "    type nat hook postrouting priority 100;\n"
                      "    ip saddr 192.168.100.0/24 masquerade\n  }\n}\n");
    // Removes the rules however the test ends, also when an ASSERT returns early; it is declared
    // before the load so that a failed load is covered too.
    struct Flush {
        const char *nft;
        ~Flush() { run_program({nft, "flush", "ruleset"}); }
    } flush{nft};
    ASSERT_EQ(run_program({nft, "-f", rules.c_str()}), 0);
    // With detection giving 1, only the row with 0 tells an override from an ignored one; an
    // override of 1 against a detection of 0 was checked before the rule was loaded.
    struct {
        long ics; /* 99: no value */
        int shared;
    } const cases[] = {{99, 1}, {-1, 1}, {0, 0}, {1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ics);
        if (c.ics == 99)
            remove_value("IcsEnabled");
        else
            set_dword("IcsEnabled", c.ics);
        ASSERT_EQ(read(&r), 0);
        EXPECT_EQ(Gateway().connectionShared, c.shared);
    }
}

TEST_F(Settings, ListsAreBoundedToTheRecordAndMalformedItemsLeftOut)
{
    std::vector<std::string> whites;
    for (int i = 0; i < 12; i++) {
        // Twelve digits and the terminator; i = 11 gives "00000000000b".
        char m[13];
        snprintf(m, sizeof m, "0000000000%02x", i);
        whites.push_back(m);
    }
    whites.push_back("00112233445");   /* 11 characters */
    whites.push_back("0011223344556"); /* 13 */
    whites.push_back("00112233445g");  /* not hexadecimal */
    set_multi("WhiteMacs", whites);
    set_multi("PermittedSites", {std::string(300, 'a'), "b.test"});
    set_multi("UserCommands", {"nospace", "print 10.0.0.5"});
    ovdrv_config_record r;
    ASSERT_EQ(read(&r), 0) << log();
    // Of the 12 well-formed items the first 10 are kept in order, so the last one kept ends in 09.
    // The log's "2 items left out" counts the surplus 12 - 10, not the three malformed items.
    EXPECT_EQ(r.white_mac_count, 10u);
    EXPECT_EQ(r.white_macs[9][5], 9);
    EXPECT_EQ(r.site_count, 2u);
    // A name that is too long is cut to 255 characters and keeps its place, unlike a malformed
    // MAC, which is dropped; the item after it is read as usual.
    EXPECT_EQ(strlen(r.sites[0]), 255u);
    EXPECT_STREQ(r.sites[1], "b.test");
    ASSERT_EQ(r.command_count, 1u);
    EXPECT_STREQ(r.commands[0].name, "print");
    std::string l = log();
    EXPECT_NE(l.find("WhiteMacs: 2 items left out"), std::string::npos) << l;
    EXPECT_NE(l.find("PermittedSites: 1 items cut"), std::string::npos) << l;

    set_multi("Adapters", {std::string(40, 'n') + "-10.0.0.1-1", "noflag", "x-10.0.0.2"});
    ASSERT_EQ(read(&r), 0) << log();
    ASSERT_EQ(r.interface_count, 2u);
    EXPECT_EQ(strlen(r.interfaces[0].name), 35u);
    EXPECT_EQ(r.interfaces[0].external, 1u);
    EXPECT_STREQ(r.interfaces[1].name, "x");
    EXPECT_EQ(r.interfaces[1].external, 0u);
}

/* An empty item within a list value (a list pushed as "a.test;;b.test" by
 * an older gateway, or an installer's) is left out, and what follows it is
 * still read. */
TEST_F(Settings, EmptyItemsOfAListAreLeftOutNotTakenForItsEnd)
{
    {
        ConfigDbsReg store(KR_ROOT_MACHINE, KIV_REGISTRY_KEY);
        const char sites[] = "a.test\0\0b.test\0";
        // The literal is split because an octal escape takes up to three digits: "\0" directly
        // before "001122334455" would swallow two of its zeros, and before "66778899aabb" it would
        // become the character '6'.
        const char whites[] = "\0"
                              "001122334455\0\0"
                              "66778899aabb\0";
        const char commands[] = "print 10.0.0.5\0\0\0scan 10.0.0.6\0";
        const char adapters[] = "lan0-192.168.0.1-0\0\0wan0-62.1.2.3-1\0";
        // The - 1 leaves out the null the compiler adds: sites is 16 bytes long, and the 15 passed
        // end with the null of "b.test".
        ASSERT_TRUE(store.WriteMultiOption("", "PermittedSites", sites, sizeof sites - 1));
        ASSERT_TRUE(store.WriteMultiOption("", "WhiteMacs", whites, sizeof whites - 1));
        ASSERT_TRUE(store.WriteMultiOption("", "UserCommands", commands, sizeof commands - 1));
        ASSERT_TRUE(store.WriteMultiOption("", "Adapters", adapters, sizeof adapters - 1));
    }
    ovdrv_config_record r;
    ASSERT_EQ(read(&r), 0) << log();
    ASSERT_EQ(r.site_count, 2u);
    EXPECT_STREQ(r.sites[0], "a.test");
    EXPECT_STREQ(r.sites[1], "b.test");
    ASSERT_EQ(r.white_mac_count, 2u);
    EXPECT_EQ(r.white_macs[1][0], 0x66);
    ASSERT_EQ(r.command_count, 2u);
    EXPECT_STREQ(r.commands[1].name, "scan");
    ASSERT_EQ(r.interface_count, 2u);
    EXPECT_STREQ(r.interfaces[1].name, "wan0");
    // Empty items are passed over silently; they do not count as items that were left out.
    EXPECT_EQ(log().find("left out"), std::string::npos) << log();
}

TEST_F(Settings, DhcpNetStartTable)
{
    struct Case {
        const char *text;
        bool valid;
        uint32_t network;
        int prefix;
    } const cases[] = {
        {"192.168.10.0/24", true, 0xC0A80A00u, 24},
        {"10.0.0.0/8", true, 0x0A000000u, 8},
        {"192.168.10.1/24", false, 0, 0},
        {"192.168.10.0", false, 0, 0},
        {"192.168.10.0/", false, 0, 0},
        {"192.168.10.0/33", false, 0, 0},
        {"192.168.10.0/2x", false, 0, 0},
        {"192.168.10/24", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        set_sz("DhcpNetStart", c.text);
        ovdrv_config_record r;
        EXPECT_EQ(read(&r) == 0, c.valid);
        if (c.valid) {
            EXPECT_EQ(Gateway().dhcpNetwork, c.network);
            EXPECT_EQ(Gateway().dhcpPrefixLength, c.prefix);
        }
    }
}

TEST(ServiceText, MacTextsAndPrivateAddresses)
{
    uint8_t mac[6];
    EXPECT_EQ(ParseMacText("00-1a-2B-3c-4D-5e", mac), 0);
    const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    // "001a-2b-3c-4d-5e0" has the 17 characters of a valid text, so its separators' positions have
    // to be checked and not just its length.
    for (const char *bad : {"00-1a-2b-3c-4d-5", "00-1a-2b-3c-4d-5e-", "00-1a-2b-3c-4d-5g",
                            "001a-2b-3c-4d-5e0", "", "00:1a:2b:3c:4d:5e:"})
        EXPECT_EQ(ParseMacText(bad, mac), -1) << bad;
    EXPECT_EQ(ParseMacText("00:1a:2b:3c:4d:5e", mac), 0);
    EXPECT_EQ(ParseMacDigits("001A2b3c4d5e", mac), 0);
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    EXPECT_EQ(ParseMacDigits("001a2b3c4d5", mac), -1);

    struct {
        const char *address;
        int private_;
    } const addresses[] = {
        {"0.0.0.0", 1},        {"10.0.0.1", 1},        {"10.0.0.0", 0},       {"10.255.255.254", 1},
        {"10.255.255.255", 0}, {"172.16.0.1", 1},      {"172.31.255.254", 1}, {"172.32.0.1", 0},
        {"192.168.0.1", 1},    {"192.168.255.255", 0}, {"169.254.0.1", 1},    {"62.1.2.3", 0},
    };
    for (const auto &a : addresses) {
        in_addr x;
        inet_pton(AF_INET, a.address, &x);
        EXPECT_EQ(IsPrivateAddress(x.s_addr), a.private_) << a.address;
    }
    // The arguments are the high and low 32 bits of a byte count, rounded to the nearest megabyte:
    // 1.5 MB gives 2, one byte less than half a megabyte gives 0, and a high word of 1 is 4 GB, so
    // 4096.
    EXPECT_EQ(MegabytesOf(0, 1572864), 2u);
    EXPECT_EQ(MegabytesOf(0, 1048575), 1u);
    EXPECT_EQ(MegabytesOf(0, 524287), 0u);
    EXPECT_EQ(MegabytesOf(1, 0), 4096u);
}

} // namespace
} // namespace svctest
