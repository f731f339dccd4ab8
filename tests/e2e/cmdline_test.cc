/*
 * cmdline_test.cc - the command lines of the programs that run for long
 * (kivsvc, kivscmd, tellurix): --help prints the usage on standard output
 * and exits 0, an option a program does not know prints the usage on
 * standard error and exits 2, and neither starts anything.  Each program
 * runs with its settings, run-time directories and display pointed into a
 * temporary directory, so that one that started after all would touch
 * nothing of the machine's; it is given 20 s to end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct run_result {
    int status = -1; /* exit status, or -1 when it had to be killed */
    std::string out, err;
};

run_result run(const std::string &dir, const std::vector<std::string> &args)
{
    run_result r;
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 400; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        usleep(50 * 1000);
    }
    if (r.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

struct cmdline_case {
    const char *program; /* its path */
    const char *name;    /* its name in the usage */
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout; /* else on standard error */
};

class CommandLine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kivcmdline.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("KIV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        setenv("KIV_SCM_DIR", (dir + "/scm").c_str(), 1);
        setenv("KIV_SYNC_DIR", (dir + "/sync").c_str(), 1);
        setenv("KIV_SYNC_NAME", "/kivcmdline", 1);
        setenv("OLVANE_CONTROL_DEVICE", (dir + "/control").c_str(), 1);
        setenv("OLVANE_EVENT_LOG", (dir + "/events.log").c_str(), 1);
        setenv("KIV_OPERATOR_GROUP", "kivcmdline-no-such-group", 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override
    {
        if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }
    std::string dir;
};

TEST_F(CommandLine, HelpPrintsTheUsageAndUnknownOptionsAreRefusedWithTwo)
{
    const char *svc = KIVSVC_PATH, *scmd = KIVSCMD_PATH, *tray = TELLURIX_PATH;
    const std::vector<cmdline_case> cases = {
        {svc, "kivsvc", {"--help"}, 0, true},
        {svc, "kivsvc", {"-h"}, 0, true},
        {svc, "kivsvc", {"console", "--help"}, 0, true},
        {svc, "kivsvc", {"--bogus"}, 2, false},
        {svc, "kivsvc", {"-x"}, 2, false},
        {svc, "kivsvc", {"console", "--bogus"}, 2, false},
        {svc, "kivsvc", {"-"}, 2, false},
        {scmd, "kivscmd", {"--help"}, 0, true},
        {scmd, "kivscmd", {"-h"}, 0, true},
        {scmd, "kivscmd", {"--bogus"}, 2, false},
        {scmd, "kivscmd", {"serve"}, 2, false},
        {scmd, "kivscmd", {"--help", "more"}, 2, false},
        {tray, "tellurix", {"--help"}, 0, true},
        {tray, "tellurix", {"-h"}, 0, true},
        {tray, "tellurix", {"n", "--help"}, 0, true},
        {tray, "tellurix", {"--bogus"}, 2, false},
        {tray, "tellurix", {"-s"}, 2, false},
        {tray, "tellurix", {"s", "--bogus"}, 2, false},
    };
    for (const cmdline_case &c : cases) {
        std::string line = c.name;
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        std::vector<std::string> args = {c.program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run(dir, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string usage = std::string("usage: ") + c.name;
        const std::string &shown = c.usage_on_stdout ? r.out : r.err;
        const std::string &other = c.usage_on_stdout ? r.err : r.out;
        EXPECT_NE(shown.find(usage), std::string::npos) << shown;
        EXPECT_NE(shown.find("--help"), std::string::npos) << shown;
        EXPECT_EQ(other, "") << "the other stream";
        if (!c.usage_on_stdout) {
            EXPECT_NE(r.err.find(c.name + std::string(": ")), std::string::npos)
                << "says what it refused: " << r.err;
        }
        /* nothing was started: no run-time directory, no store */
        EXPECT_NE(access((dir + "/scm").c_str(), F_OK), 0) << "it started";
        EXPECT_NE(access((dir + "/registry").c_str(), F_OK), 0) << "it started";
    }
}

} // namespace
