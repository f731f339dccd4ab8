/*
 * systemd_test.cc - services that are systemd units, against a stand-in
 * systemctl (a script that answers "show" from a state file and records
 * every other call): the unit's states as service states, start and stop
 * through systemctl, start types as enablement; programs spawned in a
 * scope of their own (a stand-in systemd-run); one instance of a program.
 */
#include "platform/scm/tests/scm_fixture.h"

#include <fcntl.h>

namespace
{

// Gives a test service a Unit value and checks that the manager then works through systemctl
// instead of spawning the program. A test sets what the unit looks like with unit_state(), makes a
// request through control() or its own handles, and compares the result code and the exact command
// lines that calls() returns. The marker file of the program serves as a counter-check: it stays
// empty as long as the unit is used. Further tests cover services that are spawned as programs,
// with and without a scope, and the lock that keeps a program to one instance.
const char kSvc[] = "KivUnitSvc";
const char kUnit[] = "kivtest.service";
const uint32_t kStartType = 100; /* control(kStartType + type) changes the start type */

// The script and the tests share three files in dir_: "state" is what show prints, "calls" gets
// one line for each other call, and "refuse", when it exists, makes such a call fail with its text
// on stderr.
class UnitServices : public ServiceStore
{
  protected:
    void SetUp() override
    {
        // The base goes first, since dir_ and the store belong to it.
        ServiceStore::SetUp();
        // Show is answered before the logging, so status queries do not turn up in calls(). A
        // refused call is logged before it fails. A start makes the unit active by itself, but a
        // stop changes nothing: a test that wants the unit to be stopping or stopped must call
        // unit_state().
        write(dir_ + "/systemctl", R"(#!/bin/sh
d=$KIV_FAKE_SYSTEMD
if [ "$1" = show ]; then cat "$d/state"; exit 0; fi
echo "$*" >>"$d/calls"
if [ -e "$d/refuse" ]; then cat "$d/refuse" >&2; exit 1; fi
case "$1" in
start) printf 'LoadState=loaded\nActiveState=active\nSubState=running\nResult=success\nExecMainStatus=0\n' >"$d/state" ;;
esac
exit 0
)");
        // A file made by ofstream has no execute bit.
        chmod((dir_ + "/systemctl").c_str(), 0755);
        setenv("KIV_FAKE_SYSTEMD", dir_.c_str(), 1);
        setenv("KIV_SCM_SYSTEMCTL", (dir_ + "/systemctl").c_str(), 1);
        unit_state("inactive", "dead", "success", 0);
    }
    // The environment belongs to the whole process, so what is left set would reach the tests that
    // run after this one.
    void TearDown() override
    {
        unsetenv("KIV_SCM_SYSTEMCTL");
        unsetenv("KIV_SCM_SYSTEMD_RUN");
        unsetenv("KIV_FAKE_SYSTEMD");
        ServiceStore::TearDown();
    }
    // Replaces the whole file, and creates it even for an empty text, which is enough for
    // "refuse". Inside this class and its tests the name hides the system call, which is why they
    // write ::write for that.
    static void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
    }
    // Writes the five properties anew, so anything a test has appended, such as MainPID, is lost.
    // Append after this call, not before it.
    void unit_state(const char *active, const char *sub, const char *result, int code,
                    const char *load = "loaded")
    {
        std::ostringstream s;
        s << "LoadState=" << load << "\nActiveState=" << active << "\nSubState=" << sub
          << "\nResult=" << result << "\nExecMainStatus=" << code << "\n";
        write(dir_ + "/state", s.str());
    }
    // A file that does not exist gives an empty list, which means that no call was logged.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/calls");
        std::string l;
        while (std::getline(in, l))
            lines.push_back(l);
        return lines;
    }
    // Starts from an ordinary test service, so the key names a runnable program besides the unit.
    // If the manager took the wrong way, the program would run and leave its lines in the marker
    // file.
    void install_unit(const char *unit, uint32_t start)
    {
        install_test_service(kSvc, start);
        kr_key *key = nullptr;
        ASSERT_EQ(
            kr_open_key(KR_ROOT_MACHINE, "SYSTEM\\Services\\KivUnitSvc", KR_READ | KR_WRITE, &key),
            KR_OK);
        // The length includes the closing zero: 16 bytes for "kivtest.service".
        ASSERT_EQ(kr_set_value(key, "Unit", KR_SZ, unit, (uint32_t)strlen(unit) + 1), KR_OK);
        kr_close_key(key);
    }
    // Does one request on fresh handles and returns the first error. An op that is neither start
    // nor stop is taken as a start type plus kStartType, so kStartType has to stay clear of the
    // two request codes.
    int control(uint32_t op, scm_service_status *st = nullptr)
    {
        scm_handle *m = nullptr, *s = nullptr;
        int rc = scm_open_manager(SCM_MANAGER_ALL, &m);
        if (rc == SCM_OK)
            rc = scm_open_service(m, kSvc, SCM_SERVICE_ALL, &s);
        if (rc == SCM_OK) {
            if (op == SCM_REQUEST_START)
                rc = scm_start_service(s);
            else if (op == SCM_REQUEST_STOP)
                rc = scm_control_service(s, SCM_CONTROL_STOP, st);
            else
                rc = scm_change_start_type(s, op - kStartType);
        }
        // The closing must leave scm_reason() as it is, because the test of refusals reads the
        // reason after this method has returned.
        if (s != nullptr)
            scm_close_handle(s);
        if (m != nullptr)
            scm_close_handle(m);
        return rc;
    }
};

TEST_F(UnitServices, StatusIsTheUnits)
{
    install_unit(kUnit, SCM_START_DEMAND);
    // The first four columns go into the state file, the others are the status expected from them.
    // A unit that is activating after a failed run (auto-restart, exit code 1) reports no error.
    // Once it has failed, exit code 3 becomes SERVICE_SPECIFIC with 3, and death by a signal
    // becomes PROCESS_ABORTED with 0.
    struct Case {
        const char *active, *sub, *result;
        int code;
        uint32_t state, accepted, win32, specific;
    } cases[] = {
        {"active", "running", "success", 0, SCM_STATE_RUNNING,
         SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN, 0, 0},
        {"activating", "auto-restart", "exit-code", 1, SCM_STATE_START_PENDING,
         SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN, 0, 0},
        {"deactivating", "stop-sigterm", "success", 0, SCM_STATE_STOP_PENDING, 0, 0, 0},
        {"inactive", "dead", "success", 0, SCM_STATE_STOPPED, 0, 0, 0},
        {"failed", "failed", "exit-code", 3, SCM_STATE_STOPPED, 0, SCM_ERR_SERVICE_SPECIFIC, 3},
        {"failed", "failed", "signal", 0, SCM_STATE_STOPPED, 0, SCM_ERR_PROCESS_ABORTED, 0},
    };
    for (const Case &c : cases) {
        // The state changes behind the manager's back in each turn, so the status has to be asked
        // anew each time.
        unit_state(c.active, c.sub, c.result, c.code);
        scm_service_status st = status(kSvc);
        EXPECT_EQ(st.currentState, c.state) << c.active << "/" << c.sub;
        EXPECT_EQ(st.controlsAccepted, c.accepted) << c.active << "/" << c.sub;
        EXPECT_EQ(st.win32ExitCode, c.win32) << c.active << "/" << c.result;
        EXPECT_EQ(st.serviceExitCode, c.specific) << c.active << "/" << c.result;
    }
    /* the unit's program never ran as a service of the manager's own */
    EXPECT_TRUE(marker_lines().empty());
}

TEST_F(UnitServices, StartAndStopAreTheUnits)
{
    install_unit(kUnit, SCM_START_DEMAND);
    // SetUp left the unit inactive, so there is nothing to stop.
    EXPECT_EQ(control(SCM_REQUEST_STOP), SCM_ERR_NOT_ACTIVE);
    ASSERT_EQ(control(SCM_REQUEST_START), SCM_OK);
    EXPECT_EQ(status(kSvc).currentState, SCM_STATE_RUNNING);
    EXPECT_EQ(control(SCM_REQUEST_START), SCM_ERR_ALREADY_RUNNING);
    scm_service_status before;
    ASSERT_EQ(control(SCM_REQUEST_STOP, &before), SCM_OK);
    // The status handed back is the one from before the stop.
    EXPECT_EQ(before.currentState, SCM_STATE_RUNNING);
    unit_state("deactivating", "stop-sigterm", "success", 0);
    EXPECT_EQ(control(SCM_REQUEST_STOP), SCM_ERR_CANNOT_ACCEPT);
    // Two calls for five requests: the three refused ones were decided from the state alone. The
    // start waits for systemd's job, while the stop is queued with --no-block.
    EXPECT_EQ(calls(), (std::vector<std::string>{"start -- kivtest.service",
                                                 "stop --no-block -- kivtest.service"}));
    /* a stop that systemd refuses is a failure */
    unit_state("active", "running", "success", 0);
    // The empty file makes the script fail without a word, so the refusal has to be seen from the
    // exit code.
    write(dir_ + "/refuse", "");
    EXPECT_EQ(control(SCM_REQUEST_STOP), SCM_ERR_CANNOT_ACCEPT);
    EXPECT_TRUE(marker_lines().empty()) << "the program was spawned besides the unit";
}

/* systemd's own words for a refused stop or a failed start are the
 * reason, on one line, without systemctl's "Failed to stop <unit>: "; the
 * next call that succeeds clears it. */
TEST_F(UnitServices, RefusalCarriesSystemdsReason)
{
    install_unit(kUnit, SCM_START_DEMAND);
    unit_state("active", "running", "success", 0);
    write(dir_ + "/refuse",
          "Failed to stop kivtest.service: Operation refused, unit kivtest.service may be "
          "requested by dependency only (it is configured to refuse manual start/stop).\n");
    // The expected reason has lost the prefix "Failed to stop kivtest.service: " and the final
    // line break.
    EXPECT_EQ(control(SCM_REQUEST_STOP), SCM_ERR_CANNOT_ACCEPT);
    EXPECT_STREQ(scm_reason(), "Operation refused, unit kivtest.service may be requested by "
                               "dependency only (it is configured to refuse manual start/stop).");
    // The unit must look stopped, or the start would be refused as already running before
    // systemctl is asked.
    unit_state("inactive", "dead", "success", 0);
    // This text has no such prefix but a line break in the middle, which has to become a space.
    write(dir_ + "/refuse", "Job for kivtest.service failed because the control process exited "
                            "with error code.\nSee \"systemctl status kivtest.service\" for "
                            "details.\n");
    EXPECT_EQ(control(SCM_REQUEST_START), SCM_ERR_SERVICE_SPECIFIC);
    EXPECT_STREQ(scm_reason(), "Job for kivtest.service failed because the control process "
                               "exited with error code. See \"systemctl status "
                               "kivtest.service\" for details.");
    // With the file gone the script gets to its start branch and the call succeeds.
    unlink((dir_ + "/refuse").c_str());
    EXPECT_EQ(control(SCM_REQUEST_START), SCM_OK);
    EXPECT_STREQ(scm_reason(), "");
}

/* A user-defined control goes to the unit's main process, queued with the
 * control as its value; none while the unit is stopped or has no main
 * process yet. */
TEST_F(UnitServices, UserControlGoesToTheUnitsMainProcess)
{
    install_unit(kUnit, SCM_START_DEMAND);
    scm_handle *m = nullptr, *s = nullptr;
    ASSERT_EQ(scm_open_manager(SCM_MANAGER_ALL, &m), SCM_OK);
    ASSERT_EQ(scm_open_service(m, kSvc, SCM_SERVICE_ALL, &s), SCM_OK);
    EXPECT_EQ(scm_control_service(s, 128, nullptr), SCM_ERR_NOT_ACTIVE);
    // unit_state() writes no MainPID, so the unit is active enough to be asked but has no process
    // to signal.
    unit_state("activating", "start", "success", 0);
    EXPECT_EQ(scm_control_service(s, 128, nullptr), SCM_ERR_CANNOT_ACCEPT) << "no main process";

    int got[2];
    ASSERT_EQ(pipe(got), 0);
    // The signal is blocked before the fork so that one which arrives before the child reaches
    // sigwaitinfo stays pending instead of taking its default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, scm_control_signal());
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved); /* the child inherits it blocked */
    pid_t child = fork();
    if (child == 0) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        // Turns the signal, its origin code and its value back into a control, which the child
        // sends up the pipe for the parent to compare.
        uint32_t control = scm_user_control_of(sig, info.si_code, info.si_value.sival_int);
        _exit(::write(got[1], &control, sizeof control) == sizeof control ? 0 : 1);
    }
    // The child has its copy of the mask, so the parent can take back its own.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    unit_state("active", "running", "success", 0);
    // Makes the child the unit's main process. It is appended because unit_state() has just
    // rewritten the file.
    std::ofstream(dir_ + "/state", std::ios::app) << "MainPID=" << child << "\n";
    EXPECT_EQ(scm_control_service(s, 141, nullptr), SCM_OK);
    uint32_t control = 0;
    // The signal is only queued when the call returns; this read waits until the child has taken
    // it.
    EXPECT_EQ(read(got[0], &control, sizeof control), (ssize_t)sizeof control);
    EXPECT_EQ(control, 141u);
    reap(child);
    close(got[0]);
    close(got[1]);
    scm_close_handle(s);
    scm_close_handle(m);
    EXPECT_TRUE(calls().empty()) << "a control is no job of systemd's";
}

TEST_F(UnitServices, DisabledServiceIsNotStartedAndStartTypesAreEnablement)
{
    install_unit(kUnit, SCM_START_DISABLED);
    // Refused because of the stored start type, before systemctl is called.
    EXPECT_EQ(control(SCM_REQUEST_START), SCM_ERR_DISABLED);
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(control(kStartType + SCM_START_AUTO), SCM_OK);
    ASSERT_EQ(control(kStartType + SCM_START_DEMAND), SCM_OK);
    ASSERT_EQ(control(kStartType + SCM_START_DISABLED), SCM_OK);
    EXPECT_EQ(stored_start_type(kSvc), (uint32_t)SCM_START_DISABLED);
    // Demand and disabled both become "disable" in systemd. The difference between them is kept in
    // the store alone, where the last change is found above.
    EXPECT_EQ(calls(), (std::vector<std::string>{"enable --quiet -- kivtest.service",
                                                 "disable --quiet -- kivtest.service",
                                                 "disable --quiet -- kivtest.service"}));
}

TEST_F(UnitServices, ApplyingStartTypesEnablesAndStartsTheAutomaticOnes)
{
    install_unit(kUnit, SCM_START_AUTO);
    install_test_service("PlainSvc", SCM_START_AUTO); /* no unit: left alone */
    ASSERT_EQ(scm_apply_start_types(), SCM_OK);
    EXPECT_EQ(calls(), (std::vector<std::string>{"enable --quiet -- kivtest.service",
                                                 "start --no-block -- kivtest.service"}));
    /* running already: enabled again, not started twice */
    ASSERT_EQ(scm_apply_start_types(), SCM_OK);
    EXPECT_EQ(calls().size(), 3u);
    // Neither the unit's program nor that of PlainSvc was spawned, although both are automatic.
    EXPECT_TRUE(marker_lines().empty());
}

TEST_F(UnitServices, ValueThatIsNoUnitRefused)
{
    // In turn: a name that begins like an option, one without a suffix, one with a space, a unit
    // of another type, and a suffix with no name before it.
    for (const char *bad : {"-x.service", "kivsvc", "a b.service", "x.socket", ".service"}) {
        install_unit(bad, SCM_START_DEMAND);
        scm_handle *m = nullptr, *s = nullptr;
        ASSERT_EQ(scm_open_manager(SCM_MANAGER_ALL, &m), SCM_OK);
        // Opening still succeeds; the bad value is found when the status is asked or a start is
        // tried.
        ASSERT_EQ(scm_open_service(m, kSvc, SCM_SERVICE_ALL, &s), SCM_OK);
        scm_service_status st;
        EXPECT_EQ(scm_query_status(s, &st), SCM_ERR_BAD_CONFIG) << bad;
        EXPECT_EQ(scm_start_service(s), SCM_ERR_BAD_CONFIG) << bad;
        scm_close_handle(s);
        scm_close_handle(m);
    }
    EXPECT_TRUE(calls().empty());
    /* a unit systemd does not know */
    install_unit(kUnit, SCM_START_DEMAND);
    // Here the name is well formed but LoadState says not-found, and the start fails with the same
    // code.
    unit_state("inactive", "dead", "success", 0, "not-found");
    EXPECT_EQ(control(SCM_REQUEST_START), SCM_ERR_BAD_CONFIG);
}

TEST_F(UnitServices, WithoutSystemdTheUnitIsIgnored)
{
    // This directory exists when systemd is the running init. The manager would then use the real
    // one, and the case tested here could not arise.
    if (access("/run/systemd/system", F_OK) == 0)
        GTEST_SKIP() << "systemd is the init here";
    unsetenv("KIV_SCM_SYSTEMCTL");
    // The key still has its Unit value, yet the program is spawned and stopped like that of a
    // plain service.
    install_unit(kUnit, SCM_START_DEMAND);
    ASSERT_EQ(control(SCM_REQUEST_START), SCM_OK);
    ASSERT_TRUE(wait_state(kSvc, SCM_STATE_RUNNING));
    ASSERT_EQ(control(SCM_REQUEST_STOP), SCM_OK);
    reap(running_pid());
    EXPECT_TRUE(calls().empty());
}

TEST_F(UnitServices, SpawnedProgramGetsAScopeOfItsOwn)
{
    /* systemd-run --scope registers the scope and runs the program in its
     * own process: the stand-in records the call and does the latter */
    write(dir_ + "/systemd-run", "#!/bin/sh\necho \"$*\" >>\"$KIV_FAKE_SYSTEMD/calls\"\n"
                                 "shift 4\nexec \"$@\"\n");
    chmod((dir_ + "/systemd-run").c_str(), 0755);
    setenv("KIV_SCM_SYSTEMD_RUN", (dir_ + "/systemd-run").c_str(), 1);
    // The service has no Unit value, so it is spawned as a program, and that is where the scope
    // comes in.
    install_test_service("PlainSvc", SCM_START_DEMAND);
    scm_handle *m = nullptr, *s = nullptr;
    ASSERT_EQ(scm_open_manager(SCM_MANAGER_ALL, &m), SCM_OK);
    ASSERT_EQ(scm_open_service(m, "PlainSvc", SCM_SERVICE_ALL, &s), SCM_OK);
    ASSERT_EQ(scm_start_service(s), SCM_OK);
    ASSERT_TRUE(wait_state("PlainSvc", SCM_STATE_RUNNING)) << "the lock did not reach the program";
    EXPECT_EQ(calls(), (std::vector<std::string>{"--scope --quiet --collect -- " +
                                                 std::string(KIV_TEST_SERVICE)}));
    ASSERT_EQ(scm_control_service(s, SCM_CONTROL_STOP, nullptr), SCM_OK);
    // Works because the script became the program by exec: the pid in the marker file is still
    // that of the test's own child.
    reap(running_pid());
    scm_close_handle(s);
    scm_close_handle(m);
}

TEST_F(UnitServices, OneInstanceOfAProgram)
{
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child must give up its copy of the write end, or the parent's close would not end
        // the read below.
        close(done[1]);
        char c = scm_hold_instance("kivsvc", nullptr) == SCM_OK ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // A refused caller learns the pid of the process that has the instance.
    uint32_t holder = 0;
    EXPECT_EQ(scm_hold_instance("kivsvc", &holder), SCM_ERR_ALREADY_RUNNING);
    EXPECT_EQ(holder, (uint32_t)child);
    EXPECT_EQ(scm_hold_instance("other", nullptr), SCM_OK) << "names are apart";
    // Ends the child: its read returns 0 at the end of the pipe and it exits. The reap then makes
    // sure that it is gone before the name is tried again.
    close(done[1]);
    reap(child);
    /* the lock went with the process */
    EXPECT_EQ(scm_hold_instance("kivsvc", &holder), SCM_OK);
    // A name with a slash is refused as a name.
    EXPECT_EQ(scm_hold_instance("a/b", nullptr), SCM_ERR_INVALID_NAME);
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
}

} // namespace
