/*
 * locks.cc - spin locks over mutexes (a short spin before the mutex
 * sleeps), with a check of lock orders.
 *
 * With KN_LOCK_CHECK every thread keeps the list of locks it holds.  Taking
 * a lock while holding others is allowed only when, for each lock held, the
 * pair (held, new) was declared with kn_lock_order, or the new lock is a
 * leaf and no held lock is a leaf (a leaf is the last lock taken, unless a
 * pair says otherwise).  Anything else aborts with both lock names, so a
 * nesting that could deadlock is found by the first test that takes it.
 */
#include "platform/kernel/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const int kMaxOrders = 64;

/* A lock that is held is mostly let go within a few hundred cycles (a
 * table lookup): the taker looks again this many times, with a growing
 * pause between, before it sleeps in the kernel, where a wake-up costs
 * microseconds and a context switch on each side. */
const int kSpinTries = 10;

void pause_for(int rounds)
{
    for (int i = 0; i < rounds; i++)
        kn_cpu_pause();
}

void take(std::mutex &m)
{
    if (m.try_lock())
        return;
    for (int i = 0; i < kSpinTries; i++) {
        pause_for(1 << (i < 6 ? i : 6));
        if (m.try_lock())
            return;
    }
    m.lock();
}

struct order_pair {
    const char *first;
    const char *second;
};

std::mutex orders_mutex;
order_pair orders[kMaxOrders];
int order_count;

#ifdef KN_LOCK_CHECK
const int kMaxHeld = 16;
thread_local kn_spin_lock *held[kMaxHeld];
#endif
thread_local int held_count;

bool same_class(const char *a, const char *b)
{
    return a == b || (a && b && strcmp(a, b) == 0);
}

#ifdef KN_LOCK_CHECK
bool declared(const char *first, const char *second)
{
    std::lock_guard<std::mutex> g(orders_mutex);
    for (int i = 0; i < order_count; i++)
        if (same_class(orders[i].first, first) && same_class(orders[i].second, second))
            return true;
    return false;
}

[[noreturn]] void die(const char *what, const kn_spin_lock *a, const kn_spin_lock *b)
{
    fprintf(stderr, "kn_lock: %s: %s%s%s\n", what, a && a->name ? a->name : "?", b ? " then " : "",
            b ? (b->name ? b->name : "?") : "");
    abort();
}

void check_acquire(kn_spin_lock *lock)
{
    for (int i = 0; i < held_count; i++) {
        kn_spin_lock *h = held[i];
        if (h == lock)
            die("lock taken twice by one thread", lock, nullptr);
        if (declared(h->name, lock->name))
            continue;
        if ((lock->flags & KN_LOCK_LEAF) && !(h->flags & KN_LOCK_LEAF))
            continue;
        die("undeclared lock order", h, lock);
    }
    if (held_count == kMaxHeld)
        die("too many locks held", lock, nullptr);
}
#endif

} // namespace

void kn_lock_init(kn_spin_lock *lock, const char *name, uint32_t flags)
{
    lock->name = name;
    lock->flags = flags;
    lock->initialised = true;
}

void kn_lock_free(kn_spin_lock *lock)
{
    lock->initialised = false;
}

void kn_lock_acquire(kn_spin_lock *lock)
{
#ifdef KN_LOCK_CHECK
    if (!lock->initialised)
        die("lock not initialised", lock, nullptr);
    check_acquire(lock);
#endif
    take(lock->mutex);
#ifdef KN_LOCK_CHECK
    held[held_count++] = lock;
#endif
}

void kn_lock_release(kn_spin_lock *lock)
{
#ifdef KN_LOCK_CHECK
    int i = held_count - 1;
    while (i >= 0 && held[i] != lock)
        i--;
    if (i < 0)
        die("lock released by a thread that does not hold it", lock, nullptr);
    for (; i < held_count - 1; i++)
        held[i] = held[i + 1];
    held_count--;
#endif
    lock->mutex.unlock();
}

int kn_lock_order(const char *first, const char *second)
{
    std::lock_guard<std::mutex> g(orders_mutex);
    for (int i = 0; i < order_count; i++)
        if (same_class(orders[i].first, first) && same_class(orders[i].second, second))
            return 0;
    if (order_count == kMaxOrders)
        return -1;
    orders[order_count++] = {first, second};
    return 0;
}

int kn_lock_held_count()
{
    return held_count;
}
