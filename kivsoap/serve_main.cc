/*
 * Serving of the main server's connections, and of the proxy host's two
 * TLS servers' (each in staging loops of its own): kiv_soap_srv_main
 * accepts a connection and hands it here at once, to one of the server's
 * staging loops (a thread each, a loop of the connection engine, engine.h;
 * which one: loop_for_next).  A loop makes the TLS handshake, within
 * HANDSHAKE_MS of the take-in, and waits for the first bytes of the
 * request, within the context's receive time-out, neither blocking; only a
 * begun request gets a copy of the context and a thread of the pool (at
 * most MAIN_SERVE_THREADS, SERVING_PER_SOURCE of them for one address), so
 * a flood of silent connections holds a slot each and neither.  The proxied
 * server's connections (the gateways' reverse ones) go, handshaken, to the
 * proxy relay's queue (proxy_take_handshaken).  The cap (STAGED_MAX, held
 * from the accept on), who makes way (ENG_RULE_NEW_YIELDS) and the shares
 * are the README's "The library's servers under load".
 *
 * Locking: stage.lock guards the hand-over queues (accepted -> staging
 * loop, staged -> pool), the pool and the loops' engine pointers.  The
 * template (a copy of the main server context made on the thread of
 * kiv_soap_srv_main, the only one that writes that context) is never
 * written afterwards, so copies are made from it without a lock.  A
 * staged connection belongs to its loop's thread alone; what the loops
 * share is atomics.
 */
#include "kivsoap/engine.h"
#include "kivsoap/lib.h"
#include "kivsoap/proxy.h"
#include "kivsoap/sources.h"

#include <arpa/inet.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

/* most serving threads of the main server at once */
#define MAIN_SERVE_THREADS 32
/* most connections in a server's staging loops at once */
#define STAGED_MAX 16384
#define STAGE_LOOPS_MAX KIV_STAGE_LOOPS_MAX
/* serving threads of one source address in one server's pool */
#define SERVING_PER_SOURCE 8
/* the TLS handshake must end this long after the take-in */
#define HANDSHAKE_MS 10000
/* how long a loop waits at most (for the accept's wake), ms */
#define STAGE_TICK_MS 100
/* the longest a loop waits for the requests its thread serves (see
 * serve_after_turn) before a pool thread takes it over, ms of real time */
#define SERVE_HERE_MS 5

namespace
{
struct Staged {
    /* ec.ip: the peer's IPv4 address, host order (0: another family), from
     * the accept on; ec.last: from the configuration server's addresses */
    EngConn ec;
    int fd = -1;        /* before a loop takes it in, and once handed on */
    SSL *ssl = nullptr; /* once handed on */
    int flags = 0;      /* the descriptor's flags as the accept left them */
    bool handshaken = false;
    bool serving = false; /* counted in its source's share of the serving threads */
    bool counted = false; /* in its stage's source counts by the accept (not yet a loop's) */
    unsigned int ip = 0;
    int port = 0;
    char host[SOAP_TAGLEN];
    struct sockaddr_storage peer;
    size_t peerlen = 0;
    struct soap *copy = nullptr; /* served on its loop's thread and kept alive: the pool's */
    Staged *next = nullptr;      /* the pool's queue */
    struct Stage *stage = nullptr;
    struct StageLoop *loop = nullptr; /* counted in its holding from the accept until handed on */
};

/* One staging loop: its hand-over from the accept (under its stage's lock)
 * and its engine. */
struct StageLoop {
    struct Stage *stage;
    std::vector<Staged *> accepted;
    std::atomic<int> holding{0}; /* connections dealt to it and not yet closed or handed on */
    pthread_t thread;
    Engine *eng = nullptr; /* while it runs (under the stage's lock): woken for what
                            * is in accepted, and for the stop */
    bool ended = false;    /* the library stops: the loop's thread alone */
    /* the loop's own OpenSSL library context (made at its first start and
     * kept: what was made in it may outlive a start) and this start's TLS
     * server context in it, else null (the template's) */
    OSSL_LIB_CTX *lib = nullptr;
    SSL_CTX *tls = nullptr;
    Engine *run = nullptr;         /* its engine, run by one thread at a time (run_loop) */
    Staged *serve_after = nullptr; /* the whole request its turn leaves for the turn's end */
};

/* A loop's thread serving what a turn left (serve_after_turn), watched by
 * the pool: since when, and whether a pool thread has taken the loop over
 * (under the stage's lock). */
struct ServeWatch {
    StageLoop *slot;
    std::chrono::steady_clock::time_point since;
    bool taken;
};

struct Stage {
    KivStageKind kind;
    std::mutex lock;
    std::condition_variable work;
    bool running = false;
    bool stopping = false;
    struct soap *tmpl = NULL;
    StageLoop loops[STAGE_LOOPS_MAX];
    int nloops = 0;
    unsigned next_loop = 0; /* where the next accepted connection goes when every loop holds some */
    Staged *ready = NULL, *ready_last = NULL; /* for the pool, through next */
    int idle_threads = 0;
    std::vector<pthread_t> pool;
    std::atomic<int> in_flight{0}; /* accepted here and not yet released */
    std::atomic<bool> held{false}; /* tests: the loops leave the accepted be */
    int accepted_total = 0;        /* in the loops' accepted queues */
    /* the loops' cap (staged and accepted at most; set at the start), their
     * connections, the counts of each address's connections (from the
     * accept on) and handshakes under way */
    EngServer eng;
    EngClock clock;
    long long recv_ms = 0; /* the request must begin this long after the handshake; 0: no bound */
    SourceCounts *serving; /* serving threads of each address */
    std::vector<ServeWatch *> serving_loops; /* loops whose thread serves what a turn left */
};

/* never destroyed: a host may end the process with the loops and the pools
 * still waiting on them */
alignas(Stage) unsigned char stage_storage[KIV_STAGES][sizeof(Stage)];
/* zeroed memory, touched once used */
SourceCounts stage_sources[KIV_STAGES], stage_shaking[KIV_STAGES], stage_serving[KIV_STAGES];
Stage *make_stages(void)
{
    for (int i = 0; i < KIV_STAGES; i++) {
        Stage *stage = new (stage_storage[i]) Stage();
        stage->kind = (KivStageKind)i;
        stage->eng.rule = ENG_RULE_NEW_YIELDS;
        stage->eng.sources = &stage_sources[i];
        stage->eng.shaking = &stage_shaking[i];
        stage->eng.shake_share = ENG_SHAKE_SHARE;
        stage->serving = &stage_serving[i];
    }
    return (Stage *)stage_storage[0];
}
[[maybe_unused]] Stage *const stages = make_stages();

/* the tests' clock for the loops started after it is set (null: the real one) */
EngTestClock *test_clock;

Stage &stage_of(KivStageKind kind)
{
    return *(Stage *)stage_storage[kind];
}

/* s no longer in its loop's holding. */
void leave_loop(Staged *s)
{
    if (s->loop)
        s->loop->holding.fetch_sub(1, std::memory_order_relaxed);
    s->loop = nullptr;
}

void drop(Staged *s)
{
    Stage *st = s->stage;
    leave_loop(s);
    if (s->serving) {
        /* its serving thread given back: the loops' held requests try again */
        st->serving->remove(s->ec.ip);
        st->eng.shakes_ended.fetch_add(1, std::memory_order_relaxed);
    }
    if (s->counted)
        st->eng.sources->remove(s->ec.ip);
    if (s->copy)
        kivsoap_release_copy(s->copy);
    if (s->ssl)
        SSL_free(s->ssl);
    if (s->fd >= 0)
        close(s->fd);
    delete s;
    st->in_flight.fetch_sub(1);
}

/* The calling thread's own context to serve on: a copy of its stage's
 * template made at its first serving and kept until the thread ends,
 * reused connection after connection as the runtime recycles a serving
 * thread's context (soap_destroy and soap_end between two), so that
 * no call makes and frees a copy (160 KB, its tables set up and walked).
 * A stage's loop and pool threads serve that stage alone, and end before
 * its template goes. */
thread_local struct soap *own_copy;

/* Whether s's stage serves on the threads' own contexts: where no
 * connection outlives its serving (the template's mode keeps none alive,
 * so none is kept past its first request either, see serve_staged). */
bool serves_own(const Staged *s)
{
    const struct soap *t = s->stage->tmpl;
    return !((t->imode | t->omode) & SOAP_IO_KEEPALIVE);
}

void free_own_copy(void)
{
    if (own_copy)
        soap_free(own_copy);
    own_copy = nullptr;
}

/* A context that owns s's connection (s is left without it): the thread's
 * own (own), else a copy of the stage's template; or null (s dropped). */
struct soap *copy_for(Staged *s, bool own = false)
{
    /* the runtime copies from a const context: the template is never
     * written while the stage runs, so copies need no lock */
    struct soap *tmpl = s->stage->tmpl;
    struct soap *copy = !own ? soap_copy(tmpl) : own_copy ? own_copy : (own_copy = soap_copy(tmpl));
    if (!copy) {
        drop(s);
        return NULL;
    }
    if (own) {
        /* the stream's state as the template's accept leaves it (what
         * the runtime's own recycling of a context, soap_copy_stream,
         * passes on), whatever the last connection's serving left */
        copy->imode = tmpl->imode;
        copy->omode = tmpl->omode;
        copy->keep_alive = tmpl->keep_alive;
        copy->error = SOAP_OK;
        copy->errnum = 0;
        copy->bufidx = copy->buflen = 0;
        copy->ahead = 0;
    }
    fcntl(s->fd, F_SETFL, s->flags);
    copy->socket = s->fd;
    copy->ssl = s->ssl;
    if (s->ssl) {
        copy->bio = SSL_get_rbio(s->ssl);
        copy->imode |= SOAP_ENC_SSL;
        copy->omode |= SOAP_ENC_SSL;
    }
    copy->ip = s->ip;
    copy->port = s->port;
    memcpy(copy->host, s->host, sizeof(copy->host));
    memcpy(&copy->peer.storage, &s->peer, sizeof(s->peer));
    copy->peerlen = s->peerlen;
    s->fd = -1;
    s->ssl = NULL; /* the copy's now: its close frees them */
    return copy;
}

/* the runtime's close of a connection (the templates'), which
 * close_unwaited ends with; set at a stage's start */
int (*runtime_close)(struct soap *);

/* A served connection's close: its TLS close sent without waiting for the
 * peer's (the runtime's close would wait for it up to 5 s and hold the
 * serving thread, one of its source's few, until the client answers),
 * then the runtime's close. */
int close_unwaited(struct soap *copy)
{
    if (copy->ssl) {
        ERR_clear_error();
        SSL_shutdown(copy->ssl);
        SSL_set_shutdown(copy->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        ERR_clear_error();
    }
    return runtime_close(copy);
}

void to_pool(Staged *s);

/* Serves one staged connection on the thread's own context (serves_own)
 * or a copy of the template, or the rest of one kept alive after a request
 * served on its loop's thread (s->copy).  On a loop's thread (on_loop)
 * only its first request is served: kept alive, it goes on to the pool,
 * for the loop not to wait for its next. */
void serve_staged(Staged *s, bool on_loop)
{
    bool own = !s->copy && serves_own(s);
    struct soap *copy = s->copy ? s->copy : copy_for(s, own);
    if (!copy)
        return; /* s was dropped */
    kivsoap_set_serving(copy);
    if (s->copy) {
        s->copy = NULL;
        serve_rest(copy);
    } else {
        copy->fclose = close_unwaited;
        if (!on_loop)
            serve_loop(copy);
        else if (serve_first(copy) == SOAP_OK && copy->keep_alive && !own)
            s->copy = copy;
    }
    kivsoap_set_serving(NULL);
    if (s->copy) {
        to_pool(s);
        return;
    }
    if (own)
        kivsoap_end_connection(copy); /* kept for the thread's next */
    else
        kivsoap_release_copy(copy);
    drop(s); /* its descriptor and TLS state went with the copy */
}

bool run_loop(StageLoop &slot);
void add_pool_thread(Stage &stage);

/* A loop whose thread has served what its turn left for longer than
 * SERVE_HERE_MS, taken over by the caller (out of the serving loops); else
 * null, and *until is brought forward to when the first will be.  Under
 * stage.lock. */
StageLoop *overdue_loop(Stage &stage, std::chrono::steady_clock::time_point *until)
{
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < stage.serving_loops.size(); i++) {
        ServeWatch *w = stage.serving_loops[i];
        auto due = w->since + std::chrono::milliseconds(SERVE_HERE_MS);
        if (due <= now) {
            stage.serving_loops.erase(stage.serving_loops.begin() + (long)i);
            w->taken = true;
            return w->slot;
        }
        *until = std::min(*until, due);
    }
    return nullptr;
}

/* A pool thread: serves what is handed to the pool, and runs a loop whose
 * own thread is held up serving, until the library stops. */
void pool_work(Stage &stage)
{
    std::unique_lock<std::mutex> hold(stage.lock);
    for (;;) {
        while (!stage.ready && !stage.stopping) {
            auto until = std::chrono::steady_clock::time_point::max();
            if (StageLoop *late = overdue_loop(stage, &until)) {
                if (!stage.serving_loops.empty()) {
                    add_pool_thread(stage); /* another watches the others */
                    stage.work.notify_one();
                }
                hold.unlock();
                run_loop(*late);
                hold.lock();
                continue;
            }
            stage.idle_threads++;
            if (until == std::chrono::steady_clock::time_point::max())
                stage.work.wait(hold);
            else
                stage.work.wait_until(hold, until);
            stage.idle_threads--;
        }
        if (stage.stopping)
            return;
        Staged *s = stage.ready;
        stage.ready = s->next;
        if (!stage.ready)
            stage.ready_last = NULL;
        hold.unlock();
        serve_staged(s, false);
        hold.lock();
    }
}

void *pool_thread(void *arg)
{
    pool_work(*(Stage *)arg);
    free_own_copy();
    return NULL;
}

/* One more pool thread, when none is idle and the pool has room for it.
 * Under stage.lock. */
void add_pool_thread(Stage &stage)
{
    if (stage.stopping || stage.idle_threads > 0 || stage.pool.size() >= MAIN_SERVE_THREADS)
        return; /* (once stopping, no thread is waited for that starts after the pool's join) */
    pthread_t t;
    try {
        stage.pool.reserve(MAIN_SERVE_THREADS);
        if (pthread_create(&t, NULL, pool_thread, &stage) == 0)
            stage.pool.push_back(t);
    } catch (...) {
        /* the threads there serve it */
    }
}

/* Hands a connection whose request has begun to the pool. */
void to_pool(Staged *s)
{
    Stage &stage = *s->stage;
    std::lock_guard<std::mutex> hold(stage.lock);
    s->next = NULL;
    (stage.ready_last ? stage.ready_last->next : stage.ready) = s;
    stage.ready_last = s;
    add_pool_thread(stage);
    stage.work.notify_one();
}

/* A gateway's reverse connection, its handshake made: to the proxy relay's
 * workers. */
void to_proxy_relay(Staged *s)
{
    char ip[16] = "";
    if (s->peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&s->peer)->sin_addr, ip, sizeof(ip));
    struct soap *copy = copy_for(s);
    if (!copy)
        return; /* dropped */
    proxy_take_handshaken(copy, ip);
    /* the relay's from here on: released once it is in the relay's queue,
     * so that a stage that holds none has handed over all it had */
    drop(s);
}

/* Counts s in its source's share of the serving threads; false when the
 * share is full (s stays staged, its request in the kernel, held until a
 * thread is given back).  The configuration server's addresses have no
 * share. */
bool take_serving(Staged *s)
{
    if (s->serving || s->ec.last || !s->ec.ip)
        return true;
    return s->serving = s->stage->serving->add_below(s->ec.ip, SERVING_PER_SOURCE);
}

KivTextLimit handshake_texts;

/* What the runtime's accept checks of a client certificate when the server
 * requires one. */
bool client_verified(Stage &stage, SSL *ssl)
{
    if (!(stage.tmpl->ssl_flags & SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION))
        return true;
    if (SSL_get_verify_result(ssl) != X509_V_OK)
        return false;
    X509 *peer = SSL_get1_peer_certificate(ssl);
    if (!peer)
        return false;
    /* the gateways' reverse connections are the proxy relay's to judge;
     * every other server serves only the configuration server */
    bool served = stage.kind == KIV_STAGE_PROXIED || kivsoap_peer_served(peer);
    X509_free(peer);
    return served;
}

/* A failed handshake of a gateway is told to the host (the others' are no
 * news: anyone may connect). */
void handshake_failed(Staged *s, const char *why)
{
    if (s->stage->kind != KIV_STAGE_PROXIED)
        return;
    char ip[16] = "";
    if (s->peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&s->peer)->sin_addr, ip, sizeof(ip));
    unsigned long e = ERR_peek_last_error();
    char reason[256];
    ERR_error_string_n(e, reason, sizeof(reason));
    kivsoap_message_limited(&handshake_texts, "IP: %s\nSSL handshake failed: %s", ip,
                            e ? reason : why);
}

/* ---- a staging loop: the engine's callbacks ---------------------------- */

/* s out of its loop, its descriptor and TLS state its own again, to be
 * handed on. */
void hand_on(Engine *e, Staged *s)
{
    s->fd = eng_conn_detach(e, &s->ec, &s->ssl);
    leave_loop(s);
}

/* The handshake as far as it goes; false to wait (or s closed or handed
 * on). */
bool step_handshake(Engine *e, Staged *s, uint32_t events)
{
    Stage &stage = *s->stage;
    EngTls r = eng_tls_step(e, &s->ec, s->loop->tls ? s->loop->tls : stage.tmpl->ctx);
    if (r == ENG_TLS_AGAIN || (r == ENG_TLS_HELD && !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))))
        return false; /* its socket, or its source's share: the engine tries it again */
    const char *why = r == ENG_TLS_FAILED ? "the connection ended"
                      : r == ENG_TLS_DONE && !client_verified(stage, s->ec.ssl)
                          ? "the client certificate is not served"
                          : nullptr;
    if (why)
        handshake_failed(s, why);
    if (why || r != ENG_TLS_DONE) {
        /* a failed handshake loses only this connection; a peer gone, or
         * that gave up on its waiting hello, leaves at once */
        eng_conn_close(e, &s->ec);
        return false;
    }
    s->handshaken = true;
    eng_conn_deadline(e, &s->ec, stage.recv_ms);
    if (stage.kind == KIV_STAGE_PROXIED) {
        /* the proxy speaks first on a reverse connection */
        hand_on(e, s);
        to_proxy_relay(s);
        return false;
    }
    return true;
}

/* True when the n bytes at p hold a whole HTTP request: its head, and the
 * body its Content-Length gives (none without one) in no other coding. */
bool request_whole(const char *p, size_t n)
{
    const char *end = (const char *)memmem(p, n, "\r\n\r\n", 4);
    if (!end)
        return false;
    unsigned long long body = 0;
    for (const char *f = p; (f = (const char *)memmem(f, end - f, "\r\n", 2)) != nullptr;) {
        f += 2; /* a field's line, up to end or the next CR LF */
        if ((size_t)(end - f) >= 18 && !strncasecmp(f, "Transfer-Encoding:", 18))
            return false;
        if ((size_t)(end - f) < 15 || strncasecmp(f, "Content-Length:", 15))
            continue;
        const char *d = f + 15;
        while (d < end && (*d == ' ' || *d == '\t'))
            d++;
        if (d == end || *d < '0' || *d > '9')
            return false;
        for (body = 0; d < end && *d >= '0' && *d <= '9'; d++)
            if ((body = body * 10 + (*d - '0')) > n)
                return false;
    }
    return body <= n - (size_t)(end + 4 - p);
}

/* Whether s's begun request is served on its loop's thread rather than
 * by the pool (no thread to wake, nor a connection handed between two):
 * the configuration server's, from one of its addresses with a certificate
 * the server serves, and whole already, so that its serving waits for the
 * client in nothing but the answer's send.  When the loop holds other
 * connections, it is served at the end of the loop's turn (see
 * serve_after_turn), else at once. */
bool served_here(Staged *s)
{
    /* handshaken with a certificate required: one the server serves (any
     * other closed the connection) */
    if (!s->ec.last || !s->ec.ssl ||
        !(s->stage->tmpl->ssl_flags & SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION))
        return false;
    char head[8192];
    ERR_clear_error();
    int n = SSL_peek(s->ec.ssl, head, sizeof(head));
    ERR_clear_error();
    return n > 0 && request_whole(head, (size_t)n);
}

/* Takes c as far as it goes without waiting: to the pool once its request
 * has begun (or served here, see served_here). */
void ready(Engine *e, EngConn *c, uint32_t events)
{
    Staged *s = (Staged *)c->user;
    if (!s->handshaken && !step_handshake(e, s, events))
        return;
    /* a request held for its share (tried again, no events) has begun */
    if (!(c->waiting && !events) && !(s->ec.ssl && SSL_pending(s->ec.ssl) > 0)) {
        char byte;
        ssize_t n = recv(s->ec.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            eng_conn_close(e, &s->ec); /* closed before a request */
            return;
        }
    }
    if (!take_serving(s)) {
        eng_hold(e, &s->ec, true); /* its source holds its share of the threads */
        return;
    }
    StageLoop &slot = *(StageLoop *)e->user;
    bool alone = slot.holding.load(std::memory_order_relaxed) == 1;
    bool here = served_here(s);
    hand_on(e, s);
    /* one a turn here: another would wait behind a handler that blocks */
    if (!here || (!alone && slot.serve_after)) {
        to_pool(s);
        return;
    }
    /* in the loop's holding until served: the accept deals to the others first */
    slot.holding.fetch_add(1, std::memory_order_relaxed);
    if (!alone) {
        slot.serve_after = s;
        return;
    }
    serve_staged(s, true); /* at once: no other connection of the loop waits for it */
    slot.holding.fetch_sub(1, std::memory_order_relaxed);
}

/* Into the loop, past the cap by the engine's rule. */
void take_in(Engine *e, Staged *s)
{
    Stage &stage = *s->stage;
    uint32_t ip = s->ec.ip;
    s->ec.user = s;
    if (fcntl(s->fd, F_SETFL, s->flags | O_NONBLOCK) < 0 || eng_conn_add(e, &s->ec, s->fd, ip)) {
        drop(s);
        return;
    }
    s->fd = -1;
    stage.eng.sources->remove(ip); /* the accept's count, the engine's now */
    s->counted = false;
    s->handshaken = !stage.tmpl->ctx;
    eng_conn_deadline(e, &s->ec, s->handshaken ? stage.recv_ms : HANDSHAKE_MS);
    eng_admit(e, &s->ec);
    /* epoll reports at once what has arrived already */
}

/* The loop's wake: what the accept handed over.  The loop ends once the
 * library stops. */
void take_accepted(Engine *e)
{
    StageLoop &slot = *(StageLoop *)e->user;
    Stage &stage = *slot.stage;
    std::vector<Staged *> batch;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        if (stage.held && !stage.stopping)
            return; /* woken again when let go */
        batch.swap(slot.accepted);
        stage.accepted_total -= (int)batch.size();
        slot.ended = stage.stopping;
    }
    for (Staged *s : batch)
        if (slot.ended)
            drop(s);
        else
            take_in(e, s);
}

void release(Engine *, EngConn *c)
{
    drop((Staged *)c->user);
}

/* Serves on this thread the request the turn left for it (see
 * served_here).  Should that take longer than SERVE_HERE_MS (a handler
 * that blocks), a pool thread takes the loop over meanwhile, so that the
 * loop's other connections do not wait for it, and this thread joins the
 * pool once it is done: false then. */
bool serve_after_turn(StageLoop &slot)
{
    Stage &stage = *slot.stage;
    Staged *s = slot.serve_after;
    slot.serve_after = nullptr;
    ServeWatch watch = {&slot, std::chrono::steady_clock::now(), false};
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        stage.serving_loops.push_back(&watch);
        add_pool_thread(stage); /* the one that watches, when none is idle */
        if (stage.serving_loops.size() == 1)
            stage.work.notify_one(); /* an idle one watches the time */
    }
    serve_staged(s, true);
    slot.holding.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(stage.lock);
    if (watch.taken)
        return false;
    auto at = std::find(stage.serving_loops.begin(), stage.serving_loops.end(), &watch);
    stage.serving_loops.erase(at);
    return true;
}

/* Runs slot's loop on this thread until the library stops it (true), or
 * until another thread took it over while this one served (false).  Its
 * handshakes are made in its library context (kivsoap_tls_own). */
bool run_loop(StageLoop &slot)
{
    Engine *e = slot.run;
    if (slot.tls)
        OSSL_LIB_CTX_set0_default(slot.lib);
    bool ended = true;
    while (!slot.ended) {
        eng_turn(e, STAGE_TICK_MS); /* a failed wait is tried again: what is staged stays */
        if (slot.serve_after && !serve_after_turn(slot)) {
            ended = false;
            break;
        }
    }
    if (ended) {
        {
            std::lock_guard<std::mutex> hold(slot.stage->lock);
            slot.eng = nullptr;
        }
        eng_end(e);
        delete e;
        slot.run = nullptr;
        SSL_CTX_free(slot.tls); /* what it made holds it as long as it needs */
        slot.tls = nullptr;
    }
    OSSL_LIB_CTX_set0_default(NULL);
    return ended;
}

void *staging_thread(void *arg)
{
    StageLoop &slot = *(StageLoop *)arg;
    Stage &stage = *slot.stage;
    eng_block_sigpipe();
    Engine *e = new (std::nothrow) Engine();
    EngOps ops = {};
    ops.ready = ready;
    ops.late = eng_conn_close; /* closed at its deadline */
    ops.release = release;
    ops.woken = take_accepted;
    if (!e || eng_init(e, stage.clock, &stage.eng, ops)) {
        delete e;
        SSL_CTX_free(slot.tls);
        slot.tls = nullptr;
        return NULL; /* what it is handed waits for the stop */
    }
    e->user = &slot;
    slot.run = e;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        slot.eng = e;
    }
    eng_wake(e); /* what was handed before */
    if (!run_loop(slot))
        pool_work(stage); /* its loop runs on another thread now */
    free_own_copy();
    return NULL;
}

/* Under the stage's lock. */
void wake_loop(StageLoop &slot)
{
    if (slot.eng)
        eng_wake(slot.eng);
}

/* Starts the staging loop on first use; under stage.lock. */
bool start_stage(Stage &stage, struct soap *listen)
{
    if (stage.running)
        return true;
    if (stage.stopping)
        return false;
    stage.tmpl = soap_copy(listen);
    if (!stage.tmpl)
        return false;
    stage.tmpl->socket = SOAP_INVALID_SOCKET;
    runtime_close = stage.tmpl->fclose;
    stage.recv_ms = eng_timeout_ms(stage.tmpl->recv_timeout);
    stage.clock = test_clock ? eng_test_clock(test_clock) : eng_real_clock();
    stage.eng.cap = eng_fd_cap(STAGED_MAX, 4);
    unsigned cpus = std::thread::hardware_concurrency();
    int want = cpus < 1 ? 1 : cpus > STAGE_LOOPS_MAX ? STAGE_LOOPS_MAX : (int)cpus;
    stage.nloops = 0;
    for (int i = 0; i < want; i++) {
        StageLoop &slot = stage.loops[i];
        slot.stage = &stage;
        slot.ended = false;
        /* its TLS context made before it starts: a loop still making its own
         * would leave what is dealt to it waiting, to be judged past the
         * cap by the time it is taken in */
        slot.tls = kivsoap_tls_own(&slot.lib, stage.tmpl->ctx);
        if (pthread_create(&slot.thread, NULL, staging_thread, &slot)) {
            SSL_CTX_free(slot.tls);
            slot.tls = nullptr;
            break;
        }
        stage.nloops++;
    }
    if (stage.nloops == 0) {
        soap_free(stage.tmpl);
        stage.tmpl = NULL;
        return false;
    }
    stage.running = true;
    return true;
}
} // namespace

/* Of the connections that slot has not yet taken in, and fresh (just
 * accepted), the one that makes way at the accept: the loops' rule, of the
 * address that holds the most of the server's connections (those not yet
 * taken in among them) the oldest, the configuration server's last; fresh
 * only when its address holds more than each of the others', or all the
 * others are the configuration server's.  Under stage.lock. */
static Staged *accepted_to_give_up(Stage &stage, StageLoop &slot, Staged *fresh)
{
    WayChoice<Staged> way(*stage.eng.sources);
    for (Staged *o : slot.accepted)
        if (!o->ec.last)
            way.consider(o, o->ec.ip, 0);
    if (!fresh->ec.last)
        way.consider(fresh, fresh->ec.ip, 1);
    return way.best() ? way.best() : slot.accepted.front();
}

/* Where the accept deals a connection: the first loop that holds none (a
 * light load stays on one or a few warm threads), else the next in turn (a
 * flood goes round them all, and each loop's oldest make way in turn).
 * Under stage.lock. */
static StageLoop &loop_for_next(Stage &stage)
{
    for (int i = 0; i < stage.nloops; i++)
        if (stage.loops[i].holding.load(std::memory_order_relaxed) == 0)
            return stage.loops[i];
    return stage.loops[stage.next_loop++ % stage.nloops];
}

void kivsoap_stage_hold(KivStageKind kind, int hold)
{
    Stage &stage = stage_of(kind);
    stage.held = hold != 0;
    std::lock_guard<std::mutex> lock(stage.lock);
    for (int i = 0; !hold && i < stage.nloops; i++)
        wake_loop(stage.loops[i]);
}

int kivsoap_stage_accepted(KivStageKind kind, struct soap *listen)
{
    Stage &stage = stage_of(kind);
    Staged *s = new (std::nothrow) Staged();
    if (!s)
        return -1;
    s->stage = &stage;
    int flags = fcntl(listen->socket, F_GETFL);
    std::lock_guard<std::mutex> hold(stage.lock);
    if (flags < 0 || !start_stage(stage, listen)) {
        delete s;
        return -1;
    }
    /* the connection is the stage's from here on, its source counted */
    s->fd = listen->socket;
    s->flags = flags;
    s->ip = listen->ip;
    s->port = listen->port;
    memcpy(s->host, listen->host, sizeof(s->host));
    memcpy(&s->peer, &listen->peer.storage, sizeof(s->peer));
    s->peerlen = listen->peerlen;
    listen->socket = SOAP_INVALID_SOCKET;
    stage.in_flight.fetch_add(1);
    uint32_t addr =
        s->peer.ss_family == AF_INET ? ((struct sockaddr_in *)&s->peer)->sin_addr.s_addr : 0;
    s->ec.ip = ntohl(addr);
    s->ec.last = kivsoap_preferred_peer(addr);
    stage.eng.sources->add(s->ec.ip);
    s->counted = true;
    StageLoop &slot = loop_for_next(stage);
    if (!slot.accepted.empty() &&
        stage.accepted_total + stage.eng.held.load(std::memory_order_relaxed) >= stage.eng.cap) {
        /* the loop lags behind a flood: one of those it has not taken in,
         * or the new one, makes way by the loops' rule */
        Staged *o = accepted_to_give_up(stage, slot, s);
        if (o == s) {
            drop(s);
            return 0;
        }
        slot.accepted.erase(std::find(slot.accepted.begin(), slot.accepted.end(), o));
        stage.accepted_total--;
        drop(o);
    }
    try {
        slot.accepted.push_back(s);
        stage.accepted_total++;
    } catch (...) {
        drop(s);
        return 0;
    }
    s->loop = &slot;
    slot.holding.fetch_add(1, std::memory_order_relaxed);
    wake_loop(slot);
    return 0;
}

int kivsoap_staged_connections(void)
{
    int n = 0;
    for (int i = 0; i < KIV_STAGES; i++)
        n += stage_of((KivStageKind)i).in_flight.load();
    return n;
}

int kivsoap_stage_held(KivStageKind kind)
{
    return stage_of(kind).in_flight.load();
}

int kivsoap_stage_loops(KivStageKind kind)
{
    Stage &stage = stage_of(kind);
    std::lock_guard<std::mutex> hold(stage.lock);
    return stage.nloops;
}

void kivsoap_stage_stop(KivStageKind kind)
{
    Stage &stage = stage_of(kind);
    std::vector<pthread_t> pool;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        if (!stage.running)
            return;
        stage.stopping = true;
        stage.work.notify_all();
        for (int i = 0; i < stage.nloops; i++)
            wake_loop(stage.loops[i]);
    }
    for (int i = 0; i < stage.nloops; i++)
        pthread_join(stage.loops[i].thread, NULL);
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        pool.swap(stage.pool);
    }
    for (pthread_t t : pool)
        pthread_join(t, NULL);
    std::lock_guard<std::mutex> hold(stage.lock);
    while (Staged *s = stage.ready) {
        stage.ready = s->next;
        drop(s);
    }
    stage.ready_last = NULL;
    for (int i = 0; i < stage.nloops; i++) {
        StageLoop &slot = stage.loops[i];
        for (Staged *s : slot.accepted)
            drop(s);
        /* nothing of the stage's stays allocated once the library ends */
        std::vector<Staged *>().swap(slot.accepted);
    }
    stage.accepted_total = 0;
    stage.nloops = 0;
    soap_destroy(stage.tmpl);
    soap_end(stage.tmpl);
    soap_free(stage.tmpl);
    stage.tmpl = NULL;
    stage.running = false;
    stage.stopping = false;
}

void kivsoap_stage_test_clock(EngTestClock *clock)
{
    test_clock = clock;
}

int kivsoap_stage_move_clock(long long ms)
{
    return test_clock ? eng_test_move(test_clock, ms) : -1;
}
