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
 * With "full", the flooders (16 threads) make whole TLS handshakes without a
 * client certificate instead, RATE a second in all, and close each once
 * its side is done (the server refuses them); beside the configuration
 * server's calls, a client of another address (127.0.2.1) with the
 * configuration server's certificate makes CALLS calls of its own, and the
 * failures of both are printed.
 *
 *   main_flood [RATE [CALLS [HOLD [full]]]]  (1000 hellos/s, 50 calls, 4000)
 *
 * Needs descriptors for HOLD connections on each side (ulimit -n).
 */
#include "kivsoap/kivsoap.h"
#include "kivsoap/proto.h"
#include "kivsoap/tests/pki.h"
#include "bench/loopback_client.h"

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

static int hello_result(const char *, int, int)
{
    return 4;
}

/* A TCP connection to 127.0.0.1:port from source (host order), with 10 s
 * time-outs on both ways; -1. */
static int connect_from(uint32_t source, int port)
{
    int fd = loopback_connect(source, port);
    struct timeval tv = {10, 0};
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

/* One KivHello of a client at source over TLS (ctx: its certificate);
 * true when the answer is the hello's. */
static bool client_call(SSL_CTX *ctx, uint32_t source, int port)
{
    int fd = connect_from(source, port);
    if (fd < 0)
        return false;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    if (SSL_connect(ssl) == 1) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
                          "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                          "xmlns:qmx=\"";
        xml += std::string("http://") + KIVSOAP_PLACEHOLDER_HOST + "/ZEB1";
        xml += "\"><SOAP-ENV:Body><qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>"
               "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
        std::string post = "POST /zeb1/KIVService.asmx HTTP/1.1\r\nHost: gw.test\r\n"
                           "Content-Type: application/soap+xml; charset=utf-8\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(xml.size()) + "\r\n\r\n" + xml;
        std::string got;
        if (SSL_write(ssl, post.data(), (int)post.size()) == (int)post.size()) {
            char buf[4096];
            int n;
            while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0)
                got.append(buf, (size_t)n);
        }
        ok = got.compare(0, 12, "HTTP/1.1 200") == 0 &&
             got.find("KivHelloResponse") != std::string::npos;
    }
    SSL_free(ssl);
    close(fd);
    return ok;
}

/* Whole handshakes without a certificate from 127.0.1.1 to 127.0.1.50 in
 * turn, rate a second in all on 16 threads, until stop. */
static void full_flood(int port, double rate, std::atomic<bool> &stop, std::atomic<long> &sent)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&, t] {
            SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
            double start = now_s();
            for (long n = 0; !stop; n++) {
                double wait = start + n / (rate / 16) - now_s();
                if (wait > 0)
                    usleep((useconds_t)(wait * 1e6));
                int fd = connect_from(0x7f000101 + (uint32_t)((n * 16 + t) % 50), port);
                if (fd < 0)
                    continue;
                SSL *ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1)
                    sent++;
                SSL_free(ssl);
                struct linger now = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
                close(fd);
            }
            SSL_CTX_free(ctx);
        });
    for (auto &t : threads)
        t.join();
}

int main(int argc, char **argv)
{
    double rate = argc > 1 ? atof(argv[1]) : 1000;
    int calls = argc > 2 ? atoi(argv[2]) : 50;
    size_t hold = argc > 3 ? (size_t)atol(argv[3]) : 4000;
    bool full = argc > 4 && !strcmp(argv[4], "full");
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

    const std::string hello = canned_client_hello();
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flooder([&] {
        if (full) {
            full_flood(bound, rate, stop, sent);
            return;
        }
        std::deque<int> open;
        double start = now_s();
        for (long n = 0; !stop; n++) {
            double due = start + n / rate;
            double wait = due - now_s();
            if (wait > 0)
                usleep((useconds_t)(wait * 1e6));
            int fd = loopback_connect(0x7f000101 + (uint32_t)(n % 50), bound);
            if (fd < 0)
                continue;
            if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0)
                sent++;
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
    std::atomic<int> client_failed{0};
    std::thread client([&] {
        if (!full)
            return;
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate_chain_file(ctx, pki.cfg_client.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, pki.cfg_client.c_str(), SSL_FILETYPE_PEM);
        for (int i = 0; i < calls; i++) {
            if (!client_call(ctx, 0x7f000201, bound))
                client_failed++;
            usleep(100 * 1000);
        }
        SSL_CTX_free(ctx);
    });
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
    client.join();
    stop = true;
    flooder.join();
    std::sort(took.begin(), took.end());
    printf("flood %.0f %s/s, %ld sent; %d calls, %d failed: median %.3f s, worst %.3f s\n", rate,
           full ? "handshakes" : "hellos", sent.load(), calls, failed, took[took.size() / 2],
           took.back());
    if (full)
        printf("client of 127.0.2.1: %d calls, %d failed\n", calls, client_failed.load());
    fflush(stdout);
    _exit(0); /* the server's step blocks in its accept: nothing to wait for */
}
