/*
 * Web-filter relay of the redirect role.  The driver turns the port 80
 * connections of a web-filtered session to the web-filter port and
 * remembers where each was going; here each such connection is relayed to
 * the web filtering proxy, its requests rewritten by the parser
 * (filter_parser.cc) and the proxy's answers passed back unchanged.
 *
 * kiv_soap_srv_main starts the accept loop on a thread of its own, which
 * serves every connection in one loop of the connection engine (engine.h),
 * its client's socket the connection's descriptor and its proxy's the
 * second one; nothing blocks it.  A connection (RelayState; deadlines: due):
 *   1. is asked of the host once, at its accept, for its original
 *      destination; when the host does not know it, it is closed;
 *   2. sends its first request head, which the parser takes in; a head
 *      that the parser refuses is answered at once;
 *   3. only then gets its connection to the proxy (the address and port
 *      that kiv_set_proxy set last; a name is resolved on the resolver
 *      thread, filter_resolve.cc);
 *   4. moves bytes both ways until both sides have ended or one fails.
 * At most one buffer of the client's bytes waits for the proxy, and one of
 * the proxy's for the client: a side is read only once what it sent before
 * has gone on.  A request that the parser refuses later gets its error
 * answer once the proxy has answered the ones before it, then the close.
 * Past its cap, or short of descriptors, the relay evicts by its own order
 * (evict), not by the engine's rule.
 *
 * Threads: the loop's own and the resolver.  The loop shares with others
 * only the proxy address (under its lock in standin.cc), the host
 * callbacks, the resolver's slot (filter_resolve.cc) and the engine's
 * count of connections held (an atomic).  Messages that clients can cause
 * at will go through a limiter of one a second for each kind.
 */
#include "kivsoap/filter.h"
#include "kivsoap/engine.h"
#include "kivsoap/filter_resolve.h"
#include "kivsoap/lib.h"
#include "kivsoap/sources.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#define RELAY_HEAD_IDLE_MS 3000
#define RELAY_HEAD_DEADLINE_MS 10000
#define RELAY_IDLE_MS 120000
#define PROXY_CONNECT_MS 30000
#define RELAY_SEND_MS 30000
/* bytes read from a side at once */
#define RELAY_CHUNK 16384
#define RELAY_CONNS_MAX 4096
/* how long the loop waits at most (for the library's end), ms */
#define TICK_MS 100

/* the relay's connections and their addresses' counts, from the accept */
static SourceCounts relay_sources;
static EngServer relay_server;
static KivTextLimit connect_texts, idle_texts, memory_texts;
/* the tests' clock (null: the real one) */
static EngTestClock *test_clock;

int filter_relays_running(void)
{
    return relay_server.held.load();
}

void filter_test_clock(EngTestClock *clock)
{
    test_clock = clock;
}

/* ---- connections ---------------------------------------------------- */

/* Bytes waiting for one side; allocated only while there are any. */
struct Pending {
    std::string data;
    size_t off = 0; /* sent of data */
    bool empty() const { return off == data.size(); }
    void clear()
    {
        std::string().swap(data);
        off = 0;
    }
    int append(const char *p, size_t n)
    {
        try {
            data.append(p, n);
        } catch (...) {
            return -1; /* no memory */
        }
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
    EngConn ec;             /* fd: the client's; peer: the proxy's; state: a RelayState */
    uint32_t orig_addr = 0; /* where the client was going, network order */
    uint16_t orig_port = 0;
    filter_parser *parser = nullptr;
    Pending up, down; /* for the proxy, for the client */
    bool client_ended = false, proxy_ended = false;
    bool proxy_shut = false;       /* the proxy is to get no more requests */
    const char *refusal = nullptr; /* owed to the client once the proxy is done */
    char address[256] = "";        /* the proxy's, for the messages */
    uint16_t port = 0;             /* host order */
    long long active = 0;          /* the last byte moved, ms */
    long long stalled = 0;         /* since when pending bytes made no progress; 0: none pending */
    size_t drained = 0;
};

/* what a side sent, read into (the loop's thread alone) */
static char chunk[RELAY_CHUNK];

static RelayConn *conn_of(EngConn *c)
{
    return (RelayConn *)c->user;
}

static void release(Engine *, EngConn *ec)
{
    RelayConn *c = conn_of(ec);
    filter_parser_free(c->parser);
    delete c;
}

/* Makes room for one more: the oldest connection without its proxy up
 * (still in its first head, or connecting), else the relayed one idle the
 * longest, whatever their age, so that a flood of silent or half-sent
 * heads costs the proxy nothing and cannot keep a client out.  False when
 * there is none. */
static bool evict(Engine *e)
{
    EngConn *pick = nullptr;
    for (EngConn *c = e->live.oldest; c; c = c->next) {
        if (c->state != R_RELAY) {
            pick = c;
            break;
        }
        if (!pick || conn_of(c)->active < conn_of(pick)->active)
            pick = c;
    }
    if (pick)
        eng_conn_close(e, pick);
    return pick != nullptr;
}

/* When c is late by its state, ms on the loop's clock. */
static long long due(RelayConn *c)
{
    switch (c->ec.state) {
    case R_HEAD: {
        long long idle = c->active + RELAY_HEAD_IDLE_MS;
        long long whole = c->ec.accepted + RELAY_HEAD_DEADLINE_MS;
        return idle < whole ? idle : whole;
    }
    case R_RESOLVE:
    case R_CONNECT:
        return c->active + PROXY_CONNECT_MS;
    case R_RELAY: {
        long long idle = c->active + RELAY_IDLE_MS;
        long long stall = c->stalled ? c->stalled + RELAY_SEND_MS : idle;
        return stall < idle ? stall : idle;
    }
    default:
        return c->active + ENG_DRAIN_MS; /* after a refusal without the proxy */
    }
}

/* c's deadline, once it may have come nearer (a byte moving only puts it
 * off: late() then sets it again). */
static void arm(Engine *e, RelayConn *c)
{
    long long when = due(c);
    if (c->ec.fd >= 0 && (!eng_timer_armed(&c->ec.deadline) || when < c->ec.deadline.when))
        eng_timer_set(e, &c->ec.deadline, when);
}

static void connect_failed(RelayConn *c)
{
    kivsoap_message_limited(&connect_texts,
                            "Couldn't connect to web filtering proxy server: %s, %d", c->address,
                            (int)c->port);
}

/* c's deadline came: closed if it is late by now, else set again. */
static void late(Engine *e, EngConn *ec)
{
    RelayConn *c = conn_of(ec);
    long long when = due(c);
    if (when > e->now) {
        eng_timer_set(e, &ec->deadline, when);
        return;
    }
    if (ec->state == R_RESOLVE || ec->state == R_CONNECT)
        connect_failed(c);
    else if (ec->state == R_RELAY && !(c->stalled && e->now - c->stalled >= RELAY_SEND_MS))
        kivsoap_message_limited(&idle_texts, "Web proxy operation timed out. ThreadID: %d",
                                (int)gettid());
    eng_conn_close(e, ec);
}

static bool client_may_read(const RelayConn *c)
{
    if (c->client_ended || !c->up.empty())
        return false;
    return c->ec.state == R_HEAD || c->ec.state == R_RELAY;
}

/* Sets each side's interest (level-triggered) to what the connection can
 * take now; a side with nothing to wait for leaves the epoll set, as its
 * end or an error would be reported again and again while it waits for the
 * other side. */
static void interest(Engine *e, RelayConn *c)
{
    if (c->ec.fd < 0)
        return;
    uint32_t want = 0;
    if (c->ec.state == R_DRAIN || client_may_read(c))
        want |= EPOLLIN | EPOLLRDHUP;
    if (!c->down.empty())
        want |= EPOLLOUT;
    eng_conn_watch(e, &c->ec, false, want);
    if (c->ec.peer < 0)
        return;
    want = 0;
    if (c->ec.state == R_CONNECT || !c->up.empty())
        want |= EPOLLOUT;
    if (c->ec.state == R_RELAY && c->down.empty())
        want |= EPOLLIN;
    eng_conn_watch(e, &c->ec, true, want);
}

static void add(Engine *e, int fd, const struct sockaddr_in *peer)
{
    if (relay_server.held.load() >= relay_server.cap && !evict(e)) {
        close(fd);
        return;
    }
    RelayConn *c = new (std::nothrow) RelayConn();
    uint32_t orig_port = 0;
    kiv_orig_dest_func lookup = kiv_lib.lookup_orig_dest;
    /* without the original destination no request can be made absolute,
     * and the proxy must not see it */
    if (!c || !lookup ||
        lookup(peer->sin_addr.s_addr, peer->sin_port, &c->orig_addr, &orig_port) != 0 ||
        eng_conn_add(e, &c->ec, fd, ntohl(peer->sin_addr.s_addr), EPOLLIN | EPOLLRDHUP)) {
        close(fd);
        delete c;
        return;
    }
    c->ec.user = c;
    c->orig_port = (uint16_t)(orig_port & 0xFFFF);
    c->ec.state = R_HEAD;
    c->active = e->now;
    arm(e, c);
}

static void accept_ready(Engine *e)
{
    for (int i = 0; i < 16; i++) {
        struct sockaddr_storage peer;
        int fd = eng_accept(e, &peer);
        if (fd == ENG_ACCEPT_NONE)
            return;
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            add(e, fd, (const struct sockaddr_in *)&peer);
        }
    }
}

static int to_proxy(void *arg, const char *data, size_t len)
{
    return ((RelayConn *)arg)->up.append(data, len);
}

static void start_proxy(Engine *e, RelayConn *c);

static void from_client(Engine *e, RelayConn *c)
{
    ssize_t n = recv(c->ec.fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        /* a client that has ended is not waited for any more, and its
         * half-close is not passed on: a proxy may take it for the end of
         * the connection before it has answered */
        c->client_ended = true;
        if (n < 0 || c->ec.state != R_RELAY)
            eng_conn_close(e, &c->ec); /* no whole head: nothing for the proxy */
        return;
    }
    c->active = e->now;
    if (!c->parser && !(c->parser = filter_parser_new(c->orig_addr, c->orig_port, to_proxy, c))) {
        kivsoap_message_limited(&memory_texts,
                                "Memory low!!! Couldn't allocate memory for proxy connection");
        eng_conn_close(e, &c->ec);
        return;
    }
    int err = filter_parser_feed(c->parser, chunk, (size_t)n);
    if (err == FILTER_SEND_FAILED || err == FILTER_BAD_BODY) {
        eng_conn_close(e, &c->ec);
        return;
    }
    if (err != FILTER_OK) {
        const char *answer = filter_error_answer(err);
        c->client_ended = true;
        if (c->ec.state == R_HEAD && c->up.empty()) {
            /* the first head, nothing for the proxy: the refusal, then a
             * drain to the client's close */
            c->ec.state = R_DRAIN;
            c->active = e->now;
            if (answer && c->down.append(answer, strlen(answer)))
                eng_conn_close(e, &c->ec);
            return;
        }
        /* a refused request: the answers to the requests before it come
         * first (the proxy, told that no more requests follow, finishes
         * them), then the refusal, then the close */
        c->refusal = answer;
        c->proxy_shut = true;
    }
    if (c->ec.state == R_HEAD && !c->up.empty())
        start_proxy(e, c); /* a whole head: now the proxy */
}

static void start_proxy(Engine *e, RelayConn *c)
{
    kivsoap_web_proxy(c->address, sizeof(c->address), &c->port);
    struct in_addr addr;
    int got = c->port ? filter_proxy_address(c->address, e->now, &addr) : FILTER_ADDR_NONE;
    if (got == FILTER_ADDR_WAIT) {
        c->ec.state = R_RESOLVE;
        return;
    }
    int fd = -1;
    if (got == FILTER_ADDR_READY)
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(c->port);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        eng_peer_set(&c->ec, fd);
        if ((connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 || errno == EINPROGRESS) &&
            eng_conn_watch(e, &c->ec, true, EPOLLOUT) == 0) {
            c->ec.state = R_CONNECT;
            c->active = e->now;
            return;
        }
        eng_peer_close(e, &c->ec);
    }
    connect_failed(c);
    eng_conn_close(e, &c->ec);
}

static void connected(Engine *e, RelayConn *c)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(c->ec.peer, SOL_SOCKET, SO_ERROR, &err, &len) || err) {
        connect_failed(c);
        eng_conn_close(e, &c->ec);
        return;
    }
    c->ec.state = R_RELAY;
    c->active = e->now;
}

static void from_proxy(Engine *e, RelayConn *c)
{
    ssize_t n = recv(c->ec.peer, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0) {
        eng_conn_close(e, &c->ec);
        return;
    }
    c->active = e->now;
    if (n == 0) {
        /* its descriptor is of no more use (and would report its end
         * again and again) */
        c->proxy_ended = true;
        eng_peer_close(e, &c->ec);
        if (c->refusal && c->down.append(c->refusal, strlen(c->refusal)))
            eng_conn_close(e, &c->ec);
        c->refusal = nullptr;
        return;
    }
    if (c->down.append(chunk, (size_t)n))
        eng_conn_close(e, &c->ec);
}

/* Sends what waits on one side (fd): false when the connection ended. */
static bool send_side(Engine *e, RelayConn *c, Pending *p, int fd, bool *progressed)
{
    if (fd < 0 || p->empty())
        return true;
    while (!p->empty()) {
        ssize_t n = send(fd, p->data.data() + p->off, p->data.size() - p->off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            eng_conn_close(e, &c->ec);
            return false;
        }
        p->off += (size_t)n;
        *progressed = true;
    }
    if (p->empty())
        p->clear();
    return true;
}

/* Sends what waits for either side, then ends what is done. */
static void flush(Engine *e, RelayConn *c)
{
    int state = c->ec.state;
    if (state == R_RELAY && c->ec.peer < 0 && !c->up.empty()) {
        eng_conn_close(e, &c->ec); /* requests after the proxy has ended: nowhere to go */
        return;
    }
    bool progressed = false;
    if (!send_side(e, c, &c->up, state == R_RELAY ? c->ec.peer : -1, &progressed) ||
        !send_side(e, c, &c->down, c->ec.fd, &progressed))
        return;
    if (progressed)
        c->active = e->now;
    bool pending = !c->up.empty() || !c->down.empty();
    c->stalled = !pending ? 0 : progressed || !c->stalled ? e->now : c->stalled;
    if (c->proxy_shut && c->up.empty() && state == R_RELAY) {
        if (c->ec.peer >= 0)
            shutdown(c->ec.peer, SHUT_WR); /* no more requests: it finishes the ones it has */
        c->proxy_shut = false;
    }
    if (!c->down.empty())
        return;
    if (state == R_DRAIN && !c->drained) {
        shutdown(c->ec.fd, SHUT_WR);
        c->drained = 1;
    } else if (state == R_RELAY && c->proxy_ended) {
        shutdown(c->ec.fd, SHUT_WR);
        if (c->client_ended)
            eng_conn_close(e, &c->ec);
    }
}

/* After an event of c: what waits is sent, the interest and the deadline
 * follow what c can take now. */
static void step(Engine *e, RelayConn *c)
{
    if (c->ec.fd >= 0)
        flush(e, c);
    interest(e, c); /* both leave a closed one be */
    arm(e, c);
}

static void client_ready(Engine *e, EngConn *ec, uint32_t events)
{
    if (!ec) {
        accept_ready(e);
        return;
    }
    RelayConn *c = conn_of(ec);
    bool in = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (in && ec->state == R_DRAIN) {
        if (eng_drain_read(ec, &c->drained))
            eng_conn_close(e, ec); /* the client closed, or sent too much: the refusal is safe */
    } else if (in && client_may_read(c)) {
        from_client(e, c);
    } else if (events & (EPOLLERR | EPOLLHUP)) {
        eng_conn_close(e, &c->ec);
    }
    step(e, c);
}

static void proxy_ready(Engine *e, EngConn *ec, uint32_t events)
{
    RelayConn *c = conn_of(ec);
    if (ec->state == R_CONNECT && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        connected(e, c);
    else if (ec->state == R_RELAY && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) &&
             !c->proxy_ended && c->down.empty())
        from_proxy(e, c);
    step(e, c);
}

/* The loop's wake (the resolver answered, or a test moved the clock): those
 * waiting for the proxy's address ask for it again. */
static void resolved(Engine *e)
{
    for (EngConn *c = e->live.oldest, *next; c; c = next) {
        next = c->next;
        if (c->state == R_RESOLVE) {
            start_proxy(e, conn_of(c));
            step(e, conn_of(c));
        }
    }
}

void filter_accept_loop(void)
{
    eng_block_sigpipe();
    Engine loop, *e = &loop;
    EngOps ops = {};
    ops.ready = client_ready;
    ops.peer_ready = proxy_ready;
    ops.late = late;
    ops.release = release;
    ops.make_room = evict;
    ops.woken = resolved;
    relay_server.cap = eng_fd_cap(RELAY_CONNS_MAX, 16); /* each relayed connection holds two */
    relay_server.sources = &relay_sources;
    if (!eng_init(e, test_clock ? eng_test_clock(test_clock) : eng_real_clock(), &relay_server,
                  ops)) {
        eng_listen(e, kiv_lib.filter.master, EPOLLIN);
        filter_resolver_loop(e);
        /* only a listening socket that can no longer accept ends it */
        while (!e->listen_lost && kiv_ready())
            eng_turn(e, TICK_MS);
        filter_resolver_loop(nullptr);
        eng_end(e);
    }
    /* the loop has ended: kiv_soap_srv_main may start it again, filter_stop returns */
    kiv_lib.restart_filter.store(1);
}

int filter_stop(void)
{
    if (!(kiv_lib.set_up & KIV_CTX_FILTER))
        return 0;
    shutdown(kiv_lib.filter.master, SHUT_RDWR);
    for (int i = 0; i < 300; i++) {
        if (kiv_lib.restart_filter.load())
            return 0;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return -1;
}
