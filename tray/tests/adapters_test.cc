/*
 * adapters_test.cc - the adapter choice: the list it offers, its rewrite of
 * Adapters and the configuration request it sends the driver.
 */
#include "tray/tests/tray_fixture.h"

#include "common/dhcpserver.h"
#include "platform/iphlp/tests/netns_child.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace traytest
{
namespace
{

// Two adapters in a driver table the test controls. Tests queue the dialog's answer, run
// OnNetworkConnections, then check the Adapters value and the requests the driver received.
class AdapterChoice : public TrayTest
{
  protected:
    void SetUp() override
    {
        TrayTest::SetUp();
        std::lock_guard<std::mutex> hold(driver.lock);
        // Both adapters are external here (last argument 1), so an internal one can come only from
        // the stored Adapters or from the user's choice.
        driver.iftab = {MakeIftab("eth0", "{G0}", "192.168.0.10", 1),
                        MakeIftab("eth1", "{G1}", "10.0.0.2", 1)};
    }
    std::vector<ovdrv_config_record> Configs()
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        return driver.configs;
    }
    /* The driver's eth0 (internal) and eth1 (external), with connection
     * names. */
    void WirelessAndUplink()
    {
        {
            std::lock_guard<std::mutex> hold(driver.lock);
            driver.iftab = {MakeIftab("eth0", "{G0}", "192.168.0.10", 0),
                            MakeIftab("eth1", "{G1}", "10.0.0.2", 1)};
        }
        SetConnectionName("{G0}", "Wireless");
        SetConnectionName("{G1}", "Uplink");
    }
    // Pairs each interface's name with its external flag. The second bound keeps an overlarge
    // interface_count from reading past the array.
    static std::vector<std::pair<std::string, uint32_t>> Items(const ovdrv_config_record &r)
    {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (uint32_t k = 0; k < r.interface_count && k < OVDRV_CFG_MAX_INTERFACES; k++)
            out.push_back({r.interfaces[k].name, r.interfaces[k].external});
        return out;
    }
};

TEST_F(AdapterChoice, StoredInternalAdapterIsSelectedAndKept)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    // The answer is queued first, because the dialog runs inside OnNetworkConnections.
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    std::vector<ui_record> lists = ui_record_of(UI_REC_LIST_DIALOG);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].lines,
              (std::vector<std::string>{"Wireless-192.168.0.10", "Uplink-10.0.0.2"}));
    EXPECT_EQ(lists[0].selected, 0);
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].sections, OVDRV_CFG_INTERFACES);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
}

TEST_F(AdapterChoice, ChoosingTheOtherLineSwapsTheFlags)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, 1);
    dialog->OnNetworkConnections();
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-1", "eth1-10.0.0.2-0"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 1}, {"eth1", 0}}));
}

// Nothing is stored, so both flags come from the driver's table as 1, and -1 picks no internal
// adapter.
TEST_F(AdapterChoice, NoInternalAndNoChoiceMakesAllExternal)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-1", "eth1-10.0.0.2-1"}));
    ASSERT_EQ(Configs().size(), 1u);
    EXPECT_EQ(Items(Configs()[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 1}, {"eth1", 1}}));
}

// {G0} gets no connection name, so eth0 drops out of Adapters although it was stored as the
// internal one.
TEST_F(AdapterChoice, AdapterWithoutConnectionNameIsLeftOut)
{
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_CANCEL, -1);
    dialog->OnNetworkConnections();
    /* the dialog rewrites Adapters as it opens, Cancel sends nothing */
    EXPECT_EQ(GetMulti("Adapters"), std::vector<std::string>{"eth1-10.0.0.2-1"});
    EXPECT_TRUE(Configs().empty());
}

// The 200 characters are cut to 127 in the displayed line, while the stored item uses the
// interface name eth0 and is unaffected. The connection name NDISWANIP removes eth1 from both.
TEST_F(AdapterChoice, LongNameIsCutAndDialUpAdapterIsLeftOut)
{
    SetConnectionName("{G0}", std::string(200, 'w').c_str());
    SetConnectionName("{G1}", "NDISWANIP");
    Open();
    ui_record_answer_list(UI_ID_CANCEL, -1);
    dialog->OnNetworkConnections();
    std::vector<ui_record> lists = ui_record_of(UI_REC_LIST_DIALOG);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].lines, std::vector<std::string>{std::string(127, 'w') + "-192.168.0.10"});
    EXPECT_EQ(GetMulti("Adapters"), std::vector<std::string>{"eth0-192.168.0.10-1"});
}

// The driver refuses the interface table, so the list is empty, but that must not wipe the stored
// items: OK leaves them and sends them as they are.
TEST_F(AdapterChoice, UnreadableTableKeepsTheStoredChoice)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_TRUE(ui_record_of(UI_REC_LIST_DIALOG)[0].lines.empty());
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
}

// 36 stored items meet a record with room for 32: e0 to e31 go out in order and e32 to e35 are
// left out. The table is refused so that the items come straight from the registry.
TEST_F(AdapterChoice, MoreThan32ItemsFillAtMost32RecordItems)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    std::vector<std::string> items;
    for (int k = 0; k < 36; k++)
        items.push_back("e" + std::to_string(k) + "-1.1.1.1-1");
    SetMulti(items);
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].interface_count, 32u);
    EXPECT_EQ(configs[0].white_mac_count, 0u) << "interface items ran past their array";
    EXPECT_STREQ(configs[0].interfaces[31].name, "e31");
}

// An item without dashes yields no name, address and flag to send. It stays in Adapters untouched,
// and the item after it is still sent.
TEST_F(AdapterChoice, ItemWithoutSeparatorsIsKeptButNotSent)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    SetMulti({"broken", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    ASSERT_EQ(Configs().size(), 1u);
    EXPECT_EQ(Items(Configs()[0]), (std::vector<std::pair<std::string, uint32_t>>{{"eth1", 1}}));
    EXPECT_EQ(GetMulti("Adapters"), (std::vector<std::string>{"broken", "eth1-10.0.0.2-1"}));
}

// With neither a table nor stored items, OK sends no request at all, not one with zero interfaces.
TEST_F(AdapterChoice, EmptyAdaptersSendsNothing)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_TRUE(Configs().empty());
}

/* Without connection sharing, OK goes on to the DHCP server: its
 * configuration rewritten for the chosen internal adapter (the driver told
 * of its virtual gateway), then the server restarted.  The command runs as
 * "tellurix n" does, in a child inside a network namespace of its own, so
 * that the routes of the virtual network never reach the machine's; the
 * DHCP server is a stand-in that notes its command line. */
struct DhcpCase {
    // Also the last part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char *name;
    int shared;     /* IsConnectionShared's answer */
    int icsEnabled; /* -1 missing */
    bool haveConf;  /* Program/dhcpd.conf exists */
    bool dhcp;      /* the DHCP steps run */
    const char *logged;
};

// GoogleTest finds this through the type's namespace and prints the case's name in its output in
// place of the raw bytes.
void PrintTo(const DhcpCase &c, std::ostream *os)
{
    *os << c.name;
}

// Sharing 0 runs the DHCP steps and 1 skips them. For -1 IcsEnabled decides the same way: 0 runs
// them, 1 skips them. In the last row the missing file makes the rewrite fail, yet the restart is
// still expected.
const DhcpCase dhcp_cases[] = {
    {"SharingOffRewritesAndRestarts", 0, -1, true, true, "Starting DHCP server"},
    {"SharingOnLeavesDhcpAlone", 1, -1, true, false, ""},
    {"UnknownSharingGoesByIcsEnabledOff", -1, 0, true, true, "Starting DHCP server"},
    {"UnknownSharingGoesByIcsEnabledOn", -1, 1, true, false, ""},
    {"FailedRewriteIsLoggedAndServerStillRestarts", 0, -1, false, true,
     "Failed to configure DHCP server: "},
};

class DhcpBranch : public AdapterChoice, public ::testing::WithParamInterface<DhcpCase>
{
};

TEST_P(DhcpBranch, OkWithoutSharingRewritesAndRestartsTheServer)
{
    const DhcpCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a network namespace)";
    WirelessAndUplink();
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    if (c.icsEnabled >= 0)
        SetDword("IcsEnabled", (uint32_t)c.icsEnabled);
    shared = c.shared;
    std::string log = LogToFile();
    std::string conf = installDir + "/Program/dhcpd.conf";
    ASSERT_EQ(mkdir((installDir + "/Program").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((installDir + "/Logs").c_str(), 0755), 0);
    const std::string old = "default-lease-time 600;\n";
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the child reads it.
    if (c.haveConf)
        std::ofstream(conf) << old;
    std::string server = installDir + "/dhcpd", noted = installDir + "/dhcpd.args";
    std::ofstream(server) << "#!/bin/sh\necho \"$@\" > '" << noted << "'\n";
    ASSERT_EQ(chmod(server.c_str(), 0755), 0);
    // Set before the child starts so that it inherits the variable, and removed before rc is
    // checked, since a failing ASSERT returns at once and would leave it to later tests.
    setenv(DHCP_PROGRAM_ENV, server.c_str(), 1);

    ui_record_answer_list(UI_ID_OK, -1);
    // false builds the tray without icon or monitor threads. Its destructor closes the log as the
    // lambda returns, before the parent reads the file. An unconfigured tray gives 1, which the
    // check on rc reports.
    int rc = run_in_new_netns([] {
        CTrayDlg tray(false);
        if (!tray.configured)
            return 1;
        tray.OnNetworkConnections();
        return 0;
    });
    unsetenv(DHCP_PROGRAM_ENV);
    ASSERT_EQ(rc, 0);

    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
    std::string text = ReadFile(log);
    if (c.logged[0] != 0) {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    if (c.dhcp) {
        EXPECT_TRUE(WaitFor([&] { return access(noted.c_str(), F_OK) == 0; }))
            << "the DHCP server was not restarted";
        EXPECT_NE(ReadFile(noted).find("-cf " + conf), std::string::npos) << ReadFile(noted);
        if (c.haveConf) {
            EXPECT_NE(ReadFile(conf).find("subnet 192.168.100.0"), std::string::npos)
                << ReadFile(conf);
            /* the virtual gateway of the internal adapter went to the driver too */
            EXPECT_EQ(configs.size(), 2u);
        }
    } else {
        // Both the start message and the failure message contain this text, so one search rules
        // out the two of them.
        EXPECT_EQ(text.find("DHCP server"), std::string::npos) << text;
        EXPECT_EQ(configs.size(), 1u);
        EXPECT_EQ(ReadFile(conf), old);
    }
}

/* An operator's tray (not root) may neither rewrite the DHCP server's
 * configuration (root's file) nor run the server (root's port): the
 * adapters still go to the registry and the driver, and the gateway
 * service is asked, through its control, to rewrite and restart; a service
 * that cannot be asked is logged.  With sharing on nothing is asked. */
TEST_F(AdapterChoice, OperatorsTrayHasTheServiceRewriteAndRestart)
{
    WirelessAndUplink();
    SetMulti({"eth0-192.168.0.10-1", "eth1-10.0.0.2-0"});
    std::string log = LogToFile();
    std::string conf = installDir + "/Program/dhcpd.conf";
    ASSERT_EQ(mkdir((installDir + "/Program").c_str(), 0755), 0);
    const std::string old = "default-lease-time 600;\n";
    std::ofstream(conf) << old;
    // Takes the operator's path even when the test runs as root. The tray then starts no server
    // itself, so this test needs no network namespace.
    runsDhcp = false;
    shared = 0;
    Open();
    ui_record_answer_list(UI_ID_OK, 0); /* eth0 the wireless connection */
    dialog->OnNetworkConnections();
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u) << "the tray told the driver of virtual gateways itself";
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
    EXPECT_EQ(controlsSent, std::vector<std::string>{"Tellurixsvc 128"});
    EXPECT_EQ(ReadFile(conf), old) << "the tray rewrote the configuration itself";
    EXPECT_EQ(ReadFile(log).find("DHCP server"), std::string::npos) << ReadFile(log);

    // In the second run the request to the service fails. The log held no DHCP text before, so the
    // message found below is from this run.
    sendResult = 0;
    sendMessage = "The service has not been started.";
    ui_record_answer_list(UI_ID_OK, 0);
    dialog->OnNetworkConnections();
    EXPECT_NE(ReadFile(log).find("Failed to configure DHCP server: the gateway service could "
                                 "not be asked: The service has not been started."),
              std::string::npos)
        << ReadFile(log);

    // Cleared so that an entry found afterwards could come only from the run with sharing on.
    controlsSent.clear();
    shared = 1;
    ui_record_answer_list(UI_ID_OK, 0);
    dialog->OnNetworkConnections();
    EXPECT_TRUE(controlsSent.empty());
    EXPECT_EQ(ReadFile(conf), old);
}

// Runs DhcpBranch once per row; the row's name ends the test's name, so a filter can pick a single
// row.
INSTANTIATE_TEST_SUITE_P(Table, DhcpBranch, ::testing::ValuesIn(dhcp_cases),
                         [](const ::testing::TestParamInfo<DhcpCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace traytest
