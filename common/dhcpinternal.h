/*
 * dhcpinternal.h - what the files of the DHCP server management share:
 * the paths under the installation directory and the lock that the
 * rewrite and the server control take.  Not for use outside
 * common/dhcp*.cc.
 */
#ifndef COMMON_DHCPINTERNAL_H
#define COMMON_DHCPINTERNAL_H

#include <cstdint>

#define DHCP_PATH_SIZE 512

struct dhcp_paths {
    char conf[DHCP_PATH_SIZE];   /* I/Program/dhcpd.conf */
    char leases[DHCP_PATH_SIZE]; /* I/Program/dhcpd.leases */
    char pid[DHCP_PATH_SIZE];    /* I/Program/dhcpd.pid */
    char lock[DHCP_PATH_SIZE];   /* I/Program/dhcpd.lock */
    char logDir[DHCP_PATH_SIZE]; /* I/Logs */
    char log[DHCP_PATH_SIZE];    /* I/Logs/dhcpd.log */
};

/* The paths of an installation directory; -1 when it is null, empty or
 * too long. */
int dhcp_make_paths(const char *installDir, dhcp_paths *paths);

/* Takes the installation's lock (the file paths->lock, created when
 * missing), waiting while another thread or process holds it: the open
 * descriptor, or -1 with errno set.  dhcp_unlock releases and closes it. */
int dhcp_lock(const dhcp_paths *paths);
void dhcp_unlock(int fd);

/* A host-order address in dotted form (16 bytes with the terminator). */
void dhcp_dotted(uint32_t hostOrder, char *out);

#endif
