/*
 * tray_fixture.h - what the tray's tests share: a registry, a sync segment
 * and a control device of the test run's own (set up once per run), a
 * stand-in driver served in this process whose tables and answers each test
 * sets and whose received requests it reads, the recording backend, and
 * hooks in place of the process list and the service manager.
 */
#ifndef TRAY_TESTS_TRAY_FIXTURE_H
#define TRAY_TESTS_TRAY_FIXTURE_H

#include "tray/tray.h"

#include "common/service.h"
#include "driver/ovdrv.h"
#include "platform/ui/ui_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace traytest
{

/* The stand-in driver: Iftab and Sessions, bypass and configuration
 * requests.  Guarded by lock. */
struct FakeDriver {
    std::mutex lock;
    bool answerIftab = true;
    bool answerSessions = true;
    std::vector<ovdrv_iftab_entry> iftab;
    std::vector<ovdrv_session_entry> sessions;
    std::vector<uint32_t> bypass;
    std::vector<ovdrv_config_record> configs;
};
extern FakeDriver driver;

ovdrv_iftab_entry MakeIftab(const char *shortName, const char *guid, const char *ip, int external);
ovdrv_session_entry MakeSession(uint8_t lastMacByte, const char *user);
/* The first MAC byte and the last one, for keys that differ only late. */
ovdrv_session_entry MakeSessionMac(const uint8_t mac[6], const char *user);

/* Registry values of the tray's key. */
void SetString(const char *name, const char *value);
void SetDword(const char *name, uint32_t value);
void SetMulti(const std::vector<std::string> &items);
void DeleteValue(const char *name);
bool GetDword(const char *name, uint32_t *value);
std::vector<std::string> GetMulti(const char *name);
/* A connection name for the adapter guid in the network class key. */
void SetConnectionName(const char *guid, const char *name);

/* What a file holds; empty when it cannot be read. */
std::string ReadFile(const std::string &path);

/* Waits (at most 20 s) until pred holds; false when it never did. */
bool WaitFor(const std::function<bool()> &pred);

class TrayTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    /* Builds the first instance's dialog (monitors running, poll off). */
    CTrayDlg *Open();
    /* Applies events under KivSvcMutex, as the monitors do. */
    void Apply(const std::vector<int> &events);
    /* Tooltips shown, in order. */
    std::vector<std::string> Tips();
    /* Sends the tray's log channel (2) to a file of the test, before Open;
     * its path.  ReadLog gives what it holds. */
    std::string LogToFile();
    std::string ReadLog();

    CTrayDlg *dialog = nullptr;
    std::string installDir;

  public:
    static std::atomic<int> serviceProcesses;           /* what the hook reports */
    static std::atomic<uint32_t> servicePid;            /* the pid it reports */
    static int shared;                                  /* IsConnectionShared's stand-in */
    static std::vector<ServiceControlRequest> requests; /* copies, names kept below */
    static std::vector<std::string> requestNames;
    /* The service manager's stand-in: its result, its reason for a refusal,
     * and whether a stop it takes ends the service process. */
    static int controlResult;
    static std::string controlMessage;
    static bool stopEndsService;
    /* The most ServiceControlBusy was when the service processes were
     * looked up. */
    static std::atomic<int> busySeen;
    /* Whether the tray runs the DHCP server itself (root), the user-defined
     * controls it sent ("name control"), and the stand-in's answer to them
     * (0 with sendMessage as the reason). */
    static bool runsDhcp;
    static std::vector<std::string> controlsSent;
    static int sendResult;
    static std::string sendMessage;
};

} // namespace traytest

#endif
