/*
 * The connection engine (see engine.h): one loop's epoll set, its timer
 * heap, its connections, its listener, the TLS accept step and who makes
 * way past the server's cap.  Called only by the thread that runs the loop;
 * what the loops of a server share (EngServer) is atomics.
 */
#include "kivsoap/engine.h"
#include "kivsoap/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <initializer_list>

static long long real_now(void *)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

EngClock eng_real_clock(void)
{
    return EngClock{real_now, nullptr};
}

static long long test_now(void *arg)
{
    return ((EngTestClock *)arg)->ms.load();
}

EngClock eng_test_clock(EngTestClock *clock)
{
    return EngClock{test_now, clock};
}

static EngTestClock *test_clock_of(const EngClock &clock)
{
    return clock.now == test_now ? (EngTestClock *)clock.arg : nullptr;
}

static void test_loop_join(Engine *e)
{
    EngTestClock *clock = test_clock_of(e->clock);
    if (!clock)
        return;
    std::lock_guard<std::mutex> hold(clock->lock);
    try {
        clock->loops.push_back(e);
        e->on_test = true;
    } catch (...) {
        /* a test that moves the clock then waits for it in vain, and says so */
    }
}

static void test_loop_leave(Engine *e)
{
    EngTestClock *clock = test_clock_of(e->clock);
    if (!clock || !e->on_test)
        return;
    std::lock_guard<std::mutex> hold(clock->lock);
    clock->loops.erase(std::remove(clock->loops.begin(), clock->loops.end(), e),
                       clock->loops.end());
    e->on_test = false;
}

/* How many loops on clock still owe turns to a move; each of them is woken
 * again (a loop with nothing due would wait on). */
static size_t loops_behind(EngTestClock *clock)
{
    std::lock_guard<std::mutex> hold(clock->lock);
    size_t behind = 0;
    for (Engine *e : clock->loops)
        if (e->owed_turns > 0) {
            eng_wake(e);
            behind++;
        }
    return behind;
}

int eng_test_move(EngTestClock *clock, long long ms)
{
    clock->advance(ms);
    {
        /* a turn under way may have taken its time before the move: the one
         * after it is whole at the new time */
        std::lock_guard<std::mutex> hold(clock->lock);
        for (Engine *e : clock->loops)
            e->owed_turns = 2;
    }
    for (int i = 0; i < 30000; i++) {
        if (!loops_behind(clock))
            return 0;
        struct timespec ts = {0, 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return -1;
}

/* ---- the timer heap: a binary heap of the armed timers ---------------- */

static bool earlier(const EngTimer *a, const EngTimer *b)
{
    return a->when < b->when || (a->when == b->when && a->seq < b->seq);
}

static void heap_put(Engine *e, size_t i, EngTimer *t)
{
    e->heap[i] = t;
    t->slot = i;
}

static void heap_up(Engine *e, size_t i)
{
    EngTimer *t = e->heap[i];
    while (i > 0 && earlier(t, e->heap[(i - 1) / 2])) {
        heap_put(e, i, e->heap[(i - 1) / 2]);
        i = (i - 1) / 2;
    }
    heap_put(e, i, t);
}

static void heap_down(Engine *e, size_t i)
{
    size_t n = e->heap.size();
    EngTimer *t = e->heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(e->heap[child + 1], e->heap[child]))
            child++;
        if (!earlier(e->heap[child], t))
            break;
        heap_put(e, i, e->heap[child]);
        i = child;
    }
    heap_put(e, i, t);
}

void eng_timer_stop(Engine *e, EngTimer *t)
{
    if (!eng_timer_armed(t))
        return;
    size_t i = t->slot;
    EngTimer *tail = e->heap.back();
    e->heap.pop_back();
    t->slot = (size_t)-1;
    if (tail == t)
        return;
    heap_put(e, i, tail);
    heap_up(e, i);
    heap_down(e, tail->slot);
}

void eng_timer_set(Engine *e, EngTimer *t, long long when)
{
    eng_timer_stop(e, t);
    t->when = when;
    t->seq = ++e->seq;
    e->heap.push_back(t);
    heap_up(e, e->heap.size() - 1);
}

void eng_run_timers(Engine *e)
{
    e->now = e->clock.now(e->clock.arg);
    /* a timer that a firing one sets again for now waits for the next turn */
    unsigned long long armed_before = e->seq;
    while (!e->heap.empty() && e->heap[0]->when <= e->now && e->heap[0]->seq <= armed_before) {
        EngTimer *t = e->heap[0];
        eng_timer_stop(e, t);
        if (t->fire)
            t->fire(e, t);
    }
}

/* ---- connections ------------------------------------------------------- */

/* A list's links are prev and next, or for the held hellos held_prev and
 * held_next. */
typedef EngConn *EngConn::*EngLink;

static void list_append(EngList *l, EngConn *c, EngLink prev = &EngConn::prev,
                        EngLink next = &EngConn::next)
{
    c->*next = nullptr;
    c->*prev = l->newest;
    (l->newest ? l->newest->*next : l->oldest) = c;
    l->newest = c;
}

static void list_unlink(EngList *l, EngConn *c, EngLink prev = &EngConn::prev,
                        EngLink next = &EngConn::next)
{
    (c->*prev ? c->*prev->*next : l->oldest) = c->*next;
    (c->*next ? c->*next->*prev : l->newest) = c->*prev;
    c->*prev = c->*next = nullptr;
}

static void set_waiting(Engine *e, EngConn *c, bool waiting)
{
    if (waiting && !eng_timer_armed(&e->held_tick))
        eng_timer_set(e, &e->held_tick, e->now + ENG_HELD_MS);
    if (waiting && !c->waiting)
        list_append(&e->held, c, &EngConn::held_prev, &EngConn::held_next);
    else if (!waiting && c->waiting)
        list_unlink(&e->held, c, &EngConn::held_prev, &EngConn::held_next);
    c->waiting = waiting;
}

void eng_hold(Engine *e, EngConn *c, bool on)
{
    set_waiting(e, c, on);
}

/* The end of c's handshake (made, failed or closed): its address's share. */
static void end_share(Engine *e, EngConn *c)
{
    if (c->shaking) {
        e->server->shaking->remove(c->ip);
        e->server->shakes_ended.fetch_add(1, std::memory_order_relaxed);
        e->share_ended = true;
    }
    c->shaking = false;
}

/* The held hellos whose address has a share free now, oldest first, to the
 * server (one pass). */
static void try_held(Engine *e)
{
    EngServer *srv = e->server;
    for (EngConn *c = e->held.oldest, *next; c && e->ops.ready; c = next) {
        next = c->held_next;
        if (c->ssl || !srv->shaking || srv->shaking->held(c->ip) < srv->shake_share)
            e->ops.ready(e, c, 0); /* a hello has no TLS state yet */
        if (next && next->fd < 0)
            next = e->held.oldest; /* closed by that step: the list anew */
    }
}

/* At a turn's end: the held hellos, while a handshake of this loop's ended
 * since they were last tried. */
static void retry_held(Engine *e)
{
    while (e->share_ended && e->held.oldest) {
        e->share_ended = false;
        try_held(e);
    }
    e->share_ended = false;
}

/* Every ENG_HELD_MS while the loop holds hellos: a share that another loop
 * freed, once a handshake of the server ended since the last try. */
static void held_tick(Engine *e, EngTimer *t)
{
    unsigned ended = e->server->shakes_ended.load(std::memory_order_relaxed);
    if (e->held.oldest && ended != e->held_tried) {
        e->held_tried = ended;
        e->share_ended = true; /* tried as when one of this loop's ends */
        retry_held(e);
    }
    if (e->held.oldest)
        eng_timer_set(e, t, e->now + ENG_HELD_MS);
}

static void deadline_fired(Engine *e, EngTimer *t)
{
    EngConn *c = (EngConn *)t->arg;
    if (c->fd >= 0 && e->ops.late)
        e->ops.late(e, c);
}

int eng_init(Engine *e, EngClock clock, EngServer *server, EngOps ops)
{
    e->clock = clock;
    e->server = server;
    e->ops = ops;
    e->now = clock.now(clock.arg);
    e->held_tick.fire = held_tick;
    e->ep = epoll_create1(EPOLL_CLOEXEC);
    e->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.ptr = &e->wake; /* no connection's */
    if (e->ep < 0 || e->wake < 0 || epoll_ctl(e->ep, EPOLL_CTL_ADD, e->wake, &ev)) {
        eng_end(e);
        return -1;
    }
    test_loop_join(e);
    return 0;
}

void eng_wake(Engine *e)
{
    uint64_t one = 1;
    if (write(e->wake, &one, sizeof(one)) < 0) {
        /* the counter is full: the loop is woken anyway */
    }
}

static void release_closed(Engine *e)
{
    while (e->closed) {
        EngConn *c = e->closed;
        e->closed = c->next;
        c->next = nullptr;
        if (e->ops.release)
            e->ops.release(e, c);
    }
}

void eng_end(Engine *e)
{
    test_loop_leave(e); /* before its wake is closed */
    for (EngList *l : {&e->live, &e->drain})
        while (l->oldest)
            eng_conn_close(e, l->oldest);
    release_closed(e);
    for (EngTimer *t : e->heap)
        t->slot = (size_t)-1; /* not armed: a timer may outlive its loop */
    e->heap.clear();
    if (e->ep >= 0)
        close(e->ep);
    if (e->wake >= 0)
        close(e->wake);
    e->ep = e->wake = -1;
}

int eng_conn_add(Engine *e, EngConn *c, int fd, uint32_t ip, uint32_t events)
{
    c->fd = fd;
    if (eng_conn_watch(e, c, false, events)) {
        c->fd = -1;
        return -1;
    }
    c->ip = ip;
    c->accepted = e->now;
    c->seq = e->server->accepts.fetch_add(1, std::memory_order_relaxed) + 1;
    c->deadline.fire = deadline_fired;
    c->deadline.arg = c;
    list_append(&e->live, c);
    e->server->sources->add(ip);
    e->server->held.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

/* c out of the loop's lists, set, share and counts; its descriptor stays
 * open. */
static void leave(Engine *e, EngConn *c)
{
    end_share(e, c);
    set_waiting(e, c, false);
    /* out of the epoll set before any close: a close alone leaves it there
     * while a child forked meanwhile still holds a copy of the descriptor,
     * and its events would name a freed record */
    epoll_ctl(e->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    eng_timer_stop(e, &c->deadline);
    list_unlink(c->draining ? &e->drain : &e->live, c);
    e->server->sources->remove(c->ip);
    e->server->held.fetch_sub(1, std::memory_order_relaxed);
}

void eng_conn_close(Engine *e, EngConn *c)
{
    if (c->fd < 0)
        return;
    if (c->ssl)
        SSL_free(c->ssl);
    c->ssl = nullptr;
    leave(e, c);
    close(c->fd);
    c->fd = -1;
    eng_peer_close(e, c);
    c->next = e->closed;
    e->closed = c;
}

int eng_conn_detach(Engine *e, EngConn *c, SSL **ssl)
{
    int fd = c->fd;
    *ssl = c->ssl;
    if (fd < 0)
        return -1;
    leave(e, c);
    c->fd = -1;
    c->ssl = nullptr;
    return fd;
}

void eng_conn_deadline(Engine *e, EngConn *c, long long ms)
{
    if (ms > 0)
        eng_timer_set(e, &c->deadline, e->now + ms);
    else
        eng_timer_stop(e, &c->deadline);
}

void eng_conn_drain(Engine *e, EngConn *c, long long ms)
{
    if (c->draining)
        return;
    list_unlink(&e->live, c);
    c->draining = true;
    c->sending = false;
    list_append(&e->drain, c);
    eng_conn_deadline(e, c, ms);
}

bool eng_drain_read(EngConn *c, size_t *drained)
{
    char sink[4096];
    for (;;) {
        ssize_t n = recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if ((n < 0 && errno == EINTR) || (n > 0 && (*drained += (size_t)n) < ENG_DRAIN_MAX))
            continue;
        return true;
    }
}

void eng_want_out(Engine *e, EngConn *c)
{
    if (!(c->events & EPOLLOUT))
        eng_conn_watch(e, c, false, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
}

/* epoll data of c's second descriptor: c's address with its low bit set */
static_assert(alignof(EngConn) >= 2, "the low bit of a connection's address is free");
static void *peer_data(EngConn *c)
{
    return (void *)((uintptr_t)c | 1);
}

int eng_conn_watch(Engine *e, EngConn *c, bool peer, uint32_t events)
{
    int fd = peer ? c->peer : c->fd;
    uint32_t *now = peer ? &c->peer_events : &c->events;
    if (fd < 0)
        return -1;
    struct epoll_event ev;
    ev.events = events;
    ev.data.ptr = peer ? peer_data(c) : c;
    int op = !events ? EPOLL_CTL_DEL : !*now ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (events != *now && epoll_ctl(e->ep, op, fd, &ev))
        return -1;
    *now = events;
    return 0;
}

void eng_peer_set(EngConn *c, int fd)
{
    c->peer = fd;
    c->peer_events = 0;
}

void eng_peer_close(Engine *e, EngConn *c)
{
    if (c->peer < 0)
        return;
    if (c->peer_events)
        epoll_ctl(e->ep, EPOLL_CTL_DEL, c->peer, nullptr);
    close(c->peer);
    eng_peer_set(c, -1);
}

int eng_turn(Engine *e, int max_ms)
{
    int wait = max_ms < 0 ? 0 : max_ms;
    if (!e->heap.empty()) {
        long long until = e->heap[0]->when - e->clock.now(e->clock.arg);
        wait = until < 0 ? 0 : until < wait ? (int)until : wait;
    }
    struct epoll_event events[128];
    int n = epoll_wait(e->ep, events, 128, wait);
    if (n < 0 && errno != EINTR)
        return -1;
    e->now = e->clock.now(e->clock.arg);
    /* those marked last first, chosen before any is handled (a server may
     * hand a connection on, and another thread free it); bit 0 of a
     * connection's pointer marks its second descriptor */
    auto conn = [](void *at) { return (EngConn *)((uintptr_t)at & ~(uintptr_t)1); };
    std::partition(events, events + (n < 0 ? 0 : n), [&](const struct epoll_event &ev) {
        return ev.data.ptr && ev.data.ptr != &e->wake && conn(ev.data.ptr)->last;
    });
    for (int i = 0; i < n; i++) {
        void *at = events[i].data.ptr;
        EngConn *c = at == &e->wake ? nullptr : conn(at);
        if (at == &e->wake) {
            uint64_t count;
            if (read(e->wake, &count, sizeof(count)) < 0) {
                /* woken already by another: nothing to take */
            }
            if (e->ops.woken)
                e->ops.woken(e);
        } else if (c && c->fd < 0) {
            /* closed in this turn */
        } else if ((uintptr_t)at & 1) {
            if (c->peer >= 0 && e->ops.peer_ready)
                e->ops.peer_ready(e, c, events[i].events);
        } else if (e->ops.ready) {
            e->ops.ready(e, c, events[i].events);
        }
    }
    eng_run_timers(e);
    retry_held(e);
    release_closed(e);
    if (e->on_test) {
        std::lock_guard<std::mutex> hold(test_clock_of(e->clock)->lock);
        if (e->owed_turns > 0)
            e->owed_turns--;
    }
    return n < 0 ? 0 : n;
}

/* ---- the listening socket ---------------------------------------------- */

static void resume_accept(Engine *e, EngTimer *)
{
    eng_listen(e, e->listen_fd, e->listen_events);
}

int eng_listen(Engine *e, int fd, uint32_t events)
{
    e->listen_fd = fd;
    e->listen_events = events;
    e->resume.fire = resume_accept;
    struct epoll_event ev;
    ev.events = events;
    ev.data.ptr = nullptr; /* no connection's */
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
        epoll_ctl(e->ep, EPOLL_CTL_ADD, fd, &ev) == 0)
        return 0;
    e->listen_lost = true;
    return -1;
}

int eng_accept(Engine *e, struct sockaddr_storage *peer)
{
    for (;;) {
        socklen_t len = sizeof(*peer);
        memset(peer, 0, sizeof(*peer));
        int fd = accept4(e->listen_fd, (struct sockaddr *)peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        int err = errno;
        if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT) {
            e->listen_lost = true;
            return ENG_ACCEPT_NONE;
        }
        if (err == EAGAIN || err == EWOULDBLOCK)
            return ENG_ACCEPT_NONE;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM)
            return ENG_ACCEPT_LOST;
        /* short of descriptors or memory: a new client before an old one;
         * with none to give up, wait for others to close */
        if (e->ops.make_room && e->ops.make_room(e))
            continue;
        epoll_ctl(e->ep, EPOLL_CTL_DEL, e->listen_fd, nullptr);
        eng_timer_set(e, &e->resume, e->now + ENG_PAUSE_MS);
        return ENG_ACCEPT_NONE;
    }
}

int eng_fd_cap(int max, int share)
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur / share >= (rlim_t)max)
        return max;
    return files.rlim_cur / share < 16 ? 16 : (int)(files.rlim_cur / share);
}

void eng_block_sigpipe(void)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, NULL);
}

/* ---- the TLS accept step ----------------------------------------------- */

int kivsoap_first_record_arrived(int fd, bool *begun)
{
    unsigned char head[5];
    ssize_t n = recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n == 0)
        return -1;
    if (begun)
        *begun = true;
    if (n < (ssize_t)sizeof(head))
        return 0;
    /* anything but a handshake record is for the TLS layer to refuse */
    size_t need = sizeof(head) + ((size_t)head[3] << 8 | head[4]);
    int queued = 0;
    if (head[0] != 22 || ioctl(fd, FIONREAD, &queued) < 0)
        return 1;
    return (size_t)queued >= need ? 1 : 0;
}

/* The TLS state of c, once its hello is whole and its address has a share
 * free; ENG_TLS_AGAIN when it is made (or the hello is not whole yet). */
static EngTls start_tls(Engine *e, EngConn *c, SSL_CTX *ctx)
{
    int arrived = kivsoap_first_record_arrived(c->fd, &c->spoke);
    if (arrived < 0)
        return ENG_TLS_GONE;
    if (arrived == 0)
        return ENG_TLS_AGAIN;
    EngServer *srv = e->server;
    bool counted = c->ip && !c->last && srv->shaking;
    bool share = counted && srv->shake_share > 0;
    /* the share taken in one step: two loops never both take its last */
    set_waiting(e, c, share && !srv->shaking->add_below(c->ip, srv->shake_share));
    if (c->waiting)
        return ENG_TLS_HELD;
    if (counted && !share)
        srv->shaking->add(c->ip);
    c->shaking = counted;
    if (!ctx || !(c->ssl = SSL_new(ctx)) || !SSL_set_fd(c->ssl, c->fd))
        return ENG_TLS_FAILED;
    SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(c->ssl);
    return ENG_TLS_AGAIN;
}

EngTls eng_tls_step(Engine *e, EngConn *c, SSL_CTX *ctx)
{
    if (!c->ssl) {
        EngTls r = start_tls(e, c, ctx);
        if (!c->ssl || r != ENG_TLS_AGAIN)
            return r;
    }
    ERR_clear_error();
    int r = SSL_accept(c->ssl);
    if (r == 1) {
        end_share(e, c);
        return ENG_TLS_DONE;
    }
    int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_WRITE)
        eng_want_out(e, c);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return ENG_TLS_AGAIN;
    end_share(e, c);
    return ENG_TLS_FAILED;
}

/* ---- who makes way ---------------------------------------------------- */

EngWayRank eng_way_rank(const EngConn *c)
{
    if (c->draining)
        return ENG_WAY_DRAIN;
    if (c->sending)
        return ENG_WAY_NEVER;
    return c->spoke ? ENG_WAY_BEGUN : ENG_WAY_SILENT;
}

/* The choices among this loop's connections not marked `last` and marked,
 * of those accepted before the one of seq `before`; of one address's, the
 * lowest rank first (by_rank), else the oldest. */
static void pick_among(Engine *e, EngWayRank worst, const EngConn *spare, unsigned long long before,
                       bool by_rank, WayChoice<EngConn> *plain, WayChoice<EngConn> *last)
{
    for (EngList *l : {&e->drain, &e->live})
        for (EngConn *c = l->oldest; c; c = c->next) {
            EngWayRank rank = eng_way_rank(c);
            if (c != spare && c->seq < before && rank <= worst && rank != ENG_WAY_NEVER)
                (c->last ? last : plain)->consider(c, c->ip, by_rank ? rank : 0);
        }
}

EngConn *eng_way_pick(Engine *e, EngWayRank worst, const EngConn *spare, unsigned long long before)
{
    WayChoice<EngConn> plain(*e->server->sources), last(*e->server->sources);
    pick_among(e, worst, spare, before, true, &plain, &last);
    if (plain.near_most())
        return plain.near_most();
    /* the heaviest here is one of those marked last: any other goes first */
    if (last.near_most())
        return plain.best() ? plain.best() : last.near_most();
    return nullptr;
}

static void close_for(Engine *e, EngConn *c, EngWhy why)
{
    if (e->ops.making_way)
        e->ops.making_way(e, c, why);
    eng_conn_close(e, c);
}

static bool make_way(Engine *e, EngWayRank worst, const EngConn *spare, EngWhy why,
                     unsigned long long before = ~0ull)
{
    EngConn *c = eng_way_pick(e, worst, spare, before);
    if (!c)
        return false;
    close_for(e, c, why);
    return true;
}

/* ENG_RULE_NEW_YIELDS past the cap (see engine.h) */
static EngAdmit admit_new_yields(Engine *e, EngConn *c)
{
    const SourceCounts &counts = *e->server->sources;
    WayChoice<EngConn> plain(counts), last(counts);
    pick_among(e, ENG_WAY_BEGUN, c, ~0ull, false, &plain, &last);
    EngConn *o = plain.best() ? plain.best() : last.best();
    if (!c->last && (!o || o->last || counts.held(c->ip) > counts.held(o->ip))) {
        close_for(e, c, ENG_WHY_REFUSED);
        return ENG_REFUSED;
    }
    if (!o)
        return ENG_ADMITTED;
    close_for(e, o, ENG_WHY_ACCEPT);
    return ENG_MADE_WAY;
}

EngAdmit eng_admit(Engine *e, EngConn *c)
{
    EngServer *srv = e->server;
    if (c->fd < 0)
        return ENG_ADMITTED; /* gone by its first step: nothing to hold */
    int others = srv->held.load(std::memory_order_relaxed) - 1;
    if (others < srv->cap)
        return ENG_ADMITTED;
    if (srv->rule == ENG_RULE_NEW_YIELDS)
        return admit_new_yields(e, c);
    if (make_way(e, ENG_WAY_SILENT, c, ENG_WHY_ACCEPT))
        return ENG_MADE_WAY;
    if (others < srv->cap + srv->cap / 8) {
        unsigned long long asked = srv->asked.load(std::memory_order_relaxed);
        while (asked < c->seq && !srv->asked.compare_exchange_weak(asked, c->seq))
            ;
        srv->wanted.fetch_add(1, std::memory_order_relaxed);
        return ENG_ASKED;
    }
    if (make_way(e, ENG_WAY_BEGUN, c, ENG_WHY_ACCEPT_BEGUN))
        return ENG_MADE_WAY;
    close_for(e, c, ENG_WHY_REFUSED);
    return ENG_REFUSED;
}

void eng_give_up_wanted(Engine *e, const EngConn *spare)
{
    EngServer *srv = e->server;
    if (srv->held.load(std::memory_order_relaxed) <= srv->cap) {
        srv->wanted.store(0, std::memory_order_relaxed);
        return;
    }
    int wanted = srv->wanted.load(std::memory_order_relaxed);
    while (wanted > 0) {
        if (!srv->wanted.compare_exchange_weak(wanted, wanted - 1))
            continue;
        unsigned long long before = srv->asked.load(std::memory_order_relaxed);
        if (!make_way(e, ENG_WAY_SILENT, spare, ENG_WHY_WANTED, before)) {
            srv->wanted.fetch_add(1, std::memory_order_relaxed);
            return; /* nothing old here: for another loop */
        }
        wanted = srv->wanted.load(std::memory_order_relaxed);
    }
}
