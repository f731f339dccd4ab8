/*
 * Gateways asked for their GUID, waiting for the answer (proxy.cc's
 * workers): a worker sends a gateway's KivGetInfo and hands its connection
 * here, where one thread (a loop of the connection engine, engine.h,
 * started on first use) watches every connection asked until its answer
 * begins to come, and queues it then for a worker to read.  So a peer that
 * finishes its handshake and never answers holds no worker while it is
 * silent: a connection without a byte of an answer ASK_MS after its
 * request is closed (the engine's deadline), and past ASK_WAIT_MAX waiting
 * the one asked first makes way.  A real gateway answers within
 * milliseconds, so however many mute peers wait, its answer is read as
 * soon as a worker is free.
 *
 * Locks: ask_lock guards the hand-over both ways (new_asks from the
 * workers, answered to them); the watcher's engine is made on the first
 * caller's thread before the watcher's starts, and is the watcher's alone
 * from then on (the workers only wake it).
 */
#include "kivsoap/engine.h"
#include "kivsoap/lib.h"
#include "kivsoap/proxy.h"
#include "kivsoap/sources.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

/* the whole answer to KivGetInfo must come this long after its request */
#define ASK_MS 2000
static std::atomic<int> ask_ms{ASK_MS}; /* other for tests */
/* connections waiting for their answer at most */
#define ASK_WAIT_MAX 1000
/* how long the watcher waits at most, ms (it has no end) */
#define ASK_TURN_MS 1000

namespace
{
struct Asked {
    EngConn ec; /* the copy's socket while it waits (the copy's always) */
    struct soap *copy;
    long long deadline; /* on ask_clock */
};

const EngClock ask_clock = eng_real_clock();
std::mutex ask_lock;
std::deque<Asked *> new_asks; /* from the workers, for the watcher */
std::deque<Asked *> answered; /* from the watcher, for the workers */
Engine *watcher;              /* woken for new_asks; null: it could not start */
std::once_flag watcher_started;
std::atomic<int> asks_waiting{0}; /* handed here and not yet answered or closed */
/* the waiting connections, all in one count (no rule by address here) */
SourceCounts ask_sources;
EngServer ask_server;

void release(Asked *a)
{
    struct soap *copy = a->copy;
    if (copy->ssl)
        SSL_set_quiet_shutdown(copy->ssl, 1); /* no wait for a mute peer's close_notify */
    kivsoap_release_copy(copy);
    delete a;
    asks_waiting.fetch_sub(1);
}

/* c out of the watcher: its socket is its copy's again. */
Asked *forget(Engine *e, EngConn *c)
{
    SSL *none;
    eng_conn_detach(e, c, &none);
    return (Asked *)c->user;
}

/* A mute peer, at its deadline or to make way: closed. */
void mute(Engine *e, EngConn *c)
{
    release(forget(e, c));
}

/* A byte, or the close: a worker reads which. */
void to_workers(Engine *e, EngConn *c, uint32_t)
{
    Asked *a = forget(e, c);
    std::lock_guard<std::mutex> hold(ask_lock);
    try {
        answered.push_back(a);
    } catch (...) {
        release(a);
    }
}

/* The watcher's wake: what the workers handed over. */
void take_new(Engine *e)
{
    std::deque<Asked *> batch;
    {
        std::lock_guard<std::mutex> hold(ask_lock);
        batch.swap(new_asks);
    }
    for (Asked *a : batch) {
        if (ask_server.held.load() >= ASK_WAIT_MAX && e->live.oldest)
            mute(e, e->live.oldest); /* the one asked first makes way */
        a->ec.user = a;
        if (eng_conn_add(e, &a->ec, a->copy->socket, 0)) {
            release(a);
            continue;
        }
        eng_timer_set(e, &a->ec.deadline, a->deadline);
    }
}

void *watcher_thread(void *arg)
{
    eng_block_sigpipe();
    for (;;)
        eng_turn((Engine *)arg, ASK_TURN_MS);
}

/* The watcher's engine, its thread's once started; null when either cannot
 * be made. */
Engine *start_watcher(void)
{
    EngOps ops = {};
    ops.ready = to_workers;
    ops.late = mute;
    ops.woken = take_new;
    ask_server.sources = &ask_sources;
    Engine *e = new (std::nothrow) Engine();
    pthread_t t;
    if (e && eng_init(e, ask_clock, &ask_server, ops) == 0) {
        if (pthread_create(&t, NULL, watcher_thread, e) == 0) {
            pthread_detach(t);
            return e;
        }
        eng_end(e);
    }
    delete e;
    return nullptr;
}
} // namespace

int proxy_ask_wait(struct soap *copy)
{
    std::call_once(watcher_started, [] { watcher = start_watcher(); });
    if (!watcher)
        return -1;
    Asked *a = new (std::nothrow) Asked();
    if (!a)
        return -1;
    a->copy = copy;
    a->deadline = ask_clock.now(ask_clock.arg) + ask_ms.load();
    {
        std::lock_guard<std::mutex> hold(ask_lock);
        try {
            new_asks.push_back(a);
        } catch (...) {
            delete a;
            return -1;
        }
    }
    asks_waiting.fetch_add(1);
    eng_wake(watcher);
    return 0;
}

struct soap *proxy_answered_take(int *ms_left)
{
    Asked *a;
    {
        std::lock_guard<std::mutex> hold(ask_lock);
        if (answered.empty())
            return NULL;
        a = answered.front();
        answered.pop_front();
    }
    struct soap *copy = a->copy;
    long long left = a->deadline - ask_clock.now(ask_clock.arg);
    *ms_left = left < 1 ? 1 : (int)left;
    delete a;
    asks_waiting.fetch_sub(1);
    return copy;
}

void proxy_set_ask_ms(int ms)
{
    ask_ms.store(ms > 0 ? ms : ASK_MS);
}

int proxy_asks_waiting(void)
{
    return asks_waiting.load();
}
