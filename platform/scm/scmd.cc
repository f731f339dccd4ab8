/*
 * scmd.cc - kivscmd, the service manager's request server: runs as root
 * and serves the request socket for the operator group (KIV_OPERATOR_GROUP,
 * default "tellurix"), so that its members start and stop the gateway
 * service and have the tray's own values written without being root.  At
 * start it brings the registry store to the modes that let the group read
 * it (see platform/registry/registry.h), it holds the segment of named
 * objects, which members of the group use but only root may make, and
 * where systemd is the init it brings the units of the services to their
 * start types (scm.h).  Ends on
 * SIGTERM or SIGINT.  It takes no arguments: "--help" or "-h" prints the
 * usage, anything else the usage on standard error (exit status 2).
 */
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/sync/sync.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

static const char kUsage[] =
    "usage: kivscmd [--help | -h]\n"
    "\n"
    "The service manager's request server: serves the request socket \"requests\"\n"
    "in the run-time directory (KIV_SCM_DIR, else /run/tellurix/scm) for the\n"
    "operator group (KIV_OPERATOR_GROUP, else tellurix), as root, until SIGTERM\n"
    "or SIGINT.  It takes no arguments.\n"
    "\n"
    "  -h, --help  print this text and exit\n";

int main(int argc, char **argv)
{
    if (argc > 1) {
        bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
        if (help && argc == 2) {
            fputs(kUsage, stdout);
            return 0;
        }
        fprintf(stderr, "kivscmd: %s %s\n",
                argv[1][0] == '-' && !help ? "unknown option" : "unexpected argument",
                help ? argv[2] : argv[1]);
        fputs(kUsage, stderr);
        return 2;
    }
    const char *name = getenv("KIV_OPERATOR_GROUP");
    if (name == nullptr || name[0] == 0)
        name = "tellurix";
    struct group *g = getgrnam(name);
    if (g == nullptr) {
        fprintf(stderr, "kivscmd: no group %s\n", name);
        return 1;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "kivscmd: must run as root\n");
        return 1;
    }
    /* a store of an older release, or one written while the group was
     * missing, opens to the group; none yet is no failure */
    int modes = kr_apply_modes(KR_ROOT_MACHINE, "");
    if (modes != KR_OK && modes != KR_ERR_NOT_FOUND)
        fprintf(stderr, "kivscmd: registry modes: %s\n", kr_strerror(modes));
    /* the tray's named objects live in a segment only root may make */
    if (SyncHoldSegment() != 0)
        fprintf(stderr, "kivscmd: named objects: %s\n", strerror(errno));
    /* where systemd runs the services that are units, their start types
     * (as kivreg or the tray set them) become the units' enablement, and
     * the automatic ones are started */
    int types = scm_apply_start_types();
    if (types != SCM_OK)
        fprintf(stderr, "kivscmd: start types: %s\n", scm_strerror(types));
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    scm_request_server *server = nullptr;
    int rc = scm_request_server_start((uint32_t)g->gr_gid, &server);
    if (rc != SCM_OK) {
        fprintf(stderr, "kivscmd: %s\n", scm_strerror(rc));
        return 1;
    }
    int sig = 0;
    sigwait(&stops, &sig);
    scm_request_server_stop(server);
    return 0;
}
