/*
 * dhcp_driver_host.cc - a driver host for the DHCP server management's
 * tests: the driver core over the in-memory network backend, serving the
 * control device at the path of the setting, with interface entries that
 * carry addresses (the adapters' addresses normally come from the IP
 * stack's notifications, which this host has none of).
 *
 *   dhcp_driver_host [--iface NAME=A.B.C.D/N | --external NAME=A.B.C.D/N]...
 *
 * Entries go into Iftab with the bindings 1001, 1002, ... in argument
 * order, which is also the order in which the driver lists them (the table
 * hashes the binding into 32 buckets) for up to 22 entries;
 * SIGUSR1 writes the driver's hello request ("Sending hello to update
 * servers") into its log ring, SIGUSR2 "New adapter detected: lan9", as the
 * accounting and adapter discovery would;
 * --iface makes an internal one, --external an external one, and an
 * address of 0.0.0.0/0 leaves it without an address.  Prints "ready" once
 * it accepts requests and runs until SIGTERM or SIGINT; it then ends with
 * status 0 when the driver filters packets, 4 when the filtering was
 * switched off (OVDRV_CTL_BYPASS).
 */
#include "driver/control.h"
#include "driver/log.h"
#include "driver/packet.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/ctldev/ctldev.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* NAME=A.B.C.D/N into an entry; -1 when malformed. */
int parse_iface(const char *arg, uint32_t binding, uint32_t external, ovdrv_iftab_entry *e)
{
    const char *eq = strchr(arg, '=');
    const char *slash = eq ? strchr(eq, '/') : nullptr;
    if (eq == nullptr || slash == nullptr || eq == arg ||
        (size_t)(eq - arg) >= sizeof e->short_name)
        return -1;
    char text[16];
    size_t len = (size_t)(slash - eq - 1);
    if (len >= sizeof text)
        return -1;
    memcpy(text, eq + 1, len);
    text[len] = 0;
    struct in_addr a;
    char *end;
    long prefix = strtol(slash + 1, &end, 10);
    if (inet_pton(AF_INET, text, &a) != 1 || *end != 0 || prefix < 0 || prefix > 32)
        return -1;
    memset(e, 0, sizeof *e);
    e->binding = binding;
    e->external = external;
    memcpy(e->short_name, arg, (size_t)(eq - arg));
    e->ip = a.s_addr;
    e->netmask = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
    e->mac[0] = 0x02;
    e->mac[5] = (uint8_t)binding;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0) {
        fprintf(stderr, "dhcp_driver_host: the driver core did not start\n");
        return 1;
    }
    ovdrv_control_init();
    uint32_t binding = 1000;
    for (int i = 1; i < argc; i++) {
        bool internal = strcmp(argv[i], "--iface") == 0;
        if ((!internal && strcmp(argv[i], "--external") != 0) || i + 1 >= argc) {
            fprintf(stderr, "usage: dhcp_driver_host [--iface|--external NAME=IP/N]...\n");
            return 2;
        }
        ovdrv_iftab_entry e;
        if (parse_iface(argv[++i], ++binding, internal ? 0 : 1, &e) != 0) {
            fprintf(stderr, "dhcp_driver_host: bad interface %s\n", argv[i]);
            return 2;
        }
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        if (ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e) != 0)
            return 1;
    }
    ctldev_server *server = nullptr;
    if (ctldev_server_start(nullptr, OvProtocolDispatch, nullptr, &server) != 0) {
        fprintf(stderr, "dhcp_driver_host: cannot serve %s: %s\n", ctldev_path(), strerror(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);

    int sig = 0;
    for (;;) {
        sigwait(&stop_signals, &sig);
        if (sig == SIGUSR1)
            ovdrv_log("Sending hello to update servers");
        else if (sig == SIGUSR2)
            ovdrv_log("New adapter detected: lan9");
        else
            break;
    }
    ctldev_server_stop(server);
    int filtering = ovdrv_filter_enabled.load() != 0;
    ovdrv_fini();
    ovdrv_pools_fini();
    return filtering ? 0 : 4;
}
