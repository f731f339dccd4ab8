/*
 * main.cc - tellurix, the tray manager: reads its command line, picks the
 * Qt backend of the window framework and runs the tray.  SIGTERM and
 * SIGINT (a logout, a Ctrl-C) end it as the close command does, whatever
 * it shows (a message box, a menu, a dialog: each is closed): its loop
 * ends, then the monitor threads, then the rest.
 */
#include "tray/tray.h"

#include "platform/ui/ui_qt.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <libgen.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

static char resource_dir[PATH_MAX];

static const char kUsage[] =
    "usage: tellurix [s | p | n | --help | -h]\n"
    "\n"
    "The tray manager of the gateway.  The first letter of the first argument\n"
    "picks the mode:\n"
    "  (none, or another letter)  the tray in the notification area\n"
    "  s           start a kept copy (\"tellurix p\") that makes every later\n"
    "              start of this user in this network namespace a second\n"
    "              instance; prints its process id and ends\n"
    "  p           the kept copy itself: idles until it is ended\n"
    "  n           only the choice of the client-side adapter\n"
    "  -h, --help  print this text and exit\n"
    "\n"
    "Its settings are the registry key SOFTWARE\\Tellurix\\1.4 (the store's\n"
    "root: KIV_REGISTRY_DIR, else /var/lib/tellurix/registry).\n";

/* 0 to run with these arguments, else the exit status after the usage was
 * printed (0 for --help, 2 for an option it does not know). */
static int ReadCommandLine(int argc, char **argv, bool *done)
{
    *done = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            *done = true;
            return 0;
        }
        if (argv[i][0] == '-') {
            fprintf(stderr, "tellurix: unknown option %s\n", argv[i]);
            fputs(kUsage, stderr);
            *done = true;
            return 2;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    bool done;
    int status = ReadCommandLine(argc, argv, &done);
    if (done)
        return status;
    const char *arguments = argc > 1 ? argv[1] : "";
    if (arguments[0] == 's' || arguments[0] == 'p')
        return TrayMain(arguments);

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        snprintf(resource_dir, sizeof resource_dir, "%s", dirname(self));
        TrayHooks.resourceDir = resource_dir;
    }

    /* blocked from here on, so that one that comes before the thread
     * below waits for it */
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    if (ui_qt_install(&argc, argv) != 0) {
        fprintf(stderr, "tellurix: the tray cannot start: there is no display to show it on\n");
        return 1;
    }
    /* every signal ends what is shown then: a modal box of the start-up
     * runs a loop of its own, and one shown after a first signal too */
    std::thread([stops] {
        for (;;) {
            int sig = 0;
            if (sigwait(&stops, &sig) == 0)
                ui_quit();
        }
    }).detach();
    return TrayMain(arguments);
}
