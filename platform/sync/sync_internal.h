/*
 * sync_internal.h - what the parts of the sync layer share: the layout of
 * the shared segment, the identity of the calling process and thread, the
 * liveness checks, the clock and the futex.  Not for use outside
 * platform/sync.
 *
 * Every field of the segment is read and written under the segment's lock,
 * except the generation word, which waiters sleep on.  The segment is
 * shared with every member of the operator group, so what is read from it
 * is bounds-checked before use (counts clamped, names read within their
 * field).
 */
#ifndef PLATFORM_SYNC_SYNC_INTERNAL_H
#define PLATFORM_SYNC_SYNC_INTERNAL_H

#include "platform/sync/sync.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define SYNC_ENV_NAME "KIV_SYNC_NAME"
#define SYNC_ENV_DIR "KIV_SYNC_DIR"
#define SYNC_ENV_GROUP "KIV_OPERATOR_GROUP"
#define SYNC_MAGIC "KIVSYNC"
#define SYNC_VERSION 3u
#define SYNC_PATH_SIZE 4096

/* How often a waiter looks whether the owner of a mutex it waits for is
 * still alive (death does not wake the generation word). */
#define SYNC_OWNER_CHECK_NS 100000000LL

enum sync_kind : uint32_t {
    SYNC_KIND_FREE = 0,
    SYNC_KIND_EVENT = 1,
    SYNC_KIND_MUTEX = 2,
    SYNC_KIND_TIMER = 3
};

/* A process holding handles to an object; pid 0 = free entry. */
struct sync_holder {
    int32_t pid;
    uint32_t handles; /* handles the process holds to the object */
    uint64_t start;   /* the process's start time (clock ticks since boot) */
};
static_assert(sizeof(sync_holder) == 16, "holder layout");

struct sync_slot {
    uint32_t kind;   /* sync_kind */
    uint32_t serial; /* bumped at every allocation; handles keep it */
    uint32_t manualReset;
    uint32_t signalled;           /* events and timers */
    uint32_t hash;                /* of the lower-case name; 0 for unnamed objects */
    uint32_t nholders;            /* used entries at the front of holders */
    char name[SYNC_MAX_NAME + 1]; /* empty for unnamed objects */
    /* mutex */
    int32_t ownerPid; /* 0 = not owned */
    int32_t ownerTid;
    uint64_t ownerStart; /* the owner thread's start time */
    uint32_t recursion;
    uint32_t abandoned; /* the owner died: the next taker is told */
    /* timer */
    uint32_t armed;
    int32_t periodMs;
    int64_t dueNs;    /* CLOCK_MONOTONIC */
    uint32_t waiters; /* threads asleep in a wait on this object */
    uint32_t creator; /* the user (effective id) that made the object */
    sync_holder holders[SYNC_MAX_HOLDERS];
};
static_assert(offsetof(sync_slot, name) == 24, "slot layout");
static_assert(offsetof(sync_slot, ownerPid) == 24 + SYNC_MAX_NAME + 1, "slot layout");
static_assert(offsetof(sync_slot, holders) == 136, "slot layout");
static_assert(sizeof(sync_slot) == 136 + 16 * SYNC_MAX_HOLDERS, "slot layout");

struct sync_segment {
    char magic[8];
    uint32_t version;
    uint32_t size;                   /* sizeof(sync_segment) */
    pthread_mutex_t lock;            /* robust, process-shared */
    alignas(64) uint32_t generation; /* futex word: bumped at every change */
    alignas(64) sync_slot slots[SYNC_MAX_OBJECTS];
};

/* Who calls: the process (with its start time) and the thread. */
struct sync_self {
    int32_t pid;
    uint64_t start;
    int32_t tid;
    uint64_t tstart;
};

/* The segment under the setting's name, opened or created at first use
 * and again when its file was removed or replaced; null with errno set.
 * Objects of a handle stay in the segment they were made in. */
sync_segment *sync_seg();
/* Takes the segment lock (a holder that died is recovered from); -1 with
 * errno set when the lock is beyond repair, or ETIMEDOUT when root waited
 * SYNC_LOCK_TIMEOUT_MS for it. */
int sync_lock(sync_segment *seg);
/* Root, when the lock of seg (still the segment in use) was held past
 * SYNC_LOCK_TIMEOUT_MS: a fresh segment takes the name, for new objects
 * (the held one stays for the handles made before); the segment now in
 * use, or null. */
sync_segment *sync_seg_replace_held(sync_segment *seg);
void sync_unlock(sync_segment *seg);
/* After a change of the slot that may end waits: bumps the generation word
 * and, when a thread waits on the slot, wakes every waiter; under the
 * lock. */
void sync_changed(sync_segment *seg, const sync_slot *slot);
/* Sleeps while the generation word holds gen, at most ns (< 0: no limit). */
void sync_sleep(sync_segment *seg, uint32_t gen, int64_t ns);

/* The calling process and thread; false with errno set when /proc cannot
 * tell their start times. */
bool sync_whoami(sync_self *self);
/* Whether the process pid, started at start, still runs (not a zombie). */
bool sync_process_alive(int32_t pid, uint64_t start);
/* Whether the thread tid of process pid, started at tstart, still runs. */
bool sync_thread_alive(int32_t pid, int32_t tid, uint64_t tstart);

/* Drops the holders of the slot that died; frees the slot (and returns
 * true) when none is left.  A mutex owned by a thread of a dead holder is
 * marked abandoned.  Under the lock. */
bool sync_prune(sync_segment *seg, sync_slot *slot);
/* Frees the slot; under the lock. */
void sync_free_slot(sync_slot *slot);

/* CLOCK_MONOTONIC and CLOCK_REALTIME in ns. */
int64_t sync_now_ns();
int64_t sync_realtime_ns();

/* Brings a timer's signalled state up to now; under the lock. */
void sync_timer_update(sync_slot *slot, int64_t now);

/* A handle resolved: the slot it names, checked against the segment. */
struct sync_ref {
    sync_segment *seg;
    uint32_t index;
    uint32_t serial;
    uint32_t kind;
};
/* Resolves a handle of this process; false with EBADF. */
bool sync_resolve(SyncHandle handle, sync_ref *ref);
/* The slot of a resolved handle when it is still that object; null with
 * EBADF otherwise.  Under the lock of ref.seg. */
sync_slot *sync_slot_of(const sync_ref &ref);

#endif
