/*
 * main.cc - entry of the gateway service program, kivsvc.
 *
 * Without arguments it runs under the service manager as Tellurixsvc
 * (dispatch name KIV-Configuration-Server): SIGTERM is its stop control.
 * "--help" or "-h" prints the usage and exits with 0, another argument
 * that begins with "-" the usage on standard error, exiting with 2.  With
 * any other argument it runs as a console program: start-up, then the accept
 * loop on this thread; SIGTERM or SIGINT runs the stop sequence and
 * ends the process with status 0, and a user-defined control that the
 * service manager queues (under systemd the unit runs the console) goes to
 * the control handler as under the dispatcher.  A console start-up that fails ends the
 * process with the start-up code as its exit status.  A second gateway
 * service of the same service manager (KIV_SCM_DIR) ends at once with
 * status 1, before it touches the driver; so does one that cannot take the
 * instance lock (not root), which cannot tell whether another runs.
 */
#include "common/logger.h"
#include "platform/scm/scm.h"
#include "service/kivsvc.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace
{

/* Ends the process without running static destructors: serving and worker
 * threads are still running and use the library and the log. */
[[noreturn]] void EndProcess(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

/* The console run's controls: SIGTERM and SIGINT stop it, the control
 * signal carries user-defined ones; taken on a thread of their own
 * (blocked everywhere else), which runs the handler. */
void ConsoleSignals(sigset_t set)
{
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        uint32_t control =
            sig > 0 ? scm_user_control_of(sig, info.si_code, info.si_value.sival_int) : 0;
        if (control != 0)
            ServiceCtrlHandler(control);
    }
    ServiceCtrlHandler(SCM_CONTROL_STOP);
    EndProcess(0);
}

int RunConsole()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, scm_control_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(ConsoleSignals, set).detach();

    int code = StartGateway();
    if (code != 0)
        EndProcess(code);
    RegisterRequestCallbacks();
    while (kiv_soap_srv_main() != 0) {
    }
    LogPrintf(LOG_SERVICE, "Tellurix service stopped");
    StopGateway();
    EndProcess(0);
}

const char kUsage[] =
    "usage: kivsvc [--help | -h | ARGUMENT...]\n"
    "\n"
    "The gateway service.  Without arguments it runs under the service manager\n"
    "as the service " KIV_SERVICE_NAME " (dispatch name " KIV_DISPATCH_NAME ").\n"
    "With arguments (kivsvc console) it runs in the console: start-up, then\n"
    "it serves the configuration server's requests until SIGTERM or SIGINT stops\n"
    "it; a start-up that fails ends it with the start-up code as exit status.\n"
    "An argument that begins with - is an option: one but these is refused\n"
    "(exit status 2).\n"
    "\n"
    "Its settings are the values of the registry key " KIV_REGISTRY_KEY "\n"
    "(the store's root: KIV_REGISTRY_DIR, else /var/lib/tellurix/registry); its\n"
    "messages go to the log channel File3 of the key's Logs subkey.\n"
    "\n"
    "  -h, --help  print this text and exit\n";

} // namespace

int main(int argc, char **argv)
{
    /* a control queued before the run below takes it waits for it (the
     * signal's default action would end the process) */
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, scm_control_signal());
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (argv[i][0] == '-') {
            fprintf(stderr, "kivsvc: unknown option %s\n", argv[i]);
            fputs(kUsage, stderr);
            return 2;
        }
    }
    /* one gateway per service manager: a second one ends here, before it
     * touches the driver's configuration or the ports */
    uint32_t other = 0;
    int held = scm_hold_instance("kivsvc", &other);
    if (held == SCM_ERR_ALREADY_RUNNING) {
        fprintf(stderr, "kivsvc: the gateway service runs already (process %u); not started\n",
                (unsigned)other);
        EndProcess(1);
    }
    if (held != SCM_OK) {
        /* not knowing is no licence: whoever may not take the lock (a
         * member of the operator group, not root) cannot tell whether a
         * gateway runs, and must not configure the driver under it */
        fprintf(
            stderr,
            "kivsvc: cannot take the gateway service's instance lock %s/kivsvc.instance (%s%s%s),"
            " so whether one runs already is unknown; not started%s\n",
            scm_state_dir(), scm_strerror(held), held == SCM_ERR_IO ? " " : "",
            held == SCM_ERR_IO ? strerror(scm_os_error()) : "",
            geteuid() != 0 ? " (the gateway service runs as root)" : "");
        EndProcess(1);
    }
    if (argc > 1)
        return RunConsole();
    static const scm_table_entry table[] = {{KIV_DISPATCH_NAME, ServiceMain}, {nullptr, nullptr}};
    int rc = scm_start_dispatcher(table);
    if (rc == SCM_ERR_NOT_UNDER_MANAGER)
        fprintf(stderr, "kivsvc: not started by the service manager; give an argument to run "
                        "in the console\n");
    EndProcess(rc == SCM_OK ? 0 : 1);
}
