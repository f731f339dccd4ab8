/*
 * kivsvc.h - the gateway service's shared state and the routines its files
 * call of each other.
 *
 * The service is one process: the service thread runs start-up and then
 * accepts SOAP connections on the main TLS server; the library serves each
 * connection on a thread of its own and calls the request callbacks there,
 * several at once; the worker threads (hello, driver log, Start retry, proxy
 * connection, address changes) run until the process ends.
 *
 * Ownership and threads: the process-wide state is two records, below,
 * each with its rule: the start-up record, sealed before any worker starts
 * or any callback is registered, and the runtime record of atomics.  The
 * request callbacks keep no state of their own; they work on the driver's
 * tables.
 * Every message goes to log channel 2 (LOG_SERVICE); texts that come from
 * elsewhere are written with LogWrite, never used as a format.
 */
#ifndef SERVICE_KIVSVC_H
#define SERVICE_KIVSVC_H

#include "kivsoap/kivsoap.h"
/* platform/sync */
typedef struct SyncObject *SyncHandle;

#include "driver/ovdrv.h"
#include "platform/wintime.h"

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define KIV_REGISTRY_KEY "SOFTWARE\\Tellurix\\1.4"
#define KIV_SERVICE_NAME "Tellurixsvc"
#define KIV_DISPATCH_NAME "KIV-Configuration-Server"
#define KIV_VERSION 14        /* kivVersion of the Start call */
#define KIV_LIST_SIZE 20000   /* a ';'-joined list of an answer or a hello */
#define KIV_MESSAGE_SIZE 8192 /* a fault-text buffer of the library's calls */

/* Start-up exit codes (the service-specific exit code). */
#define KIV_EXIT_STORE 1
#define KIV_EXIT_PROXY_BLOCK 2
#define KIV_EXIT_SETTINGS 3
#define KIV_EXIT_DRIVER_CONFIG 4
#define KIV_EXIT_SOAP_INIT 5
#define KIV_EXIT_STOP_PROXY_EVENT 6
#define KIV_EXIT_LOG_TIMER 7
#define KIV_EXIT_MACHINE 8
#define KIV_EXIT_ADAPTERS 9
#define KIV_EXIT_START_TIMER 10
#define KIV_EXIT_HELLO_TIMER 11
#define KIV_EXIT_NO_GUID 12
#define KIV_EXIT_DHCP_CONFIG 13
#define KIV_EXIT_DHCP_START 14
#define KIV_EXIT_ROUTING_REQUEST 15
#define KIV_EXIT_ROUTING_NAME 16
#define KIV_EXIT_ROUTING_MESSAGE 17

/* ---- process-wide state ----------------------------------------------
 *
 * Two records, each with one rule.
 *
 * GatewayState: what start-up reads and describes.  Its owner is the
 * service thread during StartGateway, the only writer, through
 * WritableGateway(); StartGateway seals it (SealGateway) before it starts
 * the first thread of the service, and the request callbacks are
 * registered only after that.  Sealed, it never changes again and any
 * thread reads it through Gateway() without a lock: every thread that
 * reads it is started after the seal.  The library's own threads, which
 * run from kiv_soap_init on, read only the copy kiv_soap_init takes of
 * gatewaySoapConfig.  A write after the seal aborts the process: it would
 * race with the threads.  A start-up that fails resets it (ResetGateway).
 *
 * GatewayRuntime: what changes while the threads run.  Every field is
 * atomic, written and read by the threads the comments name. */
/* The buffers that gatewaySoapConfig's strings point to; sizes are the
 * readers' of the key. */
struct GatewaySoapTexts {
    char serverCert[128], clientCert[128], serverCertPass[128], clientCertPass[128];
    char dhFile[128], serverId[128], caCert[128], caCertPath[128], randomFile[128];
    char redirectionSite[KIV_REDIRECTION_SITE_MAX + 1];
    char webProxyAddress[KIV_WEB_PROXY_ADDRESS_MAX + 1];
};

struct GatewayState {
    kiv_soap_config gatewaySoapConfig; /* handed to kiv_soap_init */
    GatewaySoapTexts soapTexts;
    char soapServer[256]; /* endpoint of Start, Hello and Stop */
    char installDir[128];
    char moduleGuid[128]; /* the gateway GUID; empty when unknown */
    uint32_t dhcpNetwork; /* host order */
    int dhcpPrefixLength;
    int connectionShared; /* 1 when the system shares its connection */
    char machineDescription[128];
    char adapterDescription[512];
    int adapterCount;
    int boundPort; /* port of the main SOAP server */
};

/* The sealed state (or, on the service thread during start-up, the state
 * so far). */
const GatewayState &Gateway();
/* Write access for start-up; aborts once the state is sealed. */
GatewayState *WritableGateway();
/* From here on the state is read-only. */
void SealGateway();
/* Zeroes the state and lifts the seal: a start-up that failed, and tests
 * that fill the state themselves. */
void ResetGateway();

struct GatewayRuntime {
    /* The Start answer's proxy: written by every successful Start (service
     * thread or Start retry thread), read by the proxy-connect thread.  The
     * address is a string of the library's (or the initial 20-byte block). */
    std::atomic<char *> proxyAddress{nullptr};
    std::atomic<int> proxyPort{0};
    std::atomic<int> proxyServeTimeout{600};
    /* Hello timer's due time, 100-ns units, negative relative; written by
     * the configuration request, read by the hello thread. */
    std::atomic<int64_t> helloDueTime{-60 * WINTIME_UNITS_PER_SECOND}; /* a minute */
    /* A configuration request has arrived (set by it, cleared by the proxy
     * thread). */
    std::atomic<int> configurationReceived{0};
    /* Created by StartGateway before the threads that wait on them start
     * (helloTimer by a successful Start, on either thread); closed only by a
     * start-up that fails, before any of those threads started. */
    std::atomic<SyncHandle> startTimer{nullptr}, helloTimer{nullptr}, logTimer{nullptr},
        stopProxyEvent{nullptr};
    /* the client networks and their DHCP server are up: set by StartGateway,
     * read by the control handler */
    std::atomic<bool> clientNetworksUp{false};
    /* Held by StartGateway for its whole run and by the stop control, so
     * that a stop never runs beside start-up (the console's signal thread
     * takes controls from the first moment); startedUp is set under it when
     * start-up succeeded. */
    std::mutex startUpLock;
    bool startedUp = false;
};
extern GatewayRuntime gatewayRuntime;

/* ---- lifecycle (lifecycle.cc) ----------------------------------------- */

/* The start-up; 0, or the exit code of the step that failed, after every
 * step taken before it was undone (startup.cc says what stays). */
int StartGateway();
/* Tests: the step whose exit code is code fails as if it had, after doing
 * its work (0: none does). */
void SetStartFault(int code);
/* Runs the stop sequence once; later calls return at once. */
void StopGateway();
void RemoveVirtualIps();
void ServiceMain(int argc, char **argv);
void ServiceCtrlHandler(uint32_t control);
/* Registers the seven request callbacks, in the service's order. */
void RegisterRequestCallbacks();
/* Sets the named event when it exists; 0, or -1 when it does not. */
int SignalEvent(const char *name);

/* ---- the driver's configuration (driverlink.cc) ----------------------- */

/* DriverIoctl's observer: what the driver made of a configuration request
 * it completed is kept (the lists, the values, each adapter's role and
 * virtual gateway). */
void NoteDriverConfig(uint32_t mode, const ovdrv_config_record *record);
/* Forgets what was kept (and the tick seen last). */
void ForgetDriverConfig();
/* The kept configuration as one record; -1 when none has been kept. */
int HeldDriverConfig(ovdrv_config_record *out);
/* Reads the driver's tick count; when it went back (a driver host that
 * came back without its state), sends the kept configuration again.
 * Called once a second by the driver log thread. */
void WatchDriverRestart();

/* ---- settings (settings.cc) ------------------------------------------- */

/* Reads every setting, the GUID file and the sharing state, and fills
 * *record with the driver's initial configuration.  0, or -1 when a check
 * failed (start-up then ends with code 3); the names of the values that
 * failed go, ", "-joined and cut to size, into invalidNames (when given). */
int ReadSettings(struct ovdrv_config_record *record, char *invalidNames = nullptr, size_t size = 0);
void ReadModuleGuid();
int IsPrivateAddress(uint32_t address);
/* A hexadecimal digit's value, either case; -1 for any other character. */
int HexDigitValue(const char *p);
/* "00-1a-2b-3c-4d-5e": exactly 17 characters, six pairs of hexadecimal
 * digits (either case) separated by one character that is not a digit.
 * 0 with the bytes in mac, -1 (mac unchanged) for anything else. */
int ParseMacText(const char *text, uint8_t mac[6]);
/* "001a2b3c4d5e": exactly 12 hexadecimal digits, either case.  0 or -1. */
int ParseMacDigits(const char *text, uint8_t mac[6]);
/* The GUID check of the served requests: 1 when guid begins with the whole
 * of moduleGuid (an absent guid, or an empty moduleGuid, is refused). */
int GuidAccepted(const char *guid);

/* ---- calls to the configuration server (calls.cc) -------------------- */

int DescribeMachine(char *text);
int DescribeAdapters(char *text);
int BuildUserLists(char **names, char **macs, char **ips, char **upUsed, char **downUsed);
int SendHello();
/* The length of text cut to at most max bytes without splitting a UTF-8
 * character (the whole length when it fits). */
size_t Utf8Prefix(const char *text, size_t max);
/* The dotted form of an address in network order (16 bytes hold it). */
void DottedAddress(uint32_t network, char *out, size_t size);
/* An entry of the Bandwidth or Accounting table (its MAC key and address)
 * is the session's client: by address in the by-address mode, else by the
 * 8-byte MAC key. */
bool SameClient(bool byIp, const uint8_t *macKey, uint32_t ip, const ovdrv_session_entry &s);
/* The first entry of a Bandwidth or Accounting table read (length bytes)
 * that belongs to the session's client, copied into *out; false when there
 * is none. */
template <typename Entry>
bool FindClientEntry(const void *table, uint32_t length, bool byIp, const ovdrv_session_entry &s,
                     Entry *out)
{
    for (uint32_t at = 0; at + sizeof(Entry) <= length; at += sizeof(Entry)) {
        memcpy(out, (const char *)table + at, sizeof(Entry));
        if (SameClient(byIp, out->mac, out->ip, s))
            return true;
    }
    return false;
}
/* MB of a 64-bit byte counter, rounded at the half MB. */
uint32_t MegabytesOf(uint32_t hi, uint32_t lo);
/* Start with the described machine and adapters; the library's result
 * (0 when the call went through) and the answer's result in *result. */
int SendStart(int *result, char *message);

/* ---- worker threads (workers.cc) -------------------------------------- */

/* Rewrites the DHCP server's configuration and restarts the server, each
 * step's outcome logged; message is a KIV_MESSAGE_SIZE buffer. */
void RewriteAndRestartDhcp(char *message);
void StartHelloThread();
void StartStartRetryThread();
void StartProxyConnectThread();
void StartAddressChangeThread();
void StartDriverLogThread();
/* What follows a successful Start (service thread or retry thread). */
int OnStartSucceeded();
/* The hello timer's due time for an interval in seconds; an interval below
 * the lower bound is raised to it and logged. */
int64_t HelloDueTimeOf(int helloInterval);

/* ---- request callbacks (sessions.cc, logreq.cc, config.cc) ----------- */

int OnConfigVer14(const char *guid, int configVersion, const char *networkName,
                  const char *whiteMacs, const char *blackMacs, const char *sites,
                  const char *userCmd, const char *userCmdIp, int helloInterval,
                  const char *eupSite, int flags, int idleTimeout, const char *whiteIPRanges,
                  const char *blackIPRanges, const char *whitePorts, const char *altGatewayProxy,
                  int altGatewayProxyPort, const char *blackSites, int gracePeriod, int defaultUp,
                  int defaultDown);
int OnNewSessionVer14(const char *guid, const char *macAddr, const char *ipAddr,
                      const char *userName, int timeOut, int bwUp, int bwDown, int upAlloc,
                      int downAlloc, int upUsed, int downUsed, int flags);
int OnGetUsersVer14(const char *guid, const char *macAddr, const char *ipAddr, char **macAddrOut,
                    char **ipAddrOut, char **totalTime, char **userName, char **bwUp, char **bwDown,
                    char **upAlloc, char **downAlloc, char **upUsed, char **downUsed, char **flags);
int OnGetNumUsers(const char *guid, int *numUsers);
int OnActionVer14(const char *guid, int opcode, const char *macAddr, const char *ipAddr,
                  const char *bwUp, const char *bwDown, const char *upAlloc, const char *downAlloc);
int OnLog(const char *guid, int opcode, int position, int numRecords, int *logPosition,
          char **logRecords);
int OnGetInfo(int flags, char **info);

/* ---- host callbacks of the library (logreq.cc) ------------------------ */

int LookupMacByIp(uint32_t clientIp, char *mac);
void LogFromLibrary(const char *text);
int LookupRedirectEntry(uint32_t clientIp, uint32_t clientPort, uint32_t *origIp,
                        uint32_t *origPort);

#endif
