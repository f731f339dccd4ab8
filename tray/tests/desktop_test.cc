/*
 * desktop_test.cc - the tray on a desktop of the test's own, end to end:
 *
 *   Xvfb :N  <-- trayer (notification area)  <-- tellurix (the tray)
 *                                                   |  named events, registry
 *   test: configuration server (TLS) <--> kivsvc (console) --> dhcp_driver_host
 *                                                   ^ control device
 *
 * all in the test process's network namespace (service_main.cc), on a
 * display Xvfb picks free (-displayfd).  The icon must appear in the
 * notification area though another user runs a tray beside it, its tooltip
 * follow the service's state (the tray logs every tooltip at debug level
 * 9), a signed-in user's popup show, and a right click open the menu
 * (xdotool).  A tray started while the gateway is online shows it online
 * at once; a kept copy makes later starts the second instance until it is
 * ended by the process id it names; without a notification area the tray
 * says why and ends.  Screen pictures go to the build tree as the test's
 * artefacts.  Without Xvfb, trayer or xdotool the test is skipped.
 */
#include "platform/sync/sync.h"
#include "service/tests/gateway_fixture.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TELLURIX_PATH
#error "TELLURIX_PATH names the tray program"
#endif

namespace
{

using svctest::eventually;
using svctest::read_file;

bool have(const char *program)
{
    return access(program, X_OK) == 0;
}

/* Output of a command line (only fixed texts of this test are run). */
std::string output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

/* For the X clients among them (the tray, ui_grab): the X keyboard
 * library reads past a reply in strndup, which a strict string check
 * takes for an overflow, and the toolkit keeps caches until exit. */
void relax_sanitizer_for_x_clients()
{
    const char *now = getenv("ASAN_OPTIONS");
    std::string options = now != nullptr ? now : "";
    setenv("ASAN_OPTIONS", (options + ":strict_string_checks=0:detect_leaks=0").c_str(), 1);
}

/* Starts args[0] with its output into log; passFd, when given, becomes
 * its descriptor 3; uid, when given, is the user it runs as. */
pid_t spawn(const std::vector<std::string> &args, const std::string &log, int passFd = -1,
            int uid = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        relax_sanitizer_for_x_clients();
        int o = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(o, 2);
        if (passFd >= 0 && (passFd == 3 ? fcntl(3, F_SETFD, 0) : dup2(passFd, 3)) < 0)
            _exit(126);
        if (uid >= 0 && (setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0))
            _exit(125);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t *pid)
{
    if (*pid > 0) {
        kill(*pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
                *pid = -1;
                return;
            }
            usleep(50 * 1000);
        }
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
}

class Desktop : public svctest::GatewayTest
{
  protected:
    void SetUp() override
    {
        if (!have("/usr/bin/Xvfb") || !have("/usr/bin/trayer") || !have("/usr/bin/xdotool"))
            GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
        GatewayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mkdir(KIV_TRAY_ARTEFACTS, 0755);
        /* a display no other test or user has: Xvfb picks it and names it.
         * -noreset: without a client that stays (the test without a panel),
         * each xdotool look is the last client to leave and the server
         * resets then, refusing a tray that connects during the reset. */
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "640x480x24",
                      "-nolisten", "tcp"},
                     dir + "/xvfb.log", fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb named no display: " << read_file(dir + "/xvfb.log");
        display = atoi(number.c_str());
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    /* The notification area: a panel at the bottom right. */
    void StartPanel()
    {
        trayer = spawn({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                        "pixel", "--width", "96", "--heighttype", "pixel", "--height", "28",
                        "--transparent", "false", "--tint", "0x336699", "--SetDockType", "true"},
                       dir + "/trayer.log");
    }
    void TearDown() override
    {
        end(&tray);
        end(&otherTray);
        if (!otherDir.empty() && system(("rm -rf '" + otherDir + "'").c_str()) != 0)
            ADD_FAILURE() << "could not remove " << otherDir;
        end(&trayer);
        end(&xvfb);
        GatewayTest::TearDown();
    }
    void Shot(const char *name)
    {
        std::string path = std::string(KIV_TRAY_ARTEFACTS) + "/" + name + ".png";
        int rc = system(("ASAN_OPTIONS=\"$ASAN_OPTIONS:strict_string_checks=0:detect_leaks=0\" " +
                         std::string(UI_GRAB_PATH) + " '" + path + "' 2>/dev/null")
                            .c_str());
        EXPECT_EQ(rc, 0) << "screen picture " << name;
    }
    /* The last tooltip the tray logged. */
    std::string Tip()
    {
        std::string log = read_file(logFile);
        size_t at = log.rfind("KIV GUI: Tip - ");
        if (at == std::string::npos)
            return "";
        size_t endOfLine = log.find('\n', at);
        return log.substr(at + 15, endOfLine - at - 15);
    }
    std::string Windows(const std::string &how)
    {
        return output("xdotool search --onlyvisible " + how + " 2>/dev/null");
    }
    /* The icon's window in the notification area: the tray's small window
     * (the notifier is the other one); false when there is none. */
    bool Icon(int *x, int *y, int *w, int *h)
    {
        std::string ids = Windows("--class tellurix");
        size_t pos = 0;
        while (pos < ids.size()) {
            size_t nl = ids.find('\n', pos);
            std::string id = ids.substr(pos, nl - pos);
            pos = nl == std::string::npos ? ids.size() : nl + 1;
            std::string g = output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
            size_t at = g.find("\nX=");
            if (at == std::string::npos ||
                sscanf(g.c_str() + at + 1, "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", x, y, w, h) != 4)
                continue;
            if (*w > 0 && *w <= 64 && *h <= 64)
                return true;
        }
        return false;
    }

    /* How many visible windows have this exact title. */
    int Titled(const std::string &title)
    {
        std::string ids = Windows("--name '^" + title + "$'");
        int n = 0;
        for (char ch : ids)
            n += ch == '\n';
        return n;
    }

    int display = 0;
    pid_t xvfb = -1, trayer = -1, tray = -1, otherTray = -1;
    std::string otherDir; /* the other user's copy of the tray */
};

TEST_F(Desktop, IconTipPopupAndMenuFollowTheGateway)
{
    full_settings();
    set_dword("DebugLevel", 9);
    set_sz("KivRegistrationUrl", "http://portal.test/join");
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    StartPanel();

    /* another user's kept tray, beside ours in this network namespace */
    char copies[] = "/tmp/tray-other-XXXXXX";
    ASSERT_NE(mkdtemp(copies), nullptr);
    otherDir = copies;
    chmod(copies, 0755);
    std::string copy = otherDir + "/tellurix";
    ASSERT_EQ(system(("cp '" + std::string(TELLURIX_PATH) + "' '" + copy + "'").c_str()), 0);
    otherTray = spawn({copy, "p"}, otherDir + "/out", -1, 65534);

    tray = spawn({TELLURIX_PATH}, dir + "/tray.out");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(eventually([&] { return Icon(&x, &y, &w, &h); }))
        << "no icon in the notification area: " << read_file(dir + "/tray.out");
    EXPECT_TRUE(eventually([&] { return Tip() == "Status: Offline"; })) << Tip();
    Shot("1-offline");

    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving());
    /* the service's up and hello events, and the driver poll */
    EXPECT_TRUE(eventually([&] { return Tip() == "Status: Connecting to Server"; })) << Tip();

    /* a configuration push: Network written, then the event */
    set_sz("Network", "Cafe");
    SyncHandle config = SyncOpenEvent("KIVConfig");
    ASSERT_NE(config, nullptr);
    SyncSetEvent(config);
    SyncClose(config);
    EXPECT_TRUE(eventually([&] {
        return Tip() == "Network: Cafe|Status: Online|Connected users: 0";
    })) << Tip();
    Shot("2-online");

    ASSERT_EQ(svctest::open_session("alice", 7), 0);
    EXPECT_TRUE(eventually([&] { return !Windows("--name 'Tellurix notifier'").empty(); }))
        << "no sign-in popup";
    usleep(700 * 1000); /* let it finish sliding out for the picture */
    Shot("3-signed-in");
    EXPECT_TRUE(eventually([&] { return Tip().find("Connected users: 1") != std::string::npos; }));

    ASSERT_TRUE(Icon(&x, &y, &w, &h));
    ASSERT_EQ(system(("xdotool mousemove " + std::to_string(x + w / 2) + " " +
                      std::to_string(y + h / 2) + " click 3")
                         .c_str()),
              0);
    EXPECT_TRUE(eventually([&] { return !Windows("--name 'Tellurix menu'").empty(); }))
        << "the right click opened no menu";
    Shot("4-menu");
    ASSERT_EQ(system("xdotool key Escape"), 0);

    /* the service stops: its down event takes the tray offline */
    kill(gateway, SIGTERM);
    EXPECT_EQ(wait_gateway(), 0);
    EXPECT_TRUE(eventually([&] { return Tip() == "Network: Cafe|Status: Offline"; })) << Tip();
    Shot("5-stopped");
}

TEST_F(Desktop, TrayStartedWhileOnlineShowsOnlineAtOnce)
{
    full_settings();
    set_dword("DebugLevel", 9);
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));
    ASSERT_TRUE(start_gateway());
    ASSERT_TRUE(gateway_serving());
    ASSERT_TRUE(eventually([] { return svctest::received().count("Start") == 1; }));
    set_sz("Network", "Cafe"); /* a configuration came while no tray ran */
    StartPanel();
    tray = spawn({TELLURIX_PATH}, dir + "/tray.out");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(eventually([&] { return Icon(&x, &y, &w, &h); })) << read_file(dir + "/tray.out");
    /* within a poll or two, not at the next hello a minute later */
    EXPECT_TRUE(
        eventually([&] { return Tip() == "Network: Cafe|Status: Online|Connected users: 0"; }, 15))
        << Tip();
}

TEST_F(Desktop, KeptCopyMakesLaterStartsSecondUntilEndedByItsPid)
{
    full_settings();
    StartPanel();
    std::string said = output(std::string(TELLURIX_PATH) + " s");
    unsigned pid = 0;
    ASSERT_EQ(
        sscanf(said.c_str(), "tellurix: kept copy %u runs until it is ended: kill %u", &pid, &pid),
        2)
        << said;
    EXPECT_NE(read_file("/proc/" + std::to_string(pid) + "/cmdline").find("p"), std::string::npos);
    const std::string caption = "               Manage Tellurix from the system tray";
    tray = spawn({TELLURIX_PATH}, dir + "/tray.out");
    EXPECT_TRUE(eventually([&] { return Titled(caption) == 1; }))
        << "no second-instance window: " << read_file(dir + "/tray.out");
    int x, y, w, h;
    EXPECT_FALSE(Icon(&x, &y, &w, &h)) << "a second instance with an icon";
    end(&tray);
    ASSERT_EQ(kill((pid_t)pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return kill((pid_t)pid, 0) != 0; })) << "the kept copy stays";
    tray = spawn({TELLURIX_PATH}, dir + "/tray.out");
    EXPECT_TRUE(eventually([&] { return Icon(&x, &y, &w, &h); })) << read_file(dir + "/tray.out");
}

TEST_F(Desktop, WithoutNotificationAreaTheTraySaysWhyAndEnds)
{
    full_settings();
    tray = spawn({TELLURIX_PATH}, dir + "/tray.out"); /* no panel runs */
    /* it waits for a panel that comes up late, then gives up */
    ASSERT_TRUE(eventually([&] { return Titled("Tellurix") == 1; }, 90))
        << "no message box: " << read_file(dir + "/tray.out") << "\nXvfb (display :" << display
        << ", " << (kill((pid_t)xvfb, 0) == 0 ? "running" : "gone")
        << "): " << read_file(dir + "/xvfb.log");
    EXPECT_NE(read_file(dir + "/tray.out")
                  .find("tellurix: the tray cannot start: the desktop has no notification area"),
              std::string::npos)
        << read_file(dir + "/tray.out");
    Shot("6-no-notification-area");
    std::string id = Windows("--name '^Tellurix$'");
    ASSERT_EQ(system(("xdotool windowfocus --sync " + id.substr(0, id.find('\n')) +
                      " key Return 2>/dev/null")
                         .c_str()),
              0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(tray, &status, WNOHANG) == tray; }))
        << "the tray runs on";
    tray = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

/* SIGTERM ends the tray whatever it shows: its start-up message box (a
 * loop of its own, before the tray's), its menu, or only the icon; and
 * again after a first signal came while nothing could end. */
TEST_F(Desktop, SigtermEndsTheTrayWhateverItShows)
{
    full_settings();
    StartPanel();
    struct shown_case {
        const char *name;
        bool box; /* the start-up box (DhcpNetStart missing), else the icon */
        bool menu;
        int status;
    } cases[] = {
        {"StartUpBox", true, false, 1},
        {"Menu", false, true, 0},
        {"Icon", false, false, 0},
    };
    for (const shown_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.box)
            remove_value("DhcpNetStart");
        else
            set_sz("DhcpNetStart", "192.168.100.0/24");
        tray = spawn({TELLURIX_PATH}, dir + "/tray.out");
        int x = 0, y = 0, w = 0, h = 0;
        if (c.box) {
            ASSERT_TRUE(eventually([&] { return Titled("Tellurix") == 1; }))
                << "no start-up box: " << read_file(dir + "/tray.out");
        } else {
            ASSERT_TRUE(eventually([&] { return Icon(&x, &y, &w, &h); }))
                << read_file(dir + "/tray.out");
        }
        if (c.menu) {
            ASSERT_EQ(system(("xdotool mousemove " + std::to_string(x + w / 2) + " " +
                              std::to_string(y + h / 2) + " click 3")
                                 .c_str()),
                      0);
            ASSERT_TRUE(eventually([&] { return !Windows("--name 'Tellurix menu'").empty(); }))
                << "the right click opened no menu";
        }
        ASSERT_EQ(kill(tray, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(tray, &status, WNOHANG) == tray; }))
            << "the tray runs on after SIGTERM: " << read_file(dir + "/tray.out");
        tray = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
        EXPECT_TRUE(eventually([&] { return Titled("Tellurix") == 0; })) << "a box stays";
    }
}

} // namespace
