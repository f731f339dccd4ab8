/*
 * dhcp_fixture.h - what the DHCP server management's tests share: files
 * in a temporary installation directory, network namespaces of the
 * test's own (without names: each is held by a child process that dies
 * with the test, so none outlives it, whatever happens), commands run
 * inside them, and the driver host (dhcp_driver_host) with interface
 * entries that carry addresses.
 *
 * The fixture puts the calling thread into a gateway namespace of its own
 * for the whole test, so that routes and servers never touch the
 * machine's own namespace, and points the hosts and resolver files at the
 * temporary directory.
 */
#ifndef COMMON_TESTS_DHCP_FIXTURE_H
#define COMMON_TESTS_DHCP_FIXTURE_H

#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "platform/ctldev/ctldev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef KIV_DHCP_DRIVER_HOST
#error "KIV_DHCP_DRIVER_HOST names the test driver host"
#endif

namespace dhcptest
{

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline const char *ip_program()
{
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

/* A network namespace held by a child process that does nothing else; it
 * is killed with the test process. */
class Netns
{
  public:
    Netns()
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_t parent = getpid();
        holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent || unshare(CLONE_NEWNET) != 0)
                _exit(1);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c;
        bool ok = holder > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        if (ok)
            fd =
                open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Netns()
    {
        if (fd >= 0)
            close(fd);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;
    bool ok() const { return fd >= 0; }
    std::string pid() const { return std::to_string(holder); }

    /* Runs a program (path first) inside the namespace; its exit code. */
    int run(const std::vector<std::string> &args, const std::string &out = "") const
    {
        pid_t child = fork();
        if (child == 0) {
            if (setns(fd, CLONE_NEWNET) != 0)
                _exit(126);
            if (!out.empty()) {
                int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(o, 1);
                dup2(o, 2);
            }
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    /* "ip ARGS..." inside the namespace; true on success. */
    bool ip(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ip_program());
        return run(args) == 0;
    }

    int fd = -1;
    pid_t holder = -1;
};

/* The calling thread inside a namespace until the guard ends. */
class EnterNetns
{
  public:
    explicit EnterNetns(const Netns &ns)
    {
        saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered = saved >= 0 && setns(ns.fd, CLONE_NEWNET) == 0;
    }
    ~EnterNetns()
    {
        if (entered && setns(saved, CLONE_NEWNET) != 0)
            abort(); /* the rest of the tests would run in the wrong place */
        if (saved >= 0)
            close(saved);
    }
    EnterNetns(const EnterNetns &) = delete;
    EnterNetns &operator=(const EnterNetns &) = delete;
    int saved = -1;
    bool entered = false;
};

/* The driver host with its interface entries ("--iface", "A=10.0.0.1/24",
 * ...), serving the control device at path. */
class DriverHost
{
  public:
    bool start(const std::string &path, const std::vector<std::string> &ifaces)
    {
        stop();
        setenv(CTLDEV_PATH_ENV, path.c_str(), 1);
        ctldev_close();
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv = {(char *)KIV_DHCP_DRIVER_HOST};
            for (const std::string &a : ifaces)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        char line[16] = {0};
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        return n > 0 && strncmp(line, "ready", 5) == 0;
    }
    /* Ends the host; its exit status (0: it filtered packets to the end,
     * 4: the filtering was off), -1 when none ran. */
    int stop()
    {
        ctldev_close();
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                status = WEXITSTATUS(status);
            else
                status = -1;
        }
        pid = -1;
        return status;
    }
    ~DriverHost() { stop(); }
    pid_t pid = -1;
};

/* The Iftab entry of that short name, read from the driver. */
inline bool iftab_entry(const char *name, ovdrv_iftab_entry *out)
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return false;
    bool found = false;
    for (uint32_t i = 0; i < length / sizeof *out && !found; i++) {
        memcpy(out, (char *)table + i * sizeof *out, sizeof *out);
        found = strcmp(out->short_name, name) == 0;
    }
    free(table);
    return found;
}

/* A gateway namespace entered for the whole test, a temporary
 * installation directory and the settings pointed into it. */
class DhcpFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0 || ip_program() == nullptr)
            GTEST_SKIP() << "needs root and iproute2";
        char tmpl[] = "/tmp/kivdhcp.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/Program").c_str(), 0755), 0);
        conf = dir + "/Program/dhcpd.conf";
        setenv(DHCP_HOSTS_ENV, (dir + "/hosts").c_str(), 1);
        write_file(dir + "/resolv.conf", "nameserver 10.9.9.9\n");
        SetDhcpResolverFile((dir + "/resolv.conf").c_str());
        ResetDhcpControlGuard();
        gw.reset(new Netns());
        ASSERT_TRUE(gw->ok());
        inside.reset(new EnterNetns(*gw));
        ASSERT_TRUE(inside->entered);
        ASSERT_TRUE(gw->ip({"link", "set", "lo", "up"}));
    }
    void TearDown() override
    {
        if (!dir.empty())
            ControlDhcpServer(DHCP_STOP, dir.c_str(), nullptr);
        ResetDhcpControlGuard();
        host.stop();
        inside.reset();
        gw.reset();
        unsetenv(CTLDEV_PATH_ENV);
        unsetenv(DHCP_HOSTS_ENV);
        SetDhcpResolverFile(nullptr);
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }

    bool start_host(const std::vector<std::string> &ifaces)
    {
        return host.start(dir + "/control", ifaces);
    }
    /* A veth pair in the gateway namespace, its first end with address
     * (A.B.C.D/N) and both ends up; the peer goes into peerNs when given. */
    bool add_link(const std::string &name, const std::string &address,
                  const Netns *peerNs = nullptr)
    {
        std::string peer = name + "p";
        std::vector<std::string> add = {"link", "add", name, "type", "veth", "peer", "name", peer};
        if (peerNs != nullptr) {
            add.push_back("netns");
            add.push_back(peerNs->pid());
        }
        const Netns &far = peerNs != nullptr ? *peerNs : *gw;
        return gw->ip(add) && gw->ip({"addr", "add", address, "dev", name}) &&
               gw->ip({"link", "set", name, "up"}) && far.ip({"link", "set", peer, "up"});
    }

    std::string dir, conf;
    std::unique_ptr<Netns> gw;
    std::unique_ptr<EnterNetns> inside;
    DriverHost host;
};

} // namespace dhcptest

#endif
