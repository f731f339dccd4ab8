/*
 * systemd.cc - services that are systemd units: where systemd is the init,
 * a service whose key names a unit (the value "Unit") is that unit, so that
 * one supervisor runs it.  Its status is the unit's, a start starts the
 * unit and a stop stops it (systemctl), and its start type is the unit's
 * enablement.  Elsewhere the key's unit is ignored and the service is
 * spawned as any other.
 *
 * Programs that the manager spawns itself get a scope of their own under
 * systemd (systemd-run --scope), so that they do not share the control group
 * of their starter and live on when it ends or restarts.
 *
 * systemctl is run with posix_spawn (the callers are multi-threaded) and
 * its output read through a pipe; KIV_SCM_SYSTEMCTL names another program
 * (and then systemd counts as the init), for tests.
 */
#include "platform/scm/scm_internal.h"
#include "platform/registry/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#define SCM_SYSTEMCTL_DEFAULT "/bin/systemctl"
#define SCM_SYSTEMD_RUN_DEFAULT "/usr/bin/systemd-run"
#define SCM_SHOW_OUTPUT 4096

namespace
{

const char *systemctl_path()
{
    const char *p = getenv("KIV_SCM_SYSTEMCTL");
    return p != nullptr && p[0] != 0 ? p : SCM_SYSTEMCTL_DEFAULT;
}

/* A unit name as systemd takes it: letters, digits and ":-_.\@", ending in
 * ".service", no leading '-' (it would read as an option). */
bool valid_unit(const char *unit, size_t size)
{
    size_t len = strnlen(unit, size);
    if (len == 0 || len >= size || len > 255 || unit[0] == '-' || len <= 8 ||
        strcmp(unit + len - 8, ".service") != 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)unit[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr(":-_.\\@", c) != nullptr))
            return false;
    }
    return true;
}

/* systemctl's messages (the file errfd) as the reason: the text after
 * "Failed to <verb> <unit>: ", which our own texts say already, or all of
 * it. */
void take_reason(int errfd)
{
    char text[SCM_MAX_REASON * 2];
    ssize_t n = pread(errfd, text, sizeof text - 1, 0);
    text[n > 0 ? n : 0] = 0;
    const char *p = text;
    const char *colon = strstr(text, ": ");
    const char *end = strchr(text, '\n');
    if (strncmp(text, "Failed to ", 10) == 0 && colon != nullptr && (end == nullptr || colon < end))
        p = colon + 2;
    scm_set_reason(p);
}

/* Runs systemctl with args (null-terminated, after the program's name);
 * its exit status, or -1 when it could not run.  Standard output up to
 * size - 1 bytes into out (may be null); standard error, when it failed,
 * is the calling thread's reason (scm_reason), which it clears else. */
int run_systemctl(const char *const *args, char *out, size_t size)
{
    scm_set_reason(nullptr);
    const char *argv[16];
    size_t n = 0;
    argv[n++] = systemctl_path();
    for (size_t i = 0; args[i] != nullptr && n < 15; i++)
        argv[n++] = args[i];
    argv[n] = nullptr;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    /* its messages into a file of memory: read once it has ended, so
     * that neither of two pipes can fill while we read the other */
    int errfd = memfd_create("systemctl-errors", MFD_CLOEXEC);
    if (errfd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errfd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        if (errfd >= 0)
            close(errfd);
        errno = rc;
        return -1;
    }
    size_t used = 0;
    char sink[512];
    for (;;) {
        char *dst = out != nullptr && used + 1 < size ? out + used : sink;
        size_t room = out != nullptr && used + 1 < size ? size - 1 - used : sizeof sink;
        ssize_t k = read(pipefd[0], dst, room);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        if (dst != sink)
            used += (size_t)k;
    }
    if (out != nullptr && size > 0)
        out[used] = 0;
    close(pipefd[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            if (errfd >= 0)
                close(errfd);
            return -1;
        }
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (errfd >= 0) {
        if (result != 0)
            take_reason(errfd);
        close(errfd);
    }
    return result;
}

/* The value of "name=" in systemctl show's output, into value. */
bool show_field(const char *text, const char *name, char *value, size_t size)
{
    size_t len = strlen(name);
    for (const char *line = text; *line != 0;) {
        const char *end = strchr(line, '\n');
        size_t n = end != nullptr ? (size_t)(end - line) : strlen(line);
        if (n > len && strncmp(line, name, len) == 0 && line[len] == '=') {
            size_t v = n - len - 1;
            if (v >= size)
                v = size - 1;
            memcpy(value, line + len + 1, v);
            value[v] = 0;
            return true;
        }
        if (end == nullptr)
            break;
        line = end + 1;
    }
    value[0] = 0;
    return false;
}

} // namespace

bool scm_systemd_is_init()
{
    const char *p = getenv("KIV_SCM_SYSTEMCTL");
    if (p != nullptr && p[0] != 0)
        return true;
    struct stat st;
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

int scm_read_unit(const char *keyPath, char *unit, size_t size)
{
    unit[0] = 0;
    if (!scm_systemd_is_init())
        return SCM_OK;
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, keyPath, KR_READ, &key);
    if (rc == KR_ERR_NOT_FOUND)
        return SCM_OK;
    if (rc != KR_OK)
        return rc == KR_ERR_ACCESS_DENIED ? SCM_ERR_ACCESS_DENIED : SCM_ERR_BAD_CONFIG;
    char buf[SCM_MAX_UNIT];
    uint32_t type = 0, n = sizeof buf;
    rc = kr_query_value(key, "Unit", &type, buf, &n);
    kr_close_key(key);
    if (rc == KR_ERR_NOT_FOUND)
        return SCM_OK;
    if (rc != KR_OK || type != KR_SZ || n == 0 || n > sizeof buf || buf[n - 1] != 0 ||
        !valid_unit(buf, sizeof buf) || size < n)
        return SCM_ERR_BAD_CONFIG;
    memcpy(unit, buf, n);
    return SCM_OK;
}

int scm_unit_status(const char *unit, scm_service_status *status)
{
    return scm_unit_main_pid(unit, status, nullptr);
}

int scm_unit_main_pid(const char *unit, scm_service_status *status, uint32_t *pid)
{
    const char *args[] = {"show",
                          "--property=LoadState,ActiveState,SubState,Result,"
                          "ExecMainStatus,MainPID",
                          "--", unit, nullptr};
    char out[SCM_SHOW_OUTPUT];
    int rc = run_systemctl(args, out, sizeof out);
    if (rc != 0)
        return scm_io_error(rc < 0 ? errno : EPROTO);
    char load[64], active[64], sub[64], result[64], code[32], main[32];
    show_field(out, "MainPID", main, sizeof main);
    if (pid != nullptr) {
        long n = strtol(main, nullptr, 10);
        *pid = n > 0 && n < INT32_MAX ? (uint32_t)n : 0;
    }
    show_field(out, "LoadState", load, sizeof load);
    show_field(out, "ActiveState", active, sizeof active);
    show_field(out, "SubState", sub, sizeof sub);
    show_field(out, "Result", result, sizeof result);
    show_field(out, "ExecMainStatus", code, sizeof code);
    if (strcmp(load, "not-found") == 0 || strcmp(load, "bad-setting") == 0 ||
        strcmp(load, "error") == 0)
        return SCM_ERR_BAD_CONFIG;
    memset(status, 0, sizeof *status);
    status->serviceType = SCM_SERVICE_OWN_PROCESS;
    if (strcmp(active, "active") == 0 || strcmp(active, "reloading") == 0) {
        status->currentState = SCM_STATE_RUNNING;
        status->controlsAccepted = SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN;
    } else if (strcmp(active, "activating") == 0) {
        /* starting, or waiting to be restarted: systemd stops either */
        status->currentState = SCM_STATE_START_PENDING;
        status->controlsAccepted = SCM_ACCEPT_STOP | SCM_ACCEPT_SHUTDOWN;
    } else if (strcmp(active, "deactivating") == 0) {
        status->currentState = SCM_STATE_STOP_PENDING;
    } else if (strcmp(active, "inactive") == 0 || strcmp(active, "failed") == 0) {
        status->currentState = SCM_STATE_STOPPED;
        long exit = strtol(code, nullptr, 10);
        if (strcmp(result, "exit-code") == 0 && exit > 0) {
            status->win32ExitCode = SCM_ERR_SERVICE_SPECIFIC;
            status->serviceExitCode = (uint32_t)exit;
        } else if (strcmp(result, "success") != 0 && result[0] != 0) {
            status->win32ExitCode = SCM_ERR_PROCESS_ABORTED;
        }
    } else {
        return scm_io_error(EPROTO);
    }
    (void)sub;
    return SCM_OK;
}

namespace
{

int start_unit(const char *unit, bool wait)
{
    scm_service_status now;
    int rc = scm_unit_status(unit, &now);
    if (rc != SCM_OK)
        return rc;
    if (now.currentState == SCM_STATE_RUNNING || now.currentState == SCM_STATE_START_PENDING)
        return SCM_ERR_ALREADY_RUNNING;
    const char *waiting[] = {"start", "--", unit, nullptr};
    const char *queued[] = {"start", "--no-block", "--", unit, nullptr};
    rc = run_systemctl(wait ? waiting : queued, nullptr, 0);
    if (rc < 0)
        return scm_io_error(errno);
    return rc == 0 ? SCM_OK : SCM_ERR_SERVICE_SPECIFIC;
}

} // namespace

int scm_unit_start(const char *unit)
{
    return start_unit(unit, true);
}

int scm_unit_stop(const char *unit, scm_service_status *status)
{
    scm_service_status now;
    int rc = scm_unit_status(unit, &now);
    if (rc != SCM_OK)
        return rc;
    if (status != nullptr)
        *status = now;
    if (now.currentState == SCM_STATE_STOPPED)
        return SCM_ERR_NOT_ACTIVE;
    if ((now.controlsAccepted & SCM_ACCEPT_STOP) == 0)
        return SCM_ERR_CANNOT_ACCEPT;
    /* the stop control is sent; the unit stops as the service's stop
     * sequence ends, which its status shows */
    const char *args[] = {"stop", "--no-block", "--", unit, nullptr};
    rc = run_systemctl(args, nullptr, 0);
    if (rc < 0)
        return scm_io_error(errno);
    return rc == 0 ? SCM_OK : SCM_ERR_CANNOT_ACCEPT;
}

int scm_unit_set_start_type(const char *unit, uint32_t startType)
{
    const char *args[] = {startType == SCM_START_AUTO ? "enable" : "disable", "--quiet", "--", unit,
                          nullptr};
    int rc = run_systemctl(args, nullptr, 0);
    if (rc < 0)
        return scm_io_error(errno);
    return rc == 0 ? SCM_OK : scm_io_error(EPROTO);
}

int scm_apply_start_types()
{
    if (!scm_systemd_is_init())
        return SCM_OK;
    kr_key *services = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, SCM_SERVICES_KEY, KR_READ, &services);
    if (rc == KR_ERR_NOT_FOUND)
        return SCM_OK;
    if (rc != KR_OK)
        return SCM_ERR_ACCESS_DENIED;
    int result = SCM_OK;
    char name[SCM_MAX_NAME + 1];
    for (uint32_t i = 0; kr_enum_key(services, i, name, sizeof name) == KR_OK; i++) {
        char path[SCM_MAX_NAME + 64], unit[SCM_MAX_UNIT];
        snprintf(path, sizeof path, "%s\\%s", SCM_SERVICES_KEY, name);
        if (scm_read_unit(path, unit, sizeof unit) != SCM_OK || unit[0] == 0)
            continue;
        scm_handle h;
        memset(&h, 0, sizeof h);
        snprintf(h.name, sizeof h.name, "%s", name);
        scm_service_config config;
        if (scm_read_config(&h, &config) != SCM_OK)
            continue;
        uint32_t type = config.startType == SCM_START_AUTO ? SCM_START_AUTO : SCM_START_DEMAND;
        rc = scm_unit_set_start_type(unit, type);
        if (rc == SCM_OK && type == SCM_START_AUTO) {
            /* queued: the caller (kivscmd at boot) goes on at once */
            rc = start_unit(unit, false);
            if (rc == SCM_ERR_ALREADY_RUNNING)
                rc = SCM_OK;
        }
        if (rc != SCM_OK)
            result = rc;
    }
    kr_close_key(services);
    return result;
}

const char *scm_systemd_run_path()
{
    const char *p = getenv("KIV_SCM_SYSTEMD_RUN");
    if (p != nullptr && p[0] != 0)
        return p;
    /* the system manager makes scopes for root; another starter's
     * programs stay in its own group */
    if (geteuid() != 0 || !scm_systemd_is_init() || access(SCM_SYSTEMD_RUN_DEFAULT, X_OK) != 0)
        return nullptr;
    return SCM_SYSTEMD_RUN_DEFAULT;
}
