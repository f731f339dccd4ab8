/*
 * timer.cc - one-shot timers with a deferred routine, and the virtual clock
 * that tests step by hand.
 *
 * Each timer has a thread of its own that waits on a timerfd (CLOCK_MONOTONIC,
 * absolute expiry) and an eventfd that wakes it to stop; on expiry the thread
 * runs the routine.  Under the virtual clock the timerfds are disarmed and
 * kn_vclock_advance runs the routines that fall due, on its caller's thread,
 * in order of due time (timers due at the same time in the order they were
 * armed), with the virtual clock set to each timer's due time while it runs.
 *
 * Timers armed when the mode changes keep their remaining delay: enabling
 * the virtual clock makes a timer due at virtual-now plus what was left of
 * its real delay (a real expiry already past is due at once, that is at the
 * next advance, even of 0); disabling it makes a timer due at real-now plus
 * what was left of its virtual delay.
 *
 * Rules a caller must keep, each checked where it can be: kn_timer_free and
 * kn_vclock_advance are not called from a timer routine (both abort: the
 * first would join or free its own caller, the second would run routines
 * inside a routine).  kn_vclock_advance with the virtual clock off does
 * nothing.  A routine that arms its own timer with no delay under the
 * virtual clock is due again at once, so the advance never ends, just as
 * the real timer would never rest.
 *
 * Locks: timer_mutex guards the state of every timer, the list of timers and
 * the advance in progress; the clock's own lock (clock.cc) is taken under
 * it.  No lock is held while a routine runs, so a routine may set, cancel
 * and flush timers (its own too) and read the clocks.  A routine's timer is
 * marked running for the length of the run, and nothing starts a second run
 * of it before that mark is cleared: that is what keeps runs of one timer
 * from overlapping, even across a switch of modes.
 */
#include "platform/kernel/kernel.h"
#include "platform/kernel/vclock.h"
#include "platform/wintime.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

/* About 100 years: keeps every due time far from overflow, in 100 ns units
 * and in the nanoseconds of a timespec. */
static const uint64_t kMaxDelay = 100ull * 366 * 24 * 3600 * WINTIME_UNITS_PER_SECOND;

struct kn_timer_impl {
    kn_dpc_routine routine;
    void *context;
    int timer_fd;
    int wake_fd;
    pthread_t thread;
    /* The rest under timer_mutex. */
    bool armed;
    bool running;
    bool stopping;
    pthread_t runner; /* the thread running the routine, while running */
    uint64_t due;     /* in the clock of the current mode */
    uint64_t seq;     /* arming order, to order timers due at one time */
    kn_timer_impl *next;
    kn_timer_impl *prev;
};

namespace
{

std::mutex timer_mutex;
/* Signalled when a run ends and when an advance ends. */
std::condition_variable run_done;
kn_timer_impl *all_timers;
uint64_t arm_seq;
bool advancing;
pthread_t advancer;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "kn_timer: %s\n", what);
    abort();
}

void set_timerfd(kn_timer_impl *t, uint64_t due_raw)
{
    struct itimerspec its = {};
    its.it_value.tv_sec = (time_t)(due_raw / WINTIME_UNITS_PER_SECOND);
    its.it_value.tv_nsec = (long)(due_raw % WINTIME_UNITS_PER_SECOND) * 100;
    /* An absolute zero would disarm; any time in the past fires at once. */
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
        its.it_value.tv_nsec = 1;
    if (timerfd_settime(t->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) != 0)
        perror("kn_timer: timerfd_settime");
}

void clear_timerfd(kn_timer_impl *t)
{
    struct itimerspec its = {};
    if (timerfd_settime(t->timer_fd, 0, &its, nullptr) != 0)
        perror("kn_timer: timerfd_settime");
}

uint64_t add_delay(uint64_t now, uint64_t delay)
{
    return now + (delay < kMaxDelay ? delay : kMaxDelay);
}

/* Runs the routine of t with the lock let go; lk holds timer_mutex on entry
 * and on return. */
void run_routine(kn_timer_impl *t, std::unique_lock<std::mutex> &lk)
{
    t->armed = false;
    t->running = true;
    t->runner = pthread_self();
    lk.unlock();
    t->routine(t->context);
    lk.lock();
    t->running = false;
    run_done.notify_all();
}

/* An expiry of the timerfd was read: run the routine if the timer is still
 * armed for a time now past (the expiry may belong to an arming that was
 * cancelled or moved since). */
void real_expiry(kn_timer_impl *t)
{
    std::unique_lock<std::mutex> lk(timer_mutex);
    for (;;) {
        if (t->stopping || !t->armed || kn_clock_is_virtual())
            return;
        if (kn_clock_raw_monotonic() < t->due)
            return;
        if (!t->running)
            break;
        /* A run from an advance that began before the clock was switched
         * back is still going on. */
        run_done.wait(lk);
    }
    run_routine(t, lk);
}

void *timer_thread(void *arg)
{
    kn_timer_impl *t = static_cast<kn_timer_impl *>(arg);
    for (;;) {
        struct pollfd fds[2] = {{t->timer_fd, POLLIN, 0}, {t->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("kn_timer: poll");
            return nullptr;
        }
        uint64_t count;
        if (fds[1].revents) {
            if (read(t->wake_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                perror("kn_timer: read");
            std::lock_guard<std::mutex> g(timer_mutex);
            if (t->stopping)
                return nullptr;
        }
        if (fds[0].revents & POLLIN) {
            /* Non-blocking: a re-arming since poll returned resets the count. */
            if (read(t->timer_fd, &count, sizeof count) == (ssize_t)sizeof count)
                real_expiry(t);
        }
    }
}

/* The armed timer due first no later than target, or nullptr. */
kn_timer_impl *next_due(uint64_t target)
{
    kn_timer_impl *best = nullptr;
    for (kn_timer_impl *t = all_timers; t; t = t->next) {
        if (!t->armed || t->due > target)
            continue;
        if (!best || t->due < best->due || (t->due == best->due && t->seq < best->seq))
            best = t;
    }
    return best;
}

void link_timer(kn_timer_impl *t)
{
    t->prev = nullptr;
    t->next = all_timers;
    if (all_timers)
        all_timers->prev = t;
    all_timers = t;
}

void unlink_timer(kn_timer_impl *t)
{
    if (t->prev)
        t->prev->next = t->next;
    else
        all_timers = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->next = t->prev = nullptr;
}

void close_fds(kn_timer_impl *t)
{
    if (t->timer_fd >= 0)
        close(t->timer_fd);
    if (t->wake_fd >= 0)
        close(t->wake_fd);
}

/* The timer thread takes no signal: those are for the host's own threads. */
int start_thread(kn_timer_impl *t)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&t->thread, nullptr, timer_thread, t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return -1;
    pthread_setname_np(t->thread, "kn_timer");
    return 0;
}

} // namespace

int kn_timer_init(kn_timer *timer, kn_dpc_routine routine, void *context)
{
    timer->impl = nullptr;
    /* Not kn_alloc: the driver's timer is part of its own records, so its
     * allocation counts and failure injection do not see the timer. */
    kn_timer_impl *t = new (std::nothrow) kn_timer_impl();
    if (!t)
        return -1;
    t->routine = routine;
    t->context = context;
    t->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    t->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t->timer_fd < 0 || t->wake_fd < 0 || start_thread(t) != 0) {
        close_fds(t);
        delete t;
        return -1;
    }
    std::lock_guard<std::mutex> g(timer_mutex);
    link_timer(t);
    timer->impl = t;
    return 0;
}

void kn_timer_set(kn_timer *timer, uint64_t delay_100ns)
{
    kn_timer_impl *t = timer->impl;
    if (!t)
        return;
    std::lock_guard<std::mutex> g(timer_mutex);
    t->armed = true;
    t->seq = ++arm_seq;
    if (kn_clock_is_virtual()) {
        t->due = add_delay(kn_clock_virtual_now(), delay_100ns);
    } else {
        t->due = add_delay(kn_clock_raw_monotonic(), delay_100ns);
        set_timerfd(t, t->due);
    }
}

bool kn_timer_cancel(kn_timer *timer)
{
    kn_timer_impl *t = timer->impl;
    if (!t)
        return false;
    std::lock_guard<std::mutex> g(timer_mutex);
    bool was = t->armed;
    t->armed = false;
    clear_timerfd(t);
    return was;
}

void kn_timer_flush(kn_timer *timer)
{
    kn_timer_impl *t = timer->impl;
    if (!t)
        return;
    std::unique_lock<std::mutex> lk(timer_mutex);
    if (t->running && pthread_equal(t->runner, pthread_self()))
        return;
    while (t->running)
        run_done.wait(lk);
}

void kn_timer_free(kn_timer *timer)
{
    kn_timer_impl *t = timer->impl;
    if (!t)
        return;
    {
        std::unique_lock<std::mutex> lk(timer_mutex);
        if (t->running && pthread_equal(t->runner, pthread_self()))
            die("kn_timer_free called from the timer's own routine");
        while (t->running)
            run_done.wait(lk);
        /* After the wait: the run may have armed the timer again. */
        t->armed = false;
        clear_timerfd(t);
        unlink_timer(t);
        t->stopping = true;
    }
    uint64_t one = 1;
    if (write(t->wake_fd, &one, sizeof one) != (ssize_t)sizeof one)
        perror("kn_timer: write");
    pthread_join(t->thread, nullptr);
    close_fds(t);
    delete t;
    timer->impl = nullptr;
}

void kn_vclock_enable(uint64_t system_time_100ns)
{
    std::lock_guard<std::mutex> g(timer_mutex);
    bool was_virtual = kn_clock_is_virtual();
    uint64_t raw = kn_clock_raw_monotonic();
    uint64_t now = kn_clock_enter_virtual(system_time_100ns);
    if (was_virtual)
        return;
    for (kn_timer_impl *t = all_timers; t; t = t->next) {
        clear_timerfd(t);
        if (t->armed)
            t->due = now + (t->due > raw ? t->due - raw : 0);
    }
}

void kn_vclock_advance(uint64_t delta_100ns)
{
    std::unique_lock<std::mutex> lk(timer_mutex);
    if (advancing && pthread_equal(advancer, pthread_self()))
        die("kn_vclock_advance called from a timer routine");
    while (advancing)
        run_done.wait(lk);
    if (!kn_clock_is_virtual())
        return;
    advancing = true;
    advancer = pthread_self();
    uint64_t now = kn_clock_virtual_now();
    uint64_t target = now + delta_100ns < now ? UINT64_MAX : now + delta_100ns;
    /* The clock may be switched back by a routine or another thread; the
     * advance then ends where it is. */
    while (kn_clock_is_virtual()) {
        kn_timer_impl *t = next_due(target);
        if (!t)
            break;
        if (t->running) {
            run_done.wait(lk); /* a real run from before the switch */
            continue;
        }
        kn_clock_virtual_set(t->due);
        run_routine(t, lk);
    }
    if (kn_clock_is_virtual())
        kn_clock_virtual_set(target);
    advancing = false;
    run_done.notify_all();
}

void kn_vclock_disable()
{
    std::lock_guard<std::mutex> g(timer_mutex);
    if (!kn_clock_is_virtual())
        return;
    uint64_t now = kn_clock_virtual_now();
    kn_clock_leave_virtual();
    uint64_t raw = kn_clock_raw_monotonic();
    for (kn_timer_impl *t = all_timers; t; t = t->next) {
        if (!t->armed)
            continue;
        t->due = raw + (t->due > now ? t->due - now : 0);
        set_timerfd(t, t->due);
    }
}

bool kn_vclock_enabled()
{
    return kn_clock_is_virtual();
}
