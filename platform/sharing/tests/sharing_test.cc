/*
 * sharing_test.cc - connection sharing with the real nft, in network
 * namespaces of the test's own: a table of rulesets (containers' and
 * virtual machines' masquerading, the gateway's own, rules for other
 * interfaces or families) judged against one gateway's client networks and
 * external interfaces; and listings from files and stand-in nft programs
 * for what nft itself cannot show: a missing program, one that prints no
 * listing, damaged or hostile listings.
 */
#include "platform/iphlp/tests/netns_child.h"
#include "platform/proc/proc.h"
#include "platform/sharing/sharing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Gives each test a temporary directory for its rulesets, listings and scripts, and two ways to a
// verdict. detect_with loads rules with the real nft in a fresh network namespace and asks
// sh_masquerade_active there; scan_text feeds a listing straight to sh_scan_listing and needs no
// nft. Tests that put their own program in nft's place rely on TearDown to take it out again.
class Sharing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/sh_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // mkdtemp creates the directory with mode 0700; this lets other users reach the files in
        // it.
        chmod(dir, 0755);
    }
    void TearDown() override
    {
        // The override is global to the process: left set, it would send later tests to a program
        // in a directory that is about to be removed.
        sh_set_nft_program(nullptr);
        // With an error_code, a failed removal is ignored instead of thrown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    /* Writes a file of the test's directory; its path. */
    std::string write_file(const std::string &name, const std::string &text, mode_t mode)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement. That matters
        // for scripts, as Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    /* In a fresh namespace, with the gateway's external address on lo:
     * loads the ruleset (unless empty) and reports what sharing detection
     * says there for the scope, as 10 + its result; 1 when nft refused
     * the ruleset, 2 when the address could not be added. */
    int detect_with(const std::string &ruleset, const sh_scope *scope)
    {
        char nft[256];
        if (pr_find_program("nft", nft, sizeof nft) != 0)
            return -100;
        std::string file = write_file("rules.nft", ruleset, 0644);
        const char *ip = ip_program();
        return run_in_new_netns([&] {
            // The address must be on lo before detection runs, because the scope's external
            // address is turned into an interface name by looking at what the interfaces hold at
            // that moment.
            if (ip == nullptr || run_program({ip, "addr", "add", "10.99.0.2/32", "dev", "lo"}) != 0)
                return 2;
            if (!ruleset.empty() && run_program({nft, "-f", file.c_str()}) != 0)
                return 1;
            // Gives 9 for unknown, 10 for not shared and 11 for shared, all clear of the setup
            // codes 1 and 2.
            return 10 + sh_masquerade_active(scope);
        });
    }
    /* sh_scan_listing of a listing given as text. */
    int scan_text(const std::string &listing, const sh_scope *scope)
    {
        std::string path = write_file("listing", listing, 0644);
        int fd = open(path.c_str(), O_RDONLY);
        // -100 lies outside the scan's own -1, 0 and 1, so a file that cannot be opened is not
        // taken for a verdict.
        if (fd < 0)
            return -100;
        int r = sh_scan_listing(fd, scope);
        close(fd);
        return r;
    }
    static const char *ip_program()
    {
        // The first executable candidate wins and PATH is not consulted. The result points to a
        // string literal, so it outlives the loop.
        for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(p, X_OK) == 0)
                return p;
        return nullptr;
    }
    std::string dir_;
};

// Uses the same lookup as sh_masquerade_active without an override, so a test that is not skipped
// will find nft there too.
bool have_nft()
{
    char nft[256];
    return pr_find_program("nft", nft, sizeof nft) == 0;
}

/* One gateway: the virtual client network 192.168.100.0/24, an internal
 * interface on 192.168.1.0/24; external interfaces eth0 by name and the
 * one holding 10.99.0.2 (lo in the test's namespace) by address. */
const sh_network kClients[] = {{0xC0A86400u, 0xFFFFFF00u}, {0xC0A80101u, 0xFFFFFF00u}};
const char *const kExternalNames[] = {"eth0"};
const uint32_t kExternalAddresses[] = {0x0A630002u};
const sh_scope kGateway = {kClients, 2, kExternalNames, 1, kExternalAddresses, 1};

// Wraps the rules in a postrouting chain beside two named sets: clients covers both of the
// gateway's client networks, others overlaps neither. A rule can thus name @clients or @others in
// any family that takes ip saddr.
std::string nat(const std::string &family, const std::string &rules)
{
    return "table " + family +
           " kivnat {\n"
           "  set clients { type ipv4_addr; flags interval; elements = { 192.168.0.0/16 } }\n"
           "  set others { type ipv4_addr; flags interval; elements = { 172.16.0.0/12 } }\n"
           "  chain post {\n"
           "    type nat hook postrouting priority 100;\n" +
           rules + "\n  }\n}\n";
}

TEST_F(Sharing, OnlyMasqueradeOfTheClientsOutOfAnExternalInterfaceCounts)
{
    if (!have_nft())
        GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
    struct {
        const char *what;
        std::string ruleset;
        int result;
    } cases[] = {
        {"empty ruleset", "", 0},
        {"nat without masquerade",
         nat("ip", "oifname \"eth0\" snat to 10.9.9.9 comment \"{masquerade: later\""), 0},
        {"container bridge", nat("ip", "ip saddr 172.17.0.0/16 oifname != \"docker0\" masquerade"),
         0},
        {"virtual machines' network",
         nat("ip", "ip saddr 192.168.122.0/24 ip daddr != 192.168.122.0/24 masquerade"), 0},
        {"container networks by named set", nat("inet", "ip saddr @others masquerade"), 0},
        {"masquerade with no match", nat("inet", "masquerade random,persistent"), 1},
        {"out of the external interface", nat("ip", "oifname \"eth0\" masquerade"), 1},
        {"out of the interface of the external address", nat("ip", "oif \"lo\" masquerade"), 1},
        {"from the client network", nat("ip", "ip saddr 192.168.100.0/24 masquerade"), 1},
        {"from a range holding a client",
         nat("ip", "ip saddr 192.168.1.10-192.168.1.20 masquerade"), 1},
        {"from the clients by named set, out of a wildcard",
         nat("inet", "ip saddr @clients oifname { \"wl*\", \"eth*\" } masquerade"), 1},
        {"out of an interface that is not external", nat("ip", "oifname \"lan9\" masquerade"), 0},
        {"out of anything but the external ones",
         nat("ip", "oifname != { \"eth0\", \"lo\" } masquerade"), 0},
        {"everything but the clients", nat("ip", "ip saddr != 192.168.0.0/16 masquerade"), 0},
        {"everything but one network", nat("ip", "ip saddr != 192.168.1.0/24 masquerade"), 1},
        {"coming in from outside only", nat("ip", "iifname \"eth0\" masquerade"), 0},
        {"coming in from the clients' side", nat("ip", "iifname \"lan0\" masquerade"), 1},
        {"IPv6 table", nat("ip6", "oifname \"eth0\" masquerade"), 0},
        {"IPv6 match in an inet table", nat("inet", "ip6 saddr fd00::/8 masquerade"), 0},
    };
    // Each case gets a namespace of its own, so rulesets do not pile up. Comparing with 10 added
    // makes a ruleset that nft refused show up as 1, not as a wrong verdict.
    for (const auto &c : cases)
        EXPECT_EQ(detect_with(c.ruleset, &kGateway), 10 + c.result) << c.what;
    /* the machine's own namespace is never changed: the rules went with
     * the children's namespaces */
}

TEST_F(Sharing, WhatTheCallerDoesNotKnowRulesNothingOut)
{
    if (!have_nft())
        GTEST_SKIP() << "nft is not installed";
    // With neither names nor addresses the judge's list of externals stays empty, and then
    // interface matches exclude nothing, not even lan9.
    const sh_scope clients_only = {kClients, 2, nullptr, 0, nullptr, 0};
    EXPECT_EQ(detect_with(nat("ip", "oifname \"lan9\" masquerade"), &clients_only), 11)
        << "no external interface known";
    EXPECT_EQ(detect_with(nat("ip", "ip saddr 172.17.0.0/16 masquerade"), nullptr), 11)
        << "no scope at all";
    EXPECT_EQ(detect_with(nat("ip", "ip saddr 172.17.0.0/16 masquerade"), &clients_only), 10);
}

TEST_F(Sharing, UnprivilegedCallerLearnsNothing)
{
    if (!have_nft())
        GTEST_SKIP() << "nft is not installed";
    int rc = run_in_new_netns([] {
        // The group goes first, since after setuid the process may no longer change it. A failed
        // drop returns 1, which the expected 9 cannot be confused with.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 1;
        return 10 + sh_masquerade_active(&kGateway);
    });
    EXPECT_EQ(rc, 10 - 1);
}

TEST_F(Sharing, MissingOrSilentNftIsUnknown)
{
    // The setter copies the path into its own string, so passing c_str() of a temporary is fine
    // here and below.
    sh_set_nft_program((dir_ + "/no-nft").c_str());
    EXPECT_EQ(sh_masquerade_active(&kGateway), -1);
    sh_set_nft_program(write_file("silent", "#!/bin/sh\nexit 0\n", 0755).c_str());
    EXPECT_EQ(sh_masquerade_active(&kGateway), -1) << "no listing is no answer";
    // This listing parses and by itself would be judged 0, as its statement is in no rule; it is
    // the exit status 1 that turns the answer into -1.
    sh_set_nft_program(
        write_file("failing",
                   "#!/bin/sh\necho '{\"nftables\": [{\"masquerade\": null}]}'\nexit 1\n", 0755)
            .c_str());
    EXPECT_EQ(sh_masquerade_active(&kGateway), -1) << "a failed run is no answer";
}

TEST_F(Sharing, ListingsAreJudgedByTheirRulesNeverByTheirText)
{
    // Has no match at all, so nothing can rule it out: wherever a case places it in a well-formed
    // listing, the result is 1.
    const std::string rule = "{\"rule\": {\"family\": \"ip\", \"table\": \"t\", \"chain\": \"c\", "
                             "\"expr\": [{\"masquerade\": null}]}}";
    // The escaped quotes put the statement's exact spelling inside a string, while expr holds just
    // an accept. A search of the raw text would be fooled; the parsed tree is not.
    const std::string quoted = "{\"rule\": {\"family\": \"ip\", \"table\": \"t\", \"chain\": "
                               "\"c\", \"comment\": \"{\\\"masquerade\\\": 1}\", \"expr\": "
                               "[{\"accept\": null}]}}";
    // The -1 cases fail in the parser or for want of an "nftables" array, while 0 needs a listing
    // that was read completely. The @missing case gives 1 because a set that cannot be looked up
    // excludes nothing.
    struct {
        const char *what;
        std::string listing;
        int result;
    } cases[] = {
        {"a rule behind a long comment",
         "{\"nftables\": [{\"table\": {\"comment\": \"" + std::string(100000, 'x') + "\"}}, " +
             rule + "]}",
         1},
        {"the statement only in a comment", "{\"nftables\": [" + quoted + "]}", 0},
        {"a statement outside any rule", "{\"nftables\": [{\"masquerade\": null}]}", 0},
        {"escapes and numbers",
         "{\"nftables\": [{\"metainfo\": {\"v\": -1.5e3, \"s\": \"\\u00e9\\n\\\\\"}}, " + rule +
             "]}",
         1},
        {"saddr from an unknown set counts",
         "{\"nftables\": [{\"rule\": {\"family\": \"ip\", \"table\": \"t\", \"expr\": [{\"match\": "
         "{\"op\": \"==\", \"left\": {\"payload\": {\"protocol\": \"ip\", \"field\": \"saddr\"}}, "
         "\"right\": \"@missing\"}}, {\"masquerade\": null}]}}]}",
         1},
        {"not a listing", "{\"masquerade\": null}", -1},
        {"empty", "", -1},
        {"cut short", "{\"nftables\": [" + rule, -1},
        {"text after the listing", "{\"nftables\": [" + rule + "]} x", -1},
        {"nested beyond reason", "{\"nftables\": " + std::string(100000, '[') + "]}", -1},
        {"a bad escape", "{\"nftables\": [\"\\q\"]}", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scan_text(c.listing, &kGateway), c.result) << c.what;
    /* and through nft's own pipe */
    std::string script = "#!/bin/sh\nprintf '{\"nftables\": [{\"table\": {\"comment\": \"'\n"
                         "head -c 50000 /dev/zero | tr '\\0' x\n"
                         "printf '\"}}, " +
                         rule + "]}'\n";
    // The script writes its listing in several pieces, so a single read may not return all of it.
    // The rule is pasted into a single-quoted printf format and must therefore stay free of single
    // quotes, percent signs and backslashes.
    sh_set_nft_program(write_file("fake", script, 0755).c_str());
    EXPECT_EQ(sh_masquerade_active(&kGateway), 1);
}

} // namespace
