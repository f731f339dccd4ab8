/*
 * The web-filter relay end to end on loopback: clients connect to the
 * web-filter port of a library with the redirect role, the host's
 * original-destination lookup answers from a value the test sets, and the
 * proxy is either a recording fake of the test's own or Debian's tinyproxy
 * (skipped when it is not installed), with a filter rule that blocks a test
 * host, in front of a small origin server of the test.
 */
#include "kivsoap/tests/filter_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

using namespace filter_fixture;

TEST_F(FilterRelay, UnknownDestinationClosesBeforeTheProxyIsContacted)
{
    FakeProxy proxy;
    start(proxy.port());
    orig_known = 0;
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /a HTTP/1.1\r\nHost: news\r\n\r\n");
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
    EXPECT_TRUE(wait_for([] { return filter_relays_running() == 0; }));
    EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(FilterRelay, PipelinedAndSplitRequestsReachTheProxyRewrittenInOrder)
{
    FakeProxy proxy;
    start(proxy.port());
    orig_port_host = 8080;
    int fd = client();
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    /* two requests in one send, then a third split inside its head and
     * inside its body */
    send_text(fd, "GET /1 HTTP/1.1\r\nHost: news\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    send_text(fd, "POST /3 HTTP/1.1\r\nHo");
    ASSERT_TRUE(wait_for([&] { return proxy.bytes().find("/2 ") != std::string::npos; }));
    send_text(fd, "st: news:81\r\nContent-Length: 6\r\n\r\nab");
    ASSERT_TRUE(wait_for([&] { return proxy.bytes().find("ab") != std::string::npos; }));
    send_text(fd, "cdef");
    const std::string want = "GET http://news:8080/1 HTTP/1.1\r\nHost: news\r\n\r\n"
                             "GET http://localhost:8080/2 HTTP/1.1\r\n\r\n"
                             "POST http://news:81/3 HTTP/1.1\r\nHost: news:81\r\nContent-Length: "
                             "6\r\n\r\nabcdef";
    EXPECT_TRUE(wait_for([&] { return proxy.bytes() == want; })) << proxy.bytes();
    close(fd);
}

TEST_F(FilterRelay, ChunkedBodyReachesTheProxyIntact)
{
    FakeProxy proxy([](const std::string &seen) {
        return seen.find("GET http://news/after") != std::string::npos ? kOk : "";
    });
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /up HTTP/1.1\r\nHost: news\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "10\r\nGET /in HTTP/1.1\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n";
    send_text(fd, head + body + "GET /after HTTP/1.1\r\nHost: news\r\n\r\n");
    char buf[64];
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(proxy.bytes(), "POST http://news/up HTTP/1.1\r\nHost: news\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n" +
                                 body + "GET http://news/after HTTP/1.1\r\nHost: news\r\n\r\n");
    close(fd);
}

TEST_F(FilterRelay, OversizedHeadIsAnsweredWithAnErrorAndClosed)
{
    FakeProxy proxy;
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /a HTTP/1.1\r\nHost: news\r\nX: " + std::string(70000, 'x'));
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 431 "), 0) << answer;
    close(fd);
    EXPECT_TRUE(wait_for([&] { return proxy.closed() == proxy.accepted(); }));
    EXPECT_EQ(proxy.bytes(), "");
}

TEST_F(FilterRelay, MalformedRequestIsAnsweredAfterTheAnswersBeforeIt)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : kOk; });
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(
        fd, "GET /a HTTP/1.1\r\nHost: news\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 1x2\r\n\r\n");
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.compare(0, strlen(kOk), kOk), 0) << answer;
    EXPECT_EQ(answer.compare(strlen(kOk), 13, "HTTP/1.1 400 "), 0) << answer;
    EXPECT_EQ(proxy.bytes(), "GET http://news/a HTTP/1.1\r\nHost: news\r\n\r\n");
    close(fd);
}

TEST_F(FilterRelay, LongBodyIsStreamedBeforeItEnds)
{
    FakeProxy proxy;
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    const std::string head =
        "PUT /big HTTP/1.1\r\nHost: news\r\nContent-Length: 6000000000\r\n\r\n";
    send_text(fd, head + std::string(200000, 'b'));
    EXPECT_TRUE(wait_for([&] { return proxy.bytes().size() == head.size() + 11 + 200000; }))
        << proxy.bytes().size();
    close(fd);
}

/* The loopback port of an AF_INET socket's end (getsockname or
 * getpeername); 0 when fd is no such socket. */
int port_of(int fd, bool peer)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    int rc = peer ? getpeername(fd, (struct sockaddr *)&a, &len)
                  : getsockname(fd, (struct sockaddr *)&a, &len);
    return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

/* This process's TCP socket whose peer is on port peer (and whose own
 * port is local, unless 0): a socket of the relay's, found from the other
 * end; -1 when there is none. */
int socket_to(int peer, int local = 0)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(d))
            continue;
        if (port_of(fd, true) == peer && (local == 0 || port_of(fd, false) == local)) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

/* A send on fd would fail with EAGAIN now: what it has queued fills its
 * send buffer. */
bool send_full(int fd)
{
    uint32_t mem[SK_MEMINFO_VARS];
    socklen_t len = sizeof(mem);
    return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 && len >= sizeof(mem) &&
           mem[SK_MEMINFO_WMEM_QUEUED] >= mem[SK_MEMINFO_SNDBUF];
}

TEST_F(FilterRelay, LargeAnswerReachesTheClientWhole)
{
    /* 8 MB: more than the sockets hold, while the client reads late */
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + (i * 7 + i / 4096) % 26);
    FakeProxy proxy([&big](const std::string &seen) { return seen.empty() ? "" : big; }, true);
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /big HTTP/1.1\r\nHost: news\r\n\r\n");
    /* The client reads only once the relay's sends to it fail with EAGAIN
     * (or the relay has ended the connection): its socket to the client is
     * full and bytes of the proxy wait on its socket to the proxy, so that
     * once the loop has turned it has met a full send, with bytes of the
     * proxy's left over.  (The relay's sockets are this process's.) */
    bool ended = false;
    ASSERT_TRUE(wait_for(
        [&] {
            ended = proxy.accepted() > 0 && filter_relays_running() == 0;
            int to_client = socket_to(port_of(fd, false), filter_port_);
            int to_proxy = socket_to(proxy.port()), queued = 0;
            return ended || (to_client >= 0 && to_proxy >= 0 && send_full(to_client) &&
                             ioctl(to_proxy, FIONREAD, &queued) == 0 && queued > 0);
        },
        60));
    if (!ended)
        move_clock(0);
    std::string got = read_to_close(fd);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    close(fd);
}

TEST_F(FilterRelay, ClientGoneMidAnswerEndsTheRelay)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : "ENDLESS"; });
    start(proxy.port());
    /* the relay's own sends must not raise SIGPIPE, whatever the host did
     * with the signal: here it would end the test process */
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /endless HTTP/1.1\r\nHost: news\r\n\r\n");
    shutdown(fd, SHUT_WR); /* from here on the relay only sends to it */
    char buf[4096];
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd); /* a reset: the relay's next sends fail */
    EXPECT_TRUE(wait_for([] { return filter_relays_running() == 0; }));
    EXPECT_TRUE(wait_for([&] { return proxy.closed() == 1; }));
    proxy.stop_ = true;
    sigaction(SIGPIPE, &old, nullptr);
}

/* ---- through tinyproxy ---------------------------------------------- */

/* An origin web server: answers every request with its request line. */
class Origin
{
  public:
    Origin()
    {
        fd_ = listen_on(0, &port_);
        thread_ = std::thread([this] {
            int c;
            while ((c = accept(fd_, nullptr, nullptr)) >= 0) {
                struct timeval tv = {10, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                std::string in;
                char buf[4096];
                ssize_t n;
                while (in.find("\r\n\r\n") == std::string::npos &&
                       (n = recv(c, buf, sizeof(buf), 0)) > 0)
                    in.append(buf, (size_t)n);
                std::string line = in.substr(0, in.find("\r\n"));
                std::string body = "origin saw " + line;
                send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
                close(c);
            }
        });
    }
    ~Origin()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

/* Debian's tinyproxy on loopback, in a directory of its own, blocking the
 * host "blocked.test". */
class TinyProxy
{
  public:
    TinyProxy()
    {
        char tmpl[] = "/tmp/kiv-tinyproxy-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        chmod(dir_.c_str(), 0777);
        port_ = free_port();
        std::ofstream(dir_ + "/filter") << "^blocked\\.test$\n";
        std::ofstream(dir_ + "/conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                                      << "LogFile \"" << dir_ << "/log\"\nLogLevel Info\n"
                                      << "MaxClients 20\nAllow 127.0.0.1\n"
                                      << "Filter \"" << dir_ << "/filter\"\n"
                                      << "FilterDefaultDeny No\nDisableViaHeader Yes\n";
        std::string conf = dir_ + "/conf";
        const char *argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, "/usr/bin/tinyproxy", &fa, nullptr, (char **)argv, environ))
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ > 0)
            ready_ = wait_for([this] {
                int fd = connect_local(port_);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            });
    }
    ~TinyProxy()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::string rm = "rm -rf '" + dir_ + "'";
            if (system(rm.c_str())) {
            }
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log()
    {
        std::ifstream in(dir_ + "/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    /* waits until the log holds the request line */
    bool logged(const std::string &request_line)
    {
        return wait_for(
            [&] { return log().find("): " + request_line + "\n") != std::string::npos; });
    }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class ThroughTinyproxy : public FilterRelay
{
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/tinyproxy", X_OK))
            GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
        proxy_ = new TinyProxy();
        ASSERT_TRUE(proxy_->ready());
        start(proxy_->port());
    }
    void TearDown() override
    {
        if (!proxy_)
            return;
        FilterRelay::TearDown();
        delete proxy_;
    }
    /* the answer to request through the relay, read to the close */
    std::string exchange(const std::string &request, int fd = -1)
    {
        if (fd < 0)
            fd = client();
        if (fd < 0)
            return "(no connection)";
        /* no half-close: tinyproxy may drop an answer still on its way once
         * the client has ended; it closes after each answer itself */
        send_text(fd, request);
        std::string answer = read_to_close(fd);
        close(fd);
        return answer;
    }
    TinyProxy *proxy_ = nullptr;
};

TEST_F(ThroughTinyproxy, OriginFormRequestsArriveAbsolute)
{
    Origin origin;
    const std::string port = std::to_string(origin.port());
    orig_port_host = (uint16_t)origin.port();
    struct {
        std::string request, logged;
    } cases[] = {
        /* Host with the port: taken as it is */
        {"GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
         "GET http://127.0.0.1:" + port + "/a HTTP/1.1"},
        /* Host without a port on a non-default original port: added */
        {"GET /b?q=1 HTTP/1.1\r\nHost: 127.0.0.1  \r\n\r\n",
         "GET http://127.0.0.1:" + port + "/b?q=1 HTTP/1.1"},
        /* no Host: the original destination's name */
        {"GET /c HTTP/1.0\r\n\r\n", "GET http://localhost:" + port + "/c HTTP/1.0"},
    };
    for (auto &c : cases) {
        std::string answer = exchange(c.request);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
        EXPECT_TRUE(proxy_->logged(c.logged)) << c.logged << "\n" << proxy_->log();
        std::string path = c.logged.substr(c.logged.find(port) + port.size());
        EXPECT_NE(answer.find("origin saw GET " + path.substr(0, path.find(' '))),
                  std::string::npos)
            << answer;
    }
}

TEST_F(ThroughTinyproxy, BlockedHostGetsTheProxysRefusalUnchanged)
{
    std::string request = "GET /x HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
    std::string relayed = exchange(request);
    EXPECT_TRUE(proxy_->logged("GET http://blocked.test/x HTTP/1.1"));
    /* what the proxy itself answers the absolute request */
    std::string direct =
        exchange("GET http://blocked.test/x HTTP/1.1\r\nHost: blocked.test\r\n\r\n",
                 connect_local(proxy_->port()));
    EXPECT_EQ(relayed.compare(0, 13, "HTTP/1.1 403 "), 0) << relayed;
    auto no_date = [](std::string s) {
        size_t d = s.find("\r\nDate: ");
        if (d != std::string::npos)
            s.erase(d, s.find("\r\n", d + 2) - d);
        return s;
    };
    EXPECT_EQ(no_date(relayed), no_date(direct));
}

TEST_F(ThroughTinyproxy, ConnectOpensATunnelThatCarriesTls)
{
    const TestPki &pki = test_pki();
    SSL_CTX *server_ctx = server_tls(pki.cfg_server.c_str(), nullptr);
    int tls_port = 0;
    int lfd = listen_on(0, &tls_port);
    std::thread server([&] {
        int c = accept(lfd, nullptr, nullptr);
        PeerConn conn;
        if (c >= 0 && conn.accept_from(c, server_ctx)) {
            std::string m = conn.read_message();
            conn.send_all("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
        }
    });
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "CONNECT 127.0.0.1:" + std::to_string(tls_port) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tls_port) + "\r\n\r\n");
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1)
        head += ch;
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.0 200"), 0) << head;

    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(cctx, pki.ca1.c_str(), nullptr);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string req = "GET /s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), (int)req.size()), (int)req.size());
    std::string got;
    char buf[512];
    int n;
    while (got.find("secret") == std::string::npos && (n = SSL_read(ssl, buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    EXPECT_NE(got.find("\r\n\r\nsecret"), std::string::npos) << got;
    EXPECT_TRUE(proxy_->logged("CONNECT 127.0.0.1:" + std::to_string(tls_port) + " HTTP/1.1"));
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    close(fd);
    server.join();
    close(lfd);
    SSL_CTX_free(server_ctx);
}

} // namespace
