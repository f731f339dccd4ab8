/*
 * scm_test.cc - the service control manager with real processes: the test
 * service started detached, stopped by SIGTERM through its control
 * handler, refused when disabled or running, killed and then not reported
 * running; the database lock held by another process; the built-in
 * RemoteAccess inside a network namespace of the test's own.
 */
#include "platform/iphlp/tests/netns_child.h"
#include "platform/scm/tests/scm_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{

// Drives the manager through its calls against a real program that runs as a child of the test
// process. The usual path is to install an entry in the store, open it with Handles, start it,
// wait for a state, take the pid from the marker file, then stop and reap. Results are checked
// from two sides: the status the manager gives, and the lines the program wrote itself. The
// program writes its "running" line before it reports RUNNING, so the pid can be read once
// wait_state has returned. RemoteAccess is checked by the kernel's forwarding switch instead.
const char kSvc[] = "KivTestSvc";

/* Opens the manager and a service with the access asked; closes both. */
class Handles
{
  public:
    // Stops at the first open that fails: open_rc keeps that code, and a handle that was not
    // reached stays null for the destructor to skip. With a good manager and an unknown name,
    // open_rc is the service's error and manager is still open.
    Handles(const char *name, uint32_t access)
    {
        open_rc = scm_open_manager(SCM_MANAGER_ALL, &manager);
        if (open_rc == SCM_OK)
            open_rc = scm_open_service(manager, name, access, &service);
    }
    // The service goes first, since it was opened through the manager. An object declared in a
    // loop body is closed again at the end of each turn.
    ~Handles()
    {
        if (service != nullptr)
            scm_close_handle(service);
        if (manager != nullptr)
            scm_close_handle(manager);
    }
    int start() { return scm_start_service(service); }
    int stop(scm_service_status *st = nullptr)
    {
        return scm_control_service(service, SCM_CONTROL_STOP, st);
    }

    scm_handle *manager = nullptr;
    scm_handle *service = nullptr;
    // SCM_OK means that both handles are open; otherwise it is the code of the open that failed.
    int open_rc;
};

using ServiceManager = ServiceStore;

TEST_F(ServiceManager, StartedServiceStopsThroughItsHandlerOnAnotherThread)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.open_rc, SCM_OK);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(has_marker("running " + std::to_string(pid) + " " + kSvc))
        << "the service main gets the service's name as its first argument";
    // getsid(0) is the test's own session. A different one means that the service does not get the
    // signals of the test's terminal.
    EXPECT_NE(getsid(pid), getsid(0)) << "the service runs in a session of its own";
    // The program's report() offers STOP together with RUNNING, and nothing else.
    EXPECT_EQ(status(kSvc).controlsAccepted, (uint32_t)SCM_ACCEPT_STOP);

    scm_service_status st;
    ASSERT_EQ(h.stop(&st), SCM_OK);
    // The status handed back is that of the moment the control was sent, not the outcome of the
    // stop, so it still says RUNNING.
    EXPECT_EQ(st.currentState, (uint32_t)SCM_STATE_RUNNING);
    // The program returns 0 only when its dispatcher came back with SCM_OK, so 0 proves the whole
    // orderly way out: handler, STOPPED report, dispatcher, main.
    EXPECT_EQ(reap(pid), 0) << "SIGTERM ended the process instead of its handler";
    // The handler writes the control as a number, 1 for a stop. "other" has to hold, because
    // service_main is blocked on the condition variable until the handler wakes it.
    EXPECT_TRUE(has_marker("control 1 other"));
    EXPECT_TRUE(has_marker("dispatcher 0"));
    // Read after the reap: the last report came before the exit, so no wait for the state is
    // needed here.
    scm_service_status after = status(kSvc);
    EXPECT_EQ(after.currentState, (uint32_t)SCM_STATE_STOPPED);
    EXPECT_EQ(after.win32ExitCode, 0u);
    EXPECT_EQ(h.stop(), SCM_ERR_NOT_ACTIVE);
}

/* A user-defined control reaches the handler on the dispatcher's thread,
 * in order, and stops nothing; it needs its access right and a running
 * service, and other codes are no control. */
TEST_F(ServiceManager, UserDefinedControlsReachTheHandler)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.open_rc, SCM_OK);
    // 128 is a valid code, so the refusal is due to the service not running yet.
    EXPECT_EQ(scm_control_service(h.service, 128, nullptr), SCM_ERR_NOT_ACTIVE);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    scm_service_status st;
    ASSERT_EQ(scm_control_service(h.service, 128, &st), SCM_OK);
    EXPECT_EQ(st.currentState, (uint32_t)SCM_STATE_RUNNING);
    ASSERT_EQ(scm_control_service(h.service, 255, nullptr), SCM_OK);
    // 127 and 256 lie just outside the range 128 to 255. 0x180 is 384, whose low byte is 128: a
    // check that cut the code down to one byte would let it through.
    for (uint32_t bad : {0u, 127u, 256u, 0x180u})
        EXPECT_EQ(scm_control_service(h.service, bad, nullptr), SCM_ERR_INVALID_CONTROL) << bad;
    // The service is running and 130 is in the range, so the missing access right is the one
    // reason left for a refusal. The right to stop does not include user-defined controls.
    Handles stopOnly(kSvc, SCM_SERVICE_STOP | SCM_SERVICE_QUERY_STATUS);
    EXPECT_EQ(scm_control_service(stopOnly.service, 130, nullptr), SCM_ERR_ACCESS_DENIED);
    // Picks the "control " lines (eight characters with the space) in the order of the file, so
    // that order can be compared too.
    auto noted = [this] {
        std::vector<std::string> controls;
        for (const std::string &l : marker_lines())
            if (l.compare(0, 8, "control ") == 0)
                controls.push_back(l);
        return controls;
    };
    // SCM_OK for a control does not mean that the handler has run. This polls up to 500 times at
    // 10 ms, about 5 seconds, and ends early once two lines are there.
    for (int i = 0; i < 500 && noted().size() < 2; i++)
        usleep(10000);
    // Comparing the whole list also shows that none of the refused codes, 130 among them, reached
    // the handler.
    EXPECT_EQ(noted(), (std::vector<std::string>{"control 128 other", "control 255 other"}));
    EXPECT_EQ(status(kSvc).currentState, (uint32_t)SCM_STATE_RUNNING)
        << "a user control stopped it";
    ASSERT_EQ(h.stop(), SCM_OK);
    EXPECT_EQ(reap(pid), 0);
    // The same code that the test service accepted is no valid control for the built-in service.
    Handles builtin("RemoteAccess", SCM_SERVICE_ALL);
    EXPECT_EQ(scm_control_service(builtin.service, 128, nullptr), SCM_ERR_INVALID_CONTROL);
}

TEST_F(ServiceManager, InterruptSignalIsAStopToo)
{
    install_test_service(kSvc, 0);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    // Sent straight to the process, past the manager. The handler must still see control 1, the
    // same as for a stop, and the program must exit with 0.
    kill(pid, SIGINT);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_TRUE(has_marker("control 1 other"));
}

TEST_F(ServiceManager, ServiceGetsNoDescriptorOfTheStarterButItsLock)
{
    int leak[2];
    ASSERT_EQ(pipe(leak), 0); /* not closed on exec: a careless spawn hands it on */
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    // The pipe had to stay open until the program was started, or there would have been nothing to
    // inherit.
    close(leak[0]);
    close(leak[1]);
    std::vector<std::string> lines = marker_lines();
    ASSERT_FALSE(lines.empty());
    std::istringstream fds(lines[0]);
    std::string word;
    fds >> word;
    EXPECT_EQ(word, "fds");
    // Standard input, output and error are not counted. A line "fds 0 1 2 5" gives {5}, and that
    // single one is the lock.
    std::vector<int> high;
    int fd;
    while (fds >> fd)
        if (fd > 2)
            high.push_back(fd);
    EXPECT_EQ(high.size(), 1u) << lines[0];
    ASSERT_EQ(h.stop(), SCM_OK);
    // The pid comes from the marker file, so it can still be read after the stop.
    reap(running_pid());
}

TEST_F(ServiceManager, RunningServiceRefusesSecondStart)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    /* refused at once, also while it is still START_PENDING */
    EXPECT_EQ(h.start(), SCM_ERR_ALREADY_RUNNING);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    // A separate handle is refused as well: the running state belongs to the service, not to the
    // handle that started it.
    Handles other(kSvc, SCM_SERVICE_START);
    EXPECT_EQ(other.start(), SCM_ERR_ALREADY_RUNNING);
    // One "running" line means that no second process got as far as service_main.
    EXPECT_EQ(marker_pids("running ").size(), 1u);
    ASSERT_EQ(h.stop(), SCM_OK);
    reap(running_pid());
}

TEST_F(ServiceManager, DisabledServiceRefusedUntilStartTypeChanged)
{
    install_test_service(kSvc, SCM_START_DISABLED);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_ERR_DISABLED);
    // The program writes its descriptor line before anything else, so an empty marker file shows
    // that it was not started.
    EXPECT_TRUE(marker_lines().empty()) << "a disabled service's program ran";
    EXPECT_EQ(status(kSvc).currentState, (uint32_t)SCM_STATE_STOPPED);

    scm_service_config config;
    ASSERT_EQ(scm_query_config(h.service, &config), SCM_OK);
    EXPECT_EQ(config.startType, (uint32_t)SCM_START_DISABLED);
    EXPECT_STREQ(config.program, KIV_TEST_SERVICE);
    // The handle was opened while the service was disabled, and the same handle can start it
    // afterwards. The start type therefore has to be read at the start, not remembered from the
    // open.
    ASSERT_EQ(scm_change_start_type(h.service, SCM_START_DEMAND), SCM_OK);
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DEMAND);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    ASSERT_EQ(h.stop(), SCM_OK);
    reap(running_pid());
}

TEST_F(ServiceManager, ChangeStartTypeChecksAccessAndValue)
{
    install_test_service(kSvc, SCM_START_DISABLED);
    Handles query(kSvc, SCM_SERVICE_QUERY_CONFIG);
    EXPECT_EQ(scm_change_start_type(query.service, SCM_START_DEMAND), SCM_ERR_ACCESS_DENIED);
    Handles h(kSvc, SCM_SERVICE_ALL);
    // None of these values can be set as a start type. The stored type is compared afterwards,
    // because a refused change must write nothing.
    for (uint32_t bad : {0u, 1u, 5u, 0xffffffffu})
        EXPECT_EQ(scm_change_start_type(h.service, bad), SCM_ERR_INVALID_PARAM) << bad;
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DISABLED);
    EXPECT_EQ(scm_start_service(query.service), SCM_ERR_ACCESS_DENIED);
}

TEST_F(ServiceManager, KilledServiceIsNotReportedRunning)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    // SIGKILL cannot be caught, so the program has no chance to report STOPPED and its last report
    // remains RUNNING.
    kill(pid, SIGKILL);
    /* check before reaping: a zombie holds no lock either */
    siginfo_t info;
    // WNOWAIT waits for the death but leaves the zombie in place, so that the status is read
    // before the reap and reap(pid) still finds the process.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    scm_service_status st = status(kSvc);
    EXPECT_EQ(st.currentState, (uint32_t)SCM_STATE_STOPPED);
    EXPECT_EQ(st.win32ExitCode, (uint32_t)SCM_ERR_PROCESS_ABORTED);
    EXPECT_EQ(h.stop(), SCM_ERR_NOT_ACTIVE);
    reap(pid);
    // A start on the same handle must succeed with no clean-up in between.
    ASSERT_EQ(h.start(), SCM_OK) << "the dead service's lock was not released";
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    ASSERT_EQ(h.stop(), SCM_OK);
    reap(running_pid());
}

TEST_F(ServiceManager, ChildOfServiceDoesNotKeepItRunning)
{
    // The program reads the mode from its environment, so this has to be set before the start.
    setenv("KIV_TEST_SERVICE_MODE", "child", 1);
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    // The program starts its child before it writes "running", so this line is present once the
    // service runs.
    ASSERT_EQ(marker_pids("child ").size(), 1u);
    kill(pid, SIGKILL);
    reap(pid);
    int child = marker_pids("child ")[0];
    // Signal 0 sends nothing and just tests that the process exists. Without a living child the
    // check below would prove nothing.
    ASSERT_EQ(kill(child, 0), 0) << "the child should outlive the service";
    /* until its exec the fresh child still has the service's descriptors */
    EXPECT_TRUE(wait_state(kSvc, SCM_STATE_STOPPED));
}

TEST_F(ServiceManager, FailedStartReportsServiceSpecificCode)
{
    setenv("KIV_TEST_SERVICE_MODE", "fail", 1);
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    // Starting succeeds although the service will fail: the failure is seen later, in the status.
    ASSERT_EQ(h.start(), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_STOPPED));
    scm_service_status st = status(kSvc);
    // This code only says that the real one, here 7, is in serviceExitCode.
    EXPECT_EQ(st.win32ExitCode, (uint32_t)SCM_ERR_SERVICE_SPECIFIC);
    EXPECT_EQ(st.serviceExitCode, 7u);
    // In this mode no "running" line is written, so there is no pid to reap by.
    reap_all();
}

TEST_F(ServiceManager, StopBeforeFirstReportIsRefused)
{
    /* a program that never reports stays START_PENDING, accepting nothing */
    setenv("KIV_TEST_SERVICE_MODE", "silent", 1);
    install_test_service(kSvc, SCM_START_DEMAND);
    Handles h(kSvc, SCM_SERVICE_ALL);
    ASSERT_EQ(h.start(), SCM_OK);
    // START_PENDING holds before the program has got going as well, so the state cannot tell when
    // it is there. Its own line can; the wait is up to 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && marker_pids("silent ").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(marker_pids("silent ").size(), 1u);
    scm_service_status st = status(kSvc);
    EXPECT_EQ(st.currentState, (uint32_t)SCM_STATE_START_PENDING);
    EXPECT_EQ(h.stop(), SCM_ERR_CANNOT_ACCEPT);
    EXPECT_EQ(kill(marker_pids("silent ")[0], 0), 0) << "the refused stop was sent anyway";
}

TEST_F(ServiceManager, DatabaseLockHeldByAnotherProcess)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    // Through ready the child says whether it got the lock, through release the parent tells it to
    // end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        scm_handle *m = nullptr;
        scm_lock *l = nullptr;
        char ok =
            scm_open_manager(SCM_MANAGER_ALL, &m) == SCM_OK && scm_lock_database(m, &l) == SCM_OK
                ? 'y'
                : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        char c;
        // Blocks until the parent writes a byte. Closing the parent's end would not do, since the
        // child has inherited a write end of its own.
        if (read(release[0], &c, 1) < 0)
            _exit(1);
        _exit(0); /* the lock ends with the process */
    }
    char ok = 0;
    // Waits for the child's answer, so the attempts below are certain to meet a held lock.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    Handles h(kSvc, SCM_SERVICE_ALL);
    scm_lock *lock = nullptr;
    EXPECT_EQ(scm_lock_database(h.manager, &lock), SCM_ERR_DATABASE_LOCKED);
    // A start needs the database as well, so it is refused, and the empty marker file below shows
    // that no program ran.
    EXPECT_EQ(h.start(), SCM_ERR_DATABASE_LOCKED);
    EXPECT_TRUE(marker_lines().empty());

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int st = 0;
    // The lock goes when the holder ends, so its end has to be awaited before the next attempt.
    waitpid(holder, &st, 0);
    ASSERT_EQ(scm_lock_database(h.manager, &lock), SCM_OK);
    scm_lock *second = nullptr;
    EXPECT_EQ(scm_lock_database(h.manager, &second), SCM_ERR_DATABASE_LOCKED)
        << "the lock is exclusive within one process too";
    EXPECT_EQ(scm_unlock_database(lock), SCM_OK);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(ServiceManager, LockNeedsLockAccess)
{
    scm_handle *m = nullptr;
    // Access to connect is enough to open the manager, but not to lock its database.
    ASSERT_EQ(scm_open_manager(SCM_MANAGER_CONNECT, &m), SCM_OK);
    scm_lock *l = nullptr;
    EXPECT_EQ(scm_lock_database(m, &l), SCM_ERR_ACCESS_DENIED);
    scm_close_handle(m);
}

TEST_F(ServiceManager, NamesThatAreNoServiceRefused)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    // A well-formed name without a key is NO_SUCH_SERVICE. INVALID_NAME is for what cannot be a
    // name at all: empty, "..", holding a separator or a line break, or one character longer than
    // SCM_MAX_NAME.
    struct {
        std::string name;
        int rc;
    } cases[] = {
        {"NoSuchService", SCM_ERR_NO_SUCH_SERVICE},
        {"kivtestsvc", SCM_OK}, /* names compare without regard to case */
        {"", SCM_ERR_INVALID_NAME},
        {"..", SCM_ERR_INVALID_NAME},
        {"Services\\KivTestSvc", SCM_ERR_INVALID_NAME},
        {"../KivTestSvc", SCM_ERR_INVALID_NAME},
        {"a\nb", SCM_ERR_INVALID_NAME},
        {std::string(SCM_MAX_NAME + 1, 'a'), SCM_ERR_INVALID_NAME},
        {"REMOTEACCESS", SCM_OK}, /* built in: needs no key */
    };
    scm_handle *m = nullptr;
    ASSERT_EQ(scm_open_manager(SCM_MANAGER_ALL, &m), SCM_OK);
    for (const auto &c : cases) {
        scm_handle *s = nullptr;
        EXPECT_EQ(scm_open_service(m, c.name.c_str(), SCM_SERVICE_ALL, &s), c.rc) << c.name;
        // s is null again in each turn, so a refused open leaves nothing to close.
        if (s != nullptr)
            scm_close_handle(s);
    }
    EXPECT_EQ(scm_open_service(nullptr, kSvc, SCM_SERVICE_ALL, nullptr), SCM_ERR_INVALID_HANDLE);
    scm_close_handle(m);
}

TEST_F(ServiceManager, DamagedOrMissingProgramRefused)
{
    std::string plain = dir_ + "/not-a-program";
    std::ofstream(plain) << "text";
    // The file exists but has no execute bit, which stops root from running it too.
    chmod(plain.c_str(), 0644);
    struct {
        const char *what;
        std::string program;
        int rc;
    } cases[] = {
        {"no program", "", SCM_ERR_BAD_CONFIG},
        {"relative", "bin/sleep", SCM_ERR_BAD_CONFIG},
        {"missing", dir_ + "/missing", SCM_ERR_FILE_NOT_FOUND},
        {"not executable", plain, SCM_ERR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        install(kSvc, c.program, SCM_START_DEMAND);
        Handles h(kSvc, SCM_SERVICE_ALL);
        // The error comes from the start call itself, and the service still counts as stopped
        // afterwards.
        EXPECT_EQ(h.start(), c.rc) << c.what;
        EXPECT_EQ(status(kSvc).currentState, (uint32_t)SCM_STATE_STOPPED) << c.what;
        // Removes the entry so that the next case is installed afresh.
        kr_delete_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\KivTestSvc", true);
    }
}

TEST_F(ServiceManager, DamagedStartTypeRefused)
{
    install_test_service(kSvc, 0);
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\KivTestSvc", KR_WRITE, &key), KR_OK);
    // A string where a number belongs, and a number that is no start type: 09 00 00 00 is 9 in
    // little-endian order. The lengths are given because a plain literal would end at its first
    // zero byte.
    struct {
        uint32_t type;
        std::string data;
    } cases[] = {
        {KR_SZ, std::string("4\0", 2)},
        {KR_DWORD, std::string("\x09\0\0\0", 4)},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(kr_set_value(key, "Start", c.type, c.data.data(), (uint32_t)c.data.size()),
                  KR_OK);
        Handles h(kSvc, SCM_SERVICE_ALL);
        scm_service_config config;
        // A damaged value is reported both when it is read and when it is needed for a start; it
        // is not replaced by a default.
        EXPECT_EQ(scm_query_config(h.service, &config), SCM_ERR_BAD_CONFIG);
        EXPECT_EQ(h.start(), SCM_ERR_BAD_CONFIG);
    }
    kr_close_key(key);
    EXPECT_TRUE(marker_lines().empty());
}

TEST_F(ServiceManager, ProgramRunByHandGetsNoDispatcher)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(KIV_TEST_SERVICE, KIV_TEST_SERVICE, (char *)nullptr);
        // Reached only if the exec fails. 127 keeps that apart from the 3 expected below.
        _exit(127);
    }
    // The program's main() returns 3 for any dispatcher result other than SCM_OK; the marker line
    // then tells which one it was.
    EXPECT_EQ(reap(pid), 3);
    EXPECT_TRUE(has_marker("dispatcher " + std::to_string(SCM_ERR_NOT_UNDER_MANAGER)));
}

/* The forwarding switch of the calling thread's namespace: '0', '1', or 0. */
char forwarding()
{
    char c = 0;
    int fd = open("/proc/sys/net/ipv4/ip_forward", O_RDONLY);
    // An empty or failed read gives 0, which is neither '0' nor '1', so it cannot pass for a
    // setting.
    if (fd >= 0 && read(fd, &c, 1) != 1)
        c = 0;
    if (fd >= 0)
        close(fd);
    return c;
}

bool set_forwarding(char c)
{
    int fd = open("/proc/sys/net/ipv4/ip_forward", O_WRONLY);
    bool ok = fd >= 0 && write(fd, &c, 1) == 1;
    if (fd >= 0)
        close(fd);
    return ok;
}

TEST_F(ServiceManager, RemoteAccessSwitchesForwardingInCallersNamespace)
{
    // Noted before the run, to be compared with the value after it.
    char host = forwarding();
    // Each step has a return value of its own, so a failing rc names the step: 5, for example,
    // means that the start failed or did not switch forwarding on.
    int rc = run_in_new_netns([] {
        // Sets a known beginning, whatever value the new namespace came with.
        if (!set_forwarding('0'))
            return 1;
        Handles h("RemoteAccess", SCM_SERVICE_ALL);
        if (h.open_rc != SCM_OK)
            return 2;
        scm_service_status st;
        if (scm_query_status(h.service, &st) != SCM_OK || st.currentState != SCM_STATE_STOPPED)
            return 3;
        if (h.stop() != SCM_ERR_NOT_ACTIVE)
            return 4;
        // No wait is needed: the switch must be on by the time the start returns, and off again
        // when the stop returns.
        if (h.start() != SCM_OK || forwarding() != '1')
            return 5;
        if (scm_query_status(h.service, &st) != SCM_OK || st.currentState != SCM_STATE_RUNNING)
            return 6;
        if (h.start() != SCM_ERR_ALREADY_RUNNING)
            return 7;
        if (h.stop() != SCM_OK || forwarding() != '0')
            return 8;
        if (scm_change_start_type(h.service, SCM_START_DISABLED) != SCM_OK)
            return 9;
        if (h.start() != SCM_ERR_DISABLED || forwarding() != '0')
            return 10;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(forwarding(), host) << "the machine's own forwarding changed";
    // The change made inside the run is seen out here, because the store is not part of the
    // network namespace, while forwarding is.
    EXPECT_EQ(stored_start_type("RemoteAccess"), (uint32_t)SCM_START_DISABLED);
}

} // namespace
