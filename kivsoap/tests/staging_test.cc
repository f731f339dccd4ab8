/*
 * The main server's staging loops past their cap: the configuration
 * server's address (the one the library's client calls reach) is the last
 * to make way; one source's flood of hellos that never finish keeps no
 * other source's handshake out.  Sources are loopback addresses of their
 * own (127.0.0.0/8).  The loops run on a clock that stands still: no
 * connection reaches its handshake's deadline however long a busy machine
 * takes, so only the cap closes them.  A begun request of a source past its
 * share of the serving threads goes on within a few ms of the loops' clock
 * once one of the source's threads is given back, and an answered client
 * that does not close holds no thread.
 */
#include "kivsoap/engine.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/pki.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Staging = LibTest;

/* A TCP connection from source (a loopback address) that sends nothing. */
int silent_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 3000 && !cond(); i++)
        usleep(10000);
    return cond();
}

int hello_result(const char *, int, int)
{
    return 4;
}

class StagingCap : public Staging
{
  protected:
    /* Starts the library with its staging loops' cap at a quarter of
     * files descriptors (256). */
    void start_capped(rlim_t files = 1024)
    {
        kivsoap_stage_test_clock(&clock_);
        ASSERT_EQ(start(KIV_ROLE_CLIENT | KIV_ROLE_SERVER), 0) << text_;
        struct rlimit low;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        low = saved_;
        low.rlim_cur = files;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        /* the first connection starts the loop, which takes the cap */
        kiv_set_kiv_hello_func(hello_result);
        int result = -1;
        ASSERT_EQ(kiv_hello(endpoint().c_str(), "g", 1, 2, &result, &message_), 0) << text_;
        EXPECT_EQ(result, 4);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        LibTest::TearDown();
        kivsoap_stage_test_clock(nullptr);
    }
    /* n connections that send nothing, the i-th from source(i), into *out
     * (closed at the end) */
    void open_silent(int n, const std::function<std::string(int)> &source, std::vector<int> *out)
    {
        for (int i = 0; i < n; i++) {
            int fd = silent_from(source(i).c_str(), bound_);
            ASSERT_GE(fd, 0) << i;
            out->push_back(fd);
            fds_.push_back(fd);
        }
    }
    /* How many of fds the server has closed, once at least want are (or
     * after a bounded wait) */
    static size_t closed_at_least(const std::vector<int> &fds, size_t want)
    {
        size_t closed = 0;
        eventually([&] {
            closed = 0;
            for (int fd : fds)
                closed += closed_by_peer(fd);
            return closed >= want;
        });
        return closed;
    }
    struct rlimit saved_;
    std::vector<int> fds_;
    EngTestClock clock_;
};

TEST_F(StagingCap, TheConfigurationServersAddressMakesWayLast)
{
    start_capped(); /* its client call reached 127.0.0.1 */
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 0; }));
    std::vector<int> own, others;
    ASSERT_NO_FATAL_FAILURE(open_silent(
        1, [](int) { return "127.0.0.1"; }, &own));
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 1; }));
    /* 300 from 30 other sources, 10 each: past the cap of 256 */
    ASSERT_NO_FATAL_FAILURE(open_silent(
        300, [](int i) { return "127.0.1." + std::to_string(1 + i % 30); }, &others));
    ASSERT_GE(closed_at_least(others, 45), 45u);
    EXPECT_FALSE(closed_by_peer(own[0])) << "the oldest, but the configuration server's";
    EXPECT_LE(kivsoap_stage_held(KIV_STAGE_MAIN), 256);
}

/* Past the cap the source that holds the most staged connections makes way:
 * another source's connections stay, though they are the oldest. */
TEST_F(StagingCap, TheHeaviestSourceMakesWay)
{
    start_capped();
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 0; }));
    std::vector<int> client, flood;
    ASSERT_NO_FATAL_FAILURE(open_silent(
        20, [](int) { return "127.0.3.1"; }, &client));
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 20; }));
    /* 300 from one source: past the cap of 256 by 64 */
    ASSERT_NO_FATAL_FAILURE(open_silent(
        300, [](int) { return "127.0.1.1"; }, &flood));
    ASSERT_GE(closed_at_least(flood, 60), 60u);
    EXPECT_EQ(closed_at_least(client, 0), 0u) << "the oldest, but of a source that holds fewer";
    /* one that made way is counted until the end of its loop's pass */
    EXPECT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) <= 256; }))
        << kivsoap_stage_held(KIV_STAGE_MAIN);
}

/* Past the cap the heaviest source's oldest make way whatever they hold: a
 * hello begun is no shield in the staging loops (the redirect servers keep
 * such ones until an eighth over their cap), and no loop holds more than
 * the cap while another gives one up. */
TEST_F(StagingCap, TheHeaviestSourcesOldestMakeWayThoughTheirHellosHaveBegun)
{
    start_capped();
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 0; }));
    std::vector<int> begun, silent;
    ASSERT_NO_FATAL_FAILURE(open_silent(
        20, [](int) { return "127.0.1.1"; }, &begun));
    std::string hello = canned_client_hello();
    for (int fd : begun)
        ASSERT_EQ(send(fd, hello.data(), 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 20; }));
    /* 500 more from the same source: past the cap of 256 by 264, so that
     * each loop gives up more of its own than it holds begun ones, though
     * a loop that lags behind leaves some to the accept's choice among
     * those it has not taken in */
    ASSERT_NO_FATAL_FAILURE(open_silent(
        500, [](int) { return "127.0.1.1"; }, &silent));
    EXPECT_EQ(closed_at_least(begun, begun.size()), begun.size()) << "the oldest";
    EXPECT_GE(closed_at_least(silent, 244), 244u);
    EXPECT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) <= 256; }))
        << kivsoap_stage_held(KIV_STAGE_MAIN);
}

/* Loops that lag behind a flood (held here): past the cap the accept makes
 * way among the connections they have not taken in by the same rule, so a
 * client's and the configuration server's connections stay, though they
 * are the oldest there. */
TEST_F(StagingCap, AtTheAcceptTheHeaviestSourceMakesWayTheConfigurationServerLast)
{
    start_capped(); /* its client call reached 127.0.0.1 */
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 0; }));
    kivsoap_stage_hold(KIV_STAGE_MAIN, 1);
    std::vector<int> own, client, flood;
    ASSERT_NO_FATAL_FAILURE(open_silent(
        1, [](int) { return "127.0.0.1"; }, &own));
    ASSERT_NO_FATAL_FAILURE(open_silent(
        1, [](int) { return "127.0.3.1"; }, &client));
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) == 2; }));
    /* 600 from 30 other sources, 20 each: past the cap of 256 by 346 */
    ASSERT_NO_FATAL_FAILURE(open_silent(
        600, [](int i) { return "127.0.1." + std::to_string(1 + i % 30); }, &flood));
    ASSERT_GE(closed_at_least(flood, 346), 346u);
    EXPECT_FALSE(closed_by_peer(own[0])) << "the configuration server's";
    EXPECT_FALSE(closed_by_peer(client[0])) << "of a source that holds fewer";
    EXPECT_LE(kivsoap_stage_held(KIV_STAGE_MAIN), 256);
    kivsoap_stage_hold(KIV_STAGE_MAIN, 0);
    /* the loops take them in, the cap kept */
    ASSERT_TRUE(eventually([] { return kivsoap_stage_held(KIV_STAGE_MAIN) <= 256; }));
    EXPECT_FALSE(closed_by_peer(own[0]));
    EXPECT_FALSE(closed_by_peer(client[0]));
}

/* A call to the main server from source, with the configuration server's
 * certificate: the answer's first body element. */
std::string hello_from(const char *source, int port)
{
    const TestPki &pki = test_pki();
    PeerConn c;
    if (!c.connect_to(port, pki.cfg_client.c_str(), pki.ca1.c_str(), source))
        return "(no handshake)";
    c.send_all(soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>"));
    return first_body_element(c.read_message());
}

/* Hellos from one source that never go on (no cryptography on the
 * sender's side), 2000 a second (a rate the server's accept keeps up with,
 * handshakes aside): each thread keeps its newest 300 connections open
 * (past the server's cap of 1024) and resets the older ones, until told to stop or
 * until FLOOD_MAX hellos are out. */
class HelloFlood
{
  public:
    static constexpr long FLOOD_MAX = 60000; /* half a minute */
    HelloFlood(const char *source, int port) : hello_(canned_client_hello())
    {
        for (int t = 0; t < 4; t++)
            threads_.emplace_back([this, source, port] { run(source, port); });
    }
    ~HelloFlood() { stop(); }
    void stop()
    {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    long sent() const { return sent_.load(); }
    bool running() const { return !stop_ && sent_.load() < FLOOD_MAX; }
    size_t hello_size() const { return hello_.size(); }

  private:
    void run(const char *source, int port)
    {
        std::deque<int> open;
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (long n = 1; running(); n++) {
            if (n % 50 == 0) { /* 500 a second on each of the 4 threads */
                next.tv_nsec += 100 * 1000 * 1000;
                if (next.tv_nsec >= 1000 * 1000 * 1000) {
                    next.tv_sec++;
                    next.tv_nsec -= 1000 * 1000 * 1000;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            int fd = silent_from(source, port);
            if (fd < 0)
                continue;
            if (send(fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) > 0)
                sent_++;
            open.push_back(fd);
            if (open.size() > 300) {
                reset(open.front());
                open.pop_front();
            }
        }
        for (int fd : open)
            reset(fd);
    }
    static void reset(int fd)
    {
        struct linger now = {1, 0}; /* no TIME_WAIT: the source's ports last */
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        close(fd);
    }
    std::string hello_;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::vector<std::thread> threads_;
};

TEST_F(StagingCap, HalfFinishedHandshakesOfOneSourceKeepNoOtherOut)
{
    /* a cap of 1024: a connection makes way after as many more of the
     * flood, which leaves a handshake time to end */
    start_capped(4096); /* its client call reached 127.0.0.1 */
    HelloFlood flood("127.0.2.1", bound_);
    ASSERT_GT(flood.hello_size(), 5u);
    ASSERT_TRUE(eventually([&] { return flood.sent() >= 4000; })) << flood.sent();
    /* while the flood goes on: another source, the configuration server's
     * address, and another source again.  Past the cap the flooding source
     * makes way in the loops, but a loop that lags behind the flood (a
     * sanitized build on a busy machine) gives up the oldest it has not
     * taken in yet, whatever its source: another source calls again, up to
     * three times; the configuration server's address makes way last and
     * must be answered at once. */
    const char *sources[] = {"127.0.3.1", "127.0.0.1", "127.0.3.2"};
    for (const char *source : sources) {
        int calls = strcmp(source, "127.0.0.1") == 0 ? 1 : 3;
        std::string answer;
        for (int n = 0; n < calls && answer != "qmx:KivHelloResponse"; n++)
            answer = hello_from(source, bound_);
        EXPECT_EQ(answer, "qmx:KivHelloResponse") << source;
        EXPECT_TRUE(flood.running())
            << source << ": answered only after the flood, " << flood.sent() << " hellos";
    }
    flood.stop();
    EXPECT_GE(flood.sent(), 4000);
}

/* The configuration server's requests whose body has not all come, one
 * more than there are loops: each waits for the rest of its body on a
 * serving thread, none in a loop, and another call of the configuration
 * server is answered meanwhile (a loop that waited for one would make its
 * handshake only once that request's time-out had passed). */
TEST_F(StagingCap, TheConfigurationServersRequestsNotYetWholeHoldUpNoLoop)
{
    start_capped(); /* its client call reached 127.0.0.1 */
    const TestPki &pki = test_pki();
    std::string post = soap_post(2, "<qmx:KivHello><qmx:guid>g</qmx:guid></qmx:KivHello>");
    int loops = kivsoap_stage_loops(KIV_STAGE_MAIN);
    ASSERT_GT(loops, 0);
    std::vector<PeerConn> partial(loops + 1);
    for (PeerConn &p : partial) {
        ASSERT_TRUE(p.connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str(), "127.0.0.1"));
        ASSERT_TRUE(p.send_all(post.substr(0, post.size() - 20)));
    }
    /* whole, and kept alive: answered all the same */
    std::string kept = post;
    kept.insert(kept.find("\r\n") + 2, "Connection: keep-alive\r\n");
    for (const std::string &request : {post, kept}) {
        PeerConn call;
        ASSERT_TRUE(call.connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str(), "127.0.0.1"));
        ASSERT_TRUE(call.send_all(request));
        EXPECT_EQ(first_body_element(call.read_message()), "qmx:KivHelloResponse");
    }
    /* and each is served once the rest of its body comes */
    for (PeerConn &p : partial) {
        ASSERT_TRUE(p.send_all(post.substr(post.size() - 20)));
        EXPECT_EQ(first_body_element(p.read_message()), "qmx:KivHelloResponse");
    }
}

/* Calls that the test holds in their callback, each until the test
 * releases its guid (or all of them); and how many were released when each
 * came in. */
struct HeldCalls {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> released;
    bool all = false;
    std::vector<size_t> released_before; /* in the order they came in */
};
HeldCalls held;

int held_hello(const char *guid, int, int)
{
    std::string mine = guid ? guid : "";
    std::unique_lock<std::mutex> hold(held.lock);
    held.released_before.push_back(held.released.size());
    held.changed.notify_all();
    /* bounded, so that a test gone wrong still ends */
    held.changed.wait_for(hold, std::chrono::seconds(60),
                          [&] { return held.all || held.released.count(mine); });
    return 4;
}

/* The main server's loops on a clock that stands still, and calls from one
 * ordinary source address, held in their callback until the test releases
 * them.  The library makes no client call here, so no address is the
 * configuration server's: the source has its share of the serving threads.
 * Param: whether 100 ms pass (the longest a loop waits) with the source's
 * last request held before a thread is given back. */
class ServingShare : public Staging, public ::testing::WithParamInterface<bool>
{
  protected:
    static constexpr int SHARE = 8; /* a source's serving threads in a pool */
    static constexpr const char *SOURCE = "127.0.4.1";
    void SetUp() override
    {
        Staging::SetUp();
        {
            std::lock_guard<std::mutex> hold(held.lock);
            held.released.clear();
            held.all = false;
            held.released_before.clear();
        }
        kiv_set_kiv_hello_func(held_hello);
        kivsoap_stage_test_clock(&clock_);
        ASSERT_EQ(start(KIV_ROLE_SERVER), 0) << text_;
    }
    void TearDown() override
    {
        release_all();
        /* a request still staged goes on at its peer's close */
        conns_.clear();
        Staging::TearDown();
        kivsoap_stage_test_clock(nullptr);
    }
    /* Connection i from SOURCE with a hello of guid "g<i>" sent on it;
     * false when the handshake or the send failed. */
    bool call()
    {
        const TestPki &pki = test_pki();
        std::string guid = "g" + std::to_string(conns_.size());
        conns_.push_back(std::unique_ptr<PeerConn>(new PeerConn));
        PeerConn &c = *conns_.back();
        return c.connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str(), SOURCE) &&
               c.send_all(
                   soap_post(2, "<qmx:KivHello><qmx:guid>" + guid + "</qmx:guid></qmx:KivHello>"));
    }
    /* Whether connection i got its answer. */
    bool answered(size_t i)
    {
        return first_body_element(conns_[i]->read_message()) == "qmx:KivHelloResponse";
    }
    static void release(size_t i)
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.released.insert("g" + std::to_string(i));
        held.changed.notify_all();
    }
    static void release_all()
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.all = true;
        held.changed.notify_all();
    }
    static size_t entered()
    {
        std::lock_guard<std::mutex> hold(held.lock);
        return held.released_before.size();
    }
    /* Whether n calls have come in, waiting up to ms for them. */
    static bool entered_within(size_t n, int ms)
    {
        std::unique_lock<std::mutex> hold(held.lock);
        return held.changed.wait_for(hold, std::chrono::milliseconds(ms),
                                     [n] { return held.released_before.size() >= n; });
    }
    EngTestClock clock_;
    std::vector<std::unique_ptr<PeerConn>> conns_;
};

/* A source's request past its share waits while the clock stands still,
 * and goes on within the loops' next few ms once one of its threads is
 * given back (held by the engine, tried again within ENG_HELD_MS): well
 * before 100 ms. */
TEST_P(ServingShare, ARequestPastItsSourcesShareGoesOnSoonAfterAThreadIsGivenBack)
{
    bool walked = GetParam();
    for (int i = 0; i < SHARE; i++)
        ASSERT_TRUE(call()) << i;
    ASSERT_TRUE(entered_within(SHARE, 30000)) << entered();
    ASSERT_TRUE(call());
    /* the loops have handled its bytes (walked: and tried it again, finding
     * its source's threads taken); a try without a thread given back hands
     * it on neither */
    ASSERT_EQ(kivsoap_stage_move_clock(walked ? 100 : 0), 0);
    ASSERT_EQ(kivsoap_stage_move_clock(6), 0);
    EXPECT_EQ(entered(), (size_t)SHARE) << "served past its source's share";
    /* one answered, and closed by its client: the server's close waits for
     * nothing, and gives the thread back */
    release(0);
    EXPECT_TRUE(answered(0));
    conns_[0]->close_now();
    /* 6 ms at a time (the thread is given back a little after the close),
     * short of 100 ms */
    long long moved = 0;
    do {
        ASSERT_EQ(kivsoap_stage_move_clock(6), 0);
        moved += 6;
    } while (moved < 90 && !entered_within(SHARE + 1, 1000));
    ASSERT_TRUE(entered_within(SHARE + 1, 20000))
        << "not served; the loops' clock moved by " << moved << " ms";
    {
        std::lock_guard<std::mutex> hold(held.lock);
        EXPECT_EQ(held.released_before[SHARE], 1u) << "served before a thread was given back";
    }
    release_all();
    for (size_t i = 1; i < conns_.size(); i++)
        EXPECT_TRUE(answered(i)) << i;
}

/* Answered clients that keep their connections open and say nothing more
 * (no close of their own) hold none of their source's serving threads:
 * the server's TLS close waits for no answer, so the next request of the
 * source is served while they still sit there (the runtime's own close
 * would wait 5 s for each). */
TEST_P(ServingShare, AnsweredClientsThatDoNotCloseHoldNoThread)
{
    for (int i = 0; i < SHARE; i++)
        ASSERT_TRUE(call()) << i;
    ASSERT_TRUE(entered_within(SHARE, 30000)) << entered();
    release_all();
    for (int i = 0; i < SHARE; i++)
        EXPECT_TRUE(answered(i)) << i;
    ASSERT_TRUE(call());
    /* 100 ms (walked) or 6, then 6 ms at a time: within 3 s
     * of real time (ms, unloaded), short of the 5 s that each close of the
     * runtime's would wait */
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    ASSERT_EQ(kivsoap_stage_move_clock(GetParam() ? 100 : 6), 0);
    while (!entered_within(SHARE + 1, 10) && std::chrono::steady_clock::now() < until)
        ASSERT_EQ(kivsoap_stage_move_clock(6), 0);
    EXPECT_TRUE(entered_within(SHARE + 1, 0)) << "held behind answered connections";
    EXPECT_TRUE(answered(SHARE));
}

/* The configuration server's whole requests are served on their loops'
 * threads, at the end of a turn: handlers that block there hold up no
 * loop.  Every loop holds a silent connection besides (none serves alone),
 * and more calls are held in their handler than there are loops, so that a
 * loop or two take one while another is held already: each still comes
 * in, and a further call is answered while they are all held (a pool
 * thread runs a loop whose own thread serves too long). */
TEST_F(StagingCap, HandlersThatBlockOnTheLoopsThreadsHoldUpNoLoop)
{
    start_capped(); /* its client call reached 127.0.0.1 */
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.released = {"free"};
        held.all = false;
        held.released_before.clear();
    }
    kiv_set_kiv_hello_func(held_hello);
    int loops = kivsoap_stage_loops(KIV_STAGE_MAIN);
    ASSERT_GT(loops, 0);
    std::vector<int> silent;
    open_silent(
        loops, [](int) { return std::string("127.0.0.1"); }, &silent);
    const TestPki &pki = test_pki();
    auto call = [&](const std::string &guid, PeerConn *c) {
        return c->connect_to(bound_, pki.cfg_client.c_str(), pki.ca1.c_str(), "127.0.0.1") &&
               c->send_all(
                   soap_post(2, "<qmx:KivHello><qmx:guid>" + guid + "</qmx:guid></qmx:KivHello>"));
    };
    size_t n = (size_t)loops + 2;
    std::vector<PeerConn> calls(n);
    for (size_t i = 0; i < n; i++)
        ASSERT_TRUE(call("h" + std::to_string(i), &calls[i])) << i;
    auto entered = [&](size_t want) {
        std::unique_lock<std::mutex> hold(held.lock);
        return held.changed.wait_for(hold, std::chrono::seconds(30),
                                     [&] { return held.released_before.size() >= want; });
    };
    EXPECT_TRUE(entered(n)) << "a call waits for a loop held up by another's handler";
    PeerConn free_call;
    ASSERT_TRUE(call("free", &free_call));
    EXPECT_EQ(first_body_element(free_call.read_message()), "qmx:KivHelloResponse");
    {
        std::lock_guard<std::mutex> hold(held.lock);
        held.all = true;
        held.changed.notify_all();
    }
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(first_body_element(calls[i].read_message()), "qmx:KivHelloResponse") << i;
}

INSTANTIATE_TEST_SUITE_P(Staging, ServingShare, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "WaitingSinceAWalk" : "WaitingSinceItsBytesCame";
                         });

} // namespace
