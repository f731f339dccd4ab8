/*
 * dhcpserver.h - the DHCP server management of the gateway service and
 * the tray: the DHCP server program's configuration for the virtual client
 * network of every internal interface, the virtual gateways the driver is
 * told of, the routes of those networks, and the server process, started,
 * restarted and stopped as a child with its error output copied into a
 * log file.
 *
 * Files, under the installation directory I (the InstallDir setting):
 * I/Program/dhcpd.conf (the configuration, which the installation
 * provides and RewriteDhcpConf rewrites), I/Program/dhcpd.leases (created
 * empty when missing), I/Program/dhcpd.pid (the server's own pid file),
 * I/Program/dhcpd.lock (the lock that rewrites and server control of the
 * service and the tray take in turn) and I/Logs/dhcpd.log.
 *
 * Settings (environment): KIV_DHCPD_PROGRAM, the DHCP server program
 * (default /usr/sbin/dhcpd); KIV_HOSTS_FILE, the hosts file whose
 * addresses are reserved in the virtual networks (default /etc/hosts).
 *
 * The server of this gateway is the DHCP server process that runs in the
 * calling thread's network namespace with this installation's
 * configuration and pid file on its command line; no other DHCP server of
 * the machine, nor one of another network namespace, is ever stopped.
 *
 * Nothing here logs, except the outcome of a request carried out later by
 * the 3-second guard (channel 2, as plain text).  Texts for the caller come
 * back in its message buffer of DHCP_MESSAGE_SIZE bytes, and the caller
 * logs them as plain text, never as a format.
 *
 * Threads: every function may be called from any thread.  Server control
 * is serialised within the process; the rewrite and server control are
 * serialised between processes by the lock file.  Each started server has a
 * log reader thread of this process, which ends when the server's error
 * output ends and then reaps the server.
 */
#ifndef COMMON_DHCPSERVER_H
#define COMMON_DHCPSERVER_H

#include <cstdint>

#define DHCP_MESSAGE_SIZE 8192     /* a message buffer, terminator included */
#define DHCP_NAMES_SIZE 128        /* BuildDhcpInterfaceNames's buffer */
#define DHCP_DNS_LIST_SIZE 64      /* GetDnsServers's buffer */
#define DHCP_MAX_RANGE_ENTRIES 100 /* entries (two per range) of one network */
#define DHCP_GUARD_MS 3000         /* requests closer than this are put off */
#define DHCP_MIN_PREFIX 1          /* DhcpNetStart prefix lengths allowed */
#define DHCP_MAX_PREFIX 30

#define DHCP_PROGRAM_ENV "KIV_DHCPD_PROGRAM"
#define DHCP_PROGRAM_DEFAULT "/usr/sbin/dhcpd"
#define DHCP_HOSTS_ENV "KIV_HOSTS_FILE"
#define DHCP_HOSTS_DEFAULT "/etc/hosts"

/* Modes of ControlDhcpServer. */
#define DHCP_START 0   /* start unless the server runs */
#define DHCP_RESTART 1 /* stop the server if it runs, then start it */
#define DHCP_STOP 2    /* stop the server if it runs */

/* Starts, restarts or stops this gateway's DHCP server.  0 on success, 1
 * on failure with the system's text in message (when not null).  A start
 * or restart within DHCP_GUARD_MS of the last request that this process
 * carried out is put off: message gets "DHCP server was restarted lately",
 * the result is 0, and the request is carried out when the guard ends (a
 * restart covers a start put off with it).  A stop is never put off,
 * drops a request that was, and returns once the thread that would have
 * carried it out has ended.  A start while the server runs gives "DHCP
 * server is alredy running" and 0; a start gives "Starting DHCP server". */
int ControlDhcpServer(int mode, const char *installDir, char *message);

/* Regenerates I/Program/dhcpd.conf for the virtual networks carved from
 * network (host order) / prefixLength, sends the driver the virtual
 * gateway of every internal interface in one request, and adds the route
 * of each virtual network.  0 on success or when no internal interface
 * has an address (the file is then left alone); 1 when the prefix length
 * is outside DHCP_MIN_PREFIX to DHCP_MAX_PREFIX, the network has host
 * bits, the interface table cannot be read, or the file cannot be read,
 * written or replaced (the old file then stays as it was and nothing is
 * sent).  message (when not null) receives the texts of the driver and
 * route steps, each ending with a line end, or the reason of a failure. */
int RewriteDhcpConf(char *message, const char *installDir, uint32_t network, int prefixLength);

/* The names of the internal interfaces as the DHCP server knows them (the
 * network namespace's own names of the interfaces that carry their
 * addresses), separated by blanks, in ascending order of address, each
 * once, into names (DHCP_NAMES_SIZE bytes, zeroed by the caller); a name
 * that does not fit is left out.  0, or -1 when the interface or address
 * table cannot be read (names then stays empty). */
int BuildDhcpInterfaceNames(char *names);

/* Copies what arrives on readFd to the end of the file logPath (opened
 * and closed again for every chunk) until end of file.  0 when the
 * writers have all closed the pipe, 1 when a read failed.  The routine of
 * each server's log reader thread. */
uint32_t DhcpLogThread(int readFd, const char *logPath);

/* The machine's IPv4 DNS servers joined by ',' without blanks (loopback
 * addresses left out: clients cannot reach the gateway's own resolver
 * there), into list (DHCP_DNS_LIST_SIZE bytes; servers that do not fit are
 * left out).  0, or 2 with list empty when the resolver file cannot be
 * read. */
int GetDnsServers(char *list);

/* The free ranges and the router of one virtual network (host order;
 * mask of a prefix of DHCP_MIN_PREFIX to DHCP_MAX_PREFIX): the hosts
 * file's addresses inside the network are reserved, the router is the
 * lowest free host (0 when none is free), and every run of free hosts
 * after that is appended to ranges as its first and last address, while
 * *rangeCount (the entries used) stays within DHCP_MAX_RANGE_ENTRIES; runs
 * beyond that are left out.  Without a readable hosts file the router is
 * the first host and one range holds the rest.  0, or 1 when memory is
 * exhausted or the network or mask is malformed (nothing appended). */
int ComputeDhcpRanges(uint32_t network, uint32_t mask, uint32_t *ranges, int *rangeCount,
                      uint32_t *router);

/* Replaces the route of destination/mask (host order) by a direct route
 * on the interface whose subnet route has nextHop, the interface's
 * address, as its next hop.  Always 0; message (when not null,
 * DHCP_MESSAGE_SIZE bytes) receives the failure text, or is emptied. */
int AddSubnetRoute(uint32_t destination, uint32_t mask, uint32_t nextHop, char *message);

/* For tests: reads the DNS servers from this file in place of the
 * machine's resolver file (null restores it). */
void SetDhcpResolverFile(const char *path);
/* For tests: forgets the last request this process carried out and drops
 * any request put off, waiting for the thread that would carry it out. */
void ResetDhcpControlGuard();
/* The mode of the request put off by the guard, or -1 when there is none. */
int DhcpDeferredRequest();

#endif
