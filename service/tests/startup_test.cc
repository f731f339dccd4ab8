/*
 * startup_test.cc - StartGateway in this process, made to fail at each of
 * its steps in turn: every case checks that the failed start-up left
 * nothing behind (no thread, no descriptor, no named timer or event, no
 * library context, no link to the driver, nothing kept of the driver's
 * configuration, the gateway's state empty), and the next case's start-up
 * getting as far as its own step shows that a failed one can be taken
 * again.
 *
 * The configuration server runs in a child process (this process's
 * library is the gateway's); a SoapServer that names a port nobody listens
 * on makes the Start call fail.
 */
#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "platform/ctldev/ctldev.h"
#include "platform/sync/sync.h"
#include "service/kivsvc.h"
#include "service/tests/gateway_fixture.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace svctest
{
namespace
{

#define UNANSWERED_ENDPOINT "https://127.0.0.1:8446/ZEB1" /* nobody listens */

std::set<std::string> entries(const char *path)
{
    std::set<std::string> out;
    DIR *d = opendir(path);
    if (!d)
        return out;
    int own = dirfd(d);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            out.insert(e->d_name);
    closedir(d);
    return out;
}

std::string listing(const std::set<std::string> &s)
{
    std::string out;
    for (const std::string &e : s)
        out += e + " -> " + [&] {
            char target[256] = "";
            ssize_t n = readlink(("/proc/self/fd/" + e).c_str(), target, sizeof target - 1);
            return std::string(target, n > 0 ? (size_t)n : 0);
        }() + "\n";
    return out;
}

/* No object of the name in the segment: a timer's name is free for an
 * event, and an event cannot be opened. */
bool NameFree(const char *name, bool timer)
{
    if (!timer)
        return SyncOpenEvent(name) == nullptr;
    SyncHandle probe = SyncCreateEvent(name, true, false);
    if (!probe)
        return false;
    SyncClose(probe);
    return true;
}

pid_t configServer = -1;

struct Case {
    int code;      /* the step that fails */
    bool shared;   /* connection sharing on (no routing, no DHCP server) */
    bool answered; /* the Start call goes through */
};

class StartUnwinds : public GatewayTest
{
  public:
    StartUnwinds() { withConfigServer = false; }

    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        test_pki(); /* made here, before the child is forked */
        configServer = fork();
        if (configServer == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            start_config_server();
            for (;;)
                pause();
        }
    }
    static void TearDownTestSuite()
    {
        if (configServer > 0) {
            kill(configServer, SIGKILL);
            waitpid(configServer, nullptr, 0);
        }
    }

    void SetUp() override
    {
        GatewayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        full_settings();
        set_multi("Adapters", {"lan0-192.168.1.1-0"});
        ASSERT_TRUE(start_driver({"--iface", "lan0=192.168.1.1/24"}));
    }
    void TearDown() override
    {
        SetStartFault(0);
        GatewayTest::TearDown();
    }

    void Configure(const Case &c)
    {
        set_dword("IcsEnabled", c.shared ? 1 : 0);
        set_sz("SoapServer", c.answered ? CFG_ENDPOINT : UNANSWERED_ENDPOINT);
    }

    /* The start-up with the case's failure; its exit code. */
    int Run(const Case &c)
    {
        Configure(c);
        SetStartFault(c.code);
        int code = StartGateway();
        SetStartFault(0);
        return code;
    }

    void ExpectNothingLeft(const Case &c)
    {
        const GatewayRuntime &rt = gatewayRuntime;
        EXPECT_EQ(kiv_soap_initialized(), 0) << "the library is still set up";
        EXPECT_FALSE(ctldev_is_open()) << "the driver link is open";
        ovdrv_config_record kept;
        EXPECT_EQ(HeldDriverConfig(&kept), -1) << "the driver's configuration is still kept";
        EXPECT_EQ(GlobalConfigDbs, nullptr);
        EXPECT_EQ(rt.startTimer.load(), nullptr);
        EXPECT_EQ(rt.helloTimer.load(), nullptr);
        EXPECT_EQ(rt.logTimer.load(), nullptr);
        EXPECT_EQ(rt.stopProxyEvent.load(), nullptr);
        EXPECT_EQ(rt.proxyAddress.load(), nullptr);
        EXPECT_EQ(rt.proxyPort.load(), 0);
        for (const char *timer : {"OvStartTimer", "OvHelloTimer", "OvLogTimer"})
            EXPECT_TRUE(NameFree(timer, true)) << timer;
        EXPECT_TRUE(NameFree("KIVStopProxy", false));
        EXPECT_EQ(Gateway().moduleGuid[0], 0);
        EXPECT_EQ(Gateway().soapServer[0], 0);
        EXPECT_EQ(Gateway().gatewaySoapConfig.roles, 0);
        bool threadsGone = eventually([&] { return entries("/proc/self/task") == threads; }, 10);
        EXPECT_TRUE(threadsGone) << entries("/proc/self/task").size() << " threads, "
                                 << threads.size() << " before";
        std::set<std::string> fds = entries("/proc/self/fd");
        EXPECT_EQ(fds, descriptors) << "now:\n"
                                    << listing(fds) << "before:\n"
                                    << listing(descriptors);
        if (!c.shared) {
            int dhcpd = atoi(read_file(dir + "/Program/dhcpd.pid").c_str());
            EXPECT_FALSE(dhcpd > 0 && kill(dhcpd, 0) == 0) << "a DHCP server runs";
        }
    }

    /* Every case once, unchecked: what the first start-up opens for the
     * life of the process (the sync segment, the TLS library) is opened
     * before the counts are taken. */
    void WarmUp(const std::vector<Case> &cases)
    {
        for (const Case &c : cases)
            Run(c);
        threads = entries("/proc/self/task");
        descriptors = entries("/proc/self/fd");
    }

    void RunTable(const std::vector<Case> &cases)
    {
        WarmUp(cases);
        for (const Case &c : cases) {
            SCOPED_TRACE("failing step's exit code " + std::to_string(c.code));
            EXPECT_EQ(Run(c), c.code) << log();
            ExpectNothingLeft(c);
        }
    }

    std::set<std::string> threads, descriptors;
};

TEST_F(StartUnwinds, EachFailedStepLeavesNothingBehind)
{
    RunTable({
        {KIV_EXIT_STORE, true, true},
        {KIV_EXIT_PROXY_BLOCK, true, true},
        {KIV_EXIT_SETTINGS, true, true},
        {KIV_EXIT_DRIVER_CONFIG, true, true},
        {KIV_EXIT_SOAP_INIT, true, true},
        {KIV_EXIT_STOP_PROXY_EVENT, true, true},
        {KIV_EXIT_NO_GUID, true, true},
        {KIV_EXIT_LOG_TIMER, true, true},
        {KIV_EXIT_MACHINE, true, true},
        {KIV_EXIT_ADAPTERS, true, true},
        {KIV_EXIT_START_TIMER, true, false},
        {KIV_EXIT_HELLO_TIMER, true, true},
    });
}

/* Sharing off: the routing service's request, then the DHCP server, the
 * last steps that can fail, after a Start that went through or not. */
TEST_F(StartUnwinds, FailedClientNetworksLeaveNothingBehind)
{
    const char *program = getenv("KIV_DHCPD_PROGRAM");
    if (access(program ? program : "/usr/sbin/dhcpd", X_OK) != 0)
        GTEST_SKIP() << "the DHCP server program is not installed";
    ASSERT_EQ(system("ip link add vg type veth peer name vgp && ip addr add 192.168.1.1/24 dev vg "
                     "&& ip link set vg up && ip link set vgp up"),
              0);
    write_file(dir + "/Program/dhcpd.conf", "default-lease-time 600;\nmax-lease-time 7200;\n");
    RunTable({
        {KIV_EXIT_ROUTING_REQUEST, false, true},
        {KIV_EXIT_ROUTING_NAME, false, false},
        {KIV_EXIT_ROUTING_MESSAGE, false, true},
        {KIV_EXIT_DHCP_CONFIG, false, false},
        {KIV_EXIT_DHCP_START, false, true},
        {KIV_EXIT_DHCP_START, false, false},
    });
    EXPECT_EQ(system("ip link del vg"), 0);
}

/* A real failure, not an injected one: the main server's port is taken.
 * The library's own unwinding and the service's meet. */
TEST_F(StartUnwinds, BindFailureLeavesNothingBehind)
{
    Case c = {0, true, true};
    WarmUp({{KIV_EXIT_STOP_PROXY_EVENT, true, true}});
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(GW_PORT);
    ASSERT_EQ(bind(held, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    set_dword("WebSvcBackupPort", GW_PORT);
    threads = entries("/proc/self/task");
    descriptors = entries("/proc/self/fd");
    EXPECT_EQ(Run(c), KIV_EXIT_SOAP_INIT);
    EXPECT_NE(log().find("Bind failure - probably KIV ports are already occupied"),
              std::string::npos)
        << log();
    ExpectNothingLeft(c);
    close(held);
}

/* The state's seal is checked, not only stated: a write once the threads
 * may read it ends the process. */
TEST(GatewayStateSeal, WriteAfterTheSealAborts)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ResetGateway();
    snprintf(WritableGateway()->soapServer, sizeof GatewayState::soapServer, "%s", CFG_ENDPOINT);
    SealGateway();
    EXPECT_STREQ(Gateway().soapServer, CFG_ENDPOINT);
    EXPECT_DEATH(WritableGateway()->boundPort = 1, "the gateway's state written after start-up");
    ResetGateway();
    EXPECT_EQ(Gateway().soapServer[0], 0);
    WritableGateway()->boundPort = 1; /* unsealed again */
    ResetGateway();
}

} // namespace
} // namespace svctest
