/*
 * clock.cc - the system time and the monotonic time, real or virtual.
 *
 * The real system time is CLOCK_REALTIME moved to the 1601 epoch.  The
 * monotonic time is CLOCK_MONOTONIC plus an offset that grows only when the
 * virtual clock is left ahead of the real one, so that callers that subtract
 * two readings never see time run backwards across a switch of modes.
 *
 * Under the virtual clock both readings come from one virtual monotonic
 * value that only timer.cc moves: the system time is the value given to
 * kn_vclock_enable plus the virtual time advanced since.
 */
#include "platform/kernel/kernel.h"
#include "platform/kernel/vclock.h"
#include "platform/wintime.h"

#include <atomic>
#include <ctime>

namespace
{

const uint64_t kEpochDelta = WINTIME_UNIX_EPOCH;

/* Read without the lock, so that the real clocks take no lock at all. */
std::atomic<bool> virtual_on{false};
std::atomic<uint64_t> monotonic_offset{0};

/* Guards the virtual clock below, which is read together as one. */
std::mutex clock_mutex;
uint64_t virtual_now;  /* the virtual monotonic time */
uint64_t system_base;  /* the system time when virtual_now was now_base */
uint64_t now_base;     /* virtual_now at the last kn_clock_enter_virtual */
uint64_t virtual_last; /* the virtual time reached, kept after leaving */

uint64_t read_clock(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (uint64_t)ts.tv_sec * WINTIME_UNITS_PER_SECOND + (uint64_t)ts.tv_nsec / 100;
}

} // namespace

uint64_t kn_clock_raw_monotonic()
{
    return read_clock(CLOCK_MONOTONIC);
}

bool kn_clock_is_virtual()
{
    return virtual_on.load(std::memory_order_acquire);
}

uint64_t kn_clock_enter_virtual(uint64_t system_time)
{
    std::lock_guard<std::mutex> g(clock_mutex);
    if (!virtual_on.load(std::memory_order_relaxed)) {
        uint64_t now = kn_clock_raw_monotonic() + monotonic_offset.load();
        virtual_now = now > virtual_last ? now : virtual_last;
    }
    system_base = system_time;
    now_base = virtual_now;
    virtual_on.store(true, std::memory_order_release);
    return virtual_now;
}

void kn_clock_leave_virtual()
{
    std::lock_guard<std::mutex> g(clock_mutex);
    if (!virtual_on.load(std::memory_order_relaxed))
        return;
    virtual_last = virtual_now;
    uint64_t raw = kn_clock_raw_monotonic();
    if (virtual_now > raw && virtual_now - raw > monotonic_offset.load())
        monotonic_offset.store(virtual_now - raw);
    virtual_on.store(false, std::memory_order_release);
}

uint64_t kn_clock_virtual_now()
{
    std::lock_guard<std::mutex> g(clock_mutex);
    return virtual_now;
}

void kn_clock_virtual_set(uint64_t now)
{
    std::lock_guard<std::mutex> g(clock_mutex);
    if (now > virtual_now)
        virtual_now = now;
}

uint64_t kn_system_time()
{
    if (virtual_on.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(clock_mutex);
        if (virtual_on.load(std::memory_order_relaxed))
            return system_base + (virtual_now - now_base);
    }
    return read_clock(CLOCK_REALTIME) + kEpochDelta;
}

uint64_t kn_monotonic_time()
{
    if (virtual_on.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(clock_mutex);
        if (virtual_on.load(std::memory_order_relaxed))
            return virtual_now;
    }
    return kn_clock_raw_monotonic() + monotonic_offset.load(std::memory_order_relaxed);
}
