/*
 * snapshot.cc - process snapshots over /proc and the table of the system's
 * program names (procnames.h).
 *
 * A snapshot is the list of /proc's numeric entries, read when it is taken;
 * each process's name and state are read as the walk reaches it, so a
 * process that ends in between is skipped.  No lock: a snapshot belongs to
 * its caller.
 */
#include "platform/proc/proc.h"
#include "platform/proc/procnames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

struct pr_snapshot {
    uint32_t *pids;
    uint32_t count;
    uint32_t next;
};

#define PR_COMM_CUT 15 /* the kernel keeps 15 characters of a command name */

bool pr_names_equal(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

const char *pr_map_exe_name(const char *exeName)
{
    for (const pr_exe_name &n : pr_exe_names)
        if (pr_names_equal(n.windowsName, exeName))
            return n.linuxName;
    return exeName;
}

bool pr_in_caller_network(uint32_t pid)
{
    struct stat ours, theirs;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/ns/net", (unsigned)pid);
    if (stat("/proc/self/ns/net", &ours) != 0 || stat(path, &theirs) != 0)
        return true;
    return ours.st_ino == theirs.st_ino && ours.st_dev == theirs.st_dev;
}

bool pr_same_user(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/status", (unsigned)pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return false;
    char line[256];
    long uid = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Uid: %ld", &uid) == 1)
            break;
    fclose(f);
    return uid >= 0 && (uid_t)uid == getuid();
}

int pr_snapshot_create(pr_snapshot **snapshot)
{
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return -1;
    pr_snapshot *s = (pr_snapshot *)calloc(1, sizeof *s);
    uint32_t capacity = 0;
    struct dirent *d;
    int err = 0;
    while (s != nullptr && (d = readdir(dir)) != nullptr) {
        char *end;
        unsigned long pid = strtoul(d->d_name, &end, 10);
        if (d->d_name[0] < '0' || d->d_name[0] > '9' || *end != 0 || pid == 0 || pid > 0x7fffffff)
            continue;
        if (s->count == capacity) {
            uint32_t grown = capacity ? capacity * 2 : 256;
            uint32_t *p = (uint32_t *)realloc(s->pids, grown * sizeof *p);
            if (p == nullptr) {
                err = ENOMEM;
                break;
            }
            s->pids = p;
            capacity = grown;
        }
        s->pids[s->count++] = (uint32_t)pid;
    }
    closedir(dir);
    if (s == nullptr || err != 0) {
        if (s != nullptr)
            free(s->pids);
        free(s);
        errno = ENOMEM;
        return -1;
    }
    *snapshot = s;
    return 0;
}

void pr_snapshot_close(pr_snapshot *snapshot)
{
    if (snapshot == nullptr)
        return;
    free(snapshot->pids);
    free(snapshot);
}

/* Reads at most size - 1 bytes of a small /proc file and terminates them;
 * the length read, or -1. */
static ssize_t read_proc_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = 0;
    return (ssize_t)got;
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Command name, state and parent from /proc/<pid>/stat: "pid (comm) S ppid".
 * The name may hold blanks and ')', so it ends at the last ')'. */
static int read_stat(uint32_t pid, char *comm, char *state, uint32_t *parent)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (read_proc_file(path, buf, sizeof buf) <= 0)
        return -1;
    char *open = strchr(buf, '(');
    char *close = strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ')
        return -1;
    size_t len = (size_t)(close - open - 1);
    if (len >= PR_NAME_SIZE)
        len = PR_NAME_SIZE - 1;
    memcpy(comm, open + 1, len);
    comm[len] = 0;
    *state = close[2];
    *parent = (uint32_t)strtoul(close + 3, nullptr, 10);
    return 0;
}

/* Copies text into name (PR_NAME_SIZE bytes) when it fits whole. */
static bool copy_name(char *name, const char *text)
{
    size_t n = strlen(text);
    if (n >= PR_NAME_SIZE)
        return false;
    memcpy(name, text, n + 1);
    return true;
}

/* The program's file name: from the exe link, else the command name
 * (completed from the first argument when the kernel may have cut it).
 * A name too long to hold whole (a first argument can be any length) gives
 * way to the command name, which always fits.  False for kernel threads,
 * which run no program. */
static bool program_name(uint32_t pid, const char *comm, char *name)
{
    char path[64], target[4096];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        /* a program replaced while it runs reads "path (deleted)" */
        const char deleted[] = " (deleted)";
        size_t dl = sizeof deleted - 1;
        if ((size_t)n > dl && strcmp(target + n - dl, deleted) == 0)
            target[n - dl] = 0;
        if (!copy_name(name, base_name(target)))
            copy_name(name, comm);
        return true;
    }
    char cmdline[4096];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    ssize_t len = read_proc_file(path, cmdline, sizeof cmdline);
    if (len == 0)
        return false; /* a kernel thread has no command line */
    const char *arg0 = len > 0 ? base_name(cmdline) : "";
    if (strlen(comm) != PR_COMM_CUT || strncmp(arg0, comm, PR_COMM_CUT) != 0 ||
        !copy_name(name, arg0))
        copy_name(name, comm);
    return true;
}

int pr_snapshot_next(pr_snapshot *snapshot, pr_process_entry *entry)
{
    while (snapshot->next < snapshot->count) {
        uint32_t pid = snapshot->pids[snapshot->next++];
        char comm[PR_NAME_SIZE], state;
        uint32_t parent;
        if (read_stat(pid, comm, &state, &parent) != 0)
            continue; /* ended meanwhile */
        if (state == 'Z' || state == 'X')
            continue;
        char name[PR_NAME_SIZE];
        if (!program_name(pid, comm, name))
            continue;
        entry->pid = pid;
        entry->parentPid = parent;
        memcpy(entry->name, name, sizeof entry->name);
        return 0;
    }
    errno = 0;
    return -1;
}

int pr_find_program(const char *name, char *out, uint32_t size)
{
    static const char *const dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                       "/usr/bin",        "/sbin",          "/bin"};
    if (name[0] == 0 || strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (const char *dir : dirs) {
        char path[4096];
        int n = snprintf(path, sizeof path, "%s/%s", dir, name);
        if (n < 0 || (size_t)n >= sizeof path || access(path, X_OK) != 0)
            continue;
        if ((uint32_t)n >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out, path, (size_t)n + 1);
        return 0;
    }
    errno = ENOENT;
    return -1;
}
