/*
 * main.cc - olvaned, the driver host: the packet filter driver loaded in a
 * user-mode process over the Linux backend of the network-driver interface.
 *
 * It writes the registry values that describe its adapters, loads the
 * driver, binds every configured interface (each gets an upper device, a
 * veth pair's end, that the IP stack uses in its place), serves the control device through the
 * driver, and on SIGTERM or SIGINT unbinds every adapter and unloads the
 * driver.  SIGUSR1 writes a line with the translations in use.  The
 * driver's event-log texts go to the log file.  The driver's state is
 * written to the state file every second and at the stop, and read back
 * before the adapters are bound (state.h).
 *
 * Every thread the process starts inherits a mask that blocks the stop
 * signals and SIGUSR1; the main thread alone takes them, with sigwait.
 */
#include "driver/binding.h"
#include "driver/log.h"
#include "driver/olvaned/fastpath_host.h"
#include "driver/nat.h"
#include "driver/olvaned/host_config.h"
#include "driver/olvaned/state.h"
#include "driver/paths.h"
#include "platform/ctldev/ctldev.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_linux.h"
#include "platform/tdi/tdi.h"
#include "platform/tdi/tdi_linux.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const char kDefaultLog[] = "/var/log/olvane-events.log";

host_config config;
int driver_object; /* the driver keeps its address only */

/* A line of the host's own in the log file (and on stderr in the
 * foreground). */
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (config.foreground)
        fprintf(stderr, "olvaned: %s\n", text);
    const char *path = config.log_file.c_str();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char line[600];
    int n = snprintf(line, sizeof line, "%s olvaned: %s\n", stamp, text);
    if (n > 0 && write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1) < 0)
        fprintf(stderr, "olvaned: cannot write %s\n", path);
    close(fd);
}

/* Detaches from the terminal.  The parent waits for the child to say it
 * is ready (one byte on a pipe) and exits 0, or 1 when it failed. */
int daemonize(int *ready_fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        close(fds[1]);
        char c = 0;
        ssize_t n = read(fds[0], &c, 1);
        _exit(n == 1 && c == 'R' ? 0 : 1);
    }
    close(fds[0]);
    setsid();
    if (chdir("/") != 0)
        return -1;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    *ready_fd = fds[1];
    return 0;
}

void tell_parent(int ready_fd, bool ok)
{
    if (ready_fd < 0)
        return;
    char c = ok ? 'R' : 'F';
    if (write(ready_fd, &c, 1) < 0)
        say("cannot report readiness: %s", strerror(errno));
    close(ready_fd);
}

void write_pid_file()
{
    if (config.pid_file.empty())
        return;
    FILE *f = fopen(config.pid_file.c_str(), "w");
    if (!f) {
        say("cannot write %s: %s", config.pid_file.c_str(), strerror(errno));
        return;
    }
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
}

/* Whether the interface exists in the lower namespace (path, or "" for
 * ours); looked at from a thread of its own, which alone enters it. */
bool lower_exists(const std::string &netns, const std::string &name)
{
    bool found = false;
    std::thread look([&] {
        if (!netns.empty()) {
            int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
            if (!entered)
                return;
        }
        found = if_nametoindex(name.c_str()) != 0;
    });
    look.join();
    return found;
}

/* Leaves out the bindings whose lower interface does not exist: nothing is
 * written to the registry for a binding that cannot bind. */
void drop_missing_interfaces()
{
    std::vector<host_binding> kept;
    for (const host_binding &b : config.bindings) {
        if (lower_exists(config.lower_netns, b.lower))
            kept.push_back(b);
        else
            say("%s: no such interface, not bound", b.lower.c_str());
    }
    config.bindings.swap(kept);
}

/* The saved state back into the driver, before any adapter is bound. */
void restore_state()
{
    std::vector<std::string> names;
    for (const host_binding &b : config.bindings)
        names.push_back(b.short_name);
    char text[600];
    state_load(config.state_file.c_str(), names, text, sizeof text);
    say("%s", text);
}

/* Writes the state file; a failure is said once, until a write succeeds. */
void save_state()
{
    static bool failing = false;
    char error[400];
    if (state_save(config.state_file.c_str(), error, sizeof error) != 0) {
        if (!failing)
            say("state not saved: %s", error);
        failing = true;
        return;
    }
    if (failing)
        say("state saved again in %s", config.state_file.c_str());
    failing = false;
}

int start(void)
{
    char error[256];
    if (ndl_set_lower_namespace(config.lower_netns.empty() ? nullptr
                                                           : config.lower_netns.c_str()) != 0) {
        say("cannot use the namespace %s", config.lower_netns.c_str());
        return -1;
    }
    const size_t configured = config.bindings.size();
    host_name_bindings(&config); /* names from the positions on the command line */
    drop_missing_interfaces();
    if (config.bindings.empty()) {
        say("0 of %zu adapters bound", configured);
        return -1;
    }
    if (host_write_registry(config, error, sizeof error) != 0) {
        say("%s", error);
        host_remove_registry(config);
        return -1;
    }
    if (config.receive_queues && ndl_set_receive_queues(config.receive_queues) != 0)
        return -1;
    if (config.workers && ndl_set_workers(config.workers) != 0)
        return -1;
    for (const host_binding &b : config.bindings) {
        ndl_adapter_config a = {b.lower.c_str(), b.tap.c_str(), b.device.c_str(), b.section.c_str(),
                                b.upper.c_str()};
        if (ndl_add_adapter(&a) != 0) {
            host_remove_registry(config);
            return -1;
        }
        std::string tcpip = std::string(TDI_DEVICE_PREFIX) + b.guid;
        tdi_linux_watch(b.tap.c_str(), tcpip.c_str());
    }
    if (tdi_linux_start() != 0)
        say("address notifications are not available");
    if (!config.control_path.empty())
        ovdrv_set_control_path(config.control_path.c_str());
    /* before any adapter is bound; the share outlives the core's start */
    if (config.nat_client_ports && ovdrv_nat_set_client_limit(config.nat_client_ports) != 0) {
        say("--nat-client-ports %u: refused", config.nat_client_ports);
        return -1;
    }
    uint32_t status = DriverEntry(&driver_object, "SYSTEM\\CurrentControlSet\\Services\\Olvane");
    if (status != OVDRV_STATUS_SUCCESS) {
        say("the driver did not load (0x%x)", status);
        return -1;
    }
    ovdrv_debug_mask = config.debug_mask;
    restore_state();
    host_fastpath_load(say);
    int bound = ndl_bind_all();
    say("%d of %zu adapters bound", bound, configured);
    if (bound == 0) {
        ndl_unload();
        host_remove_registry(config);
        return -1;
    }
    for (const host_binding &b : config.bindings) {
        say("%s: %s as %s", b.lower.c_str(), b.short_name.c_str(), b.tap.c_str());
        if (b.ip && ndl_upper_add_address(b.tap.c_str(), b.ip, b.prefix) != 0)
            say("%s: cannot set its address", b.tap.c_str());
    }
    host_fastpath_attach(config);
    return 0;
}

/* One line on the translations: a translation holds one port of its
 * protocol's pool, so the ports in use are the translations alive. */
void say_translations()
{
    uint32_t used[3];
    const uint16_t protocols[3] = {OVDRV_IPPROTO_ICMP, OVDRV_IPPROTO_TCP, OVDRV_IPPROTO_UDP};
    for (int i = 0; i < 3; i++)
        used[i] = OVDRV_NAT_POOL_SIZE - ovdrv_nat_ports_free(protocols[i]);
    say("translations: %u (ICMP %u, TCP %u, UDP %u); %u packets dropped untranslated, %u of "
        "them over a client's share",
        used[0] + used[1] + used[2], used[0], used[1], used[2], ovdrv_nat_drops(),
        ovdrv_nat_share_drops());
}

void stop()
{
    host_fastpath_stop();
    ndl_unbind_all();
    ndl_unload();
    tdi_linux_stop();
    ndl_stats s;
    ndl_get_stats(&s);
    ovdrv_path_counters c;
    ovdrv_path_counters_get(&c);
    say("stopped: %llu frames in, %llu out, %llu up, %llu down, %u dropped by the filter, "
        "%llu refused on the way in, %llu sends failed",
        (unsigned long long)s.rx_frames, (unsigned long long)s.tx_frames,
        (unsigned long long)s.up_frames, (unsigned long long)s.down_frames, c.filtered_drops,
        (unsigned long long)s.rx_dropped, (unsigned long long)s.tx_failed);
    if (!config.pid_file.empty())
        unlink(config.pid_file.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    /* Frames come and go in blocks of up to 64 KB on several threads: what
     * is freed stays with the allocator for the next frames (up to 2 MB an
     * arena, two arenas) instead of going back to the system and being
     * mapped again, each give-back costing every thread of the process a
     * page-table flush. */
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    mallopt(M_ARENA_MAX, 2);
    char error[256];
    if (host_parse_args(argc, argv, &config, error, sizeof error) != 0) {
        fprintf(stderr, "olvaned: %s\n%s", error, host_usage());
        return 2;
    }
    if (config.help) {
        fputs(host_usage(), stdout);
        return 0;
    }
    if (config.log_file.empty()) {
        const char *env = getenv("OLVANE_EVENT_LOG");
        config.log_file = env && env[0] ? env : kDefaultLog;
    }
    int ready_fd = -1;
    if (!config.foreground && daemonize(&ready_fd) != 0) {
        fprintf(stderr, "olvaned: cannot become a daemon: %s\n", strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    kn_errlog_set_path(config.log_file.c_str());
    if (config.state_file.empty())
        config.state_file = state_default_path(config.control_path);

    if (start() != 0) {
        tdi_linux_stop();
        tell_parent(ready_fd, false);
        return 1;
    }
    write_pid_file();
    say("ready");
    if (config.foreground) {
        printf("ready\n");
        fflush(stdout);
    }
    tell_parent(ready_fd, true);

    const timespec second = {1, 0};
    for (;;) {
        int sig = sigtimedwait(&stop_signals, nullptr, &second);
        if (sig < 0) {
            if (errno == EAGAIN)
                save_state();
            continue;
        }
        if (sig == SIGHUP)
            continue; /* nothing to reload: the configuration is the command line */
        if (sig == SIGUSR1) {
            say_translations();
            host_fastpath_status();
            continue;
        }
        say("signal %d: stopping", sig);
        break;
    }
    save_state();
    stop();
    return 0;
}
