/*
 * Serving of the main server's connections: kiv_soap_srv_main accepts a
 * connection and hands it here at once, to its staging loops in turn (one
 * thread each, one per CPU and at most STAGE_LOOPS_MAX).  A loop makes the
 * TLS handshakes without blocking (epoll) and waits, also without blocking,
 * for the first bytes of each request; only a connection whose request has
 * begun gets a copy of the main server context and a serving thread, taken
 * from a pool of at most MAIN_SERVE_THREADS.  So a flood of connections that
 * send nothing, or a byte now and then, holds a slot each in the staging
 * loop (its descriptor and TLS state) and neither a thread nor a context
 * copy, and the clients that do talk are served meanwhile.
 *
 * Time-outs while staged: the handshake must end within HANDSHAKE_MS of
 * the accept (the runtime's own handshake gives up after 100 waits of
 * 0.1 s); after it, the request must begin within the context's receive
 * time-out.  A server's loops hold at most STAGED_MAX connections together,
 * and no more than a quarter of the process's descriptors; one more takes
 * the place of one of the loop it goes to, whatever its age: of the address
 * that holds the most staged connections, the oldest (see sources.h), the
 * configuration server's last.  The cap holds from the accept on: when
 * the staged connections and those accepted but not yet taken in reach
 * it, one of the latter in the new one's loop makes way by the same rule
 * (the sources count a connection from its accept on), or the new one
 * itself when its address holds the most.
 *
 * A source address has at most HANDSHAKES_PER_SOURCE handshakes under way
 * (TLS state made, not yet ended) in a server's loops; a connection of a
 * source past its share waits, its whole hello left in the kernel and no
 * TLS state made, and is tried again at each tick until one of its source's
 * ends (its handshake deadline and the cap still apply).  So one source's
 * flood of hellos costs the loops one handshake per share slot freed, not
 * one per hello.  The configuration server's addresses have no share.
 * Likewise a source has at most SERVING_PER_SOURCE of a pool's threads: a
 * request of a source past its share stays staged, its bytes in the
 * kernel, until one of its source's threads is free, so a source that
 * holds many connections with begun requests leaves the others served.
 * Once on its serving thread, a
 * connection is served by the serve loop with the context's time-outs, as
 * before.
 *
 * The proxy host's two TLS servers are staged the same way, each in a
 * staging loop of its own: the proxy server's connections (the
 * configuration server's requests) are served from a pool like the main
 * server's, and the proxied server's (the gateways' reverse connections)
 * go, once their handshake is made, to the proxy relay's queue
 * (proxy_take_handshaken), whose workers only ask and announce.
 *
 * Locking: stage.lock guards the hand-over queues (accepted -> staging
 * loop, staged -> pool), the pool's bookkeeping and the copies made from
 * the template context; stage.shake_lock the sources' counts of handshakes;
 * the staged connections belong to their loop's thread alone.  The template is a copy of the main
 * server context made on the thread of kiv_soap_srv_main (the only one that writes that context)
 * and never written afterwards.
 */
#include "kivsoap/lib.h"
#include "kivsoap/proxy.h"
#include "kivsoap/sources.h"

#include <arpa/inet.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

/* most serving threads of the main server at once */
#define MAIN_SERVE_THREADS 32
/* most connections in a server's staging loops at once */
#define STAGED_MAX 16384
#define STAGE_LOOPS_MAX KIV_STAGE_LOOPS_MAX
/* TLS handshakes under way from one source address in one server's loops */
#define HANDSHAKES_PER_SOURCE 16
/* serving threads of one source address in one server's pool */
#define SERVING_PER_SOURCE 8
/* the TLS handshake must end this long after the accept */
#define HANDSHAKE_MS 10000
#define STAGE_TICK_MS 100

namespace
{
struct Staged {
    int fd;
    int flags; /* the descriptor's flags as the accept left them */
    SSL *ssl;
    bool handshaken;
    bool want_out;
    bool shaking; /* counted in its source's share of the handshakes */
    bool waiting; /* its hello is whole and its source's share full */
    bool serve_waiting; /* its request has begun and its source's threads are taken */
    bool serving;       /* counted in its source's share of the serving threads */
    unsigned int ip;
    uint32_t addr;  /* the peer's IPv4 address, network order (0: another family) */
    bool preferred; /* from the configuration server's addresses */
    bool counted;   /* in its stage's source counts (from the accept on) */
    int port;
    char host[SOAP_TAGLEN];
    struct sockaddr_storage peer;
    size_t peerlen;
    long long accepted, active; /* monotonic ms */
    Staged *prev, *next;        /* the staging loop's list, oldest first */
    struct Stage *stage;        /* whose it is */
};

/* One staging loop's hand-over from the accept (under its stage's lock). */
struct StageLoop {
    struct Stage *stage;
    int wake = -1; /* eventfd: something in accepted, or stopping */
    std::vector<Staged *> accepted;
    pthread_t thread;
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
    unsigned next_loop = 0; /* where the next accepted connection goes */
    Staged *ready = NULL, *ready_last = NULL; /* for the pool, through next */
    int idle_threads = 0;
    std::vector<pthread_t> pool;
    std::atomic<int> in_flight{0};    /* accepted here and not yet released */
    std::atomic<bool> held{false};    /* tests: the loops leave the accepted be */
    std::atomic<int> staged_total{0}; /* in the loops */
    int accepted_total = 0;           /* in the loops' accepted queues */
    int cap = STAGED_MAX;             /* staged and accepted at most; set at the start */
    /* handshakes under way of each source address (network order) that has
     * any, the configuration server's not counted */
    std::mutex shake_lock;
    std::unordered_map<uint32_t, int> shaking;
    std::unordered_map<uint32_t, int> serving; /* serving threads, the same way */
    SourceCounts *sources = NULL; /* connections of each address in the loops */
};

/* never destroyed: a host may end the process with the loops and the pools
 * still waiting on them */
alignas(Stage) unsigned char stage_storage[KIV_STAGES][sizeof(Stage)];
SourceCounts stage_sources[KIV_STAGES]; /* zeroed memory, touched once used */
Stage *make_stages(void)
{
    for (int i = 0; i < KIV_STAGES; i++) {
        Stage *stage = new (stage_storage[i]) Stage();
        stage->kind = (KivStageKind)i;
        stage->sources = &stage_sources[i];
    }
    return (Stage *)stage_storage[0];
}
[[maybe_unused]] Stage *const stages = make_stages();

Stage &stage_of(KivStageKind kind)
{
    return *(Stage *)stage_storage[kind];
}

long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void drop(Staged *s)
{
    if (s->counted)
        s->stage->sources->remove(ntohl(s->addr));
    if (s->ssl)
        SSL_free(s->ssl);
    if (s->fd >= 0)
        close(s->fd);
    Stage *st = s->stage;
    delete s;
    st->in_flight.fetch_sub(1);
}

void release_copy(struct soap *copy)
{
    copy->keep_alive = 0;
    soap_closesock(copy);
    soap_destroy(copy);
    soap_end(copy);
    soap_free(copy);
}

/* A copy of the stage's template that owns s's connection (s is freed),
 * or null (s dropped). */
struct soap *copy_for(Staged *s)
{
    Stage &stage = *s->stage;
    struct soap *copy;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        copy = soap_copy(stage.tmpl);
    }
    if (!copy) {
        drop(s);
        return NULL;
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
    delete s;
    return copy;
}

/* Gives back a serving thread of source addr's share. */
void end_serving(Stage &stage, uint32_t addr)
{
    std::lock_guard<std::mutex> hold(stage.shake_lock);
    auto at = stage.serving.find(addr);
    if (at != stage.serving.end() && --at->second <= 0)
        stage.serving.erase(at);
}

/* Serves one staged connection on a copy of the template. */
void serve_staged(Staged *s)
{
    Stage &stage = *s->stage;
    bool counted = s->serving;
    uint32_t addr = s->addr;
    struct soap *copy = copy_for(s);
    if (copy) {
        kivsoap_set_serving(copy);
        serve_loop(copy);
        kivsoap_set_serving(NULL);
        release_copy(copy);
        stage.in_flight.fetch_sub(1);
    }
    if (counted)
        end_serving(stage, addr);
}

void *pool_thread(void *arg)
{
    Stage &stage = *(Stage *)arg;
    std::unique_lock<std::mutex> hold(stage.lock);
    for (;;) {
        while (!stage.ready && !stage.stopping) {
            stage.idle_threads++;
            stage.work.wait(hold);
            stage.idle_threads--;
        }
        if (stage.stopping)
            return NULL;
        Staged *s = stage.ready;
        stage.ready = s->next;
        if (!stage.ready)
            stage.ready_last = NULL;
        hold.unlock();
        serve_staged(s);
        hold.lock();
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
    if (stage.idle_threads == 0 && stage.pool.size() < MAIN_SERVE_THREADS) {
        pthread_t t;
        try {
            stage.pool.reserve(MAIN_SERVE_THREADS);
            if (pthread_create(&t, NULL, pool_thread, &stage) == 0)
                stage.pool.push_back(t);
        } catch (...) {
            /* the threads there are serve it */
        }
    }
    stage.work.notify_one();
}

/* A gateway's reverse connection, its handshake made: to the proxy relay's
 * workers. */
void to_proxy_relay(Staged *s)
{
    char ip[16] = "";
    if (s->peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&s->peer)->sin_addr, ip, sizeof(ip));
    fcntl(s->fd, F_SETFL, s->flags);
    Stage &stage = *s->stage;
    struct soap *copy = copy_for(s);
    if (!copy)
        return; /* dropped */
    proxy_take_handshaken(copy, ip);
    /* the relay's from here on: released once it is in the relay's queue,
     * so that a stage that holds none has handed over all it had */
    stage.in_flight.fetch_sub(1);
}

KivTextLimit handshake_texts;

/* Counts s's handshake in its source's share; false when the share is full
 * (s waits, without TLS state, until one of its source's ends).  The
 * configuration server's addresses, and peers of another family, have no
 * share. */
bool take_share(Staged *s)
{
    if (s->shaking || s->preferred || !s->addr)
        return true;
    Stage &stage = *s->stage;
    std::lock_guard<std::mutex> hold(stage.shake_lock);
    try {
        int &n = stage.shaking[s->addr];
        if (n >= HANDSHAKES_PER_SOURCE)
            return false;
        n++;
        s->shaking = true;
    } catch (...) {
        /* no memory for the count: the handshake goes on uncounted */
    }
    return true;
}

/* Counts s in its source's share of the serving threads; false when the
 * share is full (s stays staged, its request in the kernel, and is tried
 * again at each tick).  The configuration server's addresses have no
 * share. */
bool take_serving(Staged *s)
{
    if (s->serving || s->preferred || !s->addr)
        return true;
    Stage &stage = *s->stage;
    std::lock_guard<std::mutex> hold(stage.shake_lock);
    try {
        int &n = stage.serving[s->addr];
        if (n >= SERVING_PER_SOURCE)
            return false;
        n++;
        s->serving = true;
    } catch (...) {
        /* no memory for the count: served uncounted */
    }
    return true;
}

void end_share(Staged *s)
{
    if (!s->shaking)
        return;
    s->shaking = false;
    Stage &stage = *s->stage;
    std::lock_guard<std::mutex> hold(stage.shake_lock);
    auto at = stage.shaking.find(s->addr);
    if (at != stage.shaking.end() && --at->second <= 0)
        stage.shaking.erase(at);
}

class StagingLoop
{
  public:
    explicit StagingLoop(StageLoop &slot) : slot(slot), stage(*slot.stage) {}
    void run()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, NULL);
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        cap_ = stage.cap;
        recv_ms_ = stage.tmpl->recv_timeout > 0 ? stage.tmpl->recv_timeout * 1000LL : 0;
        if (ep_ >= 0) {
            struct epoll_event ev;
            ev.events = EPOLLIN;
            ev.data.ptr = NULL;
            epoll_ctl(ep_, EPOLL_CTL_ADD, slot.wake, &ev);
        }
        long long next_tick = now_ms() + STAGE_TICK_MS;
        struct epoll_event events[128];
        while (ep_ >= 0) {
            int n = epoll_wait(ep_, events, 128, STAGE_TICK_MS);
            now_ = now_ms();
            /* the configuration server's connections first, then the rest */
            for (int i = 0; i < n; i++) {
                Staged *s = (Staged *)events[i].data.ptr;
                if (s && s->fd >= 0 && s->preferred) {
                    if (!s->handshaken && (events[i].events & EPOLLIN))
                        s->active = now_;
                    step(s, events[i].events);
                    events[i].data.ptr = &done_;
                }
            }
            for (int i = 0; i < n; i++) {
                Staged *s = (Staged *)events[i].data.ptr;
                if (s == &done_)
                    continue;
                if (!s) {
                    uint64_t count;
                    if (read(slot.wake, &count, sizeof(count)) < 0) {
                        /* counted again at the next write */
                    }
                    if (!take_accepted())
                        goto stopped;
                } else if (s->fd >= 0) {
                    if (!s->handshaken && (events[i].events & EPOLLIN))
                        s->active = now_;
                    step(s, events[i].events);
                }
            }
            free_closed();
            if (now_ >= next_tick) {
                sweep();
                free_closed();
                next_tick = now_ + STAGE_TICK_MS;
            }
        }
    stopped:
        while (oldest_)
            close_staged(oldest_);
        free_closed();
        if (ep_ >= 0)
            close(ep_);
    }

  private:
    /* false once the library stops */
    bool take_accepted()
    {
        std::vector<Staged *> batch;
        {
            std::lock_guard<std::mutex> hold(stage.lock);
            if (stage.held && !stage.stopping)
                return true; /* woken again when let go */
            batch.swap(slot.accepted);
            stage.accepted_total -= (int)batch.size();
            if (stage.stopping) {
                for (Staged *s : batch)
                    drop(s);
                return false;
            }
        }
        for (Staged *s : batch)
            add(s);
        return true;
    }

    /* The staged connection that makes way past the cap: of the address
     * that holds the most of the server's staged connections, the oldest
     * (the redirect servers' rule); the configuration server's last, the
     * oldest of them; null when none.  No loop leaves it to another, as a
     * redirect loop does when its own are all of lighter addresses: the
     * accept deals the connections to the loops in turn, so under a flood
     * each holds about its share of the flooder's. */
    Staged *to_give_up(void)
    {
        WayChoice<Staged> way(*stage.sources);
        for (Staged *o = oldest_; o; o = o->next)
            if (!o->preferred)
                way.consider(o, ntohl(o->addr), 0);
        return way.best() ? way.best() : oldest_;
    }

    void add(Staged *s)
    {
        if (stage.staged_total.fetch_add(1) >= cap_) {
            /* the server's loops are full: one of this loop's makes way,
             * whatever its age (a client that talks has left the stage
             * long before), the configuration server's last, or the new
             * one when its address holds more (a loop that took in a
             * flood's batch late holds only lighter ones yet); a loop that
             * holds none takes it even so (one over the cap at most) */
            Staged *o = to_give_up();
            if (!s->preferred &&
                (!o || o->preferred ||
                 stage.sources->held(ntohl(s->addr)) > stage.sources->held(ntohl(o->addr)))) {
                stage.staged_total.fetch_sub(1);
                drop(s);
                return;
            }
            if (o)
                close_staged(o);
        }
        s->accepted = s->active = now_;
        if (fcntl(s->fd, F_SETFL, s->flags | O_NONBLOCK) < 0) {
            stage.staged_total.fetch_sub(1);
            drop(s);
            return;
        }
        s->handshaken = !stage.tmpl->ctx;
        struct epoll_event ev;
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = s;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, s->fd, &ev)) {
            stage.staged_total.fetch_sub(1);
            drop(s);
            return;
        }
        s->prev = newest_;
        (newest_ ? newest_->next : oldest_) = s;
        newest_ = s;
        count_++; /* counted in staged_total above; in the sources since the accept */

        /* epoll reports at once what has arrived already */
    }

    void unlink(Staged *s)
    {
        (s->prev ? s->prev->next : oldest_) = s->next;
        (s->next ? s->next->prev : newest_) = s->prev;
        s->prev = s->next = NULL;
        count_--;
        stage.staged_total.fetch_sub(1);
        stage.sources->remove(ntohl(s->addr));
        s->counted = false;
    }

    /* Closes s; freed after this pass's events (one may still name it). */
    void close_staged(Staged *s)
    {
        unlink(s);
        end_share(s);
        if (s->ssl)
            SSL_free(s->ssl);
        s->ssl = NULL;
        /* out of the epoll set first: a child forked meanwhile may hold a
         * copy of the descriptor, and a close alone would leave it there */
        epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        s->fd = -1;
        s->next = closed_;
        closed_ = s;
    }

    void free_closed()
    {
        while (closed_) {
            Staged *s = closed_;
            closed_ = s->next;
            drop(s);
        }
    }

    /* What the runtime's accept checks of a client certificate when the
     * server requires one. */
    bool client_verified(SSL *ssl)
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

    /* A failed handshake of a gateway is told to the host (the others'
     * are no news: anyone may connect). */
    void handshake_failed(Staged *s, const char *why)
    {
        if (stage.kind != KIV_STAGE_PROXIED)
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

    void step(Staged *s, uint32_t events)
    {
        if (!s->handshaken) {
            /* the TLS state is made once the client's first record is
             * whole: a connection that stays silent, or sends its hello a
             * byte at a time, costs none */
            if (!s->ssl) {
                int arrived = kivsoap_first_record_arrived(s->fd);
                if (arrived <= 0) {
                    if (arrived < 0)
                        close_staged(s);
                    return;
                }
                s->waiting = !take_share(s);
                if (s->waiting) {
                    /* its source has its share under way: it waits, and is
                     * tried again at each tick; a peer that gives up on
                     * it leaves at once */
                    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                        close_staged(s);
                    return;
                }
                if (!(s->ssl = SSL_new(stage.tmpl->ctx)) || !SSL_set_fd(s->ssl, s->fd)) {
                    close_staged(s);
                    return;
                }
                SSL_set_mode(s->ssl, SSL_MODE_RELEASE_BUFFERS);
                SSL_set_accept_state(s->ssl);
            }
            ERR_clear_error();
            int r = SSL_accept(s->ssl);
            if (r != 1) {
                int e = SSL_get_error(s->ssl, r);
                if (e == SSL_ERROR_WANT_WRITE && !s->want_out) {
                    struct epoll_event ev;
                    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    ev.data.ptr = s;
                    if (epoll_ctl(ep_, EPOLL_CTL_MOD, s->fd, &ev) == 0)
                        s->want_out = true;
                }
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    handshake_failed(s, "the connection ended");
                    close_staged(s); /* a failed handshake loses only this connection */
                }
                return;
            }
            if (!client_verified(s->ssl)) {
                handshake_failed(s, "the client certificate is not served");
                close_staged(s);
                return;
            }
            s->handshaken = true;
            end_share(s);
            s->active = now_;
            if (stage.kind == KIV_STAGE_PROXIED) {
                /* the proxy speaks first on a reverse connection */
                epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, NULL);
                unlink(s);
                to_proxy_relay(s);
                return;
            }
        }
        /* has the request begun? */
        char c;
        if (!(s->ssl && SSL_pending(s->ssl) > 0)) {
            ssize_t n = recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (n <= 0) {
                close_staged(s); /* closed before a request */
                return;
            }
        }
        s->serve_waiting = !take_serving(s);
        if (s->serve_waiting)
            return; /* its source holds its share of the threads */
        epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, NULL);
        unlink(s);
        to_pool(s);
    }

    void sweep()
    {
        for (Staged *s = oldest_, *next; s; s = next) {
            next = s->next;
            if (s->handshaken ? recv_ms_ && now_ - s->active >= recv_ms_
                              : now_ - s->accepted >= HANDSHAKE_MS)
                close_staged(s);
            else if (s->waiting || s->serve_waiting)
                step(s, 0); /* a whole hello, or a request, that waited for its share */
        }
    }

    Staged done_{}; /* marks an event handled in the first pass */
    StageLoop &slot;
    Stage &stage;
    int ep_ = -1;
    long long now_ = 0, recv_ms_ = 0;
    int count_ = 0, cap_ = STAGED_MAX;
    Staged *oldest_ = NULL, *newest_ = NULL, *closed_ = NULL;
};

void *staging_thread(void *arg)
{
    StagingLoop loop(*(StageLoop *)arg);
    loop.run();
    return NULL;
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
    struct rlimit files;
    stage.cap = STAGED_MAX;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur / 4 < (rlim_t)stage.cap)
        stage.cap = files.rlim_cur / 4 < 16 ? 16 : (int)(files.rlim_cur / 4);
    unsigned cpus = std::thread::hardware_concurrency();
    int want = cpus < 1 ? 1 : cpus > STAGE_LOOPS_MAX ? STAGE_LOOPS_MAX : (int)cpus;
    stage.nloops = 0;
    for (int i = 0; i < want; i++) {
        StageLoop &slot = stage.loops[i];
        slot.stage = &stage;
        slot.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (slot.wake < 0)
            break;
        if (pthread_create(&slot.thread, NULL, staging_thread, &slot)) {
            close(slot.wake);
            slot.wake = -1;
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
    WayChoice<Staged> way(*stage.sources);
    for (Staged *o : slot.accepted)
        if (!o->preferred)
            way.consider(o, ntohl(o->addr), 0);
    if (!fresh->preferred)
        way.consider(fresh, ntohl(fresh->addr), 1);
    return way.best() ? way.best() : slot.accepted.front();
}

void kivsoap_stage_hold(KivStageKind kind, int hold)
{
    Stage &stage = stage_of(kind);
    stage.held = hold != 0;
    std::lock_guard<std::mutex> lock(stage.lock);
    for (int i = 0; !hold && i < stage.nloops; i++) {
        uint64_t one = 1;
        if (write(stage.loops[i].wake, &one, sizeof(one)) < 0) {
            /* full: already woken */
        }
    }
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
    s->addr = s->peer.ss_family == AF_INET ? ((struct sockaddr_in *)&s->peer)->sin_addr.s_addr : 0;
    s->preferred = kivsoap_preferred_peer(s->addr);
    stage.sources->add(ntohl(s->addr));
    s->counted = true;
    /* the loops take the connections in turn */
    StageLoop &slot = stage.loops[stage.next_loop++ % stage.nloops];
    if (!slot.accepted.empty() &&
        stage.accepted_total + stage.staged_total.load(std::memory_order_relaxed) >= stage.cap) {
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
    uint64_t one = 1;
    if (write(slot.wake, &one, sizeof(one)) < 0) {
        /* the counter is full: the loop is awake anyway */
    }
    return 0;
}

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

static void stop_stage(Stage &stage)
{
    std::vector<pthread_t> pool;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        if (!stage.running)
            return;
        stage.stopping = true;
        stage.work.notify_all();
    }
    for (int i = 0; i < stage.nloops; i++) {
        uint64_t one = 1;
        if (write(stage.loops[i].wake, &one, sizeof(one)) < 0) {
            /* full: already woken */
        }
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
        close(slot.wake);
        slot.wake = -1;
    }
    stage.accepted_total = 0;
    stage.nloops = 0;
    {
        std::lock_guard<std::mutex> shares(stage.shake_lock);
        std::unordered_map<uint32_t, int>().swap(stage.shaking);
        std::unordered_map<uint32_t, int>().swap(stage.serving);
    }
    soap_destroy(stage.tmpl);
    soap_end(stage.tmpl);
    soap_free(stage.tmpl);
    stage.tmpl = NULL;
    stage.running = false;
    stage.stopping = false;
}

void kivsoap_stage_stop(KivStageKind kind)
{
    stop_stage(stage_of(kind));
}
