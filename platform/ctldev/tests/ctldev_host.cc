/*
 * ctldev_host.cc - a driver host for tests of the user-mode side.
 *
 * Brings the driver core up over the in-memory network backend (no adapter
 * is bound), serves the control device at the path of the setting with the
 * driver's dispatch routine, prints "ready" once it accepts requests, and
 * runs until SIGTERM or SIGINT.  Each "--iface NAME" argument puts an
 * interface entry (internal, binding 1000, 1001, ...) into Iftab, so that
 * tests have adapters to read and configure.
 */
#include "driver/control.h"
#include "driver/packet.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/ctldev/ctldev.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace
{

int add_iface(uint32_t binding, const char *name)
{
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    snprintf(e.short_name, sizeof e.short_name, "%s", name);
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    return ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e);
}

} // namespace

int main(int argc, char **argv)
{
    /* every thread started below inherits the mask; the signals are taken
     * by sigwait alone */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0) {
        fprintf(stderr, "olvane_ctlhost: the driver core did not start\n");
        return 1;
    }
    ovdrv_control_init();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--iface") == 0 && i + 1 < argc) {
            i++;
            if (add_iface(1000 + (uint32_t)i, argv[i]) != 0)
                return 1;
        } else {
            fprintf(stderr, "usage: olvane_ctlhost [--iface NAME]...\n");
            return 2;
        }
    }
    ctldev_server *server = nullptr;
    if (ctldev_server_start(nullptr, OvProtocolDispatch, nullptr, &server) != 0) {
        fprintf(stderr, "olvane_ctlhost: cannot serve %s: %s\n", ctldev_path(), strerror(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    ctldev_server_stop(server);
    ovdrv_fini();
    ovdrv_pools_fini();
    return 0;
}
