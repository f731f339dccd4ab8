/*
 * kernel.h - the kernel services the packet filter driver calls.
 *
 * The driver was written against a kernel that gives it spin locks,
 * non-paged memory, a one-shot timer with a deferred routine, the system
 * time and an error log.  This layer gives the same services to the driver
 * core running in a user-mode host process:
 *
 *   - spin locks are mutexes; in builds with KN_LOCK_CHECK a per-thread record
 *     of held locks checks every nesting against the orders the driver
 *     declares, and aborts on a nesting it did not declare;
 *   - memory carries a size header; a free with another size than the one
 *     allocated aborts; tests can make allocations fail;
 *   - the timer's deferred routine runs on a timer thread (timerfd), or, once
 *     a test has switched to the virtual clock, on the thread of the test
 *     that steps the clock;
 *   - the system time is 100 ns units since 1 January 1601, from the real
 *     clock or from the virtual clock;
 *   - error-log entries are written as lines to a file whose path is the
 *     environment variable OLVANE_EVENT_LOG (default /var/log/olvane-events.log).
 *
 * Thread safety: every call may be made from any thread unless its comment
 * says otherwise.  Nothing here calls back into the caller while holding one
 * of the layer's own locks, except the timer routines, which run without any.
 */
#ifndef PLATFORM_KERNEL_KERNEL_H
#define PLATFORM_KERNEL_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <mutex>

/* One pause of a spinning loop: the CPU's hint that it waits on memory
 * another core writes. */
inline void kn_cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/* ---------------------------------------------------------------- locks -- */

/* Lock flags. */
#define KN_LOCK_LEAF                                                                               \
    0x1 /* may be taken while any lock is held; while it is                                        \
           held only the locks declared after it may be taken */

struct kn_spin_lock {
    std::mutex mutex;
    const char *name; /* lock class: locks of one name share their orders */
    uint32_t flags;
    bool initialised;
};

/* Sets up a lock.  The name is kept by pointer (use a string literal); it is
 * the lock's class for the order check.  Initialising a lock twice is allowed
 * while it is not held. */
void kn_lock_init(kn_spin_lock *lock, const char *name, uint32_t flags = 0);
/* Releases what kn_lock_init set up; the lock must not be held. */
void kn_lock_free(kn_spin_lock *lock);
/* Takes the lock; a taker that finds it held looks again for a few
 * microseconds before it sleeps.  With KN_LOCK_CHECK, aborts with a message
 * on stderr when the calling thread already holds this lock, or holds a lock
 * after which this one was not declared (kn_lock_order) and this one is not
 * a leaf. */
void kn_lock_acquire(kn_spin_lock *lock);
/* Releases the lock; with KN_LOCK_CHECK, aborts when this thread does not
 * hold it. */
void kn_lock_release(kn_spin_lock *lock);
/* Declares that a lock of class `second` may be taken while a lock of class
 * `first` is held.  Declarations are kept for the life of the process and are
 * not transitive.  Returns 0, or -1 when the table of orders (64) is full. */
int kn_lock_order(const char *first, const char *second);
/* Number of locks the calling thread holds (KN_LOCK_CHECK builds; 0 else). */
int kn_lock_held_count();

/* Holds a lock for the life of a scope. */
class kn_lock_guard
{
  public:
    explicit kn_lock_guard(kn_spin_lock *lock) : lock_(lock) { kn_lock_acquire(lock_); }
    ~kn_lock_guard() { kn_lock_release(lock_); }
    kn_lock_guard(const kn_lock_guard &) = delete;
    kn_lock_guard &operator=(const kn_lock_guard &) = delete;

  private:
    kn_spin_lock *lock_;
};

/* --------------------------------------------------------------- memory -- */

/* Allocates size bytes (size 0 is allowed and gives a unique block), aligned
 * to 16 bytes, contents undefined.  The tag is four characters in memory
 * order; it is kept in the header and checked by kn_free.  Returns nullptr
 * when the memory is not available or a test made this allocation fail. */
void *kn_alloc(size_t size, uint32_t tag);
/* Frees a block of kn_alloc.  Aborts with a message when the pointer is not a
 * live block, or when size differs from the size allocated.  nullptr is
 * ignored. */
void kn_free(void *block, size_t size);

/* Failure injection, for tests.  kn_alloc_fail_after(n): the n+1-th
 * allocation from now fails, and only that one (n = 0: the next one);
 * a negative n switches injection off.  kn_alloc_fail_all(true) makes every
 * allocation fail until it is switched off again. */
void kn_alloc_fail_after(long n);
void kn_alloc_fail_all(bool on);
/* Blocks and bytes allocated and not yet freed, for leak checks in tests. */
size_t kn_alloc_live_blocks();
size_t kn_alloc_live_bytes();

/* ---------------------------------------------------------------- timer -- */

typedef void (*kn_dpc_routine)(void *context);

struct kn_timer_impl;
struct kn_timer {
    kn_timer_impl *impl;
};

/* Sets up a one-shot timer whose expiry runs routine(context).  Returns 0, or
 * -1 when the timer thread cannot be started; the timer is then unusable. */
int kn_timer_init(kn_timer *timer, kn_dpc_routine routine, void *context);
/* Arms the timer to expire delay_100ns from now (100 ns units); a timer that
 * is already armed is re-armed.  The routine runs once per expiry, never
 * twice at the same time. */
void kn_timer_set(kn_timer *timer, uint64_t delay_100ns);
/* Disarms the timer.  Returns true when it was armed.  A routine that is
 * running at the time goes on and may arm the timer again. */
bool kn_timer_cancel(kn_timer *timer);
/* Waits until no routine of this timer is running (called from any thread
 * but the routine itself). */
void kn_timer_flush(kn_timer *timer);
/* Disarms the timer, waits for a running routine, stops the timer thread. */
void kn_timer_free(kn_timer *timer);

/* --------------------------------------------------------------- clocks -- */

/* The system time: 100 ns units since 1 January 1601, UTC. */
uint64_t kn_system_time();
/* Monotonic 100 ns units since an arbitrary start (real or virtual). */
uint64_t kn_monotonic_time();

/* Virtual clock, for tests.  After kn_vclock_enable, kn_system_time and
 * kn_monotonic_time read the virtual clock and timers no longer expire by
 * themselves: kn_vclock_advance moves the clock and runs, on the calling
 * thread and in order of expiry, every timer routine that falls due on the
 * way (timers that a routine arms again are run too when they fall due
 * before the new time).  kn_vclock_disable returns to the real clocks. */
void kn_vclock_enable(uint64_t system_time_100ns);
void kn_vclock_advance(uint64_t delta_100ns);
void kn_vclock_disable();
bool kn_vclock_enabled();

/* ------------------------------------------------------------ error log -- */

/* One error-log entry: a small header and, at string_offset bytes from the
 * entry's start, string_count zero-terminated strings of 16-bit characters. */
struct kn_errlog_entry {
    uint32_t error_code;
    uint16_t string_count;
    uint16_t string_offset; /* from the start of the entry */
    uint16_t dump_size;     /* bytes of dump data after the header; 0 */
    uint8_t retry_count;
    uint8_t reserved;
    uint32_t entry_size; /* bytes allocated, header included */
};

/* Allocates an entry of size bytes (header included), zeroed, with
 * entry_size set.  Returns nullptr when size is below the header or above
 * 240 bytes, or when memory is not available (kn_alloc failure injection
 * applies). */
kn_errlog_entry *kn_errlog_alloc(size_t size);
/* Writes the entry to the error log and frees it: one line "<date time>
 * 0x<code> <strings joined by blanks>.\n", appended to the log file.  A
 * string is read no further than the entry's end. */
void kn_errlog_write(kn_errlog_entry *entry);
/* Sets the log file's path (tests); nullptr returns to the setting. */
void kn_errlog_set_path(const char *path);

#endif
