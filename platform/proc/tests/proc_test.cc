/*
 * proc_test.cc - process snapshots, creation and termination with real
 * processes: copies of the system's sleep program under names of the
 * test's own, looked up as root and as the user nobody, killed and left
 * unreaped to see that zombies are not listed.
 */
#include "platform/proc/proc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

class Processes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char dir[] = "/tmp/pr_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        chmod(dir, 0755); /* nobody must reach the programs too */
        char sleep[256];
        ASSERT_EQ(pr_find_program("sleep", sleep, sizeof sleep), 0);
        sleep_ = sleep;
    }
    void TearDown() override
    {
        for (uint32_t pid : children_) {
            kill((pid_t)pid, SIGKILL);
            pr_wait_child(pid, nullptr);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Copies sleep to name in the test's directory and runs it. */
    uint32_t run_copy(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        std::filesystem::copy_file(sleep_, path);
        chmod(path.c_str(), 0755);
        const char *argv[] = {path.c_str(), "1000", nullptr};
        uint32_t pid = 0;
        EXPECT_EQ(pr_create_process(argv, nullptr, &pid), 0);
        children_.push_back(pid);
        return pid;
    }

    std::string dir_, sleep_;
    std::vector<uint32_t> children_;
};

/* Pids of the snapshot whose name equals name without regard to case. */
std::vector<uint32_t> find(const char *name)
{
    std::vector<uint32_t> found;
    pr_snapshot *s = nullptr;
    EXPECT_EQ(pr_snapshot_create(&s), 0);
    if (s == nullptr)
        return found;
    pr_process_entry e;
    while (pr_snapshot_next(s, &e) == 0)
        if (pr_names_equal(e.name, name))
            found.push_back(e.pid);
    pr_snapshot_close(s);
    return found;
}

/* Runs body in a child process as the user nobody; its exit code. */
int as_nobody(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(Processes, ProgramFoundByNameWithoutRegardToCase)
{
    uint32_t pid = run_copy("KivProcSleeper");
    std::vector<uint32_t> found = find("kivprocsleeper");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], pid);
    EXPECT_EQ(find("KIVPROCSLEEPER").size(), 1u);
    EXPECT_EQ(find("kivprocsleepe").size(), 0u) << "a prefix is not the name";
}

TEST_F(Processes, LongNameNotCutForOtherUsers)
{
    /* nobody cannot read root's exe link; the kernel's command name holds
     * 15 characters, and the rest must come from the command line */
    uint32_t pid = run_copy("KivProcLongNamedSleeper");
    ASSERT_EQ(find("kivproclongnamedsleeper").size(), 1u);
    int rc = as_nobody([pid] {
        std::vector<uint32_t> f = find("KivProcLongNamedSleeper");
        return f.size() == 1 && f[0] == pid ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Processes, ZombieNotListed)
{
    uint32_t pid = run_copy("KivProcZombie");
    pr_process *p = nullptr;
    ASSERT_EQ(pr_open_process(pid, &p), 0);
    ASSERT_EQ(pr_terminate_process(p), 0);
    ASSERT_EQ(pr_wait_process(p, -1), 0);
    /* ended and not reaped yet: a zombie */
    char state[64];
    std::ifstream(("/proc/" + std::to_string(pid) + "/stat").c_str()).getline(state, sizeof state);
    ASSERT_NE(strstr(state, ") Z "), nullptr) << state;
    EXPECT_EQ(find("KivProcZombie").size(), 0u);
    int status = 0;
    ASSERT_EQ(pr_wait_child(pid, &status), 0);
    children_.clear();
    EXPECT_EQ(status, 128 + SIGKILL);
    pr_close_process(p);
}

TEST_F(Processes, OpenRefusesMissingAndForeignProcesses)
{
    pr_process *p = nullptr;
    EXPECT_EQ(pr_open_process(0, &p), -1);
    EXPECT_EQ(errno, ESRCH);
    uint32_t pid = run_copy("KivProcForeign");
    int rc = as_nobody([pid] {
        pr_process *q = nullptr;
        return pr_open_process(pid, &q) == -1 && errno == EPERM ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(pr_open_process(pid, &p), 0);
    ASSERT_EQ(pr_stop_process(p), 0);
    ASSERT_EQ(pr_wait_process(p, -1), 0);
    pr_close_process(p);
    EXPECT_EQ(pr_wait_child(pid, nullptr), 0);
    children_.clear();
}

TEST_F(Processes, ChildGetsOnlyItsStreamsAndDefaultSignals)
{
    int out[2], hidden[2];
    ASSERT_EQ(pr_create_pipe(out), 0);
    ASSERT_EQ(pr_create_pipe(hidden), 0);
    /* the caller blocks SIGTERM (as a service does); the child must not */
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    std::string script = "echo err >&2; echo leak >&" + std::to_string(hidden[1]) +
                         " 2>/dev/null; exec " + sleep_ + " 1000";
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pr_startup st = {-1, -1, out[1]};
    uint32_t pid = 0;
    ASSERT_EQ(pr_create_process(argv, &st, &pid), 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(out[1]);
    close(hidden[1]);
    char buf[64] = {0};
    ASSERT_EQ(read(out[0], buf, 4), 4);
    EXPECT_STREQ(buf, "err\n");
    kill((pid_t)pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pr_wait_child(pid, &status), 0);
    EXPECT_EQ(status, 128 + SIGTERM) << "SIGTERM stayed blocked in the child";
    EXPECT_EQ(read(hidden[0], buf, sizeof buf), 0) << "a pipe not handed over was inherited";
    close(out[0]);
    close(hidden[0]);
}

/* A listening socket opened without close-on-exec (as the SOAP runtime
 * opens its servers') must not reach the child: a DHCP server holding the
 * gateway's ports keeps a restarted gateway from binding them. */
TEST_F(Processes, ChildInheritsNoSocketWithoutCloseOnExec)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0); /* no SOCK_CLOEXEC */
    ASSERT_GE(listener, 3);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const char *argv[] = {sleep_.c_str(), "1000", nullptr};
    uint32_t pid = 0;
    ASSERT_EQ(pr_create_process(argv, nullptr, &pid), 0);
    children_.push_back(pid);
    close(listener);
    /* right after exec the dynamic loader holds the libraries it maps open
     * as descriptors 3 and up: look once the child is in its sleep */
    bool asleep = false;
    for (int i = 0; i < 1000 && !asleep; i++) {
        std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
        std::string number;
        call >> number;
        asleep = number == std::to_string(SYS_clock_nanosleep) ||
                 number == std::to_string(SYS_nanosleep);
        if (!asleep)
            usleep(10000);
    }
    ASSERT_TRUE(asleep) << "the child never reached its sleep";
    std::vector<std::string> extra;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        int fd = atoi(e.path().filename().c_str());
        if (fd > 2)
            extra.push_back(std::to_string(fd) + " -> " +
                            std::filesystem::read_symlink(e.path()).string());
    }
    EXPECT_TRUE(extra.empty()) << "inherited: " << testing::PrintToString(extra);
}

TEST(ProcessCreation, RelativeOrMissingProgramRefused)
{
    uint32_t pid = 0;
    const char *relative[] = {"sleep", "1", nullptr};
    EXPECT_EQ(pr_create_process(relative, nullptr, &pid), -1);
    EXPECT_EQ(errno, EINVAL);
    const char *missing[] = {"/nonexistent/kiv-program", nullptr};
    EXPECT_EQ(pr_create_process(missing, nullptr, &pid), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcessCreation, CommandLineSplit)
{
    struct Case {
        const char *line;
        int count; /* -1: refused */
        std::vector<std::string> args;
    } cases[] = {
        {"\"/opt/kiv/Program/dhcpd.exe\" -d eth0 eth1 -cf \"/opt/my dir/dhcpd.conf\"",
         6,
         {"/opt/kiv/Program/dhcpd.exe", "-d", "eth0", "eth1", "-cf", "/opt/my dir/dhcpd.conf"}},
        {"  a\t\tb  ", 2, {"a", "b"}},
        {"x\"y z\"w", 1, {"xy zw"}},
        {"a \"\" b", 3, {"a", "", "b"}},
        {"a \"unclosed", -1, {}},
        {"   ", -1, {}},
        {"1 2 3 4 5 6 7 8", -1, {}}, /* more arguments than room */
    };
    for (const Case &c : cases) {
        char buffer[128];
        char *argv[8];
        int n = pr_split_command_line(c.line, buffer, sizeof buffer, argv, 8);
        ASSERT_EQ(n, c.count) << c.line;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(argv[i], c.args[i]) << c.line;
        if (n > 0) {
            EXPECT_EQ(argv[n], nullptr);
        }
    }
    char small[8];
    char *argv[4];
    EXPECT_EQ(pr_split_command_line("abcdefgh", small, sizeof small, argv, 4), -1);
    EXPECT_EQ(errno, E2BIG);
}

TEST(ProgramNames, WindowsNamesMapToLinuxBinaries)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"kivsvc.exe", "kivsvc"},     {"KIVSVC.EXE", "kivsvc"}, {"Tellurix.exe", "tellurix"},
        {"tellurix.EXE", "tellurix"}, {"dhcpd.exe", "dhcpd"},   {"other.exe", "other.exe"},
        {"kivsvc", "kivsvc"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(pr_map_exe_name(c.in), c.out) << c.in;
}

TEST(ProgramNames, FindProgramSearchesSystemDirectoriesOnly)
{
    char path[256];
    ASSERT_EQ(pr_find_program("sh", path, sizeof path), 0);
    EXPECT_EQ(access(path, X_OK), 0);
    EXPECT_EQ(pr_find_program("kiv-no-such-program", path, sizeof path), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pr_find_program("../bin/sh", path, sizeof path), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
