/*
 * segment.cc - the shared segment of the sync layer: its directory, name
 * and group from the settings, creation (complete before anyone can open
 * it), the trust put in a segment found, its removal by the last process
 * that holds it, its robust lock, the futex generation word, and the
 * liveness of the processes and threads recorded in it.
 *
 * Holding: every process that maps the segment keeps its file open with a
 * shared flock.  At its exit a process tries for the exclusive lock, and
 * when it gets it (nobody else holds the segment) removes the file.  A
 * process that comes meanwhile finds, once it has its shared lock, that the
 * name no longer leads to the file it opened, and opens again.
 */
#include "platform/sync/sync_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>

/* ThreadSanitizer has no interceptor of pthread_mutex_clocklock: it is told
 * of each lock so taken, or it takes the unlock that follows for the unlock
 * of a mutex never locked (and a TSan build's every root process fails) */
#if defined(__SANITIZE_THREAD__)
#define SYNC_TELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYNC_TELL_TSAN 1
#endif
#endif
#ifdef SYNC_TELL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace
{

/* The segment that new objects go to, and the identity of its file.  When
 * the file is removed or replaced, new objects go to the file now under the
 * name; the old mapping (and its file's lock) stays for the handles that
 * name its objects. */
std::mutex g_seg_lock;
sync_segment *g_seg = nullptr;
dev_t g_dev = 0;
ino_t g_ino = 0;
int g_fd = -1;      /* the current segment's file, holding the shared lock */
pid_t g_fd_pid = 0; /* the process that took it (not a forked child) */
bool g_at_exit = false;
int g_path_state = 0; /* 0 not read yet, 1 good, -1 refused */
char g_dir[SYNC_PATH_SIZE];
char g_path[SYNC_PATH_SIZE];
int g_last_error = 0; /* reported already */

/* a + b into out of size bytes; false when it does not fit */
bool join(char *out, size_t size, const char *a, const char *b)
{
    size_t na = strlen(a), nb = strlen(b);
    if (na + nb >= size)
        return false;
    memcpy(out, a, na);
    memcpy(out + na, b, nb + 1);
    return true;
}

/* The run-time directory and the segment's file in it, from the settings:
 * an absolute directory, and "/" followed by a plain file name. */
bool segment_path()
{
    const char *dir = getenv(SYNC_ENV_DIR);
    if (dir == nullptr || dir[0] == '\0')
        dir = SYNC_DEFAULT_DIR;
    const char *name = getenv(SYNC_ENV_NAME);
    if (name == nullptr || name[0] == '\0')
        name = SYNC_DEFAULT_NAME;
    size_t len = strlen(name);
    if (name[0] != '/' || len < 2 || len > 200 || strchr(name + 1, '/') != nullptr ||
        strcmp(name, "/.") == 0 || strcmp(name, "/..") == 0) {
        fprintf(stderr, "sync: %s \"%s\" is not \"/\" followed by a file name\n", SYNC_ENV_NAME,
                name);
        return false;
    }
    if (dir[0] != '/' || !join(g_dir, sizeof g_dir - 16, dir, "") ||
        !join(g_path, sizeof g_path - 16, dir, name)) {
        fprintf(stderr, "sync: %s \"%s\" is not an absolute directory\n", SYNC_ENV_DIR, dir);
        return false;
    }
    return true;
}

/* The operator group, or false when it does not exist. */
bool operator_group(gid_t *gid)
{
    const char *name = getenv(SYNC_ENV_GROUP);
    if (name == nullptr || name[0] == '\0')
        name = SYNC_DEFAULT_GROUP;
    struct group gr, *found = nullptr;
    char buf[16384];
    if (getgrnam_r(name, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    *gid = found->gr_gid;
    return true;
}

/* The run-time directory must be root's (or, for a process that is not
 * root, its own user's) and written by nobody else.  Root makes it (and
 * what is missing above it) when it is missing. */
bool directory_ok()
{
    struct stat st;
    if (lstat(g_dir, &st) != 0 && errno == ENOENT && geteuid() == 0) {
        char part[SYNC_PATH_SIZE];
        for (size_t i = 1; g_dir[i - 1] != '\0'; i++) {
            if (g_dir[i] != '/' && g_dir[i] != '\0')
                continue;
            memcpy(part, g_dir, i);
            part[i] = '\0';
            if (mkdir(part, 0755) == 0)
                chmod(part, 0755); /* whatever the umask: the members pass */
            else if (errno != EEXIST)
                return false;
        }
    }
    if (lstat(g_dir, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & 0022) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

/* A segment file is ours only when it is a plain file of root's (or our
 * user's), open to nobody outside the operator group, and of our size. */
bool trusted(const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07007) != 0 ||
        (st.st_uid != 0 && st.st_uid != geteuid())) {
        errno = EACCES;
        return false;
    }
    gid_t gid;
    if ((st.st_mode & 0070) != 0 && !(operator_group(&gid) && st.st_gid == gid)) {
        errno = EACCES;
        return false;
    }
    if (st.st_size != (off_t)sizeof(sync_segment)) {
        errno = EPROTO;
        return false;
    }
    return true;
}

/* The shared lock on the open file, waiting a little for a holder that is
 * removing it (which holds the exclusive lock only for that). */
bool share(int fd)
{
    for (int i = 0; i < 50; i++) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
    errno = ETIMEDOUT;
    return false;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum open_result { OPEN_OK, OPEN_MISSING, OPEN_UNTRUSTED, OPEN_AGAIN, OPEN_FAILED };

/* Opens the segment under path: its mapping, file (*fd, shared-locked) and
 * identity. */
open_result map_existing(const char *path, sync_segment **out, int *fd_out, struct stat *id)
{
    struct stat link;
    if (lstat(path, &link) != 0)
        return errno == ENOENT ? OPEN_MISSING : OPEN_FAILED;
    if (!trusted(link))
        return OPEN_UNTRUSTED; /* looked at before it is opened: no device, no fifo */
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? OPEN_AGAIN : OPEN_FAILED;
    struct stat &st = *id;
    open_result result = OPEN_FAILED;
    void *p = MAP_FAILED;
    if (fstat(fd, &st) != 0)
        goto fail;
    if (!same_file(st, link)) {
        result = OPEN_AGAIN;
        goto fail;
    }
    if (!share(fd)) {
        result = errno == ETIMEDOUT ? OPEN_UNTRUSTED : OPEN_FAILED;
        goto fail;
    }
    if (lstat(path, &link) != 0 || !same_file(st, link)) {
        result = OPEN_AGAIN; /* removed by its last holder meanwhile */
        goto fail;
    }
    p = mmap(nullptr, sizeof(sync_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        goto fail;
    {
        sync_segment *seg = static_cast<sync_segment *>(p);
        if (memcmp(seg->magic, SYNC_MAGIC, sizeof seg->magic) != 0 ||
            seg->version != SYNC_VERSION || seg->size != sizeof(sync_segment)) {
            munmap(p, sizeof(sync_segment));
            errno = EPROTO;
            result = OPEN_UNTRUSTED;
            goto fail;
        }
        *out = seg;
        *fd_out = fd;
        return OPEN_OK;
    }
fail:
    int err = errno;
    close(fd);
    errno = err;
    return result;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

/* Makes a complete segment under a temporary name and links it to path:
 * nobody ever opens a half-made one.  EEXIST when another process was
 * first.  With replace (root, over something it does not trust) the new
 * segment takes the place of whatever is there. */
sync_segment *create_segment(const char *path, bool replace, int *fd_out, struct stat *id,
                             bool quiet = false)
{
    char tmp[SYNC_PATH_SIZE];
    if (!join(tmp, sizeof tmp, path, ".XXXXXX")) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    sync_segment *seg = nullptr;
    gid_t gid;
    mode_t mode = 0600;
    if (operator_group(&gid) && fchown(fd, (uid_t)-1, gid) == 0)
        mode = 0660;
    void *p = MAP_FAILED;
    pthread_mutexattr_t attr;
    int linked = -1;
    if (fchmod(fd, mode) != 0 || ftruncate(fd, sizeof(sync_segment)) != 0 || fstat(fd, id) != 0 ||
        flock(fd, LOCK_SH) != 0)
        goto out;
    p = mmap(nullptr, sizeof(sync_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        goto out;
    seg = static_cast<sync_segment *>(p);
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&seg->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    seg->version = SYNC_VERSION;
    seg->size = sizeof(sync_segment);
    memcpy(seg->magic, SYNC_MAGIC, sizeof seg->magic);
    if (!replace) {
        linked = link(tmp, path);
    } else {
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
            nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        linked = rename(tmp, path);
        if (linked == 0 && !quiet)
            fprintf(stderr, "sync: replaced %s, which was not a segment of ours\n", path);
    }
    if (linked != 0) {
        munmap(p, sizeof(sync_segment));
        seg = nullptr;
    }
out:
    int err = errno;
    if (linked != 0 || !replace)
        unlink(tmp);
    if (seg == nullptr)
        close(fd);
    else
        *fd_out = fd;
    errno = err;
    return seg;
}

/* Opens the segment at path, or creates it; its file into *fd and its
 * identity into id.  Root replaces a segment it does not trust: the
 * run-time directory is root's, so what is there is root's to mend. */
sync_segment *open_segment(const char *path, int *fd, struct stat *id)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        sync_segment *seg = nullptr;
        switch (map_existing(path, &seg, fd, id)) {
        case OPEN_OK:
            return seg;
        case OPEN_AGAIN:
            continue;
        case OPEN_FAILED:
            return nullptr;
        case OPEN_UNTRUSTED:
            if (geteuid() != 0)
                return nullptr;
            seg = create_segment(path, true, fd, id);
            if (seg != nullptr)
                return seg;
            continue;
        case OPEN_MISSING:
            seg = create_segment(path, false, fd, id);
            if (seg != nullptr || errno != EEXIST)
                return seg;
            continue;
        }
    }
    return nullptr;
}

/* At exit: the last holder removes the segment. */
void leave_segment()
{
    std::lock_guard<std::mutex> hold(g_seg_lock);
    if (g_fd < 0 || g_fd_pid != getpid())
        return;
    struct stat st;
    if (flock(g_fd, LOCK_EX | LOCK_NB) == 0 && lstat(g_path, &st) == 0 && st.st_dev == g_dev &&
        st.st_ino == g_ino)
        unlink(g_path);
    close(g_fd);
    g_fd = -1;
}

/* Start time (field 22) and state (field 3) from a /proc stat file. */
bool read_stat(const char *path, uint64_t *start, char *state)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    int err = errno;
    close(fd);
    if (n <= 0) {
        errno = n == 0 ? ESRCH : err;
        return false;
    }
    buf[n] = '\0';
    char *p = strrchr(buf, ')'); /* the command name may hold anything */
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') {
        errno = EPROTO;
        return false;
    }
    *state = p[2];
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (p == nullptr) {
            errno = EPROTO;
            return false;
        }
        p++;
    }
    char *end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p || errno != 0) {
        errno = EPROTO;
        return false;
    }
    *start = v;
    return true;
}

bool dead_state(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

/* /proc may hide other users' processes (hidepid): then a process that
 * signals answer EPERM is taken as alive. */
bool hidden_but_alive(int32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", (int)pid);
    struct stat st;
    if (stat(path, &st) == 0)
        return false; /* visible, so the stat file told the truth */
    return kill(pid, 0) == 0 || errno == EPERM;
}

thread_local int32_t t_tid = 0;
thread_local uint64_t t_tstart = 0;
int32_t g_pid = 0; /* the process whose start time g_start is */
uint64_t g_start = 0;
std::mutex g_self_lock;

} // namespace

sync_segment *sync_seg()
{
    std::lock_guard<std::mutex> hold(g_seg_lock);
    if (g_path_state == 0)
        g_path_state = segment_path() ? 1 : -1;
    if (g_path_state < 0) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    if (g_seg != nullptr && lstat(g_path, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino)
        return g_seg;
    int fd = -1;
    sync_segment *seg = directory_ok() ? open_segment(g_path, &fd, &st) : nullptr;
    if (seg == nullptr) {
        int err = errno;
        if (err != g_last_error)
            fprintf(stderr, "sync: cannot use the segment %s: %s\n", g_path, strerror(err));
        g_last_error = err;
        errno = err;
        return nullptr;
    }
    /* the file of a segment replaced stays open: its lock goes with the
     * mapping the older handles use */
    g_seg = seg;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_fd = fd;
    g_fd_pid = getpid();
    g_last_error = 0;
    if (!g_at_exit)
        g_at_exit = atexit(leave_segment) == 0;
    return seg;
}

sync_segment *sync_seg_replace_held(sync_segment *held)
{
    if (geteuid() != 0) {
        errno = ETIMEDOUT;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_seg_lock);
    if (g_seg != held)
        return g_seg; /* replaced already */
    int fd = -1;
    struct stat st;
    sync_segment *seg = create_segment(g_path, true, &fd, &st, true);
    if (seg == nullptr)
        return nullptr;
    fprintf(stderr, "sync: the lock of %s was held past %d ms: a new segment takes its name\n",
            g_path, SYNC_LOCK_TIMEOUT_MS);
    /* the held segment's file stays open: its lock goes with the mapping
     * the older handles use */
    g_seg = seg;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_fd = fd;
    g_fd_pid = getpid();
    return seg;
}

int SyncHoldSegment()
{
    return sync_seg() != nullptr ? 0 : -1;
}

int sync_lock(sync_segment *seg)
{
    int rc;
    if (geteuid() == 0) {
        /* the lock is shared with the operator group: root waits for it
         * a bounded time and fails the call with ETIMEDOUT */
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += SYNC_LOCK_TIMEOUT_MS / 1000;
        until.tv_nsec += (SYNC_LOCK_TIMEOUT_MS % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
#ifdef SYNC_TELL_TSAN
        __tsan_mutex_pre_lock(&seg->lock, __tsan_mutex_try_lock);
#endif
        rc = pthread_mutex_clocklock(&seg->lock, CLOCK_MONOTONIC, &until);
#ifdef SYNC_TELL_TSAN
        __tsan_mutex_post_lock(&seg->lock,
                               __tsan_mutex_try_lock |
                                   (rc == 0 || rc == EOWNERDEAD ? 0 : __tsan_mutex_try_lock_failed),
                               0);
#endif
    } else {
        rc = pthread_mutex_lock(&seg->lock);
    }
    if (rc == EOWNERDEAD) {
        /* A process died inside the lock.  Every change made under it
         * leaves the slots usable at each step (counts are clamped where
         * they are read), so the state is taken as it stands. */
        pthread_mutex_consistent(&seg->lock);
        return 0;
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

void sync_unlock(sync_segment *seg)
{
    pthread_mutex_unlock(&seg->lock);
}

void sync_changed(sync_segment *seg, const sync_slot *slot)
{
    __atomic_add_fetch(&seg->generation, 1, __ATOMIC_SEQ_CST);
    /* a waiter counts itself in before it drops the lock, so none is
     * missed; the others at most look once more (the word changed) */
    if (slot->waiters == 0)
        return;
    syscall(SYS_futex, &seg->generation, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void sync_sleep(sync_segment *seg, uint32_t gen, int64_t ns)
{
    struct timespec ts, *tp = nullptr;
    if (ns >= 0) {
        ts.tv_sec = ns / 1000000000LL;
        ts.tv_nsec = ns % 1000000000LL;
        tp = &ts;
    }
    /* EAGAIN (changed meanwhile), EINTR and ETIMEDOUT all mean: look again */
    syscall(SYS_futex, &seg->generation, FUTEX_WAIT, gen, tp, nullptr, 0);
}

bool sync_whoami(sync_self *self)
{
    int32_t pid = getpid();
    {
        std::lock_guard<std::mutex> hold(g_self_lock);
        if (g_pid != pid) {
            char state;
            if (!read_stat("/proc/self/stat", &g_start, &state))
                return false;
            g_pid = pid;
        }
        self->pid = pid;
        self->start = g_start;
    }
    int32_t tid = (int32_t)syscall(SYS_gettid);
    if (t_tid != tid) { /* new thread, or the thread of a forked child */
        char path[64], state;
        snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
        if (!read_stat(path, &t_tstart, &state))
            return false;
        t_tid = tid;
    }
    self->tid = tid;
    self->tstart = t_tstart;
    return true;
}

bool sync_process_alive(int32_t pid, uint64_t start)
{
    if (pid <= 0)
        return false;
    char path[64], state;
    uint64_t now;
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_stat(path, &now, &state))
        return now == start && !dead_state(state);
    return errno != EPROTO && hidden_but_alive(pid);
}

bool sync_thread_alive(int32_t pid, int32_t tid, uint64_t tstart)
{
    if (pid <= 0 || tid <= 0)
        return false;
    char path[96], state;
    uint64_t now;
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", (int)pid, (int)tid);
    if (read_stat(path, &now, &state))
        return now == tstart && !dead_state(state);
    return errno != EPROTO && hidden_but_alive(pid);
}

int64_t sync_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t sync_realtime_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
