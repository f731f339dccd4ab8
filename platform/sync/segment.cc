/*
 * segment.cc - the shared segment of the sync layer: its name and group
 * from the settings, creation (complete before anyone can open it), its
 * robust lock, the futex generation word, and the liveness of the
 * processes and threads recorded in it.
 */
#include "platform/sync/sync_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace
{

/* The segment that new objects go to, and the identity of its file.  When
 * the file is removed or replaced (a user's shared memory is removed when
 * the user logs out, for one), new objects go to the file now under the
 * name; the old mapping stays for the handles that name its objects. */
std::mutex g_seg_lock;
sync_segment *g_seg = nullptr;
dev_t g_dev = 0;
ino_t g_ino = 0;
int g_path_state = 0; /* 0 not read yet, 1 good, -1 refused */
char g_path[256];
int g_last_error = 0; /* reported already */

/* The segment's file: /dev/shm followed by the setting, which must be "/"
 * and a plain file name. */
bool segment_path(char *out, size_t size)
{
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
    snprintf(out, size, "%s%s", SYNC_SHM_DIR, name);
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

/* A segment file somebody else made is ours only when it was made by root,
 * by us, or by a member of the operator group, and nobody else may write
 * it: /dev/shm is open to every user. */
bool trusted(const struct stat &st)
{
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0007) != 0)
        return false;
    if (st.st_uid == 0 || st.st_uid == geteuid())
        return true;
    gid_t gid;
    return operator_group(&gid) && st.st_gid == gid && (st.st_mode & 0020) == 0020;
}

sync_segment *map_existing(int fd, struct stat *id)
{
    struct stat &st = *id;
    if (fstat(fd, &st) != 0)
        return nullptr;
    if (!trusted(st)) {
        errno = EACCES;
        return nullptr;
    }
    if (st.st_size != (off_t)sizeof(sync_segment)) {
        errno = EPROTO;
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(sync_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    sync_segment *seg = static_cast<sync_segment *>(p);
    if (memcmp(seg->magic, SYNC_MAGIC, sizeof seg->magic) != 0 || seg->version != SYNC_VERSION ||
        seg->size != sizeof(sync_segment)) {
        munmap(p, sizeof(sync_segment));
        errno = EPROTO;
        return nullptr;
    }
    return seg;
}

/* Makes a complete segment under a temporary name and links it to path:
 * nobody ever opens a half-made one.  EEXIST when another process was
 * first. */
sync_segment *create_segment(const char *path, struct stat *id)
{
    char tmp[256];
    snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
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
    if (fchmod(fd, mode) != 0 || ftruncate(fd, sizeof(sync_segment)) != 0 || fstat(fd, id) != 0)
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
    if (link(tmp, path) != 0) {
        munmap(p, sizeof(sync_segment));
        seg = nullptr;
    }
out:
    int err = errno;
    unlink(tmp);
    close(fd);
    errno = err;
    return seg;
}

/* Opens the segment at path, or creates it; its identity into id. */
sync_segment *open_segment(const char *path, struct stat *id)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            sync_segment *seg = map_existing(fd, id);
            int err = errno;
            close(fd);
            errno = err;
            return seg;
        }
        if (errno != ENOENT)
            return nullptr;
        sync_segment *seg = create_segment(path, id);
        if (seg != nullptr || errno != EEXIST)
            return seg;
    }
    return nullptr;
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
        g_path_state = segment_path(g_path, sizeof g_path) ? 1 : -1;
    if (g_path_state < 0) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    if (g_seg != nullptr && stat(g_path, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino)
        return g_seg;
    sync_segment *seg = open_segment(g_path, &st);
    if (seg == nullptr) {
        int err = errno;
        if (err != g_last_error)
            fprintf(stderr, "sync: cannot use the segment %s: %s\n", g_path, strerror(err));
        g_last_error = err;
        errno = err;
        return nullptr;
    }
    g_seg = seg;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_last_error = 0;
    return seg;
}

int sync_lock(sync_segment *seg)
{
    int rc = pthread_mutex_lock(&seg->lock);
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
