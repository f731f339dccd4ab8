/*
 * A host of libkivsoap.so for the main server's mutual-TLS benchmark
 * (main_tls.sh), run by hand only: the library serves its main server on
 * 127.0.0.1 with the tests' PKI (made here with the openssl command, removed
 * at exit) and answers every KivHello with result 4.  Unless "other" is
 * given, the library's own client first calls the server once with the
 * configuration server's certificate, so that 127.0.0.1 is the
 * configuration server's address (as the callers of the main server are);
 * with "other" it stays an address like any other.  Serves until SIGTERM or
 * SIGINT.
 *
 *   main_host [other]
 *
 * Prints one line once the server answers:
 *   ready PORT SERVER_PEM CA_PEM CLIENT_PEM
 * (the port, the server's certificate and key, the CA that signed both, the
 * configuration server's client certificate and key), or "init: <text>".
 *
 * Threads: the main thread serves (kiv_soap_srv_main in a loop); the stop
 * signals are blocked before the library starts any thread, and a thread
 * of ours waits for them and ends the process.
 */
#include "kivsoap/kivsoap.h"
#include "kivsoap/proto.h"
#include "kivsoap/tests/pki.h"
#include "bench/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

static int hello_result(const char *, int, int)
{
    return 4;
}

int main(int argc, char **argv)
{
    bool other = argc > 1 && !strcmp(argv[1], "other");
    if (argc > 2 || (argc == 2 && !other)) {
        fprintf(stderr, "usage: %s [other]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    const TestPki &pki = test_pki();
    kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST);
    kiv_soap_config c;
    memset(&c, 0, sizeof(c));
    c.roles = KIV_ROLE_CLIENT | KIV_ROLE_SERVER;
    c.client_cert = pki.cfg_client.c_str();
    c.server_cert = pki.gw_server.c_str();
    c.ca_cert = pki.ca1.c_str();
    c.web_svc_port = loopback_free_port();
    c.web_svc_backup_port = loopback_free_port();
    c.guid = "gw-guid";
    c.redirection_site = "http://site.test/";
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    if (kiv_soap_init(&c, &bound, &message)) {
        printf("init: %s\n", text);
        return 1;
    }
    kiv_set_kiv_hello_func(hello_result);
    std::thread server([] {
        while (kiv_soap_srv_main()) {
        }
    });
    server.detach();
    if (!other) {
        std::string endpoint =
            "https://127.0.0.1:" + std::to_string(bound) + "/zeb1/KIVService.asmx";
        int result = 0;
        message = text;
        if (kiv_hello(endpoint.c_str(), "g", 1, 2, &result, &message) || result != 4) {
            printf("init: the first call failed: %s\n", text);
            fflush(stdout);
            _exit(1);
        }
    }
    printf("ready %d %s %s %s\n", bound, pki.gw_server.c_str(), pki.ca1.c_str(),
           pki.cfg_client.c_str());
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
    /* the PKI's directory goes with the exit handlers; the server's step
     * blocks in its accept, so its thread is not waited for */
    exit(0);
}
