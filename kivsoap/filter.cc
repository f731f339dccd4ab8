/*
 * Web-filter relay of the redirect role.  The driver turns the port 80
 * connections of a web-filtered session to the web-filter port and
 * remembers where each was going; here each such connection is relayed to
 * the web filtering proxy, its requests rewritten by the parser
 * (filter_parser.cc) and the proxy's answers passed back unchanged.
 *
 * kiv_soap_srv_main starts the accept loop on a thread of its own, and that
 * thread serves every connection in one event loop (epoll); nothing blocks
 * it.  A connection:
 *   1. is asked of the host once, at its accept, for its original
 *      destination; when the host does not know it, the connection is
 *      closed and the proxy never contacted;
 *   2. sends its first request head, which the parser takes in: the head
 *      must keep coming (RELAY_HEAD_IDLE_MS without a byte closes it) and be
 *      whole within RELAY_HEAD_DEADLINE_MS of the accept, as on the redirect
 *      servers; a head that the parser refuses is answered at once, and the
 *      proxy never contacted;
 *   3. only then gets its connection to the proxy (a copy of the address and
 *      port that kiv_set_proxy set last; a name is resolved on the
 *      resolver thread, and the address kept for RESOLVE_KEEP_MS);
 *   4. moves bytes both ways until both sides have ended, either side
 *      fails, a send makes no progress for RELAY_SEND_MS, or nothing moves
 *      for RELAY_IDLE_MS.
 * At most one buffer of the client's bytes waits for the proxy, and one of
 * the proxy's for the client: a side is read only once what it sent before
 * has gone on.  A request that the parser refuses gets an error answer once
 * the proxy has answered the requests before it, and the connection then
 * closes.
 *
 * The relay holds at most RELAY_CONNS_MAX connections, and no more than a
 * sixteenth of the process's descriptors (two each: an eighth).  One more,
 * or a new one when descriptors run out, takes the place of the oldest
 * connection whose proxy connection is not yet up (still in its first head,
 * or connecting), whatever its age; when there is none, of the relayed
 * connection on which nothing has moved for the longest.  So a flood of
 * silent or half-sent heads costs the proxy nothing and cannot keep a
 * client out.
 *
 * Threads: the loop's own and the resolver, whatever the number of
 * connections.  The loop shares with others only the proxy address (under
 * its lock in standin.cc), the host callbacks, and the resolver's slot
 * (under resolve.lock).  Messages that clients can cause at will go
 * through a limiter of one a second for each kind.
 */
#include "kivsoap/filter.h"
#include "kivsoap/lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

/* the first head: a byte at least this often, and whole this long after
 * the accept (the redirect servers' deadlines) */
#define RELAY_HEAD_IDLE_MS 3000
#define RELAY_HEAD_DEADLINE_MS 10000
#define RELAY_IDLE_MS 120000
#define PROXY_CONNECT_MS 30000
/* a send that makes no progress for this long ends the relay */
#define RELAY_SEND_MS 30000
/* bytes read from a side at once */
#define RELAY_CHUNK 16384
/* connections held at once */
#define RELAY_CONNS_MAX 4096
/* a resolved proxy name is used this long */
#define RESOLVE_KEEP_MS 60000
/* after a refusal without the proxy: what the client still sends is read
 * and discarded for this long and this many bytes, so that the close does
 * not turn into a reset that loses the refusal */
#define DRAIN_MS 500
#define DRAIN_MAX 65536
#define TICK_MS 100

static std::atomic<int> held{0};
static std::atomic<int> idle_ms{RELAY_IDLE_MS};

void filter_set_idle_timeout(int ms)
{
    idle_ms.store(ms > 0 ? ms : RELAY_IDLE_MS);
}
static std::atomic<int> loop_running{0};

int filter_relays_running(void)
{
    return held.load();
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- messages ------------------------------------------------------- */

static KivTextLimit connect_texts, idle_texts, memory_texts;

/* ---- the proxy's address -------------------------------------------- */

/* The resolver thread's slot: the name wanted and what it last gave. */
struct Resolve {
    std::mutex lock;
    std::condition_variable work;
    bool started = false;
    std::string wanted;   /* a name to resolve; empty: nothing to do */
    std::string name;     /* what the answer below is for */
    bool ok = false;      /* the name gave an address */
    struct in_addr addr;  /* that address */
    long long when = 0;   /* monotonic ms of the answer; 0: none */
    int wake = -1;        /* the loop's eventfd, told of each answer */
};
/* never destroyed: the resolver may still wait on it when the process ends
 * (and a condition variable waited on must not be destroyed) */
alignas(Resolve) static unsigned char resolve_storage[sizeof(Resolve)];
static Resolve &resolve = *new (resolve_storage) Resolve();

static void resolver_thread(void)
{
    std::unique_lock<std::mutex> hold(resolve.lock);
    for (;;) {
        resolve.work.wait(hold, [] { return !resolve.wanted.empty(); });
        std::string name = resolve.wanted;
        hold.unlock();
        struct addrinfo hints, *res = NULL;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        bool ok = getaddrinfo(name.c_str(), NULL, &hints, &res) == 0 && res;
        struct in_addr addr = {};
        if (ok)
            addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
        if (res)
            freeaddrinfo(res);
        hold.lock();
        resolve.name = name;
        resolve.ok = ok;
        resolve.addr = addr;
        resolve.when = now_ms();
        if (resolve.wanted == name)
            resolve.wanted.clear();
        uint64_t one = 1;
        if (resolve.wake >= 0 && write(resolve.wake, &one, sizeof(one)) < 0) {
            /* full: the loop is awake anyway */
        }
    }
}

enum { ADDR_READY, ADDR_WAIT, ADDR_NONE };

/* The address of the proxy named address: ADDR_READY with *out, ADDR_WAIT
 * when the resolver has been asked (the loop is woken with the answer), or
 * ADDR_NONE when it has none. */
static int proxy_address(const char *address, long long now, struct in_addr *out)
{
    if (!address[0])
        return ADDR_NONE;
    if (inet_pton(AF_INET, address, out) == 1)
        return ADDR_READY;
    std::lock_guard<std::mutex> hold(resolve.lock);
    if (resolve.when && resolve.name == address && now - resolve.when < RESOLVE_KEEP_MS) {
        *out = resolve.addr;
        return resolve.ok ? ADDR_READY : ADDR_NONE;
    }
    if (!resolve.started) {
        try {
            std::thread(resolver_thread).detach();
            resolve.started = true;
        } catch (...) {
            return ADDR_NONE;
        }
    }
    resolve.wanted = address;
    resolve.work.notify_one();
    return ADDR_WAIT;
}

/* ---- connections ---------------------------------------------------- */

/* Bytes waiting for one side; allocated only while there are any. */
struct Pending {
    char *data = nullptr;
    size_t off = 0, len = 0, cap = 0;
    bool empty() const { return off == len; }
    void clear()
    {
        free(data);
        data = nullptr;
        off = len = cap = 0;
    }
    int append(const char *p, size_t n)
    {
        if (len + n > cap) {
            size_t want = len + n < RELAY_CHUNK ? RELAY_CHUNK : len + n;
            char *grown = (char *)realloc(data, want);
            if (!grown)
                return -1;
            data = grown;
            cap = want;
        }
        memcpy(data + len, p, n);
        len += n;
        return 0;
    }
};

enum RelayState {
    R_HEAD,    /* the first head is coming; no proxy yet */
    R_RESOLVE, /* a whole head: waiting for the proxy's address */
    R_CONNECT, /* connecting to the proxy */
    R_RELAY,   /* both ways */
    R_DRAIN,   /* refused without the proxy: the refusal is out, reading to the close */
};

struct RelayConn {
    int client = -1, proxy = -1;
    uint32_t client_addr = 0, orig_addr = 0; /* network order */
    uint16_t client_port = 0, orig_port = 0; /* network order */
    RelayState state = R_HEAD;
    filter_parser *parser = nullptr;
    Pending up, down; /* for the proxy, for the client */
    bool client_ended = false, proxy_ended = false;
    bool proxy_shut = false;        /* the proxy is to get no more requests */
    const char *refusal = nullptr;  /* owed to the client once the proxy is done */
    char address[256] = "";         /* the proxy's, for the messages */
    uint16_t port = 0;              /* host order */
    uint32_t client_events = 0, proxy_events = 0; /* the interest sets */
    bool client_in_set = false, proxy_in_set = false; /* in the epoll set */
    long long accepted = 0, active = 0; /* monotonic ms */
    long long stalled = 0; /* since when pending bytes made no progress; 0: none pending */
    size_t drained = 0;
    bool waiting = true; /* on the waiting list (no proxy up), else the relayed one */
    RelayConn *prev = nullptr, *next = nullptr;
};

/* Oldest first: waiting by accept, relayed by the last byte moved. */
struct ConnList {
    RelayConn *first = nullptr, *last = nullptr;
    void push(RelayConn *c)
    {
        c->next = nullptr;
        c->prev = last;
        (last ? last->next : first) = c;
        last = c;
    }
    void unlink(RelayConn *c)
    {
        (c->prev ? c->prev->next : first) = c->next;
        (c->next ? c->next->prev : last) = c->prev;
        c->prev = c->next = nullptr;
    }
};

/* epoll data: a connection's address, its low bit set for the proxy side;
 * the listener and the wake-up are below any address */
#define EV_LISTEN 0u
#define EV_WAKE 2u
#define PROXY_SIDE 1u

class RelayLoop
{
  public:
    void run(struct soap *listen);

  private:
    void accept_ready();
    void add(int fd, const struct sockaddr_in *peer);
    bool evict();
    void close_conn(RelayConn *c);
    void free_closed();
    void sweep();
    void step(RelayConn *c);
    void from_client(RelayConn *c);
    void from_proxy(RelayConn *c);
    bool flush(RelayConn *c);
    void start_proxy(RelayConn *c);
    void connected(RelayConn *c);
    void refuse_at_once(RelayConn *c, const char *answer);
    void drain(RelayConn *c);
    void interest(RelayConn *c);
    void set_interest(int fd, uint64_t data, uint32_t want, uint32_t *events, bool *in_set);
    void touch(RelayConn *c);
    bool client_may_read(const RelayConn *c) const;

    static int out(void *arg, const char *data, size_t len)
    {
        return ((RelayConn *)arg)->up.append(data, len);
    }

    struct soap *listen_ = nullptr;
    int ep_ = -1, wake_ = -1, cap_ = RELAY_CONNS_MAX, count_ = 0;
    long long idle_ms_ = RELAY_IDLE_MS;
    bool stop_ = false;
    long long now_ = 0, paused_until_ = 0;
    ConnList waiting_, relayed_;
    RelayConn *closed_ = nullptr;
    char chunk_[RELAY_CHUNK];
};

/* max, or a sixteenth of the descriptors the process may have if fewer
 * (at least 16): each relayed connection holds two */
static int relay_cap(void)
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur / 16 >= (rlim_t)RELAY_CONNS_MAX)
        return RELAY_CONNS_MAX;
    return files.rlim_cur / 16 < 16 ? 16 : (int)(files.rlim_cur / 16);
}

void RelayLoop::touch(RelayConn *c)
{
    c->active = now_;
    if (!c->waiting && relayed_.last != c) {
        relayed_.unlink(c);
        relayed_.push(c);
    }
}

void RelayLoop::close_conn(RelayConn *c)
{
    if (c->client < 0)
        return;
    (c->waiting ? waiting_ : relayed_).unlink(c);
    /* out of the epoll set first: a child forked meanwhile may hold a copy
     * of a descriptor, and a close alone would leave it there */
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->client, NULL);
    close(c->client);
    c->client = -1;
    if (c->proxy >= 0) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, c->proxy, NULL);
        close(c->proxy);
        c->proxy = -1;
    }
    filter_parser_free(c->parser);
    c->parser = nullptr;
    c->up.clear();
    c->down.clear();
    c->next = closed_;
    closed_ = c;
    count_--;
    held.fetch_sub(1, std::memory_order_relaxed);
}

void RelayLoop::free_closed()
{
    while (closed_) {
        RelayConn *c = closed_;
        closed_ = c->next;
        delete c;
    }
}

/* Makes room for one more: the oldest connection without its proxy, else
 * the relayed one idle the longest.  False when there is none. */
bool RelayLoop::evict()
{
    RelayConn *c = waiting_.first ? waiting_.first : relayed_.first;
    if (!c)
        return false;
    close_conn(c);
    return true;
}

bool RelayLoop::client_may_read(const RelayConn *c) const
{
    if (c->client_ended || !c->up.empty())
        return false;
    return c->state == R_HEAD || c->state == R_RELAY;
}

/* One side's interest set: what the loop waits for on fd (level-triggered).
 * A side with nothing to wait for leaves the epoll set, as its end or an
 * error would be reported again and again while it waits for the other
 * side; it comes back once there is. */
void RelayLoop::set_interest(int fd, uint64_t data, uint32_t want, uint32_t *events, bool *in_set)
{
    struct epoll_event ev;
    ev.events = want;
    ev.data.u64 = data;
    if (!want) {
        if (*in_set && epoll_ctl(ep_, EPOLL_CTL_DEL, fd, NULL) == 0)
            *in_set = false;
    } else if (!*in_set) {
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0)
            *in_set = true;
    } else if (want != *events) {
        epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    }
    *events = want;
}

/* Sets each side's interest to what the connection can take now. */
void RelayLoop::interest(RelayConn *c)
{
    if (c->client < 0)
        return;
    uint32_t want = 0;
    if (c->state == R_DRAIN || client_may_read(c))
        want |= EPOLLIN | EPOLLRDHUP;
    if (!c->down.empty())
        want |= EPOLLOUT;
    set_interest(c->client, (uint64_t)(uintptr_t)c, want, &c->client_events, &c->client_in_set);
    if (c->proxy < 0)
        return;
    want = 0;
    if (c->state == R_CONNECT || !c->up.empty())
        want |= EPOLLOUT;
    if (c->state == R_RELAY && c->down.empty())
        want |= EPOLLIN;
    set_interest(c->proxy, (uint64_t)(uintptr_t)c | PROXY_SIDE, want, &c->proxy_events,
                 &c->proxy_in_set);
}

void RelayLoop::add(int fd, const struct sockaddr_in *peer)
{
    if (count_ >= cap_ && !evict()) {
        close(fd);
        return;
    }
    RelayConn *c = new (std::nothrow) RelayConn();
    if (!c) {
        close(fd);
        return;
    }
    c->client = fd;
    c->client_addr = peer->sin_addr.s_addr;
    c->client_port = peer->sin_port;
    c->accepted = c->active = now_;
    uint32_t orig_addr = 0, orig_port = 0;
    kiv_orig_dest_func lookup = kiv_lib.lookup_orig_dest;
    /* without the original destination no request can be made absolute,
     * and the proxy must not see it */
    if (!lookup || lookup(c->client_addr, c->client_port, &orig_addr, &orig_port) != 0) {
        close(fd);
        delete c;
        return;
    }
    c->orig_addr = orig_addr;
    c->orig_port = (uint16_t)(orig_port & 0xFFFF);
    set_interest(fd, (uint64_t)(uintptr_t)c, EPOLLIN | EPOLLRDHUP, &c->client_events,
                 &c->client_in_set);
    if (!c->client_in_set) {
        close(fd);
        delete c;
        return;
    }
    waiting_.push(c);
    count_++;
    held.fetch_add(1, std::memory_order_relaxed);
}

/* Errors after which the listening socket itself is unusable. */
static int listener_gone(int err)
{
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

void RelayLoop::accept_ready()
{
    for (int i = 0; i < 16; i++) {
        struct sockaddr_in peer;
        socklen_t len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int fd =
            accept4(listen_->master, (struct sockaddr *)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            add(fd, &peer);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
        if (listener_gone(err)) {
            stop_ = true;
            return;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            /* a new client before an old one; with none, wait for closes */
            if (evict())
                continue;
            epoll_ctl(ep_, EPOLL_CTL_DEL, listen_->master, NULL);
            paused_until_ = now_ + TICK_MS;
            return;
        }
        /* an aborted connection or the like: only that one is lost */
    }
}

/* The parser refused the first head and nothing is for the proxy: the
 * refusal, then a drain to the client's close. */
void RelayLoop::refuse_at_once(RelayConn *c, const char *answer)
{
    c->state = R_DRAIN;
    c->client_ended = true;
    if (answer && c->down.append(answer, strlen(answer))) {
        close_conn(c);
        return;
    }
    c->active = now_;
}

void RelayLoop::from_client(RelayConn *c)
{
    ssize_t n = recv(c->client, chunk_, sizeof(chunk_), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        /* a client that has ended is not waited for any more, and its
         * half-close is not passed on: a proxy may take it for the end of
         * the connection before it has answered */
        c->client_ended = true;
        if (n < 0 || c->state != R_RELAY)
            close_conn(c); /* no whole head: nothing for the proxy */
        return;
    }
    touch(c);
    if (!c->parser &&
        !(c->parser = filter_parser_new(c->orig_addr, c->orig_port, out, c))) {
        kivsoap_message_limited(&memory_texts, "Memory low!!! Couldn't allocate memory for proxy connection");
        close_conn(c);
        return;
    }
    int err = filter_parser_feed(c->parser, chunk_, (size_t)n);
    if (err == FILTER_SEND_FAILED || err == FILTER_BAD_BODY) {
        close_conn(c);
        return;
    }
    if (err != FILTER_OK) {
        if (c->state == R_HEAD && c->up.empty()) {
            refuse_at_once(c, filter_error_answer(err));
            return;
        }
        /* a refused request: the answers to the requests before it come
         * first (the proxy, told that no more requests follow, finishes
         * them), then the refusal, then the close */
        c->refusal = filter_error_answer(err);
        c->client_ended = true;
        c->proxy_shut = true;
    }
    if (c->state == R_HEAD && !c->up.empty())
        start_proxy(c); /* a whole head: now the proxy */
}

void RelayLoop::start_proxy(RelayConn *c)
{
    kivsoap_web_proxy(c->address, sizeof(c->address), &c->port);
    struct in_addr addr;
    int got = c->port ? proxy_address(c->address, now_, &addr) : ADDR_NONE;
    if (got == ADDR_WAIT) {
        c->state = R_RESOLVE;
        return;
    }
    int fd = -1;
    if (got == ADDR_READY)
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(c->port);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 || errno == EINPROGRESS) {
            set_interest(fd, (uint64_t)(uintptr_t)c | PROXY_SIDE, EPOLLOUT, &c->proxy_events,
                         &c->proxy_in_set);
            if (c->proxy_in_set) {
                c->proxy = fd;
                c->state = R_CONNECT;
                c->active = now_;
                return;
            }
        }
        close(fd);
    }
    kivsoap_message_limited(&connect_texts, "Couldn't connect to web filtering proxy server: %s, %d", c->address,
            (int)c->port);
    close_conn(c);
}

void RelayLoop::connected(RelayConn *c)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c->proxy, SOL_SOCKET, SO_ERROR, &err, &len) || err) {
        kivsoap_message_limited(&connect_texts, "Couldn't connect to web filtering proxy server: %s, %d",
                c->address, (int)c->port);
        close_conn(c);
        return;
    }
    c->state = R_RELAY;
    waiting_.unlink(c);
    c->waiting = false;
    relayed_.push(c);
    touch(c);
}

void RelayLoop::from_proxy(RelayConn *c)
{
    ssize_t n = recv(c->proxy, chunk_, sizeof(chunk_), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0) {
        close_conn(c);
        return;
    }
    touch(c);
    if (n == 0) {
        /* its descriptor is of no more use (and would report its end
         * again and again) */
        c->proxy_ended = true;
        epoll_ctl(ep_, EPOLL_CTL_DEL, c->proxy, NULL);
        c->proxy_in_set = false;
        close(c->proxy);
        c->proxy = -1;
        if (c->refusal && c->down.append(c->refusal, strlen(c->refusal))) {
            close_conn(c);
            return;
        }
        c->refusal = nullptr;
        return;
    }
    if (c->down.append(chunk_, (size_t)n))
        close_conn(c);
}

/* Sends what waits for either side; false when the connection ended. */
bool RelayLoop::flush(RelayConn *c)
{
    if (c->state == R_RELAY && c->proxy < 0 && !c->up.empty()) {
        close_conn(c); /* requests after the proxy has ended: nowhere to go */
        return false;
    }
    struct {
        Pending *p;
        int fd;
    } sides[] = {{&c->up, c->state == R_RELAY ? c->proxy : -1}, {&c->down, c->client}};
    bool progressed = false;
    for (auto &s : sides) {
        if (s.fd < 0 || s.p->empty())
            continue;
        while (!s.p->empty()) {
            ssize_t n = send(s.fd, s.p->data + s.p->off, s.p->len - s.p->off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                close_conn(c);
                return false;
            }
            s.p->off += (size_t)n;
            progressed = true;
        }
        if (s.p->empty())
            s.p->clear();
    }
    if (progressed)
        touch(c);
    bool pending = !c->up.empty() || !c->down.empty();
    c->stalled = !pending ? 0 : progressed || !c->stalled ? now_ : c->stalled;
    if (c->proxy_shut && c->up.empty() && c->state == R_RELAY) {
        if (c->proxy >= 0)
            shutdown(c->proxy, SHUT_WR); /* no more requests: it finishes the ones it has */
        c->proxy_shut = false;
    }
    if (!c->down.empty())
        return true;
    if (c->state == R_DRAIN && !c->drained) {
        shutdown(c->client, SHUT_WR);
        c->drained = 1;
    } else if (c->state == R_RELAY && c->proxy_ended) {
        shutdown(c->client, SHUT_WR);
        if (c->client_ended) {
            close_conn(c);
            return false;
        }
    }
    return true;
}

void RelayLoop::drain(RelayConn *c)
{
    ssize_t n = recv(c->client, chunk_, sizeof(chunk_), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n > 0 && (c->drained += (size_t)n) < DRAIN_MAX)
        return;
    close_conn(c); /* the client closed, or sent too much: the refusal is safe */
}

void RelayLoop::step(RelayConn *c)
{
    if (c->client >= 0)
        flush(c);
    if (c->client >= 0)
        interest(c);
}

/* Closes what has outlived its time-out. */
void RelayLoop::sweep()
{
    for (ConnList *list : {&waiting_, &relayed_}) {
        for (RelayConn *c = list->first, *next; c; c = next) {
            next = c->next;
            bool late = false;
            switch (c->state) {
            case R_HEAD:
                late = now_ - c->active >= RELAY_HEAD_IDLE_MS ||
                       now_ - c->accepted >= RELAY_HEAD_DEADLINE_MS;
                break;
            case R_RESOLVE:
            case R_CONNECT:
                if (now_ - c->active >= PROXY_CONNECT_MS) {
                    kivsoap_message_limited(&connect_texts,
                            "Couldn't connect to web filtering proxy server: %s, %d", c->address,
                            (int)c->port);
                    late = true;
                }
                break;
            case R_RELAY:
                if (c->stalled && now_ - c->stalled >= RELAY_SEND_MS) {
                    late = true;
                } else if (now_ - c->active >= idle_ms_) {
                    kivsoap_message_limited(&idle_texts, "Web proxy operation timed out. ThreadID: %d",
                            (int)gettid());
                    late = true;
                }
                break;
            case R_DRAIN:
                late = now_ - c->active >= DRAIN_MS;
                break;
            }
            if (late)
                close_conn(c);
        }
    }
}

void RelayLoop::run(struct soap *listen)
{
    /* a client gone before its answer is written must not end the process */
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, NULL);
    listen_ = listen;
    cap_ = relay_cap();
    idle_ms_ = idle_ms.load();
    now_ = now_ms();
    int flags = fcntl(listen->master, F_GETFL);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = EV_LISTEN;
    if (flags < 0 || fcntl(listen->master, F_SETFL, flags | O_NONBLOCK) < 0 || ep_ < 0 ||
        wake_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, listen->master, &ev))
        stop_ = true;
    ev.data.u64 = EV_WAKE;
    if (!stop_ && epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev))
        stop_ = true;
    if (!stop_) {
        std::lock_guard<std::mutex> hold(resolve.lock);
        resolve.wake = wake_;
    }
    long long next_tick = now_ + TICK_MS;
    struct epoll_event events[128];
    while (!stop_ && kiv_ready()) {
        int n = epoll_wait(ep_, events, 128, TICK_MS);
        now_ = now_ms();
        for (int i = 0; i < n && !stop_; i++) {
            uint64_t d = events[i].data.u64;
            if (d == EV_LISTEN) {
                accept_ready();
                continue;
            }
            if (d == EV_WAKE) {
                uint64_t count;
                if (read(wake_, &count, sizeof(count)) < 0) {
                    /* counted again at the next write */
                }
                /* the resolver answered: every connection waiting for it */
                for (RelayConn *c = waiting_.first, *next; c; c = next) {
                    next = c->next;
                    if (c->state == R_RESOLVE) {
                        start_proxy(c);
                        if (c->client >= 0)
                            interest(c);
                    }
                }
                continue;
            }
            RelayConn *c = (RelayConn *)(uintptr_t)(d & ~(uint64_t)PROXY_SIDE);
            if (c->client < 0)
                continue; /* closed in this pass */
            uint32_t e = events[i].events;
            if (d & PROXY_SIDE) {
                if (c->state == R_CONNECT && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                    connected(c);
                else if (c->state == R_RELAY && (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) &&
                         !c->proxy_ended && c->down.empty())
                    from_proxy(c);
            } else if (c->state == R_DRAIN && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                drain(c);
            } else if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && client_may_read(c)) {
                from_client(c);
            } else if (e & (EPOLLERR | EPOLLHUP)) {
                close_conn(c);
            }
            if (c->client >= 0)
                step(c);
        }
        free_closed();
        if (now_ >= next_tick) {
            sweep();
            free_closed();
            if (paused_until_ && now_ >= paused_until_) {
                paused_until_ = 0;
                ev.events = EPOLLIN;
                ev.data.u64 = EV_LISTEN;
                epoll_ctl(ep_, EPOLL_CTL_ADD, listen->master, &ev);
            }
            next_tick = now_ + TICK_MS;
        }
    }
    {
        std::lock_guard<std::mutex> hold(resolve.lock);
        if (resolve.wake == wake_)
            resolve.wake = -1;
    }
    for (ConnList *list : {&waiting_, &relayed_})
        while (list->first)
            close_conn(list->first);
    free_closed();
    if (wake_ >= 0)
        close(wake_);
    if (ep_ >= 0)
        close(ep_);
}

void filter_accept_loop(void)
{
    loop_running.store(1);
    RelayLoop *loop = new (std::nothrow) RelayLoop();
    if (loop)
        loop->run(&kiv_lib.filter); /* only a listening socket that can no longer accept ends it */
    delete loop;
    loop_running.store(0);
    kiv_lib.restart_filter.store(1);
}

int filter_stop(void)
{
    if (!(kiv_lib.set_up & KIV_CTX_FILTER))
        return 0;
    shutdown(kiv_lib.filter.master, SHUT_RDWR);
    for (int i = 0; i < 300; i++) {
        if (!loop_running.load() && kiv_lib.restart_filter.load())
            return 0;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return -1;
}
