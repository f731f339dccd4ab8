/*
 * timer_test.cc - one-shot timers on their timer thread and under the
 * virtual clock.
 *
 * Real timers are waited for with a generous deadline, and only what
 * happened is asserted; a check that something did not happen sleeps a
 * little, which can only let a fault pass on a slow machine, never fail a
 * correct timer.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

const uint64_t kMs = 10000; /* 100 ns units in a millisecond */
const uint64_t kSecond = 1000 * kMs;
const uint64_t kHour = 3600 * kSecond;
const auto kDeadline = std::chrono::seconds(10);

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* A timer whose routine counts its runs, notes when each ran, and arms the
 * timer again until it has run rearm_runs times. */
struct probe {
    kn_timer timer;
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    int rearm_runs = 0;
    uint64_t rearm_delay = 0;
    std::vector<uint64_t> at; /* kn_monotonic_time of each run */
    std::vector<int> *order = nullptr;
    int id = 0;
};

void probe_run(void *context)
{
    probe *p = static_cast<probe *>(context);
    std::lock_guard<std::mutex> g(p->mutex);
    p->runs++;
    p->at.push_back(kn_monotonic_time());
    if (p->order)
        p->order->push_back(p->id);
    if (p->runs < p->rearm_runs)
        kn_timer_set(&p->timer, p->rearm_delay);
    p->changed.notify_all();
}

bool wait_runs(probe *p, int n)
{
    std::unique_lock<std::mutex> lk(p->mutex);
    return p->changed.wait_for(lk, kDeadline, [&] { return p->runs >= n; });
}

int runs_of(probe *p)
{
    std::lock_guard<std::mutex> g(p->mutex);
    return p->runs;
}

class RealTimer : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(kn_timer_init(&p_.timer, probe_run, &p_), 0); }
    void TearDown() override { kn_timer_free(&p_.timer); }
    probe p_;
};

TEST_F(RealTimer, FiresOnceAndIsThenDisarmed)
{
    kn_timer_set(&p_.timer, 10 * kMs);
    ASSERT_TRUE(wait_runs(&p_, 1));
    EXPECT_FALSE(kn_timer_cancel(&p_.timer));
    EXPECT_EQ(runs_of(&p_), 1);
}

TEST_F(RealTimer, RoutineThatRearmsItselfRunsRepeatedly)
{
    p_.rearm_runs = 5;
    p_.rearm_delay = 1 * kMs;
    kn_timer_set(&p_.timer, 1 * kMs);
    ASSERT_TRUE(wait_runs(&p_, 5));
    kn_timer_flush(&p_.timer);
    EXPECT_EQ(runs_of(&p_), 5);
    EXPECT_FALSE(kn_timer_cancel(&p_.timer));
}

TEST_F(RealTimer, CancelReturnsWhetherTheTimerWasArmed)
{
    EXPECT_FALSE(kn_timer_cancel(&p_.timer));
    kn_timer_set(&p_.timer, kHour);
    EXPECT_TRUE(kn_timer_cancel(&p_.timer));
    EXPECT_FALSE(kn_timer_cancel(&p_.timer));
}

/* Runs step, which arms a timer of a delay of span and must be done
 * before it expires; when a loaded machine took longer, the timer is
 * stopped and step runs again (at most 20 times).  The runs of p before
 * the step that was in time, or -1 when none was. */
int in_time(probe *p, uint64_t span, const std::function<void()> &step)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        int before = runs_of(p);
        uint64_t from = kn_monotonic_time();
        step();
        if (kn_monotonic_time() - from < span)
            return before;
        kn_timer_cancel(&p->timer);
        kn_timer_flush(&p->timer);
    }
    return -1;
}

TEST_F(RealTimer, CancelledTimerDoesNotFire)
{
    bool cancelled = false;
    int before = in_time(&p_, 20 * kMs, [&] {
        kn_timer_set(&p_.timer, 20 * kMs);
        cancelled = kn_timer_cancel(&p_.timer);
    });
    ASSERT_GE(before, 0) << "the machine never cancelled within 20 ms";
    EXPECT_TRUE(cancelled);
    sleep_ms(200);
    EXPECT_EQ(runs_of(&p_), before);
}

/* The driver's stop: cancel, flush, and cancel the arming of a run that was
 * going on at the first cancel. */
TEST_F(RealTimer, CancelAndFlushStopASelfRearmingTimer)
{
    p_.rearm_runs = INT_MAX;
    p_.rearm_delay = 1 * kMs;
    kn_timer_set(&p_.timer, 1 * kMs);
    ASSERT_TRUE(wait_runs(&p_, 3));
    kn_timer_cancel(&p_.timer);
    kn_timer_flush(&p_.timer);
    kn_timer_cancel(&p_.timer);
    int runs = runs_of(&p_);
    sleep_ms(100);
    EXPECT_EQ(runs_of(&p_), runs);
}

TEST_F(RealTimer, RearmingReplacesTheEarlierExpiry)
{
    int before = in_time(&p_, 10 * kMs, [&] {
        kn_timer_set(&p_.timer, 10 * kMs);
        kn_timer_set(&p_.timer, kHour);
    });
    ASSERT_GE(before, 0) << "the machine never armed twice within 10 ms";
    sleep_ms(200);
    EXPECT_EQ(runs_of(&p_), before);
    kn_timer_set(&p_.timer, 1 * kMs);
    ASSERT_TRUE(wait_runs(&p_, before + 1));
}

/* A routine that holds on for a while once started, for flush and free. */
struct slow_probe {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    kn_timer *timer = nullptr;
    bool flush_itself = false;
};

void slow_run(void *context)
{
    slow_probe *s = static_cast<slow_probe *>(context);
    s->started = true;
    if (s->flush_itself)
        kn_timer_flush(s->timer);
    else
        sleep_ms(100);
    s->done = true;
}

bool wait_flag(const std::atomic<bool> &flag)
{
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!flag && std::chrono::steady_clock::now() < end)
        sleep_ms(1);
    return flag;
}

TEST(RealTimerRun, FlushWaitsForARunningRoutine)
{
    slow_probe s;
    kn_timer timer;
    ASSERT_EQ(kn_timer_init(&timer, slow_run, &s), 0);
    kn_timer_set(&timer, 0);
    ASSERT_TRUE(wait_flag(s.started));
    kn_timer_flush(&timer);
    EXPECT_TRUE(s.done);
    kn_timer_free(&timer);
}

TEST(RealTimerRun, FreeWaitsForARunningRoutine)
{
    slow_probe s;
    kn_timer timer;
    ASSERT_EQ(kn_timer_init(&timer, slow_run, &s), 0);
    kn_timer_set(&timer, 0);
    ASSERT_TRUE(wait_flag(s.started));
    kn_timer_free(&timer);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(timer.impl, nullptr);
}

TEST(RealTimerRun, FlushFromInsideTheRoutineReturnsAtOnce)
{
    slow_probe s;
    kn_timer timer;
    s.timer = &timer;
    s.flush_itself = true;
    ASSERT_EQ(kn_timer_init(&timer, slow_run, &s), 0);
    kn_timer_set(&timer, 0);
    if (!wait_flag(s.done)) {
        /* The timer thread is stuck in its own flush: freeing would hang. */
        FAIL() << "kn_timer_flush from the routine did not return";
    }
    kn_timer_free(&timer);
}

TEST(RealTimerRun, FreeOfATimerNeverArmedReturns)
{
    probe p;
    ASSERT_EQ(kn_timer_init(&p.timer, probe_run, &p), 0);
    kn_timer_free(&p.timer);
    kn_timer_free(&p.timer); /* a second free finds nothing to do */
    EXPECT_EQ(p.runs, 0);
}

/* Freeing would join the very thread that runs the routine. */
TEST(RealTimerRun, FreeFromTheTimersOwnRoutineAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static kn_timer timer;
            kn_timer_init(
                &timer, [](void *) { kn_timer_free(&timer); }, nullptr);
            kn_timer_set(&timer, 0);
            sleep_ms(10000);
        },
        "called from the timer's own routine");
}

/* A routine that re-arms itself at once while another thread keeps arming
 * it too: no run may start before the one before it ended. */
struct overlap_probe {
    kn_timer timer;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
};

void overlap_run(void *context)
{
    overlap_probe *o = static_cast<overlap_probe *>(context);
    if (o->inside.fetch_add(1) != 0)
        o->overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    o->inside.fetch_sub(1);
    if (++o->runs < 50)
        kn_timer_set(&o->timer, 0);
}

TEST(RealTimerRun, RunsOfOneTimerNeverOverlap)
{
    overlap_probe o;
    ASSERT_EQ(kn_timer_init(&o.timer, overlap_run, &o), 0);
    std::thread armer([&o] {
        while (!o.stop) {
            kn_timer_set(&o.timer, 0);
            std::this_thread::yield();
        }
    });
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (o.runs < 50 && std::chrono::steady_clock::now() < end)
        sleep_ms(1);
    o.stop = true;
    armer.join();
    kn_timer_free(&o.timer);
    EXPECT_GE(o.runs, 50);
    EXPECT_EQ(o.overlaps, 0);
}

/* ------------------------------------------------------ virtual clock -- */

/* 2024-03-05 06:07:08 UTC in 100 ns units since 1601. */
const uint64_t kT0 = 1709618828ull * 10000000ull + 116444736000000000ull;

class VirtualClock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kn_vclock_enable(kT0);
        start_ = kn_monotonic_time();
    }
    /* The timers go first: freed after the switch back, an armed one could
     * still fire on the real clock. */
    void TearDown() override
    {
        for (int i = 0; i < used_; i++)
            kn_timer_free(&p_[i].timer);
        kn_vclock_disable();
    }

    probe *make(int rearm_runs = 0, uint64_t rearm_delay = 0)
    {
        probe *p = &p_[used_];
        p->id = used_;
        p->order = &order_;
        p->rearm_runs = rearm_runs;
        p->rearm_delay = rearm_delay;
        EXPECT_EQ(kn_timer_init(&p->timer, probe_run, p), 0);
        used_++;
        return p;
    }

    uint64_t start_ = 0;
    probe p_[4];
    int used_ = 0;
    std::vector<int> order_;
};

TEST_F(VirtualClock, TimersNeverFireByThemselves)
{
    probe *p = make();
    kn_timer_set(&p->timer, 1 * kMs);
    sleep_ms(100);
    EXPECT_EQ(runs_of(p), 0);
    kn_vclock_advance(1 * kMs);
    EXPECT_EQ(runs_of(p), 1);
}

TEST_F(VirtualClock, TimersRunInOrderOfDueTimeAtTheirDueTime)
{
    const uint64_t delay[4] = {300 * kMs, 100 * kMs, 200 * kMs, 100 * kMs};
    for (int i = 0; i < 4; i++)
        kn_timer_set(&make()->timer, delay[i]);
    kn_vclock_advance(kSecond);
    /* Timers due at one time run in the order they were armed. */
    EXPECT_EQ(order_, (std::vector<int>{1, 3, 2, 0}));
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(p_[i].at.size(), 1u) << i;
        EXPECT_EQ(p_[i].at[0] - start_, delay[i]) << i;
    }
    EXPECT_EQ(kn_monotonic_time() - start_, kSecond);
}

TEST_F(VirtualClock, TimerDueAtTheTargetRunsAndOneLaterWaits)
{
    probe *p = make();
    kn_timer_set(&p->timer, 100 * kMs);
    kn_vclock_advance(100 * kMs - 1);
    EXPECT_EQ(runs_of(p), 0);
    kn_vclock_advance(1);
    EXPECT_EQ(runs_of(p), 1);
}

TEST_F(VirtualClock, SelfRearmingTimerFiresTenTimesInOneSecond)
{
    probe *p = make(INT_MAX, 100 * kMs);
    kn_timer_set(&p->timer, 100 * kMs);
    kn_vclock_advance(kSecond);
    ASSERT_EQ(runs_of(p), 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(p->at[i] - start_, (uint64_t)(i + 1) * 100 * kMs) << i;
    /* The eleventh arming is due after the target and waits for the next. */
    kn_vclock_advance(100 * kMs);
    EXPECT_EQ(runs_of(p), 11);
}

TEST_F(VirtualClock, CancelledTimerIsNotRun)
{
    probe *p = make();
    kn_timer_set(&p->timer, 100 * kMs);
    EXPECT_TRUE(kn_timer_cancel(&p->timer));
    kn_vclock_advance(kSecond);
    EXPECT_EQ(runs_of(p), 0);
}

TEST_F(VirtualClock, FreedTimerIsNotRun)
{
    probe *p = make();
    kn_timer_set(&p->timer, 100 * kMs);
    kn_timer_free(&p->timer);
    kn_vclock_advance(kSecond);
    EXPECT_EQ(runs_of(p), 0);
}

TEST_F(VirtualClock, SystemTimeFollowsAdvance)
{
    EXPECT_TRUE(kn_vclock_enabled());
    EXPECT_EQ(kn_system_time(), kT0);
    kn_vclock_advance(90 * kSecond + 7);
    EXPECT_EQ(kn_system_time(), kT0 + 90 * kSecond + 7);
    EXPECT_EQ(kn_monotonic_time() - start_, 90 * kSecond + 7);
    /* Enabling again sets the system time and leaves the monotonic one. */
    kn_vclock_enable(kT0);
    EXPECT_EQ(kn_system_time(), kT0);
    EXPECT_EQ(kn_monotonic_time() - start_, 90 * kSecond + 7);
}

TEST_F(VirtualClock, RoutineReadsTheSystemTimeOfItsDueTime)
{
    struct reader {
        uint64_t seen = 0;
    } r;
    kn_timer t;
    ASSERT_EQ(kn_timer_init(
                  &t, [](void *c) { static_cast<reader *>(c)->seen = kn_system_time(); }, &r),
              0);
    kn_timer_set(&t, 250 * kMs);
    kn_vclock_advance(kSecond);
    kn_timer_free(&t);
    EXPECT_EQ(r.seen, kT0 + 250 * kMs);
}

TEST_F(VirtualClock, AdvanceFromATimerRoutineAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kn_timer t;
            kn_timer_init(
                &t, [](void *) { kn_vclock_advance(1); }, nullptr);
            kn_timer_set(&t, 0);
            kn_vclock_advance(1);
        },
        "called from a timer routine");
}

/* ------------------------------------------------- switching the clock -- */

TEST(ClockSwitch, RealTimerCarriesItsRemainingDelayIntoTheVirtualClock)
{
    probe p;
    ASSERT_EQ(kn_timer_init(&p.timer, probe_run, &p), 0);
    kn_timer_set(&p.timer, kHour);
    kn_vclock_enable(kT0);
    kn_vclock_advance(59 * 60 * kSecond);
    EXPECT_EQ(runs_of(&p), 0);
    kn_vclock_advance(2 * 60 * kSecond);
    EXPECT_EQ(runs_of(&p), 1);
    kn_vclock_disable();
    kn_timer_free(&p.timer);
}

TEST(ClockSwitch, VirtualTimerFiresOnTheRealClockAfterDisable)
{
    probe p;
    ASSERT_EQ(kn_timer_init(&p.timer, probe_run, &p), 0);
    kn_vclock_enable(kT0);
    kn_timer_set(&p.timer, 20 * kMs);
    kn_vclock_disable();
    EXPECT_FALSE(kn_vclock_enabled());
    EXPECT_TRUE(wait_runs(&p, 1));
    kn_timer_free(&p.timer);
}

TEST(ClockSwitch, MonotonicTimeNeverStepsBack)
{
    uint64_t before = kn_monotonic_time();
    kn_vclock_enable(kT0);
    uint64_t entered = kn_monotonic_time();
    EXPECT_GE(entered, before);
    kn_vclock_advance(kHour);
    kn_vclock_disable();
    EXPECT_GE(kn_monotonic_time(), entered + kHour);
}

TEST(ClockSwitch, RealSystemTimeIsAfterTheUnixEpoch)
{
    const uint64_t kUnixEpoch = 116444736000000000ull;
    const uint64_t kYear2020 = kUnixEpoch + 1577836800ull * 10000000ull;
    EXPECT_GT(kn_system_time(), kYear2020);
    EXPECT_FALSE(kn_vclock_enabled());
}

} // namespace
