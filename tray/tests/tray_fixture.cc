/*
 * tray_fixture.cc - the tray tests' environment (tray_fixture.h).
 */
#include "tray/tests/tray_fixture.h"

#include "common/configdbs.h"
#include "platform/ctldev/ctldev.h"
#include "platform/registry/registry.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace traytest
{

FakeDriver driver;
// Atomic, like servicePid, because the tray's monitor threads read it through the hooks while a
// test changes it.
std::atomic<int> TrayTest::serviceProcesses;
std::atomic<uint32_t> TrayTest::servicePid;
int TrayTest::shared = 1;
std::vector<ServiceControlRequest> TrayTest::requests;
std::vector<std::string> TrayTest::requestNames;
int TrayTest::controlResult = 1;
std::string TrayTest::controlMessage;
bool TrayTest::stopEndsService = true;
// The highest value of ServiceControlBusy met by findServiceProcess, which lets a test see
// afterwards that a request was marked as running.
std::atomic<int> TrayTest::busySeen;
bool TrayTest::runsDhcp = true;
std::vector<std::string> TrayTest::controlsSent;
int TrayTest::sendResult = 1;
std::string TrayTest::sendMessage;

namespace
{

std::string run_dir;
ctldev_server *server;

// Answers a request with whole rows. A buffer that is too small or missing fails the request
// instead of receiving part of the table; an empty table succeeds with 0 bytes.
template <typename T> uint32_t copy_table(const std::vector<T> &rows, ctldev_io *io)
{
    size_t bytes = rows.size() * sizeof(T);
    if (bytes > io->output_length || io->output_buffer == nullptr)
        return CTLDEV_STATUS_UNSUCCESSFUL;
    // data() of an empty vector may be null, which memcpy must not be given even for 0 bytes.
    if (bytes != 0)
        memcpy(io->output_buffer, rows.data(), bytes);
    io->information = (uint32_t)bytes;
    return CTLDEV_STATUS_SUCCESS;
}

uint32_t dispatch(void *, ctldev_io *io)
{
    // Cleared first, so a request that fails or returns no data reports 0 bytes.
    io->information = 0;
    if (io->kind != CTLDEV_CONTROL)
        return CTLDEV_STATUS_SUCCESS;
    std::lock_guard<std::mutex> hold(driver.lock);
    switch (io->code) {
    case OVDRV_CTL_GET_TAB: {
        ovdrv_ctl_request request;
        if (io->input_length < sizeof request)
            return CTLDEV_STATUS_UNSUCCESSFUL;
        // Copied into a local struct, so the buffer's alignment does not matter.
        memcpy(&request, io->system_buffer, sizeof request);
        // With its answer switched off, a table request falls through to the failure below, just
        // like an unknown table.
        if (request.arg == OVDRV_TAB_IFTAB && driver.answerIftab)
            return copy_table(driver.iftab, io);
        if (request.arg == OVDRV_TAB_SESSIONS && driver.answerSessions)
            return copy_table(driver.sessions, io);
        return CTLDEV_STATUS_UNSUCCESSFUL;
    }
    case OVDRV_CTL_BYPASS: {
        uint32_t value;
        if (io->input_length != sizeof value)
            return CTLDEV_STATUS_UNSUCCESSFUL;
        memcpy(&value, io->system_buffer, sizeof value);
        driver.bypass.push_back(value);
        return CTLDEV_STATUS_SUCCESS;
    }
    case OVDRV_CTL_CONFIG: {
        ovdrv_config_record record;
        if (io->output_buffer == nullptr || io->output_length != sizeof record)
            return CTLDEV_STATUS_UNSUCCESSFUL;
        // For this request the record arrives in the output buffer, not in system_buffer, although
        // it is data sent to the driver.
        memcpy(&record, io->output_buffer, sizeof record);
        driver.configs.push_back(record);
        return CTLDEV_STATUS_SUCCESS;
    }
    default:
        return CTLDEV_STATUS_UNSUCCESSFUL;
    }
}

/* Once per run: the run's own registry, sync segment and control device. */
class RunEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char dir[] = "/tmp/tray-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        run_dir = dir;
        // The paths are set before the control server starts and before a test opens the store, so
        // everything stays in this run's directory.
        setenv("KIV_REGISTRY_DIR", (run_dir + "/registry").c_str(), 1);
        setenv("KIV_SYNC_DIR", run_dir.c_str(), 1);
        // The process id in the name keeps test runs at the same time from sharing one segment.
        setenv("KIV_SYNC_NAME", ("/tray-test-" + std::to_string(getpid())).c_str(), 1);
        setenv(CTLDEV_PATH_ENV, (run_dir + "/control").c_str(), 1);
        setenv("KIV_SCM_DIR", (run_dir + "/scm").c_str(), 1);
        ASSERT_EQ(ctldev_server_start(nullptr, dispatch, nullptr, &server), 0);
        // Replaces the waiting in service control with nothing, so the tests do not spend time
        // there.
        SetServiceControlWait([](uint32_t) {});
    }
    void TearDown() override
    {
        ctldev_close();
        ctldev_server_stop(server);
        // The shared memory segment lies outside run_dir, so removing the directory would leave it
        // behind.
        shm_unlink(("/tray-test-" + std::to_string(getpid())).c_str());
        std::string command = "rm -rf '" + run_dir + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", run_dir.c_str());
    }
};

::testing::Environment *const run_environment =
    ::testing::AddGlobalTestEnvironment(new RunEnvironment);

// Creates the key when it is missing, as after the clearing in SetUp. The caller closes it.
kr_key *open_key(const char *path)
{
    kr_key *key = nullptr;
    EXPECT_EQ(kr_create_key(KR_ROOT_MACHINE, path, &key), KR_OK);
    return key;
}

} // namespace

ovdrv_iftab_entry MakeIftab(const char *shortName, const char *guid, const char *ip, int external)
{
    ovdrv_iftab_entry e;
    // copy_table sends the struct byte by byte, so unused fields and padding are set to zero as
    // well.
    memset(&e, 0, sizeof e);
    inet_pton(AF_INET, ip, &e.ip);
    e.external = (uint32_t)external;
    snprintf(e.short_name, sizeof e.short_name, "%s", shortName);
    snprintf(e.guid_name, sizeof e.guid_name, "%s", guid);
    return e;
}

ovdrv_session_entry MakeSessionMac(const uint8_t mac[6], const char *user)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    // Copies no terminator: a shorter name is ended by the zeroed rest, while one that fills the
    // field has none.
    memcpy(e.user_name, user, strnlen(user, sizeof e.user_name));
    return e;
}

ovdrv_session_entry MakeSession(uint8_t lastMacByte, const char *user)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, lastMacByte};
    return MakeSessionMac(mac, user);
}

void SetString(const char *name, const char *value)
{
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    // The stored size includes the terminator, so "pw" is written as 3 bytes.
    EXPECT_EQ(kr_set_value(key, name, KR_SZ, value, (uint32_t)strlen(value) + 1), KR_OK);
    kr_close_key(key);
}

void SetDword(const char *name, uint32_t value)
{
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    EXPECT_EQ(kr_set_value(key, name, KR_DWORD, &value, sizeof value), KR_OK);
    kr_close_key(key);
}

void SetMulti(const std::vector<std::string> &items)
{
    std::string data;
    // Each item ends in a zero byte and the list in one more: "a" and "b" become a, 0, b, 0, 0,
    // which is 5 bytes.
    for (const std::string &item : items)
        data += item + '\0';
    data += '\0';
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    EXPECT_EQ(kr_set_value(key, "Adapters", KR_MULTI_SZ, data.data(), (uint32_t)data.size()),
              KR_OK);
    kr_close_key(key);
}

void DeleteValue(const char *name)
{
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    // The result is ignored, so removing a value that does not exist is fine.
    kr_delete_value(key, name);
    kr_close_key(key);
}

bool GetDword(const char *name, uint32_t *value)
{
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    uint32_t type = 0, size = sizeof *value;
    int rc = kr_query_value(key, name, &type, value, &size);
    kr_close_key(key);
    // A value of another type counts as absent, the same as a missing one.
    return rc == KR_OK && type == KR_DWORD;
}

std::vector<std::string> GetMulti(const char *name)
{
    kr_key *key = open_key(TRAY_REGISTRY_KEY);
    char data[4096];
    uint32_t type = 0, size = sizeof data;
    int rc = kr_query_value(key, name, &type, data, &size);
    kr_close_key(key);
    std::vector<std::string> items;
    if (rc != KR_OK)
        return items;
    size_t pos = 0;
    // An empty item or the end of the data ends the list. For a, 0, b, 0, 0 the position goes 0,
    // 2, 4 and stops there. strnlen keeps an item without terminator within the data read.
    while (pos < size && data[pos] != 0) {
        std::string item(data + pos, strnlen(data + pos, size - pos));
        pos += item.size() + 1;
        items.push_back(item);
    }
    return items;
}

void SetConnectionName(const char *guid, const char *name)
{
    std::string path = std::string(TRAY_NETWORK_CLASS_KEY) + "\\" + guid + "\\Connection";
    kr_key *key = open_key(path.c_str());
    EXPECT_EQ(kr_set_value(key, "Name", KR_SZ, name, (uint32_t)strlen(name) + 1), KR_OK);
    kr_close_key(key);
}

bool WaitFor(const std::function<bool()> &pred)
{
    // 2000 rounds of 10 ms give about 20 seconds; the condition is tried once more after the last
    // sleep.
    for (int k = 0; k < 2000; k++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

void TrayTest::SetUp()
{
    ui_record_install();
    // Removes what earlier tests stored; the two settings without which the tray does not start
    // are written again below.
    kr_delete_key(KR_ROOT_MACHINE, "SOFTWARE", true);
    kr_delete_key(KR_ROOT_MACHINE, "SYSTEM", true);
    char dir[] = "/tmp/tray-install-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    installDir = dir;
    SetString("DhcpNetStart", "192.168.100.0/24");
    SetString("InstallDir", installDir.c_str());
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = true;
        driver.answerSessions = true;
        driver.iftab.clear();
        driver.sessions.clear();
        driver.bypass.clear();
        driver.configs.clear();
    }
    serviceProcesses = 0;
    servicePid = 0;
    shared = 1;
    requests.clear();
    requestNames.clear();
    busySeen = 0;
    TrayHooks.findServiceProcess = [](uint32_t *pid) {
        busySeen = std::max(busySeen.load(), ServiceControlBusy.load());
        if (pid != nullptr)
            *pid = servicePid;
        return serviceProcesses.load();
    };
    TrayHooks.countTrayProcesses = [] { return 1; };
    TrayHooks.isConnectionShared = [] { return shared; };
    controlResult = 1;
    controlMessage.clear();
    stopEndsService = true;
    TrayHooks.runServiceControl = [](ServiceControlRequest *r) -> uint32_t {
        // The stored copy still holds the request's serviceName pointer, which is freed below.
        // Tests must take the name from requestNames, which has its own copy.
        requests.push_back(*r);
        requestNames.push_back(r->serviceName);
        if (controlResult == 0 && r->message != nullptr)
            snprintf(r->message, SERVICE_MESSAGE_SIZE, "%s", controlMessage.c_str());
        // A successful stop request also makes the service disappear from findServiceProcess,
        // unless a test turns that off to have a service that does not end.
        if (controlResult != 0 && r->start == 0 && stopEndsService)
            serviceProcesses = 0;
        // The hook takes over the request and its name and frees both, so the message has to be
        // filled in before this point.
        free(r->serviceName);
        free(r);
        return (uint32_t)controlResult;
    };
    /* the request's thread runs at once, so that a test sees its end */
    TrayHooks.startThread = [](void (*routine)(void *), void *arg) { routine(arg); };
    TrayHooks.resourceDir = "/res";
    runsDhcp = true;
    controlsSent.clear();
    sendResult = 1;
    sendMessage.clear();
    TrayHooks.runsDhcpServer = [] { return runsDhcp; };
    TrayHooks.sendServiceControl = [](const char *name, uint32_t control, char *message) {
        controlsSent.push_back(std::string(name) + " " + std::to_string(control));
        if (sendResult == 0 && message != nullptr)
            snprintf(message, SERVICE_MESSAGE_SIZE, "%s", sendMessage.c_str());
        return (uint32_t)sendResult;
    };
    // An hour between polls keeps them out of the tests; a test that wants polling lowers this
    // before Open.
    TrayPollMs = 3600 * 1000;
    TrayServiceEndWaitMs = TRAY_SERVICE_END_WAIT_MS;
}

std::string TrayTest::LogToFile()
{
    std::string log = installDir + "/tray.log";
    kr_key *key = nullptr;
    EXPECT_EQ(kr_create_key(KR_ROOT_MACHINE, TRAY_REGISTRY_KEY "\\Logs", &key), KR_OK);
    // The path must match the one in ReadLog. The log lies in the install directory, so TearDown
    // removes it too.
    std::string option = "ON,NAME=" + log;
    kr_set_value(key, "File3", KR_SZ, option.c_str(), (uint32_t)option.size() + 1);
    kr_close_key(key);
    return log;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that does not exist gives an empty string, so a search in the log simply finds
    // nothing.
    text << in.rdbuf();
    return text.str();
}

std::string TrayTest::ReadLog()
{
    return ReadFile(installDir + "/tray.log");
}

void TrayTest::TearDown()
{
    // The tray goes before its install directory. A test that never opened one has a null pointer
    // here, which delete accepts.
    delete dialog;
    dialog = nullptr;
    std::string command = "rm -rf '" + installDir + "'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << installDir;
}

CTrayDlg *TrayTest::Open()
{
    // The fixture owns the tray and TearDown deletes it. A test that opens a second one has to
    // delete the first itself.
    dialog = new CTrayDlg(true);
    EXPECT_TRUE(dialog->configured);
    return dialog;
}

void TrayTest::Apply(const std::vector<int> &events)
{
    // The mutex is held across all events, so a monitor thread that takes it cannot apply an event
    // of its own between two of them.
    ASSERT_EQ(SyncWait(KivSvcMutex, SYNC_INFINITE), SYNC_WAIT_OBJECT_0);
    for (int e : events)
        CTrayDlg::ApplyStatusEvent(dialog, e);
    SyncReleaseMutex(KivSvcMutex);
}

std::vector<std::string> TrayTest::Tips()
{
    std::vector<std::string> tips;
    // Leaves out a text equal to the one before it, not one that comes back later: A, A, B, A
    // gives A, B, A.
    for (const ui_record &r : ui_record_of(UI_REC_TRAY_SHOW))
        if (tips.empty() || tips.back() != r.text)
            tips.push_back(r.text);
    return tips;
}

} // namespace traytest
