/*
 * What the loopback benchmarks (redirect_flood, main_flood, main_host)
 * share: a free loopback port, a TCP connection to a loopback port from a
 * loopback source address of their choosing, and a TLS client's first
 * flight made once (no cryptography on the flooder's side afterwards).
 * Any thread.
 */
#ifndef BENCH_LOOPBACK_CLIENT_H
#define BENCH_LOOPBACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

/* A port on 127.0.0.1 that was free a moment ago; 0 when none was found. */
inline int loopback_free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

/* A TCP connection from source (host order; the port the kernel picks at
 * the connect, so that many sources share the port range) to
 * 127.0.0.1:port.  type_flags go to socket(): with SOCK_NONBLOCK the
 * connect may still be under way.  -1 when the socket, the bind or the
 * connect failed. */
inline int loopback_connect(uint32_t source, int port, int type_flags = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | type_flags, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(source);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0) {
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0 || errno == EINPROGRESS)
            return fd;
    }
    close(fd);
    return -1;
}

/* A TLS client's first flight (its ClientHello record), made once. */
inline std::string canned_client_hello(void)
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

#endif
