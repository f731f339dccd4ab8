/*
 * lifecycle_test.cc - the gateway service as a real process: start-up
 * against settings written as an installer writes them, its exit codes
 * and texts, Adapters filled from the driver, the Start call, the stop
 * sequence at SIGTERM and the life under the service manager.
 */
#include "common/driverctl.h"
#include "common/service.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "service/tests/gateway_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace svctest
{
namespace
{

// Counts the lines that end in the given text, either as a whole or after a blank. With
// "mm/dd/yyyy hh:mm:ss Tellurix service stopped." in the log, "Tellurix service stopped." counts 1
// and "Tellurix service stopped" without the full stop counts 0, so a text and a longer one that
// begins with it are told apart.
int count_lines(const std::string &text, const std::string &line)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        /* the time stamp "mm/dd/yyyy hh:mm:ss " comes first */
        if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0 &&
            (l.size() == line.size() || l[l.size() - line.size() - 1] == ' '))
            n++;
        // A last line without a line end has been counted by now; a text that ends in one leaves
        // the loop through its condition.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return n;
}

std::vector<ovdrv_session_entry> sessions()
{
    std::vector<ovdrv_session_entry> out;
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_SESSIONS, &table, &length) != 0)
        return out;
    // Only whole entries are taken, so bytes left over at the end are ignored. GetKernelTable's
    // buffer is the caller's to free.
    for (uint32_t off = 0; off + sizeof(ovdrv_session_entry) <= length;
         off += sizeof(ovdrv_session_entry)) {
        ovdrv_session_entry e;
        memcpy(&e, (char *)table + off, sizeof e);
        out.push_back(e);
    }
    free(table);
    return out;
}

/* A socket of the test holding a port, so that a gateway cannot bind it. */
int hold_port(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    /* a gateway of an earlier test may have left the port's connections
     * in TIME_WAIT; a listener still keeps every other from the port */
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Adds nothing to the fixture; the class gives its tests a suite name and the cases below the type
// that their change functions take.
class StartUp : public GatewayTest
{
};

// Each case restores the full settings, applies its change, runs a real gateway to its end and
// compares exit code and log. The codes seen here are 3 for settings, 12 for the GUID file, 4 for
// the driver and 5 for the server key.
TEST_F(StartUp, InvalidSettingsEndStartUpWithTheirCodeAndText)
{
    const std::string invalid = "Tellurix service stopped: invalid registry settings";
    struct Case {
        const char *what;
        std::function<void(StartUp *)> change;
        int code;
        std::string text;        /* a line of the log */
        std::string notText;     /* a line the log must not hold */
        std::string values = ""; /* code 3: the values the failure text names */
    };
    std::vector<Case> cases = {
        {"SoapServer missing", [](StartUp *t) { t->remove_value("SoapServer"); }, 3, "", "",
         "SoapServer"},
        {"SoapServer without a host", [](StartUp *t) { t->set_sz("SoapServer", "https:///ZEB1"); },
         3, "", "", "SoapServer"},
        {"InstallDir empty", [](StartUp *t) { t->set_sz("InstallDir", ""); }, 3, "", "",
         "InstallDir"},
        {"RedirectionSite empty", [](StartUp *t) { t->set_sz("RedirectionSite", ""); }, 3, "", "",
         "RedirectionSite"},
        {"RedirectPort 0", [](StartUp *t) { t->set_dword("RedirectPort", 0); }, 3, "", "",
         "RedirectPort"},
        {"RedirectPortSSL missing", [](StartUp *t) { t->remove_value("RedirectPortSSL"); }, 3, "",
         "", "RedirectPortSSL"},
        {"RedirectFilterPort 0", [](StartUp *t) { t->set_dword("RedirectFilterPort", 0); }, 3, "",
         "", "RedirectFilterPort"},
        {"Flags missing", [](StartUp *t) { t->remove_value("Flags"); }, 3, "", "", "Flags"},
        {"Flags -1", [](StartUp *t) { t->set_dword("Flags", -1); }, 3, "", "", "Flags"},
        {"ServerCert of the wrong type", [](StartUp *t) { t->set_dword("ServerCert", 1); }, 3, "",
         "", "ServerCert"},
        {"DhcpNetStart with host bits",
         [](StartUp *t) { t->set_sz("DhcpNetStart", "192.168.10.1/24"); }, 3,
         "192.168.10.1 is an invalid network address", "", "DhcpNetStart"},
        {"DhcpNetStart without a prefix",
         [](StartUp *t) { t->set_sz("DhcpNetStart", "192.168.10.0"); }, 3, "",
         "192.168.10.0 is an invalid network address", "DhcpNetStart"},
        {"DhcpNetStart missing", [](StartUp *t) { t->remove_value("DhcpNetStart"); }, 3, "", "",
         "DhcpNetStart"},
        {"GUID file missing", [](StartUp *t) { unlink((t->dir + "/Program/guid.txt").c_str()); },
         12, "Failed to retreive GUID of the Tellurix module", ""},
        {"GUID file empty", [](StartUp *t) { write_file(t->dir + "/Program/guid.txt", " \n"); }, 12,
         "Failed to retreive GUID of the Tellurix module", ""},
        {"no driver", [](StartUp *t) { t->driver.stop(); }, 4,
         "Failed to load Tellurix initial configuration", ""},
        {"server key unreadable", [](StartUp *t) { t->set_sz("ServerCert", "/nonexistent.pem"); },
         5, "", ""},
        {"RedirectionSite with a line end",
         [](StartUp *t) { t->set_sz("RedirectionSite", "http://portal.test/\r\nSet-Cookie: x=1"); },
         3, "RedirectionSite holds a control character", "", "RedirectionSite"},
        {"RedirectionSite too long for its bound",
         [](StartUp *t) {
             // Nineteen characters followed by KIV_REDIRECTION_SITE_MAX more put the value over
             // the bound whatever that number is.
             t->set_sz("RedirectionSite",
                       "http://portal.test/" + std::string(KIV_REDIRECTION_SITE_MAX, 'p'));
         },
         3, "", "", "RedirectionSite"},
        {"SoapServer with an escape",
         [](StartUp *t) { t->set_sz("SoapServer", CFG_ENDPOINT "\x1b[2J"); }, 3,
         "SoapServer holds a control character", "", "SoapServer"},
        {"WebProxyAddress with a line end",
         [](StartUp *t) { t->set_sz("WebProxyAddress", "proxy.test\nHost: evil"); }, 3, "", "",
         "WebProxyAddress"},
        {"two values",
         [](StartUp *t) {
             // Flags is changed first but stands last in the expected text: the list of names does
             // not follow the order in which the values were changed.
             t->remove_value("Flags");
             t->set_dword("RedirectPort", 0);
         },
         3, "", "", "RedirectPort, Flags"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One dir serves every case, so what the case before changed is put back: the settings,
        // the GUID file and an empty start for the log, without which the counts below would add
        // up over the cases.
        full_settings();
        remove_value("WebProxyAddress"); /* a case's own, not the next one's */
        write_file(dir + "/Program/guid.txt", std::string(TEST_GUID) + "\n");
        unlink(logFile.c_str());
        ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
        // The driver is already running here, since the case "no driver" stops it in its change;
        // the gateway starts after the change because it is the start-up that must meet it.
        c.change(this);
        ASSERT_TRUE(start_gateway());
        EXPECT_EQ(wait_gateway(), c.code) << log();
        std::string l = log();
        EXPECT_EQ(count_lines(l, "Tellurix service started"), 1) << l;
        if (!c.text.empty()) {
            EXPECT_EQ(count_lines(l, c.text), 1) << l;
        }
        if (!c.notText.empty()) {
            EXPECT_EQ(count_lines(l, c.notText), 0) << l;
        }
        // The match runs to the line's end, so a further name in the list fails it: "RedirectPort,
        // Flags" does not pass for "RedirectPort".
        if (c.code == 3) {
            EXPECT_EQ(count_lines(l, invalid + ": " + c.values), 1) << l;
        }
        // The list of calls is cleared in SetUp, not for each case, so 0 means that no case up to
        // this one reached the Start call.
        EXPECT_EQ(received().count("Start"), 0);
        if (std::string(c.what) == "GUID file missing") {
            EXPECT_NE(l.find("Failed to retreive GUID of the Tellurix module from file: " + dir +
                             "/Program/guid.txt"),
                      std::string::npos)
                << l;
        }
        driver.stop();
    }
}

TEST_F(StartUp, HelpPrintsTheUsageAndStartsNothing)
{
    full_settings();
    for (const char *arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        std::string out = dir + "/help.out";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Only standard output goes to the file, so a usage text on standard error would fail
            // the test.
            dup2(o, 1);
            execl(KIVSVC_PATH, KIVSVC_PATH, arg, (char *)nullptr);
            _exit(127);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string text = read_file(out);
        EXPECT_EQ(text.rfind("usage: kivsvc", 0), 0u) << text;
        EXPECT_NE(text.find("--help"), std::string::npos);
        EXPECT_EQ(log().find("Tellurix service started"), std::string::npos) << log();
    }
}

TEST_F(StartUp, SecondGatewayEndsBeforeItTouchesTheDriver)
{
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    // start_gateway overwrites gateway, so the first process's number is kept here and put back
    // below; the second one is waited for in between. Without it neither wait_gateway nor TearDown
    // would reach the first.
    pid_t first = gateway;
    ASSERT_TRUE(start_gateway());
    EXPECT_EQ(wait_gateway(), 1);
    EXPECT_NE(read_file(dir + "/kivsvc.out")
                  .find("the gateway service runs already (process " + std::to_string(first) + ")"),
              std::string::npos)
        << read_file(dir + "/kivsvc.out");
    /* the second never reached its start-up (its first step logs this) */
    std::string l = log();
    EXPECT_EQ(l.find("Tellurix service started"), l.rfind("Tellurix service started")) << l;
    gateway = first;
    EXPECT_TRUE(gateway_serving());
    kill(first, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
}

/* The white MACs the driver holds, as text. */
std::string driver_white_macs()
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_WHITE_MACS, &table, &length) != 0)
        return "(unreadable)";
    std::string out;
    for (uint32_t i = 0; i + sizeof(ovdrv_mac_entry) <= length; i += sizeof(ovdrv_mac_entry)) {
        const uint8_t *m = (const uint8_t *)table + i;
        char text[16];
        snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x ", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
        out += text;
    }
    free(table);
    return out;
}

/* A member of the operator group (nobody with the group daemon) who may
 * read the settings and use the driver, but not take the instance lock
 * (root's), cannot tell that a gateway runs: it is refused before it
 * opens the control device, and the tray's bypass and the running
 * gateway's configuration stay as they are. */
TEST_F(StartUp, OperatorsSecondGatewayLeavesTheDriverAlone)
{
    struct group *daemon = getgrnam("daemon");
    if (daemon == nullptr)
        GTEST_SKIP() << "needs the group daemon";
    // Copied at once, as getgrnam returns storage that a later call may overwrite.
    const gid_t group = daemon->gr_gid;
    setenv("KIV_OPERATOR_GROUP", "daemon", 1);
    full_settings();
    // mkdtemp makes the directory with mode 0700, in which the other user could not reach the
    // settings, the lock or the control device.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(kr_apply_modes(KR_ROOT_MACHINE, ""), KR_OK);
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    // Hands the control device to the group, so that the untouched driver at the end is owed to
    // the refusal and not to the device's owner.
    ASSERT_EQ(chown((dir + "/control").c_str(), 0, group), 0);
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    const pid_t first = gateway;
    // Taken while the driver holds the first gateway's configuration and before WhiteMacs is
    // stored; compared again after the second run.
    const std::string macs = driver_white_macs();
    /* what a second start-up would send: another white MAC, the
     * filtering on */
    set_multi("WhiteMacs", {"02aabbccddee"});
    ASSERT_EQ(kr_apply_modes(KR_ROOT_MACHINE, ""), KR_OK);
    // The variable is called off for the filtering: 1 switches the bypass on. driver.stop()
    // returns 4 at the end while it is still on, and 0 in the next test, where a gateway's start
    // has undone it.
    uint32_t off = 1;
    ASSERT_EQ(DriverIoctl(OVDRV_CTL_BYPASS, &off, sizeof off, nullptr, nullptr), 0);

    const std::string out = dir + "/second.out";
    pid_t second = fork();
    if (second == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(o, 2);
        gid_t groups[] = {group};
        // The groups and the group id need root's rights to change, so setuid comes last. 101
        // keeps a failure here apart from the expected 1 and from 127 for a failed execl.
        if (setgroups(1, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(101);
        execl(KIVSVC_PATH, KIVSVC_PATH, "console", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(second, 0);
    gateway = second;
    EXPECT_EQ(wait_gateway(), 1) << read_file(out);
    gateway = first;
    EXPECT_NE(read_file(out).find("kivsvc: cannot take the gateway service's instance lock " + dir +
                                  "/scm/kivsvc.instance (Access is denied.)"),
              std::string::npos)
        << read_file(out);
    EXPECT_EQ(driver_white_macs(), macs) << "the second one configured the driver";
    std::string l = log();
    EXPECT_EQ(l.find("Tellurix service started"), l.rfind("Tellurix service started")) << l;
    EXPECT_TRUE(gateway_serving());
    kill(first, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
    EXPECT_EQ(driver.stop(), 4) << "the tray's bypass was undone";
    // The environment belongs to the process, so the group would otherwise carry over into later
    // tests.
    unsetenv("KIV_OPERATOR_GROUP");
}

/* A tray's Stop switches the filtering off once the service has gone; a
 * gateway started again by anyone else filters from its start on. */
TEST_F(StartUp, AStartedGatewayFiltersThoughAStopHadOpenedTheGate)
{
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    // No gateway runs yet, so this bypass is what the start-up has to undo. The later SIGTERM ends
    // the gateway in the normal way and must not switch it on again, which driver.stop() would
    // report.
    uint32_t off = 1;
    ASSERT_EQ(DriverIoctl(OVDRV_CTL_BYPASS, &off, sizeof off, nullptr, nullptr), 0);
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    kill(gateway, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
    EXPECT_EQ(driver.stop(), 0) << "the driver still let every packet pass";
}

TEST_F(StartUp, PortsAlreadyTakenEndStartUpWithTheBindText)
{
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    // Both the main port 9443 and the backup port 9444 are held, so neither port in the settings
    // is free to bind.
    int a = hold_port(GW_PORT), b = hold_port(GW_PORT + 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(start_gateway());
    // 5 is also the code for an unreadable server key in the cases above; the bind text in the log
    // is what tells this failure apart.
    EXPECT_EQ(wait_gateway(), 5);
    close(a);
    close(b);
    EXPECT_NE(log().find("Tellurix service stopped: Bind failure - probably KIV ports are "
                         "already occupied "),
              std::string::npos)
        << log();
}

TEST_F(StartUp, AdaptersAreFilledFromTheDriverWhenEmpty)
{
    struct Case {
        const char *what;
        std::vector<std::string> ifaces; /* of the driver host */
        std::string adapters;            /* the value written, one item a line */
        std::vector<std::pair<const char *, uint32_t>> external;
    };
    const std::vector<Case> cases = {
        {"a private and a public address",
         {"--iface", "lan0=192.168.0.1/24", "--iface", "wan0=62.1.2.3/24"},
         "lan0-192.168.0.1-0\nwan0-62.1.2.3-1\n",
         {{"lan0", 0}, {"wan0", 1}}},
        {"no public address: the host part decides",
         {"--iface", "lan0=10.0.0.1/24", "--iface", "lan1=10.0.0.7/24"},
         "lan0-10.0.0.1-0\nlan1-10.0.0.7-1\n",
         {{"lan0", 0}, {"lan1", 1}}},
        {"a single adapter is internal",
         {"--iface", "wan0=80.1.2.3/24"},
         "wan0-80.1.2.3-0\n",
         {{"wan0", 0}}},
        {"adapters without an address are left out",
         {"--iface", "lan0=192.168.0.1/24", "--iface", "off0=0.0.0.0/0", "--external",
          "wan0=62.1.2.3/24"},
         "lan0-192.168.0.1-0\nwan0-62.1.2.3-1\n",
         {{"lan0", 0}, {"wan0", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        full_settings();
        // full_settings leaves Adapters alone, so the value filled in by the case before would
        // otherwise be taken as stored and used as it stands.
        remove_value("Adapters");
        ASSERT_TRUE(start_driver(c.ifaces));
        ASSERT_TRUE(start_gateway());
        ASSERT_TRUE(gateway_serving()) << log();
        EXPECT_EQ(get("Adapters"), c.adapters);
        for (const auto &e : c.external) {
            ovdrv_iftab_entry entry;
            ASSERT_TRUE(dhcptest::iftab_entry(e.first, &entry)) << e.first;
            EXPECT_EQ(entry.external, e.second) << e.first;
        }
        kill(gateway, SIGTERM);
        EXPECT_EQ(wait_gateway(), 0);
        driver.stop();
    }
}

TEST_F(StartUp, StoredAdaptersAreUsedAsTheyStand)
{
    full_settings();
    // The flags are the reverse of what filling would choose, the private address external and the
    // public one internal, so a start-up that worked them out anew would be noticed.
    set_multi("Adapters", {"lan0-192.168.0.1-1", "wan0-62.1.2.3-0"});
    ASSERT_TRUE(start_driver({"--iface", "lan0=192.168.0.1/24", "--iface", "wan0=62.1.2.3/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ovdrv_iftab_entry lan, wan;
    ASSERT_TRUE(dhcptest::iftab_entry("lan0", &lan));
    ASSERT_TRUE(dhcptest::iftab_entry("wan0", &wan));
    EXPECT_EQ(lan.external, 1u);
    EXPECT_EQ(wan.external, 0u);
    EXPECT_EQ(get("Adapters"), "lan0-192.168.0.1-1\nwan0-62.1.2.3-0\n");
}

TEST_F(StartUp, StartCarriesTheMachineAdaptersAndBoundPort)
{
    full_settings();
    set_multi("Adapters", {"lan0-192.168.0.1-0", "wan0-62.1.2.3-1"});
    ASSERT_TRUE(start_driver({"--iface", "lan0=192.168.0.1/24", "--external", "wan0=62.1.2.3/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(eventually([] { return received().count("Start") == 1; })) << log();
    std::string start = received().snapshot()[0];
    EXPECT_NE(start.find("guid=" TEST_GUID " version=14 machine=Linux "), std::string::npos)
        << start;
    // Each adapter is name, address, MAC and external flag, closed by a semicolon. The port is the
    // main one, GW_PORT, and not the backup 9444.
    EXPECT_NE(start.find(" of RAM port=9443 adapters=2 "
                         "lan0 192.168.0.1 02-00-00-00-00-e9 0;wan0 62.1.2.3 02-00-00-00-00-ea 1;"),
              std::string::npos)
        << start;
    EXPECT_EQ(get("Network"), "\n"); /* cleared at start */
    // No line is expected for a result of 0; the next test looks for the one that 7 gives.
    EXPECT_EQ(count_lines(log(), "Start command return code: 0"), 0);
}

TEST_F(StartUp, StartAnsweredWithAnErrorIsLoggedAndTheGatewayRuns)
{
    // Set before the gateway starts, which may ask at once; SetUp has put 0 back for each test.
    received().answer_start(7);
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    EXPECT_TRUE(eventually([this] { return count_lines(log(), "Start command return code: 7"); }))
        << log();
}

TEST_F(StartUp, ConnectionSharingClearsEveryVirtualGateway)
{
    full_settings(); /* IcsEnabled 1 */
    set_multi("Adapters", {"lan0-10.0.0.1-0", "wan0-62.1.2.3-1"});
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24", "--external", "wan0=62.1.2.3/24"}));
    /* a virtual gateway left from an earlier run */
    ovdrv_config_record *r = (ovdrv_config_record *)calloc(1, sizeof *r);
    r->sections = OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES;
    r->interface_count = 1;
    strcpy(r->interfaces[0].name, "lan0");
    // ParseIpAddress gives host order, while the record holds network order. The mask is
    // 255.255.255.0.
    r->interfaces[0].gateway = htonl(ParseIpAddress("192.168.100.1"));
    r->interfaces[0].gateway_mask = htonl(0xFFFFFF00u);
    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    uint32_t n = sizeof *r;
    ASSERT_EQ(DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, r, &n), 0);
    free(r);
    ovdrv_iftab_entry lan;
    ASSERT_TRUE(dhcptest::iftab_entry("lan0", &lan));
    // Proves that the left-over gateway is in the driver; otherwise the 0 after the start would
    // say nothing.
    ASSERT_NE(lan.gateway, 0u);

    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_TRUE(dhcptest::iftab_entry("lan0", &lan));
    EXPECT_EQ(lan.gateway, 0u);
    EXPECT_EQ(lan.gateway_mask, 0u);
    EXPECT_FALSE(dhcptest::exists(dir + "/Program/dhcpd.pid"));
}

class Stop : public GatewayTest
{
};

TEST_F(Stop, SigtermRunsTheStopSequenceOnce)
{
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_EQ(open_session("alice", 5), 0);
    ASSERT_EQ(open_session("bob", 6), 0);
    ASSERT_EQ(sessions().size(), 2u);
    /* the tray's DHCP control, while the machine shares its connection
     * (no DHCP server of the gateway's): noted, nothing else; the queued
     * signal does not end the console run */
    union sigval control;
    control.sival_int = SERVICE_CONTROL_DHCP_RESTART;
    // sigqueue instead of kill, because the control's number travels as the signal's value.
    ASSERT_EQ(sigqueue(gateway, scm_control_signal(), control), 0);
    EXPECT_TRUE(eventually([&] {
        return log().find("runs no DHCP server: nothing done") != std::string::npos;
    })) << log();

    kill(gateway, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
    std::string l = log();
    EXPECT_EQ(count_lines(l, "Tellurix service stopped."), 1) << l;
    EXPECT_EQ(count_lines(l, "Tellurix service stopped"), 0) << l;
    // The driver host outlives the gateway, so the table can still be read and shows that the stop
    // closed alice's and bob's sessions.
    EXPECT_EQ(sessions().size(), 0u);
    EXPECT_EQ(received().count("Stop guid=" TEST_GUID), 1);
}

/* With sharing off the gateway runs the routing service (forwarding on in
 * its namespace) and the DHCP server for its client network, and stops the
 * server at the end. */
TEST_F(Stop, SharingOffRunsAndStopsTheDhcpServer)
{
    const char *program = getenv("KIV_DHCPD_PROGRAM");
    if (access(program ? program : "/usr/sbin/dhcpd", X_OK) != 0)
        GTEST_SKIP() << "the DHCP server program is not installed";
    full_settings();
    set_dword("IcsEnabled", 0);
    set_multi("Adapters", {"lan0-192.168.1.1-0"});
    ASSERT_EQ(system("ip link add vg type veth peer name vgp && ip addr add 192.168.1.1/24 dev vg "
                     "&& ip link set vg up && ip link set vgp up"),
              0);
    write_file(dir + "/Program/dhcpd.conf", "default-lease-time 600;\nmax-lease-time 7200;\n");
    // Forwarding is off beforehand, so the 1 read below is the gateway's doing.
    write_file("/proc/sys/net/ipv4/ip_forward", "0\n");
    ASSERT_TRUE(start_driver({"--iface", "lan0=192.168.1.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    std::string pidFile = dir + "/Program/dhcpd.pid";
    ASSERT_TRUE(eventually([&] { return atoi(read_file(pidFile).c_str()) > 0; })) << log();
    int pid = atoi(read_file(pidFile).c_str());
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_NE(read_file(dir + "/Program/dhcpd.conf").find("subnet 192.168.100.0"),
              std::string::npos);

    /* the tray's control (an operator's Network connections): the
     * configuration rewritten (a new file), the server restarted */
    struct stat before;
    // A new file in the old one's place has another inode number; rewriting in place would keep
    // it.
    ASSERT_EQ(stat((dir + "/Program/dhcpd.conf").c_str(), &before), 0);
    union sigval control;
    control.sival_int = SERVICE_CONTROL_DHCP_RESTART;
    ASSERT_EQ(sigqueue(gateway, scm_control_signal(), control), 0);
    // The pid file may for a moment be empty or still name the old server, so the new number has
    // to be above 0, different from pid and that of a living process. kill with signal 0 only
    // tests for the last.
    auto restarted = [&] {
        int now = atoi(read_file(pidFile).c_str());
        return now > 0 && now != pid && kill(now, 0) == 0;
    };
    EXPECT_TRUE(eventually(restarted)) << log();
    EXPECT_NE(log().find("Rewriting the DHCP server configuration and restarting the server, as "
                         "the tray asked"),
              std::string::npos)
        << log();
    struct stat after;
    ASSERT_EQ(stat((dir + "/Program/dhcpd.conf").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the configuration was not rewritten";
    EXPECT_EQ(kill(pid, 0), -1) << "the old server still runs";
    // Read again, so the last check follows the restarted server and not the one already gone.
    pid = atoi(read_file(pidFile).c_str());

    kill(gateway, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "dhcpd still runs";
    EXPECT_EQ(system("ip link del vg"), 0);
}

// Runs the service through the manager instead of as a child of the test, so gateway stays -1 and
// the fixture's own TearDown has no process to kill.
class UnderManager : public GatewayTest
{
  protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function only, so it
        // has to be asked about here.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(kivreg({"set", "SYSTEM/Services/Tellurixsvc", "Program", "sz", KIVSVC_PATH}), 0);
        SetServiceControlWait([](uint32_t) {});
    }
    void TearDown() override
    {
        /* a service a failed test left running goes with the test */
        scm_service_status s;
        // Done before the base TearDown, which stops the driver and removes the registry and the
        // manager's directory that this needs.
        if (status(&s) && s.currentState != SCM_STATE_STOPPED) {
            control(0);
            eventually([&] { return status(&s) && s.currentState == SCM_STATE_STOPPED; });
        }
        SetServiceControlWait(nullptr);
        GatewayTest::TearDown();
    }
    // False when any step fails; the chain stops at the first failure and s is then not to be
    // relied on. Handles start as null, so only those opened are closed, the service before its
    // manager.
    bool status(scm_service_status *s)
    {
        scm_handle *m = nullptr, *svc = nullptr;
        bool ok = scm_open_manager(SCM_MANAGER_CONNECT, &m) == SCM_OK &&
                  scm_open_service(m, "Tellurixsvc", SCM_SERVICE_QUERY_STATUS, &svc) == SCM_OK &&
                  scm_query_status(svc, s) == SCM_OK;
        if (svc)
            scm_close_handle(svc);
        if (m)
            scm_close_handle(m);
        return ok;
    }
    // 1 starts and 0 stops the service; the tests expect a return of 1 for a request that went
    // through.
    uint32_t control(int start)
    {
        char message[SERVICE_MESSAGE_SIZE] = "";
        ServiceControlRequest r = {start, 0, (char *)"Tellurixsvc", message, 0};
        return RunServiceControl(&r);
    }
};

TEST_F(UnderManager, RunsUntilStoppedAndReportsEachState)
{
    full_settings();
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_EQ(control(1), 1u);
    scm_service_status s;
    EXPECT_TRUE(eventually([&] { return status(&s) && s.currentState == SCM_STATE_RUNNING; }))
        << log();
    EXPECT_EQ(s.controlsAccepted, (uint32_t)(SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN));
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_EQ(open_session("alice", 5), 0);

    ASSERT_EQ(control(0), 1u);
    EXPECT_TRUE(eventually([&] { return status(&s) && s.currentState == SCM_STATE_STOPPED; }));
    EXPECT_EQ(s.win32ExitCode, 0u);
    EXPECT_EQ(count_lines(log(), "Tellurix service stopped."), 1) << log();
    EXPECT_EQ(sessions().size(), 0u);
    EXPECT_EQ(received().count("Stop"), 1);
}

TEST_F(UnderManager, FailedStartUpReportsItsCodeAsServiceSpecific)
{
    full_settings();
    remove_value("Flags");
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_EQ(control(1), 1u);
    scm_service_status s;
    // STOPPED alone would also fit a service that has not begun, so the wait asks for a non-zero
    // code as well.
    ASSERT_TRUE(eventually([&] {
        return status(&s) && s.currentState == SCM_STATE_STOPPED && s.win32ExitCode != 0;
    })) << log();
    // This code refers the caller to serviceExitCode, where the 3 stands that a console run
    // returns as its exit status.
    EXPECT_EQ(s.win32ExitCode, (uint32_t)SCM_ERR_SERVICE_SPECIFIC);
    EXPECT_EQ(s.serviceExitCode, 3u);
    EXPECT_EQ(count_lines(log(), "Tellurix service stopped: invalid registry settings: Flags"), 1);
}

} // namespace
} // namespace svctest

namespace svctest
{
namespace
{

/* The served requests through the real gateway over TLS, as the
 * configuration server makes them. */
TEST_F(StartUp, ServedRequestsReachTheDriverThroughTheGateway)
{
    full_settings();
    set_sz("WebProxyAddress", ""); /* no web filtering proxy */
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    char buffer[KIV_FAULT_TEXT_SIZE] = "";
    char *message = buffer;
    int result = -1;
    // The return value tells whether the call got through, result what the gateway answered. 0x101
    // asks for the flag 0x100 too, which must be missing in the driver's entry because no proxy is
    // set.
    ASSERT_EQ(kiv_new_session_ver14(GW_ENDPOINT, TEST_GUID, "02-11-22-33-44-0A", "10.0.0.10",
                                    "Zoë-€-漢", 600, 1000, 2000, 0, 0, 0, 0, 0x101, &result,
                                    &message),
              0)
        << buffer;
    EXPECT_EQ(result, 0);
    std::vector<ovdrv_session_entry> s = sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ip, htonl(ParseIpAddress("10.0.0.10")));
    EXPECT_EQ(s[0].mac[5], 0x0a);
    EXPECT_EQ(s[0].flags & 0x100u, 0u) << "web filtering needs a proxy";
    // strnlen stops at 32, so a name that fills the field without a terminator is not read past
    // its end. The name here is 12 bytes of UTF-8, with characters of one, two and three bytes,
    // and has to reach the driver unchanged.
    EXPECT_EQ(std::string(s[0].user_name, strnlen(s[0].user_name, 32)), "Zoë-€-漢");

    int users = -1;
    ASSERT_EQ(kiv_get_num_users(GW_ENDPOINT, TEST_GUID, &users, &result, &message), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(users, 1);
    // A foreign GUID is no failed call: it returns 0, and the refusal is in result, 2 here.
    ASSERT_EQ(kiv_get_num_users(GW_ENDPOINT, "another-gateway", &users, &result, &message), 0);
    EXPECT_EQ(result, 2);
    // 300 does not fit into one byte of an address; again the call itself returns 0 and result,
    // here 1, carries the error.
    ASSERT_EQ(kiv_new_session_ver14(GW_ENDPOINT, TEST_GUID, "02-11-22-33-44-0B", "10.0.0.300", "x",
                                    600, 0, 0, 0, 0, 0, 0, 0, &result, &message),
              0);
    EXPECT_EQ(result, 1) << "an address that does not parse";
    char *info = nullptr;
    ASSERT_EQ(kiv_get_info(GW_ENDPOINT, 1, &info, &result, &message), 0);
    EXPECT_STREQ(info, TEST_GUID);
}

} // namespace
} // namespace svctest
