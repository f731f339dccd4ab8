/*
 * dhcpserver.cc - the DHCP server process: start, restart and stop of this
 * gateway's server, the log reader thread of each server this process
 * started, and the 3-second guard that puts off a start or restart that
 * follows the last request too closely.
 *
 * Called by the gateway service and the tray, on any thread.  control_lock
 * serialises the requests of this process and guards the state below; the
 * installation's lock file serialises them with the other process's
 * requests and rewrites.  Order: control_lock, then the lock file.  The
 * log reader threads take no lock.
 *
 * The server of this gateway is found by its command line (this
 * installation's configuration and pid file) and its network namespace,
 * never by its program name alone: another DHCP server of the machine, or
 * this installation's server of another network namespace, is left alone.
 */
#include "common/dhcpinternal.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "common/logger.h"

#include "platform/proc/proc.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

#define MAX_READERS 4  /* servers of this process whose output is copied */
#define MAX_SERVERS 16 /* servers of this gateway stopped by one request */
#define STOP_WAIT_MS 5000

/* The log reader of one server this process started. */
struct reader_slot {
    bool used;
    pthread_t thread;
    uint32_t pid;
    int fd;
    char log[DHCP_PATH_SIZE];
    std::atomic<bool> done;
};

pthread_mutex_t control_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t guard_wake; /* on the monotonic clock: set up once */
pthread_once_t guard_once = PTHREAD_ONCE_INIT;
bool carried;                      /* a request has been carried out */
uint32_t last_tick;                /* when the last one was */
int pending = -1;                  /* the mode put off, -1 none */
char pending_dir[DHCP_PATH_SIZE];  /* its installation directory */
bool worker_valid, worker_running; /* the thread that carries it out */
pthread_t worker;
reader_slot readers[MAX_READERS];

void init_guard_wake()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&guard_wake, &attr);
    pthread_condattr_destroy(&attr);
}

uint32_t tick_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

void put(char *message, const char *text)
{
    if (message != nullptr)
        snprintf(message, DHCP_MESSAGE_SIZE, "%s", text);
}

const char *program_path()
{
    const char *path = getenv(DHCP_PROGRAM_ENV);
    return path != nullptr && path[0] != 0 ? path : DHCP_PROGRAM_DEFAULT;
}

/* ---- finding this gateway's server ---- */

/* True when pid runs with "-cf conf" and "-pf pidFile" among its
 * arguments. */
bool has_our_command_line(uint32_t pid, const dhcp_paths *p)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    static const size_t size = 16384;
    char *args = (char *)malloc(size);
    ssize_t n = args != nullptr ? read(fd, args, size - 1) : -1;
    close(fd);
    if (n <= 0) {
        free(args);
        return false;
    }
    args[n] = 0;
    bool conf = false, pidFile = false;
    const char *prev = "";
    for (const char *a = args; a < args + n; a += strlen(a) + 1) {
        conf = conf || (strcmp(prev, "-cf") == 0 && strcmp(a, p->conf) == 0);
        pidFile = pidFile || (strcmp(prev, "-pf") == 0 && strcmp(a, p->pid) == 0);
        prev = a;
    }
    free(args);
    return conf && pidFile;
}

/* True when pid's network namespace is the calling thread's. */
bool in_our_namespace(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/ns/net", pid);
    struct stat theirs, ours;
    return stat(path, &theirs) == 0 && stat("/proc/thread-self/ns/net", &ours) == 0 &&
           theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

/* The running servers of this gateway into pids; their number. */
int find_servers(const dhcp_paths *p, uint32_t *pids, int room)
{
    const char *program = program_path();
    const char *base = strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    pr_snapshot *snapshot = nullptr;
    if (pr_snapshot_create(&snapshot) != 0)
        return 0;
    int count = 0;
    pr_process_entry e;
    while (count < room && pr_snapshot_next(snapshot, &e) == 0) {
        if (!pr_names_equal(e.name, base) && !pr_names_equal(e.name, pr_map_exe_name("dhcpd.exe")))
            continue;
        if (has_our_command_line(e.pid, p) && in_our_namespace(e.pid))
            pids[count++] = e.pid;
    }
    pr_snapshot_close(snapshot);
    return count;
}

/* ---- log readers ---- */

void *reader_main(void *arg)
{
    reader_slot *s = (reader_slot *)arg;
    DhcpLogThread(s->fd, s->log);
    close(s->fd);
    /* the output ends when the server does: reap it, whoever stopped it */
    pr_wait_child(s->pid, nullptr);
    s->done.store(true);
    return nullptr;
}

void join_reader(reader_slot *s)
{
    pthread_join(s->thread, nullptr);
    s->used = false;
}

/* Joins the readers whose server has ended, and the reader of pid (when
 * this process started it) after that server was stopped. */
void join_readers(uint32_t pid)
{
    for (reader_slot &s : readers)
        if (s.used && (s.done.load() || s.pid == pid))
            join_reader(&s);
}

reader_slot *free_reader()
{
    join_readers(0);
    for (reader_slot &s : readers)
        if (!s.used)
            return &s;
    return nullptr;
}

/* ---- carrying out a request ---- */

/* Ends one server: asked first, killed when it does not end. */
int stop_server(uint32_t pid, char *message)
{
    pr_process *process = nullptr;
    if (pr_open_process(pid, &process) != 0) {
        if (errno == ESRCH)
            return 0; /* it ended meanwhile */
        put(message, strerror(errno));
        return -1;
    }
    int rc = pr_stop_process(process);
    int err = rc != 0 ? errno : 0;
    if (rc == 0) {
        int waited = pr_wait_process(process, STOP_WAIT_MS);
        if (waited == 1 && pr_terminate_process(process) == 0)
            waited = pr_wait_process(process, STOP_WAIT_MS);
        if (waited != 0) {
            err = waited == 1 ? ETIMEDOUT : errno;
            rc = -1;
        }
    }
    if (rc != 0)
        put(message, strerror(err));
    pr_close_process(process);
    if (rc == 0)
        join_readers(pid);
    return rc;
}

/* The argument vector of the server; argv[0] is the program. */
int build_arguments(const dhcp_paths *p, char *names, const char **argv, int room)
{
    int n = 0;
    argv[n++] = program_path();
    argv[n++] = "-d";
    char *save = nullptr;
    for (char *name = strtok_r(names, " ", &save); name != nullptr && n < room - 9;
         name = strtok_r(nullptr, " ", &save))
        argv[n++] = name;
    const char *files[] = {"-cf", p->conf, "-lf", p->leases, "-pf", p->pid};
    for (const char *f : files)
        argv[n++] = f;
    argv[n] = nullptr;
    return n;
}

int start_server(const dhcp_paths *p, char *message)
{
    put(message, "Starting DHCP server");
    char names[DHCP_NAMES_SIZE] = {0};
    BuildDhcpInterfaceNames(names); /* none: the server serves every declared subnet */
    const char *argv[DHCP_NAMES_SIZE / 2 + 10];
    build_arguments(p, names, argv, (int)(sizeof argv / sizeof argv[0]));
    MakeDirectories(p->logDir);
    /* the server refuses to start without its lease file, and while its pid
     * file names a live process: none of this gateway's runs now, so the
     * file is stale and its pid may well be another program's */
    int lf = open(p->leases, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lf < 0) {
        put(message, strerror(errno));
        return 1;
    }
    close(lf);
    unlink(p->pid);
    reader_slot *slot = free_reader();
    int fds[2];
    if (slot == nullptr || pr_create_pipe(fds) != 0) {
        put(message, strerror(slot == nullptr ? EAGAIN : errno));
        return 1;
    }
    pr_startup startup = {-1, -1, fds[1]};
    uint32_t pid = 0;
    if (pr_create_process(argv, &startup, &pid) != 0) {
        put(message, strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return 1;
    }
    /* the server holds the only write end now, so its output ends with it */
    close(fds[1]);
    slot->pid = pid;
    slot->fd = fds[0];
    snprintf(slot->log, sizeof slot->log, "%s", p->log);
    slot->done.store(false);
    int err = pthread_create(&slot->thread, nullptr, reader_main, slot);
    if (err != 0) {
        close(fds[0]);
        put(message, strerror(err));
        return 1;
    }
    slot->used = true;
    return 0;
}

/* Carries out a request; control_lock is held. */
int carry_out(int mode, const char *installDir, char *message)
{
    dhcp_paths p;
    if (dhcp_make_paths(installDir, &p) != 0) {
        put(message, strerror(ENAMETOOLONG));
        return 1;
    }
    int lock = dhcp_lock(&p);
    if (lock < 0) {
        put(message, strerror(errno));
        return 1;
    }
    uint32_t pids[MAX_SERVERS];
    int count = find_servers(&p, pids, MAX_SERVERS);
    int rc = 0;
    if (count > 0 && mode == DHCP_START) {
        put(message, "DHCP server is alredy running");
        dhcp_unlock(lock);
        return 0;
    }
    for (int i = 0; i < count && rc == 0; i++)
        rc = stop_server(pids[i], message) == 0 ? 0 : 1;
    join_readers(0);
    if (rc == 0 && mode != DHCP_STOP)
        rc = start_server(&p, message);
    dhcp_unlock(lock);
    return rc;
}

/* Carries out what the guard put off once the guard has ended. */
void *worker_main(void *)
{
    pthread_mutex_lock(&control_lock);
    while (pending >= 0) {
        uint32_t waited = tick_ms() - last_tick;
        if (waited < DHCP_GUARD_MS) {
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            uint64_t ns = (uint64_t)until.tv_nsec + (uint64_t)(DHCP_GUARD_MS - waited) * 1000000u;
            until.tv_sec += (time_t)(ns / 1000000000u);
            until.tv_nsec = (long)(ns % 1000000000u);
            pthread_cond_timedwait(&guard_wake, &control_lock, &until);
            continue;
        }
        int mode = pending;
        pending = -1;
        last_tick = tick_ms();
        char *message = (char *)calloc(1, DHCP_MESSAGE_SIZE);
        char dir[DHCP_PATH_SIZE];
        memcpy(dir, pending_dir, sizeof dir);
        carry_out(mode, dir, message);
        if (message != nullptr && message[0] != 0)
            LogWrite(2, message);
        free(message);
    }
    worker_running = false;
    pthread_mutex_unlock(&control_lock);
    return nullptr;
}

/* Puts a start or restart off until the guard ends; control_lock is
 * held.  0, or -1 when no thread could be started to carry it out. */
int put_off(int mode, const char *installDir)
{
    if (mode > pending)
        pending = mode;
    snprintf(pending_dir, sizeof pending_dir, "%s", installDir);
    if (worker_running)
        return 0;
    if (worker_valid)
        pthread_join(worker, nullptr); /* it has ended: it cleared worker_running */
    worker_valid = false;
    int err = pthread_create(&worker, nullptr, worker_main, nullptr);
    if (err != 0) {
        pending = -1;
        errno = err;
        return -1;
    }
    worker_valid = worker_running = true;
    return 0;
}

/* Lets go of control_lock and waits for the worker, which ends once it
 * finds nothing put off; a request put off meanwhile it carries out first.
 * control_lock is held. */
void unlock_and_join_worker()
{
    bool join = worker_valid;
    pthread_t thread = worker;
    worker_valid = false;
    pthread_mutex_unlock(&control_lock);
    if (join)
        pthread_join(thread, nullptr);
}

} // namespace

int ControlDhcpServer(int mode, const char *installDir, char *message)
{
    if (mode < DHCP_START || mode > DHCP_STOP || installDir == nullptr ||
        strlen(installDir) >= DHCP_PATH_SIZE) {
        put(message, strerror(EINVAL));
        return 1;
    }
    pthread_once(&guard_once, init_guard_wake);
    pthread_mutex_lock(&control_lock);
    uint32_t now = tick_ms();
    int rc;
    if (mode != DHCP_STOP && carried && now - last_tick < DHCP_GUARD_MS) {
        rc = put_off(mode, installDir) == 0 ? 0 : 1;
        put(message, rc == 0 ? "DHCP server was restarted lately" : strerror(errno));
    } else {
        /* a stop drops what was put off; a start or restart now takes it up */
        if (mode != DHCP_STOP && pending > mode)
            mode = pending;
        pending = -1;
        pthread_cond_broadcast(&guard_wake);
        carried = true;
        last_tick = now;
        rc = carry_out(mode, installDir, message);
    }
    if (mode == DHCP_STOP)
        unlock_and_join_worker(); /* what it would have carried out is dropped */
    else
        pthread_mutex_unlock(&control_lock);
    return rc;
}

uint32_t DhcpLogThread(int readFd, const char *logPath)
{
    char *buffer = (char *)malloc(8192);
    if (buffer == nullptr)
        return 1;
    uint32_t rc = 1;
    for (;;) {
        ssize_t n = read(readFd, buffer, 8192);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n == 0 ? 0 : 1;
            break;
        }
        int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            continue; /* the chunk is lost, the server's output still drained */
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(fd, buffer + at, (size_t)(n - at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            at += w;
        }
        close(fd);
    }
    free(buffer);
    return rc;
}

void ResetDhcpControlGuard()
{
    pthread_once(&guard_once, init_guard_wake);
    pthread_mutex_lock(&control_lock);
    pending = -1;
    carried = false;
    pthread_cond_broadcast(&guard_wake);
    unlock_and_join_worker();
}

int DhcpDeferredRequest()
{
    pthread_mutex_lock(&control_lock);
    int mode = pending;
    pthread_mutex_unlock(&control_lock);
    return mode;
}
