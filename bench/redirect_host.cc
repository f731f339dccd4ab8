/*
 * A host of libkivsoap.so for the redirect benchmark (redirect_wrk.sh), run
 * by hand only: it initialises the library with the redirect role alone,
 * the plain redirect server on PORT and, when TLS_PORT and KEY_FILE (the
 * server's certificate and key, PEM) are given, the TLS redirect server on
 * TLS_PORT; otherwise that server gets a port of the system's choosing and
 * no certificate, since nothing talks to it.  The web-filter listener is
 * part of the role and gets a port of the system's choosing.  Serves until
 * SIGTERM or SIGINT.
 *
 *   redirect_host PORT [SITE [TLS_PORT KEY_FILE]]
 *
 * Prints "ready <port>" once the servers listen, or
 * "init <result>: <text>".  Every client gets one fixed MAC, so the answers
 * cost what the library itself spends and not a table look-up of ours.
 *
 * Threads: the MAC callback runs on the library's serving threads, several
 * at once; it only copies a constant.  The main thread blocks the stop
 * signals before the library starts any thread, so only sigtimedwait here
 * sees them.
 */
#include "kivsoap/kivsoap.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char kMac[] = "02-00-5E-10-00-01";

static int fixed_mac(uint32_t client_addr, char *mac)
{
    (void)client_addr;
    memcpy(mac, kMac, sizeof(kMac)); /* the buffer holds 32 bytes */
    return 0;
}

static int parse_port(const char *text)
{
    char *end = NULL;
    long port = strtol(text, &end, 10);
    if (!*text || *end || port <= 0 || port > 65535)
        return -1;
    return (int)port;
}

/* Waits for SIGTERM or SIGINT; once a second kiv_soap_srv_main restarts
 * an accept loop that has ended. */
static void serve_until_stopped(const sigset_t *stop)
{
    struct timespec tick = {1, 0};
    for (;;) {
        int sig = sigtimedwait(stop, NULL, &tick);
        if (sig == SIGTERM || sig == SIGINT)
            return;
        kiv_soap_srv_main();
    }
}

int main(int argc, char **argv)
{
    if ((argc != 2 && argc != 3 && argc != 5) || parse_port(argv[1]) < 0 ||
        (argc == 5 && parse_port(argv[3]) < 0)) {
        fprintf(stderr, "usage: %s PORT [SITE [TLS_PORT KEY_FILE]]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    kiv_soap_config config;
    memset(&config, 0, sizeof(config));
    config.roles = KIV_ROLE_REDIRECT;
    config.redirect_port = parse_port(argv[1]);
    config.redirect_port_ssl = argc == 5 ? parse_port(argv[3]) : 0;
    config.server_cert = argc == 5 ? argv[4] : NULL;
    config.redirect_filter_port = 0;
    config.redirection_site = argc >= 3 ? argv[2] : "http://portal.example/";
    config.guid = "bench-gateway";
    config.lookup_mac = fixed_mac;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int bound = 0;
    /* no configuration server talks to this host: any valid host will do */
    kiv_soap_set_protocol_host("kiv-config.invalid");
    int rc = kiv_soap_init(&config, &bound, &message);
    if (rc) {
        printf("init %d: %s\n", rc, text);
        return 1;
    }
    kiv_soap_srv_main(); /* starts the redirect loops; there is no main server */
    printf("ready %d\n", config.redirect_port);
    fflush(stdout);
    serve_until_stopped(&stop);
    /* the process ends here: its exit closes the sockets, and the serving
     * threads are not waited for (kiv_soap_deinit needs them finished) */
    return 0;
}
