/*
 * The gateway's side of libkivsoap.so, for the stand-in's tests.
 *
 * Both take --host HOST first: the host of the protocol namespace (default
 * the placeholder host, as the stand-in's).
 *
 *   kiv_standin_peer [--host HOST] gateway PORT SERVER_KEY CLIENT_KEY CA RECORD [PROXY_PORT
 * TIMEOUT] Serves the seven operations that the gateway service serves, each callback appending one
 * JSON line with what it received to RECORD (a null string as null).  With PROXY_PORT it also keeps
 * a reverse connection to the proxy at 127.0.0.1:PROXY_PORT open, TIMEOUT being its receive
 * time-out.  Prints "ready <port>" and serves until killed.
 *
 *   kiv_standin_peer [--host HOST] client ENDPOINT CLIENT_KEY CA STARTS [older]
 *     Calls Start (up to STARTS times, until one succeeds), Hello and Stop
 *     at ENDPOINT as the gateway service does and prints one JSON line per
 *     call with its result code, outputs and fault text; with "older" also
 *     the older Start and Hello versions.
 */
#include "kivsoap/kivsoap.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Builds a quoted JSON literal byte by byte, so a"b comes out as "a\"b". A null pointer becomes
// the bare word null and an empty string "", which keeps absent and empty values apart in the
// output.
static std::string json_string(const char *s)
{
    if (!s)
        return "null";
    std::string out = "\"";
    // Read as unsigned so that UTF-8 bytes pass through unchanged: 0xc3 is 195 here, but as a
    // signed char it would be -61, fall below 0x20 and be escaped.
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        char buf[8];
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (*p < 0x20) {
                snprintf(buf, sizeof(buf), "\\u%04x", *p);
                out += buf;
            } else {
                out += (char)*p;
            }
        }
    }
    return out + "\"";
}

// Gives the number as text, so that integers and strings can stand in the same list handed to
// note().
static std::string json_int(int v)
{
    return std::to_string(v);
}

/* ---- gateway mode ------------------------------------------------------ */

static FILE *record;
// Held while a line goes to the record file, because a reverse connection puts a second thread
// into the library beside the serving loop.
static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;

/* one line: the operation, then each member's name and JSON value */
static void note(const char *op, std::initializer_list<std::pair<const char *, std::string>> f)
{
    // The operation and the member names go in unescaped, so they must be plain literals, and each
    // value must already be JSON. A guid of "a" gives {"operation":"KivGetNumUsers","guid":"a"}.
    std::string line = "{\"operation\":\"" + std::string(op) + "\"";
    for (const auto &kv : f)
        line += ",\"" + std::string(kv.first) + "\":" + kv.second;
    line += "}\n";
    pthread_mutex_lock(&record_lock);
    fputs(line.c_str(), record);
    // The process serves until it is killed, which would lose anything still in the stdio buffer;
    // flushing also lets a reader see the line while the peer runs.
    fflush(record);
    pthread_mutex_unlock(&record_lock);
}

// Copies text into memory from the library's own allocator, since the callbacks hand these strings
// back to the library and do not free them. A failed allocation returns null, which looks like an
// absent string.
static char *lib_string(const char *text)
{
    // Counts the terminator, so an empty text still asks for one byte and stays distinct from a
    // null pointer.
    size_t n = strlen(text) + 1;
    char *p = (char *)kiv_soap_alloc_mem((int)n);
    if (p)
        memcpy(p, text, n);
    return p;
}

// Records every argument in the order of the parameters and accepts whatever arrives; nothing is
// checked or kept for later calls.
static int on_config_ver14(const char *guid, int configVersion, const char *networkName,
                           const char *whiteMacs, const char *blackMacs, const char *sites,
                           const char *userCmd, const char *userCmdIp, int helloInterval,
                           const char *eupSite, int flags, int idleTimeout,
                           const char *whiteIPRanges, const char *blackIPRanges,
                           const char *whitePorts, const char *altGatewayProxy,
                           int altGatewayProxyPort, const char *blackSites, int gracePeriod,
                           int defaultUp, int defaultDown)
{
    note("KivConfigVer14", {{"guid", json_string(guid)},
                            {"configVersion", json_int(configVersion)},
                            {"networkName", json_string(networkName)},
                            {"whiteMacs", json_string(whiteMacs)},
                            {"blackMacs", json_string(blackMacs)},
                            {"sites", json_string(sites)},
                            {"userCmd", json_string(userCmd)},
                            {"userCmdIp", json_string(userCmdIp)},
                            {"helloInterval", json_int(helloInterval)},
                            {"eupSite", json_string(eupSite)},
                            {"flags", json_int(flags)},
                            {"idleTimeout", json_int(idleTimeout)},
                            {"whiteIPRanges", json_string(whiteIPRanges)},
                            {"blackIPRanges", json_string(blackIPRanges)},
                            {"whitePorts", json_string(whitePorts)},
                            {"altGatewayProxy", json_string(altGatewayProxy)},
                            {"altGatewayProxyPort", json_int(altGatewayProxyPort)},
                            {"blackSites", json_string(blackSites)},
                            {"gracePeriod", json_int(gracePeriod)},
                            {"defaultUp", json_int(defaultUp)},
                            {"defaultDown", json_int(defaultDown)}});
    // A fixed result that does not depend on the arguments, so the caller can check that the
    // callback's own return value reached it.
    return 14;
}

static int on_new_session_ver14(const char *guid, const char *macAddr, const char *ipAddr,
                                const char *userName, int timeOut, int bwUp, int bwDown,
                                int upAlloc, int downAlloc, int upUsed, int downUsed, int flags)
{
    note("KivNewSessionVer14", {{"guid", json_string(guid)},
                                {"macAddr", json_string(macAddr)},
                                {"ipAddr", json_string(ipAddr)},
                                {"userName", json_string(userName)},
                                {"timeOut", json_int(timeOut)},
                                {"bwUp", json_int(bwUp)},
                                {"bwDown", json_int(bwDown)},
                                {"upAlloc", json_int(upAlloc)},
                                {"downAlloc", json_int(downAlloc)},
                                {"upUsed", json_int(upUsed)},
                                {"downUsed", json_int(downUsed)},
                                {"flags", json_int(flags)}});
    return 9;
}

/* Answers with text, an empty string and absent strings side by side, so
 * that a reader that confuses them shows. */
static int on_get_users_ver14(const char *guid, const char *macAddr, const char *ipAddr,
                              char **macAddrOut, char **ipAddrOut, char **totalTime,
                              char **userName, char **bwUp, char **bwDown, char **upAlloc,
                              char **downAlloc, char **upUsed, char **downUsed, char **flags)
{
    // Only the inputs are recorded. The filled lists end each entry with a semicolon and hold two
    // entries; userName adds a two-byte UTF-8 character and the characters <, > and &, which have
    // to survive the XML encoding.
    note("KivGetUsersVer14", {{"guid", json_string(guid)},
                              {"macAddr", json_string(macAddr)},
                              {"ipAddr", json_string(ipAddr)}});
    *macAddrOut = lib_string("00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;");
    *ipAddrOut = lib_string("192.168.0.10;192.168.0.11;");
    *totalTime = lib_string("");
    *userName = lib_string("Z\xc3\xbc<rich> & \"co\";b;");
    *bwUp = lib_string("100;200;");
    *bwDown = NULL;
    *upAlloc = lib_string("0;0;");
    *downAlloc = NULL;
    *upUsed = lib_string("1;2;");
    *downUsed = lib_string("3;4;");
    *flags = lib_string("0;4;");
    return 13;
}

// The count of 2 agrees with the two entries in the lists of on_get_users_ver14.
static int on_get_num_users(const char *guid, int *numUsers)
{
    note("KivGetNumUsers", {{"guid", json_string(guid)}});
    *numUsers = 2;
    return 15;
}

static int on_action_ver14(const char *guid, int opcode, const char *macAddr, const char *ipAddr,
                           const char *bwUp, const char *bwDown, const char *upAlloc,
                           const char *downAlloc)
{
    note("KivActionVer14", {{"guid", json_string(guid)},
                            {"opcode", json_int(opcode)},
                            {"macAddr", json_string(macAddr)},
                            {"ipAddr", json_string(ipAddr)},
                            {"bwUp", json_string(bwUp)},
                            {"bwDown", json_string(bwDown)},
                            {"upAlloc", json_string(upAlloc)},
                            {"downAlloc", json_string(downAlloc)}});
    // Depends on the input, so the answer also shows that the opcode arrived as the right number:
    // opcode 3 returns 24.
    return 21 + opcode;
}

// Reads no real log. The new position is just the sum of the two inputs, so position 100 with 20
// records answers 120, and the text is the same for every request.
static int on_log(const char *guid, int opcode, int position, int numRecords, int *logPosition,
                  char **logRecords)
{
    note("KivLog", {{"guid", json_string(guid)},
                    {"opcode", json_int(opcode)},
                    {"position", json_int(position)},
                    {"numRecords", json_int(numRecords)}});
    *logPosition = position + numRecords;
    *logRecords = lib_string("line one\nline <two> & three\n");
    return 23;
}

static int on_get_info(int flags, char **info)
{
    // Only the lowest bit of flags matters: 1 or 3 answers with the name, 0 or 2 with an empty
    // string rather than a null one.
    note("KivGetInfo", {{"flags", json_int(flags)}});
    *info = lib_string((flags & 1) ? "GW-STANDIN-PEER" : "");
    return 26;
}

struct ProxyTarget {
    int port;
    int timeout;
};

// Thread body that opens the reverse connection again each time the call returns. It waits a
// second only after a zero return, so an unreachable proxy is not tried in a tight loop.
static void *reverse_loop(void *arg)
{
    const ProxyTarget *t = (const ProxyTarget *)arg;
    for (;;) {
        // Text and pointer are set afresh each round, because the library is given the pointer's
        // address and could change it.
        char text[KIV_FAULT_TEXT_SIZE] = "";
        char *message = text;
        if (!kiv_soap_connect_proxy("127.0.0.1", t->port, t->timeout, &message))
            sleep(1);
    }
    return NULL;
}

// The .invalid domain is reserved and never resolves, so the default cannot name a real host.
// main() replaces it before either mode runs.
static const char *protocol_host = "kiv-config.invalid";

// Both modes call this before kiv_soap_init and end with status 1 when the host is refused.
static int set_protocol_host(void)
{
    if (kiv_soap_set_protocol_host(protocol_host)) {
        fprintf(stderr, "not a protocol host: %s\n", protocol_host);
        return 1;
    }
    return 0;
}

static int gateway_main(int argc, char **argv)
{
    // Counted after main() has removed --host: the program, the mode and five arguments make 7,
    // the proxy pair makes 9. A count of 8, a proxy port without its time-out, is refused.
    if (argc != 7 && argc != 9) {
        fprintf(stderr,
                "usage: %s gateway PORT SERVER_KEY CLIENT_KEY CA RECORD "
                "[PROXY_PORT TIMEOUT]\n",
                argv[0]);
        return 2;
    }
    // Appends, so lines of an earlier run stay. It must be open before serving starts, as note()
    // writes to it without a check.
    record = fopen(argv[6], "a");
    if (!record) {
        perror(argv[6]);
        return 1;
    }
    // Static because the detached thread keeps a pointer to it and is never joined.
    static ProxyTarget target;
    kiv_soap_config config;
    memset(&config, 0, sizeof(config));
    config.roles = KIV_ROLE_SERVER;
    config.server_cert = argv[3];
    config.client_cert = argv[4];
    config.ca_cert = argv[5];
    config.web_svc_port = atoi(argv[2]);
    config.web_svc_backup_port = config.web_svc_port;
    if (argc == 9) {
        config.roles |= KIV_ROLE_REVERSE_CLIENT;
        target.port = atoi(argv[7]);
        target.timeout = atoi(argv[8]);
    }
    // All callbacks are registered before kiv_soap_init, so that they are in place before a
    // request can come in.
    kiv_set_config_ver14_func(on_config_ver14);
    kiv_set_new_session_ver14_func(on_new_session_ver14);
    kiv_set_get_users_ver14_func(on_get_users_ver14);
    kiv_set_get_num_users_func(on_get_num_users);
    kiv_set_action_ver14_func(on_action_ver14);
    kiv_set_log_func(on_log);
    kiv_set_get_info_func(on_get_info);
    if (set_protocol_host())
        return 1;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int bound = 0;
    int rc = kiv_soap_init(&config, &bound, &message);
    if (rc) {
        printf("init %d: %s\n", rc, text);
        return 1;
    }
    // Started only after a successful init, and after target has been filled in above, since the
    // thread reads it without a lock.
    if (argc == 9) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, reverse_loop, &target) != 0)
            return 1;
        pthread_detach(thread);
    }
    printf("ready %d\n", bound);
    // Standard output is fully buffered when it is a pipe; without the flush a parent waiting for
    // the ready line would not see it while the peer serves.
    fflush(stdout);
    while (kiv_soap_srv_main())
        ;
    return 0;
}

/* ---- client mode ------------------------------------------------------- */

static int client_main(int argc, char **argv)
{
    if (argc != 6 && !(argc == 7 && !strcmp(argv[6], "older"))) {
        fprintf(stderr, "usage: %s client ENDPOINT CLIENT_KEY CA STARTS [older]\n", argv[0]);
        return 2;
    }
    const char *endpoint = argv[2];
    // With 0, or text that is not a number, the Start loop does not run and the client goes
    // straight on to Hello.
    int starts = atoi(argv[5]);
    kiv_soap_config config;
    memset(&config, 0, sizeof(config));
    config.roles = KIV_ROLE_CLIENT;
    config.client_cert = argv[3];
    config.ca_cert = argv[4];
    if (set_protocol_host())
        return 1;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int rc = kiv_soap_init(&config, NULL, &message);
    if (rc) {
        printf("init %d: %s\n", rc, text);
        return 1;
    }
    /* as the gateway service: proxyServeTimeout starts at 600 */
    char *proxyIp = NULL;
    // The odd starting values show in the output when a call left them unset. Only the fault text
    // is cleared between attempts; these variables carry over from one Start to the next.
    int proxyPort = -1, proxyServeTimeout = 600, result = -7;
    for (int attempt = 1; attempt <= starts; ++attempt) {
        text[0] = '\0';
        rc = kiv_start_ver11(
            endpoint, "GW-STANDIN-PEER", 14, "Windows XP SP2; 1.5 GB of RAM", 8443, 2,
            "lan 192.168.0.1 00-0c-29-aa-bb-cc 0;wan 62.1.2.3 00-0c-29-aa-bb-cd 1;", &proxyIp,
            &proxyPort, &proxyServeTimeout, &result, &message);
        printf("{\"call\":\"start\",\"attempt\":%d,\"rc\":%d,\"result\":%d,\"proxyIp\":%s,"
               "\"proxyPort\":%d,\"proxyServeTimeout\":%d,\"message\":%s}\n",
               attempt, rc, result, json_string(proxyIp).c_str(), proxyPort, proxyServeTimeout,
               json_string(text).c_str());
        // Only rc decides whether to try again; result is printed but not looked at. With STARTS 3
        // and success at the second attempt, two lines are printed.
        if (rc == 0)
            break;
    }
    /* lists as the hello builds them; one empty, one absent */
    text[0] = '\0';
    // Set back so that the result of Start cannot pass for that of Hello.
    result = -7;
    // The user name literal is split after \xb6 because the following b is a hex digit and would
    // otherwise be read as part of the escape.
    rc = kiv_hello_ver14(endpoint, "GW-STANDIN-PEER", 7, 60, 1,
                         "alice;b\xc3\xb6"
                         "b & <co>;",
                         "00-0c-29-aa-bb-cc;00-0c-29-aa-bb-cd;", "", "12;Unknown;", NULL, &result,
                         &message);
    printf("{\"call\":\"hello\",\"rc\":%d,\"result\":%d,\"message\":%s}\n", rc, result,
           json_string(text).c_str());
    text[0] = '\0';
    result = -7;
    // Sent whatever Hello returned, so there is a stop line in every run that gets past init.
    rc = kiv_stop(endpoint, "GW-STANDIN-PEER", &result, &message);
    printf("{\"call\":\"stop\",\"rc\":%d,\"result\":%d,\"message\":%s}\n", rc, result,
           json_string(text).c_str());
    // The check at the top lets a count of 7 through only with "older", so the word need not be
    // compared again.
    if (argc == 7) {
        /* the older versions, which the gateway service no longer sends */
        int results[3] = {-7, -7, -7};
        int rcs[3];
        rcs[0] = kiv_start(endpoint, "GW-OLD", 10, "", 80, &results[0], &message);
        rcs[1] = kiv_hello(endpoint, "GW-OLD", 1, 30, &results[1], &message);
        rcs[2] = kiv_hello_ver11(endpoint, "GW-OLD", 2, 45, 3, &results[2], &message);
        static const char *const names[3] = {"start_old", "hello_old", "hello_ver11"};
        for (int i = 0; i < 3; ++i)
            printf("{\"call\":\"%s\",\"rc\":%d,\"result\":%d}\n", names[i], rcs[i], results[i]);
    }
    fflush(stdout);
    kiv_soap_deinit(&config);
    // Zero even when calls failed: the reader has to judge by the rc and result fields of the
    // printed lines.
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && !strcmp(argv[1], "--host")) {
        protocol_host = argv[2];
        // Moves the program name into the slot of HOST, already saved above, so that both modes
        // see their usual layout: "peer --host h client E" becomes "peer client E", and argc drops
        // from 5 to 3.
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc >= 2 && !strcmp(argv[1], "gateway"))
        return gateway_main(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "client"))
        return client_main(argc, argv);
    fprintf(stderr, "usage: %s gateway ... | client ...\n", argv[0]);
    return 2;
}
