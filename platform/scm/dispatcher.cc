/*
 * dispatcher.cc - the service side of the service control manager: the
 * dispatcher that a service program hands its main to, the control
 * handler's registration and the status reports.
 *
 * The manager starts the program with its lock file open on the descriptor
 * named by KIV_SCM_LOCK_FD; status reports are written into that file.
 * SIGTERM and SIGINT, and the signal of user-defined controls, are blocked
 * and read from a signalfd on the dispatcher's thread, which calls the
 * control handler there: the handler may do anything a thread may (log,
 * stop servers), which it could not in a signal handler.  Stops come before
 * user-defined controls that wait with them.
 *
 * State: one service per process, guarded by dispatch_lock; the handler is
 * called without it held, so it may report a status.
 */
#include "platform/scm/scm_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#define SCM_STATUS_HANDLE 0x5c4d0001u

namespace
{

std::mutex dispatch_lock;
bool dispatching; /* a dispatcher runs (or ran) in this process */
int lock_fd = -1; /* the held lock file */
int wake_fd = -1; /* eventfd: the dispatcher has something to look at */
char service_name[SCM_MAX_NAME + 1];
char *service_argv[2] = {service_name, nullptr};
scm_service_main service_main;
scm_control_handler handler;
bool reported_stopped;
bool main_returned;
unsigned pending_stops; /* signals that came before the handler */
#define SCM_PENDING_USER 16
uint32_t pending_user[SCM_PENDING_USER]; /* user-defined controls, in order */
unsigned pending_user_count;

void wake()
{
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
}

void *main_thread(void *)
{
    service_main(1, service_argv);
    std::lock_guard<std::mutex> g(dispatch_lock);
    main_returned = true;
    wake();
    return nullptr;
}

/* The lock descriptor the manager handed over, checked: it must be a
 * regular file whose exclusive lock this process already holds. */
int take_lock_fd(const char **name)
{
    const char *svc = getenv(SCM_ENV_SERVICE);
    const char *fdtext = getenv(SCM_ENV_LOCK_FD);
    if (svc == nullptr || fdtext == nullptr || svc[0] == 0 || strlen(svc) > SCM_MAX_NAME)
        return -1;
    char *end;
    long fd = strtol(fdtext, &end, 10);
    struct stat st;
    if (*end != 0 || end == fdtext || fd < 3 || fd > 1 << 20 || fstat((int)fd, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    /* asking again for a lock the description holds succeeds at once; a
     * file not locked by us would be locked now, which the check below
     * cannot tell apart, but a file locked by anyone else is refused */
    if (flock((int)fd, LOCK_EX | LOCK_NB) != 0)
        return -1;
    fcntl((int)fd, F_SETFD, FD_CLOEXEC); /* the service's children are not the service */
    *name = svc;
    return (int)fd;
}

/* Waits for signals and wake-ups until the service has stopped. */
void dispatch_loop(int sigfd)
{
    for (;;) {
        struct pollfd p[2] = {{sigfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
                std::lock_guard<std::mutex> g(dispatch_lock);
                uint32_t user = scm_user_control_of((int)si.ssi_signo, si.ssi_code, si.ssi_int);
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
                    pending_stops++;
                else if (user != 0 && pending_user_count < SCM_PENDING_USER)
                    pending_user[pending_user_count++] = user;
            }
        }
        if (p[1].revents & POLLIN) {
            uint64_t n;
            ssize_t r = read(wake_fd, &n, sizeof n);
            (void)r;
        }
        scm_control_handler h = nullptr;
        uint32_t control = SCM_CONTROL_STOP;
        {
            std::lock_guard<std::mutex> g(dispatch_lock);
            if (reported_stopped || (main_returned && handler == nullptr))
                return;
            if (handler != nullptr && pending_stops > 0) {
                pending_stops--;
                h = handler;
            } else if (handler != nullptr && pending_user_count > 0) {
                control = pending_user[0];
                memmove(pending_user, pending_user + 1, --pending_user_count * sizeof control);
                h = handler;
            }
            if (h != nullptr && pending_stops + pending_user_count > 0)
                wake(); /* come back for the next one */
        }
        if (h != nullptr)
            h(control);
    }
}

} // namespace

int scm_start_dispatcher(const scm_table_entry *table)
{
    if (table == nullptr || table[0].main == nullptr)
        return SCM_ERR_INVALID_PARAM;
    const char *name = nullptr;
    {
        std::lock_guard<std::mutex> g(dispatch_lock);
        if (dispatching)
            return SCM_ERR_INVALID_PARAM;
        int fd = take_lock_fd(&name);
        if (fd < 0)
            return SCM_ERR_NOT_UNDER_MANAGER;
        lock_fd = fd;
        memcpy(service_name, name, strlen(name) + 1);
        service_main = table[0].main;
        dispatching = true;
    }
    unsetenv(SCM_ENV_SERVICE);
    unsetenv(SCM_ENV_LOCK_FD);

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, scm_control_signal());
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int sigfd = signalfd(-1, &stops, SFD_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (sigfd < 0 || wake_fd < 0) {
        int err = errno;
        if (sigfd >= 0)
            close(sigfd);
        return scm_io_error(err);
    }
    pthread_t t;
    int rc = pthread_create(&t, nullptr, main_thread, nullptr);
    if (rc != 0) {
        close(sigfd);
        return scm_io_error(rc);
    }
    pthread_detach(t);
    dispatch_loop(sigfd);
    close(sigfd);
    /* wake_fd stays open: the service's threads may still report */
    return SCM_OK;
}

int scm_control_signal()
{
    return SIGRTMIN;
}

uint32_t scm_user_control_of(int signo, int code, int value)
{
    if (signo != scm_control_signal() || code != SI_QUEUE || value < SCM_CONTROL_USER_FIRST ||
        value > SCM_CONTROL_USER_LAST)
        return 0;
    return (uint32_t)value;
}

uint32_t scm_register_handler(const char *name, scm_control_handler h)
{
    (void)name; /* one service per process: the dispatch name is not checked */
    std::lock_guard<std::mutex> g(dispatch_lock);
    if (!dispatching || h == nullptr)
        return 0;
    handler = h;
    wake();
    return SCM_STATUS_HANDLE;
}

int scm_set_status(uint32_t handle, const scm_service_status *status)
{
    if (handle != SCM_STATUS_HANDLE)
        return SCM_ERR_INVALID_HANDLE;
    if (status == nullptr || status->currentState < SCM_STATE_STOPPED ||
        status->currentState > SCM_STATE_RUNNING)
        return SCM_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(dispatch_lock);
    if (!dispatching || handler == nullptr)
        return SCM_ERR_INVALID_HANDLE;
    scm_lock_record r;
    memset(&r, 0, sizeof r);
    r.pid = (uint32_t)getpid();
    r.status = *status;
    if (!scm_write_record(lock_fd, &r))
        return scm_io_error(errno);
    if (status->currentState == SCM_STATE_STOPPED) {
        reported_stopped = true;
        wake();
    }
    return SCM_OK;
}
