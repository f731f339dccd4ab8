/*
 * wait.cc - waits on one or several objects.
 *
 * A wait looks at its objects under the segment lock; when it cannot be
 * satisfied it notes the generation word, drops the lock and sleeps on the
 * word (FUTEX_WAIT), so any change made by any process after the look wakes
 * it.  The sleep is bounded by the caller's time-out, by the due time of
 * the earliest armed timer among the objects (timers are served by their
 * waiters), and, while a mutex it wants is owned by someone else, by
 * SYNC_OWNER_CHECK_NS, after which it looks whether the owner died.
 */
#include "platform/sync/sync_internal.h"

#include <errno.h>
#include <string.h>

namespace
{

bool owned_by(const sync_slot *slot, const sync_self &me)
{
    return slot->ownerPid == me.pid && slot->ownerTid == me.tid && slot->ownerStart == me.tstart;
}

/* Whether the object would end the wait now.  A mutex whose owner died is
 * marked abandoned and free on the way.  *recheck is set while a live other
 * thread owns a wanted mutex. */
bool ready(sync_segment *seg, sync_slot *slot, const sync_self &me, bool *recheck)
{
    if (slot->kind != SYNC_KIND_MUTEX)
        return slot->signalled != 0;
    if (slot->ownerPid == 0 || owned_by(slot, me))
        return true;
    if (!sync_thread_alive(slot->ownerPid, slot->ownerTid, slot->ownerStart)) {
        slot->ownerPid = 0;
        slot->ownerTid = 0;
        slot->ownerStart = 0;
        slot->recursion = 0;
        slot->abandoned = 1;
        sync_changed(seg, slot); /* other waiters of the mutex look again */
        return true;
    }
    *recheck = true;
    return false;
}

/* Whether the object can be taken (only a mutex's recursion count can
 * refuse). */
bool can_take(const sync_slot *slot)
{
    return slot->kind != SYNC_KIND_MUTEX || slot->recursion < 0x7FFFFFFFu;
}

/* Takes a ready object: auto-reset events and timers clear, mutexes are
 * owned.  True when the mutex was abandoned. */
bool take(sync_slot *slot, const sync_self &me)
{
    if (slot->kind != SYNC_KIND_MUTEX) {
        if (!slot->manualReset)
            slot->signalled = 0;
        return false;
    }
    if (owned_by(slot, me)) {
        slot->recursion++;
        return false;
    }
    slot->ownerPid = me.pid;
    slot->ownerTid = me.tid;
    slot->ownerStart = me.tstart;
    slot->recursion = 1;
    bool abandoned = slot->abandoned != 0;
    slot->abandoned = 0;
    return abandoned;
}

/* One look at the objects under the lock.  Returns the wait's result, or
 * SYNC_WAIT_TIMEOUT with *sleep_ns set to how long to sleep at most (-1
 * no limit) when nothing can be taken yet. */
uint32_t look(sync_segment *seg, uint32_t count, const sync_ref *refs, bool waitAll,
              const sync_self &me, int64_t *sleep_ns)
{
    sync_slot *slots[SYNC_MAX_WAIT];
    int64_t now = sync_now_ns();
    for (uint32_t i = 0; i < count; i++) {
        slots[i] = sync_slot_of(refs[i]);
        if (slots[i] == nullptr)
            return SYNC_WAIT_FAILED;
        if (slots[i]->kind == SYNC_KIND_TIMER)
            sync_timer_update(slots[i], now);
    }
    bool recheck = false;
    bool all = true;
    for (uint32_t i = 0; i < count; i++) {
        bool r = ready(seg, slots[i], me, &recheck);
        if (r && !waitAll) {
            if (!can_take(slots[i])) {
                errno = EOVERFLOW;
                return SYNC_WAIT_FAILED;
            }
            return take(slots[i], me) ? SYNC_WAIT_ABANDONED_0 + i : SYNC_WAIT_OBJECT_0 + i;
        }
        all = all && r;
    }
    if (waitAll && all) {
        for (uint32_t i = 0; i < count; i++)
            if (!can_take(slots[i])) {
                errno = EOVERFLOW;
                return SYNC_WAIT_FAILED;
            }
        uint32_t result = SYNC_WAIT_OBJECT_0;
        for (uint32_t i = 0; i < count; i++)
            if (take(slots[i], me) && result == SYNC_WAIT_OBJECT_0)
                result = SYNC_WAIT_ABANDONED_0 + i;
        return result;
    }
    int64_t sleep = recheck ? SYNC_OWNER_CHECK_NS : -1;
    for (uint32_t i = 0; i < count; i++) {
        const sync_slot *s = slots[i];
        if (s->kind == SYNC_KIND_TIMER && s->armed) {
            int64_t left = s->dueNs > now ? s->dueNs - now : 0;
            if (sleep < 0 || left < sleep)
                sleep = left;
        }
    }
    *sleep_ns = sleep;
    return SYNC_WAIT_TIMEOUT;
}

/* Counts the calling thread in (+1) or out (-1) of the waiters of the
 * objects that are still there; under the lock. */
void count_waiter(uint32_t count, const sync_ref *refs, int delta)
{
    for (uint32_t i = 0; i < count; i++) {
        sync_slot *slot = sync_slot_of(refs[i]);
        if (slot == nullptr)
            continue;
        if (delta > 0)
            slot->waiters++;
        else if (slot->waiters > 0)
            slot->waiters--;
    }
}

} // namespace

uint32_t SyncWaitMultiple(uint32_t count, const SyncHandle *objects, bool waitAll,
                          uint32_t timeoutMs)
{
    if (count == 0 || count > SYNC_MAX_WAIT || objects == nullptr) {
        errno = EINVAL;
        return SYNC_WAIT_FAILED;
    }
    sync_ref refs[SYNC_MAX_WAIT];
    for (uint32_t i = 0; i < count; i++) {
        if (!sync_resolve(objects[i], &refs[i]))
            return SYNC_WAIT_FAILED;
        if (refs[i].seg != refs[0].seg) {
            errno = EINVAL; /* made before and after the segment was replaced */
            return SYNC_WAIT_FAILED;
        }
        if (waitAll)
            for (uint32_t j = 0; j < i; j++)
                if (refs[j].index == refs[i].index) {
                    errno = EINVAL; /* one object twice: cannot take it "all at once" */
                    return SYNC_WAIT_FAILED;
                }
    }
    sync_self me;
    if (!sync_whoami(&me))
        return SYNC_WAIT_FAILED;
    sync_segment *seg = refs[0].seg;
    int64_t deadline =
        timeoutMs == SYNC_INFINITE ? -1 : sync_now_ns() + (int64_t)timeoutMs * 1000000LL;
    bool counted = false; /* in the waiters of the objects */
    for (;;) {
        if (sync_lock(seg) != 0)
            return SYNC_WAIT_FAILED;
        if (counted)
            count_waiter(count, refs, -1);
        counted = false;
        int64_t sleep = -1;
        uint32_t result = look(seg, count, refs, waitAll, me, &sleep);
        int err = errno;
        if (result == SYNC_WAIT_TIMEOUT && deadline >= 0) {
            int64_t left = deadline - sync_now_ns();
            if (left <= 0) {
                sync_unlock(seg);
                return SYNC_WAIT_TIMEOUT;
            }
            if (sleep < 0 || left < sleep)
                sleep = left;
        }
        if (result != SYNC_WAIT_TIMEOUT) {
            sync_unlock(seg);
            errno = err;
            return result;
        }
        if (sleep != 0) {
            count_waiter(count, refs, 1);
            counted = true;
        }
        uint32_t gen = __atomic_load_n(&seg->generation, __ATOMIC_SEQ_CST);
        sync_unlock(seg);
        if (sleep != 0)
            sync_sleep(seg, gen, sleep);
    }
}

uint32_t SyncWait(SyncHandle object, uint32_t timeoutMs)
{
    return SyncWaitMultiple(1, &object, false, timeoutMs);
}
