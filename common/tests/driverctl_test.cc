/*
 * driverctl_test.cc - the driver-control wrappers against a real driver
 * host process (olvane_ctlhost), and the small utilities.
 */
#include "common/driverctl.h"

#include "platform/ctldev/ctldev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KIV_CTLHOST
#error "KIV_CTLHOST names the test driver host"
#endif

namespace
{

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class TempDir
{
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/driverctl.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (!path.empty() && system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
    std::string path;
};

ovdrv_session_params session(uint32_t n)
{
    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    p.mac[0] = 0x02;
    memcpy(p.mac + 2, &n, 4);
    p.ip = 0x0A000000u + n;
    p.down_rate = 1000;
    p.up_rate = 500;
    p.duration = 3600;
    snprintf(p.user_name, sizeof p.user_name, "user%u", n);
    return p;
}

int start_session(uint32_t n)
{
    ovdrv_session_params p = session(n);
    uint32_t out = 0;
    return DriverIoctl(OVDRV_CTL_START_SESSION, &p, sizeof p, nullptr, &out);
}

int stop_session(uint32_t n)
{
    ovdrv_session_params p = session(n);
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, p.mac, 6);
    e.ip = p.ip;
    return DriverIoctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, nullptr);
}

/* Bytes of a table as the wrapper reads it, or -1. */
long table_bytes(uint32_t id)
{
    void *buffer = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(id, &buffer, &length) != 0)
        return -1;
    free(buffer);
    return length;
}

class DriverCtlHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        setenv(CTLDEV_PATH_ENV, (dir.path + "/control").c_str(), 1);
        setenv("OLVANE_EVENT_LOG", (dir.path + "/events.log").c_str(), 1);
        ctldev_close();
        start_host();
    }
    void TearDown() override
    {
        ctldev_close();
        if (host > 0)
            stop_host(SIGTERM);
        unsetenv(CTLDEV_PATH_ENV);
    }

    void start_host()
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        host = fork();
        if (host == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(KIV_CTLHOST, KIV_CTLHOST, "--iface", "eth0", "--iface", "eth1", (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        char line[16] = {0};
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        ASSERT_GT(n, 0) << "the host did not start";
        ASSERT_EQ(std::string(line), "ready\n");
    }

    void stop_host(int sig)
    {
        kill(host, sig);
        int status = 0;
        waitpid(host, &status, 0);
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unclean host stop";
        }
        host = -1;
    }

    TempDir dir;
    pid_t host = -1;
};

TEST(DriverCtl, WithoutTheDriverEveryCallPrintsTheOpenFailure)
{
    TempDir dir;
    setenv(CTLDEV_PATH_ENV, (dir.path + "/absent").c_str(), 1);
    ctldev_close();
    uint32_t word = 0, n = 4;
    for (int i = 0; i < 2; i++) {
        CaptureStdout();
        EXPECT_EQ(DriverIoctl(OVDRV_CTL_GET_TIME, &word, 4, &word, &n), -1);
        EXPECT_EQ(GetKernelStdoutPlaceholder(), 0);
    }
    unsetenv(CTLDEV_PATH_ENV);
}

} // namespace
