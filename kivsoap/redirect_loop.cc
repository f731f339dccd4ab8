/*
 * The redirect servers' loops: what joins the HTTP side (redirect.cc) to
 * the connection engine (engine.h).  kiv_soap_srv_main starts the two
 * accept loops (plain and TLS), each serving its server on one loop per
 * CPU; here is each connection's way through its states (handshake, head,
 * answer, drain) and their deadlines (due): the receive time-out without a
 * byte and HEAD_DEADLINE for the whole head, the send time-out without
 * progress of the answer.  Nothing blocks a thread: a connection that
 * stalls or fails costs only its own slot.  The first loop writes the
 * stats and gives the memory of a flood that ended back.
 *
 * Threads: each connection belongs to the loop that accepted it; the loops
 * of one server share only its stop flag and the engine's counts (atomics).
 */
#include "kivsoap/redirect_loop.h"
#include "kivsoap/lib.h"
#include "kivsoap/redirect.h"
#include "kivsoap/sources.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define HEAD_DEADLINE 10 /* s */

/* serving threads of one redirect server: one per CPU, at most this many */
#define LOOP_THREADS_MAX 16
#define CONNS_MAX 8192
/* how long a loop waits at most (for its server's stop), ms */
#define TICK_MS 100
/* connections gone (from the most held, to under half) after which the
 * first loop gives their memory back to the system */
#define TRIM_AFTER_CLOSES 1000

enum ConnState { CONN_HANDSHAKE, CONN_HEAD, CONN_SEND, CONN_DRAIN };

struct RedirConn {
    EngConn ec;          /* ec.state: a ConnState */
    char *buf = nullptr; /* the head, then the answer: REDIRECT_HEAD_MAX bytes once used */
    size_t len = 0, sent = 0, drained = 0;
    long long active = 0; /* the last byte in (head, handshake) or out (answer), ms */
};

static SourceCounts sources_plain, sources_tls, shaking_tls;
static EngServer eng_plain, eng_tls;

/* the tests' clock (null: the real one) */
static EngTestClock *test_clock;

struct RedirLoop {
    RedirServer *server;
    SSL_CTX *tls = nullptr; /* its TLS server context of its own, else null: the server's */
    Engine eng;
    RedirConn *waiting = nullptr; /* the last new one that asked another loop to make way */
    EngTimer tick;                /* the first loop's, once a second */
    int peak = 0;                 /* the most the server held since memory was last given back */
};

static RedirLoop *loop_of(Engine *e)
{
    return (RedirLoop *)e->user;
}

static RedirConn *conn_of(EngConn *c)
{
    return (RedirConn *)c->user;
}

/* Closes before the answer was out, by why and by what the connection held,
 * counted with KIV_REDIRECT_STATS (see the README); off, a close costs one test. */
static const char *const close_why_names[CLOSE_WHYS] = {"other",
                                                        "evict-new",
                                                        "evict-at-accept",
                                                        "evict-begun-at-accept",
                                                        "evict-for-other-loop",
                                                        "evict-no-descriptors",
                                                        "idle-deadline",
                                                        "head-deadline",
                                                        "send-deadline",
                                                        "read-end",
                                                        "write-failed",
                                                        "tls-failed"};
static const char *const close_kind_names[CLOSE_KINDS] = {"silent", "unread", "begun", "answering"};

static void note_unanswered(RedirServer *srv, const EngConn *c, CloseWhy why)
{
    if (!srv->stats || c->state == CONN_DRAIN || c->fd < 0)
        return;
    int queued = 0;
    int kind = c->state == CONN_SEND                                ? 3
               : c->spoke                                           ? 2
               : ioctl(c->fd, FIONREAD, &queued) == 0 && queued > 0 ? 1
                                                                    : 0;
    bool light = !srv->eng->sources->near_most(srv->eng->sources->held(c->ip));
    srv->unanswered[why][kind][light].fetch_add(1, std::memory_order_relaxed);
}

static void write_stats(RedirServer *srv)
{
    char line[2048];
    size_t pos = (size_t)snprintf(line, sizeof(line), "redirect %s: open %d, closed unanswered:",
                                  srv->tls ? "tls" : "plain", srv->eng->held.load());
    bool any = false;
    for (int w = 0; w < CLOSE_WHYS; w++)
        for (int k = 0; k < CLOSE_KINDS; k++)
            for (int l = 0; l < 2; l++) {
                int n = srv->unanswered[w][k][l].load(std::memory_order_relaxed);
                if (n && pos < sizeof(line))
                    pos += (size_t)snprintf(line + pos, sizeof(line) - pos, " %s/%s/%s %d",
                                            close_why_names[w], close_kind_names[k],
                                            l ? "light" : "heavy", n);
                any = any || n;
            }
    if (any)
        fprintf(stderr, "%s\n", line);
}

static void conn_close(RedirLoop *loop, RedirConn *c, CloseWhy why = CLOSE_OTHER)
{
    note_unanswered(loop->server, &c->ec, why);
    eng_conn_close(&loop->eng, &c->ec);
}

/* The engine closes c to make way: counted by why. */
static void making_way(Engine *e, EngConn *c, EngWhy why)
{
    static const CloseWhy whys[] = {CLOSE_EVICT_ACCEPT, CLOSE_EVICT_ACCEPT_BEGUN, CLOSE_EVICT_NEW,
                                    CLOSE_EVICT_WANTED};
    note_unanswered(loop_of(e)->server, c, whys[why]);
}

static void release(Engine *e, EngConn *ec)
{
    RedirLoop *loop = loop_of(e);
    RedirConn *c = conn_of(ec);
    if (loop->waiting == c)
        loop->waiting = nullptr;
    free(c->buf);
    delete c;
}

/* When c is late by its state (0: never, a send without a time-out). */
static long long due(const RedirServer *srv, const RedirConn *c)
{
    if (c->ec.state == CONN_SEND)
        return srv->send_ms ? c->active + srv->send_ms : 0;
    long long whole = c->ec.accepted + HEAD_DEADLINE * 1000;
    return srv->recv_ms && c->active + srv->recv_ms < whole ? c->active + srv->recv_ms : whole;
}

/* c's deadline by its state, before its drain (the drain's is set with it) */
static void arm(RedirLoop *loop, RedirConn *c)
{
    long long when = due(loop->server, c);
    if (when)
        eng_timer_set(&loop->eng, &c->ec.deadline, when);
    else
        eng_timer_stop(&loop->eng, &c->ec.deadline);
}

/* c's deadline came: closed if it is late by now, else set again (a byte
 * moved since it was set). */
static void late(Engine *e, EngConn *ec)
{
    RedirLoop *loop = loop_of(e);
    RedirConn *c = conn_of(ec);
    long long when = due(loop->server, c);
    if (ec->state == CONN_DRAIN)
        conn_close(loop, c); /* the drain's end */
    else if (!when || when > e->now)
        arm(loop, c);
    else if (ec->state == CONN_SEND)
        conn_close(loop, c, CLOSE_SEND_DEADLINE);
    else if (loop->server->recv_ms && e->now - c->active >= loop->server->recv_ms)
        conn_close(loop, c, CLOSE_IDLE);
    else
        conn_close(loop, c, CLOSE_HEAD_DEADLINE);
}

/* Reads into p, or writes from it (out): the count; 0 for the end (the
 * client closed, a failure); -1 to wait, with EPOLLOUT wanted for a write
 * and when the TLS layer must write. */
static ssize_t conn_io(RedirLoop *loop, RedirConn *c, char *p, size_t n, bool out)
{
    bool wait, want_out = out;
    if (c->ec.ssl) {
        ERR_clear_error();
        int r = out ? SSL_write(c->ec.ssl, p, (int)n) : SSL_read(c->ec.ssl, p, (int)n);
        if (r > 0)
            return r;
        int e = SSL_get_error(c->ec.ssl, r);
        wait = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        want_out = out || e == SSL_ERROR_WANT_WRITE;
    } else {
        ssize_t r;
        do
            r = out ? send(c->ec.fd, p, n, MSG_NOSIGNAL) : recv(c->ec.fd, p, n, 0);
        while (r < 0 && errno == EINTR);
        if (r > 0 || (r == 0 && !out))
            return r;
        wait = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (wait && want_out)
        eng_want_out(&loop->eng, &c->ec);
    return wait ? -1 : 0;
}

/* answer (len bytes) into c->buf, to be sent */
static void start_send(RedirLoop *loop, RedirConn *c, const char *answer, size_t len)
{
    memcpy(c->buf, answer, len);
    c->len = len;
    c->sent = 0;
    c->ec.state = CONN_SEND;
    c->ec.sending = true;
    c->active = loop->eng.now;
    arm(loop, c);
}

/* The handshake as far as it goes; false to wait (or c closed). */
static bool step_handshake(RedirLoop *loop, RedirConn *c)
{
    switch (eng_tls_step(&loop->eng, &c->ec, loop->tls ? loop->tls : loop->server->ctx)) {
    case ENG_TLS_DONE:
        c->ec.state = CONN_HEAD;
        return true;
    case ENG_TLS_FAILED:
        conn_close(loop, c, CLOSE_TLS_FAILED); /* only this connection fails */
        return false;
    case ENG_TLS_GONE:
        conn_close(loop, c, CLOSE_READ_END);
        return false;
    default:
        return false; /* its socket, or its address's share of handshakes */
    }
}

/* The head as far as it has come; false to wait (or c closed). */
static bool step_head(RedirLoop *loop, RedirConn *c)
{
    if (!c->buf && !(c->buf = (char *)malloc(REDIRECT_HEAD_MAX))) {
        conn_close(loop, c);
        return false;
    }
    ssize_t n = conn_io(loop, c, c->buf + c->len, REDIRECT_HEAD_MAX - 1 - c->len, false);
    if (n < 0)
        return false;
    if (n == 0) {
        conn_close(loop, c, CLOSE_READ_END); /* no whole head: no answer */
        return false;
    }
    c->active = loop->eng.now;
    c->ec.spoke = true;
    /* no NUL belongs in a head; it would cut the text */
    bool nul = memchr(c->buf + c->len, '\0', (size_t)n) != nullptr;
    c->len += (size_t)n;
    c->buf[c->len] = '\0';
    char *end = strstr(c->buf, "\r\n\r\n");
    if (!end)
        end = strstr(c->buf, "\n\n");
    if (nul || (!end && c->len + 1 >= REDIRECT_HEAD_MAX)) {
        start_send(loop, c, redirect_refusal, strlen(redirect_refusal));
    } else if (end) {
        /* made beside the head it is parsed from (none when it does not fit) */
        *end = '\0';
        char answer[REDIRECT_HEAD_MAX];
        int len = redirect_head_answer(c->buf, c->ec.ip, loop->server->tls, answer, sizeof(answer));
        start_send(loop, c, answer, len > 0 ? (size_t)len : 0);
    }
    return true;
}

/* The answer as far as the socket takes it, then its end and the drain. */
static bool step_send(RedirLoop *loop, RedirConn *c)
{
    while (c->sent < c->len) {
        ssize_t n = conn_io(loop, c, c->buf + c->sent, c->len - c->sent, true);
        if (n < 0)
            return false;
        if (n == 0) {
            conn_close(loop, c, CLOSE_WRITE_FAILED);
            return false;
        }
        c->sent += (size_t)n;
        c->active = loop->eng.now;
    }
    /* the answer is whole: end it, then read what the client still sends
     * until it closes, so that closing is no reset */
    if (c->ec.ssl)
        SSL_shutdown(c->ec.ssl);
    else
        shutdown(c->ec.fd, SHUT_WR);
    c->ec.state = CONN_DRAIN;
    eng_conn_drain(&loop->eng, &c->ec, ENG_DRAIN_MS);
    return true;
}

/* What the client still sends, dropped; false (to wait, or c closed). */
static bool step_drain(RedirLoop *loop, RedirConn *c)
{
    if (eng_drain_read(&c->ec, &c->drained))
        conn_close(loop, c); /* nothing can reset the answer now */
    return false;
}

/* Takes the connection (open) as far as it goes without waiting: each step
 * is true when c is still open and in its next state. */
static void conn_step(RedirLoop *loop, RedirConn *c)
{
    static bool (*const steps[])(RedirLoop *, RedirConn *) = {step_handshake, step_head, step_send,
                                                              step_drain};
    while (steps[c->ec.state](loop, c)) {
    }
}

static void add_conn(RedirLoop *loop, int fd, const struct sockaddr_storage *peer)
{
    uint32_t ip = 0;
    if (peer->ss_family == AF_INET)
        ip = ntohl(((const struct sockaddr_in *)peer)->sin_addr.s_addr);
    RedirConn *c = new (std::nothrow) RedirConn();
    if (!c || eng_conn_add(&loop->eng, &c->ec, fd, ip)) {
        close(fd);
        delete c;
        return;
    }
    c->ec.user = c;
    c->ec.state = loop->server->tls ? CONN_HANDSHAKE : CONN_HEAD;
    c->active = loop->eng.now;
    arm(loop, c);
    /* what the client sent by now (a well-behaved one sends at once) is
     * taken in before anything makes way, so that it is not taken for
     * silent; the new connection is one of those that may make way */
    conn_step(loop, c);
    if (eng_admit(&loop->eng, &c->ec) == ENG_ASKED)
        loop->waiting = c; /* not the one to make way for its own want */
}

/* Descriptors or memory short: a new client before an old idle one. */
static bool make_room(Engine *e)
{
    EngConn *old = eng_way_pick(e, ENG_WAY_BEGUN, nullptr);
    if (old)
        conn_close(loop_of(e), conn_of(old), CLOSE_EVICT_SHORT);
    return old != nullptr;
}

static void ready(Engine *e, EngConn *ec, uint32_t events)
{
    RedirLoop *loop = loop_of(e);
    if (!ec) {
        /* one connection per wake-up, so that the loops share the
         * listening socket without queueing on its lock */
        struct sockaddr_storage peer;
        int fd = eng_accept(e, &peer);
        if (fd >= 0)
            add_conn(loop, fd, &peer);
        return;
    }
    RedirConn *c = conn_of(ec);
    if (ec->state == CONN_HANDSHAKE && (events & EPOLLIN))
        c->active = e->now;
    conn_step(loop, c);
}

/* One trim at a time (the two servers' first loops): glibc makes its heap
 * at its first use, marked made before it is, and where nothing else used
 * it (a sanitizer's allocator) two first trims at once crash the second. */
static std::mutex trim_lock;

/* The first loop's tick, once a second: the stats and the memory. */
static void tick(Engine *e, EngTimer *t)
{
    RedirLoop *loop = loop_of(e);
    RedirServer *srv = loop->server;
    if (srv->stats)
        write_stats(srv);
    /* a flood gone: the freed connections' memory (TLS state above all)
     * back to the system, not kept by the heap */
    int held = srv->eng->held.load(std::memory_order_relaxed);
    loop->peak = held > loop->peak ? held : loop->peak;
    if (loop->peak - held >= TRIM_AFTER_CLOSES && held < loop->peak / 2) {
        std::lock_guard<std::mutex> hold(trim_lock);
        malloc_trim(0);
        loop->peak = held;
    }
    eng_timer_set(e, t, e->now + 1000);
}

RedirLoop *redir_loop_new(RedirServer *srv, bool first)
{
    RedirLoop *loop = new (std::nothrow) RedirLoop();
    EngOps ops = {};
    ops.ready = ready;
    ops.late = late;
    ops.release = release;
    ops.making_way = making_way;
    ops.make_room = make_room;
    if (!loop || eng_init(&loop->eng, srv->clock, srv->eng, ops)) {
        delete loop;
        return nullptr;
    }
    loop->server = srv;
    loop->eng.user = loop;
    loop->tick.fire = tick;
    if (first)
        eng_timer_set(&loop->eng, &loop->tick, loop->eng.now + 1000);
    if (eng_listen(&loop->eng, srv->listen_fd, EPOLLIN | EPOLLEXCLUSIVE))
        srv->stop.store(true); /* the listening socket is unusable */
    return loop;
}

void redir_loop_turn(RedirLoop *loop, int max_ms)
{
    eng_turn(&loop->eng, max_ms);
    eng_give_up_wanted(&loop->eng, loop->waiting ? &loop->waiting->ec : nullptr);
    if (loop->eng.listen_lost)
        loop->server->stop.store(true);
}

void redir_loop_free(RedirLoop *loop)
{
    eng_end(&loop->eng);
    delete loop;
}

/* the TLS loops' own OpenSSL library contexts (kivsoap_tls_own), by the
 * loop's place: made on a loop's first start and kept for the next (freeing
 * one while another thread's state in it lives would leak that state) */
static OSSL_LIB_CTX *tls_libs[LOOP_THREADS_MAX];

static void serve_events(RedirServer *srv, int place)
{
    eng_block_sigpipe();
    RedirLoop *loop = redir_loop_new(srv, place == 0);
    if (!loop) {
        srv->stop.store(true);
        return;
    }
    if (srv->tls && (loop->tls = kivsoap_tls_own(&tls_libs[place], srv->ctx)))
        OSSL_LIB_CTX_set0_default(tls_libs[place]);
    while (!srv->stop.load(std::memory_order_relaxed) && kiv_ready())
        redir_loop_turn(loop, TICK_MS);
    SSL_CTX *tls = loop->tls;
    redir_loop_free(loop);
    if (tls) {
        SSL_CTX_free(tls);
        OSSL_LIB_CTX_set0_default(NULL); /* the thread may be the host's */
    }
}

static int loop_threads(void)
{
    unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : n > LOOP_THREADS_MAX ? LOOP_THREADS_MAX : (int)n;
}

static void accept_loop(struct soap *listen, std::atomic<int> *restart, bool tls)
{
    RedirServer srv;
    srv.listen_fd = listen->master;
    srv.ctx = listen->ctx;
    srv.tls = tls;
    srv.eng = tls ? &eng_tls : &eng_plain;
    srv.eng->cap = eng_fd_cap(CONNS_MAX, 4);
    srv.eng->wanted.store(0);
    srv.eng->sources = tls ? &sources_tls : &sources_plain;
    srv.eng->shaking = tls ? &shaking_tls : nullptr;
    srv.eng->shake_share = ENG_SHAKE_SHARE;
    srv.clock = test_clock ? eng_test_clock(test_clock) : eng_real_clock();
    srv.recv_ms = eng_timeout_ms(listen->recv_timeout);
    srv.send_ms = eng_timeout_ms(listen->send_timeout);
    srv.stats = getenv("KIV_REDIRECT_STATS") != NULL;
    std::vector<std::thread> others;
    for (int i = 1; i < loop_threads(); i++) {
        try {
            others.emplace_back(serve_events, &srv, i);
        } catch (...) {
            break; /* fewer threads serve */
        }
    }
    serve_events(&srv, 0);
    srv.stop.store(true);
    for (std::thread &t : others)
        t.join();
    restart->store(1); /* only a listening socket that can no longer accept ends the loops */
}

void redirect_accept_loop(void)
{
    accept_loop(&kiv_lib.redirect, &kiv_lib.restart_redirect, false);
}

void redirect_ssl_accept_loop(void)
{
    accept_loop(&kiv_lib.redirect_ssl, &kiv_lib.restart_redirect_ssl, true);
}

int redirect_connections(bool tls)
{
    return (tls ? eng_tls : eng_plain).held.load();
}

int redirect_handshakes_of(uint32_t ip)
{
    return shaking_tls.held(ip);
}

void redirect_test_clock(EngTestClock *clock)
{
    test_clock = clock;
}

int redirect_move_clock(long long ms)
{
    return test_clock ? eng_test_move(test_clock, ms) : -1;
}

int redirect_stop(void)
{
    if (kiv_lib.set_up & KIV_CTX_REDIRECT)
        shutdown(kiv_lib.redirect.master, SHUT_RDWR);
    if (kiv_lib.set_up & KIV_CTX_REDIRECT_SSL)
        shutdown(kiv_lib.redirect_ssl.master, SHUT_RDWR);
    /* a loop sets its flag as it ends (kiv_soap_srv_main clears it first) */
    for (int i = 0; i < 300; i++) {
        if (kiv_lib.restart_redirect.load() && kiv_lib.restart_redirect_ssl.load())
            return 0;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return -1;
}
