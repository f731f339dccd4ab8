/*
 * service.h - the small system services that the gateway service and the
 * tray share: starting and stopping a service (re-enabling a disabled one
 * first when asked), counting running processes by program name, telling
 * whether the machine shares a connection, and waiting for a change of the
 * machine's IPv4 addresses.
 *
 * Over the platform layers: the service control manager (platform/scm),
 * process snapshots (platform/proc), connection sharing (platform/sharing)
 * and the address-change watch (platform/iphlp).  Nothing here logs:
 * failures come back as texts in the caller's message buffer, and the
 * caller logs them (as plain text, never as a format).
 *
 * Threads: RunServiceControl may run on several threads at once (the tray
 * runs it on a short-lived thread of its own, the service calls it
 * directly); ServiceControlBusy counts the calls in progress.  The other
 * functions have no shared state.
 */
#ifndef COMMON_SERVICE_H
#define COMMON_SERVICE_H

#include <atomic>
#include <cstdint>

#define SERVICE_MESSAGE_SIZE 8192 /* a message buffer, terminator included */

struct ServiceControlRequest {
    int start;         /* 1 start the service, 0 stop it */
    int fixStartType;  /* 1: first change a disabled service to demand start */
    char *serviceName; /* from malloc when freeWhenDone is 1 */
    char *message;     /* SERVICE_MESSAGE_SIZE bytes for a failure text, or null */
    int freeWhenDone;  /* 1: serviceName and the request itself are freed */
};

/* The gateway service's user-defined control: it rewrites its DHCP
 * server's configuration and restarts the server (its child, which binds
 * the DHCP port as root).  The tray's Network connections sends it where
 * the tray may not do that itself (an operator who is not root). */
#define SERVICE_CONTROL_DHCP_RESTART 128

/* Sends the running service the user-defined control (128 to 255): 1 when
 * the manager delivered it, else 0 with the reason in message
 * (SERVICE_MESSAGE_SIZE bytes, may be null).  It does not wait for the
 * service to act on it. */
uint32_t SendServiceControl(const char *serviceName, uint32_t control, char *message);

/* The number of RunServiceControl calls in progress: the tray greys its
 * Start and Stop commands while it is not 0. */
extern std::atomic<int> ServiceControlBusy;

/* Starts or stops the service as the request says; 1 when the manager took
 * the start or the stop control, else 0 with the reason in message (left
 * unchanged on success; the system's own reason follows its text where it
 * gave one).  After a start or stop that the manager took it waits until
 * the service has got where the operation leads (stopped; running, or
 * stopped after a failed start), at most 2 s, looking every 50 ms; after a
 * refused one it waits 50 ms.  Shaped as a thread routine: one pointer
 * argument. */
uint32_t RunServiceControl(ServiceControlRequest *request);

/* Scopes of FindProcess, or-ed: only processes of the caller's network
 * namespace (a gateway of a container or a test is another gateway), only
 * processes of the caller's user (another user's desktop has its own
 * tray). */
#define FIND_SAME_NETWORK 0x1
#define FIND_SAME_USER 0x2

/* The number of running processes whose program file name equals exeName
 * without regard to case (the system's Windows names, "kivsvc.exe", stand
 * for their Linux programs) within scope (FIND_ bits; 0 the whole
 * machine); *processId (when not null) receives the id of the last one
 * found.  0 when none runs or the process list cannot be read.  A process
 * whose namespace cannot be told counts as the caller's. */
int FindProcess(const char *exeName, uint32_t *processId, int scope = 0);

/* 1 when the machine shares its connection with the gateway's clients, 0
 * when it does not, -1 when it cannot be told (the caller then goes by its
 * IcsEnabled setting).  Shared means a masquerade rule that applies to
 * traffic from the clients' networks out of an external interface
 * (platform/sharing says which matches rule a rule out).  The clients'
 * networks are the internal interfaces' own networks and virtual gateways
 * from the driver's interface table, and the virtual client networks of
 * DhcpNetStart (one block per internal interface); the external interfaces
 * are those the Adapters setting or the driver marks external, by name and
 * by address.  Settings come through GlobalConfigDbs.  With no client
 * network known (no DhcpNetStart, no driver) it cannot be told. */
int IsConnectionShared();

/* Blocks until an IPv4 address of the machine (of the calling thread's
 * network namespace) changes: 0 then; 1 on failure with
 * "NotifyAddrChange error...<errno>\n" in message (when not null,
 * SERVICE_MESSAGE_SIZE bytes). */
int WaitAddressChange(char *message);

/* For tests: replaces each pause of RunServiceControl's wait (null restores
 * it); the function gets the milliseconds asked for. */
void SetServiceControlWait(void (*wait)(uint32_t ms));

#endif
