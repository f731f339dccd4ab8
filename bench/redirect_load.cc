/*
 * Load client of the redirect benchmark (redirect_wrk.sh) and of the main
 * server's (main_tls.sh), run by hand only: CLIENTS processes keep
 * CONNECTIONS connections to 127.0.0.1:PORT busy for SECONDS, each
 * connection carrying one GET with "Connection: close" and read until the
 * server closes it; then the next connection starts.  Over TLS every
 * connection makes a full handshake (no session is offered again), and no
 * certificate is checked.  With CERT and REQUEST (TLS only), each
 * connection presents the client certificate of CERT (certificate and key,
 * PEM) and sends the bytes of the file REQUEST instead, and its answer must
 * be a 200.
 *
 *   redirect_load [-s SOURCES] PORT plain|tls CLIENTS CONNECTIONS SECONDS [CERT REQUEST]
 *
 * The connections come from 127.0.0.1, or with -s from 127.0.0.1 to
 * 127.0.0.SOURCES in turn (the servers' shares are per client address).
 *
 * An answer counts when the connection ended with the server's close after
 * a whole answer: a 302 (200) status line, the blank line that ends the head
 * and, when the head has a Content-Length, that many bytes of body.  A
 * connection that ended otherwise (reset, refused, cut short, nothing for
 * 5 s) counts as a failure.  Prints one line:
 *   answers/s N answers N failures N p50_us N p99_us N
 *   failed_stall/connect/handshake/send/no_answer/cut N/N/N/N/N/N
 * (the failures by where they happened: no byte for 5 s, the connect, the
 * TLS handshake, the request's send, closed or reset before any answer,
 * the answer cut short)
 * (latency: from the start of the connect to the server's close).
 *
 * This client exists because wrk cannot count an answer that ends with the
 * close over TLS at all, and over plain TCP it opens a second, wasted
 * connection for each such answer.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loopback_client.h"
#include "redirect_children.h"

namespace
{
const long long kStallUs = 5 * 1000 * 1000;

long long now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

enum State { CONNECTING, HANDSHAKE, SENDING, READING };

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    State state = CONNECTING;
    size_t sent = 0;
    std::string got;
    long long start = 0, active = 0;
};

/* where a failed connection was when it failed: no byte for 5 s; its
 * connect; its handshake; its request's send; the server closed or reset
 * it before any answer; the answer cut short */
enum Why { STALL, AT_CONNECT, AT_HANDSHAKE, AT_SEND, NO_ANSWER, CUT, WHYS };

struct Totals {
    long long answers = 0, failures = 0;
    long long why[WHYS] = {};
    std::vector<int> latency_us;
};

struct Client {
    int port;
    int sources;  /* connections from 127.0.0.1 to 127.0.0.<sources> in turn */
    SSL_CTX *tls; /* null: plain */
    std::string request;
    const char *status; /* of a whole answer: " 302 " or " 200 " */
    long long end;
};

/* Whether got holds a whole answer with status (" 302 "). */
bool whole_answer(const std::string &got, const char *status)
{
    if (got.compare(0, 5, "HTTP/") || got.find(status) != got.find(' '))
        return false;
    size_t head_end = got.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = got.find("\n\n");
    if (lf != std::string::npos && (head_end == std::string::npos || lf < head_end)) {
        head_end = lf;
        sep = 2;
    }
    if (head_end == std::string::npos)
        return false;
    std::string head = got.substr(0, head_end);
    for (char &ch : head)
        ch = (char)tolower((unsigned char)ch);
    size_t cl = head.find("\ncontent-length:");
    if (cl == std::string::npos)
        return true;
    long need = strtol(head.c_str() + cl + 16, nullptr, 10);
    return (long)(got.size() - head_end - sep) >= need;
}

/* The bytes of file path in *out; -1 when it cannot be read. */
int read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    int failed = ferror(f);
    fclose(f);
    return failed ? -1 : 0;
}

class Worker
{
  public:
    Worker(const Client &c, int conns, int first) : client_(c), conns_(conns), next_source_(first)
    {
    }

    void run()
    {
        ep_ = epoll_create1(0);
        std::vector<Conn> conns((size_t)conns_);
        for (Conn &c : conns)
            start(c);
        std::vector<struct epoll_event> events(256);
        long long next_check = now_us() + 100000;
        while (now_us() < client_.end) {
            int n = epoll_wait(ep_, events.data(), (int)events.size(), 100);
            for (int i = 0; i < n; i++)
                step(*(Conn *)events[i].data.ptr);
            long long now = now_us();
            if (now >= next_check) {
                for (Conn &c : conns)
                    if (c.fd >= 0 && now - c.active > kStallUs)
                        finish(c, false, true);
                    else if (c.fd < 0 && now < client_.end)
                        start(c);
                next_check = now + 100000;
            }
        }
        for (Conn &c : conns)
            drop(c);
        close(ep_);
    }

    Totals totals;

  private:
    void start(Conn &c)
    {
        if (now_us() >= client_.end)
            return;
        c = Conn();
        c.start = c.active = now_us();
        uint32_t source = INADDR_LOOPBACK + next_source_++ % (uint32_t)client_.sources;
        c.fd = loopback_connect(source, client_.port, SOCK_NONBLOCK);
        if (c.fd < 0) {
            totals.failures++; /* started again at the next check */
            totals.why[AT_CONNECT]++;
            return;
        }
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = &c;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }

    void drop(Conn &c)
    {
        if (c.ssl)
            SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
    }

    void finish(Conn &c, bool ok, bool stalled = false)
    {
        if (ok) {
            totals.answers++;
            totals.latency_us.push_back((int)std::min(now_us() - c.start, 2000000000LL));
        } else {
            totals.failures++;
            totals.why[stalled                 ? STALL
                       : c.state == CONNECTING ? AT_CONNECT
                       : c.state == HANDSHAKE  ? AT_HANDSHAKE
                       : c.state == SENDING    ? AT_SEND
                       : c.got.empty()         ? NO_ANSWER
                                               : CUT]++;
        }
        drop(c);
        start(c);
    }

    /* 1 done, 0 wait, -1 failed */
    int ssl_result(Conn &c, int r)
    {
        if (r > 0)
            return 1;
        int e = SSL_get_error(c.ssl, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

    void step(Conn &c)
    {
        if (c.fd < 0)
            return;
        c.active = now_us();
        for (;;) {
            switch (c.state) {
            case CONNECTING: {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    finish(c, false);
                    return;
                }
                struct sockaddr_in peer;
                socklen_t plen = sizeof(peer);
                if (getpeername(c.fd, (struct sockaddr *)&peer, &plen))
                    return; /* not connected yet */
                if (client_.tls) {
                    c.ssl = SSL_new(client_.tls);
                    SSL_set_fd(c.ssl, c.fd);
                    SSL_set_connect_state(c.ssl);
                    c.state = HANDSHAKE;
                } else {
                    c.state = SENDING;
                }
                break;
            }
            case HANDSHAKE: {
                ERR_clear_error();
                int r = ssl_result(c, SSL_connect(c.ssl));
                if (r < 0)
                    finish(c, false);
                if (r <= 0)
                    return;
                c.state = SENDING;
                break;
            }
            case SENDING: {
                const std::string &q = client_.request;
                while (c.sent < q.size()) {
                    ssize_t n;
                    if (c.ssl) {
                        ERR_clear_error();
                        int w = SSL_write(c.ssl, q.data() + c.sent, (int)(q.size() - c.sent));
                        int r = ssl_result(c, w);
                        if (r < 0)
                            finish(c, false);
                        if (r <= 0)
                            return;
                        n = w;
                    } else {
                        n = send(c.fd, q.data() + c.sent, q.size() - c.sent, MSG_NOSIGNAL);
                        if (n < 0 && errno == EAGAIN)
                            return;
                        if (n <= 0) {
                            finish(c, false);
                            return;
                        }
                    }
                    c.sent += (size_t)n;
                }
                c.state = READING;
                break;
            }
            case READING: {
                char buf[4096];
                for (;;) {
                    if (c.ssl) {
                        ERR_clear_error();
                        int r = SSL_read(c.ssl, buf, sizeof(buf));
                        if (r > 0) {
                            c.got.append(buf, (size_t)r);
                            continue;
                        }
                        int e = SSL_get_error(c.ssl, r);
                        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                            return;
                        /* close_notify, or the TCP close after the answer */
                        finish(c, (e == SSL_ERROR_ZERO_RETURN ||
                                   (e == SSL_ERROR_SYSCALL && errno == 0)) &&
                                      whole_answer(c.got, client_.status));
                        return;
                    }
                    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
                    if (n > 0) {
                        c.got.append(buf, (size_t)n);
                        continue;
                    }
                    if (n < 0 && errno == EAGAIN)
                        return;
                    finish(c, n == 0 && whole_answer(c.got, client_.status));
                    return;
                }
            }
            }
        }
    }

    const Client &client_;
    int conns_;
    uint32_t next_source_;
    int ep_ = -1;
};
} // namespace

int main(int argc, char **argv)
{
    int sources = 1;
    if (argc > 2 && !strcmp(argv[1], "-s")) {
        sources = atoi(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (sources < 1 || sources > 254 || (argc != 6 && argc != 8) ||
        (strcmp(argv[2], "plain") && strcmp(argv[2], "tls")) ||
        (argc == 8 && strcmp(argv[2], "tls"))) {
        fprintf(
            stderr,
            "usage: %s [-s SOURCES] PORT plain|tls CLIENTS CONNECTIONS SECONDS [CERT REQUEST]\n",
            argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    Client client;
    client.port = atoi(argv[1]);
    client.sources = sources;
    int threads = std::max(1, atoi(argv[3]));
    int conns = std::max(threads, atoi(argv[4]));
    double seconds = atof(argv[5]);
    client.tls = nullptr;
    if (!strcmp(argv[2], "tls")) {
        client.tls = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client.tls, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(client.tls, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(client.tls, SSL_OP_NO_TICKET);
    }
    client.request = "GET /bench/page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::string(argv[1]) +
                     "\r\nConnection: close\r\n\r\n";
    client.status = " 302 ";
    if (argc == 8 && (read_file(argv[7], &client.request) || client.request.empty() ||
                      SSL_CTX_use_certificate_chain_file(client.tls, argv[6]) != 1 ||
                      SSL_CTX_use_PrivateKey_file(client.tls, argv[6], SSL_FILETYPE_PEM) != 1)) {
        fprintf(stderr, "%s: cannot use %s and %s\n", argv[0], argv[6], argv[7]);
        return 1;
    }
    if (argc == 8)
        client.status = " 200 ";
    /* one process per client, not threads: OpenSSL's shared state would
     * make the client's own locks the limit of a TLS run */
    long long begin = now_us();
    client.end = begin + (long long)(seconds * 1e6);
    std::vector<std::string> reports;
    bool made = run_children(
        threads,
        [&](int i) {
            Worker w(client, conns / threads + (i < conns % threads ? 1 : 0), (uint32_t)i);
            w.run();
            long long head[2 + WHYS] = {w.totals.answers, w.totals.failures};
            memcpy(head + 2, w.totals.why, sizeof(w.totals.why));
            std::string out((const char *)head, sizeof(head));
            out.append((const char *)w.totals.latency_us.data(),
                       w.totals.latency_us.size() * sizeof(int));
            return out;
        },
        &reports);
    if (!made)
        return 1;
    Totals all;
    for (const std::string &in : reports) {
        long long head[2 + WHYS] = {};
        if (in.size() < sizeof(head)) {
            all.failures++;
            continue;
        }
        memcpy(head, in.data(), sizeof(head));
        all.answers += head[0];
        all.failures += head[1];
        for (int i = 0; i < WHYS; i++)
            all.why[i] += head[2 + i];
        size_t count = (in.size() - sizeof(head)) / sizeof(int);
        size_t at = all.latency_us.size();
        all.latency_us.resize(at + count);
        memcpy(all.latency_us.data() + at, in.data() + sizeof(head), count * sizeof(int));
    }
    double took = (double)(now_us() - begin) / 1e6;
    std::sort(all.latency_us.begin(), all.latency_us.end());
    auto pct = [&](double p) {
        return all.latency_us.empty() ? 0
                                      : all.latency_us[(size_t)(p * (all.latency_us.size() - 1))];
    };
    printf("answers/s %.0f answers %lld failures %lld p50_us %d p99_us %d "
           "failed_stall/connect/handshake/send/no_answer/cut %lld/%lld/%lld/%lld/%lld/%lld\n",
           (double)all.answers / took, all.answers, all.failures, pct(0.5), pct(0.99),
           all.why[STALL], all.why[AT_CONNECT], all.why[AT_HANDSHAKE], all.why[AT_SEND],
           all.why[NO_ANSWER], all.why[CUT]);
    if (client.tls)
        SSL_CTX_free(client.tls);
    return 0;
}
