/*
 * kivproxy: a proxy host, the library's proxy roles in a process of their
 * own.  Gateways open their reverse connections to its proxied port; it
 * announces each to the configuration server (PxKivStart at ENDPOINT) and
 * forwards the configuration server's proxied requests, received on its
 * proxy port, to the gateway they name.  The usage text below says it all;
 * a wrong command line gets it on standard error and exit code 2, a
 * failing start exit code 1.
 */
#include "common/text.h"
#include "kivsoap/kivsoap.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

static std::mutex out_lock;
static std::string endpoint;

static void say(const char *fmt, const char *a, const char *b)
{
    std::lock_guard<std::mutex> hold(out_lock);
    printf(fmt, a, b);
    fflush(stdout);
}

/* text with every control character escaped ("\n", "\r", "\x1b",
 * "\u0085"; the tab too, as "\x09"), so that what a peer put into it
 * (a GUID, a fault text) can neither end the line nor drive the
 * terminal; with lines, its line feeds are kept. */
static std::string escaped(const char *text, bool lines = false)
{
    std::string out;
    for (const char *p = text; *p;) {
        const char *end = p;
        while (*end && !ControlCharAt(end, true))
            end++;
        out.append(p, (size_t)(end - p));
        if (!*end)
            break;
        size_t k = ControlCharAt(end, true);
        if (*end == '\t') {
            out += "\\x09";
        } else if (*end == '\n' && lines) {
            out += '\n';
        } else {
            char buf[8];
            size_t e = EscapeControls(buf, end, k);
            out.append(buf, e);
        }
        p = end + k;
    }
    return out;
}

static void on_message(const char *text)
{
    say("message: %s%s\n", escaped(text).c_str(), "");
}

static void *proxied_loop(void *)
{
    for (;;) {
        char text[KIV_FAULT_TEXT_SIZE] = "";
        char *message = text;
        if (!kiv_soap_proxied_srv_main(endpoint.c_str(), &message)) {
            say("message: %s%s\n", escaped(text).c_str(), "");
            return NULL;
        }
        if (text[0])
            say("message: %s%s\n", escaped(text).c_str(), "");
    }
}

static void *proxy_loop(void *)
{
    while (kiv_soap_proxy_srv_main()) {
    }
    return NULL;
}

static void alive_command(int flags)
{
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int result = 0;
    int rc = kiv_alive(NULL, flags, &result, &message);
    std::lock_guard<std::mutex> hold(out_lock);
    fputs(escaped(text, true).c_str(), stdout);
    printf("alive rc=%d result=%d\n", rc, result);
    fflush(stdout);
}

static const char usage_text[] =
    "usage: kivproxy [--host HOST] [--allow-without-uid] [--config-server-subject SUBJECT]\n"
    "                PROXY_PORT PROXIED_PORT SERVER_KEY CLIENT_KEY CA ENDPOINT\n"
    "       kivproxy --help\n"
    "\n"
    "A proxy host: gateways that the configuration server cannot reach keep a\n"
    "connection open to it, and it relays the configuration server's requests\n"
    "to them.\n"
    "\n"
    "  --host HOST   host of the protocol namespace, the configuration server's\n"
    "                host name (default kiv-config.invalid)\n"
    "  --allow-without-uid\n"
    "                take a gateway whose certificate names no GUID (no UID\n"
    "                attribute) on its word; said once in the output at the start;\n"
    "                without it such a gateway is refused\n"
    "  --config-server-subject SUBJECT\n"
    "                the subject of the configuration server's client certificate\n"
    "                (as \"openssl x509 -noout -subject -nameopt RFC2253\" prints it,\n"
    "                or as \"/CN=.../O=...\"): the proxy port serves no other; without\n"
    "                it any certificate of CA that names no gateway is served\n"
    "  PROXY_PORT    TCP port of the proxy server, which takes the configuration\n"
    "                server's proxied requests (1 to 65535)\n"
    "  PROXIED_PORT  TCP port of the proxied server, to which gateways open their\n"
    "                reverse connections (1 to 65535, not PROXY_PORT)\n"
    "  SERVER_KEY    PEM file with the certificate and key of both servers\n"
    "  CLIENT_KEY    PEM file with the certificate and key presented to the\n"
    "                configuration server\n"
    "  CA            PEM file of the CA against which every peer's certificate\n"
    "                is verified; both servers require a client certificate\n"
    "  ENDPOINT      URL of the configuration server, to which each gateway that\n"
    "                connects is announced (PxKivStart)\n"
    "\n"
    "Prints \"ready PROXY_PORT PROXIED_PORT\" once both servers listen, and each\n"
    "message of the library as \"message: TEXT\", control characters escaped (line\n"
    "feeds as \"\\n\", others as \"\\r\", \"\\x1b\", \"\\u0085\").\n"
    "Commands on standard input, one a line:\n"
    "  alive [FLAGS]  pings every gateway; prints the report's lines, then\n"
    "                 \"alive rc=RC result=RESULT\"\n"
    "  count          prints \"connections N\"\n"
    "End of input ends the program.\n";

/* What is wrong with the command line, then the usage; exit code 2. */
static int usage_error(const std::string &problem)
{
    fprintf(stderr, "kivproxy: %s\n\n%s", problem.c_str(), usage_text);
    return 2;
}

/* A TCP port of 1 to 65535 in decimal, or -1. */
static int port_of(const char *text)
{
    if (!*text || strlen(text) > 5)
        return -1;
    int port = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        port = port * 10 + (*p - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

int main(int argc, char **argv)
{
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        fputs(usage_text, stdout);
        return 0;
    }
    const char *host = "kiv-config.invalid";
    bool without_uid = false;
    const char *subject = NULL;
    for (;;) {
        if (argc >= 3 && !strcmp(argv[1], "--host")) {
            host = argv[2];
            argv[2] = argv[0];
            argv += 2;
            argc -= 2;
        } else if (argc >= 3 && !strcmp(argv[1], "--config-server-subject")) {
            subject = argv[2];
            argv[2] = argv[0];
            argv += 2;
            argc -= 2;
        } else if (argc >= 2 && !strcmp(argv[1], "--allow-without-uid")) {
            without_uid = true;
            argv[1] = argv[0];
            argv++;
            argc--;
        } else {
            break;
        }
    }
    if (argc != 7)
        return usage_error(argc < 7 ? "too few arguments" : "too many arguments");
    int proxy_port = port_of(argv[1]), proxied_port = port_of(argv[2]);
    if (proxy_port < 0)
        return usage_error(std::string("PROXY_PORT is not a port (1 to 65535): ") + argv[1]);
    if (proxied_port < 0)
        return usage_error(std::string("PROXIED_PORT is not a port (1 to 65535): ") + argv[2]);
    if (proxy_port == proxied_port)
        return usage_error(std::string("PROXIED_PORT must differ from PROXY_PORT: ") + argv[2]);
    kiv_proxy_allow_gateways_without_uid(without_uid);
    if (subject && !*subject)
        return usage_error("--config-server-subject needs a subject");
    kiv_soap_set_config_server_subject(subject);
    if (kiv_soap_set_protocol_host(host)) {
        fprintf(stderr, "kivproxy: not a protocol host: %s\n", host);
        return 2;
    }
    endpoint = argv[6];
    kiv_soap_config c;
    memset(&c, 0, sizeof(c));
    c.roles = KIV_ROLE_PROXY_SERVER | KIV_ROLE_PROXY_CLIENT | KIV_ROLE_PROXIED_SERVER;
    /* the proxy server takes the first port; the proxied server, finding
     * it taken, falls back to the second */
    c.web_svc_port = proxy_port;
    c.web_svc_backup_port = proxied_port;
    c.server_cert = argv[3];
    c.client_cert = argv[4];
    c.ca_cert = argv[5];
    c.log_message = on_message;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int bound = 0;
    int rc = kiv_soap_init(&c, &bound, &message);
    if (rc) {
        fprintf(stderr, "kivproxy: kiv_soap_init: %d %s\n", rc, text);
        return 1;
    }
    if (bound != c.web_svc_backup_port) {
        fprintf(stderr, "kivproxy: the proxied server did not get port %d\n",
                c.web_svc_backup_port);
        return 1;
    }
    pthread_t t1, t2;
    pthread_create(&t1, NULL, proxied_loop, NULL);
    pthread_create(&t2, NULL, proxy_loop, NULL);
    if (without_uid)
        say("message: %s%s\n",
            "gateways whose certificate names no GUID are announced with the GUID they tell", "");
    say("ready %s %s\n", argv[1], argv[2]);

    char line[256];
    while (fgets(line, sizeof(line), stdin)) {
        if (!strncmp(line, "alive", 5)) {
            alive_command(atoi(line + 5));
        } else if (!strncmp(line, "count", 5)) {
            char n[16];
            snprintf(n, sizeof(n), "%d", kiv_soap_get_connections());
            say("connections %s%s\n", n, "");
        }
    }
    /* serving threads may still run: end the process without releasing */
    fflush(stdout);
    _exit(0);
}
