/*
 * scm_test_service.cc - a small service program for the tests of the
 * service control manager and of the common library's service control.
 *
 * It runs under the dispatcher, reports RUNNING (accepting STOP) and waits
 * for its control handler; then it reports STOPPED.  What it sees goes, one
 * line at a time, to the file named by KIV_TEST_SERVICE_MARKER:
 *   "fds <n> <n> ..."     its open descriptors when it starts
 *   "running <pid> <name>" once RUNNING is reported
 *   "control <c> <thread>" for each control, thread "other" when the
 *                          handler runs on a thread other than the service
 *                          main's
 *   "dispatcher <rc>"      when the dispatcher returns
 * KIV_TEST_SERVICE_MODE changes what it does: "fail" reports STOPPED with
 * the service-specific code 7 at once; "child" starts a long-running child
 * process (that must not keep the service's lock); "silent" never calls
 * the dispatcher and waits to be killed.
 */
#include "platform/scm/scm.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace
{

std::mutex lock;
std::condition_variable changed;
bool stop_requested;
pthread_t main_tid;
uint32_t status_handle;

void marker(const std::string &line)
{
    const char *path = getenv("KIV_TEST_SERVICE_MARKER");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t n = write(fd, l.data(), l.size());
    (void)n;
    close(fd);
}

void report(uint32_t state, uint32_t win32, uint32_t specific)
{
    scm_service_status st;
    memset(&st, 0, sizeof st);
    st.serviceType = SCM_SERVICE_OWN_PROCESS;
    st.currentState = state;
    st.controlsAccepted = state == SCM_STATE_RUNNING ? SCM_ACCEPT_STOP : 0;
    st.win32ExitCode = win32;
    st.serviceExitCode = specific;
    scm_set_status(status_handle, &st);
}

void handler(uint32_t control)
{
    bool other = !pthread_equal(pthread_self(), main_tid);
    marker("control " + std::to_string(control) + (other ? " other" : " main"));
    if (control != SCM_CONTROL_STOP && control != SCM_CONTROL_SHUTDOWN)
        return; /* a user-defined control is only noted */
    std::lock_guard<std::mutex> g(lock);
    stop_requested = true;
    changed.notify_all();
}

void start_child()
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "exec sleep 1000", (char *)nullptr);
        _exit(127);
    }
    marker("child " + std::to_string(pid));
}

void service_main(int argc, char **argv)
{
    main_tid = pthread_self();
    status_handle = scm_register_handler(argc > 0 ? argv[0] : "", handler);
    if (status_handle == 0)
        return;
    const char *mode = getenv("KIV_TEST_SERVICE_MODE");
    if (mode != nullptr && strcmp(mode, "fail") == 0) {
        report(SCM_STATE_STOPPED, SCM_ERR_SERVICE_SPECIFIC, 7);
        return;
    }
    if (mode != nullptr && strcmp(mode, "child") == 0)
        start_child();
    /* the marker first: a test that sees the service running finds its pid */
    marker("running " + std::to_string(getpid()) + " " + (argc > 0 ? argv[0] : ""));
    report(SCM_STATE_RUNNING, 0, 0);
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [] { return stop_requested; });
    report(SCM_STATE_STOPPED, 0, 0);
}

std::string open_fds()
{
    std::string list = "fds";
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return list;
    int own = dirfd(d);
    struct dirent *e;
    while ((e = readdir(d)) != nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) != own)
            list += std::string(" ") + e->d_name;
    closedir(d);
    return list;
}

} // namespace

int main()
{
    marker(open_fds());
    const char *mode = getenv("KIV_TEST_SERVICE_MODE");
    if (mode != nullptr && strcmp(mode, "silent") == 0) {
        marker("silent " + std::to_string(getpid()));
        for (;;)
            pause();
    }
    scm_table_entry table[] = {{"KivTestService", service_main}, {nullptr, nullptr}};
    int rc = scm_start_dispatcher(table);
    marker("dispatcher " + std::to_string(rc));
    return rc == SCM_OK ? 0 : 3;
}
