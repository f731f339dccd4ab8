/*
 * sharing_test.cc - connection sharing with the real nft, in network
 * namespaces of the test's own (rulesets with and without a masquerade
 * rule), and with stand-in nft programs for the cases nft itself cannot
 * show: a missing program, one that prints no listing, and listings whose
 * statement falls across the reader's chunks.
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

class Sharing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char dir[] = "/tmp/sh_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        chmod(dir, 0755);
    }
    void TearDown() override
    {
        sh_set_nft_program(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    /* Writes a file of the test's directory; its path. */
    std::string write_file(const std::string &name, const std::string &text, mode_t mode)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    /* In a fresh namespace: loads the ruleset (unless empty) and reports
     * what sharing detection says there, as 10 + its result; 1 when nft
     * refused the ruleset. */
    int detect_with(const std::string &ruleset)
    {
        char nft[256];
        if (pr_find_program("nft", nft, sizeof nft) != 0)
            return -100;
        std::string file = write_file("rules.nft", ruleset, 0644);
        return run_in_new_netns([&] {
            if (!ruleset.empty() && run_program({nft, "-f", file.c_str()}) != 0)
                return 1;
            return 10 + sh_masquerade_active();
        });
    }
    std::string dir_;
};

bool have_nft()
{
    char nft[256];
    return pr_find_program("nft", nft, sizeof nft) == 0;
}

TEST_F(Sharing, MasqueradeRuleInNamespaceMeansShared)
{
    if (!have_nft())
        GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
    struct {
        const char *what;
        const char *ruleset;
        int result;
    } cases[] = {
        {"empty ruleset", "", 0},
        {"nat without masquerade",
         "table ip kivnat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority 100;\n"
         "    oifname \"lo\" snat to 10.9.9.9 comment \"{masquerade: later\"\n"
         "  }\n"
         "}\n",
         0},
        {"masquerade in an ip table",
         "table ip kivnat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority 100;\n"
         "    oifname \"lo\" masquerade\n"
         "  }\n"
         "}\n",
         1},
        {"masquerade with flags in an inet table",
         "table inet kivnat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority 100;\n"
         "    oifname \"lo\" masquerade random,persistent\n"
         "  }\n"
         "}\n",
         1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detect_with(c.ruleset), 10 + c.result) << c.what;
    /* the machine's own namespace is never changed: the rules went with
     * the children's namespaces */
}

TEST_F(Sharing, UnprivilegedCallerLearnsNothing)
{
    if (!have_nft())
        GTEST_SKIP() << "nft is not installed";
    int rc = run_in_new_netns([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 1;
        return 10 + sh_masquerade_active();
    });
    EXPECT_EQ(rc, 10 - 1);
}

TEST_F(Sharing, MissingOrSilentNftIsUnknown)
{
    sh_set_nft_program((dir_ + "/no-nft").c_str());
    EXPECT_EQ(sh_masquerade_active(), -1);
    sh_set_nft_program(write_file("silent", "#!/bin/sh\nexit 0\n", 0755).c_str());
    EXPECT_EQ(sh_masquerade_active(), -1) << "no listing is no answer";
    sh_set_nft_program(
        write_file("failing",
                   "#!/bin/sh\necho '{\"nftables\": [{\"masquerade\": null}]}'\nexit 1\n", 0755)
            .c_str());
    EXPECT_EQ(sh_masquerade_active(), -1) << "a failed run is no answer";
}

TEST_F(Sharing, StatementFoundWhereverTheListingSplits)
{
    /* from a file every read is full, so each offset puts the statement at
     * a known place against the reader's 8 KiB chunks: across the first
     * boundary, and far behind it */
    const std::string head = "{\"nftables\": [\"";
    std::vector<int> pads;
    for (int pad = 8150; pad <= 8230; pad++)
        pads.push_back(pad);
    pads.push_back(16400);
    pads.push_back(100000);
    for (int pad : pads) {
        std::string listing = head + std::string(pad, 'x') + "\"}, {\"masquerade\": null}]}";
        std::string path = write_file("listing", listing, 0644);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sh_scan_listing(fd), 1) << pad;
        close(fd);
    }
    struct {
        const char *what;
        std::string listing;
        int result;
    } cases[] = {
        {"no statement", head + std::string(100000, 'x') + "\"}]}", 0},
        {"statement name alone", head + "masquerade\", {\"masquerade\" : 1}]}", 0},
        {"not a listing", "{\"masquerade\": null}", -1},
        {"empty", "", -1},
    };
    for (const auto &c : cases) {
        std::string path = write_file("listing", c.listing, 0644);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sh_scan_listing(fd), c.result) << c.what;
        close(fd);
    }
    /* and through nft's own pipe */
    std::string script = "#!/bin/sh\nprintf '" + head +
                         "'\nhead -c 50000 /dev/zero | tr '\\0' x\n" +
                         "printf '\"}, {\"masquerade\": null}]}'\n";
    sh_set_nft_program(write_file("fake", script, 0755).c_str());
    EXPECT_EQ(sh_masquerade_active(), 1);
}

} // namespace
