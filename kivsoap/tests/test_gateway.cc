/*
 * A host of libkivsoap.so in a process of its own, for the tests: it links
 * the shared library (and nothing of the library's internals), initialises
 * the main server role, registers two callbacks and serves until killed.
 *
 *   kivsoap_test_gateway PORT SERVER_KEY_FILE CA_FILE [PROTOCOL_HOST]
 *
 * Without PROTOCOL_HOST it never sets the protocol host.
 * Prints "ready <port>" once it listens, or "init <result>: <text>".
 */
#include "kivsoap/kivsoap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int on_hello(const char *guid, int version, int interval)
{
    (void)guid;
    return version + interval;
}

static int on_get_info(int flags, char **info)
{
    char text[64];
    snprintf(text, sizeof(text), "gateway pid %d flags %d", (int)getpid(), flags);
    *info = (char *)kiv_soap_alloc_mem((int)strlen(text) + 1);
    if (*info)
        memcpy(*info, text, strlen(text) + 1);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PORT SERVER_KEY_FILE CA_FILE [PROTOCOL_HOST]\n", argv[0]);
        return 2;
    }
    if (argc == 5 && kiv_soap_set_protocol_host(argv[4])) {
        printf("host refused\n");
        return 1;
    }
    kiv_soap_config config;
    memset(&config, 0, sizeof(config));
    config.roles = KIV_ROLE_SERVER;
    config.server_cert = argv[2];
    config.ca_cert = argv[3];
    config.web_svc_port = atoi(argv[1]);
    config.web_svc_backup_port = atoi(argv[1]);
    kiv_set_kiv_hello_func(on_hello);
    kiv_set_get_info_func(on_get_info);
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    int bound = 0;
    int rc = kiv_soap_init(&config, &bound, &message);
    if (rc) {
        printf("init %d: %s\n", rc, text);
        return 1;
    }
    printf("ready %d\n", bound);
    fflush(stdout);
    while (kiv_soap_srv_main())
        ;
    return 0;
}
