/*
 * sync.h - named events, named mutexes, waitable timers and waits on
 * several of them, shared between the processes of the system (the gateway
 * service as root, the tray as the desktop user).
 *
 * Every object lives in one shared-memory segment: a table of objects under
 * a robust process-shared mutex, and one futex generation word that every
 * change of state bumps and wakes.  A wait checks its objects under the
 * mutex and then sleeps on the generation word (FUTEX_WAIT on shared
 * memory), so a set from any process wakes it at once.  Timers are served
 * by the waiting process itself: a timer is signalled when its due time has
 * passed, and a wait on a timer sleeps at most until that due time.
 *
 * Lifetime: an object exists while a live process holds a handle to it.
 * Holders are recorded per object by process id and process start time (so
 * a reused process id is not taken for the holder).  When the last handle
 * is closed, or when every holder has died, the object is gone (an object
 * whose holders died is reclaimed by the next create or open of its name,
 * or when the table is full).  So a signal set on an event while nobody
 * holds it is lost, and SyncOpenEvent of an event that nobody holds fails.
 *
 * Names: at most SYNC_MAX_NAME bytes (longer: EINVAL), compared without
 * regard to ASCII case; an empty name is refused (EINVAL).  Events, mutexes
 * and timers share one name space: a create of a name held by an object of
 * another kind fails with EEXIST.  Null names give unnamed objects (only
 * for mutexes and timers; they live in the segment too and are never found
 * by name).
 *
 * Settings (environment, read once per process at first use):
 *   KIV_SYNC_DIR        the run-time directory that holds the segment,
 *                       default SYNC_DEFAULT_DIR
 *   KIV_SYNC_NAME       the segment's name, "/" followed by a file name,
 *                       default SYNC_DEFAULT_NAME; it is the file
 *                       <directory><name>
 *   KIV_OPERATOR_GROUP  the group whose members may open the segment,
 *                       default SYNC_DEFAULT_GROUP.  The segment is made
 *                       mode 0660 with that group; when the group does not
 *                       exist (or the creator may not give the segment that
 *                       group) it is made 0600, for its creator's user only.
 * The run-time directory is root's and written by nobody else (root makes
 * it, mode 0755, when it is missing; a process that is not root also takes
 * a directory of its own user's): a segment in a directory anyone else may
 * write is refused (EACCES).  So only root creates the segment, and a
 * process of the operator group finds it only while a root process holds
 * it (kivscmd, the service).  A root process that finds under the name
 * something it does not trust (not a plain file of root's and the group's,
 * a link, a directory, another size or layout, a file whose lock is held
 * against it) replaces it with a new segment; any other process refuses it.
 * A process holds the segment from its first call until it exits; the last
 * holder to exit removes the file (a holder that is killed leaves it to the
 * next one).  Every create and open looks whether the file under the name
 * is still the one in use; when it is not, that call and later ones use the
 * file now there (or a new one), while handles made before keep their
 * objects in the old segment (a wait on handles of both: EINVAL).  Every
 * member of the operator group can change every object: the group is
 * trusted, but what it can hold back from root is bounded: root waits for
 * the segment's lock at most SYNC_LOCK_TIMEOUT_MS (the call then fails with
 * ETIMEDOUT; a create instead makes its object in a fresh segment that
 * takes the name, the held one staying for the handles made before), and
 * the objects that processes of one user other than root
 * made are at most SYNC_MAX_USER_OBJECTS, those of all of them at most
 * SYNC_MAX_OBJECTS - SYNC_ROOT_OBJECTS (ENOSPC beyond), so root's own
 * always fit.
 *
 * Results: handles are null on failure with errno set; int calls return 0
 * or -1 with errno set; waits return SYNC_WAIT_OBJECT_0 + index,
 * SYNC_WAIT_ABANDONED_0 + index, SYNC_WAIT_TIMEOUT or SYNC_WAIT_FAILED
 * (errno set).  EBADF for a null or closed handle, or one of the wrong
 * kind; ENOSPC when the object table (SYNC_MAX_OBJECTS), the caller's user's
 * share of it, or an object's holder list (SYNC_MAX_HOLDERS processes) is
 * full; ETIMEDOUT when root waited too long for the segment's lock; EMFILE when the
 * process holds SYNC_MAX_HANDLES handles; EACCES when the segment may not be
 * opened (or was made by someone but root and us, or may be used by others
 * than the operator group, or lies in a directory others may write);
 * EPROTO when the segment is not one of ours;
 * EOVERFLOW from a wait that would take a mutex 0x7FFFFFFF times.
 *
 * Threads: every call may be made from any thread; a handle must not be
 * closed while another thread uses it.  Mutex ownership belongs to a
 * thread, as do recursion counts.  A child made by fork() must not use the
 * parent's handles (they are recorded for the parent's process id); it
 * creates or opens its own.
 */
#ifndef PLATFORM_SYNC_SYNC_H
#define PLATFORM_SYNC_SYNC_H

#include <cstdint>

typedef struct SyncObject *SyncHandle; /* opaque; null = none */

#define SYNC_INFINITE 0xFFFFFFFFu
#define SYNC_WAIT_OBJECT_0 0       /* + index of the object that ended the wait */
#define SYNC_WAIT_ABANDONED_0 0x80 /* + index: a mutex whose owner died */
#define SYNC_WAIT_TIMEOUT 0x102
#define SYNC_WAIT_FAILED 0xFFFFFFFFu

#define SYNC_MAX_NAME 63           /* bytes of a name, terminator not included */
#define SYNC_MAX_WAIT 64           /* objects of one SyncWaitMultiple */
#define SYNC_MAX_OBJECTS 4096      /* objects in the segment, named and unnamed */
#define SYNC_MAX_HOLDERS 32        /* processes holding one object */
#define SYNC_MAX_HANDLES 8192      /* handles open in one process */
#define SYNC_MAX_USER_OBJECTS 1024 /* objects made by one user other than root */
#define SYNC_ROOT_OBJECTS 1024     /* objects kept for root's processes */
#define SYNC_LOCK_TIMEOUT_MS 2000  /* root's wait for the segment's lock */

#define SYNC_DEFAULT_DIR "/run/tellurix"
#define SYNC_DEFAULT_NAME "/tellurix-sync"
#define SYNC_DEFAULT_GROUP "tellurix"

/* Creates the event, or opens it when an event of that name exists (the
 * flags are then ignored and errno is EEXIST on success, as a hint).  A
 * manual-reset event stays signalled until reset; an auto-reset event
 * releases one waiter and clears.  Null on failure, errno set; the name is
 * required. */
SyncHandle SyncCreateEvent(const char *name, bool manualReset, bool initialState);
/* Opens an existing event: null with ENOENT when no live process holds an
 * event of that name. */
SyncHandle SyncOpenEvent(const char *name);
/* Signals the event: every waiter is released (manual reset) or one is
 * (auto reset; the event stays signalled until a waiter takes it). */
int SyncSetEvent(SyncHandle event);
/* Clears the event. */
int SyncResetEvent(SyncHandle event);

/* Creates the mutex, or opens it when a mutex of that name exists
 * (initialOwner is then ignored).  name may be null (unnamed).  A wait on a
 * mutex takes ownership; the owner thread may take it again (each take
 * needs a release).  A mutex whose owner thread or process ended without
 * releasing it is given to the next taker with SYNC_WAIT_ABANDONED_0 +
 * index; a waiter notices an owner's death within about 100 ms. */
SyncHandle SyncCreateMutex(const char *name, bool initialOwner);
/* Releases one take: -1 with EPERM when the calling thread does not own
 * the mutex. */
int SyncReleaseMutex(SyncHandle mutex);

/* Creates a waitable timer, unarmed and not signalled, or opens it when a
 * timer of that name exists.  name may be null (unnamed).  A manual-reset
 * timer stays signalled once due until it is set again; an auto-reset one
 * releases one waiter and clears. */
SyncHandle SyncCreateWaitableTimer(const char *name, bool manualReset);
/* Arms the timer and clears its signalled state.  dueTime in 100-ns units:
 * negative = relative to now, positive = absolute (100-ns units since
 * 1601-01-01 UTC; a time in the past is due at once), 0 = due at once.
 * periodMs 0 = one shot, > 0 = signalled again every periodMs after the
 * first due time; negative: EINVAL.  An absolute due time is converted to
 * the monotonic clock when set, so a later change of the system clock does
 * not move it. */
int SyncSetWaitableTimer(SyncHandle timer, int64_t dueTime, int32_t periodMs);
/* Disarms the timer; its signalled state stays as it is. */
int SyncCancelWaitableTimer(SyncHandle timer);

/* Waits for one object (timeoutMs SYNC_INFINITE = no limit, 0 = just
 * test). */
uint32_t SyncWait(SyncHandle object, uint32_t timeoutMs);
/* Waits for the first of count objects (1..SYNC_MAX_WAIT), or with waitAll
 * for all of them at once: objects are taken (auto-reset events and timers
 * cleared, mutexes owned) all together or not at all.  Without waitAll the
 * lowest index that is signalled ends the wait.  With waitAll the result is
 * SYNC_WAIT_OBJECT_0, or SYNC_WAIT_ABANDONED_0 + the lowest index of an
 * abandoned mutex among them.  A handle given twice with waitAll: EINVAL. */
uint32_t SyncWaitMultiple(uint32_t count, const SyncHandle *objects, bool waitAll,
                          uint32_t timeoutMs);

/* Maps the segment (root creates it, or replaces one it does not trust),
 * so that it stays while this process runs: for a root process that serves
 * processes of the operator group, which cannot make it.  0, or -1 with
 * errno set. */
int SyncHoldSegment();

/* Closes the handle (null is ignored).  The object is gone once no process
 * holds it.  When a process closes its last handle to a mutex that one of
 * its threads owns, nobody can release it any more: the next taker finds it
 * abandoned. */
void SyncClose(SyncHandle object);

#endif
