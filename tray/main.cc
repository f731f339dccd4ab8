/*
 * main.cc - tellurix, the tray manager: picks the Qt backend of the window
 * framework and runs the tray.  SIGTERM and SIGINT (a logout, a Ctrl-C) end
 * it as the close command does: its loop ends, then the monitor threads,
 * then the rest.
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

int main(int argc, char **argv)
{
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

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int sig = 0;
        if (sigwait(&stops, &sig) == 0)
            ui_quit();
    }).detach();

    if (ui_qt_install(&argc, argv) != 0) {
        fprintf(stderr, "tellurix: the tray cannot start: there is no display to show it on\n");
        return 1;
    }
    return TrayMain(arguments);
}
