/*
 * The communication library, libkivsoap.so: the whole interface that a host
 * (the gateway service) sees.  Everything here has C linkage and is exported;
 * nothing else of the library is.
 *
 * Life of a host:
 *   0. kiv_soap_set_protocol_host with the configuration server's host
 *      (required: the library speaks no default namespace);
 *   1. optionally register request callbacks (kiv_set_*_func; they work
 *      before and after initialisation);
 *   2. kiv_soap_init with a kiv_soap_config naming the roles to set up;
 *   3. call kiv_soap_srv_main in a loop on one thread (main TLS server) and
 *      kiv_soap_connect_proxy in a loop on another (reverse connection);
 *   4. make client calls to the configuration server from any thread.
 *
 * Threads: request callbacks and the host callbacks of kiv_soap_config run
 * on library threads, several at once; they must be safe for that.  Client
 * calls of one family (plain, or kiv_proxy_*) run one at a time; the two
 * families do not block each other.  kiv_soap_init and kiv_soap_deinit run
 * while no other thread uses the library.
 *
 * Results: 0 is success; -1 means the library is not initialised (client
 * calls, nothing is sent and nothing written); any other value is the SOAP
 * runtime's error code of the failed exchange.
 *
 * Strings: every string that the host gives the library (call arguments,
 * what callbacks return, kiv_soap_config) and every string that the library
 * gives the host (outputs, callback arguments) is UTF-8, NUL-terminated.  A
 * string that goes on the wire is written as well-formed XML whatever it
 * holds: each ill-formed UTF-8 sequence, and each character that XML does
 * not allow (control characters other than tab, line feed and carriage
 * return; U+FFFE, U+FFFF), goes out as U+FFFD.  Strings read from the wire
 * are the peer's text as it wrote it, character and entity references
 * decoded.
 *
 * Fault texts: every char **message argument points to the caller's pointer
 * to a buffer of KIV_FAULT_TEXT_SIZE bytes.  On failure the library writes
 * "<fault string>: <detail>" or "<fault string>" there, cut to
 * KIV_FAULT_TEXT_SIZE - 1 characters and a NUL.  A null message, or a
 * message pointing to null, asks for no text.
 */
#ifndef KIVSOAP_KIVSOAP_H
#define KIVSOAP_KIVSOAP_H

#include <stdint.h>

#define KIV_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_FAULT_TEXT_SIZE 8192

/* The longest redirection site (a URL of a real site) and web filtering
 * proxy address (any host name, 253 characters, or an address) the library
 * keeps, in characters; its buffers hold one byte more.  The gateway
 * service refuses longer ones wherever they come from. */
#define KIV_REDIRECTION_SITE_MAX 1023
#define KIV_WEB_PROXY_ADDRESS_MAX 255

/* ---- roles ----------------------------------------------------------- */

#define KIV_ROLE_CLIENT 0x01       /* client calls to the configuration server */
#define KIV_ROLE_SERVER 0x02       /* main server: TLS, client certificate required */
#define KIV_ROLE_REDIRECT 0x04     /* captive-portal redirect servers, web-filter listener */
#define KIV_ROLE_PROXY_SERVER 0x08 /* proxy host: plain server for the configuration server */
#define KIV_ROLE_PROXY_CLIENT 0x10 /* proxy host: plain client calls (kiv_proxy_*) */
#define KIV_ROLE_PROXIED_SERVER                                                                    \
    0x20                             /* proxy host: TLS server for gateways' reverse connections   \
                                      */
#define KIV_ROLE_REVERSE_CLIENT 0x40 /* gateway: reverse connection to a proxy */

/* ---- results of kiv_soap_init ---------------------------------------- */

#define KIV_INIT_OK 0
#define KIV_INIT_TLS_LIBRARY 1 /* the TLS library cannot be initialised */
#define KIV_INIT_TLS_CLIENT 2  /* TLS client set-up (key file, password, CA files, random file) */
#define KIV_INIT_TLS_SERVER 3  /* TLS server set-up */
#define KIV_INIT_BIND 4        /* a port cannot be bound */
#define KIV_INIT_TABLES 5      /* connection table or its locks cannot be created */
#define KIV_INIT_NO_PROTOCOL_HOST 6 /* kiv_soap_set_protocol_host was never called */
#define KIV_INIT_BAD_TEXT 7         /* redirection_site holds a control character */

/* ---- host callbacks -------------------------------------------------- */

/* Writes the MAC address of the client at client_addr (network byte order)
 * as text into mac, a zeroed buffer of 32 bytes; 0 when found. */
typedef int (*kiv_mac_lookup_func)(uint32_t client_addr, char *mac);
/* Takes one message of the library for the host's log (plain text, never a
 * format). */
typedef void (*kiv_message_func)(const char *text);
/* Original destination of a redirected connection of the client at
 * client_addr:client_port; addresses and ports in network byte order, a
 * port in the low 16 bits.  0 when found and written. */
typedef int (*kiv_orig_dest_func)(uint32_t client_addr, uint32_t client_port, uint32_t *orig_addr,
                                  uint32_t *orig_port);

/*
 * What kiv_soap_init sets up.  The library reads it only while
 * kiv_soap_init runs and keeps copies of what it needs, never a pointer into
 * it.  A null string means "not configured" (for guid, redirection_site
 * and web_proxy_address: the empty text).  Ports are host-order integers.
 */
typedef struct kiv_soap_config {
    uint32_t roles;               /* KIV_ROLE_* bits */
    const char *client_cert;      /* key file (certificate and key) of the client side */
    const char *server_cert;      /* key file of the TLS servers */
    const char *client_cert_pass; /* password of client_cert */
    const char *server_cert_pass; /* password of server_cert */
    const char *ca_cert;          /* trusted CA certificates, every TLS context */
    const char *ca_cert_path;     /* directory of trusted CA certificates */
    const char *dh_file;          /* Diffie-Hellman parameters of the TLS servers */
    const char *random_file;      /* seed of the random generator */
    const char *server_id;        /* TLS session-id context of the TLS servers */
    int web_svc_port;             /* main server (and proxy servers) */
    int web_svc_backup_port;      /* tried when web_svc_port cannot be bound */
    int redirect_port;            /* plain redirect web server */
    int redirect_port_ssl;        /* TLS redirect web server */
    const char *redirection_site; /* URL of the redirection site */
    const char *guid;             /* the gateway GUID */
    kiv_mac_lookup_func lookup_mac;
    kiv_message_func log_message;
    int redirect_filter_port;      /* web-filter listener */
    const char *web_proxy_address; /* web filtering proxy */
    int web_proxy_port;            /* its port; the low 16 bits count */
    kiv_orig_dest_func lookup_orig_dest;
} kiv_soap_config;

/* ---- initialisation and serving -------------------------------------- */

/* Sets the protocol namespace to "http://<host>/ZEB1", host being the
 * configuration server's: a DNS name or dotted address (letters, digits,
 * '-', '_', '.'; a trailing '.' is dropped) or a bracketed IPv6 literal, at
 * most 253 characters.  Call it before kiv_soap_init, on the host's thread.
 * Returns 0 when set; -1, changing nothing, when host is null or not such a
 * name, or while the library is initialised. */
KIV_API int kiv_soap_set_protocol_host(const char *host);

/* Sets the library up for config's roles; KIV_INIT_* result.  Returns 0 at
 * once, changing nothing, when already initialised.  *boundPort receives the
 * port that the main (or proxy) server bound; it must point to an integer
 * when one of those roles is set.  Without a protocol host ever set it sets
 * nothing up and returns KIV_INIT_NO_PROTOCOL_HOST with a fault text; with
 * a control character in redirection_site (redirect role) it sets nothing
 * up and returns KIV_INIT_BAD_TEXT with a fault text.  On
 * results 2 to 4 the fault text is written and everything this call set up
 * is released again. */
KIV_API int kiv_soap_init(const kiv_soap_config *config, int *boundPort, char **message);
/* Releases every context that kiv_soap_init set up.  Does not wait for
 * serving threads: call it only once nothing is served any more. */
KIV_API void kiv_soap_deinit(const kiv_soap_config *config);
/* 1 while initialised, else 0. */
KIV_API int kiv_soap_initialized(void);

/* One step of the main server: accepts one connection and serves it on a
 * thread of its own (the TLS handshake runs there).  Passing accept errors
 * are retried here.  Returns 0 when the library is not initialised, has no
 * main server, or the listening socket can no longer accept; else 1. */
KIV_API int kiv_soap_srv_main(void);
/* Opens the reverse connection to the proxy at host:port (TLS, the proxy's
 * certificate verified, its name against host) and serves the proxy's
 * requests over it until it closes, no request arrives for recvTimeout
 * seconds, or an error occurs.  0 when not initialised, the reverse role is
 * not set up, or the connection failed (fault text written); else 1. */
KIV_API int kiv_soap_connect_proxy(const char *host, int port, int recvTimeout, char **message);

/* ---- proxy host (roles PROXY_SERVER, PROXY_CLIENT, PROXIED_SERVER) -----
 * Gateways open TLS reverse connections to the proxied server; each is set
 * up on a worker (its certificate verified against the configured CA, its
 * GUID asked with KivGetInfo and checked against a UID of the
 * certificate's subject where it carries one, announced with PxKivStart at
 * the endpoint of the first kiv_soap_proxied_srv_main) and kept until
 * kiv_alive finds it dead.  The proxy server (TLS, client certificate of
 * the configured CA required) serves the configuration server's proxied
 * requests over those connections.
 */

/* Starts the workers at its first call (endpoint: the configuration
 * server's, for PxKivStart), then accepts one gateway connection and queues
 * it.  0 when the listening socket can no longer accept ("Accept error"
 * in the fault-text buffer), else 1 (on a failure with "SOAP context copy
 * error" or "Failed to handle a new connection: the queue is full"). */
KIV_API int kiv_soap_proxied_srv_main(const char *endpoint, char **message);
/* Accepts one connection of the configuration server and serves it on a
 * thread of its own; 0 when the listening socket can no longer accept,
 * else 1. */
KIV_API int kiv_soap_proxy_srv_main(void);
/* Pings every registered gateway with KivAlive (flags) and drops those that
 * fail or close; the ones dropped by the previous call are let go first.
 * The report goes to the fault-text buffer: "Free soap: <ip>",
 * "Num connections: <n>", then "Alive succeeded: <ip>", "Alive failed 1:
 * <ip>" (the exchange failed) or "Alive failed 2: <ip>" (the gateway
 * closed after answering), one line each; lines that do not fit in
 * KIV_FAULT_TEXT_SIZE are left out and counted in a last line.  The last
 * ping's KivAliveResult goes to *aliveResult (0 without pings).  Returns
 * the last ping's result (0 without pings), or -1 when the library is not
 * initialised or memory is short.  unused is not read. */
KIV_API int kiv_alive(void *unused, int flags, int *aliveResult, char **message);
/* Number of registered gateway connections. */
KIV_API int kiv_soap_get_connections(void);

/* A proxy host announces a gateway only with a GUID that its certificate
 * names in a UID attribute of its subject.  With allow set, a certificate
 * that names none is taken on the gateway's word (for a PKI that names no
 * GUIDs; the host says so in its log).  Set before serving; 0 by default. */
KIV_API void kiv_proxy_allow_gateways_without_uid(int allow);

/* The subject of the configuration server's client certificate, as
 * "openssl x509 -noout -subject -nameopt RFC2253" prints it after
 * "subject=" (or in the one-line form "/CN=.../O=..."): when set (not null
 * and not empty), the main server serves no other certificate.  Unset, it
 * serves any certificate of the CA that names no gateway (a UID attribute).
 * Set before serving; the text is copied. */
KIV_API void kiv_soap_set_config_server_subject(const char *subject);

/* A block of at least size bytes for a response string.  On a thread that
 * serves a request it belongs to that connection and is released once the
 * response that carries it has been sent; elsewhere it comes from the
 * library-wide pool.  Null when memory is exhausted or size < 0. */
KIV_API void *kiv_soap_alloc_mem(int size);
/* Releases the library-wide pool (never a serving connection's blocks). */
KIV_API void kiv_soap_free_mem(void);

/* Replaces the redirection site of the redirect answers with the first
 * KIV_REDIRECTION_SITE_MAX characters of site (null: the empty text);
 * answers being built keep the whole old site or take the whole new one.
 * Returns the site buffer; null, changing nothing, when site holds a
 * control character (C0, the tab too, DEL, or C1 in UTF-8), which would
 * break the answer's head. */
KIV_API const char *kiv_set_redir_site(const char *site);

/* The web filtering proxy of the web-filter relay: copies at most
 * KIV_WEB_PROXY_ADDRESS_MAX characters of address (null: the empty text) and keeps the low 16 bits
 * of port; a relay that connects later uses the new pair, one that is
 * connecting uses the whole old or the whole new one.  kiv_soap_init sets
 * them from web_proxy_address and web_proxy_port.  Returns the library's
 * address buffer (read it only on the thread that sets the proxy). */
KIV_API const char *kiv_set_proxy(const char *address, int port);
/* 1 when the proxy's address is not empty and its port not 0, else 0. */
KIV_API int kiv_is_web_proxy_valid(void);

/* ---- request callbacks ------------------------------------------------
 * One per served operation: the request's members in record order, then
 * pointers to the response members to fill; the return value is the
 * operation's result.  Strings stored through a char ** must stay valid
 * until the response is sent: allocate them with kiv_soap_alloc_mem.  The
 * request's strings are valid only while the callback runs.
 */
typedef int (*kiv_config_ver1_func)(const char *guid, int configVersion, const char *networkName,
                                    const char *whiteMacs, const char *blackMacs, const char *sites,
                                    const char *userCmd, const char *userCmdIp, int helloInterval,
                                    const char *eupSite, int flags);
typedef int (*kiv_config_ver13_func)(const char *guid, int configVersion, const char *networkName,
                                     const char *whiteMacs, const char *blackMacs,
                                     const char *sites, const char *userCmd, const char *userCmdIp,
                                     int helloInterval, const char *eupSite, int flags,
                                     int idleTimeout);
typedef int (*kiv_config_ver14_func)(const char *guid, int configVersion, const char *networkName,
                                     const char *whiteMacs, const char *blackMacs,
                                     const char *sites, const char *userCmd, const char *userCmdIp,
                                     int helloInterval, const char *eupSite, int flags,
                                     int idleTimeout, const char *whiteIPRanges,
                                     const char *blackIPRanges, const char *whitePorts,
                                     const char *altGatewayProxy, int altGatewayProxyPort,
                                     const char *blackSites, int gracePeriod, int defaultUp,
                                     int defaultDown);
typedef int (*kiv_new_session_func)(const char *guid, const char *macAddr, const char *ipAddr,
                                    const char *userName, int timeOut, int bwUp, int bwDown);
typedef int (*kiv_new_session_ver14_func)(const char *guid, const char *macAddr, const char *ipAddr,
                                          const char *userName, int timeOut, int bwUp, int bwDown,
                                          int upAlloc, int downAlloc, int upUsed, int downUsed,
                                          int flags);
typedef int (*kiv_get_users_func)(const char *guid, char **macAddr, char **ipAddr, char **totalTime,
                                  char **userName, char **bwUp, char **bwDown);
typedef int (*kiv_get_users_ver14_func)(const char *guid, const char *macAddr, const char *ipAddr,
                                        char **macAddrOut, char **ipAddrOut, char **totalTime,
                                        char **userName, char **bwUp, char **bwDown, char **upAlloc,
                                        char **downAlloc, char **upUsed, char **downUsed,
                                        char **flags);
typedef int (*kiv_get_num_users_func)(const char *guid, int *numUsers);
typedef int (*kiv_action_func)(const char *guid, int opcode, const char *macAddr, const char *bwUp,
                               const char *bwDown);
typedef int (*kiv_action13_func)(const char *guid, int opcode, const char *macAddr,
                                 const char *ipAddr, const char *bwUp, const char *bwDown);
typedef int (*kiv_action_ver14_func)(const char *guid, int opcode, const char *macAddr,
                                     const char *ipAddr, const char *bwUp, const char *bwDown,
                                     const char *upAlloc, const char *downAlloc);
/* note the order: the position before the records */
typedef int (*kiv_log_func)(const char *guid, int opcode, int position, int numRecords,
                            int *logPosition, char **logRecords);
typedef int (*kiv_get_info_func)(int flags, char **info);
typedef int (*kiv_alive_func)(int flags);
typedef int (*kiv_start_func)(const char *guid, int kivVersion, const char *machineType,
                              int webPort);
typedef int (*kiv_start_ver11_func)(const char *guid, int kivVersion, const char *machineType,
                                    int webPort, int adaptersNum, const char *adapters,
                                    char **proxyIp, int *proxyPort, int *proxyServeTimeout);
typedef int (*kiv_stop_func)(const char *guid);
typedef int (*kiv_hello_func)(const char *guid, int currentConfigVersion, int helloInterval);
typedef int (*kiv_hello_ver11_func)(const char *guid, int currentConfigVersion, int helloInterval,
                                    int state);
typedef int (*kiv_hello_ver14_func)(const char *guid, int currentConfigVersion, int helloInterval,
                                    int state, const char *userNames, const char *macAddr,
                                    const char *ipAddr, const char *upUsed, const char *downUsed);

/* Each stores its callback (null unregisters), replacing the earlier one,
 * and returns the callback as an integer. */
KIV_API intptr_t kiv_set_config_ver1_func(kiv_config_ver1_func callback);
KIV_API intptr_t kiv_set_config_ver13_func(kiv_config_ver13_func callback);
KIV_API intptr_t kiv_set_config_ver14_func(kiv_config_ver14_func callback);
KIV_API intptr_t kiv_set_new_session_func(kiv_new_session_func callback);
KIV_API intptr_t kiv_set_new_session_ver14_func(kiv_new_session_ver14_func callback);
KIV_API intptr_t kiv_set_get_users_func(kiv_get_users_func callback);
KIV_API intptr_t kiv_set_get_users_ver14_func(kiv_get_users_ver14_func callback);
KIV_API intptr_t kiv_set_get_num_users_func(kiv_get_num_users_func callback);
KIV_API intptr_t kiv_set_action_func(kiv_action_func callback);
KIV_API intptr_t kiv_set_action13_func(kiv_action13_func callback);
KIV_API intptr_t kiv_set_action_ver14_func(kiv_action_ver14_func callback);
KIV_API intptr_t kiv_set_log_func(kiv_log_func callback);
KIV_API intptr_t kiv_set_get_info_func(kiv_get_info_func callback);
KIV_API intptr_t kiv_set_alive_func(kiv_alive_func callback);
KIV_API intptr_t kiv_set_start_func(kiv_start_func callback);
KIV_API intptr_t kiv_set_start_ver11_func(kiv_start_ver11_func callback);
KIV_API intptr_t kiv_set_stop_func(kiv_stop_func callback);
KIV_API intptr_t kiv_set_kiv_hello_func(kiv_hello_func callback);
KIV_API intptr_t kiv_set_hello_ver11_func(kiv_hello_ver11_func callback);
KIV_API intptr_t kiv_set_hello_ver14_func(kiv_hello_ver14_func callback);

/* ---- client calls -----------------------------------------------------
 * endpoint: URL of the party called ("https:" or "http:"; null = the
 * protocol's default endpoint).  Request members follow in record order
 * (a null string is left out), then one output per response member in
 * record order, the result last.  Returned strings belong to the library,
 * stay valid and unchanged until kiv_soap_deinit, and must not be freed or
 * changed.  On failure no output is written.  Plain calls need
 * KIV_ROLE_CLIENT, kiv_proxy_* calls KIV_ROLE_PROXY_CLIENT (plain http:).
 */
KIV_API int kiv_config_ver1(const char *endpoint, const char *guid, int configVersion,
                            const char *networkName, const char *whiteMacs, const char *blackMacs,
                            const char *sites, const char *userCmd, const char *userCmdIp,
                            int helloInterval, const char *eupSite, int flags, int *result,
                            char **message);
KIV_API int kiv_config_ver13(const char *endpoint, const char *guid, int configVersion,
                             const char *networkName, const char *whiteMacs, const char *blackMacs,
                             const char *sites, const char *userCmd, const char *userCmdIp,
                             int helloInterval, const char *eupSite, int flags, int idleTimeout,
                             int *result, char **message);
KIV_API int kiv_config_ver14(const char *endpoint, const char *guid, int configVersion,
                             const char *networkName, const char *whiteMacs, const char *blackMacs,
                             const char *sites, const char *userCmd, const char *userCmdIp,
                             int helloInterval, const char *eupSite, int flags, int idleTimeout,
                             const char *whiteIPRanges, const char *blackIPRanges,
                             const char *whitePorts, const char *altGatewayProxy,
                             int altGatewayProxyPort, const char *blackSites, int gracePeriod,
                             int defaultUp, int defaultDown, int *result, char **message);
KIV_API int kiv_new_session(const char *endpoint, const char *guid, const char *macAddr,
                            const char *ipAddr, const char *userName, int timeOut, int bwUp,
                            int bwDown, int *result, char **message);
KIV_API int kiv_new_session_ver14(const char *endpoint, const char *guid, const char *macAddr,
                                  const char *ipAddr, const char *userName, int timeOut, int bwUp,
                                  int bwDown, int upAlloc, int downAlloc, int upUsed, int downUsed,
                                  int flags, int *result, char **message);
KIV_API int kiv_get_users(const char *endpoint, const char *guid, char **macAddr, char **ipAddr,
                          char **totalTime, char **userName, char **bwUp, char **bwDown,
                          int *result, char **message);
KIV_API int kiv_get_users_ver14(const char *endpoint, const char *guid, const char *macAddr,
                                const char *ipAddr, char **macAddrOut, char **ipAddrOut,
                                char **totalTime, char **userName, char **bwUp, char **bwDown,
                                char **upAlloc, char **downAlloc, char **upUsed, char **downUsed,
                                char **flags, int *result, char **message);
KIV_API int kiv_get_num_users(const char *endpoint, const char *guid, int *numUsers, int *result,
                              char **message);
KIV_API int kiv_action(const char *endpoint, const char *guid, int opcode, const char *macAddr,
                       const char *bwUp, const char *bwDown, int *result, char **message);
KIV_API int kiv_action13(const char *endpoint, const char *guid, int opcode, const char *macAddr,
                         const char *ipAddr, const char *bwUp, const char *bwDown, int *result,
                         char **message);
KIV_API int kiv_action_ver14(const char *endpoint, const char *guid, int opcode,
                             const char *macAddr, const char *ipAddr, const char *bwUp,
                             const char *bwDown, const char *upAlloc, const char *downAlloc,
                             int *result, char **message);
KIV_API int kiv_log_operation(const char *endpoint, const char *guid, int opcode, int position,
                              int numRecords, char **logRecords, int *logPosition, int *result,
                              char **message);
KIV_API int kiv_get_info(const char *endpoint, int flags, char **info, int *result, char **message);
KIV_API int kiv_start(const char *endpoint, const char *guid, int kivVersion,
                      const char *machineType, int webPort, int *result, char **message);
/* An answer without its result record sets *result to 1 and leaves
 * proxyIp, proxyPort and proxyServeTimeout unchanged. */
KIV_API int kiv_start_ver11(const char *endpoint, const char *guid, int kivVersion,
                            const char *machineType, int webPort, int adaptersNum,
                            const char *adapters, char **proxyIp, int *proxyPort,
                            int *proxyServeTimeout, int *result, char **message);
KIV_API int kiv_stop(const char *endpoint, const char *guid, int *result, char **message);
KIV_API int kiv_hello(const char *endpoint, const char *guid, int currentConfigVersion,
                      int helloInterval, int *result, char **message);
KIV_API int kiv_hello_ver11(const char *endpoint, const char *guid, int currentConfigVersion,
                            int helloInterval, int state, int *result, char **message);
KIV_API int kiv_hello_ver14(const char *endpoint, const char *guid, int currentConfigVersion,
                            int helloInterval, int state, const char *userNames,
                            const char *macAddr, const char *ipAddr, const char *upUsed,
                            const char *downUsed, int *result, char **message);

/* Proxy family: clientAddr (dotted) and clientPort name the gateway's
 * connection at the proxy; then as the plain call of the same name. */
KIV_API int kiv_proxy_config_ver1(const char *endpoint, const char *clientAddr, int clientPort,
                                  const char *guid, int configVersion, const char *networkName,
                                  const char *whiteMacs, const char *blackMacs, const char *sites,
                                  const char *userCmd, const char *userCmdIp, int helloInterval,
                                  const char *eupSite, int flags, int *result, char **message);
KIV_API int kiv_proxy_config_ver13(const char *endpoint, const char *clientAddr, int clientPort,
                                   const char *guid, int configVersion, const char *networkName,
                                   const char *whiteMacs, const char *blackMacs, const char *sites,
                                   const char *userCmd, const char *userCmdIp, int helloInterval,
                                   const char *eupSite, int flags, int idleTimeout, int *result,
                                   char **message);
KIV_API int kiv_proxy_config_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                                   const char *guid, int configVersion, const char *networkName,
                                   const char *whiteMacs, const char *blackMacs, const char *sites,
                                   const char *userCmd, const char *userCmdIp, int helloInterval,
                                   const char *eupSite, int flags, int idleTimeout,
                                   const char *whiteIPRanges, const char *blackIPRanges,
                                   const char *whitePorts, const char *altGatewayProxy,
                                   int altGatewayProxyPort, const char *blackSites, int gracePeriod,
                                   int defaultUp, int defaultDown, int *result, char **message);
KIV_API int kiv_proxy_new_session(const char *endpoint, const char *clientAddr, int clientPort,
                                  const char *guid, const char *macAddr, const char *ipAddr,
                                  const char *userName, int timeOut, int bwUp, int bwDown,
                                  int *result, char **message);
KIV_API int kiv_proxy_new_session_ver14(const char *endpoint, const char *clientAddr,
                                        int clientPort, const char *guid, const char *macAddr,
                                        const char *ipAddr, const char *userName, int timeOut,
                                        int bwUp, int bwDown, int upAlloc, int downAlloc,
                                        int upUsed, int downUsed, int flags, int *result,
                                        char **message);
KIV_API int kiv_proxy_get_users(const char *endpoint, const char *clientAddr, int clientPort,
                                const char *guid, char **macAddr, char **ipAddr, char **totalTime,
                                char **userName, char **bwUp, char **bwDown, int *result,
                                char **message);
KIV_API int kiv_proxy_get_users_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                                      const char *guid, const char *macAddr, const char *ipAddr,
                                      char **macAddrOut, char **ipAddrOut, char **totalTime,
                                      char **userName, char **bwUp, char **bwDown, char **upAlloc,
                                      char **downAlloc, char **upUsed, char **downUsed,
                                      char **flags, int *result, char **message);
KIV_API int kiv_proxy_get_num_users(const char *endpoint, const char *clientAddr, int clientPort,
                                    const char *guid, int *numUsers, int *result, char **message);
KIV_API int kiv_proxy_action(const char *endpoint, const char *clientAddr, int clientPort,
                             const char *guid, int opcode, const char *macAddr, const char *bwUp,
                             const char *bwDown, int *result, char **message);
KIV_API int kiv_proxy_action13(const char *endpoint, const char *clientAddr, int clientPort,
                               const char *guid, int opcode, const char *macAddr,
                               const char *ipAddr, const char *bwUp, const char *bwDown,
                               int *result, char **message);
KIV_API int kiv_proxy_action_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                                   const char *guid, int opcode, const char *macAddr,
                                   const char *ipAddr, const char *bwUp, const char *bwDown,
                                   const char *upAlloc, const char *downAlloc, int *result,
                                   char **message);
KIV_API int kiv_proxy_log_operation(const char *endpoint, const char *clientAddr, int clientPort,
                                    const char *guid, int opcode, int position, int numRecords,
                                    char **logRecords, int *logPosition, int *result,
                                    char **message);
/* the proxy's announcement of a gateway: no clientAddr/clientPort */
KIV_API int kiv_proxy_start(const char *endpoint, const char *guid, const char *clientIp,
                            int webPort, int *result, char **message);

#ifdef __cplusplus
}
#endif

#endif
