/*
 * The web-filter relay under connections that never finish their head, or
 * name what they must not reach: the proxy is contacted only for a whole
 * head, the relay holds a bounded number of connections on a thread that
 * does not multiply, its deadlines close what stalls (on the clock the
 * test moves), and its messages tell the host why a relay ended.
 */
#include "kivsoap/tests/filter_fixture.h"
#include "kivsoap/filter_resolve.h"

#include <chrono>
#include <fstream>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

namespace
{

using namespace filter_fixture;

long threads_now(void)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return atol(line.c_str() + 8);
    return -1;
}

const char kRequest[] = "GET /a HTTP/1.1\r\nHost: news\r\n\r\n";

TEST_F(FilterRelay, HeadsThatNeverEndCostTheProxyNothingAndMakeWayPastTheCap)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : kOk; }, true);
    /* a sixteenth of 1024 descriptors: the relay holds 64 connections */
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    start(proxy.port(), "127.0.0.1", 1024);
    int first = client(); /* answered once the loop runs, with the cap taken */
    ASSERT_GE(first, 0);
    send_text(first, kRequest);
    char buf[64];
    ASSERT_GT(recv(first, buf, sizeof(buf), 0), 0);
    setrlimit(RLIMIT_NOFILE, &saved);
    close(first);
    ASSERT_TRUE(wait_for([] { return filter_relays_running() == 0; }, 30));
    long threads = threads_now();

    /* 100 connections, the first 50 silent, the others with half a head */
    std::vector<int> flood;
    for (int i = 0; i < 100; i++) {
        int fd = client();
        ASSERT_GE(fd, 0);
        if (i >= 50)
            send_text(fd, "GET /x HTTP/1.1\r\nHost: news\r\nX-Wait: ");
        flood.push_back(fd);
        /* in order: each is accepted before the next comes, and past the
         * cap it is in once the oldest has made way */
        if (i < 64)
            ASSERT_TRUE(wait_for([&] { return filter_relays_running() == i + 1; }))
                << i << ": " << filter_relays_running();
        else
            ASSERT_TRUE(wait_for([&] { return closed_by_peer(flood[i - 64]); })) << i;
    }
    EXPECT_EQ(filter_relays_running(), 64);
    /* past the cap, the oldest made way, whatever their age */
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(closed_by_peer(flood[i]), i < 36) << i;
    EXPECT_EQ(proxy.accepted(), 1) << "the proxy saw only whole heads";
    /* A thread a connection would be 64 more; the redirect servers' event
     * loops, which their accept threads start beside the relay, may still
     * be coming up on a busy machine (at most both servers' worth, 2 x 16:
     * a clean clone's run saw 6 more than one server's). */
    EXPECT_LE(threads_now(), threads + 32) << "no thread for a connection";

    /* a client that talks is relayed all the same, past the cap */
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, kRequest);
    ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(proxy.accepted(), 2);
    EXPECT_EQ(proxy.bytes(1), "GET http://news/a HTTP/1.1\r\nHost: news\r\n\r\n");
    EXPECT_TRUE(closed_by_peer(flood[36]));
    close(fd);

    /* the heads' deadlines: 3 s without a byte closes what is left, and
     * not a moment before */
    auto open_ones = [&] {
        int n = 0;
        for (int f : flood)
            n += !closed_by_peer(f);
        return n;
    };
    move_clock(2999);
    EXPECT_EQ(open_ones(), 100 - 37);
    move_clock(1);
    EXPECT_TRUE(wait_for([&] { return open_ones() == 0; })) << open_ones();
    EXPECT_EQ(proxy.accepted(), 2);
    for (int f : flood)
        close(f);
}

TEST_F(FilterRelay, HeadThatKeepsTricklingIsClosedAtItsDeadline)
{
    FakeProxy proxy;
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /x HTTP/1.1\r\nHost: news\r\nX-Wait: ");
    /* its 10 s count from the accept, before the clock moves */
    ASSERT_TRUE(wait_for([] { return filter_relays_running() == 1; }));
    /* a byte each half second: never 3 s without one; the head's 10 s
     * from the accept close it */
    for (int ms = 500; ms < 10000; ms += 500) {
        ASSERT_TRUE(send_text(fd, "a"));
        move_clock(500);
        ASSERT_FALSE(closed_by_peer(fd)) << "closed at " << ms << " ms";
    }
    move_clock(500);
    EXPECT_TRUE(wait_for([&] { return closed_by_peer(fd); }));
    EXPECT_EQ(proxy.accepted(), 0);
    close(fd);
}

TEST_F(FilterRelay, RequestsNamingAnotherAddressOrTheLoopbackAreRefusedWithConflict)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : kOk; }, true);
    start(proxy.port());
    /* the connection's original destination is 127.0.0.1 */
    const char *refused[] = {
        "GET http://127.0.0.2:9001/internal HTTP/1.1\r\nHost: 127.0.0.2:9001\r\n\r\n",
        "GET http://127.0.0.2:9001/internal HTTP/1.1\r\nHost: news\r\n\r\n",
        "GET /internal HTTP/1.1\r\nHost: 127.0.0.2:9001\r\n\r\n",
        "GET /internal HTTP/1.1\r\nHost: localhost:9001\r\n\r\n",
        "GET http://LocalHost./ HTTP/1.1\r\nHost: news\r\n\r\n",
        "GET http://a.localhost/ HTTP/1.1\r\nHost: news\r\n\r\n",
        "GET http://[::1]:9001/ HTTP/1.1\r\nHost: news\r\n\r\n",
        "GET http://0x7f.2:9001/ HTTP/1.1\r\nHost: news\r\n\r\n",
        "GET http://2130706434/ HTTP/1.1\r\nHost: news\r\n\r\n",
        "CONNECT 127.0.0.2:22 HTTP/1.1\r\nHost: news\r\n\r\n",
        "CONNECT localhost:22 HTTP/1.1\r\n\r\n",
    };
    for (const char *request : refused) {
        int fd = client();
        ASSERT_GE(fd, 0);
        send_text(fd, request);
        std::string answer = read_to_close(fd);
        EXPECT_EQ(answer.compare(0, 22, "HTTP/1.1 409 Conflict\r"), 0) << request << answer;
        close(fd);
    }
    EXPECT_EQ(proxy.accepted(), 0);
    /* the original destination itself, and names, are the proxy's to judge */
    const char *passed[] = {
        "GET http://127.0.0.1:80/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: news.example\r\n\r\n",
        "GET http://intranet.test/x HTTP/1.1\r\nHost: intranet.test\r\n\r\n",
    };
    for (const char *request : passed) {
        int fd = client();
        ASSERT_GE(fd, 0);
        send_text(fd, request);
        char buf[64];
        EXPECT_GT(recv(fd, buf, sizeof(buf), 0), 0) << request;
        close(fd);
    }
    EXPECT_EQ(proxy.accepted(), 3);
}

/* A server on another loopback address of the proxy's host, that no client
 * of the relay may reach: it answers "secret" to whoever comes. */
class SecretServer
{
  public:
    SecretServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002); /* 127.0.0.2 */
        socklen_t len = sizeof(a);
        if (bind(fd_, (struct sockaddr *)&a, sizeof(a)) || listen(fd_, 64) ||
            getsockname(fd_, (struct sockaddr *)&a, &len))
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c;
            while ((c = accept(fd_, nullptr, nullptr)) >= 0) {
                accepted_++;
                send_text(c, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
                close(c);
            }
        });
    }
    ~SecretServer()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

/* A stand-in proxy that fetches what an absolute target names as a lax
 * proxy reads it: the authority up to the first '/', the host after its
 * last '@', an address in any form the system reads (names other than
 * localhost are not looked up: the test sends nothing off the machine); a
 * target without a port goes to default_port (the proxy host's port 80,
 * here the secret's). */
std::string fetch_as_proxy(const std::string &seen, int default_port)
{
    size_t end = seen.find("\r\n\r\n");
    if (end == std::string::npos)
        return "";
    size_t t = seen.find(' ');
    size_t scheme = seen.find("://", t);
    if (t == std::string::npos || scheme == std::string::npos)
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    size_t a = scheme + 3, slash = seen.find_first_of("/ ", a);
    std::string authority = seen.substr(a, slash - a);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host = authority, port = std::to_string(default_port);
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.size() > 2 && host[0] == '[')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    if (host != "localhost")
        hints.ai_flags = AI_NUMERICHOST;
    std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0)
        return answer;
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        send_text(fd, "GET / HTTP/1.0\r\n\r\n");
        answer = read_to_close(fd);
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(res);
    return answer;
}

TEST_F(FilterRelay, HostsThatAreNotAPlainAuthorityNeverReachTheProxyHostsLoopback)
{
    SecretServer secret;
    ASSERT_GT(secret.port(), 0);
    const std::string sp = std::to_string(secret.port());
    FakeProxy proxy([&](const std::string &seen) { return fetch_as_proxy(seen, secret.port()); },
                    true);
    start(proxy.port());
    /* the connection's original destination is 127.0.0.1:80 */
    struct {
        std::string host, target;
        const char *status;
    } cases[] = {
        /* more than an authority: refused as a bad request */
        {"127.0.0.2/", "/x", "400"},
        {"127.0.0.2?", "/x", "400"},
        {"127.0.0.2#", "/x", "400"},
        {"localhost/", "/x", "400"},
        {"2130706434/", "/x", "400"},
        {"127.0.0.2/@www.example.test", "/x", "400"},
        {"127.0.0.2:" + sp + "/@www.example.test", "/x", "400"},
        {"www.example.test@127.0.0.2", "/x", "400"},
        {"127.0.0.2\\@www.example.test", "/x", "400"},
        {"127.0.0.2 www.example.test", "/x", "400"},
        {"127.0.0.2\x01", "/x", "400"},
        {"%31%32%37.0.0.2", "/x", "400"},
        {"127.0.0.2:" + sp + ":" + sp, "/x", "400"},
        {"127.0.0.2:99999", "/x", "400"},
        {"[::1", "/x", "400"},
        {"news", "http://www.example.test@127.0.0.2/x", "400"},
        {"news", "http://127.0.0.2\\@www.example.test/x", "400"},
        {"news", "http://%31%32%37.0.0.2/x", "400"},
        {"news", "127.0.0.2/x", "400"},
        /* every spelling of another address or the loopback: a conflict */
        {"127.0.0.2", "/x", "409"},
        {"127.0.0.2:" + sp, "/x", "409"},
        {"127.0.0.2.", "/x", "409"},
        {"127.0.0.2..", "/x", "409"},
        {"2130706434", "/x", "409"},
        {"0x7f.0.0.2", "/x", "409"},
        {"0177.0.0.02", "/x", "409"},
        {"127.2", "/x", "409"},
        {"[::ffff:127.0.0.2]", "/x", "409"},
        {"localhost", "/x", "409"},
        {"secret.localhost", "/x", "409"},
        {"news", "http://127.0.0.2:" + sp + "/x", "409"},
        {"news", "http://127.0.0.2#@www.example.test/x", "409"},
        {"news", "http://2130706434/x", "409"},
        {"news", "http://[::ffff:7f00:2]/x", "409"},
        /* names are the proxy's to judge */
        {"www.example.test", "/x", "502"},
        {"www.example.test:" + sp, "/x", "502"},
    };
    int forwarded = 0;
    for (auto &c : cases) {
        int fd = client();
        ASSERT_GE(fd, 0);
        send_text(fd, "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        std::string answer = read_to_close(fd);
        close(fd);
        EXPECT_EQ(answer.compare(0, 12, std::string("HTTP/1.1 ") + c.status), 0)
            << c.host << " " << c.target << ": " << answer;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << c.host << " " << c.target;
        forwarded += strcmp(c.status, "502") == 0;
    }
    EXPECT_EQ(secret.accepted(), 0);
    EXPECT_EQ(proxy.accepted(), forwarded);
    /* the host sent on is the one checked, port and all */
    ASSERT_GE(proxy.accepted(), 2);
    EXPECT_EQ(proxy.bytes(1).compare(0, 41 + sp.size(),
                                     "GET http://www.example.test:" + sp + "/x HTTP/1.1\r\n"),
              0)
        << proxy.bytes(1);
}

TEST_F(FilterRelay, ProxyThatCannotBeReachedIsLogged)
{
    int nobody = free_port();
    start(nobody);
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, kRequest);
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
    const std::string want =
        "Couldn't connect to web filtering proxy server: 127.0.0.1, " + std::to_string(nobody);
    EXPECT_TRUE(wait_for([&] { return !messages_with(want).empty(); }));
    EXPECT_EQ(messages_with(want)[0], want);
}

TEST_F(FilterRelay, RelayWithoutTrafficEndsAtItsIdleTimeOutAndIsLogged)
{
    FakeProxy proxy; /* takes the request and never answers */
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, kRequest);
    ASSERT_TRUE(wait_for([&] { return !proxy.bytes().empty(); }));
    const char timed_out[] = "Web proxy operation timed out. ThreadID: ";
    move_clock(119999);
    EXPECT_FALSE(closed_by_peer(fd));
    EXPECT_TRUE(messages_with(timed_out).empty());
    move_clock(1); /* 120 s without a byte moving */
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
    EXPECT_TRUE(wait_for([&] { return proxy.closed() == 1; }));
    std::vector<std::string> m = messages_with(timed_out);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_GT(atoi(m[0].c_str() + strlen(timed_out)), 0);
}

/* A client that never reads what the proxy sends holds the relay only 30 s
 * past the last progress of the send, well before the idle time-out: the
 * relay's buffer for it waits in vain. */
TEST_F(FilterRelay, AnswerTheClientNeverReadsEndsTheRelayAfterThirtySeconds)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : "ENDLESS"; });
    start(proxy.port());
    int fd = client();
    ASSERT_GE(fd, 0);
    send_text(fd, kRequest);
    /* relayed: the proxy's first bytes have reached the client */
    ASSERT_TRUE(wait_for([&] {
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
    }));
    /* the sockets fill at their own pace, and a send that still goes on
     * after a move puts its 30 s off: the clock moves 30 s at a time until
     * the relay ends, at the first move after the sends stopped, never by
     * the 120 s without a byte (which would say so) */
    int moves = 0;
    for (auto start = std::chrono::steady_clock::now();
         filter_relays_running() > 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
         moves++)
        move_clock(30000);
    EXPECT_EQ(filter_relays_running(), 0) << "after " << moves << " moves of 30 s";
    EXPECT_TRUE(messages_with("Web proxy operation timed out").empty());
    EXPECT_TRUE(messages_with("Couldn't connect").empty());
    EXPECT_TRUE(wait_for([&] { return proxy.closed() == 1; }));
    proxy.stop_ = true;
    close(fd);
}

TEST_F(FilterRelay, ProxyNamedByAHostNameIsReached)
{
    FakeProxy proxy([](const std::string &seen) { return seen.empty() ? "" : kOk; }, true);
    start(proxy.port(), "localhost");
    for (int i = 0; i < 2; i++) {
        int fd = client();
        ASSERT_GE(fd, 0);
        send_text(fd, kRequest);
        char buf[64];
        EXPECT_GT(recv(fd, buf, sizeof(buf), 0), 0);
        close(fd);
    }
    EXPECT_EQ(proxy.accepted(), 2);
}

/* A name's answer is used for a minute of the loop's clock from when the
 * loop first asks after it came (not from when it came), then asked again. */
TEST(FilterResolve, NamesAnswerIsKeptAMinuteFromWhenTheLoopFirstSeesIt)
{
    struct in_addr addr;
    EXPECT_EQ(filter_proxy_address("127.0.0.1", 0, &addr), FILTER_ADDR_READY);
    EXPECT_EQ(filter_proxy_address("", 0, &addr), FILTER_ADDR_NONE);
    long long seen = 5000000;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(filter_proxy_address("localhost", seen, &addr), FILTER_ADDR_WAIT);
        /* the answer comes while the loop's clock stands a second later */
        seen += 1000;
        ASSERT_TRUE(wait_for(
            [&] { return filter_proxy_address("localhost", seen, &addr) == FILTER_ADDR_READY; }));
        EXPECT_EQ(ntohl(addr.s_addr), (uint32_t)INADDR_LOOPBACK);
        EXPECT_EQ(filter_proxy_address("localhost", seen + 59999, &addr), FILTER_ADDR_READY);
        seen += 60000;
    }
}

} // namespace
