/*
 * A flood of idle connections against the library's three servers (the
 * plain and TLS redirect servers and the main server): as root the test
 * process moves into a network namespace of its own before any thread
 * starts, with its loopback up and room for the descriptors, so that the
 * flood never touches the machine's ports.  Without root the test is
 * skipped.
 *
 * Each server gets kFlood connections: most send nothing, every fourth
 * sends one byte a second (a head that never ends, or a TLS handshake that
 * never ends).  Meanwhile a well-behaved client of each server must still
 * get its answer, the process must stay within the thread and memory
 * bounds below, and the idle connections must be closed by the servers at
 * their time-outs.  The servers run on clocks the tests move by hand
 * (redirect_move_clock, kivsoap_stage_move_clock): a connection is old, or
 * late, when a test says so, never by how busy the machine is.
 */
#include "kivsoap/engine.h"
#include "kivsoap/redirect.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace
{
bool in_own_namespace = false;

/* the redirect servers' and the main server's staging loops' clocks */
EngTestClock redirect_clock, stage_clock;

/* connections of the flood, per server: at most this many, and as many as
 * the descriptor limit allows (both ends are in this process) */
const int kFloodMax = 10000;
int kFlood = 0;
/* the library's own threads at most: the redirect servers' loops (one per
 * CPU, at most 16 each), the main server's staging loops (as many) and at
 * most 32 serving threads; the test adds its own few */
const int kLibraryThreads = 2 * 16 + 16 + 32;
const int kTestThreads = 8;
/* growth of the resident memory while the flood holds: 3 * kFlood
 * connections, a quarter of them with a head or a TLS hello begun (a few
 * hundred bytes each on average, more in a build with the sanitizers) */
const long kFloodMemoryKb = 64 * 1024;

long status_value(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return atol(line.c_str() + n);
    return -1;
}

/* Connections that server `which` (0 plain redirect, 1 TLS redirect, 2
 * main) holds now. */
int held(int which)
{
    return which == 2 ? kivsoap_serving_threads() : redirect_connections(which == 1);
}

/* Waits (a bounded time) until no server holds a connection. */
bool quiet(void)
{
    for (int i = 0; i < 200; i++) {
        if (held(0) == 0 && held(1) == 0 && held(2) == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

/* n connections to server `which` at port, into *fds, begun in batches
 * that the listen backlog holds, each batch taken in by the server before
 * the next (a connection that the server has not accepted would be open
 * only at the client's end), from source (host order) when it is given.
 * False when a connection fails. */
bool connect_many(int which, int port, int n, std::vector<int> *fds, uint32_t source = INADDR_ANY)
{
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int base = held(which);
    for (int done = 0; done < n;) {
        int batch = n - done < 50 ? n - done : 50;
        std::vector<struct pollfd> pending;
        for (int i = 0; i < batch; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return false;
            if (source != INADDR_ANY && bind(fd, (struct sockaddr *)&from, sizeof(from))) {
                close(fd);
                return false;
            }
            if (connect(fd, (struct sockaddr *)&a, sizeof(a)) && errno != EINPROGRESS) {
                close(fd);
                return false;
            }
            pending.push_back({fd, POLLOUT, 0});
        }
        auto start = std::chrono::steady_clock::now();
        while (!pending.empty() &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            if (poll(pending.data(), pending.size(), 100) < 0)
                return false;
            for (size_t i = 0; i < pending.size();) {
                if (!pending[i].revents) {
                    i++;
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    errno = err;
                    return false;
                }
                fds->push_back(pending[i].fd);
                pending[i] = pending.back();
                pending.pop_back();
            }
        }
        if (!pending.empty())
            return false;
        done += batch;
        while (held(which) < base + done &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            usleep(1000);
        if (held(which) < base + done)
            return false;
    }
    return true;
}

/* n connections to port, from source (host order) when it is given, into
 * *fds, each connect waiting only for the kernel (past the cap the server
 * holds no more of them).  False when one fails. */
bool connect_blocking(int port, int n, std::vector<int> *fds, uint32_t source = INADDR_ANY)
{
    struct sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        fds->push_back(fd);
        if ((source != INADDR_ANY && bind(fd, (struct sockaddr *)&from, sizeof(from))) ||
            connect(fd, (struct sockaddr *)&to, sizeof(to)))
            return false;
    }
    return true;
}

/* How many of fds the server has closed, once at least `want` are (or
 * after a bounded wait: the loops take the last ones from the backlog
 * when a busy machine lets them). */
size_t closed_count(const std::vector<int> &fds)
{
    size_t n = 0;
    for (int fd : fds)
        n += closed_by_peer(fd);
    return n;
}

size_t closed_at_least(const std::vector<int> &fds, size_t want)
{
    size_t n = 0;
    for (int i = 0; i < 1000; i++) {
        n = closed_count(fds);
        if (n >= want)
            break;
        usleep(10 * 1000);
    }
    return n;
}

/* Waits (a bounded time) until server `which` holds at most `most`: the
 * loops give up what is over the cap each in its turn. */
void settle_under(int which, int most)
{
    for (int i = 0; i < 500 && held(which) > most; i++)
        usleep(10 * 1000);
}

/* Bytes that have reached the connections accepted on port and that the
 * server has not read yet (the kernel's count, in this namespace). */
long unread_bytes(int port)
{
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    long total = 0;
    std::getline(in, line); /* the column names */
    while (std::getline(in, line)) {
        unsigned local_port = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line.c_str(), "%*d: %*8x:%x %*8x:%*x %x %lx:%lx", &local_port, &state, &tx,
                   &rx) == 4 &&
            (int)local_port == port && state == 1 /* established */)
            total += (long)rx;
    }
    return total;
}

struct Flooded {
    int port;
    bool tls;
    std::vector<int> silent, slow;
};

long long ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

std::string redirect_get(int port, bool tls);

class Flood : public LibTest
{
  protected:
    void SetUp() override
    {
        LibTest::SetUp();
        if (!in_own_namespace)
            GTEST_SKIP() << "needs root (a network namespace of its own) and 8000 descriptors";
        redirect_test_clock(&redirect_clock);
        kivsoap_stage_test_clock(&stage_clock);
    }
    void TearDown() override
    {
        for (Flooded &f : servers_) {
            for (int fd : f.silent)
                close(fd);
            for (int fd : f.slow)
                close(fd);
        }
        LibTest::TearDown();
        redirect_test_clock(nullptr);
        kivsoap_stage_test_clock(nullptr);
    }

    /* Sends one more byte of a head or handshake that never ends to each
     * slow connection. */
    void trickle(int i)
    {
        static const char head[] = "GET / HTTP/1.1\r\nX-Wait: ";
        static const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
        for (Flooded &f : servers_) {
            char c = f.tls ? hello[i % (sizeof(hello) - 1)]
                           : (i < (int)sizeof(head) - 1 ? head[i] : 'a');
            for (int fd : f.slow)
                send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    /* The redirect role with each server's cap at 512 (a quarter of 2048
     * descriptors when the loops start); the plain server's port, and the
     * TLS server's into *tls.  The servers' clock stands still: only the cap
     * closes connections while a test counts its closes. */
    void start_capped_redirect(int *plain, int *tls = nullptr)
    {
        struct rlimit saved, low;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        low = saved;
        low.rlim_cur = 2048;
        kiv_soap_config c = test_config(KIV_ROLE_REDIRECT, port_, free_port());
        *plain = free_port();
        c.redirect_port = *plain;
        c.redirect_port_ssl = free_port();
        if (tls)
            *tls = c.redirect_port_ssl;
        c.redirect_filter_port = free_port();
        ASSERT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
        /* the library raised the soft limit at its start; lowered again */
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        kiv_soap_srv_main(); /* starts the redirect loops, which take the cap now */
        /* each server's loops run (so took the cap) once it answers: on a
         * loaded machine the TLS server's could start after the plain one
         * answered, and took the raised limit's cap (812 held against 528) */
        std::string answer = redirect_get(*plain, false);
        std::string answer_tls = redirect_get(c.redirect_port_ssl, true);
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_EQ(answer.compare(0, 12, "HTTP/1.0 302"), 0);
        ASSERT_EQ(answer_tls.compare(0, 12, "HTTP/1.0 302"), 0);
    }

    std::vector<Flooded> servers_;
};

std::string redirect_get(int port, bool tls)
{
    PeerConn c;
    if (!c.connect_to(port, nullptr, tls ? test_pki().ca1.c_str() : nullptr))
        return "(no connection)";
    c.send_all("GET /flood HTTP/1.1\r\nHost: intranet\r\n\r\n");
    return c.read_message();
}

std::string main_hello(int port)
{
    const TestPki &pki = test_pki();
    PeerConn c;
    if (!c.connect_to(port, pki.cfg_client.c_str(), pki.ca1.c_str()))
        return "(no connection)";
    c.send_all(soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>"));
    return first_body_element(c.read_message());
}

int hello_callback(const char *, int, int)
{
    return 1;
}

TEST_F(Flood, IdleConnectionsCostOnlyTheirSlotsAndAreClosedAtTheirTimeOuts)
{
    kiv_set_kiv_hello_func(hello_callback);
    kiv_soap_config c = test_config(KIV_ROLE_SERVER | KIV_ROLE_REDIRECT, port_, free_port());
    int plain = free_port(), tls = free_port();
    c.redirect_port = plain;
    c.redirect_port_ssl = tls;
    c.redirect_filter_port = free_port();
    ASSERT_EQ(kiv_soap_init(&c, &bound_, &message_), 0) << text_;
    loop_ = new ServerLoop(bound_);

    /* every server has served once: their threads are up */
    ASSERT_EQ(redirect_get(plain, false).compare(0, 12, "HTTP/1.0 302"), 0);
    ASSERT_EQ(redirect_get(tls, true).compare(0, 12, "HTTP/1.0 302"), 0);
    ASSERT_EQ(main_hello(bound_), "qmx:KivHelloResponse");
    long rss_before = status_value("VmRSS:");

    servers_ = {{plain, false, {}, {}}, {tls, true, {}, {}}, {bound_, true, {}, {}}};
    ASSERT_TRUE(quiet()) << held(0) << " " << held(1) << " " << held(2);
    auto flood_start = std::chrono::steady_clock::now();
    for (size_t which = 0; which < servers_.size(); which++) {
        Flooded &f = servers_[which];
        auto t = std::chrono::steady_clock::now();
        std::vector<int> fds;
        ASSERT_TRUE(connect_many((int)which, f.port, kFlood, &fds))
            << which << ": " << fds.size() << " connections, held " << held((int)which) << ": "
            << strerror(errno);
        for (size_t i = 0; i < fds.size(); i++)
            (i % 4 == 3 ? f.slow : f.silent).push_back(fds[i]);
        printf("[ flood    ] port %d: %d connections in %lld ms\n", f.port, kFlood, ms_since(t));
    }
    long long flood_ms = ms_since(flood_start);
    trickle(0);

    /* the flood holds; well-behaved clients are answered all the same */
    struct {
        const char *name;
        std::string (*ask)(int, bool);
        int port;
        bool tls;
        std::string expect;
    } clients[] = {
        {"plain redirect", redirect_get, plain, false, "HTTP/1.0 302 Found\n"},
        {"TLS redirect", redirect_get, tls, true, "HTTP/1.0 302 Found\n"},
        {"main server", [](int port, bool) { return main_hello(port); }, bound_, true,
         "qmx:KivHelloResponse"},
    };
    for (auto &cl : clients) {
        auto t = std::chrono::steady_clock::now();
        std::string answer = cl.ask(cl.port, cl.tls);
        long long took = ms_since(t);
        EXPECT_EQ(answer.compare(0, cl.expect.size(), cl.expect), 0) << cl.name << ": " << answer;
        /* generous: the goal (100 ms) is for the benchmark to show */
        EXPECT_LT(took, 3000) << cl.name;
        printf("[ flood    ] %s answered in %lld ms\n", cl.name, took);
    }
    long threads = status_value("Threads:");
    long rss = status_value("VmRSS:");
    printf("[ flood    ] %d connections to each server in %lld ms; threads %ld; resident "
           "memory %ld kB before, %ld kB during\n",
           kFlood, flood_ms, threads, rss_before, rss);
    EXPECT_LE(threads, kLibraryThreads + kTestThreads);
    EXPECT_LE(rss - rss_before, kFloodMemoryKb);

    /* the redirect servers close the silent connections after their 3 s
     * receive time-out and the heads (or handshakes) that never end, a
     * byte each second, 10 s after their accept; the main server every
     * handshake that has not ended 10 s after its accept, silent or not:
     * each on its clock */
    for (int second = 1; second <= 10; second++) {
        ASSERT_EQ(redirect_move_clock(1000), 0);
        ASSERT_EQ(kivsoap_stage_move_clock(1000), 0);
        trickle(second);
        if (second == 3 || second == 9) {
            for (size_t s = 0; s < 2; s++) {
                std::vector<int> &silent = servers_[s].silent;
                EXPECT_EQ(closed_at_least(silent, silent.size()), silent.size()) << s << ", silent";
                EXPECT_EQ(closed_count(servers_[s].slow), 0u) << s << ", slow at " << second;
                EXPECT_EQ(held((int)s), (int)servers_[s].slow.size()) << s;
            }
            EXPECT_EQ(closed_count(servers_[2].silent) + closed_count(servers_[2].slow), 0u)
                << "main at " << second;
        }
    }
    for (Flooded &f : servers_) {
        SCOPED_TRACE(f.port);
        EXPECT_EQ(closed_at_least(f.slow, f.slow.size()), f.slow.size()) << "slow";
        EXPECT_EQ(closed_at_least(f.silent, f.silent.size()), f.silent.size()) << "silent";
    }
    for (int s = 0; s < 3; s++)
        EXPECT_EQ(held(s), 0) << s;
    /* and the servers answer as before */
    EXPECT_EQ(redirect_get(plain, false).compare(0, 12, "HTTP/1.0 302"), 0);
    EXPECT_EQ(redirect_get(tls, true).compare(0, 12, "HTTP/1.0 302"), 0);
    EXPECT_EQ(main_hello(bound_), "qmx:KivHelloResponse");
    EXPECT_EQ(loop_->zero_returns(), 0);
}
/* With fewer descriptors the servers hold fewer connections: past a quarter
 * of the limit a new connection takes the place of the oldest one still
 * without its answer, so a flood larger than the cap cannot keep a client
 * out, and only the oldest idle connections pay for it. */
TEST_F(Flood, PastTheCapTheOldestIdleConnectionsMakeWay)
{
    int plain = 0;
    ASSERT_NO_FATAL_FAILURE(start_capped_redirect(&plain));

    servers_ = {{plain, false, {}, {}}};
    std::vector<int> &fds = servers_[0].silent;
    ASSERT_TRUE(quiet()) << held(0);
    ASSERT_TRUE(connect_many(0, plain, 500, &fds)) << strerror(errno);
    /* a connection's age counts from its accept: under load the loops may
     * take the last of the 500 from the backlog only later */
    for (int i = 0; i < 1000 && held(0) < 500; i++)
        usleep(10 * 1000);
    ASSERT_EQ(held(0), 500);
    ASSERT_EQ(redirect_move_clock(1200), 0); /* old enough to make way */
    ASSERT_TRUE(connect_blocking(plain, 200, &fds)) << strerror(errno);
    /* the loops check the count each on its own (each may go one over), and
     * a loop with nothing old asks another to give one up: once they have
     * (a busy machine may take a while), a client past the cap is answered */
    const int slack = 16;
    settle_under(0, 512 + slack);
    EXPECT_EQ(redirect_get(plain, false).compare(0, 19, "HTTP/1.0 302 Found\n"), 0);
    usleep(300 * 1000);
    EXPECT_LE(held(0), 512 + slack);
    /* each loop gives up its own oldest: the flood's older connections
     * made way, at least as many as were over the cap */
    size_t closed = closed_count(fds);
    EXPECT_GE(closed, fds.size() - 512 - slack) << held(0);
    EXPECT_LT(closed, fds.size() - 400) << "only what the cap asks";
    EXPECT_TRUE(redirect_stop() == 0);
}
/* Past the cap a new connection takes the place of the oldest without its
 * answer whatever its age: a fast flood of young connections cannot keep
 * a client out either. */
TEST_F(Flood, PastTheCapEvenYoungConnectionsMakeWay)
{
    int plain = 0;
    ASSERT_NO_FATAL_FAILURE(start_capped_redirect(&plain));

    servers_ = {{plain, false, {}, {}}};
    std::vector<int> &fds = servers_[0].silent;
    ASSERT_TRUE(quiet()) << held(0);
    /* 700 at once, then a client at once: none of them a second old */
    ASSERT_TRUE(connect_many(0, plain, 500, &fds)) << strerror(errno);
    ASSERT_TRUE(connect_blocking(plain, 200, &fds)) << strerror(errno);
    EXPECT_EQ(redirect_get(plain, false).compare(0, 19, "HTTP/1.0 302 Found\n"), 0);
    EXPECT_TRUE(redirect_stop() == 0);
}
/* Past the cap a connection that has sent nothing makes way before one
 * whose head or TLS handshake has begun, however much older that one is:
 * a flood of idle connections makes way for itself, and never for a
 * client whose request is under way (a TLS handshake takes a while). */
TEST_F(Flood, PastTheCapSilentConnectionsMakeWayBeforeBegunOnes)
{
    int plain = 0, tls = 0;
    ASSERT_NO_FATAL_FAILURE(start_capped_redirect(&plain, &tls));

    /* the first bytes of a head, and of a hello (its record is 512 bytes) */
    static const char head[] = "GET /begun HTTP/1.1\r\nX-Wait: ";
    static const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    const int kBegun = 100, kSilent = 412, kPast = 300, slack = 16;
    servers_ = {{plain, false, {}, {}}, {tls, true, {}, {}}};
    for (int which = 0; which < 2; which++) {
        Flooded &f = servers_[(size_t)which];
        SCOPED_TRACE(f.tls ? "TLS" : "plain");
        ASSERT_TRUE(quiet()) << held(0) << " " << held(1);
        /* the oldest: connections whose head or handshake has begun */
        ASSERT_TRUE(connect_blocking(f.port, kBegun, &f.slow)) << strerror(errno);
        for (int fd : f.slow) {
            const char *bytes = f.tls ? hello : head;
            size_t n = f.tls ? sizeof(hello) - 1 : sizeof(head) - 1;
            ASSERT_EQ(send(fd, bytes, n, MSG_NOSIGNAL), (ssize_t)n);
        }
        for (int i = 0; i < 1000 && held(which) < kBegun; i++)
            usleep(10 * 1000);
        ASSERT_EQ(held(which), kBegun);
        /* then silent ones up to the cap of 512, and 300 more */
        ASSERT_TRUE(connect_many(which, f.port, kSilent, &f.silent)) << strerror(errno);
        ASSERT_TRUE(connect_blocking(f.port, kPast, &f.silent)) << strerror(errno);
        settle_under(which, 512 + slack);
        EXPECT_LE(held(which), 512 + slack);
        EXPECT_EQ(redirect_get(f.port, f.tls).compare(0, 19, "HTTP/1.0 302 Found\n"), 0);
        /* silent ones made way, as many as were over the cap; every begun
         * one is still open */
        size_t want = (size_t)(kBegun + kSilent + kPast - 512 - slack);
        EXPECT_GE(closed_at_least(f.silent, want), want);
        EXPECT_EQ(closed_count(f.slow), 0u);
        for (int fd : f.slow)
            close(fd);
        for (int fd : f.silent)
            close(fd);
        f.slow.clear();
        f.silent.clear();
    }
    EXPECT_TRUE(redirect_stop() == 0);
}
/* Past the cap the address that holds the most connections makes way: a
 * flood from one address, however fast, costs a client at another address
 * nothing, though the client's connections are the oldest and as silent. */
TEST_F(Flood, PastTheCapTheHeaviestAddressMakesWay)
{
    int plain = 0;
    ASSERT_NO_FATAL_FAILURE(start_capped_redirect(&plain));

    const int kClient = 50, kFlooder = 462, kPast = 300, slack = 16;
    const uint32_t flooder = 0x7f000101; /* 127.0.1.1; the client is 127.0.0.1 */
    servers_ = {{plain, false, {}, {}}};
    Flooded &f = servers_[0];
    ASSERT_TRUE(quiet()) << held(0);
    ASSERT_TRUE(connect_many(0, plain, kClient, &f.slow)) << strerror(errno);
    ASSERT_TRUE(connect_many(0, plain, kFlooder, &f.silent, flooder)) << strerror(errno);
    ASSERT_EQ(held(0), 512);
    /* each one more the flooder makes costs it one of its own */
    ASSERT_TRUE(connect_blocking(plain, kPast, &f.silent, flooder)) << strerror(errno);
    settle_under(0, 512 + slack);
    EXPECT_LE(held(0), 512 + slack);
    size_t want = (size_t)(kClient + kFlooder + kPast - 512 - slack);
    EXPECT_GE(closed_at_least(f.silent, want), want);
    EXPECT_EQ(closed_count(f.slow), 0u);
    EXPECT_TRUE(redirect_stop() == 0);
}
/* Past the cap a loop that holds none of the heaviest address's
 * connections that may make way leaves it to a loop that holds some: a
 * client address that holds fewer connections (here more than half of the
 * flooder's, as a busy client network may) keeps its silent ones, though
 * in some loop they are all that could make way before the server is an
 * eighth over its cap; past that the flooder's begun heads make way. */
TEST_F(Flood, PastTheCapALighterAddressMakesNoWayWhereTheHeaviestHasNone)
{
    int plain = 0;
    ASSERT_NO_FATAL_FAILURE(start_capped_redirect(&plain));

    static const char head[] = "GET /begun HTTP/1.1\r\nX-Wait: ";
    const int kClient = 200, kFlooder = 312, kPast = 150, slack = 16;
    const int over = 512 + 512 / 8;      /* where a begun head makes way */
    const uint32_t flooder = 0x7f000101; /* 127.0.1.1; the client is 127.0.0.1 */
    std::vector<int> client, flood;
    servers_ = {{plain, false, {}, {}}};
    ASSERT_TRUE(quiet()) << held(0);
    ASSERT_TRUE(connect_many(0, plain, kClient, &client)) << strerror(errno);
    ASSERT_TRUE(connect_many(0, plain, kFlooder, &flood, flooder)) << strerror(errno);
    for (int fd : flood)
        ASSERT_EQ(send(fd, head, sizeof(head) - 1, MSG_NOSIGNAL), (ssize_t)sizeof(head) - 1);
    /* every begun head read by the server: none of the flooder's may make
     * way before the server is past `over` */
    for (int i = 0; i < 1000 && unread_bytes(plain) > 0; i++)
        usleep(10 * 1000);
    ASSERT_EQ(unread_bytes(plain), 0);
    ASSERT_EQ(held(0), 512);
    /* the flooder goes on with silent ones */
    ASSERT_TRUE(connect_blocking(plain, kPast, &flood, flooder)) << strerror(errno);
    settle_under(0, over + slack);
    EXPECT_LE(held(0), over + slack);
    size_t want = (size_t)(kClient + kFlooder + kPast - over - slack);
    EXPECT_GE(closed_at_least(flood, want), want);
    EXPECT_EQ(redirect_get(plain, false).compare(0, 19, "HTTP/1.0 302 Found\n"), 0);
    EXPECT_EQ(closed_count(client), 0u);
    for (int fd : client)
        close(fd);
    for (int fd : flood)
        close(fd);
    EXPECT_TRUE(redirect_stop() == 0);
}
} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = ::testing::GTEST_FLAG(list_tests);
    if (!listing && geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("unshare");
            return 1;
        }
        if (system("ip link set lo up") != 0) {
            fprintf(stderr, "cannot bring the loopback up\n");
            return 1;
        }
        /* both ends of every connection are in this process: as many
         * descriptors as it may have */
        struct rlimit files = {7 * kFloodMax, 7 * kFloodMax};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
            perror("getrlimit");
            return 1;
        }
        long room = ((long)files.rlim_cur - 2000) / 6;
        kFlood = (int)(room < kFloodMax ? room : kFloodMax);
        in_own_namespace = kFlood >= 1000;
    }
    return RUN_ALL_TESTS();
}
