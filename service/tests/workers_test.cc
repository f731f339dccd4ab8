/*
 * workers_test.cc - the gateway's conversation with the configuration
 * server over time: Start retried until it goes through, hellos with the
 * users' usage, a pushed configuration reaching registry, driver and
 * library, and the proxy thread when no direct configuration comes.  The
 * intervals run 20 times faster (KIV_SVC_TIME_DIVISOR) unless a test says.
 */
#include "common/driverctl.h"
#include "platform/sync/sync.h"
#include "service/tests/gateway_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace svctest
{
namespace
{

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* A TCP relay on a port of its own to the configuration server that closes
 * the first `refuse` connections at once, so that the gateway's calls
 * through it fail; made held, the connections after those wait at the
 * relay until open() (or its end). */
class FlakyRelay
{
  public:
    FlakyRelay(int port, int target, int refuse, bool held = false)
        : target(target), refuse(refuse), gate(std::make_shared<Gate>())
    {
        gate->open = !held;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(port);
        if (bind(listener, (sockaddr *)&a, sizeof a) != 0 || listen(listener, 16) != 0)
            return;
        thread = std::thread([this] { run(); });
    }
    ~FlakyRelay()
    {
        open();
        stop = true;
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        close(listener);
    }
    std::atomic<int> accepted{0};
    void open()
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
        gate->opened.notify_all();
    }

  private:
    static sockaddr_in address(int port)
    {
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run()
    {
        while (!stop) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            if (++accepted <= refuse) {
                close(c);
                continue;
            }
            std::thread([gate = gate, to = target, c] { pump(gate, to, c); }).detach();
        }
    }
    /* the pumps outlive the relay: what they use of it is theirs */
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    static void pump(std::shared_ptr<Gate> gate, int target, int c)
    {
        {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->opened.wait(hold, [&] { return gate->open; });
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(target);
        if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            char buffer[16384];
            while (poll(p, 2, 10000) > 0) {
                int from = (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
                ssize_t n = read(p[from].fd, buffer, sizeof buffer);
                if (n <= 0 || write(p[1 - from].fd, buffer, (size_t)n) != n)
                    break;
            }
        }
        close(s);
        close(c);
    }
    int listener = -1, target, refuse;
    std::shared_ptr<Gate> gate;
    std::atomic<bool> stop{false};
    std::thread thread;
};

class Workers : public GatewayTest
{
  public:
    void SetUp() override
    {
        GatewayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("KIV_SVC_TIME_DIVISOR", "20", 1);
        full_settings();
        /* the tray's events, as it creates them before the service starts */
        for (const char *name : {"KIVsvcup", "KIVsvcdown", "KIVHelloSuccess", "KIVHelloFail",
                                 "KIVConnectFail", "KIVConfig"}) {
            SyncHandle h = SyncCreateEvent(name, true, false);
            ASSERT_NE(h, nullptr) << name;
            events[name] = h;
        }
    }
    void TearDown() override
    {
        for (auto &e : events)
            SyncClose(e.second);
        unsetenv("KIV_SVC_TIME_DIVISOR");
        GatewayTest::TearDown();
    }
    bool isSet(const char *name) { return SyncWait(events[name], 0) == SYNC_WAIT_OBJECT_0; }
    std::vector<std::string> hellos()
    {
        std::vector<std::string> out;
        for (const std::string &c : received().snapshot())
            if (c.compare(0, 6, "Hello ") == 0)
                out.push_back(c);
        return out;
    }
    std::map<std::string, SyncHandle> events;
};

TEST_F(Workers, StartFailingThreeTimesIsRetriedUntilAccepted)
{
    FlakyRelay relay(8501, CFG_PORT, 3, true);
    set_sz("SoapServer", "https://127.0.0.1:8501/ZEB1");
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    /* the fourth try waits at the relay, however long the start took */
    ASSERT_TRUE(eventually([&] { return relay.accepted.load() == 4; })) << log();
    EXPECT_FALSE(isSet("KIVsvcup")) << "set only once Start went through";
    relay.open();
    ASSERT_TRUE(eventually([] { return received().count("Start") == 1; })) << log();
    EXPECT_EQ(count_of(log(), "Failed to invoke remote procedure - Start: "), 3) << log();
    EXPECT_EQ(count_of(log(), "Scheduling another try."), 3);
    EXPECT_TRUE(eventually([&] { return isSet("KIVsvcup") && isSet("KIVHelloSuccess"); }));
    /* and hellos follow, one hello interval after the accepted Start */
    EXPECT_TRUE(eventually([&] { return hellos().size() >= 1; })) << log();
}

/* A tray that starts while the gateway runs shows what the service
 * announced last: the service's events outlive their moment (no tray held
 * them), and a failed hello clears the success before it. */
TEST_F(Workers, AnnouncementsWaitForATrayThatStartsLater)
{
    for (auto &e : events)
        SyncClose(e.second);
    events.clear(); /* no tray runs */
    auto relay = std::make_unique<FlakyRelay>(8502, CFG_PORT, 0);
    set_sz("SoapServer", "https://127.0.0.1:8502/ZEB1");
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_TRUE(eventually([&] { return hellos().size() >= 1; })) << log();
    auto set = [](const char *name) {
        SyncHandle h = SyncOpenEvent(name); /* as the tray finds it */
        bool on = h != nullptr && SyncWait(h, 0) == SYNC_WAIT_OBJECT_0;
        SyncClose(h);
        return on;
    };
    EXPECT_TRUE(set("KIVsvcup")) << "the announcement was lost";
    EXPECT_TRUE(set("KIVHelloSuccess"));
    EXPECT_FALSE(set("KIVHelloFail"));

    relay.reset(); /* the configuration server cannot be reached any more */
    EXPECT_TRUE(eventually([&] { return set("KIVHelloFail"); })) << log();
    EXPECT_FALSE(set("KIVHelloSuccess")) << "an older success stands beside the failure";
}

TEST_F(Workers, HellosCarryTheUsersUsageAtTheInterval)
{
    set_dword("Flags", 0);
    set_dword("ConfigVersion", 5);
    set_dword("KivState", 0);
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    /* after start-up: its configuration (the mode word) empties the tables */
    ASSERT_EQ(open_session("alice", 5, 2, 7), 0);
    ASSERT_EQ(open_session("bob", 6), 0);
    size_t before = hellos().size();
    ASSERT_TRUE(eventually([&] { return hellos().size() >= before + 2; })) << log();
    std::string h = hellos().back();
    EXPECT_EQ(h, "Hello guid=" TEST_GUID " version=5 interval=60 state=0 names=bob;alice; "
                 "macs=02-11-22-33-44-06;02-11-22-33-44-05; ips=10.0.0.6;10.0.0.5; up=0;2; "
                 "down=0;7;"); /* in the driver's table order */
    EXPECT_TRUE(isSet("KIVHelloSuccess"));
}

TEST_F(Workers, HelloWithoutSessionsCarriesEmptyListsAndStateOne)
{
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(eventually([&] { return hellos().size() >= 1; })) << log();
    EXPECT_EQ(hellos()[0], "Hello guid=" TEST_GUID " version=0 interval=60 state=1 names= "
                           "macs= ips= up= down=");
}

struct Pushed {
    int result = -1;
    int rc = -1;
    std::string fault;
};

Pushed push(const char *white, const char *sites, const char *names, const char *addresses,
            int interval, const char *site, const char *proxy, int proxyPort,
            const char *network = "net-a")
{
    Pushed p;
    char buffer[KIV_FAULT_TEXT_SIZE] = "";
    char *message = buffer;
    p.rc = kiv_config_ver14(GW_ENDPOINT, TEST_GUID, 7, network, white, "0011223344ff", sites, names,
                            addresses, interval, site, 4, 600, "", "", "", proxy, proxyPort, "", 60,
                            10, 20, &p.result, &message);
    p.fault = buffer;
    return p;
}

TEST_F(Workers, PushedConfigurationReachesRegistryDriverAndLibrary)
{
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    Pushed p = push("001122334455;66778899AABB;", "10.1.1.1;portal.test", "print;scan",
                    "10.0.0.5;10.0.0.6", 30, "http://portal2.test/x", "10.9.8.7", 3128);
    ASSERT_EQ(p.rc, 0) << p.fault;
    EXPECT_EQ(p.result, 0);

    EXPECT_EQ(get("ConfigVersion"), "7\n");
    EXPECT_EQ(get("Network"), "net-a\n");
    EXPECT_EQ(get("WhiteMacs"), "001122334455\n66778899AABB\n");
    EXPECT_EQ(get("BlackMacs"), "0011223344ff\n");
    EXPECT_EQ(get("PermittedSites"), "10.1.1.1\nportal.test\n");
    EXPECT_EQ(get("UserCommands"), "print 10.0.0.5\nscan 10.0.0.6\n");
    EXPECT_EQ(get("Flags"), "4\n");
    EXPECT_EQ(get("IdleTimeout"), "600\n");
    EXPECT_EQ(get("GracePeriod"), "60\n");
    EXPECT_EQ(get("DefaultUpload"), "10\n");
    EXPECT_EQ(get("DefaultDownload"), "20\n");
    EXPECT_EQ(get("RedirectionSite"), "http://portal2.test/x\n");
    EXPECT_EQ(get("WebProxyAddress"), "10.9.8.7\n");
    EXPECT_EQ(get("WebProxyPort"), "3128\n");

    void *table = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_WHITE_MACS, &table, &length), 0);
    EXPECT_EQ(length, 2 * sizeof(ovdrv_mac_entry));
    free(table);
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_WHITE_SITES, &table, &length), 0);
    EXPECT_EQ(length, sizeof(ovdrv_site_entry)); /* the name; the address is a white address */
    free(table);
    ASSERT_EQ(GetKernelTable(OVDRV_TAB_WHITE_IPS, &table, &length), 0);
    bool found = false;
    for (uint32_t off = 0; off + sizeof(ovdrv_ip_entry) <= length; off += sizeof(ovdrv_ip_entry)) {
        ovdrv_ip_entry ip;
        memcpy(&ip, (char *)table + off, sizeof ip);
        found = found || ip.ip == htonl(ParseIpAddress("10.1.1.1"));
    }
    EXPECT_TRUE(found);
    free(table);

    EXPECT_TRUE(isSet("KIVConfig"));
    EXPECT_NE(log().find("Successfully loaded new Tellurix configuration"), std::string::npos);
    /* the redirect answers name the new site */
    std::string out = dir + "/curl.out";
    ASSERT_EQ(system(("curl -s -D - -o /dev/null http://127.0.0.1:8080/page > " + out).c_str()), 0);
    EXPECT_NE(read_file(out).find("Location: http://portal2.test/x?GUID=" TEST_GUID),
              std::string::npos)
        << read_file(out);
    /* the next hellos report the new interval (30 s, not divided) */
    {
        std::lock_guard<std::mutex> g(received().lock);
        received().calls.clear();
    }
    EXPECT_TRUE(eventually([&] { return hellos().size() >= 1; })) << log();
    if (!hellos().empty()) {
        EXPECT_NE(hellos()[0].find(" interval=30 "), std::string::npos) << hellos()[0];
    }
}

/* The driver's permitted site names, sorted. */
std::vector<std::string> driver_sites()
{
    std::vector<std::string> names;
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_WHITE_SITES, &table, &length) != 0)
        return names;
    for (uint32_t off = 0; off + sizeof(ovdrv_site_entry) <= length;
         off += sizeof(ovdrv_site_entry)) {
        ovdrv_site_entry e;
        memcpy(&e, (char *)table + off, sizeof e);
        names.push_back(std::string(e.name, strnlen(e.name, sizeof e.name)));
    }
    free(table);
    std::sort(names.begin(), names.end());
    return names;
}

/* The Location of the plain redirect server's answer. */
std::string redirect_location(const std::string &dir)
{
    std::string out = dir + "/curl.out";
    if (system(("curl -s -D - -o /dev/null http://127.0.0.1:8080/page > " + out).c_str()) != 0)
        return "(no answer)";
    std::string head = read_file(out);
    size_t at = head.find("Location: ");
    if (at == std::string::npos)
        return "(no Location)";
    size_t end = head.find_first_of("\r\n", at);
    return head.substr(at + 10, end - at - 10);
}

/* What a configuration writes must never be refused by the next start-up:
 * empty items and items that do not fit are left out and logged, values at
 * their bounds are taken, and the restarted gateway loads exactly what the
 * request stored. */
TEST_F(Workers, ConfigurationNeverStoresWhatStartUpRefuses)
{
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    std::string sites = "first.test;;";
    for (int i = 0; i < 40; i++)
        sites += "site-number-" + std::to_string(i) + ".example.test;";
    std::string longSite = "http://portal.test/" + std::string(KIV_REDIRECTION_SITE_MAX - 19, 'p');
    std::string longProxy = std::string(KIV_WEB_PROXY_ADDRESS_MAX - 5, 'h') + ".test";
    Pushed p = push("001122334455", sites.c_str(), "a;b;c", "10.0.0.1;10.0.0.2", 0,
                    longSite.c_str(), longProxy.c_str(), 3128);
    ASSERT_EQ(p.rc, 0) << p.fault;
    EXPECT_EQ(p.result, 0);
    std::string l = log();
    EXPECT_NE(l.find("do not fit the setting and are not stored"), std::string::npos) << l;
    EXPECT_NE(l.find("the unpaired rest is left out"), std::string::npos);
    EXPECT_NE(l.find("Hello interval 0 s is too short: 10 s is used"), std::string::npos);
    EXPECT_EQ(get("RedirectionSite"), longSite + "\n");
    EXPECT_EQ(get("WebProxyAddress"), longProxy + "\n");
    EXPECT_EQ(get("UserCommands"), "a 10.0.0.1\nb 10.0.0.2\n");
    std::string stored = get("PermittedSites");
    const std::string firstTwo = "first.test\nsite-number-0.example.test\n";
    EXPECT_EQ(stored.compare(0, firstTwo.size(), firstTwo), 0) << stored;
    EXPECT_EQ(stored.find("\n\n"), std::string::npos) << "no empty item: " << stored;
    EXPECT_LE(stored.size(), 511u);
    std::vector<std::string> pushedSites = driver_sites();
    EXPECT_EQ(pushedSites.size(), (size_t)OVDRV_CFG_MAX_SITES);
    EXPECT_EQ(std::count(pushedSites.begin(), pushedSites.end(), ""), 0);
    EXPECT_EQ(redirect_location(dir).compare(0, longSite.size() + 6, longSite + "?GUID="), 0);

    /* the gateway starts again from what was stored, and loads all of it */
    kill(gateway, SIGTERM);
    ASSERT_EQ(wait_gateway(), 0);
    int sitesInRegistry = (int)std::count(stored.begin(), stored.end(), '\n');
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    EXPECT_EQ(driver_sites().size(), (size_t)sitesInRegistry);
    EXPECT_EQ(count_of(log(), "invalid registry settings"), 0);
    EXPECT_EQ(redirect_location(dir).compare(0, longSite.size() + 6, longSite + "?GUID="), 0);
}

/* A value that would break a line of the redirect answer, the registry or
 * a file, or that exceeds its bound, refuses the whole request: result 1,
 * the value named in the log, and nothing changed anywhere. */
TEST_F(Workers, ConfigurationWithAValueThatMayNotBeStoredChangesNothing)
{
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    Pushed good = push("001122334455", "kept.test", "print", "10.0.0.5", 30,
                       "http://portal2.test/x", "10.9.8.7", 3128);
    ASSERT_EQ(good.rc, 0) << good.fault;
    ASSERT_EQ(good.result, 0);
    const char *values[] = {"ConfigVersion", "Network",     "WhiteMacs",       "PermittedSites",
                            "UserCommands",  "Flags",       "RedirectionSite", "WebProxyAddress",
                            "WebProxyPort",  "IdleTimeout", "GracePeriod"};
    std::map<std::string, std::string> before;
    for (const char *v : values)
        before[v] = get(v);
    std::string location = redirect_location(dir);
    ASSERT_EQ(location.compare(0, 27, "http://portal2.test/x?GUID="), 0) << location;

    std::string tooLongSite = "http://portal.test/" + std::string(KIV_REDIRECTION_SITE_MAX, 's');
    std::string tooLongProxy = std::string(KIV_WEB_PROXY_ADDRESS_MAX, 'h') + ".test";
    struct Case {
        const char *field;
        std::string network, sites, names, site, proxy;
    } const cases[] = {
        {"eupSite", "net-b", "a.test", "scan", "http://x.test/\r\nSet-Cookie: pwn=1", "10.1.1.1"},
        {"eupSite", "net-b", "a.test", "scan", "http://x.test/\nLocation: http://evil", ""},
        {"eupSite", "net-b", "a.test", "scan", tooLongSite, ""},
        {"altGatewayProxy", "net-b", "a.test", "scan", "http://x.test/", tooLongProxy},
        {"altGatewayProxy", "net-b", "a.test", "scan", "", "proxy.test\r\nX: y"},
        {"networkName", "net\x1b]0;owned\a", "a.test", "scan", "", ""},
        {"networkName", "net;b", "a.test", "scan", "", ""},
        {"sites", "net-b", "a.test\nb.test", "scan", "", ""},
        {"userCmd", "net-b", "a.test", "sc\ran", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        Pushed p = push("66778899aabb", c.sites.c_str(), c.names.c_str(), "10.0.0.6", 60,
                        c.site.c_str(), c.proxy.c_str(), 8080, c.network.c_str());
        ASSERT_EQ(p.rc, 0) << p.fault;
        EXPECT_EQ(p.result, 1);
        EXPECT_NE(log().find(std::string("Configuration refused: ") + c.field), std::string::npos)
            << log();
        for (const char *v : values)
            EXPECT_EQ(get(v), before[v]) << v;
        EXPECT_EQ(driver_sites(), std::vector<std::string>{"kept.test"});
        EXPECT_EQ(redirect_location(dir), location);
    }
    /* and the log stays one line per message */
    EXPECT_EQ(log().find("\nSet-Cookie"), std::string::npos);
}

TEST_F(Workers, NoDirectConfigurationConnectsToTheStartAnswersProxy)
{
    received().answer_start(0, "127.0.0.1", 9999); /* nobody listens */
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(eventually([&] {
        return count_of(log(), "Connection to proxy failed. ") >= 2 && isSet("KIVConnectFail");
    })) << log();
    EXPECT_EQ(count_of(log(), "Failed to receive direct connection. Connecting proxy."), 1);
}

TEST_F(Workers, StartAnswerWithoutAProxyConnectsNowhere)
{
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(eventually([&] {
        return count_of(log(), "No proxy in the Start answer: waiting for a configuration") == 1;
    })) << log();
    sleep(1);
    EXPECT_EQ(count_of(log(), "Connection to proxy failed"), 0) << log();
    EXPECT_FALSE(isSet("KIVConnectFail"));
}

TEST_F(Workers, DirectConfigurationInTimeKeepsTheProxyThreadQuiet)
{
    /* 10 s from the start to push it: a loaded machine's start-up, Start
     * and push fit in that; then the test waits past its end */
    setenv("KIV_SVC_TIME_DIVISOR", "1", 1);
    received().answer_start(0, "127.0.0.1", 9999);
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_TRUE(eventually([] { return received().count("Start") == 1; }));
    Pushed p = push("", "", "", "", 60, "", "", 0);
    ASSERT_EQ(p.rc, 0) << p.fault;
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << "pushed too late to tell";
    std::this_thread::sleep_until(started + std::chrono::seconds(11));
    EXPECT_EQ(count_of(log(), "Failed to receive direct connection"), 0) << log();
    EXPECT_EQ(count_of(log(), "Connection to proxy failed"), 0);
}

} // namespace
} // namespace svctest

namespace svctest
{
namespace
{

TEST_F(Workers, DriverAskingForAHelloGetsOneAtOnceAndItsTextLogged)
{
    setenv("KIV_SVC_TIME_DIVISOR", "1", 1); /* hellos of the timer only after 60 s */
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving()) << log();
    ASSERT_TRUE(eventually([] { return received().count("Start") == 1; }));
    EXPECT_EQ(hellos().size(), 0u);
    kill(driver.pid, SIGUSR1);
    EXPECT_TRUE(eventually([&] { return hellos().size() == 1; })) << log();
    EXPECT_NE(log().find(" Sending hello to update servers\n"), std::string::npos);
    /* a new adapter with sharing on leaves the DHCP configuration alone */
    kill(driver.pid, SIGUSR2);
    EXPECT_TRUE(eventually(
        [&] { return log().find(" New adapter detected: lan9\n") != std::string::npos; }));
    EXPECT_EQ(log().find("DHCP"), std::string::npos) << log();
}

} // namespace
} // namespace svctest
