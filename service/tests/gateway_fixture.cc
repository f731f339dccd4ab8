/*
 * gateway_fixture.cc - the service tests' configuration server and gateway
 * processes (see gateway_fixture.h).
 */
#include "service/tests/gateway_fixture.h"

#include "common/driverctl.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace svctest
{

Received &received()
{
    /* never destroyed: the server's threads may use it until
     * stop_config_server, and a test process may end without it */
    static Received *r = new Received;
    return *r;
}

namespace
{

/* the configuration server's loop, until stop_config_server */
std::thread *serverLoop;
// Set once by stop_config_server and not cleared again; together with the once-only start this
// means that a stopped server cannot be started again in the same process.
std::atomic<bool> serverStop{false};

// A std::string must not be built from a null pointer, so an absent argument is recorded as a
// marker that the tests can tell from an empty one.
std::string text(const char *s)
{
    return s ? s : "(absent)";
}

// Records the call as one line of name=value parts and answers with what answer_start left in the
// shared state. The tests match parts of this line literally, so its wording and order must change
// together with theirs.
int OnStart(const char *guid, int kivVersion, const char *machineType, int webPort, int adaptersNum,
            const char *adapters, char **proxyIp, int *proxyPort, int *proxyServeTimeout)
{
    Received &r = received();
    std::lock_guard<std::mutex> g(r.lock);
    r.calls.push_back("Start guid=" + text(guid) + " version=" + std::to_string(kivVersion) +
                      " machine=" + text(machineType) + " port=" + std::to_string(webPort) +
                      " adapters=" + std::to_string(adaptersNum) + " " + text(adapters));
    char *ip = (char *)kiv_soap_alloc_mem((int)r.proxyIp.size() + 1);
    if (ip)
        memcpy(ip, r.proxyIp.c_str(), r.proxyIp.size() + 1);
    *proxyIp = ip;
    *proxyPort = r.proxyPort;
    *proxyServeTimeout = 600;
    return r.startResult;
}

int OnHello(const char *guid, int version, int interval, int state, const char *names,
            const char *macs, const char *ips, const char *up, const char *down)
{
    Received &r = received();
    std::lock_guard<std::mutex> g(r.lock);
    r.calls.push_back("Hello guid=" + text(guid) + " version=" + std::to_string(version) +
                      " interval=" + std::to_string(interval) + " state=" + std::to_string(state) +
                      " names=" + text(names) + " macs=" + text(macs) + " ips=" + text(ips) +
                      " up=" + text(up) + " down=" + text(down));
    return 0;
}

int OnStop(const char *guid)
{
    Received &r = received();
    std::lock_guard<std::mutex> g(r.lock);
    r.calls.push_back("Stop guid=" + text(guid));
    return 0;
}

} // namespace

int open_session(const char *user, uint8_t last, uint32_t upUsed, uint32_t downUsed)
{
    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    p.ip = htonl(0x0A000000u | last);
    memcpy(p.mac, mac, 6);
    p.duration = 3600;
    p.up_used = upUsed;
    p.down_used = downUsed;
    // The record was zeroed above, so copying at most size - 1 bytes leaves a terminator; a longer
    // name is cut.
    strncpy(p.user_name, user, sizeof p.user_name - 1);
    return DriverIoctl(OVDRV_CTL_START_SESSION, &p, sizeof p, nullptr, nullptr);
}

void start_config_server()
{
    static std::once_flag once;
    // An ASSERT that fails in here returns from the lambda alone. call_once still counts it as
    // done, so later tests do not try again, and serverLoop stays null.
    std::call_once(once, [] {
        const TestPki &pki = test_pki();
        kiv_set_start_ver11_func(OnStart);
        kiv_set_hello_ver14_func(OnHello);
        kiv_set_stop_func(OnStop);
        static std::string serverKey = pki.cfg_server, clientKey = pki.cfg_client, ca = pki.ca1,
                           dh = pki.dh;
        kiv_soap_config c;
        memset(&c, 0, sizeof c);
        c.roles = KIV_ROLE_SERVER | KIV_ROLE_CLIENT;
        c.server_cert = serverKey.c_str();
        c.client_cert = clientKey.c_str();
        c.ca_cert = ca.c_str();
        c.dh_file = dh.c_str();
        c.web_svc_port = CFG_PORT;
        c.web_svc_backup_port = CFG_PORT;
        /* the gateway takes its namespace host from SoapServer */
        ASSERT_EQ(kiv_soap_set_protocol_host("127.0.0.1"), 0);
        char buffer[KIV_FAULT_TEXT_SIZE] = "";
        char *message = buffer;
        int port = 0;
        ASSERT_EQ(kiv_soap_init(&c, &port, &message), 0) << buffer;
        /* it runs until main stops it (stop_config_server): a loop still
         * serving while the process exits races with the clean-up at exit
         * of the library and the TLS library */
        serverLoop = new std::thread([] {
            // The flag is looked at between two calls of the library. The 50 ms pause keeps the
            // loop from spinning when a call comes back at once with 0.
            while (!serverStop.load()) {
                if (kiv_soap_srv_main() == 0) {
                    struct timespec pause = {0, 50 * 1000 * 1000};
                    nanosleep(&pause, nullptr);
                }
            }
        });
    });
}

void stop_config_server()
{
    if (serverLoop == nullptr)
        return;
    // Set before the connection is made: a loop woken first could still read false and go back to
    // waiting, with nothing left to wake it, and the join would hang.
    serverStop = true;
    /* a connection of ours wakes the loop's accept */
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(CFG_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        perror("stop_config_server: connect");
    if (fd >= 0)
        close(fd);
    serverLoop->join();
    delete serverLoop;
    serverLoop = nullptr;
    kiv_soap_deinit(nullptr); /* its staging loop and pool end here */
}

const std::string &sync_dir()
{
    // mkdtemp writes the made name into tmpl. A failure gives an empty string, kept for the whole
    // process, which SetUp turns into a failed assertion.
    static std::string made = [] {
        char tmpl[] = "/tmp/kivsvc_sync.XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "");
    }();
    return made;
}

void remove_sync_dir()
{
    const std::string &d = sync_dir();
    if (!d.empty() && system(("rm -rf '" + d + "'").c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", d.c_str());
}

void GatewayTest::SetUp()
{
    // A skip or a failed assertion ends SetUp early, but TearDown still runs; hence its checks for
    // an empty dir and a gateway of -1.
    if (geteuid() != 0 || dhcptest::ip_program() == nullptr)
        GTEST_SKIP() << "needs root and iproute2";
    if (withConfigServer)
        start_config_server();
    {
        Received &r = received();
        // The record outlives each test, so the earlier test's answer and calls are cleared.
        // answer_start locks the mutex itself and has to come before the guard, as a std::mutex
        // cannot be locked twice by one thread.
        r.answer_start(0);
        std::lock_guard<std::mutex> g(r.lock);
        r.calls.clear();
    }
    char tmpl[] = "/tmp/kivsvc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char *sub : {"/Program", "/Logs", "/scm"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    logFile = dir + "/Logs/kivsvc.log";
    // The programs started later inherit these variables, so they must be set before the first
    // kivreg or kivsvc run; set_sz below is the first.
    setenv("KIV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    setenv("KIV_SCM_DIR", (dir + "/scm").c_str(), 1);
    /* the sync layer reads its directory once a process: every test of
     * the process shares one, made at its first test */
    ASSERT_FALSE(sync_dir().empty());
    setenv("KIV_SYNC_DIR", sync_dir().c_str(), 1);
    setenv("KIV_SYNC_NAME", ("/kivsvc-test-" + std::to_string(getpid())).c_str(), 1);
    setenv("KIV_HOSTS_FILE", (dir + "/hosts").c_str(), 1);
    write_file(dir + "/hosts", "127.0.0.1 localhost\n");
    write_file(dir + "/Program/guid.txt", std::string(TEST_GUID) + "\n");
    set_sz("File3", "ON,TIMESTAMP,NAME=" + logFile, "SOFTWARE/Tellurix/1.4/Logs");
}

void GatewayTest::TearDown()
{
    if (gateway > 0) {
        kill(gateway, SIGKILL);
        waitpid(gateway, nullptr, 0);
        gateway = -1;
    }
    if (!dir.empty()) {
        /* a DHCP server the gateway left behind */
        std::string pid = read_file(dir + "/Program/dhcpd.pid");
        // An empty file gives 0 here. The check matters because kill with 0 or a negative number
        // would signal a whole process group.
        if (atoi(pid.c_str()) > 0)
            kill(atoi(pid.c_str()), SIGKILL);
    }
    driver.stop();
    if (!dir.empty() && (getenv("KIVSVC_KEEP") == nullptr) &&
        system(("rm -rf '" + dir + "'").c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    std::string shm = std::string("/dev/shm/kivsvc-test-") + std::to_string(getpid());
    unlink(shm.c_str());
}

// Runs the program without a shell, so blanks, line ends and escapes in a value arrive unchanged.
// 127 means that it could not be executed, -1 that a signal ended it.
int GatewayTest::kivreg(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv = {(char *)KIVREG_PATH};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void GatewayTest::set_sz(const std::string &name, const std::string &value, const std::string &key)
{
    ASSERT_EQ(kivreg({"set", key, name, "sz", value}), 0) << name;
}

void GatewayTest::set_dword(const std::string &name, long value)
{
    ASSERT_EQ(kivreg({"set", "SOFTWARE/Tellurix/1.4", name, "dword", std::to_string(value)}), 0)
        << name;
}

void GatewayTest::set_multi(const std::string &name, const std::vector<std::string> &items)
{
    std::vector<std::string> args = {"set", "SOFTWARE/Tellurix/1.4", name, "multi_sz"};
    args.insert(args.end(), items.begin(), items.end());
    ASSERT_EQ(kivreg(args), 0) << name;
}

void GatewayTest::remove_value(const std::string &name)
{
    // The exit code is dropped, so removing a value that is not there is no failure.
    kivreg({"delete", "SOFTWARE/Tellurix/1.4", name});
}

std::string GatewayTest::get(const std::string &name)
{
    // A multi-string value comes back one item a line, as the tests on Adapters expect. The file
    // is truncated first, so an earlier answer cannot be read again.
    std::string out = dir + "/kivreg.out";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        execl(KIVREG_PATH, KIVREG_PATH, "get", "SOFTWARE/Tellurix/1.4", name.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return read_file(out);
}

// Writes just the values below. Others, such as Adapters or WebProxyAddress, keep what an earlier
// step in the same test stored.
void GatewayTest::full_settings()
{
    const TestPki &pki = test_pki();
    set_sz("ServerCert", pki.gw_server);
    /* the tests' configuration server is the library's main server, which
     * serves no gateway's certificate (one with a UID): the gateway here
     * presents a certificate of the CA that names no GUID */
    set_sz("ClientCert", pki.client_no_uid);
    set_sz("CACert", pki.ca1);
    set_sz("DhFile", pki.dh);
    set_dword("WebSvcPort", GW_PORT);
    set_dword("WebSvcBackupPort", GW_PORT + 1);
    set_sz("RedirectionSite", "http://portal.test/login");
    set_dword("RedirectPort", 8080);
    set_dword("RedirectPortSSL", 8444);
    set_dword("RedirectFilterPort", 8081);
    set_sz("SoapServer", CFG_ENDPOINT);
    set_sz("InstallDir", dir);
    set_dword("IcsEnabled", 1);
    set_sz("DhcpNetStart", "192.168.100.0/24");
    set_dword("Flags", 0);
}

bool GatewayTest::start_driver(const std::vector<std::string> &ifaces)
{
    return driver.start(dir + "/control", ifaces);
}

bool GatewayTest::start_gateway()
{
    gateway = fork();
    if (gateway == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = open((dir + "/kivsvc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(o, 2);
        execl(KIVSVC_PATH, KIVSVC_PATH, "console", (char *)nullptr);
        _exit(127);
    }
    // True says only that fork worked; a failed execl shows up later as exit status 127.
    return gateway > 0;
}

int GatewayTest::wait_gateway(int seconds)
{
    // Twenty polls of 50 ms make a second, so the default of 20 s is 400 polls. Death by a signal
    // is told as 128 plus its number, 137 for SIGKILL.
    for (int i = 0; i < seconds * 20; i++) {
        int status = 0;
        pid_t r = waitpid(gateway, &status, WNOHANG);
        if (r == gateway) {
            // The process has been reaped, so TearDown must not signal a number that may belong to
            // another process by then.
            gateway = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(50 * 1000);
    }
    return -1;
}

bool GatewayTest::gateway_serving()
{
    return eventually([] {
        char buffer[KIV_FAULT_TEXT_SIZE] = "";
        char *message = buffer;
        int result = -1;
        /* a plain hello of the first version: the library answers it itself */
        return kiv_hello(GW_ENDPOINT, TEST_GUID, 0, 0, &result, &message) == 0;
    });
}

} // namespace svctest
