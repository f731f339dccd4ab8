/*
 * service_test.cc - service control, process lookup, connection sharing and
 * the address-change wait with real processes: the test service started
 * (after its start type was fixed), found by name and stopped through its
 * control handler; the texts of refused requests; the busy count of
 * overlapping calls; RemoteAccess, sharing and address changes inside
 * network namespaces of the test's own.
 */
#include "common/service.h"
#include "platform/iphlp/tests/netns_child.h"
#include "platform/proc/proc.h"
#include "platform/scm/tests/scm_fixture.h"
#include "platform/sharing/sharing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace
{

const char kSvc[] = "KivTestSvc";

/* The waits RunServiceControl asked for, instead of sleeping. */
std::vector<uint32_t> waits;
// Returns at once, so no test using it spends time pausing, while the length and number of the
// pauses stay on record for checking.
void record_wait(uint32_t ms)
{
    waits.push_back(ms);
}

// Gives each test an empty list of waits and a zeroed message buffer. The wait hook is set through
// a global setter, so TearDown takes it out again and a hook that one test swaps in can't reach
// the next.
class ServiceControl : public ServiceStore
{
  protected:
    void SetUp() override
    {
        ServiceStore::SetUp();
        waits.clear();
        SetServiceControlWait(record_wait);
        memset(message_, 0, sizeof message_);
    }
    void TearDown() override
    {
        SetServiceControlWait(nullptr);
        ServiceStore::TearDown();
    }
    // Makes one request from the stack: start 1 starts and 0 stops, and the last field 0 keeps the
    // call from freeing the request or its name. It also demands a busy count of zero afterwards,
    // so it can't be used while another call is running.
    uint32_t run(int start, int fix, const char *name)
    {
        ServiceControlRequest r = {start, fix, (char *)name, message_, 0};
        uint32_t result = RunServiceControl(&r);
        EXPECT_EQ(ServiceControlBusy.load(), 0);
        return result;
    }
    // Not cleared by run(): a test that makes a second request after a refused one has to zero it
    // first, or the old text may still be there.
    char message_[SERVICE_MESSAGE_SIZE];
};

TEST_F(ServiceControl, DisabledServiceFixedStartedFoundAndStopped)
{
    // The service begins disabled, so the start below can only succeed because the fix first
    // changes the stored type to demand.
    std::string program = install_own_test_service(kSvc, SCM_START_DISABLED);
    EXPECT_EQ(run(1, 1, kSvc), 1u);
    EXPECT_STREQ(message_, "");
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DEMAND);
    /* in steps, until it runs, 2 s at most */
    ASSERT_FALSE(waits.empty());
    // Each pause is 50 ms, so 40 entries are the most that 2000 ms allow.
    EXPECT_LE(waits.size() * 50, 2000u);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 50u), (long)waits.size());
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    // The lookup by program path must give exactly one match, and the same process that the
    // fixture knows as the running one.
    uint32_t pid = 0;
    EXPECT_EQ(FindProcess(program.c_str(), &pid), 1);
    EXPECT_EQ((int)pid, running_pid());

    EXPECT_EQ(run(0, 0, kSvc), 1u);
    EXPECT_STREQ(message_, "");
    // Collected before the lookup below, so the process is certainly gone when no match is
    // expected.
    EXPECT_EQ(reap((int)pid), 0);
    EXPECT_TRUE(has_marker("control 1 other"));
    EXPECT_EQ(FindProcess(program.c_str(), &pid), 0);
}

TEST_F(ServiceControl, KilledServiceIsNotRunningForTheNextStop)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    ASSERT_EQ(run(1, 0, kSvc), 1u);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    int pid = running_pid();
    // SIGKILL leaves the service no chance to report that it stopped. The stop below must
    // therefore notice the dead process itself and answer "not active" instead of going by the
    // last state reported.
    kill(pid, SIGKILL);
    reap(pid);
    EXPECT_EQ(run(0, 0, kSvc), 0u);
    EXPECT_STREQ(message_, scm_strerror(SCM_ERR_NOT_ACTIVE));
    // The refused stop left its text here, and the next check prints the buffer if it fails.
    memset(message_, 0, sizeof message_);
    EXPECT_EQ(run(1, 0, kSvc), 1u) << message_;
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    EXPECT_EQ(run(0, 0, kSvc), 1u);
    reap(running_pid());
}

TEST_F(ServiceControl, RefusedRequestsReportTheReason)
{
    // Stays disabled for the whole table: the one case that asks for a fix names a service that
    // doesn't exist.
    install_test_service(kSvc, SCM_START_DISABLED);
    struct {
        const char *what;
        int start, fix;
        const char *name;
        std::string text;
        size_t waited; /* one step after an attempted operation, none else */
    } cases[] = {
        {"disabled, not fixed", 1, 0, kSvc, scm_strerror(SCM_ERR_DISABLED), 1},
        {"missing service", 1, 0, "NoSuchSvc", scm_strerror(SCM_ERR_NO_SUCH_SERVICE), 0},
        {"missing service, fixing", 1, 1, "NoSuchSvc",
         std::string("Couldn't open a service for querying:") +
             scm_strerror(SCM_ERR_NO_SUCH_SERVICE),
         0},
        {"stop of a stopped service", 0, 0, kSvc, scm_strerror(SCM_ERR_NOT_ACTIVE), 1},
    };
    for (const auto &c : cases) {
        // Both records are cleared for each case, so a text or a pause of the case before can't
        // satisfy this one.
        waits.clear();
        memset(message_, 0, sizeof message_);
        EXPECT_EQ(run(c.start, c.fix, c.name), 0u) << c.what;
        EXPECT_EQ(message_, c.text) << c.what;
        EXPECT_EQ(waits.size(), c.waited) << c.what;
    }
    // No marker and an unchanged start type: the refused requests neither ran the program nor
    // altered the configuration.
    EXPECT_TRUE(marker_lines().empty());
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DISABLED);
}

/* The wait after a stop ends once the service has stopped, not 2 s after
 * the call: the first pause lasts until the service is gone, and the look
 * after it ends the wait. */
void wait_until_stopped(uint32_t ms)
{
    waits.push_back(ms);
    // Runs inside RunServiceControl as its wait hook, so it opens handles of its own and asks for
    // no more than the right to query the status.
    scm_handle *m = nullptr, *s = nullptr;
    ASSERT_EQ(scm_open_manager(SCM_MANAGER_CONNECT, &m), SCM_OK);
    ASSERT_EQ(scm_open_service(m, kSvc, SCM_SERVICE_QUERY_STATUS, &s), SCM_OK);
    scm_service_status st;
    bool stopped = false;
    // 1000 looks with 10 ms between them give up after about 10 s.
    for (int i = 0; i < 1000 && !stopped; i++) { /* a bounded wait, not a measurement */
        stopped = scm_query_status(s, &st) == SCM_OK && st.currentState == SCM_STATE_STOPPED;
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped);
    scm_close_handle(s);
    scm_close_handle(m);
}

TEST_F(ServiceControl, WaitEndsOnceTheServiceGotThere)
{
    install_test_service(kSvc, SCM_START_DEMAND);
    ASSERT_EQ(run(1, 0, kSvc), 1u);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    // Taken while the service runs, because the process has to be reaped by this number after the
    // stop.
    int pid = running_pid();
    // Drops the pauses of the start, so that only those of the stop are compared below.
    waits.clear();
    SetServiceControlWait(wait_until_stopped);
    EXPECT_EQ(run(0, 0, kSvc), 1u);
    // A single entry proves that the state is looked at after each pause. A wait of fixed length
    // would have asked for 50 ms forty times.
    EXPECT_EQ(waits, std::vector<uint32_t>{50});
    reap(pid);
    /* a start looks again at once when the service runs */
    SetServiceControlWait(record_wait);
    waits.clear();
    ASSERT_EQ(run(1, 0, kSvc), 1u);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    EXPECT_LE(waits.size(), 40u);
    EXPECT_EQ(run(0, 0, kSvc), 1u);
    reap(running_pid());
}

TEST_F(ServiceControl, DamagedConfigurationStopsTheFix)
{
    install_test_service(kSvc, 0);
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\KivTestSvc", KR_WRITE, &key), KR_OK);
    // Stores the start type as text where a number belongs; the size 2 is the digit and its
    // terminating zero. Reading the configuration then fails, and the fix has nothing to go by.
    ASSERT_EQ(kr_set_value(key, "Start", KR_SZ, "4", 2), KR_OK);
    kr_close_key(key);
    EXPECT_EQ(run(1, 1, kSvc), 0u);
    EXPECT_EQ(std::string(message_),
              std::string("Couldn't query service: ") + scm_strerror(SCM_ERR_BAD_CONFIG));
    // A failed fix ends the request before any start is tried, so there is nothing to wait for.
    EXPECT_TRUE(waits.empty());
}

TEST_F(ServiceControl, DatabaseLockedByAnotherProcessLeavesStartTypeAlone)
{
    install_test_service(kSvc, SCM_START_DISABLED);
    // Two pipes keep the processes in step: the child reports on ready that it holds the lock,
    // then keeps it until a byte arrives on release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        scm_handle *m = nullptr;
        scm_lock *l = nullptr;
        // A failure is sent as 'n' instead of ending silently, so the parent gets its byte either
        // way and stops at the check of ok.
        char ok =
            scm_open_manager(SCM_MANAGER_ALL, &m) == SCM_OK && scm_lock_database(m, &l) == SCM_OK
                ? 'y'
                : 'n';
        char c;
        if (write(ready[1], &ok, 1) != 1 || read(release[0], &c, 1) < 0)
            _exit(1);
        // Leaves with _exit, so the forked copy runs neither the rest of the tests nor the
        // parent's exit handlers.
        _exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried for the lock; without this the request below could get
    // there first and succeed.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(run(1, 1, kSvc), 0u);
    EXPECT_EQ(std::string(message_), std::string("Couldn't lock the service database: ") +
                                         scm_strerror(SCM_ERR_DATABASE_LOCKED));
    // The lock is refused before anything is written or started: the type is still disabled, no
    // pause was asked for and no marker was left.
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DISABLED);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(marker_lines().empty());
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int st;
    waitpid(holder, &st, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(ServiceControl, RequestAndNameFreedWhenAsked)
{
    /* the leak checker at exit finds what was not freed */
    for (const char *name : {"NoSuchSvc", kSvc}) {
        // The request and its name are both heap blocks, because the last field 1 hands them over
        // to the call. r must not be used after it. The null message shows that a caller may do
        // without the text.
        ServiceControlRequest *r = (ServiceControlRequest *)malloc(sizeof *r);
        ASSERT_NE(r, nullptr);
        *r = {0, 0, strdup(name), nullptr, 1};
        // Neither name is installed in this test, so both requests fail, and the blocks have to be
        // freed on the failure path too.
        EXPECT_EQ(RunServiceControl(r), 0u);
    }
    EXPECT_EQ(ServiceControlBusy.load(), 0);
}

/* The busy count with two calls at once: the first to end must not clear
 * it while the other still runs. */
std::mutex gate_lock;
// Signals changes of the two flags below. They and the counter are guarded by gate_lock once the
// slow thread has started.
std::condition_variable gate;
// Despite the names, both flags belong to the first call that reaches the wait: it sets
// second_waiting when it is there and stays until release_second is set.
bool second_waiting, release_second;
int calls;

void gated_wait(uint32_t)
{
    std::unique_lock<std::mutex> g(gate_lock);
    if (calls++ > 0)
        return; /* the second call to get here passes at once */
    second_waiting = true;
    gate.notify_all();
    // Waiting gives up gate_lock, so the other call can enter and pass meanwhile. The predicate
    // keeps a spurious wake-up from letting this one go early.
    gate.wait(g, [] { return release_second; });
}

TEST_F(ServiceControl, OverlappingCallsStayBusyUntilTheLastEnds)
{
    // Installed but never started: a stop of it is refused, yet still asks for one pause, and that
    // pause is where the slow call is held.
    install_test_service(kSvc, SCM_START_DEMAND);
    SetServiceControlWait(gated_wait);
    // Reset before the thread exists, so no lock is needed here.
    calls = 0;
    second_waiting = release_second = false;
    char other[SERVICE_MESSAGE_SIZE] = {0};
    std::thread slow([&] {
        ServiceControlRequest r = {0, 0, (char *)kSvc, other, 0};
        RunServiceControl(&r);
    });
    {
        std::unique_lock<std::mutex> g(gate_lock);
        // Only once the slow call is inside its pause is it sure to be counted, which makes the
        // exact 1 below dependable.
        gate.wait(g, [] { return second_waiting; });
    }
    EXPECT_EQ(ServiceControlBusy.load(), 1);
    // Called directly and not through run(), which would demand a count of zero. The count goes
    // from 1 to 2 and back to 1 here; a plain flag would have been cleared.
    ServiceControlRequest r = {0, 0, (char *)kSvc, message_, 0};
    RunServiceControl(&r);
    EXPECT_NE(ServiceControlBusy.load(), 0) << "cleared while the other call still runs";
    {
        std::lock_guard<std::mutex> g(gate_lock);
        // Set under the lock before notifying, so the waiting thread can't miss the change.
        release_second = true;
        gate.notify_all();
    }
    slow.join();
    EXPECT_EQ(ServiceControlBusy.load(), 0);
}

/* ---- processes ---- */

class ProcessLookup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char dir[] = "/tmp/fp_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        // Each process is killed and then waited for, so no sleeper or zombie is left to be
        // counted by a later lookup.
        for (uint32_t pid : pids_) {
            kill((pid_t)pid, SIGKILL);
            pr_wait_child(pid, nullptr);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Starts a copy of sleep under the given file name, so a harmless process carries the name to
    // look for. It would sleep for 1000 s, longer than a test needs, and TearDown ends it. A name
    // can be used once per directory, as copy_file throws if the target exists.
    uint32_t run_as(const char *name)
    {
        char sleep[256];
        EXPECT_EQ(pr_find_program("sleep", sleep, sizeof sleep), 0);
        std::string path = dir_ + "/" + name;
        std::filesystem::copy_file(sleep, path);
        chmod(path.c_str(), 0755);
        const char *argv[] = {path.c_str(), "1000", nullptr};
        uint32_t pid = 0;
        EXPECT_EQ(pr_create_process(argv, nullptr, &pid), 0);
        pids_.push_back(pid);
        return pid;
    }
    std::string dir_;
    std::vector<uint32_t> pids_;
};

TEST_F(ProcessLookup, WindowsNameCountsTheLinuxProgram)
{
    /* other tests may run programs by these names beside this one, so
     * only ours is certain */
    uint32_t found = 0;
    uint32_t pid = run_as("kivsvc");
    // The lookup ignores letter case and the .EXE ending, so this has to find the process started
    // as kivsvc.
    int count = FindProcess("KIVSVC.EXE", &found);
    EXPECT_GE(count, 1);
    if (count == 1) {
        EXPECT_EQ(found, pid);
    }
    // The pid pointer may be null when only the count is wanted.
    EXPECT_GE(FindProcess("kivsvc", nullptr), 1);
    run_as("tellurix");
    EXPECT_GE(FindProcess("Tellurix.exe", nullptr), 1);
}

TEST_F(ProcessLookup, CountsEveryMatchAndSkipsZombies)
{
    uint32_t a = run_as("KivLookupA");
    // Begins with the name searched for but is longer; it must not be counted, so the whole name
    // has to match.
    run_as("kivlookupa2");
    // Deletes the program file under the running process, which goes on regardless and must still
    // be found.
    std::filesystem::remove(dir_ + "/KivLookupA");
    uint32_t b = 0;
    {
        /* the same name twice, in another letter case */
        std::string sub = dir_ + "/sub";
        std::filesystem::create_directory(sub);
        char sleep[256];
        pr_find_program("sleep", sleep, sizeof sleep);
        std::filesystem::copy_file(sleep, sub + "/KIVLOOKUPA");
        chmod((sub + "/KIVLOOKUPA").c_str(), 0755);
        std::string path = sub + "/KIVLOOKUPA";
        const char *argv[] = {path.c_str(), "1000", nullptr};
        ASSERT_EQ(pr_create_process(argv, nullptr, &b), 0);
        pids_.push_back(b);
    }
    uint32_t last = 0;
    // Two matches, a and b: the deleted file and the other letter case both count, the longer name
    // doesn't.
    EXPECT_EQ(FindProcess("kivlookupa", &last), 2);
    // Which of several matches is handed back is left open, so either pid will do.
    EXPECT_TRUE(last == a || last == b);
    kill((pid_t)b, SIGKILL);
    siginfo_t info;
    // WNOWAIT waits for the end without collecting it, so b remains a zombie for the next lookup
    // and TearDown can still reap it.
    ASSERT_EQ(waitid(P_PID, b, &info, WEXITED | WNOWAIT), 0); /* a zombie now */
    EXPECT_EQ(FindProcess("kivlookupa", &last), 1);
    EXPECT_EQ(last, a);
    // With no match the caller's variable must keep its value.
    uint32_t untouched = 12345;
    EXPECT_EQ(FindProcess("kiv-nothing-by-this-name", &untouched), 0);
    EXPECT_EQ(untouched, 12345u);
}

/* A copy of sleep named name, started by a child that first becomes
 * another user (uid >= 0) or enters a network namespace of its own; once
 * it runs the program, its pid. */
uint32_t run_scoped(const std::string &path, int uid, bool ownNetwork)
{
    int ready[2];
    // Nothing is ever written to this pipe. The child's write end closes by itself at a successful
    // exec or when the child exits, and the parent takes the end of file as the sign that one of
    // them has happened.
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group.
        if ((ownNetwork && unshare(CLONE_NEWNET) != 0) ||
            (uid >= 0 && (setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0)))
            _exit(101);
        execl(path.c_str(), path.c_str(), "1000", (char *)nullptr);
        _exit(127);
    }
    // The parent's own copy of the write end has to go, or the read below would never see the end
    // of file.
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) > 0) { /* ends at the exec */
    }
    close(ready[0]);
    return pid > 0 ? (uint32_t)pid : 0;
}

TEST_F(ProcessLookup, ScopeLeavesOutOtherUsersAndNamespaces)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (another user, a network namespace)";
    // mkdtemp makes the directory accessible to its owner alone; the other user must be able to
    // reach the program in it.
    chmod(dir_.c_str(), 0755);
    uint32_t ours = run_as("kivscopea");
    std::string path = dir_ + "/kivscopea";
    uint32_t nobody = run_scoped(path, 65534, false);
    uint32_t elsewhere = run_scoped(path, -1, true);
    pids_.push_back(nobody);
    pids_.push_back(elsewhere);
    ASSERT_TRUE(ours != 0 && nobody != 0 && elsewhere != 0);
    // The three are ours, one of another user and one in another network. Each scope drops one of
    // them, leaving 2, and both scopes together leave only ours.
    EXPECT_EQ(FindProcess("kivscopea", nullptr), 3);
    EXPECT_EQ(FindProcess("kivscopea", nullptr, FIND_SAME_NETWORK), 2);
    EXPECT_EQ(FindProcess("kivscopea", nullptr, FIND_SAME_USER), 2);
    uint32_t found = 0;
    EXPECT_EQ(FindProcess("kivscopea", &found, FIND_SAME_USER | FIND_SAME_NETWORK), 1);
    EXPECT_EQ(found, ours);
}

/* ---- network namespaces ---- */

char forwarding()
{
    // The result is the character '0' or '1' as the kernel shows it, or 0 if it can't be read.
    char c = 0;
    int fd = open("/proc/sys/net/ipv4/ip_forward", O_RDONLY);
    if (fd >= 0 && read(fd, &c, 1) != 1)
        c = 0;
    if (fd >= 0)
        close(fd);
    return c;
}

TEST_F(ServiceControl, RemoteAccessEnabledAndStartedInOwnNamespace)
{
    install("RemoteAccess", "", SCM_START_DISABLED);
    char host = forwarding();
    int rc = run_in_new_netns([] {
        // Forwarding is switched off in the new namespace first, so the '1' found later can only
        // come from starting the service.
        int fd = open("/proc/sys/net/ipv4/ip_forward", O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1)
            return 1;
        close(fd);
        char msg[SERVICE_MESSAGE_SIZE] = {0};
        ServiceControlRequest r = {1, 1, (char *)"RemoteAccess", msg, 0};
        if (RunServiceControl(&r) != 1 || msg[0] != 0)
            return 2;
        if (forwarding() != '1')
            return 3;
        // The same request once more is refused as already running, although it asks for the fix
        // again.
        if (RunServiceControl(&r) != 0 || std::string(msg) != scm_strerror(SCM_ERR_ALREADY_RUNNING))
            return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The setting belongs to a network namespace, so the start inside must leave the value read
    // beforehand as it was.
    EXPECT_EQ(forwarding(), host) << "the machine's own forwarding changed";
    EXPECT_EQ(stored_start_type("RemoteAccess"), (uint32_t)SCM_START_DEMAND);
}

TEST(ConnectionSharing, WithoutSettingsOrDriverItCannotBeTold)
{
    char nft[256];
    if (pr_find_program("nft", nft, sizeof nft) != 0)
        GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
    char rules[] = "/tmp/cs_rules_XXXXXX";
    int fd = mkstemp(rules);
    ASSERT_GE(fd, 0);
    // A masquerade rule is really present, so the answer -1 below means "can't tell" and not that
    // no address translation was found.
    const char text[] = "table ip kivnat {\n chain post {\n"
                        "  type nat hook postrouting priority 100;\n"
                        "  masquerade\n }\n}\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)sizeof text - 1);
    close(fd);
    // The suffix on a unique temporary name gives a path where no device exists.
    setenv("OLVANE_CONTROL_DEVICE", (std::string(rules) + ".nodevice").c_str(), 1);
    int rc = run_in_new_netns([&] {
        if (run_program({nft, "-f", rules}) != 0)
            return 2;
        /* no store, no driver: no client network to judge the rule by */
        return IsConnectionShared() == -1 ? 0 : 3;
    });
    unsetenv("OLVANE_CONTROL_DEVICE");
    unlink(rules);
    EXPECT_EQ(rc, 0);
}

const char *ip_program()
{
    // The usual places are tried in turn. The result is a string literal, so the caller has
    // nothing to free.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

TEST(AddressChange, AddedAddressWakesTheWait)
{
    const char *ip = ip_program();
    if (ip == nullptr)
        GTEST_SKIP() << "iproute2 is not installed";
    int rc = run_in_new_netns([ip] {
        // Stays -1 while the wait is still running; it is atomic because one thread writes it
        // while the other polls it.
        std::atomic<int> result{-1};
        char msg[SERVICE_MESSAGE_SIZE] = {0};
        std::thread waiter([&] { result = WaitAddressChange(msg); });
        /* the waiter may subscribe after any one of these, so add until it
         * wakes (a bounded retry, not a measurement) */
        for (int i = 1; i < 250 && result.load() < 0; i++) {
            std::string a = "10.77." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            if (run_program({ip, "addr", "add", (a + "/32").c_str(), "dev", "lo"}) != 0)
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (result.load() < 0) {
            waiter.detach();
            return 2;
        }
        waiter.join();
        return result.load() == 0 && msg[0] == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(AddressChange, FailureReportsTheSystemError)
{
    int rc = run_in_new_netns([] {
        /* no descriptor left for the subscription */
        struct rlimit none = {0, 0};
        // A limit of 0 leaves open descriptors usable but makes each new one fail with EMFILE, the
        // number expected in the text below.
        if (setrlimit(RLIMIT_NOFILE, &none) != 0)
            return 1;
        char msg[SERVICE_MESSAGE_SIZE] = {0};
        // The second call shows that a failure is returned as 1 even when there is no buffer for
        // the text.
        if (WaitAddressChange(msg) != 1 || WaitAddressChange(nullptr) != 1)
            return 2;
        return std::string(msg) == "NotifyAddrChange error..." + std::to_string(EMFILE) + "\n" ? 0
                                                                                               : 3;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
