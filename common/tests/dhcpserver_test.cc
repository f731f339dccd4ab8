/*
 * dhcpserver_test.cc - the DHCP server process with the real DHCP server
 * program, in network namespaces of the test's own: a client on the
 * internal network gets a lease with the router and DNS server of the
 * configuration, a restart within the guard is carried out when the guard
 * ends, a stop is never put off and leaves neither a server nor a zombie,
 * a server that ends by itself is reaped, and two gateways in two
 * namespaces never stop each other's server.  And the log reader alone.
 */
#include "common/tests/dhcp_fixture.h"

#include <dirent.h>
#include <thread>

namespace
{

using namespace dhcptest;

const char *kBusybox = "/bin/busybox";

/* Waits (bounded) until the condition holds; its last value. */
template <class F> bool eventually(F condition, int seconds = 30)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (condition())
            return true;
        usleep(50 * 1000);
    }
    return condition();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* The process's state letter from /proc (0 when there is no such
 * process). */
char state_of(uint32_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool alive(uint32_t pid)
{
    char s = state_of(pid);
    return s != 0 && s != 'Z';
}

class DhcpServer : public DhcpFixture
{
  protected:
    void SetUp() override
    {
        DhcpFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const char *program = getenv(DHCP_PROGRAM_ENV);
        if (access(program != nullptr ? program : DHCP_PROGRAM_DEFAULT, X_OK) != 0)
            GTEST_SKIP() << "the DHCP server program is not installed";
        log = dir + "/Logs/dhcpd.log";
        pidFile = dir + "/Program/dhcpd.pid";
    }

    /* The gateway namespace's internal network (a veth to the client
     * namespace when given), its driver entry and its configuration. */
    void make_gateway(const Netns *client = nullptr)
    {
        ASSERT_TRUE(add_link("vg", "192.168.1.1/24", client));
        ASSERT_TRUE(start_host({"--iface", "lan0=192.168.1.1/24"}));
        write_file(conf, "default-lease-time 600;\nmax-lease-time 7200;\n"
                         "option domain-name-servers 1.2.3.4;\n");
        char message[DHCP_MESSAGE_SIZE];
        ASSERT_EQ(RewriteDhcpConf(message, dir.c_str(), ParseIpAddress("192.168.100.0"), 24), 0)
            << message;
    }

    /* The pid of the server once it serves its n-th start (its log says
     * so, and its pid file names it). */
    uint32_t serving(int n)
    {
        bool up =
            eventually([&] { return count_of(read_file(log), "Server starting service.") >= n; });
        EXPECT_TRUE(up) << read_file(log);
        return (uint32_t)atoi(read_file(pidFile).c_str());
    }

    std::string log, pidFile;
};

TEST_F(DhcpServer, ClientGetsALeaseWithRouterAndDnsServer)
{
    if (access(kBusybox, X_OK) != 0)
        GTEST_SKIP() << "busybox is not installed";
    Netns client;
    ASSERT_TRUE(client.ok());
    make_gateway(&client);
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    EXPECT_STREQ(message, "Starting DHCP server");
    uint32_t pid = serving(1);
    EXPECT_NE(read_file("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("\0vg\0", 4)),
              std::string::npos);

    std::string script = dir + "/lease.sh", lease = dir + "/lease";
    write_file(script, "#!/bin/sh\n[ \"$1\" = bound ] && echo \"ip=$ip router=$router dns=$dns "
                       "subnet=$subnet\" > " +
                           lease + "\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(client.run({kBusybox, "udhcpc", "-i", "vgp", "-n", "-q", "-f", "-t", "10", "-T", "1",
                          "-s", script},
                         dir + "/udhcpc.out"),
              0)
        << read_file(dir + "/udhcpc.out") << read_file(log);
    EXPECT_EQ(read_file(lease),
              "ip=192.168.100.2 router=192.168.100.1 dns=10.9.9.9 subnet=255.255.255.0\n");
    EXPECT_TRUE(eventually(
        [&] { return read_file(log).find("DHCPACK on 192.168.100.2") != std::string::npos; }));
}

TEST_F(DhcpServer, RestartWithinTheGuardIsCarriedOutWhenItEnds)
{
    make_gateway();
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    uint32_t first = serving(1);
    /* the restart after a rewrite must not be lost to the guard */
    ASSERT_EQ(ControlDhcpServer(DHCP_RESTART, dir.c_str(), message), 0);
    EXPECT_STREQ(message, "DHCP server was restarted lately");
    EXPECT_EQ(DhcpDeferredRequest(), DHCP_RESTART);
    uint32_t second = serving(2);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_TRUE(eventually([&] { return state_of(first) == 0; })); /* ended and reaped */
    EXPECT_EQ(DhcpDeferredRequest(), -1);
}

/* The threads of this process now.  A thread that was joined can still be
 * listed for a moment while the kernel finishes its exit, but by then it has
 * let go of the process's memory, and its status shows no VmSize. */
static int threads_now()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n += read_file(std::string("/proc/self/task/") + e->d_name + "/status")
                         .find("\nVmSize:") != std::string::npos;
        closedir(d);
    }
    return n;
}

TEST_F(DhcpServer, StopIsNeverPutOffAndLeavesNoServerNorZombie)
{
    make_gateway();
    char message[DHCP_MESSAGE_SIZE];
    /* a thread started and ended first: ThreadSanitizer starts a thread of
     * its own with the process's first, which would count here */
    std::thread([] {}).join();
    int threads = threads_now();
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    uint32_t pid = serving(1);
    ASSERT_TRUE(alive(pid));
    /* a restart put off, then a stop within the guard */
    ASSERT_EQ(ControlDhcpServer(DHCP_RESTART, dir.c_str(), message), 0);
    ASSERT_EQ(DhcpDeferredRequest(), DHCP_RESTART);
    ASSERT_EQ(ControlDhcpServer(DHCP_STOP, dir.c_str(), nullptr), 0);
    /* neither the server's log reader nor the thread that would have
     * carried out the restart outlives the stop */
    EXPECT_EQ(threads_now(), threads);
    EXPECT_EQ(state_of(pid), 0) << "the server runs on or was not reaped";
    EXPECT_EQ(DhcpDeferredRequest(), -1);
    /* nothing comes back once the guard is over */
    ResetDhcpControlGuard();
    EXPECT_EQ(count_of(read_file(log), "Server starting service."), 1);
    EXPECT_FALSE(exists("/proc/" + std::to_string(pid)));
}

TEST_F(DhcpServer, StartWhileRunningStartsNothing)
{
    make_gateway();
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    uint32_t pid = serving(1);
    ResetDhcpControlGuard(); /* as after 3 s */
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0);
    EXPECT_STREQ(message, "DHCP server is alredy running");
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ((uint32_t)atoi(read_file(pidFile).c_str()), pid);
}

TEST_F(DhcpServer, ServerThatEndsByItselfIsReapedAndItsOutputKept)
{
    make_gateway();
    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    uint32_t pid = serving(1);
    /* the reader sees the end of the output only when this process holds
     * no write end of the pipe; then it reaps the server */
    ASSERT_EQ(kill((pid_t)pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return state_of(pid) == 0; })) << "state " << state_of(pid);
    EXPECT_NE(read_file(log).find("Internet Systems Consortium DHCP Server"), std::string::npos);
    ResetDhcpControlGuard();
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    EXPECT_STREQ(message, "Starting DHCP server");
    EXPECT_NE(serving(2), pid);
}

TEST_F(DhcpServer, MissingProgramFailsWithTheSystemsText)
{
    make_gateway();
    setenv(DHCP_PROGRAM_ENV, (dir + "/no-such-dhcpd").c_str(), 1);
    char message[DHCP_MESSAGE_SIZE];
    EXPECT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 1);
    EXPECT_STREQ(message, strerror(ENOENT));
    unsetenv(DHCP_PROGRAM_ENV);
}

TEST_F(DhcpServer, StartLeavesTheCallersTokenizingAlone)
{
    /* the caller may be half way through a strtok of its own (the service
     * parses its lists that way): building the server's arguments must not
     * reset the one strtok position the C library keeps */
    make_gateway();
    setenv(DHCP_PROGRAM_ENV, (dir + "/no-such-dhcpd").c_str(), 1);
    char list[] = "first second third";
    ASSERT_STREQ(strtok(list, " "), "first");
    char message[DHCP_MESSAGE_SIZE];
    EXPECT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 1);
    const char *next = strtok(nullptr, " ");
    EXPECT_STREQ(next != nullptr ? next : "(none)", "second");
    unsetenv(DHCP_PROGRAM_ENV);
}

TEST_F(DhcpServer, TwoGatewaysInTwoNamespacesNeverStopEachOther)
{
    make_gateway();
    Netns other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.ip({"link", "add", "vg", "type", "veth", "peer", "name", "vgp"}));
    ASSERT_TRUE(other.ip({"addr", "add", "192.168.1.1/24", "dev", "vg"}));
    ASSERT_TRUE(other.ip({"link", "set", "vg", "up"}));
    ASSERT_TRUE(other.ip({"link", "set", "vgp", "up"}));

    /* the other gateway: a process of its own in the other namespace, with
     * the same installation and so the same command line */
    int toOther[2], fromOther[2];
    ASSERT_EQ(pipe(toOther), 0);
    ASSERT_EQ(pipe(fromOther), 0);
    pid_t gateway = fork();
    if (gateway == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char c = 0;
        if (setns(other.fd, CLONE_NEWNET) != 0 ||
            ControlDhcpServer(DHCP_START, dir.c_str(), nullptr) != 0 ||
            write(fromOther[1], "s", 1) != 1 || read(toOther[0], &c, 1) != 1)
            _exit(1);
        ResetDhcpControlGuard();
        _exit(ControlDhcpServer(DHCP_STOP, dir.c_str(), nullptr));
    }
    char c = 0;
    ASSERT_EQ(read(fromOther[0], &c, 1), 1);
    uint32_t theirs = serving(1);
    ASSERT_TRUE(alive(theirs));

    char message[DHCP_MESSAGE_SIZE];
    ASSERT_EQ(ControlDhcpServer(DHCP_START, dir.c_str(), message), 0) << message;
    EXPECT_STREQ(message, "Starting DHCP server"); /* theirs is not ours */
    uint32_t ours = serving(2);
    ResetDhcpControlGuard();
    ASSERT_EQ(ControlDhcpServer(DHCP_RESTART, dir.c_str(), message), 0) << message;
    uint32_t restarted = serving(3);
    EXPECT_EQ(state_of(ours), 0);
    ASSERT_EQ(ControlDhcpServer(DHCP_STOP, dir.c_str(), message), 0) << message;
    EXPECT_EQ(state_of(restarted), 0);
    EXPECT_TRUE(alive(theirs));

    ASSERT_EQ(write(toOther[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(gateway, &status, 0), gateway);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(eventually([&] { return !alive(theirs); }));
    for (int fd : {toOther[0], toOther[1], fromOther[0], fromOther[1]})
        close(fd);
}

TEST(DhcpLogReader, CopiesEverythingUntilTheEndOfTheOutput)
{
    char path[] = "/tmp/kivdhcplog.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_file(path, "earlier\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint32_t rc = 99;
    std::thread reader([&] { rc = DhcpLogThread(fds[0], path); });
    std::string big(20000, 'x');
    ASSERT_EQ(write(fds[1], "first\n", 6), 6);
    ASSERT_EQ(write(fds[1], big.data(), big.size()), (ssize_t)big.size());
    close(fds[1]); /* the last writer: the reader ends */
    reader.join();
    close(fds[0]);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(read_file(path), "earlier\nfirst\n" + big);
    /* a descriptor that cannot be read */
    int wr = open(path, O_WRONLY);
    EXPECT_EQ(DhcpLogThread(wr, path), 1u);
    close(wr);
    unlink(path);
}

} // namespace
