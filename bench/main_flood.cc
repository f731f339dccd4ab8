/*
 * The main server under a flood of TLS hellos, run by hand only: the
 * library serves its main server on 127.0.0.1 (with the tests' PKI) while
 * a flooder sends canned ClientHello records (made once; no cryptography on
 * its side) from other loopback addresses (127.0.1.1 to 127.0.1.50 in
 * turn) at a fixed rate, and leaves each handshake half-finished: it keeps
 * its newest HOLD connections open and resets older ones.  Meanwhile the
 * library's own client (the configuration server's certificate, from
 * 127.0.0.1, the address its calls reach and so the configuration
 * server's) makes CALLS KivHello calls one after another; their latencies
 * are printed (median, worst), with the hellos sent.
 *
 *   main_flood [RATE [CALLS [HOLD]]]     (1000 hellos/s, 50 calls, 4000)
 *
 * Needs descriptors for HOLD connections on each side (ulimit -n).
 */
#include "kivsoap/kivsoap.h"
#include "kivsoap/proto.h"
#include "kivsoap/tests/pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static std::string client_hello(void)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char *data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, n > 0 ? (size_t)n : 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

/* A port on 127.0.0.1 that was free a moment ago. */
static int free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

static int hello_result(const char *, int, int)
{
    return 4;
}

int main(int argc, char **argv)
{
    double rate = argc > 1 ? atof(argv[1]) : 1000;
    int calls = argc > 2 ? atoi(argv[2]) : 50;
    size_t hold = argc > 3 ? (size_t)atol(argv[3]) : 4000;
    const TestPki &pki = test_pki();
    kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST);
    kiv_soap_config c;
    memset(&c, 0, sizeof(c));
    c.roles = KIV_ROLE_CLIENT | KIV_ROLE_SERVER;
    c.client_cert = pki.cfg_client.c_str();
    c.server_cert = pki.gw_server.c_str();
    c.ca_cert = pki.ca1.c_str();
    c.web_svc_port = free_port();
    c.web_svc_backup_port = free_port();
    c.guid = "gw-guid";
    c.redirection_site = "http://site.test/";
    int bound = 0;
    char text[KIV_FAULT_TEXT_SIZE] = "";
    char *message = text;
    if (kiv_soap_init(&c, &bound, &message)) {
        fprintf(stderr, "init: %s\n", text);
        return 1;
    }
    kiv_set_kiv_hello_func(hello_result);
    std::thread server([] {
        while (kiv_soap_srv_main()) {
        }
    });
    std::string endpoint = "https://127.0.0.1:" + std::to_string(bound) + "/zeb1/KIVService.asmx";
    int result = 0;
    char said[KIV_FAULT_TEXT_SIZE] = "";
    char *m = said;
    if (kiv_hello(endpoint.c_str(), "g", 1, 2, &result, &m)) { /* notes 127.0.0.1 */
        fprintf(stderr, "first call: %s\n", said);
        _exit(1);
    }

    const std::string hello = client_hello();
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flooder([&] {
        std::deque<int> open;
        double start = now_s();
        for (long n = 0; !stop; n++) {
            double due = start + n / rate;
            double wait = due - now_s();
            if (wait > 0)
                usleep((useconds_t)(wait * 1e6));
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x7f000101 + n % 50);
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
            if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0) {
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((uint16_t)bound);
                if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
                    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0)
                    sent++;
            }
            open.push_back(fd);
            if (open.size() > hold) {
                struct linger now = {1, 0};
                setsockopt(open.front(), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
                close(open.front());
                open.pop_front();
            }
        }
        for (int fd : open)
            close(fd);
    });
    sleep(3); /* the flood under way */
    std::vector<double> took;
    int failed = 0;
    for (int i = 0; i < calls; i++) {
        double t0 = now_s();
        m = said;
        if (kiv_hello(endpoint.c_str(), "g", 1, 2, &result, &m) || result != 4)
            failed++;
        took.push_back(now_s() - t0);
        usleep(100 * 1000);
    }
    stop = true;
    flooder.join();
    std::sort(took.begin(), took.end());
    printf("flood %.0f hellos/s, %ld sent; %d calls, %d failed: median %.3f s, worst %.3f s\n",
           rate, sent.load(), calls, failed, took[took.size() / 2], took.back());
    fflush(stdout);
    _exit(0); /* the server's step blocks in its accept: nothing to wait for */
}
