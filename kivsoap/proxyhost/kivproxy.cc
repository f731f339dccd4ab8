/*
 * kivproxy: a proxy host, the library's proxy roles in a process of their
 * own.  Gateways open their reverse connections to its proxied port; it
 * announces each to the configuration server (PxKivStart at ENDPOINT) and
 * forwards the configuration server's proxied requests, received on its
 * proxy port, to the gateway they name.
 *
 *   kivproxy [--host HOST] [--allow-without-uid] PROXY_PORT PROXIED_PORT SERVER_KEY
 *            CLIENT_KEY CA ENDPOINT
 *
 * HOST: the host of the protocol namespace (the configuration server's).
 * A gateway is announced only with a GUID that its certificate names in a
 * UID attribute; --allow-without-uid takes a gateway whose certificate
 * names none on its word (said once in the output at the start).
 * Both ports are TLS servers with SERVER_KEY, requiring client
 * certificates that verify against CA; CLIENT_KEY is presented to the
 * configuration server.  Prints "ready PROXY_PORT PROXIED_PORT" once both
 * listen, and each message of the library as "message: TEXT" (line feeds
 * as "\n").  Commands on standard input, one a line:
 *   alive [FLAGS]  pings every gateway; prints the report's lines, then
 *                  "alive rc=RC result=RESULT"
 *   count          prints "connections N"
 * End of input ends the program.
 */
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

static void on_message(const char *text)
{
    std::string line;
    for (const char *p = text; *p; p++)
        line += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    say("message: %s%s\n", line.c_str(), "");
}

static void *proxied_loop(void *)
{
    for (;;) {
        char text[KIV_FAULT_TEXT_SIZE] = "";
        char *message = text;
        if (!kiv_soap_proxied_srv_main(endpoint.c_str(), &message)) {
            say("message: %s%s\n", text, "");
            return NULL;
        }
        if (text[0])
            say("message: %s%s\n", text, "");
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
    fputs(text, stdout);
    printf("alive rc=%d result=%d\n", rc, result);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    const char *host = "kiv-config.invalid";
    bool without_uid = false;
    for (;;) {
        if (argc >= 3 && !strcmp(argv[1], "--host")) {
            host = argv[2];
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
    if (argc != 7) {
        fprintf(stderr,
                "usage: %s [--host HOST] [--allow-without-uid] PROXY_PORT PROXIED_PORT SERVER_KEY "
                "CLIENT_KEY CA ENDPOINT\n",
                argv[0]);
        return 2;
    }
    kiv_proxy_allow_gateways_without_uid(without_uid);
    if (kiv_soap_set_protocol_host(host)) {
        fprintf(stderr, "not a protocol host: %s\n", host);
        return 2;
    }
    endpoint = argv[6];
    kiv_soap_config c;
    memset(&c, 0, sizeof(c));
    c.roles = KIV_ROLE_PROXY_SERVER | KIV_ROLE_PROXY_CLIENT | KIV_ROLE_PROXIED_SERVER;
    /* the proxy server takes the first port; the proxied server, finding
     * it taken, falls back to the second */
    c.web_svc_port = atoi(argv[1]);
    c.web_svc_backup_port = atoi(argv[2]);
    c.server_cert = argv[3];
    c.client_cert = argv[4];
    c.ca_cert = argv[5];
    c.log_message = on_message;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int bound = 0;
    int rc = kiv_soap_init(&c, &bound, &message);
    if (rc) {
        fprintf(stderr, "kiv_soap_init: %d %s\n", rc, text);
        return 1;
    }
    if (bound != c.web_svc_backup_port) {
        fprintf(stderr, "the proxied server did not get port %d\n", c.web_svc_backup_port);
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
