/*
 * request_fixture.cc - set-up of the request tests: registry, log, driver
 * host, and the counting wrapper of DriverIoctl.
 */
#include "service/tests/request_fixture.h"

#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "platform/ctldev/ctldev.h"
#include "platform/registry/registry.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KIV_SVC_DRIVER_HOST
#error "KIV_SVC_DRIVER_HOST names the test driver host"
#endif

// Builds, for one test at a time, the world the service's request code runs in, and takes it down
// again. SetUp makes the directory and points the environment at it before a store is opened or a
// process forked, then fills the configuration, the log and the gateway, and starts the host last.
// Tests then steer the host over two pipes and read the driver's tables through the control
// device, while DriverIoctl calls are tallied in sentCodes on their way to the real function.
const char kGuid[] = "4f1c2a9e-0b7d-4c55-9a3e-1d2f3a4b5c6d";
std::map<uint32_t, int> sentCodes;
static std::mutex sentLock;

void SetWebProxy(bool valid)
{
    kiv_set_proxy(valid ? "10.9.8.7" : "", valid ? 3128 : 0);
}

/* Every DriverIoctl of the code under test comes here first. */
extern "C" int __real__Z11DriverIoctljPKvjPvPj(uint32_t, const void *, uint32_t, void *,
                                               uint32_t *);
// The symbol is __wrap_ followed by the mangled name of DriverIoctl, so a change of its parameter
// types needs the same change here. The count is taken before the call, so a request the driver
// refuses is counted too, and the lock is released before the driver is entered.
extern "C" int __wrap__Z11DriverIoctljPKvjPvPj(uint32_t code, const void *in, uint32_t inLength,
                                               void *out, uint32_t *outLength)
{
    {
        std::lock_guard<std::mutex> g(sentLock);
        sentCodes[code]++;
    }
    return __real__Z11DriverIoctljPKvjPvPj(code, in, inLength, out, outLength);
}

uint32_t NetIp(const char *dotted)
{
    uint32_t host = ParseIpAddress(dotted);
    uint8_t b[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8),
                    (uint8_t)host};
    uint32_t n;
    memcpy(&n, b, 4);
    return n;
}

std::string MacText(int n)
{
    char text[32];
    snprintf(text, sizeof text, "02-00-00-00-00-%02x", n);
    return text;
}

std::vector<uint8_t> MacBytes(int n)
{
    return {0x02, 0, 0, 0, 0, (uint8_t)n};
}

// Splits at each ';': "a;b;" gives a and b, and null or "" gives no items. "a;b" gives only a and
// fails the test, since start stops at 2 while the text is 3 long.
std::vector<std::string> Items(const char *list)
{
    std::vector<std::string> items;
    std::string text = list ? list : "";
    size_t start = 0;
    for (size_t semi; (semi = text.find(';', start)) != std::string::npos; start = semi + 1)
        items.push_back(text.substr(start, semi - start));
    EXPECT_EQ(start, text.size()) << "the list ends with ';'";
    return items;
}

void ServiceRequests::SetUp()
{
    char tmpl[] = "/tmp/svcreq_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("KIV_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    setenv(CTLDEV_PATH_ENV, (dir + "/control").c_str(), 1);
    ctldev_close();

    GlobalConfigDbs = nullptr;
    ConfigDbsReg *store = new ConfigDbsReg(KR_ROOT_MACHINE, KIV_REGISTRY_KEY);
    GlobalConfigDbs = store;
    ASSERT_TRUE(store->WriteOption("", "Flags", 0));
    ASSERT_TRUE(store->WriteOption("Logs", "File3", ("ON,NAME=" + dir + "/svc.log").c_str()));
    SetGlobalLog(new Logger(KIV_REGISTRY_KEY, true, nullptr, 1, true));
    GlobalConfigDbs = store; /* the log's own store must not take its place */

    ResetGateway();
    snprintf(WritableGateway()->moduleGuid, sizeof GatewayState::moduleGuid, "%s", kGuid);
    SetWebProxy(false);

    StartHost();
    // Cleared last, so requests sent during set-up do not count for the test.
    std::lock_guard<std::mutex> g(sentLock);
    sentCodes.clear();
}

void ServiceRequests::StartHost()
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    host = fork();
    if (host == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlive a crashed test */
        // The child must drop its own copy of in[1]; otherwise its standard input would never end
        // and StopHost would wait forever.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(KIV_SVC_DRIVER_HOST, KIV_SVC_DRIVER_HOST, (char *)nullptr);
        _exit(127);
    }
    // With the parent's copy of out[1] closed, a child that dies, or exits with 127 because execl
    // failed, makes fgets return null instead of blocking.
    close(in[0]);
    close(out[1]);
    hostIn = in[1];
    hostOut = fdopen(out[0], "r");
    char line[32] = "";
    ASSERT_NE(fgets(line, sizeof line, hostOut), nullptr) << "the driver host did not start";
    ASSERT_STREQ(line, "ready\n");
}

void ServiceRequests::StopHost()
{
    if (hostIn >= 0)
        close(hostIn); /* end of input stops the host */
    hostIn = -1;
    if (hostOut)
        fclose(hostOut);
    hostOut = nullptr;
    if (host > 0) {
        int status = 0;
        waitpid(host, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unclean host stop";
    }
    host = -1;
}

void ServiceRequests::TearDown()
{
    // Our side of the device is closed before its server ends, and the log before the store is
    // deleted and the directory removed.
    ctldev_close();
    StopHost();
    kiv_soap_free_mem();
    CloseGlobalLog();
    delete GlobalConfigDbs;
    GlobalConfigDbs = nullptr;
    ResetGateway();
    unsetenv(CTLDEV_PATH_ENV);
    unsetenv("KIV_REGISTRY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool ServiceRequests::Host(const std::string &command)
{
    std::string line = command + "\n";
    if (write(hostIn, line.data(), line.size()) != (ssize_t)line.size())
        return false;
    // The host's answer is read for each command, so answers stay paired with commands; end of
    // file or other text gives false.
    char answer[32] = "";
    return fgets(answer, sizeof answer, hostOut) && strcmp(answer, "ok\n") == 0;
}

int ServiceRequests::ReadTable(uint32_t id, void **buffer, uint32_t *length)
{
    *buffer = nullptr;
    return GetKernelTable(id, buffer, length);
}

void ServiceRequests::SetLists(const std::vector<int> &white, const std::vector<int> &black)
{
    ovdrv_config_record *r = (ovdrv_config_record *)calloc(1, sizeof *r);
    // Both sections are marked present, so an empty vector empties its list rather than leaving it
    // as it was.
    r->sections = OVDRV_CFG_WHITE_MACS | OVDRV_CFG_BLACK_MACS;
    for (int n : white)
        memcpy(r->white_macs[r->white_mac_count++], MacBytes(n).data(), 6);
    for (int n : black)
        memcpy(r->black_macs[r->black_mac_count++], MacBytes(n).data(), 6);
    ovdrv_ctl_request request = {OVDRV_CONFIG_APPLY, 0};
    uint32_t length = sizeof *r;
    EXPECT_EQ(DriverIoctl(OVDRV_CTL_CONFIG, &request, sizeof request, r, &length), 0);
    free(r);
    std::lock_guard<std::mutex> g(sentLock);
    sentCodes.clear();
}

static std::vector<std::string> MacsOf(const std::vector<ovdrv_mac_entry> &entries)
{
    std::vector<std::string> macs;
    for (const ovdrv_mac_entry &e : entries) {
        char text[18];
        FormatMac(e.mac, text);
        macs.push_back(text);
    }
    // Sorted, so that tests can compare lists whatever order the driver keeps.
    std::sort(macs.begin(), macs.end());
    return macs;
}

std::vector<std::string> ServiceRequests::WhiteList()
{
    return MacsOf(Table<ovdrv_mac_entry>(OVDRV_TAB_WHITE_MACS));
}

std::vector<std::string> ServiceRequests::BlackList()
{
    return MacsOf(Table<ovdrv_mac_entry>(OVDRV_TAB_BLACK_MACS));
}

int ServiceRequests::NewSession(int n, const char *userName, int timeOut, int bwUp, int bwDown,
                                int upAlloc, int downAlloc, int flags)
{
    std::string ip = "10.0." + std::to_string(n >> 8) + "." + std::to_string(n & 255);
    char mac[32];
    snprintf(mac, sizeof mac, "02-00-00-00-%02x-%02x", (n >> 8) & 0xff, n & 0xff);
    return OnNewSessionVer14(kGuid, mac, ip.c_str(), userName, timeOut, bwUp, bwDown, upAlloc,
                             downAlloc, 0, 0, flags);
}

void ServiceRequests::SetRegistryInt(const char *section, const char *name, int value)
{
    ASSERT_TRUE(GlobalConfigDbs->WriteOption(section, name, value));
}

void ServiceRequests::SetRegistryText(const char *section, const char *name, const char *value)
{
    ASSERT_TRUE(GlobalConfigDbs->WriteOption(section, name, value));
}

std::string ServiceRequests::ServiceLog()
{
    std::ifstream in(dir + "/svc.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
