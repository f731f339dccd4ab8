/*
 * The connection engine on a clock the test moves: deadlines, the drain and
 * the timers fire when the clock is moved (never by sleeping), the rule of
 * who makes way past the cap (a table of loops and what they hold), and the
 * TLS accept step (no TLS state before a whole hello, an address's share
 * of handshakes).  Connections are socket pairs of this process.
 */
#include "kivsoap/engine.h"
#include "kivsoap/tests/pki.h"
#include "kivsoap/tests/tls_peer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct EngineTest : ::testing::Test {
    EngTestClock clock;
    std::unique_ptr<SourceCounts> sources{new SourceCounts};
    std::unique_ptr<SourceCounts> shaking{new SourceCounts};
    EngServer server;
    Engine e;
    std::vector<int> late, released; /* conn ids, in their order */
    std::vector<EngWhy> whys;        /* of the closes that made way */
    std::vector<int> peers;
    int next_id = 0;

    static EngineTest *of(Engine *e) { return (EngineTest *)e->user; }
    static int id(const EngConn *c) { return (int)(intptr_t)c->user; }

    void SetUp() override
    {
        server.cap = 8;
        server.sources = sources.get();
        server.shaking = shaking.get();
        EngOps ops = {};
        ops.late = [](Engine *e, EngConn *c) {
            of(e)->late.push_back(id(c));
            eng_conn_close(e, c);
        };
        ops.making_way = [](Engine *e, EngConn *c, EngWhy why) {
            EXPECT_GE(c->fd, 0);
            of(e)->whys.push_back(why);
        };
        ops.release = [](Engine *e, EngConn *c) {
            of(e)->released.push_back(id(c));
            delete c;
        };
        ASSERT_EQ(0, eng_init(&e, eng_test_clock(&clock), &server, ops));
        e.user = this;
    }
    void TearDown() override
    {
        eng_end(&e);
        for (int fd : peers)
            close(fd);
    }

    /* A connection of address ip; its peer's end in peers (same index as
     * its id). */
    EngConn *add(uint32_t ip, int *peer = nullptr)
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        EngConn *c = new EngConn;
        c->user = (void *)(intptr_t)next_id++;
        EXPECT_EQ(0, eng_conn_add(&e, c, sv[0], ip));
        peers.push_back(sv[1]);
        if (peer)
            *peer = sv[1];
        return c;
    }
    void turn() { eng_turn(&e, 0); }
};

using EngineClock = EngineTest;

TEST_F(EngineClock, DeadlinesFireWhenTheClockIsMovedAndNotBefore)
{
    EngConn *slow = add(1), *quick = add(2);
    eng_conn_deadline(&e, slow, 3000);
    eng_conn_deadline(&e, quick, 500);
    turn();
    clock.advance(499);
    turn();
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(clock.ms.load(), e.now); /* now is taken once a turn */
    clock.advance(1);
    turn();
    EXPECT_EQ(std::vector<int>{1}, late);
    EXPECT_EQ(std::vector<int>{1}, released); /* closed, then freed at the turn's end */
    EXPECT_EQ(1, server.held.load());
    EXPECT_EQ(0, sources->held(2));
    clock.advance(2499);
    turn();
    EXPECT_EQ(std::vector<int>{1}, late);
    clock.advance(1);
    turn();
    EXPECT_EQ((std::vector<int>{1, 0}), late);
    EXPECT_EQ(0, server.held.load());
}

TEST_F(EngineClock, ProgressMovesADeadlineAndACloseStopsIt)
{
    EngConn *c = add(1), *gone = add(1);
    eng_conn_deadline(&e, c, 3000);
    eng_conn_deadline(&e, gone, 3000);
    eng_conn_close(&e, gone);
    clock.advance(2000);
    turn();
    eng_conn_deadline(&e, c, 3000); /* a byte came: 3 s from now */
    clock.advance(2999);
    turn();
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(std::vector<int>{1}, released);
    clock.advance(1);
    turn();
    EXPECT_EQ(std::vector<int>{0}, late);
}

TEST_F(EngineClock, TheDrainEndsAtItsTimeAndLeavesTheLiveList)
{
    EngConn *c = add(1);
    eng_conn_deadline(&e, c, 3000);
    c->sending = true;
    EXPECT_EQ(ENG_WAY_NEVER, eng_way_rank(c));
    clock.advance(2900);
    eng_run_timers(&e);
    eng_conn_drain(&e, c, 500); /* replaces the head's deadline */
    EXPECT_EQ(ENG_WAY_DRAIN, eng_way_rank(c));
    EXPECT_EQ(nullptr, e.live.oldest);
    EXPECT_EQ(c, e.drain.oldest);
    clock.advance(499);
    turn();
    EXPECT_TRUE(late.empty());
    clock.advance(1);
    turn();
    EXPECT_EQ(std::vector<int>{0}, late);
    EXPECT_EQ(nullptr, e.drain.oldest);
}

/* A loop waiting on another thread takes its turn when the test moves the
 * clock and wakes it: its deadline fires then, whatever the wait it asked. */
TEST_F(EngineClock, ALoopOnAnotherThreadTakesItsTurnWhenTheClockIsMoved)
{
    EngConn *c = add(1);
    eng_conn_deadline(&e, c, 100000); /* far past the bound of the wait below */
    std::atomic<bool> stop{false};
    std::atomic<int> turns{0};
    std::thread loop([&] {
        while (!stop.load()) {
            turns++;
            eng_turn(&e, 60000);
        }
    });
    while (!turns.load())
        usleep(1000);
    /* a moment for the loop to be in its wait (the test holds without it:
     * a loop not yet waiting sees the clock moved) */
    usleep(50 * 1000);
    clock.advance(99999);
    eng_wake(&e);
    clock.advance(1);
    eng_wake(&e);
    for (int i = 0; i < 30000 && server.held.load(); i++)
        usleep(1000); /* waits for the event, bounded far above a loaded machine's delay */
    EXPECT_EQ(0, server.held.load());
    stop = true;
    eng_wake(&e);
    loop.join();
    EXPECT_EQ(std::vector<int>{0}, late);
}

/* Events go to the server's `ready`; one closed earlier in the same turn
 * (another connection made way) gets none. */
TEST_F(EngineClock, EventsReachTheServerButNotAConnectionClosedInTheTurn)
{
    static std::vector<std::pair<int, uint32_t>> *seen;
    static EngConn *pair[2];
    std::vector<std::pair<int, uint32_t>> got;
    seen = &got;
    e.ops.ready = [](Engine *e, EngConn *c, uint32_t events) {
        seen->push_back({c ? id(c) : -1, events});
        eng_conn_close(e, pair[c == pair[0]]); /* the other one makes way */
    };
    int peer[2];
    for (int i = 0; i < 2; i++) {
        pair[i] = add(1, &peer[i]);
        ASSERT_EQ(1, write(peer[i], "x", 1));
    }
    while (got.empty())
        eng_turn(&e, 1000);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(got[0].second & EPOLLIN);
    EXPECT_EQ(std::vector<int>{1 - got[0].first}, released);
    EXPECT_EQ(1, server.held.load());
}

/* A timer that outlives its loop (a server's own, in a record that stays)
 * is no longer armed once the loop ends, and arms in the next one. */
TEST_F(EngineClock, ATimerArmedWhenItsLoopEndsIsFreeForTheNext)
{
    static int fired;
    fired = 0;
    EngTimer t;
    t.fire = [](Engine *, EngTimer *) { fired++; };
    eng_timer_set(&e, &t, e.now + 10);
    eng_end(&e);
    EXPECT_FALSE(eng_timer_armed(&t));
    ASSERT_EQ(0, eng_init(&e, eng_test_clock(&clock), &server, e.ops));
    eng_timer_set(&e, &t, e.now + 10);
    clock.advance(10);
    eng_run_timers(&e);
    EXPECT_EQ(1, fired);
}

/* The events of those marked last (the configuration server's) are handled
 * first in a turn; a connection handed on in it leaves the loop and its
 * counts, its descriptor open and the caller's, and is not released. */
TEST_F(EngineClock, ThoseMarkedLastComeFirstAndAHandedOnOneLeavesOpen)
{
    static std::vector<int> *seen;
    std::vector<int> got;
    seen = &got;
    e.ops.ready = [](Engine *e, EngConn *c, uint32_t) {
        seen->push_back(id(c));
        SSL *ssl = nullptr;
        int fd = eng_conn_detach(e, c, &ssl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(-1, c->fd);
        close(fd);
        delete c;
    };
    std::vector<int> peer(6);
    for (int i = 0; i < 6; i++) {
        EngConn *c = add(1, &peer[i]);
        c->last = i % 3 == 2;
        eng_conn_deadline(&e, c, 100);
    }
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(1, write(peer[i], "x", 1));
    while (got.size() < 6)
        ASSERT_GE(eng_turn(&e, 1000), 0);
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ((std::vector<int>{2, 5}), std::vector<int>(got.begin(), got.begin() + 2));
    EXPECT_EQ(0, server.held.load());
    EXPECT_EQ(0, sources->held(1));
    EXPECT_TRUE(e.heap.empty()) << "their deadlines stopped";
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(nullptr, e.live.oldest);
}

/* Timers armed, moved and stopped at random fire each at the first turn
 * at or past its time, in the order of their times, then of their arming. */
TEST_F(EngineClock, TimersFireInTheOrderOfTheirTimesThenOfTheirArming)
{
    struct Rec {
        EngTimer t;
        long long when = -1; /* -1: stopped */
        unsigned long long armed = 0;
        long long fired_at = -1;
    };
    std::vector<Rec> recs(300);
    std::vector<int> order;
    static std::vector<int> *fired;
    fired = &order;
    std::mt19937 rng(36);
    long long base = e.now;
    unsigned long long arming = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        recs[i].t.arg = (void *)i;
        recs[i].t.fire = [](Engine *, EngTimer *t) { fired->push_back((int)(intptr_t)t->arg); };
    }
    for (int step = 0; step < 2000; step++) {
        Rec &r = recs[rng() % recs.size()];
        if (rng() % 4 == 0) {
            eng_timer_stop(&e, &r.t);
            r.when = -1;
        } else {
            r.when = base + (long long)(rng() % 50) * 10; /* many due at once */
            r.armed = ++arming;
            eng_timer_set(&e, &r.t, r.when);
        }
    }
    std::vector<int> expect;
    for (size_t i = 0; i < recs.size(); i++)
        if (recs[i].when >= 0)
            expect.push_back((int)i);
    std::sort(expect.begin(), expect.end(), [&](int a, int b) {
        return recs[a].when < recs[b].when ||
               (recs[a].when == recs[b].when && recs[a].armed < recs[b].armed);
    });
    for (int turns = 0; turns < 60; turns++) {
        size_t before = order.size();
        eng_run_timers(&e);
        for (size_t k = before; k < order.size(); k++)
            EXPECT_LE(recs[order[k]].when, e.now) << "timer " << order[k] << " fired early";
        clock.advance(10);
    }
    EXPECT_EQ(expect, order);
    EXPECT_TRUE(e.heap.empty());
}

/* eng_test_move returns once every loop on the clock has turned at the new
 * time: what fell due is closed by then, with no wait of the test's own;
 * a loop that ended is not waited for. */
TEST_F(EngineClock, MovingTheClockReturnsOnceEveryLoopOnItHasTurned)
{
    struct Loop {
        Engine e;
        std::atomic<bool> stop{false};
        std::thread thread;
    };
    static std::atomic<int> lates;
    lates = 0;
    EngOps ops = {};
    ops.late = [](Engine *e, EngConn *c) {
        lates++;
        eng_conn_close(e, c);
    };
    ops.release = [](Engine *, EngConn *c) { delete c; };
    eng_end(&e); /* only loops that turn are on the clock */
    Loop loops[3];
    for (Loop &l : loops) {
        ASSERT_EQ(0, eng_init(&l.e, eng_test_clock(&clock), &server, ops));
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        peers.push_back(sv[1]);
        EngConn *c = new EngConn;
        ASSERT_EQ(0, eng_conn_add(&l.e, c, sv[0], 7));
        eng_conn_deadline(&l.e, c, 3000);
    }
    for (Loop &l : loops)
        l.thread = std::thread([&l] {
            while (!l.stop.load())
                eng_turn(&l.e, 60000);
        });
    auto end = [](Loop &l) {
        l.stop = true;
        eng_wake(&l.e);
        l.thread.join();
        eng_end(&l.e);
    };
    end(loops[2]); /* ends before the move: not waited for */
    EXPECT_EQ(2, sources->held(7));
    ASSERT_EQ(0, eng_test_move(&clock, 2999));
    EXPECT_EQ(2, sources->held(7)); /* not yet due */
    ASSERT_EQ(0, eng_test_move(&clock, 1));
    EXPECT_EQ(0, sources->held(7)) << "closed by the time the move returned";
    EXPECT_EQ(2, lates.load());
    end(loops[0]);
    end(loops[1]);
    EXPECT_TRUE(clock.loops.empty());
}

/* A second descriptor: its events reach peer_ready, level-triggered while
 * watched, none once its interest is 0 (its end would be told at every
 * turn); it is closed with the connection, or on its own before. */
TEST_F(EngineClock, ASecondDescriptorIsWatchedAsAskedAndClosedWithItsConnection)
{
    static std::vector<std::pair<char, uint32_t>> *seen;
    std::vector<std::pair<char, uint32_t>> got;
    seen = &got;
    e.ops.ready = [](Engine *, EngConn *, uint32_t events) { seen->push_back({'c', events}); };
    e.ops.peer_ready = [](Engine *, EngConn *, uint32_t events) { seen->push_back({'p', events}); };
    int client;
    EngConn *c = add(1, &client);
    ASSERT_EQ(0, eng_conn_watch(&e, c, false, 0)); /* the client's side waits */
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    peers.push_back(sv[1]);
    eng_peer_set(c, sv[0]);
    ASSERT_EQ(1, write(client, "x", 1));
    ASSERT_EQ(1, write(sv[1], "y", 1));
    turn();
    EXPECT_TRUE(got.empty()) << "neither side watched yet";
    ASSERT_EQ(0, eng_conn_watch(&e, c, true, EPOLLIN));
    for (int i = 0; i < 2; i++) {
        got.clear();
        turn(); /* level-triggered: told again while the byte waits */
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ('p', got[0].first);
        EXPECT_TRUE(got[0].second & EPOLLIN);
    }
    shutdown(sv[1], SHUT_WR);
    ASSERT_EQ(0, eng_conn_watch(&e, c, true, 0));
    got.clear();
    turn();
    EXPECT_TRUE(got.empty()) << "its end is not told while it is not watched";
    ASSERT_EQ(0, eng_conn_watch(&e, c, false, EPOLLIN | EPOLLRDHUP));
    turn();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ('c', got[0].first);
    eng_peer_close(&e, c);
    EXPECT_EQ(-1, c->peer);
    /* the far end sees the close: its end, or a reset for the byte unread */
    auto gone = [](int fd) {
        char b;
        return read(fd, &b, 1) == 0 || errno == ECONNRESET;
    };
    EXPECT_TRUE(gone(sv[1])) << "the second descriptor closed";
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    peers.push_back(sv[1]);
    eng_peer_set(c, sv[0]);
    ASSERT_EQ(0, eng_conn_watch(&e, c, true, EPOLLOUT));
    eng_conn_close(&e, c);
    EXPECT_TRUE(gone(sv[1])) << "closed with its connection";
    turn();
    EXPECT_EQ(std::vector<int>{0}, released);
}

/* Short of descriptors at an accept, the server is asked to make room;
 * while it makes some the accept goes on, and with none the listener
 * leaves the set for ENG_PAUSE_MS and the connection waits in the queue. */
TEST_F(EngineClock, ShortOfDescriptorsAnAcceptMakesRoomElsePauses)
{
    static std::vector<int> *got; /* what each accept of a turn returned */
    static int rooms;             /* closes the server may still make */
    std::vector<int> accepted;
    got = &accepted;
    rooms = 1;
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    peers.push_back(lfd);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(0, bind(lfd, (struct sockaddr *)&sa, sizeof(sa)));
    ASSERT_EQ(0, listen(lfd, 8));
    ASSERT_EQ(0, getsockname(lfd, (struct sockaddr *)&sa, &len));
    ASSERT_EQ(0, eng_listen(&e, lfd, EPOLLIN));
    e.ops.ready = [](Engine *e, EngConn *, uint32_t) {
        struct sockaddr_storage peer;
        int fd = eng_accept(e, &peer);
        got->push_back(fd);
        if (fd >= 0)
            close(fd);
    };
    /* the lowest free descriptor, taken: under a limit just above it, the
     * room the server makes is this one's close */
    static int spare;
    spare = dup(0);
    ASSERT_GE(spare, 0);
    e.ops.make_room = [](Engine *) {
        if (rooms-- <= 0)
            return false;
        close(spare);
        return true;
    };
    struct rlimit saved, low;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    low = saved;
    low.rlim_cur = spare + 1; /* no descriptor above the spare one */
    int client = socket(AF_INET, SOCK_STREAM, 0), second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(second, 0);
    peers.push_back(client);
    peers.push_back(second);
    ASSERT_EQ(0, connect(client, (struct sockaddr *)&sa, sizeof(sa)));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    turn(); /* the descriptor count is at its limit: room made, then taken */
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved)) << "the limit is back";
    ASSERT_EQ(1u, accepted.size());
    EXPECT_GE(accepted[0], 0);
    EXPECT_EQ(0, rooms);

    spare = dup(0);
    ASSERT_GE(spare, 0);
    low.rlim_cur = spare + 1;
    accepted.clear();
    ASSERT_EQ(0, connect(second, (struct sockaddr *)&sa, sizeof(sa)));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    turn(); /* at the limit again, and the server makes no more room */
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(ENG_ACCEPT_NONE, accepted[0]) << "paused";
    EXPECT_FALSE(e.listen_lost);
    close(spare);
    clock.advance(ENG_PAUSE_MS - 1);
    turn();
    EXPECT_EQ(1u, accepted.size()) << "the listener is out of the set while paused";
    clock.advance(1);
    turn(); /* watched again */
    turn();
    ASSERT_EQ(2u, accepted.size());
    EXPECT_GE(accepted[1], 0) << "the connection that waited is taken";
}

/* ---- who makes way -------------------------------------------------------- */

enum Kind { SILENT, BEGUN, DRAIN, SENDING, LAST_SILENT };

struct Held {
    uint32_t ip;
    Kind kind;
};

struct WayCase {
    const char *name;
    std::vector<Held> loop;   /* this loop's connections, oldest first */
    std::vector<Held> others; /* other loops' connections (counts only) */
    Held fresh;               /* the new connection, after its first step */
    EngAdmit verdict;
    int victim; /* index in loop of the one that made way; -1 none; -2 the new one */
    int cap = 8;
    EngRule rule = ENG_RULE_HAND_OFF;
};
const EngRule NEW_YIELDS = ENG_RULE_NEW_YIELDS;

const WayCase way_cases[] = {
    {"under the cap",
     {{1, SILENT}, {1, SILENT}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}},
     {9, SILENT},
     ENG_ADMITTED,
     -1},
    {"the heaviest address's oldest silent one",
     {{2, SILENT},
      {1, BEGUN},
      {1, SILENT},
      {1, SILENT},
      {2, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     2},
    {"one in its drain before an older silent one",
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, DRAIN},
      {2, SILENT},
      {2, SILENT},
      {2, SILENT}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     4},
    {"never one sending its answer: a lighter address is left to another loop",
     {{1, SENDING}, {1, SENDING}, {1, BEGUN}, {2, SILENT}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}},
     {9, SILENT},
     ENG_ASKED,
     -1},
    {"within seven eighths of the heaviest's count it makes way here",
     {{2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}},
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {9, SILENT},
     ENG_MADE_WAY,
     0},
    {"under seven eighths of it, another loop is asked",
     {{2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}},
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {9, SILENT},
     ENG_ASKED,
     -1,
     14},
    {"and past an eighth more, the new one goes rather than a lighter address's",
     {{2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, SILENT}, {2, BEGUN}},
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {9, SILENT},
     ENG_REFUSED,
     -2},
    {"begun ones only past an eighth more",
     {{1, BEGUN},
      {1, BEGUN},
      {1, BEGUN},
      {1, BEGUN},
      {1, BEGUN},
      {1, BEGUN},
      {1, BEGUN},
      {2, SENDING},
      {2, BEGUN}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     0},
    {"past an eighth more with nothing to give up, the new one goes",
     {{1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING}},
     {},
     {9, SILENT},
     ENG_REFUSED,
     -2},
    {"the new connection is spared while another may go",
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {},
     {1, SILENT},
     ENG_MADE_WAY,
     0},
    {"the configuration server's last, whatever its count",
     {{3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     5},
    {"and the configuration server's when nothing else may",
     {{3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {3, LAST_SILENT},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     0},
    /* the staging loops' rule */
    {"new yields: the heaviest address's oldest, whatever it holds",
     {{2, SILENT},
      {1, BEGUN},
      {1, SILENT},
      {1, SILENT},
      {2, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {},
     {9, SILENT},
     ENG_MADE_WAY,
     1,
     8,
     NEW_YIELDS},
    {"new yields: the new one, when its address holds more",
     {{1, SILENT}, {1, SILENT}},
     {{9, SILENT}, {9, SILENT}, {9, SILENT}, {9, SILENT}, {9, SILENT}, {9, SILENT}},
     {9, SILENT},
     ENG_REFUSED,
     -2,
     8,
     NEW_YIELDS},
    {"new yields: no other loop is asked, a lighter address here makes way",
     {{2, SILENT}},
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {9, SILENT},
     ENG_MADE_WAY,
     0,
     8,
     NEW_YIELDS},
    {"new yields: the new one rather than the configuration server's",
     {{3, LAST_SILENT}, {3, LAST_SILENT}, {3, LAST_SILENT}, {3, LAST_SILENT}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}},
     {9, SILENT},
     ENG_REFUSED,
     -2,
     8,
     NEW_YIELDS},
    {"new yields: a new one of the configuration server's takes another's place",
     {{3, LAST_SILENT}, {1, SENDING}, {1, SILENT}, {1, SILENT}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}},
     {3, LAST_SILENT},
     ENG_MADE_WAY,
     2,
     8,
     NEW_YIELDS},
    {"new yields: or the oldest of the configuration server's",
     {{3, LAST_SILENT}, {3, LAST_SILENT}, {1, SENDING}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}},
     {3, LAST_SILENT},
     ENG_MADE_WAY,
     0,
     8,
     NEW_YIELDS},
    {"new yields: of the configuration server's, its heaviest address's",
     {{3, LAST_SILENT}, {4, LAST_SILENT}, {4, LAST_SILENT}, {4, LAST_SILENT}},
     {{1, SILENT}, {1, SILENT}, {1, SILENT}, {1, SILENT}},
     {3, LAST_SILENT},
     ENG_MADE_WAY,
     1,
     8,
     NEW_YIELDS},
    {"new yields: and stays one over where the loop holds none other",
     {},
     {{1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT},
      {1, SILENT}},
     {3, LAST_SILENT},
     ENG_ADMITTED,
     -1,
     8,
     NEW_YIELDS},
    {"new yields: never one sending its answer",
     {{1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING},
      {1, SENDING}},
     {},
     {9, SILENT},
     ENG_REFUSED,
     -2,
     8,
     NEW_YIELDS},
};

void mark(EngConn *c, Kind kind)
{
    c->spoke = kind == BEGUN || kind == SENDING;
    c->sending = kind == SENDING;
    c->last = kind == LAST_SILENT;
}

using EngineWay = EngineTest;

TEST_F(EngineWay, PastTheCapTheRuleChoosesWhoMakesWay)
{
    for (const WayCase &w : way_cases) {
        SCOPED_TRACE(w.name);
        TearDown();
        late.clear();
        released.clear();
        whys.clear();
        peers.clear();
        next_id = 0;
        sources.reset(new SourceCounts);
        e = Engine();
        server.held = 0;
        server.wanted = 0;
        server.asked = 0;
        SetUp();
        server.cap = w.cap;
        server.rule = w.rule;
        std::vector<EngConn *> held;
        for (const Held &h : w.loop) {
            EngConn *c = add(h.ip);
            mark(c, h.kind);
            if (h.kind == DRAIN)
                eng_conn_drain(&e, c, 500);
            held.push_back(c);
        }
        for (const Held &h : w.others) {
            sources->add(h.ip);
            server.held++;
        }
        EngConn *fresh = add(w.fresh.ip);
        mark(fresh, w.fresh.kind);
        int fresh_id = id(fresh);
        EXPECT_EQ(w.verdict, eng_admit(&e, fresh));
        EXPECT_EQ(w.verdict == ENG_ASKED ? 1 : 0, server.wanted.load());
        int victim = -1;
        for (size_t i = 0; i < held.size(); i++)
            if (held[i]->fd < 0)
                victim = victim == -1 ? (int)i : -3; /* -3: more than one */
        if (fresh->fd < 0)
            victim = victim == -1 ? -2 : -3;
        EXPECT_EQ(w.victim, victim);
        turn();
        EXPECT_EQ(victim == -1 ? 0u : 1u, released.size());
        if (victim == -2) {
            EXPECT_EQ(fresh_id, released[0]);
        }
        std::vector<EngWhy> why;
        if (w.verdict == ENG_REFUSED)
            why = {ENG_WHY_REFUSED};
        else if (w.verdict == ENG_MADE_WAY)
            why = {w.loop[victim].kind == BEGUN && w.rule == ENG_RULE_HAND_OFF
                       ? ENG_WHY_ACCEPT_BEGUN
                       : ENG_WHY_ACCEPT};
        EXPECT_EQ(why, whys);
    }
}

TEST_F(EngineWay, ALoopAskedGivesUpOnlyADrainedOrSilentOneOfTheHeaviest)
{
    EngConn *begun = add(1), *silent = add(1), *light = add(2);
    mark(begun, BEGUN);
    for (int i = 0; i < 8; i++) {
        sources->add(1);
        server.held++;
    }
    server.wanted = 2;
    server.asked = server.accepts.load() + 1; /* by a loop's newer connection */
    eng_give_up_wanted(&e, nullptr);
    EXPECT_LT(silent->fd, 0);
    EXPECT_GE(begun->fd, 0);
    EXPECT_GE(light->fd, 0);            /* address 2 holds one, against 9 */
    EXPECT_EQ(1, server.wanted.load()); /* the other for another loop */
    EXPECT_EQ(std::vector<EngWhy>{ENG_WHY_WANTED}, whys);
    for (int i = 0; i < 8; i++) {
        sources->remove(1);
        server.held--;
    }
    eng_give_up_wanted(&e, nullptr); /* back under the cap: nothing wanted */
    EXPECT_EQ(0, server.wanted.load());
    EXPECT_GE(light->fd, 0);
}

/* A loop asked to give one up gives up none accepted after the one that
 * asked: a well-behaved client's new connection, silent for the moment
 * before its request, does not make way for an older one. */
TEST_F(EngineWay, ALoopAskedKeepsWhatCameAfterTheAsking)
{
    server.cap = 8;
    EngConn *begun = add(1);
    mark(begun, BEGUN);
    for (int i = 0; i < 7; i++) {
        sources->add(1);
        server.held++;
    }
    EngConn *asking = add(1); /* this loop has nothing silent: another is asked */
    ASSERT_EQ(ENG_ASKED, eng_admit(&e, asking));
    EngConn *client = add(1);
    eng_give_up_wanted(&e, asking);
    EXPECT_GE(client->fd, 0) << "the newest made way for an older one";
    EXPECT_GE(begun->fd, 0);
    EXPECT_EQ(1, server.wanted.load()); /* still for a loop with an older one */
    EngConn *before = add(1);
    before->seq = asking->seq - 1; /* as one of another loop's taken in before */
    eng_give_up_wanted(&e, asking);
    EXPECT_LT(before->fd, 0);
    EXPECT_EQ(0, server.wanted.load());
}

/* ---- the TLS accept step ---------------------------------------------------- */

using EngineTls = EngineTest;

/* A client end that makes its handshake over fd without blocking. */
struct Client {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    explicit Client(int fd)
    {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
    }
    ~Client()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    int step() { return SSL_do_handshake(ssl); }
};

/* Loops that take an address's last handshake at once: one gets it.  Each
 * round 8 threads race for the last of a share of 16 (a check of the count
 * followed by an add lets two through now and then). */
TEST(SourceShare, OfLoopsTakingTheLastOneAtOnceOneGetsIt)
{
    std::unique_ptr<SourceCounts> shaking(new SourceCounts);
    const uint32_t ip = 0x7f000601;
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(shaking->add_below(ip, 16));
    for (int round = 0; round < 300; round++) {
        std::atomic<int> ready{0}, took{0};
        std::vector<std::thread> loops;
        for (int t = 0; t < 8; t++)
            loops.emplace_back([&] {
                ready++;
                while (ready.load() < 8) {
                }
                took += shaking->add_below(ip, 16);
            });
        for (std::thread &t : loops)
            t.join();
        ASSERT_EQ(took.load(), 1) << "round " << round;
        ASSERT_EQ(shaking->held(ip), 16);
        shaking->remove(ip);
    }
}

TEST_F(EngineTls, NoTlsStateBeforeAWholeHelloAndAShareForEachAddress)
{
    const TestPki &pki = test_pki();
    SSL_CTX *ctx = server_tls(pki.gw_server.c_str(), nullptr);
    ASSERT_NE(nullptr, ctx);
    server.shake_share = 1;

    int silent_peer;
    EngConn *silent = add(7, &silent_peer);
    EXPECT_EQ(ENG_TLS_AGAIN, eng_tls_step(&e, silent, ctx));
    EXPECT_EQ(nullptr, silent->ssl);
    EXPECT_FALSE(silent->spoke);
    std::string hello = canned_client_hello();
    ASSERT_EQ(3, write(silent_peer, hello.data(), 3)); /* a hello begun, not whole */
    EXPECT_EQ(ENG_TLS_AGAIN, eng_tls_step(&e, silent, ctx));
    EXPECT_EQ(nullptr, silent->ssl);
    EXPECT_TRUE(silent->spoke);

    int peer;
    EngConn *c = add(7, &peer);
    Client client(peer);
    EXPECT_EQ(-1, client.step()); /* its hello, whole */
    EXPECT_EQ(ENG_TLS_AGAIN, eng_tls_step(&e, c, ctx));
    EXPECT_NE(nullptr, c->ssl);
    EXPECT_EQ(1, shaking->held(7));

    /* the address's share is under way: a second whole hello waits */
    int second_peer;
    EngConn *second = add(7, &second_peer);
    Client second_client(second_peer);
    second_client.step();
    EXPECT_EQ(ENG_TLS_HELD, eng_tls_step(&e, second, ctx));
    EXPECT_EQ(nullptr, second->ssl);
    EXPECT_TRUE(second->waiting);

    EngTls r = ENG_TLS_AGAIN;
    for (int i = 0; i < 20 && r == ENG_TLS_AGAIN; i++) {
        client.step();
        r = eng_tls_step(&e, c, ctx);
    }
    EXPECT_EQ(ENG_TLS_DONE, r);
    EXPECT_EQ(0, shaking->held(7));
    EXPECT_EQ(1, client.step());
    EXPECT_EQ(ENG_TLS_AGAIN, eng_tls_step(&e, second, ctx)); /* its turn now */
    EXPECT_NE(nullptr, second->ssl);
    EXPECT_EQ(1, shaking->held(7));

    /* the configuration server's have no share */
    int last_peer;
    EngConn *last = add(7, &last_peer);
    last->last = true;
    Client last_client(last_peer);
    last_client.step();
    EXPECT_EQ(ENG_TLS_AGAIN, eng_tls_step(&e, last, ctx));
    EXPECT_NE(nullptr, last->ssl);
    EXPECT_EQ(1, shaking->held(7));

    /* a failure is the connection's alone, and its share goes with its close */
    int bad_peer;
    EngConn *bad = add(8, &bad_peer);
    const char junk[] = "\x16\x03\x01\x00\x04junk";
    ASSERT_EQ(9, write(bad_peer, junk, 9));
    EXPECT_EQ(ENG_TLS_FAILED, eng_tls_step(&e, bad, ctx));
    EXPECT_EQ(0, shaking->held(8));
    eng_conn_close(&e, second);
    EXPECT_EQ(0, shaking->held(7));

    /* a client gone before it sent anything */
    int gone_peer;
    EngConn *gone = add(9, &gone_peer);
    close(gone_peer);
    peers[id(gone)] = -1;
    EXPECT_EQ(ENG_TLS_GONE, eng_tls_step(&e, gone, ctx));
    ERR_clear_error();
    SSL_CTX_free(ctx);
}

/* A hello held for its address's share goes on in the turn the handshake
 * before it ends or closes, oldest first, with the clock standing still (it
 * waits for that handshake, not for the server's next try). */
TEST_F(EngineTls, HeldHellosGoOnInTheTurnTheirAddressShareEnds)
{
    const TestPki &pki = test_pki();
    static SSL_CTX *ctx;
    ctx = server_tls(pki.gw_server.c_str(), nullptr);
    ASSERT_NE(nullptr, ctx);
    server.shake_share = 1;
    std::vector<int> peer(3);
    std::vector<EngConn *> c(3);
    std::vector<std::unique_ptr<Client>> client(3);
    for (int i = 0; i < 3; i++) {
        c[i] = add(7, &peer[i]);
        client[i].reset(new Client(peer[i]));
        client[i]->step(); /* its hello, whole */
        EXPECT_EQ(i ? ENG_TLS_HELD : ENG_TLS_AGAIN, eng_tls_step(&e, c[i], ctx));
    }
    turn(); /* the hellos' events, with nobody to tell */
    static std::vector<int> retried;
    retried.clear();
    e.ops.ready = [](Engine *e, EngConn *c, uint32_t events) {
        if (!events)
            retried.push_back(id(c));
        eng_tls_step(e, c, ctx);
    };
    EngTls r = ENG_TLS_AGAIN;
    for (int i = 0; i < 20 && r == ENG_TLS_AGAIN; i++) {
        client[0]->step();
        r = eng_tls_step(&e, c[0], ctx);
    }
    ASSERT_EQ(ENG_TLS_DONE, r);
    const long long at = clock.ms.load();
    turn();
    EXPECT_EQ(std::vector<int>{1}, retried) << "the oldest held hello, alone";
    EXPECT_NE(nullptr, c[1]->ssl);
    EXPECT_FALSE(c[1]->waiting);
    EXPECT_EQ(nullptr, c[2]->ssl);
    EXPECT_TRUE(c[2]->waiting);

    eng_conn_close(&e, c[1]); /* a close ends its share as well */
    turn();
    EXPECT_EQ((std::vector<int>{1, 2}), retried);
    EXPECT_NE(nullptr, c[2]->ssl);
    EXPECT_EQ(1, shaking->held(7));
    EXPECT_EQ(at, clock.ms.load());
    eng_conn_close(&e, c[2]); /* no hello is held: nothing to try */
    turn();
    EXPECT_EQ(2u, retried.size());

    /* a share that another loop holds, then frees: the loop's own try,
     * every ENG_HELD_MS while it holds a hello, takes it up, and only once
     * a handshake has ended since the last */
    shaking->add(7);
    server.shakes_ended++;
    EngConn *held = add(7, &peer[0]);
    Client late_client(peer[0]);
    late_client.step();
    EXPECT_EQ(ENG_TLS_HELD, eng_tls_step(&e, held, ctx));
    clock.advance(ENG_HELD_MS);
    turn(); /* its address's share is full */
    EXPECT_EQ(2u, retried.size());
    EXPECT_EQ(nullptr, held->ssl);
    shaking->remove(7);
    clock.advance(ENG_HELD_MS);
    turn();
    EXPECT_EQ(nullptr, held->ssl) << "no handshake ended since the last try";
    server.shakes_ended++;
    clock.advance(ENG_HELD_MS - 1);
    turn();
    EXPECT_EQ(nullptr, held->ssl) << "tried before its time";
    clock.advance(1);
    turn();
    EXPECT_NE(nullptr, held->ssl) << "not tried again within ENG_HELD_MS";
    EXPECT_EQ((std::vector<int>{1, 2, 3}), retried);
    ERR_clear_error();
    eng_end(&e);
    SSL_CTX_free(ctx);
}

} // namespace
