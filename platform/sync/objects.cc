/*
 * objects.cc - the objects of the sync layer: the process's handle table,
 * creating and opening objects by name, their holders, closing, and the
 * calls that change an object's state (set, reset, release, arm, cancel).
 * Waits are in wait.cc.
 *
 * A handle is an index into this process's table with a generation, never a
 * pointer, so a closed handle (or one inherited through fork) is refused
 * with EBADF instead of being used.
 */
#include "platform/sync/sync_internal.h"
#include "platform/wintime.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace
{

const uint32_t kMaxHandles = SYNC_MAX_HANDLES;

struct handle_entry {
    bool used;
    int32_t pid; /* the process that opened it */
    uint32_t gen;
    sync_ref ref;
};

std::mutex g_handles_lock;
handle_entry g_handles[kMaxHandles];

SyncHandle handle_value(uint32_t index, uint32_t gen)
{
    uintptr_t v = ((uintptr_t)(gen & 0xFFFFu) << 16) | (uintptr_t)(index + 1);
    return reinterpret_cast<SyncHandle>(v);
}

bool handle_alloc(const sync_ref &ref, SyncHandle *out)
{
    std::lock_guard<std::mutex> hold(g_handles_lock);
    for (uint32_t i = 0; i < kMaxHandles; i++) {
        handle_entry &h = g_handles[i];
        if (h.used)
            continue;
        h.used = true;
        h.pid = getpid();
        h.gen++;
        h.ref = ref;
        *out = handle_value(i, h.gen);
        return true;
    }
    errno = EMFILE;
    return false;
}

/* Looks the handle up and, with take, removes it from the table. */
bool handle_find(SyncHandle handle, sync_ref *ref, bool take)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    uint32_t index = (uint32_t)(v & 0xFFFFu);
    uint32_t gen = (uint32_t)((v >> 16) & 0xFFFFu);
    std::lock_guard<std::mutex> hold(g_handles_lock);
    if (index == 0 || index > kMaxHandles || (uint64_t)v > 0xFFFFFFFFu) {
        errno = EBADF;
        return false;
    }
    handle_entry &h = g_handles[index - 1];
    if (!h.used || (h.gen & 0xFFFFu) != gen || h.pid != getpid()) {
        errno = EBADF;
        return false;
    }
    *ref = h.ref;
    if (take)
        h.used = false;
    return true;
}

/* Names compare without regard to ASCII case, whatever the locale. */
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* The stored name (read within its field: the segment is shared) against
 * a checked one. */
bool same_name(const char stored[SYNC_MAX_NAME + 1], const char *name)
{
    for (size_t i = 0; i <= SYNC_MAX_NAME; i++) {
        if (lower(stored[i]) != lower(name[i]))
            return false;
        if (name[i] == '\0')
            return true;
    }
    return false;
}

/* FNV-1a of the lower-case name, never 0. */
uint32_t name_hash(const char *name)
{
    uint32_t h = 2166136261u;
    for (const char *p = name; *p != '\0'; p++)
        h = (h ^ (uint8_t)lower(*p)) * 16777619u;
    return h == 0 ? 1 : h;
}

bool valid_name(const char *name, bool optional)
{
    if (name == nullptr) {
        if (!optional)
            errno = EINVAL;
        return optional;
    }
    size_t len = strnlen(name, SYNC_MAX_NAME + 1);
    if (len == 0 || len > SYNC_MAX_NAME) {
        errno = EINVAL;
        return false;
    }
    return true;
}

uint32_t holder_count(const sync_slot *slot)
{
    return slot->nholders > SYNC_MAX_HOLDERS ? SYNC_MAX_HOLDERS : slot->nholders;
}

void remove_holder(sync_slot *slot, uint32_t i)
{
    uint32_t n = holder_count(slot);
    slot->holders[i] = slot->holders[n - 1];
    memset(&slot->holders[n - 1], 0, sizeof(sync_holder));
    slot->nholders = n - 1;
}

/* The live named object of that name, dead holders pruned; null when
 * there is none. */
sync_slot *find_named(sync_segment *seg, const char *name)
{
    uint32_t hash = name_hash(name);
    for (uint32_t i = 0; i < SYNC_MAX_OBJECTS; i++) {
        sync_slot *s = &seg->slots[i];
        if (s->kind == SYNC_KIND_FREE || s->hash != hash)
            continue;
        if (!same_name(s->name, name))
            continue;
        if (sync_prune(seg, s))
            continue; /* all its holders died: it is gone */
        return s;
    }
    return nullptr;
}

/* Whether a user other than root may make one more object: its own and
 * all such users' objects are bounded, so that root's always fit. */
bool within_share(const sync_segment *seg, uint32_t user)
{
    uint32_t mine = 0, others = 0;
    for (uint32_t i = 0; i < SYNC_MAX_OBJECTS; i++) {
        const sync_slot &s = seg->slots[i];
        if (s.kind == SYNC_KIND_FREE || s.creator == 0)
            continue;
        others++;
        if (s.creator == user)
            mine++;
    }
    return mine < SYNC_MAX_USER_OBJECTS && others < SYNC_MAX_OBJECTS - SYNC_ROOT_OBJECTS;
}

/* A free slot for an object of user. */
sync_slot *alloc_slot(sync_segment *seg, uint32_t user)
{
    for (int pass = 0; pass < 2; pass++) {
        if (user == 0 || within_share(seg, user))
            for (uint32_t i = 0; i < SYNC_MAX_OBJECTS; i++)
                if (seg->slots[i].kind == SYNC_KIND_FREE)
                    return &seg->slots[i];
        /* full: reclaim the objects whose holders all died */
        for (uint32_t i = 0; i < SYNC_MAX_OBJECTS; i++)
            if (seg->slots[i].kind != SYNC_KIND_FREE)
                sync_prune(seg, &seg->slots[i]);
    }
    errno = ENOSPC;
    return nullptr;
}

/* Adds one handle of the calling process to the slot's holders. */
bool add_holder(sync_segment *seg, sync_slot *slot, const sync_self &me)
{
    uint32_t n = holder_count(slot);
    for (uint32_t i = 0; i < n; i++) {
        sync_holder &h = slot->holders[i];
        if (h.pid == me.pid && h.start == me.start) {
            if (h.handles == UINT32_MAX) {
                errno = EMFILE;
                return false;
            }
            h.handles++;
            return true;
        }
    }
    if (n == SYNC_MAX_HOLDERS) {
        sync_prune(seg, slot); /* cannot free it: the caller's own checks live */
        n = holder_count(slot);
        if (n == SYNC_MAX_HOLDERS) {
            errno = ENOSPC;
            return false;
        }
    }
    slot->holders[n] = sync_holder{me.pid, 1, me.start};
    slot->nholders = n + 1;
    return true;
}

/* Create or open.  create false: open only, an existing one or ENOENT. */
SyncHandle get_object(uint32_t kind, const char *name, bool create, bool manualReset, bool initial)
{
    if (!valid_name(name, kind != SYNC_KIND_EVENT))
        return nullptr;
    sync_self me;
    if (!sync_whoami(&me))
        return nullptr;
    sync_segment *seg = sync_seg();
    if (seg == nullptr)
        return nullptr;
    if (sync_lock(seg) != 0) {
        /* a member that holds the lock cannot keep root from making its
         * objects: they go to a fresh segment */
        if (!create || errno != ETIMEDOUT || (seg = sync_seg_replace_held(seg)) == nullptr ||
            sync_lock(seg) != 0)
            return nullptr;
    }
    SyncHandle handle = nullptr;
    bool existed = false;
    sync_slot *slot = name != nullptr ? find_named(seg, name) : nullptr;
    if (slot != nullptr && slot->kind != kind) {
        errno = create ? EEXIST : ENOENT;
        goto out;
    }
    if (slot == nullptr && !create) {
        errno = ENOENT;
        goto out;
    }
    if (slot != nullptr) {
        existed = true;
    } else {
        uint32_t user = (uint32_t)geteuid();
        slot = alloc_slot(seg, user);
        if (slot == nullptr)
            goto out;
        uint32_t serial = slot->serial + 1;
        memset(slot, 0, sizeof *slot);
        slot->serial = serial;
        slot->kind = kind;
        slot->creator = user;
        slot->manualReset = manualReset;
        if (name != nullptr) {
            memcpy(slot->name, name, strlen(name));
            slot->hash = name_hash(name);
        }
        if (kind == SYNC_KIND_EVENT)
            slot->signalled = initial;
        if (kind == SYNC_KIND_MUTEX && initial) {
            slot->ownerPid = me.pid;
            slot->ownerTid = me.tid;
            slot->ownerStart = me.tstart;
            slot->recursion = 1;
        }
    }
    if (!add_holder(seg, slot, me)) {
        if (!existed)
            sync_free_slot(slot);
        goto out;
    }
    {
        sync_ref ref{seg, (uint32_t)(slot - seg->slots), slot->serial, kind};
        if (!handle_alloc(ref, &handle)) {
            int err = errno;
            sync_holder *h = nullptr;
            for (uint32_t i = 0; i < holder_count(slot); i++)
                if (slot->holders[i].pid == me.pid)
                    h = &slot->holders[i];
            if (h != nullptr && --h->handles == 0)
                remove_holder(slot, (uint32_t)(h - slot->holders));
            if (holder_count(slot) == 0)
                sync_free_slot(slot);
            errno = err;
            goto out;
        }
    }
    if (existed)
        errno = EEXIST;
out:
    int err = errno;
    sync_unlock(seg);
    errno = err;
    return handle;
}

/* Runs op on the handle's slot under the lock; op returns 0 or -1. */
template <typename Op> int with_slot(SyncHandle handle, uint32_t kind, Op op)
{
    sync_ref ref;
    if (!sync_resolve(handle, &ref))
        return -1;
    if (kind != SYNC_KIND_FREE && ref.kind != kind) {
        errno = EBADF;
        return -1;
    }
    sync_segment *seg = ref.seg;
    if (sync_lock(seg) != 0)
        return -1;
    sync_slot *slot = sync_slot_of(ref);
    int rc = slot != nullptr ? op(seg, slot) : -1;
    int err = errno;
    sync_unlock(seg);
    errno = err;
    return rc;
}

/* 100-ns units: negative relative, positive since 1601-01-01 UTC, into a
 * CLOCK_MONOTONIC due time.  Clamped to about 30 years from now. */
int64_t due_ns(int64_t dueTime)
{
    const __int128 kMax = (__int128)1000000000LL * 3600 * 24 * 365 * 30;
    const __int128 kEpoch1601 = (__int128)WINTIME_UNIX_EPOCH; /* to 1970, 100-ns */
    __int128 rel;
    if (dueTime <= 0)
        rel = -(__int128)dueTime * 100;
    else
        rel = ((__int128)dueTime - kEpoch1601) * 100 - sync_realtime_ns();
    if (rel < 0)
        rel = 0;
    if (rel > kMax)
        rel = kMax;
    return sync_now_ns() + (int64_t)rel;
}

} // namespace

bool sync_resolve(SyncHandle handle, sync_ref *ref)
{
    return handle_find(handle, ref, false);
}

sync_slot *sync_slot_of(const sync_ref &ref)
{
    if (ref.seg == nullptr || ref.index >= SYNC_MAX_OBJECTS) {
        errno = EBADF;
        return nullptr;
    }
    sync_slot *slot = &ref.seg->slots[ref.index];
    if (slot->kind != ref.kind || slot->serial != ref.serial) {
        errno = EBADF;
        return nullptr;
    }
    return slot;
}

void sync_free_slot(sync_slot *slot)
{
    uint32_t serial = slot->serial;
    memset(slot, 0, sizeof *slot);
    slot->serial = serial;
}

bool sync_prune(sync_segment *seg, sync_slot *slot)
{
    (void)seg;
    for (uint32_t i = 0; i < holder_count(slot);) {
        sync_holder &h = slot->holders[i];
        if (h.pid > 0 && h.handles > 0 && sync_process_alive(h.pid, h.start)) {
            i++;
            continue;
        }
        if (slot->kind == SYNC_KIND_MUTEX && slot->ownerPid == h.pid && h.pid != 0) {
            slot->ownerPid = 0;
            slot->recursion = 0;
            slot->abandoned = 1;
        }
        remove_holder(slot, i);
    }
    if (holder_count(slot) > 0)
        return false;
    sync_free_slot(slot);
    return true;
}

void sync_timer_update(sync_slot *slot, int64_t now)
{
    if (!slot->armed || now < slot->dueNs)
        return;
    slot->signalled = 1;
    if (slot->periodMs > 0) {
        /* the next period after now; periods missed meanwhile count once
         * (wide arithmetic: the due time comes from the shared segment) */
        __int128 period = (__int128)slot->periodMs * 1000000;
        __int128 missed = ((__int128)now - slot->dueNs) / period + 1;
        slot->dueNs = (int64_t)((__int128)slot->dueNs + missed * period);
    } else {
        slot->armed = 0;
    }
}

SyncHandle SyncCreateEvent(const char *name, bool manualReset, bool initialState)
{
    return get_object(SYNC_KIND_EVENT, name, true, manualReset, initialState);
}

SyncHandle SyncOpenEvent(const char *name)
{
    return get_object(SYNC_KIND_EVENT, name, false, false, false);
}

SyncHandle SyncCreateMutex(const char *name, bool initialOwner)
{
    return get_object(SYNC_KIND_MUTEX, name, true, false, initialOwner);
}

SyncHandle SyncCreateWaitableTimer(const char *name, bool manualReset)
{
    return get_object(SYNC_KIND_TIMER, name, true, manualReset, false);
}

int SyncSetEvent(SyncHandle event)
{
    return with_slot(event, SYNC_KIND_EVENT, [](sync_segment *seg, sync_slot *slot) {
        slot->signalled = 1;
        sync_changed(seg, slot);
        return 0;
    });
}

int SyncResetEvent(SyncHandle event)
{
    return with_slot(event, SYNC_KIND_EVENT, [](sync_segment *, sync_slot *slot) {
        slot->signalled = 0;
        return 0;
    });
}

int SyncReleaseMutex(SyncHandle mutex)
{
    sync_self me;
    if (!sync_whoami(&me))
        return -1;
    return with_slot(mutex, SYNC_KIND_MUTEX, [&me](sync_segment *seg, sync_slot *slot) {
        if (slot->ownerPid != me.pid || slot->ownerTid != me.tid || slot->ownerStart != me.tstart ||
            slot->recursion == 0) {
            errno = EPERM;
            return -1;
        }
        if (--slot->recursion == 0) {
            slot->ownerPid = 0;
            slot->ownerTid = 0;
            slot->ownerStart = 0;
            sync_changed(seg, slot);
        }
        return 0;
    });
}

int SyncSetWaitableTimer(SyncHandle timer, int64_t dueTime, int32_t periodMs)
{
    if (periodMs < 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t due = due_ns(dueTime);
    return with_slot(timer, SYNC_KIND_TIMER, [due, periodMs](sync_segment *seg, sync_slot *slot) {
        slot->signalled = 0;
        slot->armed = 1;
        slot->dueNs = due;
        slot->periodMs = periodMs;
        sync_changed(seg, slot); /* waiters take the new due time */
        return 0;
    });
}

int SyncCancelWaitableTimer(SyncHandle timer)
{
    return with_slot(timer, SYNC_KIND_TIMER, [](sync_segment *seg, sync_slot *slot) {
        sync_timer_update(slot, sync_now_ns()); /* a due time already passed counts */
        slot->armed = 0;
        sync_changed(seg, slot);
        return 0;
    });
}

void SyncClose(SyncHandle object)
{
    if (object == nullptr)
        return;
    sync_ref ref;
    sync_self me;
    if (!handle_find(object, &ref, true) || !sync_whoami(&me))
        return;
    sync_segment *seg = ref.seg;
    if (sync_lock(seg) != 0)
        return;
    sync_slot *slot = sync_slot_of(ref);
    if (slot != nullptr) {
        for (uint32_t i = 0; i < holder_count(slot); i++) {
            sync_holder &h = slot->holders[i];
            if (h.pid != me.pid || h.start != me.start)
                continue;
            if (h.handles > 1) {
                h.handles--;
                break;
            }
            remove_holder(slot, i);
            if (slot->kind == SYNC_KIND_MUTEX && slot->ownerPid == me.pid) {
                /* nobody of ours can release it any more */
                slot->ownerPid = 0;
                slot->ownerTid = 0;
                slot->recursion = 0;
                slot->abandoned = 1;
                sync_changed(seg, slot);
            }
            break;
        }
        if (holder_count(slot) == 0)
            sync_free_slot(slot);
    }
    sync_unlock(seg);
}
