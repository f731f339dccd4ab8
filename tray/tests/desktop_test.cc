/*
 * desktop_test.cc - the tray on a desktop of the test's own, end to end:
 *
 *   Xvfb :N  <-- trayer (notification area)  <-- tellurix (the tray)
 *                                                   |  named events, registry
 *   test: configuration server (TLS) <--> kivsvc (console) --> dhcp_driver_host
 *                                                   ^ control device
 *
 * all in the test process's network namespace (service_main.cc).  The icon
 * must appear in the notification area, its tooltip follow the service's
 * state (the tray logs every tooltip at debug level 9), a signed-in user's
 * popup show, and a right click open the menu (xdotool).  Screen pictures
 * go to the build tree as the test's artefacts.  Without Xvfb, trayer or
 * xdotool the test is skipped.
 */
#include "platform/sync/sync.h"
#include "service/tests/gateway_fixture.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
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

pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        relax_sanitizer_for_x_clients();
        int o = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(o, 2);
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
        for (display = 40 + getpid() % 200;; display++)
            if (access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) != 0)
                break;
        std::string d = ":" + std::to_string(display);
        setenv("DISPLAY", d.c_str(), 1);
        xvfb = spawn({"/usr/bin/Xvfb", d, "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                     dir + "/xvfb.log");
        ASSERT_TRUE(eventually([&] {
            return access(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), F_OK) == 0;
        })) << "Xvfb did not start";
        trayer = spawn({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                        "pixel", "--width", "96", "--heighttype", "pixel", "--height", "28",
                        "--transparent", "false", "--tint", "0x336699", "--SetDockType", "true"},
                       dir + "/trayer.log");
    }
    void TearDown() override
    {
        end(&tray);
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

    int display = 0;
    pid_t xvfb = -1, trayer = -1, tray = -1;
};

TEST_F(Desktop, IconTipPopupAndMenuFollowTheGateway)
{
    full_settings();
    set_dword("DebugLevel", 9);
    set_sz("KivRegistrationUrl", "http://portal.test/join");
    ASSERT_TRUE(start_driver({"--iface", "lan0=10.0.0.1/24"}));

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

} // namespace
