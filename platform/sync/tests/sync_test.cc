/*
 * sync_test.cc - the sync layer between real processes: the test process
 * and sync_test_helper children, over a segment of its own per run in a
 * run-time directory of its own (removed at the end) whose operator group
 * is "daemon".
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Runs the sync calls in the test process and in helper children, and compares what each side
// sees. A global environment exports the three settings before the first test, because a process
// reads them once, at its first sync call; children get them through their environment and may
// override some. Helper carries the talk with a child: a test reads a line such as "ready" before
// it acts, and that orders the two processes. Tests on the run's own segment keep apart by names
// from unique(), while several segment tests give their children a suffixed segment name, so that
// those children are its holders and the run's segment stays untouched.
std::string g_dir;     /* the run's KIV_SYNC_DIR */
std::string g_segment; /* the run's KIV_SYNC_NAME */
const char *kGroup = "daemon";

// gtest calls SetUp before the first test and TearDown after the last one, so no test body can
// make a sync call before the settings stand in the environment.
class SyncEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array; g_dir
        // takes its copy below.
        char dir[] = "/tmp/kiv-sync-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // mkdtemp makes the directory 0700. Search permission for others is needed by the children
        // that run as another user, but write permission must stay with the owner, or the layer
        // refuses the directory with EACCES.
        ASSERT_EQ(chmod(dir, 0755), 0); /* the members reach it */
        g_dir = dir;
        // The name begins with a slash, so g_dir + g_segment is the path of the file without
        // adding another one.
        g_segment = "/kiv-sync-test-" + std::to_string(getpid());
        setenv("KIV_SYNC_DIR", g_dir.c_str(), 1);
        setenv("KIV_SYNC_NAME", g_segment.c_str(), 1);
        setenv("KIV_OPERATOR_GROUP", kGroup, 1);
    }
    // Takes the whole tree, because killed children and the segment tests leave more behind than
    // the one segment file.
    void TearDown() override { std::filesystem::remove_all(g_dir); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new SyncEnvironment);

/* A name of the running test's own, so that tests share no object. */
std::string unique(const char *what)
{
    // gtest gives a null pointer here when no test is running, so unique() may be called from
    // within a test body only.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    // The cut keeps the result within SYNC_MAX_NAME: 40 bytes of the test name and the dot leave
    // 63 - 41 = 22 bytes for what. The suite name is not part of it, so two tests that agree in
    // their first 40 characters and in what would share an object.
    return std::string(t->name()).substr(0, 40) + "." + what;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock does not jump when the system time is changed, and the double keeps
    // fractions of a millisecond for the lower bounds that the tests check.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/* A sync_test_helper child with pipes on its standard input and output. */
class Helper
{
  public:
    // Everything that allocates memory is done before fork(): some tests start a helper from a
    // second thread, and a child forked from a process with threads may call just
    // async-signal-safe functions until its exec. When the pipes cannot be made, pid_ stays -1 and
    // line() returns "" after its time-out.
    explicit Helper(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all{KIV_SYNC_HELPER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execve needs the null at the end. The pointers lead into the strings of all, which must
        // not change any more from here on.
        argv.push_back(nullptr);
        std::vector<std::string> envs(env);
        for (char **e = environ; *e != nullptr; e++) {
            // The key keeps its "=", so an override is matched by its full name: with
            // "KIV_SYNC_NAME=/a" in env, the inherited "KIV_SYNC_NAME=..." is dropped and
            // "KIV_SYNC_DIR=..." stays. Leaving both in would let the child find the inherited
            // value.
            std::string key = std::string(*e).substr(0, std::string(*e).find('=') + 1);
            bool overridden = false;
            for (auto &o : env)
                overridden = overridden || o.compare(0, key.size(), key) == 0;
            if (!overridden)
                envs.push_back(*e);
        }
        // The pointers are collected in a second pass, once envs is complete: a push_back may move
        // the strings, and the text of a short string moves along with it.
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        int in[2], out[2];
        // Close-on-exec keeps these ends out of helpers started later. Without it another child
        // would hold a copy of the write end of this one's input, and finish() could not bring
        // about an end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
            // survive the exec while the original ends close by themselves.
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), envp.data());
            // Reached when the exec failed. _exit skips the exit handlers and the buffered output
            // copied from the test process, which must not run a second time in the child; the
            // test then sees "" from line() and 127 from status().
            _exit(127);
        }
        // The parent has to give up the child's ends. While it kept the write end of the output
        // open, a read after the child's death would wait for more instead of reporting the end.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    // Ends a child that still runs, so a test that leaves early through an ASSERT leaves no
    // process behind. A zombie kept by kill9(true) is reaped here as well; after status() or
    // kill9(false) pid_ is -1, and a process that got the same id later is not hit.
    ~Helper()
    {
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    /* The next line of output without its line feed; "" after 10 s or at
     * the end. */
    std::string line(int timeout_ms = 10000)
    {
        // One read may bring several lines or part of one, so the buffer is searched before the
        // pipe. If "ready\nresult 0\n" arrives at once, the first call returns "ready" and the
        // next one finds "result 0" without reading.
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            // The time-out counts anew for each poll, so a line that arrives in pieces may take
            // longer in total.
            if (poll(&p, 1, timeout_ms) <= 0)
                return "";
            char b[256];
            ssize_t n = read(out_, b, sizeof b);
            // 0 is the end of the output, when the child has exited or closed it. An unfinished
            // last line stays in buf_ and is not returned.
            if (n <= 0)
                return "";
            buf_.append(b, (size_t)n);
        }
    }
    void send(const char *text) { (void)!write(in_, text, strlen(text)); }
    bool has_output_now()
    {
        pollfd p{out_, POLLIN, 0};
        // The buffer comes first, since line() may already have read the next line out of the
        // pipe. poll also reports a closed pipe, so a child that has exited counts as having
        // output.
        return !buf_.empty() || poll(&p, 1, 0) > 0;
    }
    /* Kills it and waits until it is dead, leaving it a zombie when
     * zombie is set (its /proc entry stays). */
    void kill9(bool zombie = false)
    {
        kill(pid_, SIGKILL);
        siginfo_t info;
        // Returning after the death matters: the tests next check that the holder counts as dead.
        // WNOWAIT leaves the child waitable, so it remains a zombie and pid_ is kept for the
        // destructor to reap.
        waitid(P_PID, (id_t)pid_, &info, WEXITED | (zombie ? WNOWAIT : 0));
        if (!zombie)
            pid_ = -1;
    }
    /* Ends its standard input and waits for it to exit: its status. */
    int finish()
    {
        // A child that reads its input sees the end of file. in_ is set to -1 so that the
        // destructor does not close a number that may by then belong to another file.
        close(in_);
        in_ = -1;
        return status();
    }
    /* Its exit status once it ends. */
    int status()
    {
        int st = 0;
        // Waits without a limit, so it may be called just for a child that is about to end by
        // itself.
        waitpid(pid_, &st, 0);
        pid_ = -1;
        // -1 stands for an end by a signal, which no exit status can be confused with.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

// The line a waiting helper prints for a wait result, in decimal: SYNC_WAIT_OBJECT_0 gives "result
// 0", SYNC_WAIT_ABANDONED_0 would give "result 128".
std::string result_line(uint32_t r)
{
    return "result " + std::to_string(r);
}

/* ---- events between processes ---- */

TEST(SyncEvent, SetInOneProcessWakesAWaiterInAnother)
{
    std::string name = unique("ev");
    SyncHandle e = SyncCreateEvent(name.c_str(), true, false);
    ASSERT_NE(e, nullptr);
    Helper waiter({"wait-event", name, "-1"});
    ASSERT_EQ(waiter.line(), "ready");
    // The event was made clear, so a result at this point would mean that the wait ended without a
    // set.
    EXPECT_FALSE(waiter.has_output_now());
    ASSERT_EQ(SyncSetEvent(e), 0);
    EXPECT_EQ(waiter.line(), result_line(SYNC_WAIT_OBJECT_0));
    SyncClose(e);
}

TEST(SyncEvent, ManualResetReleasesEveryWaiterAndStaysSignalled)
{
    std::string name = unique("ev");
    SyncHandle e = SyncCreateEvent(name.c_str(), true, false);
    ASSERT_NE(e, nullptr);
    Helper a({"wait-event", name, "-1"}), b({"wait-event", name, "-1"});
    ASSERT_EQ(a.line(), "ready");
    ASSERT_EQ(b.line(), "ready");
    ASSERT_EQ(SyncSetEvent(e), 0);
    EXPECT_EQ(a.line(), result_line(0));
    EXPECT_EQ(b.line(), result_line(0));
    // Two tests in a row are needed: the first would succeed on an auto-reset event too, and clear
    // it.
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0) << "a manual-reset event cleared itself";
    ASSERT_EQ(SyncResetEvent(e), 0);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT);
    SyncClose(e);
}

TEST(SyncEvent, AutoResetReleasesOneWaiterPerSet)
{
    std::string name = unique("ev");
    SyncHandle e = SyncCreateEvent(name.c_str(), false, false);
    ASSERT_NE(e, nullptr);
    Helper a({"wait-event", name, "-1"}), b({"wait-event", name, "-1"});
    ASSERT_EQ(a.line(), "ready");
    ASSERT_EQ(b.line(), "ready");
    ASSERT_EQ(SyncSetEvent(e), 0);
    /* one of them ends; the event is clear again */
    Helper *first = nullptr, *second = nullptr;
    // Which of the two waiters gets the event is not laid down, so both are polled, for 1000 times
    // 10 ms at most. Calling line() on one of them could wait 10 s for the wrong one.
    for (int i = 0; i < 1000 && first == nullptr; i++) {
        if (a.has_output_now())
            first = &a, second = &b;
        else if (b.has_output_now())
            first = &b, second = &a;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(first, nullptr) << "nobody was released";
    EXPECT_EQ(first->line(), result_line(0));
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT) << "the event stayed signalled";
    EXPECT_FALSE(second->has_output_now()) << "one set released both waiters";
    // The second waiter was still asleep through the first set, so this one has to reach it, and
    // its wait clears the event again.
    ASSERT_EQ(SyncSetEvent(e), 0);
    EXPECT_EQ(second->line(), result_line(0));
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT);
    /* a set while nobody waits is kept for the next waiter, once */
    ASSERT_EQ(SyncSetEvent(e), 0);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT);
    SyncClose(e);
}

TEST(SyncEvent, OpenOfAnEventNobodyHoldsFailsAndTheSetIsLost)
{
    std::string name = unique("ev");
    errno = 0;
    EXPECT_EQ(SyncOpenEvent(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    Helper setter({"set-event", name});
    EXPECT_EQ(setter.line(), "errno " + std::to_string(ENOENT));
    // Waits for the helper's end, and its exit status of 2 goes with the errno line it printed.
    EXPECT_EQ(setter.status(), 2);

    /* set, then its only holder closes it: the next create is a new event */
    SyncHandle e = SyncCreateEvent(name.c_str(), true, false);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(SyncSetEvent(e), 0);
    SyncClose(e);
    EXPECT_EQ(SyncOpenEvent(name.c_str()), nullptr);
    e = SyncCreateEvent(name.c_str(), true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT) << "the signal outlived the event";
    SyncClose(e);
}

TEST(SyncEvent, CreateOfAnExistingEventOpensItAndIgnoresTheFlags)
{
    std::string name = unique("ev");
    SyncHandle a = SyncCreateEvent(name.c_str(), true, true);
    ASSERT_NE(a, nullptr);
    errno = 0;
    // The flags are the opposite of the first create's, so that taking them over would show: a
    // clear event would fail the first wait below, an auto-reset one the second. errno is set to
    // EEXIST although the call succeeds.
    SyncHandle b = SyncCreateEvent(name.c_str(), false, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(SyncWait(b, 0), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(SyncWait(b, 0), SYNC_WAIT_OBJECT_0) << "took the new flags (auto reset)";
    SyncClose(a);
    // Both handles belong to this process, so the object has to count handles and not just holding
    // processes.
    EXPECT_EQ(SyncWait(b, 0), SYNC_WAIT_OBJECT_0) << "one close ended the object";
    SyncClose(b);
}

TEST(SyncEvent, EventIsGoneWhenItsLastHolderIsKilled)
{
    // A reaped process is gone from /proc, while a zombie still has its entry there with the same
    // start time. The second round shows that a holder counts as dead by its state, not by a
    // missing entry.
    for (bool zombie : {false, true}) {
        SCOPED_TRACE(zombie ? "holder left a zombie" : "holder reaped");
        std::string name = unique(zombie ? "zombie" : "reaped");
        Helper holder({"hold-event", name, "1", "1"});
        ASSERT_EQ(holder.line(), "ready");
        SyncHandle e = SyncOpenEvent(name.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
        SyncClose(e);
        e = SyncOpenEvent(name.c_str());
        ASSERT_NE(e, nullptr) << "our close ended an event another process holds";
        // Our own handle has to go before the kill: this process would otherwise still be a live
        // holder, and the event would rightly stay.
        SyncClose(e);
        holder.kill9(zombie);
        errno = 0;
        EXPECT_EQ(SyncOpenEvent(name.c_str()), nullptr);
        EXPECT_EQ(errno, ENOENT);
        e = SyncCreateEvent(name.c_str(), true, false);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_TIMEOUT) << "the dead holder's event lived on";
        SyncClose(e);
    }
}

/* ---- names and handles ---- */

TEST(SyncNames, NamesCompareWithoutRegardToCase)
{
    std::string name = unique("KIVsvcup");
    std::string other = name;
    // Turns the case of each letter, so the two names differ in as many places as they can while
    // the dot stays the same. The casts are needed because the ctype functions are undefined for
    // negative char values.
    for (char &c : other)
        c = (char)(isupper((unsigned char)c) ? tolower((unsigned char)c)
                                             : toupper((unsigned char)c));
    SyncHandle a = SyncCreateEvent(name.c_str(), true, false);
    ASSERT_NE(a, nullptr);
    SyncHandle b = SyncOpenEvent(other.c_str());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(SyncSetEvent(b), 0);
    EXPECT_EQ(SyncWait(a, 0), SYNC_WAIT_OBJECT_0);
    SyncClose(a);
    SyncClose(b);
}

TEST(SyncNames, BadNamesAndKindsAreRefused)
{
    // The two sides of the limit: 63 bytes must be accepted, 64 refused.
    std::string longest(SYNC_MAX_NAME, 'n'), too_long(SYNC_MAX_NAME + 1, 'n');
    struct {
        const char *name;
        int err;
    } cases[] = {{too_long.c_str(), EINVAL}, {"", EINVAL}, {nullptr, EINVAL}};
    for (auto &c : cases) {
        errno = 0;
        EXPECT_EQ(SyncCreateEvent(c.name, true, false), nullptr);
        EXPECT_EQ(errno, c.err);
        errno = 0;
        EXPECT_EQ(SyncOpenEvent(c.name), nullptr);
        EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    // A null name would be allowed for a mutex, so the length check is tested here on its own.
    EXPECT_EQ(SyncCreateMutex(too_long.c_str(), false), nullptr);
    EXPECT_EQ(errno, EINVAL);
    SyncHandle e = SyncCreateEvent(longest.c_str(), true, false);
    EXPECT_NE(e, nullptr);

    /* one name space for every kind */
    std::string name = unique("m");
    SyncHandle m = SyncCreateMutex(name.c_str(), false);
    ASSERT_NE(m, nullptr);
    errno = 0;
    // The same name gives two different errors: the create finds it taken by another kind
    // (EEXIST), while the open looks for an event and finds none (ENOENT).
    EXPECT_EQ(SyncCreateEvent(name.c_str(), true, false), nullptr);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(SyncOpenEvent(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    SyncClose(m);
    SyncClose(e);
}

TEST(SyncNames, NullClosedAndWrongKindHandlesAreRefused)
{
    // The temporary string lives until the end of the full expression, thus through the call.
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false);
    ASSERT_NE(e, nullptr);
    errno = 0;
    EXPECT_EQ(SyncReleaseMutex(e), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(SyncSetWaitableTimer(e, -1, 0), -1);
    SyncClose(e);
    errno = 0;
    EXPECT_EQ(SyncSetEvent(e), -1) << "a closed handle was used";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_FAILED);
    EXPECT_EQ(SyncSetEvent(nullptr), -1);
    EXPECT_EQ(SyncWait(nullptr, 0), SYNC_WAIT_FAILED);
    // A value that no create returned. It must fail like a closed handle, which it can do just
    // when a handle is looked up and not followed as a pointer.
    EXPECT_EQ(SyncWait(reinterpret_cast<SyncHandle>(uintptr_t(0xdead0001)), 0), SYNC_WAIT_FAILED);
    SyncClose(e); /* twice: nothing happens */
    SyncClose(nullptr);
}

TEST(SyncNames, AFullTableIsRefusedUntilAnObjectIsClosed)
{
    std::vector<SyncHandle> made;
    SyncHandle h;
    // The size check ends the loop even if the table never fills: after 4097 stored handles one
    // more create is made, h is then not null, and the check below fails instead of looping on.
    while ((h = SyncCreateMutex(nullptr, false)) != nullptr && made.size() <= SYNC_MAX_OBJECTS)
        made.push_back(h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(errno, ENOSPC);
    // The count may be lower than the table: other objects take slots too, and a user other than
    // root is stopped at SYNC_MAX_USER_OBJECTS.
    EXPECT_LE(made.size(), (size_t)SYNC_MAX_OBJECTS);
    EXPECT_EQ(SyncCreateEvent(unique("ev").c_str(), true, false), nullptr);
    SyncClose(made.back());
    made.pop_back();
    // The freed slot has to serve another kind of object, and a named one, after it held an
    // unnamed mutex.
    h = SyncCreateEvent(unique("ev").c_str(), true, false);
    EXPECT_NE(h, nullptr) << "a closed object's slot was not given back";
    SyncClose(h);
    for (SyncHandle m : made)
        SyncClose(m);
}

/* ---- waits ---- */

TEST(SyncWaitTest, TimeoutReturnsWaitTimeout)
{
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false);
    ASSERT_NE(e, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SyncWait(e, 30), SYNC_WAIT_TIMEOUT);
    // One millisecond less than the time-out leaves room for rounding. There is no upper bound,
    // because a loaded machine may wake the thread late.
    EXPECT_GE(ms_since(t0), 29.0) << "returned before its time-out";
    // The same handle twice is allowed when any one object may end the wait; it is refused with
    // waitAll.
    SyncHandle two[2] = {e, e};
    EXPECT_EQ(SyncWaitMultiple(2, two, false, 0), SYNC_WAIT_TIMEOUT);
    SyncClose(e);
}

TEST(SyncWaitTest, WaitOnSeveralReturnsTheLowestSignalledIndex)
{
    SyncHandle e[3];
    for (int i = 0; i < 3; i++) {
        e[i] = SyncCreateEvent(unique(std::to_string(i).c_str()).c_str(), true, false);
        ASSERT_NE(e[i], nullptr);
    }
    EXPECT_EQ(SyncWaitMultiple(3, e, false, 0), SYNC_WAIT_TIMEOUT);
    SyncSetEvent(e[2]);
    EXPECT_EQ(SyncWaitMultiple(3, e, false, 0), SYNC_WAIT_OBJECT_0 + 2);
    SyncSetEvent(e[1]);
    // e[2] is still signalled from above, so both are ready and the lower index has to win.
    EXPECT_EQ(SyncWaitMultiple(3, e, false, 0), SYNC_WAIT_OBJECT_0 + 1);

    /* a set from another process ends a wait on several */
    SyncResetEvent(e[1]);
    SyncResetEvent(e[2]);
    // The same name that the loop gave e[2], so the helper's set must end the wait with index 2.
    // It is built before the thread starts.
    std::string name = unique("2");
    std::thread later([&] {
        Helper setter({"set-event", name});
        EXPECT_EQ(setter.line(), "set");
    });
    // The limit of 10 s turns a lost wake-up into a failed check instead of a test that hangs.
    EXPECT_EQ(SyncWaitMultiple(3, e, false, 10000), SYNC_WAIT_OBJECT_0 + 2);
    later.join();

    errno = 0;
    EXPECT_EQ(SyncWaitMultiple(0, e, false, 0), SYNC_WAIT_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // e[0] has not been signalled, so 64 copies of it time out, while 65 are refused for their
    // number alone.
    std::vector<SyncHandle> many(SYNC_MAX_WAIT + 1, e[0]);
    EXPECT_EQ(SyncWaitMultiple(SYNC_MAX_WAIT + 1, many.data(), false, 0), SYNC_WAIT_FAILED);
    EXPECT_EQ(SyncWaitMultiple(SYNC_MAX_WAIT, many.data(), false, 0), SYNC_WAIT_TIMEOUT);
    for (auto h : e)
        SyncClose(h);
}

TEST(SyncWaitTest, WaitAllTakesEverythingAtOnceOrNothing)
{
    // Both events are auto-reset, so taking one leaves a trace that a later wait can see.
    SyncHandle a = SyncCreateEvent(unique("a").c_str(), false, false);
    SyncHandle b = SyncCreateEvent(unique("b").c_str(), false, false);
    SyncHandle m = SyncCreateMutex(nullptr, false);
    ASSERT_TRUE(a && b && m);
    SyncHandle all[3] = {a, b, m};
    SyncSetEvent(a);
    EXPECT_EQ(SyncWaitMultiple(3, all, true, 0), SYNC_WAIT_TIMEOUT);
    /* the mutex is still free and a still signalled: nothing was taken */
    std::thread other([&] {
        // Asked from another thread, because this thread could take its own mutex again: had the
        // failed waitAll left it owned here, a wait from here would still succeed.
        EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_OBJECT_0) << "a failed waitAll took the mutex";
        EXPECT_EQ(SyncReleaseMutex(m), 0);
    });
    other.join();
    SyncHandle only_a[1] = {a};
    SyncSetEvent(b);
    EXPECT_EQ(SyncWaitMultiple(3, all, true, 0), SYNC_WAIT_OBJECT_0);
    EXPECT_EQ(SyncWaitMultiple(1, only_a, false, 0), SYNC_WAIT_TIMEOUT) << "a was not taken";
    EXPECT_EQ(SyncWait(b, 0), SYNC_WAIT_TIMEOUT) << "b was not taken";
    // Again from another thread: here the wait would just raise the owner's count and tell
    // nothing.
    std::thread again(
        [&] { EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_TIMEOUT) << "the mutex was not taken"; });
    again.join();
    EXPECT_EQ(SyncReleaseMutex(m), 0);

    /* with a mutex another thread owns, waitAll waits for its release */
    SyncSetEvent(a);
    SyncSetEvent(b);
    std::atomic<bool> held{false};
    std::thread owner([&] {
        const int took = SyncWait(m, 0);
        // Set after the wait, so the main thread cannot reach its waitAll before the mutex is
        // taken, and before the ASSERT, which returns from this lambda on failure and would
        // otherwise leave the main thread spinning.
        held = true;
        ASSERT_EQ(took, SYNC_WAIT_OBJECT_0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(SyncReleaseMutex(m), 0);
    });
    while (!held) /* the owner holds the mutex before waitAll begins */
        std::this_thread::yield();
    // Both events are ready and the mutex is missing, so the wait has to sleep until the owner's
    // release about 30 ms later, and then take all three.
    EXPECT_EQ(SyncWaitMultiple(3, all, true, 10000), SYNC_WAIT_OBJECT_0);
    owner.join();
    EXPECT_EQ(SyncReleaseMutex(m), 0);

    SyncHandle twice[2] = {a, a};
    errno = 0;
    EXPECT_EQ(SyncWaitMultiple(2, twice, true, 0), SYNC_WAIT_FAILED);
    EXPECT_EQ(errno, EINVAL);
    SyncClose(a);
    SyncClose(b);
    SyncClose(m);
}

/* ---- timers ---- */

TEST(SyncTimer, OneShotRelativeFiresOnceAfterItsDueTime)
{
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        SyncHandle t = SyncCreateWaitableTimer(nullptr, manual);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(SyncWait(t, 0), SYNC_WAIT_TIMEOUT) << "a new timer is signalled";
        auto t0 = std::chrono::steady_clock::now();
        // In units of 100 ns, 10000 make a millisecond, so -20 * 10000 is 20 ms from now.
        ASSERT_EQ(SyncSetWaitableTimer(t, -20 * 10000LL, 0), 0);
        EXPECT_EQ(SyncWait(t, 10000), SYNC_WAIT_OBJECT_0);
        EXPECT_GE(ms_since(t0), 19.0) << "fired early";
        // The wait above took the signal of the auto-reset timer, while the manual-reset one keeps
        // it.
        EXPECT_EQ(SyncWait(t, 0), manual ? SYNC_WAIT_OBJECT_0 : SYNC_WAIT_TIMEOUT);
        /* arming again clears the signalled state */
        ASSERT_EQ(SyncSetWaitableTimer(t, -10000 * 10000LL, 0), 0);
        EXPECT_EQ(SyncWait(t, 0), SYNC_WAIT_TIMEOUT);
        SyncClose(t);
    }
}

TEST(SyncTimer, AbsoluteDueTimeInThePastFiresAtOnce)
{
    SyncHandle t = SyncCreateWaitableTimer(nullptr, true);
    ASSERT_NE(t, nullptr);
    auto unix100 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() /
                   100;
    // Moves the count from 1970, where the system clock's epoch lies, to 1601, from which absolute
    // due times are counted; the constant is the distance in 100-ns units.
    int64_t now1601 = unix100 + 116444736000000000LL;
    ASSERT_EQ(SyncSetWaitableTimer(t, now1601 + 20 * 10000LL, 0), 0);
    EXPECT_EQ(SyncWait(t, 10000), SYNC_WAIT_OBJECT_0);
    // 3600 * 10000000 units are one hour, so the due time lies an hour back and a wait of 0 ms
    // must already find the timer signalled.
    ASSERT_EQ(SyncSetWaitableTimer(t, now1601 - 3600 * 10000000LL, 0), 0);
    EXPECT_EQ(SyncWait(t, 0), SYNC_WAIT_OBJECT_0);
    // Turning this into nanoseconds would multiply it by 100 and leave the range of int64_t; a
    // wrapped value could look like a time in the past and fire at once.
    ASSERT_EQ(SyncSetWaitableTimer(t, INT64_MAX, 0), 0); /* far away, no overflow */
    EXPECT_EQ(SyncWait(t, 0), SYNC_WAIT_TIMEOUT);
    // The most negative value has no positive counterpart in int64_t, so a plain negation of the
    // relative time would overflow. It must count as very far away.
    ASSERT_EQ(SyncSetWaitableTimer(t, INT64_MIN, 0), 0);
    EXPECT_EQ(SyncWait(t, 0), SYNC_WAIT_TIMEOUT);
    errno = 0;
    // The due time is valid here, so the refusal comes from the negative period.
    EXPECT_EQ(SyncSetWaitableTimer(t, -1, -5), -1);
    EXPECT_EQ(errno, EINVAL);
    SyncClose(t);
}

TEST(SyncTimer, PeriodicTimerFiresAgainUntilCancelled)
{
    SyncHandle t = SyncCreateWaitableTimer(nullptr, false);
    ASSERT_NE(t, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(SyncSetWaitableTimer(t, -10 * 10000LL, 10), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(SyncWait(t, 10000), SYNC_WAIT_OBJECT_0) << "period " << i;
    // Due at 10, 20 and 30 ms: the third signal cannot come before 30 ms, less one for rounding.
    EXPECT_GE(ms_since(t0), 29.0);
    ASSERT_EQ(SyncCancelWaitableTimer(t), 0);
    // Cancelling leaves the signalled state as it is, so a signal from between the third wait and
    // the cancel may be pending. It is taken here, whatever the result, or the next check could
    // mistake it for a new one.
    SyncWait(t, 0); /* a period that came before the cancel */
    // 50 ms would hold five more periods if the timer were still armed.
    EXPECT_EQ(SyncWait(t, 50), SYNC_WAIT_TIMEOUT) << "fired after its cancel";

    ASSERT_EQ(SyncSetWaitableTimer(t, -30 * 10000LL, 0), 0);
    ASSERT_EQ(SyncCancelWaitableTimer(t), 0);
    EXPECT_EQ(SyncWait(t, 60), SYNC_WAIT_TIMEOUT) << "a cancelled one-shot fired";
    SyncClose(t);
}

TEST(SyncTimer, ArmingFromAnotherProcessEndsAWaitThatBeganBefore)
{
    std::string name = unique("t");
    SyncHandle t = SyncCreateWaitableTimer(name.c_str(), true);
    ASSERT_NE(t, nullptr);
    Helper waiter({"wait-timer", name, "-1"});
    ASSERT_EQ(waiter.line(), "ready");
    // The helper waits without limit on a timer that has no due time yet. Arming has to wake it,
    // so that it works out how long to sleep until the new due time; otherwise it would sleep on
    // past it.
    ASSERT_EQ(SyncSetWaitableTimer(t, -20 * 10000LL, 0), 0);
    EXPECT_EQ(waiter.line(), result_line(0));
    SyncClose(t);
}

/* ---- mutexes ---- */

TEST(SyncMutex, OwnerTakesItAgainAndOnlyTheOwnerReleases)
{
    // Created owned, the mutex counts one take; the wait below makes it two, and two releases are
    // needed.
    SyncHandle m = SyncCreateMutex(unique("m").c_str(), true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_OBJECT_0); /* twice now */
    std::thread other([&] {
        EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_TIMEOUT) << "two owners";
        errno = 0;
        EXPECT_EQ(SyncReleaseMutex(m), -1) << "released by a thread that does not own it";
        EXPECT_EQ(errno, EPERM);
    });
    other.join();
    // Takes the count from two to one, so the mutex is still owned, as the next thread finds.
    EXPECT_EQ(SyncReleaseMutex(m), 0);
    std::thread still(
        [&] { EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_TIMEOUT) << "released too early"; });
    still.join();
    EXPECT_EQ(SyncReleaseMutex(m), 0);
    errno = 0;
    EXPECT_EQ(SyncReleaseMutex(m), -1) << "released more often than taken";
    EXPECT_EQ(errno, EPERM);
    // After the second release a thread that has not owned it before can take it. It also releases
    // it, so that it does not end as an owner.
    std::thread free_now([&] {
        EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_OBJECT_0);
        EXPECT_EQ(SyncReleaseMutex(m), 0);
    });
    free_now.join();
    SyncClose(m);
}

TEST(SyncMutex, ReleaseInAnotherProcessWakesOurWaiter)
{
    std::string name = unique("m");
    Helper owner({"own-mutex", name});
    ASSERT_EQ(owner.line(), "ready");
    // Asks for ownership, but the helper's mutex exists already, so the request is ignored; the
    // waits and the refused release below show it.
    SyncHandle m = SyncCreateMutex(name.c_str(), true); /* exists: not owned by us */
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_TIMEOUT);
    errno = 0;
    EXPECT_EQ(SyncReleaseMutex(m), -1) << "released another process's mutex";
    EXPECT_EQ(errno, EPERM);
    std::thread releaser([&] {
        // Gives the main thread time to fall asleep in its wait, so that the release has to wake
        // it. If it is late, the test still passes, by finding the mutex free.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        owner.send("release\n");
        EXPECT_EQ(owner.line(), "released");
    });
    EXPECT_EQ(SyncWait(m, 10000), SYNC_WAIT_OBJECT_0) << "not taken after its release";
    releaser.join();
    EXPECT_EQ(SyncReleaseMutex(m), 0);
    SyncClose(m);
}

TEST(SyncMutex, AbandonedWhenTheOwnerProcessIsKilled)
{
    std::string name = unique("m");
    Helper owner({"own-mutex", name});
    ASSERT_EQ(owner.line(), "ready");
    SyncHandle m = SyncCreateMutex(name.c_str(), false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SyncWait(m, 0), SYNC_WAIT_TIMEOUT);
    /* killed while we wait without limit: the waiter must notice by
     * itself (the death changes nothing in the segment).  unstick ends a
     * wait that never notices. */
    SyncHandle unstick = SyncCreateEvent(unique("unstick").c_str(), true, false);
    ASSERT_NE(unstick, nullptr);
    SyncHandle both[2] = {unstick, m}; /* unstick first: it wins when both are */
    // SYNC_WAIT_FAILED doubles as the mark for "not finished yet", which the polling loop below
    // looks for.
    std::atomic<uint32_t> result{SYNC_WAIT_FAILED};
    uint32_t again = SYNC_WAIT_FAILED;
    int released = -1;
    std::thread waiter([&] {
        uint32_t r = SyncWaitMultiple(2, both, false, SYNC_INFINITE);
        if (r == SYNC_WAIT_ABANDONED_0 + 1) {
            // Done in the waiting thread, since the mutex belongs to the thread that took it and a
            // release from the main thread would fail with EPERM. The second take checks that the
            // abandoned state is reported once.
            released = SyncReleaseMutex(m);
            again = SyncWait(m, 0);
            SyncReleaseMutex(m);
        }
        // Stored last, so that released and again are already set when the loop below sees the
        // result.
        result = r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner.kill9();
    for (int i = 0; i < 1000 && result == SYNC_WAIT_FAILED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set in either case: a waiter that missed the death wakes with index 0 and join() returns,
    // and for one that has finished it changes nothing.
    SyncSetEvent(unstick);
    waiter.join();
    EXPECT_EQ(result, SYNC_WAIT_ABANDONED_0 + 1) << "the owner's death went unnoticed";
    EXPECT_EQ(released, 0);
    EXPECT_EQ(again, SYNC_WAIT_OBJECT_0) << "reported abandoned twice";
    SyncClose(unstick);
    SyncClose(m);
}

TEST(SyncMutex, AbandonedWhenTheOwnerThreadEnds)
{
    SyncHandle m = SyncCreateMutex(nullptr, false);
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false);
    ASSERT_TRUE(m && e);
    // The thread ends while it owns the mutex, but the process lives on, so the owner's death has
    // to be judged by thread and not by process.
    std::thread owner([&] { ASSERT_EQ(SyncWait(m, 0), SYNC_WAIT_OBJECT_0); });
    owner.join();
    SyncHandle both[2] = {e, m};
    // The event is clear, so the mutex at index 1 ends the wait. It is given time, because the end
    // of a thread does not wake a waiter; the waiter has to look for it.
    EXPECT_EQ(SyncWaitMultiple(2, both, false, 10000), SYNC_WAIT_ABANDONED_0 + 1);
    EXPECT_EQ(SyncReleaseMutex(m), 0);

    /* and the waitAll result names the abandoned one */
    std::thread again([&] { ASSERT_EQ(SyncWait(m, 0), SYNC_WAIT_OBJECT_0); });
    again.join();
    SyncSetEvent(e);
    // Both objects are ready now. Plain success would be SYNC_WAIT_OBJECT_0, and the abandoned
    // result has to take its place, with the index of the mutex and not of the event.
    EXPECT_EQ(SyncWaitMultiple(2, both, true, 10000), SYNC_WAIT_ABANDONED_0 + 1);
    EXPECT_EQ(SyncReleaseMutex(m), 0);
    SyncClose(m);
    SyncClose(e);
}

/* ---- the segment ---- */

TEST(SyncSegment, ADeathInsideTheSegmentLockWedgesNobody)
{
    Helper dier({"die-in-lock"});
    // Waiting for the exit first makes sure that the child is dead before the calls below need the
    // lock.
    EXPECT_EQ(dier.status(), 0);
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SyncSetEvent(e), 0);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
    SyncClose(e);
}

bool exists(const std::string &path)
{
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* The user nobody and the group kGroup, for the tests that need other
 * users; false when they are missing or we are not root. */
bool other_users(std::string *uid, std::string *gid, std::string *group)
{
    struct group *gr = getgrnam(kGroup);
    struct passwd *pw = getpwnam("nobody");
    if (gr == nullptr || pw == nullptr || geteuid() != 0)
        return false;
    *uid = std::to_string(pw->pw_uid);
    *gid = std::to_string(pw->pw_gid);
    *group = std::to_string(gr->gr_gid);
    // The strings are filled just in this case; on false they stay empty, and callers must skip or
    // go on without another user.
    return true;
}

TEST(SyncSegment, ASegmentRemovedUnderUsIsReplacedForNewObjects)
{
    std::string name = unique("ev");
    SyncHandle old_event = SyncCreateEvent(unique("old").c_str(), true, false);
    ASSERT_NE(old_event, nullptr);
    // Removes the name but not the memory: the segment stays mapped here, so old_event goes on
    // living in it while new processes find no file.
    ASSERT_EQ(unlink((g_dir + g_segment).c_str()), 0); /* removed by hand, say */
    Helper holder({"hold-event", name, "1", "0"});     /* makes a new segment */
    ASSERT_EQ(holder.line(), "ready");
    // This process still has the removed segment mapped. The open has to notice that the name now
    // leads to another file, or it would not find the helper's event.
    SyncHandle e = SyncOpenEvent(name.c_str());
    ASSERT_NE(e, nullptr) << "still looked in the removed segment";
    Helper setter({"set-event", name});
    EXPECT_EQ(setter.line(), "set");
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
    /* the old handle still works, but cannot be waited on with the new */
    EXPECT_EQ(SyncSetEvent(old_event), 0);
    EXPECT_EQ(SyncWait(old_event, 0), SYNC_WAIT_OBJECT_0);
    SyncHandle both[2] = {e, old_event};
    errno = 0;
    // A wait sleeps on the generation word of one segment, and a change in the other would not
    // wake it, so handles of both are refused together.
    EXPECT_EQ(SyncWaitMultiple(2, both, false, 0), SYNC_WAIT_FAILED);
    EXPECT_EQ(errno, EINVAL);
    SyncClose(old_event);
    SyncClose(e);
}

TEST(SyncSegment, TheLastHolderToExitRemovesIt)
{
    // The test process does not open this segment, so its holders are the children alone, and the
    // last one to exit is known.
    std::string seg = g_segment + "-last";
    std::string path = g_dir + seg;
    Helper first({"hold-event", "x", "1", "0"}, {"KIV_SYNC_NAME=" + seg});
    ASSERT_EQ(first.line(), "ready");
    Helper second({"set-event", "x"}, {"KIV_SYNC_NAME=" + seg});
    EXPECT_EQ(second.line(), "set");
    // Waits until the second child has exited, so that its exit has already had the chance to
    // remove the file.
    EXPECT_EQ(second.status(), 0);
    EXPECT_TRUE(exists(path)) << "removed while another process held it";
    EXPECT_EQ(first.finish(), 0);
    EXPECT_FALSE(exists(path)) << "left behind by its last holder";

    /* a holder that is killed cannot remove it: the next last one does */
    Helper killed({"hold-event", "x", "1", "0"}, {"KIV_SYNC_NAME=" + seg});
    ASSERT_EQ(killed.line(), "ready");
    killed.kill9();
    EXPECT_TRUE(exists(path));
    // The killed child is still recorded as a holder. It must not be counted as alive, or this
    // child would not take itself for the last one and would leave the file.
    Helper next({"create-event", "y"}, {"KIV_SYNC_NAME=" + seg});
    EXPECT_EQ(next.line(), "ok");
    EXPECT_EQ(next.status(), 0);
    EXPECT_FALSE(exists(path)) << "left behind by its last holder";
}

TEST(SyncSegment, OnlyTheOperatorGroupMayOpenIt)
{
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false); /* the segment exists */
    ASSERT_NE(e, nullptr);
    std::string uid, gid, group;
    if (!other_users(&uid, &gid, &group))
        GTEST_SKIP() << "needs root, user nobody and group " << kGroup;
    struct stat st;
    ASSERT_EQ(stat((g_dir + g_segment).c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, (gid_t)atoi(group.c_str()));

    std::string name = unique("ev");
    Helper member({"--as", uid, gid, group, "set-event", name});
    EXPECT_EQ(member.line(), "set");
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0) << "the member's set did not arrive";
    // The same user as the member but without the operator group, so the group alone decides
    // between the two outcomes.
    Helper stranger({"--as", uid, gid, "-1", "set-event", name});
    EXPECT_EQ(stranger.line(), "errno " + std::to_string(EACCES));
    /* a member may not make the segment: the directory is root's */
    Helper maker({"--as", uid, gid, group, "create-event", "x"},
                 {"KIV_SYNC_NAME=" + g_segment + "-member"});
    EXPECT_EQ(maker.line(), "errno " + std::to_string(EACCES));
    SyncClose(e);
}

TEST(SyncSegment, WithoutTheGroupOnlyItsCreatorsUserMayOpenIt)
{
    std::string seg = g_segment + "-nogroup";
    std::string path = g_dir + seg;
    Helper maker({"hold-event", "x", "1", "0"},
                 {"KIV_SYNC_NAME=" + seg, "KIV_OPERATOR_GROUP=kiv-no-such-group"});
    EXPECT_EQ(maker.line(), "ready");
    struct stat st;
    // The helper has said "ready", so the file exists by now; it stays while the helper holds it.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

/* What may stand under the segment's name instead of a segment of ours. */
struct Foreign {
    const char *what;
    int err; /* what a process that is not root is told */
    // right is the size of a valid segment, so that a case can pass the size check and has to be
    // caught by something else.
    void (*make)(const std::string &path, off_t right);
};

void plain_file(const std::string &path, mode_t mode, off_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open() is cut by the umask, for example 0666 to 0644 under 022; fchmod
    // sets exactly what the case needs.
    ASSERT_EQ(fchmod(fd, mode), 0);
    // Growing the empty file fills it with zeros, so no written header can be found in it.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

const std::string kVictimText = "not to be touched\n";

// Two tests go through this table: a root process must replace each entry with a segment, and any
// other process must fail with err. The fifo also catches an open that would block until the other
// end is opened.
const Foreign kForeign[] = {
    {"wrong size", EPROTO, [](const std::string &p, off_t) { plain_file(p, 0600, 4096); }},
    {"zeros of the right size", EPROTO,
     [](const std::string &p, off_t right) {
         // Owner, group, mode and size all match a real segment here, so the contents are left to
         // give it away.
         plain_file(p, 0660, right);
         struct group *gr = getgrnam(kGroup); /* the members may read it */
         ASSERT_EQ(chown(p.c_str(), 0, gr != nullptr ? gr->gr_gid : 0), 0);
     }},
    {"open to everyone", EACCES,
     [](const std::string &p, off_t right) { plain_file(p, 0666, right); }},
    {"a stranger's", EACCES,
     [](const std::string &p, off_t right) {
         plain_file(p, 0600, right);
         ASSERT_EQ(chown(p.c_str(), 54321, 54321), 0); /* nobody we know */
     }},
    {"a symbolic link", EACCES,
     [](const std::string &p, off_t) {
         // A file next to the link with known text. If the layer followed the link and set up its
         // segment there, the text would change.
         std::ofstream(p + ".victim") << kVictimText;
         ASSERT_EQ(symlink((p + ".victim").c_str(), p.c_str()), 0);
     }},
    {"a directory", EACCES,
     [](const std::string &p, off_t) {
         // The file inside means that a plain rmdir cannot clear the name.
         ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
         std::ofstream(p + "/inside") << kVictimText;
     }},
    {"a fifo", EACCES, [](const std::string &p, off_t) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
};

TEST(SyncSegment, ARootProcessReplacesWhatItDoesNotTrust)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string seg = g_segment + "-foreign";
    std::string path = g_dir + seg;
    // Made for its size: the file has to exist before the stat below, whatever tests ran before.
    // The handle itself is not needed.
    SyncClose(SyncCreateEvent(unique("e").c_str(), true, false)); /* our segment exists */
    struct stat ours;
    ASSERT_EQ(stat((g_dir + g_segment).c_str(), &ours), 0);
    for (const Foreign &f : kForeign) {
        SCOPED_TRACE(f.what);
        f.make(path, ours.st_size);
        Helper service({"hold-event", "x", "1", "0"}, {"KIV_SYNC_NAME=" + seg});
        EXPECT_EQ(service.line(), "ready") << "the root process was stopped";
        struct stat st;
        // lstat again, so that a link left in place shows as a link and not as the file behind it.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_size, ours.st_size);
        if (exists(path + ".victim")) {
            std::ifstream in(path + ".victim");
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(text, kVictimText) << "wrote through the link";
            unlink((path + ".victim").c_str());
        }
        // Sets the event that the service made. It finds it just when both processes use the file
        // now under the name, so a service working in a nameless segment would fail here.
        Helper member({"set-event", "x"}, {"KIV_SYNC_NAME=" + seg});
        EXPECT_EQ(member.line(), "set") << "the replacement is not the segment in use";
        EXPECT_EQ(service.finish(), 0);
        // Clears the name for the next case, since most of them insist on creating it anew.
        std::filesystem::remove_all(path);
    }
}

TEST(SyncSegment, AProcessNotRootRefusesWhatItDoesNotTrust)
{
    std::string uid, gid, group;
    if (!other_users(&uid, &gid, &group))
        GTEST_SKIP() << "needs root, user nobody and group " << kGroup;
    std::string seg = g_segment + "-refused";
    std::string path = g_dir + seg;
    SyncClose(SyncCreateEvent(unique("e").c_str(), true, false));
    struct stat ours;
    ASSERT_EQ(stat((g_dir + g_segment).c_str(), &ours), 0);
    for (const Foreign &f : kForeign) {
        SCOPED_TRACE(f.what);
        f.make(path, ours.st_size);
        Helper member({"--as", uid, gid, group, "create-event", "x"}, {"KIV_SYNC_NAME=" + seg});
        // Each kind of refusal has its own errno: EPROTO for a file that is not a segment of ours,
        // EACCES for one whose type, owner or mode is wrong.
        EXPECT_EQ(member.line(), "errno " + std::to_string(f.err));
        std::filesystem::remove_all(path);
        // remove_all deletes the link and not its target, so the victim goes separately; in the
        // other cases the unlink finds nothing and does nothing.
        unlink((path + ".victim").c_str());
    }
    // A second slash would lead into a subdirectory, and the name may be one file name only. The
    // check holds for the user running the test too, root included.
    Helper bad({"create-event", "x"}, {"KIV_SYNC_NAME=/a/b"});
    EXPECT_EQ(bad.line(), "errno " + std::to_string(EINVAL));
}

TEST(SyncSegment, TheRunTimeDirectoryIsRootsAlone)
{
    /* made by root when missing, open to nobody else */
    std::string made = g_dir + "/made/run";
    // The child inherits this umask, under which a plain mkdir with 0755 would give 0700. The 0755
    // expected below shows that the mode is set in spite of it. It applies to the whole process,
    // so it is put back right after the start.
    mode_t old = umask(077); /* the maker's, whatever it is */
    Helper maker({"create-event", "x"}, {"KIV_SYNC_DIR=" + made});
    umask(old);
    EXPECT_EQ(maker.line(), "ok");
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    /* a directory others may write (as /dev/shm) is refused */
    std::string open_dir = g_dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    // Set by chmod because the umask would cut the write bits from mkdir. The sticky bit does not
    // help: others could still create files here.
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
    Helper user({"create-event", "x"}, {"KIV_SYNC_DIR=" + open_dir});
    EXPECT_EQ(user.line(), "errno " + std::to_string(EACCES));
    // The refusal has to come before anything is created.
    EXPECT_FALSE(exists(open_dir + g_segment));
}

TEST(SyncSegment, RootWaitsForAHeldLockABoundedTime)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    SyncHandle e = SyncCreateEvent(unique("ev").c_str(), true, false);
    ASSERT_NE(e, nullptr);
    std::string uid, gid, group;
    std::vector<std::string> as;
    // Without a second user the list stays empty and the holder runs as root itself; the bounded
    // wait is tested all the same.
    if (other_users(&uid, &gid, &group))
        as = {"--as", uid, gid, group}; /* a member of the operator group */
    as.push_back("hold-lock");
    Helper holder(as);
    ASSERT_EQ(holder.line(), "ready");
    std::atomic<bool> done{false};
    int rc = 0, err = 0;
    std::thread setter([&] {
        rc = SyncSetEvent(e);
        // errno belongs to the thread that made the call, so it is copied here; the main thread
        // would read its own.
        err = errno;
        done = true;
    });
    // Up to 30 s, far more than the 2 s of SYNC_LOCK_TIMEOUT_MS, so a slow machine does not fail
    // the test but an unlimited wait does.
    for (int i = 0; i < 3000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Kept before the holder lets go: a set that waited without limit would finish after the
    // release, and done would then no longer tell the two apart.
    bool bounded = done;
    EXPECT_EQ(holder.finish(), 0); /* lets a set that waits on go */
    setter.join();
    EXPECT_TRUE(bounded) << "root waited on the held lock for 30 s";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(SyncSetEvent(e), 0) << "the lock stayed unusable";
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0);
    SyncClose(e);
}

/* A member that holds the segment's lock cannot make root's creation
 * fail: after its bounded wait root makes its object in a fresh segment
 * under the name, which others then find. */
TEST(SyncSegment, AMemberHoldingTheLockCannotFailRootsCreate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_EQ(SyncHoldSegment(), 0); /* a member may not make it */
    std::string uid, gid, group;
    std::vector<std::string> as;
    if (other_users(&uid, &gid, &group))
        as = {"--as", uid, gid, group}; /* a member of the operator group */
    as.push_back("hold-lock");
    Helper holder(as);
    ASSERT_EQ(holder.line(), "ready");
    const std::string name = unique("ev");
    std::atomic<bool> done{false};
    SyncHandle e = nullptr;
    int err = 0;
    std::thread creator([&] {
        e = SyncCreateEvent(name.c_str(), true, false);
        err = errno;
        done = true;
    });
    for (int i = 0; i < 3000 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool bounded = done;
    /* the member still holds the lock it took */
    std::vector<std::string> opener = as;
    // The last element is "hold-lock", so the opener gets the same user and group as the holder,
    // with another command and the event's name after it.
    opener.back() = "set-event";
    opener.push_back(name);
    Helper other(opener);
    // Checked while the holder still has the old segment's lock, so the set can succeed just
    // through the new segment under the name. It also shows that the event root made lies in that
    // one.
    EXPECT_EQ(other.line(), "set") << "the new object is not found under its name";
    EXPECT_EQ(holder.finish(), 0);
    creator.join();
    EXPECT_TRUE(bounded) << "root waited on the held lock for 30 s";
    // The creator has been joined, so e and err are settled; err is its own copy, since errno of
    // that thread is gone.
    ASSERT_NE(e, nullptr) << strerror(err);
    EXPECT_EQ(SyncWait(e, 0), SYNC_WAIT_OBJECT_0) << "the member's set did not arrive";
    SyncClose(e);
}

TEST(SyncSegment, OneUsersObjectsLeaveRootsOwnRoom)
{
    std::string uid, gid, group;
    if (!other_users(&uid, &gid, &group))
        GTEST_SKIP() << "needs root, user nobody and group " << kGroup;
    SyncHandle made = SyncCreateEvent(unique("ev").c_str(), true, false); /* the segment */
    ASSERT_NE(made, nullptr);
    Helper member({"--as", uid, gid, group, "fill"});
    // The member's creates must stop at exactly its user's share of 1024, well before the table of
    // 4096 is full.
    EXPECT_EQ(member.line(),
              "made " + std::to_string(SYNC_MAX_USER_OBJECTS) + " errno " + std::to_string(ENOSPC));
    std::vector<SyncHandle> ours;
    for (int i = 0; i < 16; i++) {
        // The index makes 16 different names, so each create needs a slot of its own and does not
        // open the one before.
        ours.push_back(SyncCreateEvent(unique(std::to_string(i).c_str()).c_str(), true, false));
        EXPECT_NE(ours.back(), nullptr) << "root's own did not fit";
    }
    for (SyncHandle h : ours)
        SyncClose(h);
    SyncClose(made);
}

} // namespace
