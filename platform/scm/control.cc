/*
 * control.cc - start, stop and status of services: the program is spawned
 * detached while the starter holds the service's lock file exclusively, and
 * keeps that lock (through an inherited descriptor) for as long as it
 * lives.
 *
 * Locks, always taken in this order: the database lock shared (refused
 * while another holder has it exclusively), "start.lock" exclusively
 * (starters one at a time, so that a free lock file cannot be taken by two
 * of them), then the service's lock file.  Status readers only probe the
 * lock file with a shared non-blocking lock, held for a moment, which is
 * why a starter that found the file free may wait for it.
 *
 * The starter may be multi-threaded (the tray, the gateway service): after
 * fork the children make only async-signal-safe calls, with everything
 * (environment, paths) prepared before.
 */
#include "platform/scm/scm_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

/* Everything the spawned children need, made before fork. */
struct spawn_plan {
    char program[SCM_MAX_PROGRAM];
    const char *scopeRunner; /* systemd-run, or null */
    char **envp;
    char serviceVar[SCM_MAX_NAME + 32];
    char fdVar[48];
    int lockFd;
    int statusFd; /* write end: the child's errno when it cannot run the program */
};

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The starter's environment without our own two variables, then them. */
bool build_env(spawn_plan *plan, const char *name)
{
    size_t n = 0;
    while (environ != nullptr && environ[n] != nullptr)
        n++;
    plan->envp = (char **)calloc(n + 3, sizeof(char *));
    if (plan->envp == nullptr)
        return false;
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (!starts_with(environ[i], SCM_ENV_SERVICE "=") &&
            !starts_with(environ[i], SCM_ENV_LOCK_FD "="))
            plan->envp[k++] = environ[i];
    snprintf(plan->serviceVar, sizeof plan->serviceVar, "%s=%s", SCM_ENV_SERVICE, name);
    snprintf(plan->fdVar, sizeof plan->fdVar, "%s=%d", SCM_ENV_LOCK_FD, plan->lockFd);
    plan->envp[k++] = plan->serviceVar;
    plan->envp[k++] = plan->fdVar;
    plan->envp[k] = nullptr;
    return true;
}

[[noreturn]] void child_fail(const spawn_plan *plan, int err)
{
    ssize_t w = write(plan->statusFd, &err, sizeof err);
    (void)w;
    _exit(127);
}

/* The service's process, from fork to exec. */
[[noreturn]] void run_service(const spawn_plan *plan)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir("/") != 0)
        child_fail(plan, errno);
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        child_fail(plan, errno);
    for (int fd = 0; fd < 3; fd++)
        if (null != fd && dup2(null, fd) < 0)
            child_fail(plan, errno);
    if (null > 2)
        close(null);
    /* no descriptor of the starter but the lock reaches the program */
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 4096; fd++)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (fcntl(plan->lockFd, F_SETFD, 0) != 0)
        child_fail(plan, errno);
    scm_lock_record r;
    memset(&r, 0, sizeof r);
    r.pid = (uint32_t)getpid();
    r.status.serviceType = SCM_SERVICE_OWN_PROCESS;
    r.status.currentState = SCM_STATE_START_PENDING;
    if (!scm_write_record(plan->lockFd, &r))
        child_fail(plan, errno);
    if (plan->scopeRunner != nullptr) {
        /* a scope of its own: the program (the same process, with the lock
         * and the environment) outlives its starter's control group */
        char *argv[] = {(char *)plan->scopeRunner,
                        (char *)"--scope",
                        (char *)"--quiet",
                        (char *)"--collect",
                        (char *)"--",
                        (char *)plan->program,
                        nullptr};
        execve(plan->scopeRunner, argv, plan->envp);
    } else {
        char *argv[] = {(char *)plan->program, nullptr};
        execve(plan->program, argv, plan->envp);
    }
    child_fail(plan, errno);
}

/* Forks the detached program; 0, or the errno that kept it from running. */
int spawn_detached(spawn_plan *plan)
{
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
        return errno;
    plan->statusFd = status[1];
    pid_t first = fork();
    if (first < 0) {
        int err = errno;
        close(status[0]);
        close(status[1]);
        return err;
    }
    if (first == 0) {
        /* the intermediate child: a new session, then the service's process,
         * which the system's reaper adopts when this one exits */
        setsid();
        pid_t second = fork();
        if (second < 0)
            child_fail(plan, errno);
        if (second == 0)
            run_service(plan);
        _exit(0);
    }
    close(status[1]);
    int st;
    while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }
    /* end of file once the program runs (the pipe is closed on exec) */
    int err = 0;
    ssize_t n;
    do
        n = read(status[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(status[0]);
    return n == (ssize_t)sizeof err ? err : 0;
}

int open_locked(const char *file, int operation, int *fd)
{
    char path[SCM_PATH_SIZE];
    if (!scm_state_path(file, path))
        return SCM_ERR_INVALID_PARAM;
    int d = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (d < 0)
        return scm_errno_result(errno);
    while (flock(d, operation) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(d);
            return scm_io_error(err);
        }
    }
    *fd = d;
    return SCM_OK;
}

/* After a program that could not run: waits until its process has gone
 * (it reported the failure and is exiting) and leaves the reason as the
 * stopped service's exit code, so that it is not seen running nor as one
 * that died. */
void record_failed_start(const char *path, int rc)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    int r;
    do
        r = flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r == 0) {
        scm_lock_record rec;
        memset(&rec, 0, sizeof rec);
        rec.status.serviceType = SCM_SERVICE_OWN_PROCESS;
        rec.status.currentState = SCM_STATE_STOPPED;
        rec.status.win32ExitCode = (uint32_t)rc;
        scm_write_record(fd, &rec);
    }
    close(fd);
}

/* With the start lock held: takes the service's lock file and spawns. */
int start_locked(const scm_handle *service, const scm_service_config *config)
{
    char path[SCM_PATH_SIZE];
    if (!scm_lock_path(service->name, path))
        return SCM_ERR_INVALID_NAME;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return scm_errno_result(errno);
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? SCM_ERR_ALREADY_RUNNING : scm_io_error(err);
    }
    /* free: only status probes may hold it now, and only for a moment */
    int rc = SCM_OK;
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            rc = scm_io_error(errno);
            break;
        }
    if (rc == SCM_OK && ftruncate(fd, 0) != 0)
        rc = scm_io_error(errno);
    spawn_plan plan;
    memset(&plan, 0, sizeof plan);
    memcpy(plan.program, config->program, sizeof plan.program);
    plan.scopeRunner = scm_systemd_run_path();
    plan.lockFd = fd;
    if (rc == SCM_OK && !build_env(&plan, service->name))
        rc = scm_io_error(ENOMEM);
    bool spawned = false;
    if (rc == SCM_OK) {
        int err = spawn_detached(&plan);
        if (err != 0)
            rc = scm_errno_result(err);
        spawned = true;
    }
    free(plan.envp);
    close(fd); /* the program keeps the lock through its own descriptor */
    if (rc != SCM_OK && spawned)
        record_failed_start(path, rc);
    return rc;
}

bool valid_service(const scm_handle *h)
{
    return h != nullptr && h->magic == SCM_HANDLE_MAGIC && h->kind == SCM_KIND_SERVICE;
}

} // namespace

int scm_start_service(scm_handle *service)
{
    scm_set_reason(nullptr);
    if (!valid_service(service))
        return SCM_ERR_INVALID_HANDLE;
    if ((service->access & SCM_SERVICE_START) == 0)
        return SCM_ERR_ACCESS_DENIED;
    if (service->remote)
        return scm_remote_request(SCM_REQUEST_START, service->name, nullptr);
    scm_service_config config;
    int rc = scm_read_config(service, &config);
    if (rc != SCM_OK)
        return rc;
    if (config.startType == SCM_START_DISABLED)
        return SCM_ERR_DISABLED;
    char unit[SCM_MAX_UNIT];
    rc = service->builtin ? SCM_OK : scm_service_unit(service, unit);
    if (rc != SCM_OK)
        return rc;
    if (!service->builtin && unit[0] != 0)
        return scm_unit_start(unit);
    if (!service->builtin && config.program[0] != '/')
        return SCM_ERR_BAD_CONFIG;
    rc = scm_make_state_dir();
    if (rc != SCM_OK)
        return rc;
    int db = -1;
    rc = scm_share_database(&db);
    if (rc != SCM_OK)
        return rc;
    if (service->builtin) {
        rc = scm_builtin_start();
    } else {
        int starter = -1;
        rc = open_locked("start.lock", LOCK_EX, &starter);
        if (rc == SCM_OK) {
            rc = start_locked(service, &config);
            close(starter);
        }
    }
    close(db);
    return rc;
}

/* The status controllers see, from a probe of the lock file. */
static void status_of(int held, bool has_record, const scm_lock_record *r,
                      scm_service_status *status)
{
    memset(status, 0, sizeof *status);
    status->serviceType = SCM_SERVICE_OWN_PROCESS;
    if (held) {
        if (has_record) {
            *status = r->status;
        } else {
            status->currentState = SCM_STATE_START_PENDING;
        }
        return;
    }
    status->currentState = SCM_STATE_STOPPED;
    if (has_record && r->status.currentState == SCM_STATE_STOPPED) {
        status->win32ExitCode = r->status.win32ExitCode;
        status->serviceExitCode = r->status.serviceExitCode;
    } else if (has_record) {
        status->win32ExitCode = SCM_ERR_PROCESS_ABORTED;
    }
}

int scm_query_status(scm_handle *service, scm_service_status *status)
{
    if (!valid_service(service))
        return SCM_ERR_INVALID_HANDLE;
    if (status == nullptr)
        return SCM_ERR_INVALID_PARAM;
    if ((service->access & SCM_SERVICE_QUERY_STATUS) == 0)
        return SCM_ERR_ACCESS_DENIED;
    if (service->remote)
        return scm_remote_request(SCM_REQUEST_QUERY, service->name, status);
    if (service->builtin)
        return scm_builtin_status(status);
    char unit[SCM_MAX_UNIT];
    int rc = scm_service_unit(service, unit);
    if (rc != SCM_OK)
        return rc;
    if (unit[0] != 0)
        return scm_unit_status(unit, status);
    scm_lock_record r;
    bool has_record = false;
    int held = scm_probe_service(service->name, &r, &has_record);
    if (held < 0)
        return -held;
    status_of(held, has_record, &r, status);
    return SCM_OK;
}

static int stop_service(scm_handle *service, scm_service_status *status)
{
    if (service->remote)
        return scm_remote_request(SCM_REQUEST_STOP, service->name, status);
    if (service->builtin)
        return scm_builtin_stop(status);
    char unit[SCM_MAX_UNIT];
    int rc = scm_service_unit(service, unit);
    if (rc != SCM_OK)
        return rc;
    if (unit[0] != 0)
        return scm_unit_stop(unit, status);
    scm_lock_record r;
    bool has_record = false;
    int held = scm_probe_service(service->name, &r, &has_record);
    if (held < 0)
        return -held;
    scm_service_status now;
    status_of(held, has_record, &r, &now);
    if (status != nullptr)
        *status = now;
    if (now.currentState == SCM_STATE_STOPPED)
        return SCM_ERR_NOT_ACTIVE;
    if (!has_record || r.pid == 0 || (now.controlsAccepted & SCM_ACCEPT_STOP) == 0)
        return SCM_ERR_CANNOT_ACCEPT;
    /* the lock is held, so the process that wrote its id lives */
    if (kill((pid_t)r.pid, SIGTERM) != 0)
        return errno == ESRCH ? SCM_ERR_NOT_ACTIVE : scm_errno_result(errno);
    return SCM_OK;
}

/* A user-defined control, queued to the service's process. */
static int user_control(scm_handle *service, uint32_t control, scm_service_status *status)
{
    if (service->remote)
        return scm_remote_request(scm_request_of_control(control), service->name, status);
    if (service->builtin)
        return SCM_ERR_INVALID_CONTROL;
    char unit[SCM_MAX_UNIT];
    int rc = scm_service_unit(service, unit);
    if (rc != SCM_OK)
        return rc;
    scm_service_status now;
    uint32_t pid = 0;
    if (unit[0] != 0) {
        rc = scm_unit_main_pid(unit, &now, &pid);
        if (rc != SCM_OK)
            return rc;
    } else {
        scm_lock_record r;
        bool has_record = false;
        int held = scm_probe_service(service->name, &r, &has_record);
        if (held < 0)
            return -held;
        status_of(held, has_record, &r, &now);
        pid = held && has_record ? r.pid : 0;
    }
    if (status != nullptr)
        *status = now;
    if (now.currentState == SCM_STATE_STOPPED)
        return SCM_ERR_NOT_ACTIVE;
    if (now.currentState == SCM_STATE_STOP_PENDING || pid == 0)
        return SCM_ERR_CANNOT_ACCEPT;
    union sigval value;
    value.sival_int = (int)control;
    if (sigqueue((pid_t)pid, scm_control_signal(), value) != 0)
        return errno == ESRCH ? SCM_ERR_NOT_ACTIVE : scm_errno_result(errno);
    return SCM_OK;
}

int scm_control_service(scm_handle *service, uint32_t control, scm_service_status *status)
{
    scm_set_reason(nullptr);
    if (!valid_service(service))
        return SCM_ERR_INVALID_HANDLE;
    if (control == SCM_CONTROL_STOP) {
        if ((service->access & SCM_SERVICE_STOP) == 0)
            return SCM_ERR_ACCESS_DENIED;
        return stop_service(service, status);
    }
    if (control == SCM_CONTROL_INTERROGATE) {
        if ((service->access & SCM_SERVICE_INTERROGATE) == 0)
            return SCM_ERR_ACCESS_DENIED;
        scm_service_status now;
        scm_handle probe = *service;
        probe.access |= SCM_SERVICE_QUERY_STATUS;
        int rc = scm_query_status(&probe, &now);
        if (rc != SCM_OK)
            return rc;
        if (status != nullptr)
            *status = now;
        return now.currentState == SCM_STATE_STOPPED ? SCM_ERR_NOT_ACTIVE : SCM_OK;
    }
    if (control >= SCM_CONTROL_USER_FIRST && control <= SCM_CONTROL_USER_LAST) {
        if ((service->access & SCM_SERVICE_USER_CONTROL) == 0)
            return SCM_ERR_ACCESS_DENIED;
        return user_control(service, control, status);
    }
    return SCM_ERR_INVALID_CONTROL;
}
