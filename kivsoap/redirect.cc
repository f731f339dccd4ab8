/*
 * Captive-portal redirect web servers of the redirect role: a client
 * without a session whose web request the driver turned to the gateway's
 * redirect ports gets "HTTP/1.0 302 Found" with a Location on the
 * redirection site carrying the gateway's GUID and the client's MAC, IP and
 * requested URL.
 *
 * kiv_soap_srv_main starts the two accept loops (plain and TLS), each on a
 * thread of its own.  Each loop serves its connections on a fixed set of
 * threads running event loops (see "serving" below): the TLS handshake, the
 * head, the answer and the drain never block a thread, so a connection that
 * stalls or fails anywhere, handshake included, costs only its own slot and
 * never ends a loop.
 *
 * These ports are open to clients without a session, so they never run the
 * runtime's request parsing and dispatch (which would serve a POSTed
 * protocol request): the request head is read here, bounded in size and
 * time, a GET is answered with the redirect and anything else with an
 * error.  Every query value is percent-encoded, so neither the request
 * target nor the Host header can add keys or header lines to the answer.
 *
 * Locking: site_lock guards the redirection-site buffer, so that each answer
 * carries one whole site while kiv_set_redir_site replaces it.  The GUID is
 * written only by kiv_soap_init and only read here.  The host's MAC lookup
 * is called on the serving threads, several at once.  Each connection
 * belongs to the loop that accepted it; the loops of one server share only
 * its stop flag and its count of open connections (atomics).
 */
#include "kivsoap/redirect.h"
#include "kivsoap/lib.h"
#include "kivsoap/sources.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <thread>
#include <vector>

/* the whole request head must arrive within this many seconds */
#define HEAD_DEADLINE 10
/* after the answer, what the client still sends is read and discarded for
 * up to this long and this many bytes, or until it closes, so that closing
 * does not turn into a reset that loses the answer */
#define DRAIN_MS 500
#define DRAIN_MAX 65536
/* site KIV_REDIRECTION_SITE_MAX, GUID 3*127, MAC 3*31, IP 15, URL 3*255 and
 * the fixed text fit; no more than the connection's buffer holds */
#define ANSWER_SIZE REDIRECT_HEAD_MAX

static std::mutex site_lock;

struct RedirRequest {
    char method[16];
    char target[REDIRECT_HEAD_MAX];
    char host[REDIRECT_HEAD_MAX];
    int has_host;
};

const char *kiv_set_redir_site(const char *site)
{
    if (kivsoap_has_control(site))
        return NULL; /* it would end the Location line: the old site stays */
    std::lock_guard<std::mutex> hold(site_lock);
    snprintf(kiv_lib.redirection_site, sizeof(kiv_lib.redirection_site), "%s", site ? site : "");
    return kiv_lib.redirection_site;
}

static void copy_site(char *out, size_t size)
{
    std::lock_guard<std::mutex> hold(site_lock);
    snprintf(out, size, "%s", kiv_lib.redirection_site);
}

/* Appends s percent-encoded (all but the unreserved characters) at *pos;
 * -1 when it does not fit. */
static int put_encoded(char *out, size_t size, size_t *pos, const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        int plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                    (*p >= '0' && *p <= '9') || *p == '-' || *p == '.' || *p == '_' || *p == '~';
        size_t need = plain ? 1 : 3;
        if (*pos + need >= size)
            return -1;
        if (plain) {
            out[(*pos)++] = (char)*p;
        } else {
            out[(*pos)++] = '%';
            out[(*pos)++] = hex[*p >> 4];
            out[(*pos)++] = hex[*p & 15];
        }
    }
    out[*pos] = '\0';
    return 0;
}

static int put_text(char *out, size_t size, size_t *pos, const char *s)
{
    size_t n = strlen(s);
    if (*pos + n >= size)
        return -1;
    memcpy(out + *pos, s, n + 1);
    *pos += n;
    return 0;
}

/* Appends as much of s as fits (the URL is cut, never refused). */
static void put_cut(char *out, size_t size, size_t *pos, const char *s)
{
    while (*s && *pos + 1 < size)
        out[(*pos)++] = *s++;
    out[*pos] = '\0';
}

/* The answer's text into out; its length, or -1 when it does not fit. */
static int build_answer(char *out, size_t size, const char *site, const char *mac, const char *ip,
                        const char *url)
{
    size_t pos = 0;
    const char *keys[] = {"?GUID=", "&MAC=", "&IP=", "&URL="};
    const char *values[] = {kiv_lib.guid, mac, ip, url};
    out[0] = '\0';
    if (put_text(out, size, &pos, "HTTP/1.0 302 Found\nLocation: ") ||
        put_text(out, size, &pos, site))
        return -1;
    for (int i = 0; i < 4; i++)
        if (put_text(out, size, &pos, keys[i]) || put_encoded(out, size, &pos, values[i]))
            return -1;
    if (put_text(out, size, &pos, "\n\n"))
        return -1;
    return (int)pos;
}

static int send_text(struct soap *ctx, const char *text, size_t len)
{
    return ctx->fsend(ctx, text, len) == SOAP_OK ? 0 : -1;
}

/* 1 when target is in absolute form ("http://host/path", as a client
 * that takes the gateway for a proxy sends it): a scheme, then "://". */
static int absolute_target(const char *target)
{
    const char *p = target;
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')))
        return 0;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
           *p == '+' || *p == '-' || *p == '.')
        p++;
    return strncmp(p, "://", 3) == 0;
}

/* The redirect answer for a client at addr (host order) that asked for
 * path with Host header host (empty: none), into answer; its length, or
 * -1 when it does not fit.  The URL is the scheme of the server, the host
 * and the path; a path in absolute form is the URL as it stands. */
static int redirect_answer(char *answer, size_t size, uint32_t addr, const char *host,
                           const char *path, bool tls)
{
    char mac[32], ip[32], url[REDIRECT_URL_MAX + 1], site[sizeof(kiv_lib.redirection_site)];

    memset(mac, 0, sizeof(mac));
    if (kiv_lib.lookup_mac)
        kiv_lib.lookup_mac(htonl(addr), mac);
    mac[sizeof(mac) - 1] = '\0'; /* whatever the callback left, a text */
    snprintf(ip, sizeof(ip), "%u.%u.%u.%u", (addr >> 24) & 255, (addr >> 16) & 255,
             (addr >> 8) & 255, addr & 255);
    size_t pos = 0;
    url[0] = '\0';
    if (host[0] && !absolute_target(path)) {
        put_cut(url, sizeof(url), &pos, tls ? "https://" : "http://");
        put_cut(url, sizeof(url), &pos, host);
    }
    put_cut(url, sizeof(url), &pos, path);
    copy_site(site, sizeof(site));
    return build_answer(answer, size, site, mac, ip, url);
}

/*
 * The GET hook of both servers' contexts: answers the request whose target
 * is in ctx->path and whose Host header value is in ctx->host (empty: none)
 * with the redirect.  Returns 0 (answered; a failed send only loses the
 * answer).
 */
int redirect_get_handler(struct soap *ctx)
{
    char answer[ANSWER_SIZE];
    int len =
        redirect_answer(answer, sizeof(answer), ctx->ip, ctx->host, ctx->path, ctx->ssl != NULL);
    if (len > 0)
        send_text(ctx, answer, (size_t)len);
    return 0;
}

static int bad_char(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

/* The next line of *p (CR LF or LF ended), NUL-terminated in place. */
static char *next_line(char **p)
{
    char *line = *p;
    if (!line)
        return NULL;
    char *nl = strchr(line, '\n');
    if (nl) {
        *nl = '\0';
        *p = nl + 1;
    } else {
        *p = NULL;
    }
    size_t n = strlen(line);
    if (n && line[n - 1] == '\r')
        line[n - 1] = '\0';
    return line;
}

static int parse_request_line(char *line, RedirRequest *req)
{
    char *sp1 = strchr(line, ' ');
    char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;
    if (!sp1 || !sp2 || sp1 == line || sp2 == sp1 + 1 ||
        (size_t)(sp1 - line) >= sizeof(req->method))
        return -1;
    if (strncmp(sp2 + 1, "HTTP/", 5) || strchr(sp2 + 1, ' '))
        return -1;
    memcpy(req->method, line, (size_t)(sp1 - line));
    req->method[sp1 - line] = '\0';
    *sp2 = '\0';
    for (const char *t = sp1 + 1; *t; t++)
        if (bad_char((unsigned char)*t))
            return -1;
    snprintf(req->target, sizeof(req->target), "%s", sp1 + 1);
    return 0;
}

/* One header line; -1 for a malformed one or a second Host. */
static int parse_header(char *line, RedirRequest *req)
{
    char *colon = strchr(line, ':');
    if (!colon || colon == line)
        return -1;
    if ((size_t)(colon - line) != 4 || strncasecmp(line, "host", 4))
        return 0;
    if (req->has_host)
        return -1;
    char *v = colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t n = strlen(v);
    while (n && (v[n - 1] == ' ' || v[n - 1] == '\t'))
        v[--n] = '\0';
    for (const char *t = v; *t; t++)
        if (bad_char((unsigned char)*t))
            return -1;
    snprintf(req->host, sizeof(req->host), "%s", v);
    req->has_host = 1;
    return 0;
}

static int parse_head(char *head, RedirRequest *req)
{
    memset(req, 0, sizeof(*req));
    char *p = head;
    char *line = next_line(&p);
    if (!line || parse_request_line(line, req))
        return -1;
    while ((line = next_line(&p)) != NULL)
        if (parse_header(line, req))
            return -1;
    return 0;
}

/* ---- serving: event loops -------------------------------------------- */

/*
 * Each redirect server is served by a fixed set of threads, each running an
 * event loop (epoll) over the connections it accepted: the TLS handshake,
 * the read of the head, the send of the answer and the drain all go on
 * without blocking, so a connection that stalls anywhere holds only its own
 * slot (a few hundred bytes, its head buffer once it has sent something,
 * and its TLS state) and never a thread.  All loops of a server wait on its
 * listening socket (woken one at a time), and each keeps the connections it
 * accepted, oldest first, for the time-outs:
 * - handshake and head: the receive time-out of the server's context with
 *   nothing arriving, and HEAD_DEADLINE for the whole head;
 * - the answer: the send time-out with nothing taken;
 * - the drain: DRAIN_MS.
 * A server holds at most CONNS_MAX connections, and no more than a quarter
 * of the process's descriptors (the two servers leave half of them to the
 * rest of the process).  One more, or a new one when descriptors run
 * short, takes the place of one of the loop's connections whatever its age
 * (a flood of young connections must not keep a client out either): the
 * oldest in its drain, else the oldest that has sent nothing, else the
 * oldest whose head or handshake has begun (see evict_oldest); when the
 * loop that accepted it has
 * none, another loop gives up one of its own, and the server holds up to
 * an eighth more for that moment; past that it is refused.  So a flood of
 * idle connections, or of clients that never read their answer, cannot
 * keep a client out.  A client address has at most HANDSHAKES_PER_SOURCE
 * handshakes under way in a server (the others' hellos wait in the kernel,
 * tried again at each tick), so a flood of hellos that never finish costs
 * the TLS state of that many, not of one per connection; and the first
 * loop gives the memory of a flood that has ended back to the system.
 */

/* serving threads of one redirect server: one per CPU, at most this many */
#define LOOP_THREADS_MAX 16
/* connections that one redirect server holds at once */
#define CONNS_MAX 8192
/* how often each loop checks its time-outs, ms */
#define TICK_MS 100
/* TLS handshakes under way (state made, not yet ended) of one client
 * address in one server: a further whole hello of that address waits, its
 * bytes in the kernel and no TLS state made, until one of them ends */
#define HANDSHAKES_PER_SOURCE 16
/* connections gone (from the most held, to under half) after which the
 * first loop gives their memory back to the system */
#define TRIM_AFTER_CLOSES 1000
/* connections accepted per wake-up: one, so that the loops share the
 * listening socket without queueing on its lock */
#define ACCEPT_BATCH 1

enum ConnState { CONN_HANDSHAKE, CONN_HEAD, CONN_SEND, CONN_DRAIN };

/* why a connection is closed (counted for those without their answer) */
enum CloseWhy {
    CLOSE_OTHER,
    CLOSE_EVICT_NEW,
    CLOSE_EVICT_ACCEPT,
    CLOSE_EVICT_ACCEPT_BEGUN,
    CLOSE_EVICT_WANTED,
    CLOSE_EVICT_SHORT,
    CLOSE_IDLE,
    CLOSE_HEAD_DEADLINE,
    CLOSE_SEND_DEADLINE,
    CLOSE_READ_END,
    CLOSE_WRITE_FAILED,
    CLOSE_TLS_FAILED,
    CLOSE_WHYS
};
#define CLOSE_KINDS 4

struct RedirConn {
    int fd;
    SSL *ssl;
    uint32_t ip; /* the client's IPv4 address, host order (0: another family) */
    ConnState state;
    bool want_out; /* EPOLLOUT is in the interest set */
    bool spoke;    /* a byte of the head or handshake has arrived */
    bool shaking;  /* counted in its address's handshakes under way */
    bool waiting;  /* its hello is whole and its address's share full */
    char *buf;     /* the head, then the answer: REDIRECT_HEAD_MAX bytes once used */
    size_t len, sent, drained;
    long long accepted, active, drain_start; /* monotonic ms */
    RedirConn *prev, *next; /* the loop's list (in its drain: the drain list), oldest first */
};

struct ConnList {
    RedirConn *oldest, *newest;
};

struct RedirServer {
    RedirServer(SourceCounts &sources, SourceCounts &shaking) : sources(sources), shaking(shaking)
    {
    }
    struct soap *listen;
    bool tls;
    long long recv_ms, send_ms; /* 0: none */
    std::atomic<bool> stop{false};
    std::atomic<int> *open;           /* connections held by the server's loops */
    int cap;                          /* connections held at once: this many, and for a
                                         moment up to an eighth more (see add_conn) */
    std::atomic<int> evict_wanted{0}; /* old connections to give up, any loop */
    SourceCounts &sources;            /* connections of each client address */
    SourceCounts &shaking;            /* handshakes under way of each client address */
    bool stats = false;                /* KIV_REDIRECT_STATS: count unanswered closes */
    std::atomic<int> unanswered[CLOSE_WHYS][CLOSE_KINDS][2] = {}; /* ... by kind, light */
};

static std::atomic<int> open_plain{0}, open_tls{0};
static SourceCounts sources_plain, sources_tls, shaking_tls;

struct RedirLoop {
    RedirServer *server;
    int ep;
    ConnList live;  /* without their answer, or sending it: by accept */
    ConnList drain; /* in their drain: by the drain's start */
    RedirConn *waiting; /* the last new one that asked another loop to make way */
    RedirConn *closed; /* freed once the events of this pass are handled */
    long long now;
    long long paused_until; /* accepting paused (descriptors short) until then; 0: not */
};

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* a context's time-out (seconds, or microseconds when negative) in ms */
static long long timeout_ms(int t)
{
    return t > 0 ? (long long)t * 1000 : t < 0 ? ((long long)-t + 999) / 1000 : 0;
}

/*
 * Closes of connections before their answer was out, by why and by what
 * the connection held then, counted when KIV_REDIRECT_STATS is set in the
 * environment at the server's start and written to the standard error once
 * a second while they grow (for finding which rule closes a client's
 * request under a flood; off, each close costs one test).
 */
static const char *const close_why_names[CLOSE_WHYS] = {
    "other", "evict-new", "evict-at-accept", "evict-begun-at-accept", "evict-for-other-loop",
    "evict-no-descriptors", "idle-deadline", "head-deadline", "send-deadline", "read-end",
    "write-failed", "tls-failed"};
static const char *const close_kind_names[CLOSE_KINDS] = {"silent", "unread", "begun",
                                                          "answering"};

static void note_unanswered(RedirServer *srv, const RedirConn *c, CloseWhy why)
{
    int queued = 0;
    int kind = c->state == CONN_SEND ? 3
               : c->spoke            ? 2
               : ioctl(c->fd, FIONREAD, &queued) == 0 && queued > 0 ? 1
                                                                    : 0;
    bool light = !srv->sources.near_most(srv->sources.held(c->ip));
    srv->unanswered[why][kind][light].fetch_add(1, std::memory_order_relaxed);
}

static void write_stats(RedirServer *srv)
{
    char line[2048];
    size_t pos = (size_t)snprintf(line, sizeof(line), "redirect %s: open %d, closed unanswered:",
                                  srv->tls ? "tls" : "plain", srv->open->load());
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

static void list_append(ConnList *l, RedirConn *c)
{
    c->next = NULL;
    c->prev = l->newest;
    (l->newest ? l->newest->next : l->oldest) = c;
    l->newest = c;
}

static void list_unlink(ConnList *l, RedirConn *c)
{
    (c->prev ? c->prev->next : l->oldest) = c->next;
    (c->next ? c->next->prev : l->newest) = c->prev;
    c->prev = c->next = NULL;
}

static void conn_close(RedirLoop *loop, RedirConn *c, CloseWhy why = CLOSE_OTHER)
{
    if (c->fd < 0)
        return;
    if (loop->server->stats && c->state != CONN_DRAIN)
        note_unanswered(loop->server, c, why);
    if (c->ssl)
        SSL_free(c->ssl);
    c->ssl = NULL;
    if (c->shaking)
        loop->server->shaking.remove(c->ip);
    c->shaking = false;
    /* out of the epoll set first: a close alone leaves it there while a
     * child forked meanwhile (the host spawning a program) still holds a
     * copy of the descriptor, and its events would name a freed record */
    epoll_ctl(loop->ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    c->fd = -1;
    free(c->buf);
    c->buf = NULL;
    list_unlink(c->state == CONN_DRAIN ? &loop->drain : &loop->live, c);
    loop->server->sources.remove(c->ip);
    if (loop->waiting == c)
        loop->waiting = NULL;
    c->next = loop->closed;
    loop->closed = c;
    loop->server->open->fetch_sub(1, std::memory_order_relaxed);
}

static void free_closed(RedirLoop *loop)
{
    while (loop->closed) {
        RedirConn *c = loop->closed;
        loop->closed = c->next;
        delete c;
    }
}

/*
 * Past the cap, which of the loop's connections makes way, whatever its age.
 * One of the client address that holds the most of the server's
 * connections (of those this loop holds): a flood from a few addresses
 * makes way for itself, and a client that holds fewer never pays for it,
 * however fast the flood comes back.  Of that address's: the oldest in its
 * drain (its answer is out: only the courtesy of reading what the client
 * still sends is cut short), else the oldest that has sent nothing yet (a
 * well-behaved client sends its request, or its hello, at once, and what
 * arrived by its accept is read there), else the oldest whose head or
 * handshake has begun; one that is sending its answer never.  Only kinds
 * up to worst are taken, and never spare (the new connection: whether its
 * request came by its accept is chance).  Closes it; false when the loop
 * has none, or only of addresses that hold clearly fewer than the heaviest
 * (see SourceCounts::near_most): a loop that holds some of the heaviest's
 * gives one up instead (see add_conn).  A loop whose own flood connections
 * have all been answered and gone may hold only a client's, accepted a
 * moment before its request came: that client is not the one to pay.
 */
/* kinds of connection that may make way, in their order */
enum WayRank { WAY_DRAIN, WAY_SILENT, WAY_BEGUN };

static bool evict_oldest(RedirLoop *loop, CloseWhy why, WayRank worst = WAY_BEGUN,
                         RedirConn *spare = NULL)
{
    WayChoice<RedirConn> way(loop->server->sources);
    for (RedirConn *c = loop->drain.oldest; c; c = c->next)
        if (c != spare)
            way.consider(c, c->ip, WAY_DRAIN);
    for (RedirConn *c = loop->live.oldest; c; c = c->next) {
        WayRank rank = c->spoke ? WAY_BEGUN : WAY_SILENT;
        if (c != spare && c->state != CONN_SEND && rank <= worst)
            way.consider(c, c->ip, rank);
    }
    /* one of an address that holds clearly fewer than the heaviest is left
     * for a loop that holds some of the heaviest's (each gives up its own) */
    RedirConn *c = way.near_most();
    if (!c)
        return false;
    conn_close(loop, c, why);
    return true;
}

static void want_out(RedirLoop *loop, RedirConn *c)
{
    if (c->want_out)
        return;
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(loop->ep, EPOLL_CTL_MOD, c->fd, &ev) == 0)
        c->want_out = true;
}

/* Reads into p: the count, 0 for the end (closed, failed), -1 to wait. */
static ssize_t conn_read(RedirLoop *loop, RedirConn *c, char *p, size_t n)
{
    if (c->ssl) {
        ERR_clear_error();
        int r = SSL_read(c->ssl, p, (int)n);
        if (r > 0)
            return r;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            return -1;
        if (e == SSL_ERROR_WANT_WRITE) {
            want_out(loop, c);
            return -1;
        }
        return 0;
    }
    for (;;) {
        ssize_t r = recv(c->fd, p, n, 0);
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
}

/* Writes from p: the count, 0 for a failure, -1 to wait. */
static ssize_t conn_write(RedirLoop *loop, RedirConn *c, const char *p, size_t n)
{
    if (c->ssl) {
        ERR_clear_error();
        int r = SSL_write(c->ssl, p, (int)n);
        if (r > 0)
            return r;
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            want_out(loop, c);
            return -1;
        }
        return 0;
    }
    for (;;) {
        ssize_t r = send(c->fd, p, n, MSG_NOSIGNAL);
        if (r > 0)
            return r;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            want_out(loop, c);
            return -1;
        }
        return 0;
    }
}

/* The whole head is in c->buf (NUL-terminated, without the blank line):
 * its answer into c->buf, to be sent. */
static void answer_head(RedirConn *c, bool tls)
{
    static const char bad[] = "HTTP/1.0 400 Bad Request\nContent-Length: 0\n\n";
    static const char not_get[] =
        "HTTP/1.0 405 Method Not Allowed\nAllow: GET\nContent-Length: 0\n\n";
    char answer[ANSWER_SIZE];
    int len = -1;
    RedirRequest *req = new (std::nothrow) RedirRequest;
    if (!req) {
        len = -1;
    } else if (parse_head(c->buf, req)) {
        len = snprintf(answer, sizeof(answer), "%s", bad);
    } else if (strcmp(req->method, "GET")) {
        len = snprintf(answer, sizeof(answer), "%s", not_get);
    } else {
        len = redirect_answer(answer, sizeof(answer), c->ip, req->host, req->target, tls);
    }
    delete req;
    c->len = len > 0 ? (size_t)len : 0;
    memcpy(c->buf, answer, c->len);
    c->sent = 0;
    c->state = CONN_SEND;
}

static void refuse_head(RedirConn *c)
{
    static const char bad[] = "HTTP/1.0 400 Bad Request\nContent-Length: 0\n\n";
    c->len = sizeof(bad) - 1;
    memcpy(c->buf, bad, c->len);
    c->sent = 0;
    c->state = CONN_SEND;
}

/* The TLS state of c; false (c closed) when it cannot be made. */
static bool start_tls(RedirLoop *loop, RedirConn *c)
{
    SSL_CTX *ctx = loop->server->listen->ctx;
    if (!ctx || !(c->ssl = SSL_new(ctx)) || !SSL_set_fd(c->ssl, c->fd)) {
        conn_close(loop, c);
        return false;
    }
    SSL_set_mode(c->ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(c->ssl);
    return true;
}

/* Takes the connection as far as it goes without waiting. */
static void conn_step(RedirLoop *loop, RedirConn *c)
{
    bool tls = loop->server->tls;
    while (c->fd >= 0) {
        switch (c->state) {
        case CONN_HANDSHAKE: {
            /* the TLS state is made once the client's first record is
             * whole: a connection that stays silent, or sends its hello a
             * byte at a time, costs none */
            if (!c->ssl) {
                int arrived = kivsoap_first_record_arrived(c->fd, &c->spoke);
                if (arrived < 0)
                    conn_close(loop, c, CLOSE_READ_END);
                if (arrived <= 0)
                    return;
                /* its address's share of handshakes: else it waits */
                SourceCounts &shaking = loop->server->shaking;
                c->waiting = c->ip && shaking.held(c->ip) >= HANDSHAKES_PER_SOURCE;
                if (c->waiting)
                    return;
                if (c->ip) {
                    shaking.add(c->ip);
                    c->shaking = true;
                }
                if (!start_tls(loop, c))
                    return;
            }
            ERR_clear_error();
            int r = SSL_accept(c->ssl);
            if (r == 1) {
                if (c->shaking)
                    loop->server->shaking.remove(c->ip);
                c->shaking = false;
                c->state = CONN_HEAD;
                break;
            }
            int e = SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_WRITE)
                want_out(loop, c);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                conn_close(loop, c, CLOSE_TLS_FAILED); /* only this connection fails */
            return;
        }
        case CONN_HEAD: {
            if (!c->buf && !(c->buf = (char *)malloc(REDIRECT_HEAD_MAX))) {
                conn_close(loop, c);
                return;
            }
            ssize_t n = conn_read(loop, c, c->buf + c->len, REDIRECT_HEAD_MAX - 1 - c->len);
            if (n < 0)
                return;
            if (n == 0) {
                conn_close(loop, c, CLOSE_READ_END); /* no whole head: no answer */
                return;
            }
            c->active = loop->now;
            c->spoke = true;
            if (memchr(c->buf + c->len, '\0', (size_t)n)) {
                refuse_head(c); /* no NUL belongs in a head; it would cut the text */
                break;
            }
            c->len += (size_t)n;
            c->buf[c->len] = '\0';
            char *end = strstr(c->buf, "\r\n\r\n");
            if (!end)
                end = strstr(c->buf, "\n\n");
            if (end) {
                *end = '\0';
                answer_head(c, tls);
            } else if (c->len + 1 >= REDIRECT_HEAD_MAX) {
                refuse_head(c);
            }
            break;
        }
        case CONN_SEND:
            while (c->sent < c->len) {
                ssize_t n = conn_write(loop, c, c->buf + c->sent, c->len - c->sent);
                if (n < 0)
                    return;
                if (n == 0) {
                    conn_close(loop, c, CLOSE_WRITE_FAILED);
                    return;
                }
                c->sent += (size_t)n;
                c->active = loop->now;
            }
            /* the answer is whole: end it, then read what the client still
             * sends until it closes, so that closing is no reset */
            if (c->ssl)
                SSL_shutdown(c->ssl);
            else
                shutdown(c->fd, SHUT_WR);
            list_unlink(&loop->live, c);
            c->state = CONN_DRAIN;
            c->drain_start = loop->now;
            list_append(&loop->drain, c);
            break;
        case CONN_DRAIN: {
            char sink[4096];
            ssize_t n = recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (n > 0) {
                c->drained += (size_t)n;
                if (c->drained >= DRAIN_MAX)
                    conn_close(loop, c);
                break;
            }
            if (n < 0 && errno == EINTR)
                break;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            conn_close(loop, c); /* the client closed: nothing can reset the answer now */
            return;
        }
        }
    }
}

/* Gives up old connections of this loop that another loop asked for. */
static void give_up_wanted(RedirLoop *loop)
{
    RedirServer *srv = loop->server;
    if (srv->open->load(std::memory_order_relaxed) <= srv->cap) {
        srv->evict_wanted.store(0, std::memory_order_relaxed);
        return;
    }
    int wanted = srv->evict_wanted.load(std::memory_order_relaxed);
    while (wanted > 0) {
        if (!srv->evict_wanted.compare_exchange_weak(wanted, wanted - 1))
            continue;
        if (!evict_oldest(loop, CLOSE_EVICT_WANTED, WAY_SILENT, loop->waiting)) {
            srv->evict_wanted.fetch_add(1, std::memory_order_relaxed);
            return; /* nothing old here: for another loop */
        }
        wanted = srv->evict_wanted.load(std::memory_order_relaxed);
    }
}

static void add_listener(RedirLoop *loop)
{
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = NULL;
    if (epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->server->listen->master, &ev))
        loop->server->stop.store(true); /* the listening socket is unusable */
}

/* Errors after which the listening socket itself is unusable. */
static int listener_gone(int err)
{
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

static void add_conn(RedirLoop *loop, int fd, const struct sockaddr_storage *peer)
{
    RedirServer *srv = loop->server;
    RedirConn *c = new (std::nothrow) RedirConn();
    if (!c) {
        close(fd);
        return;
    }
    c->fd = fd;
    if (peer->ss_family == AF_INET)
        c->ip = ntohl(((const struct sockaddr_in *)peer)->sin_addr.s_addr);
    c->state = srv->tls ? CONN_HANDSHAKE : CONN_HEAD;
    c->accepted = c->active = loop->now;
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(loop->ep, EPOLL_CTL_ADD, fd, &ev)) {
        close(fd);
        delete c;
        return;
    }
    srv->sources.add(c->ip);
    list_append(&loop->live, c);
    int open = srv->open->fetch_add(1, std::memory_order_relaxed);
    /* what the client sent by now (a well-behaved one sends at once) is
     * taken in before anything makes way, so that it is not taken for
     * silent; the new connection is one of those that may make way */
    conn_step(loop, c);
    if (c->fd < 0 || open < srv->cap || evict_oldest(loop, CLOSE_EVICT_ACCEPT, WAY_SILENT, c))
        return;
    /* nothing here in its drain or silent: another loop gives one up,
     * soon; past an eighth more one whose head has begun makes way, and
     * with none, the new one goes */
    if (open < srv->cap + srv->cap / 8) {
        loop->waiting = c; /* not the one to make way for its own want */
        srv->evict_wanted.fetch_add(1, std::memory_order_relaxed);
    }
    else if (!evict_oldest(loop, CLOSE_EVICT_ACCEPT_BEGUN, WAY_BEGUN, c))
        conn_close(loop, c, CLOSE_EVICT_NEW);
}

static void accept_ready(RedirLoop *loop)
{
    RedirServer *srv = loop->server;
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        int fd = accept4(srv->listen->master, (struct sockaddr *)&peer, &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            add_conn(loop, fd, &peer);
            continue;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return;
        if (listener_gone(err)) {
            srv->stop.store(true);
            return;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            /* short of descriptors or memory: a new client before an old
             * idle one; with none to give up, wait for others to close */
            if (evict_oldest(loop, CLOSE_EVICT_SHORT))
                continue;
            epoll_ctl(loop->ep, EPOLL_CTL_DEL, srv->listen->master, NULL);
            loop->paused_until = loop->now + TICK_MS;
            return;
        }
        /* an aborted connection or the like: only that one is lost */
    }
}

/* Closes what has outlived its time-out. */
static void sweep(RedirLoop *loop)
{
    RedirServer *srv = loop->server;
    long long now = loop->now;
    for (RedirConn *c = loop->live.oldest, *next; c; c = next) {
        next = c->next;
        CloseWhy late = CLOSE_OTHER;
        switch (c->state) {
        case CONN_HANDSHAKE:
        case CONN_HEAD:
            if (srv->recv_ms && now - c->active >= srv->recv_ms)
                late = CLOSE_IDLE;
            else if (now - c->accepted >= HEAD_DEADLINE * 1000)
                late = CLOSE_HEAD_DEADLINE;
            break;
        case CONN_SEND:
            if (srv->send_ms && now - c->active >= srv->send_ms)
                late = CLOSE_SEND_DEADLINE;
            break;
        case CONN_DRAIN:
            break; /* on the drain list */
        }
        if (late != CLOSE_OTHER)
            conn_close(loop, c, late);
        else if (c->waiting)
            conn_step(loop, c); /* a whole hello that waited for its share */
    }
    while (loop->drain.oldest && now - loop->drain.oldest->drain_start >= DRAIN_MS)
        conn_close(loop, loop->drain.oldest);
}

static void serve_events(RedirServer *srv, bool first)
{
    /* a client gone before its answer is written must not end the process */
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, NULL);

    RedirLoop loop = {};
    loop.server = srv;
    loop.now = now_ms();
    loop.ep = epoll_create1(EPOLL_CLOEXEC);
    if (loop.ep < 0) {
        srv->stop.store(true);
        return;
    }
    add_listener(&loop);
    long long next_tick = loop.now + TICK_MS, next_stats = loop.now + 1000,
              next_trim = loop.now + 1000;
    int peak = 0; /* the most the server held since memory was last given back */
    struct epoll_event events[128];
    while (!srv->stop.load(std::memory_order_relaxed) && kiv_ready()) {
        long long wait = next_tick - loop.now;
        int n = epoll_wait(loop.ep, events, 128,
                           (int)(wait < 0         ? 0
                                 : wait > TICK_MS ? TICK_MS
                                                  : wait));
        loop.now = now_ms();
        for (int i = 0; i < n; i++) {
            RedirConn *c = (RedirConn *)events[i].data.ptr;
            if (!c) {
                accept_ready(&loop);
                continue;
            }
            if (c->fd < 0)
                continue; /* closed in this pass */
            if (c->state == CONN_HANDSHAKE && (events[i].events & EPOLLIN))
                c->active = loop.now;
            conn_step(&loop, c);
        }
        give_up_wanted(&loop);
        free_closed(&loop);
        if (loop.now >= next_tick) {
            sweep(&loop);
            free_closed(&loop);
            if (loop.paused_until && loop.now >= loop.paused_until) {
                loop.paused_until = 0;
                add_listener(&loop);
            }
            next_tick = loop.now + TICK_MS;
            if (first && srv->stats && loop.now >= next_stats) {
                write_stats(srv);
                next_stats = loop.now + 1000;
            }
            if (first && loop.now >= next_trim) {
                /* a flood gone: the freed connections' memory (TLS state
                 * above all) back to the system, not kept by the heap */
                int held = srv->open->load(std::memory_order_relaxed);
                peak = held > peak ? held : peak;
                if (peak - held >= TRIM_AFTER_CLOSES && held < peak / 2) {
                    malloc_trim(0);
                    peak = held;
                }
                next_trim = loop.now + 1000;
            }
        }
    }
    while (loop.live.oldest)
        conn_close(&loop, loop.live.oldest);
    while (loop.drain.oldest)
        conn_close(&loop, loop.drain.oldest);
    free_closed(&loop);
    close(loop.ep);
}

/* max, or a quarter of the descriptors the process may have if fewer (at
 * least 16) */
static int connection_cap(int max)
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur / 4 >= (rlim_t)max)
        return max;
    return files.rlim_cur / 4 < 16 ? 16 : (int)(files.rlim_cur / 4);
}

static int loop_threads(void)
{
    unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : n > LOOP_THREADS_MAX ? LOOP_THREADS_MAX : (int)n;
}

static void accept_loop(struct soap *listen, std::atomic<int> *restart, bool tls)
{
    RedirServer srv(tls ? sources_tls : sources_plain, shaking_tls);
    srv.listen = listen;
    srv.tls = tls;
    srv.open = tls ? &open_tls : &open_plain;
    srv.cap = connection_cap(CONNS_MAX);
    srv.recv_ms = timeout_ms(listen->recv_timeout);
    srv.send_ms = timeout_ms(listen->send_timeout);
    srv.stats = getenv("KIV_REDIRECT_STATS") != NULL;
    int flags = fcntl(listen->master, F_GETFL);
    if (flags < 0 || fcntl(listen->master, F_SETFL, flags | O_NONBLOCK) < 0) {
        restart->store(1); /* only a listening socket that can no longer accept ends the loop */
        return;
    }
    std::vector<std::thread> others;
    for (int i = 1; i < loop_threads(); i++) {
        try {
            others.emplace_back(serve_events, &srv, false);
        } catch (...) {
            break; /* fewer threads serve */
        }
    }
    serve_events(&srv, true);
    srv.stop.store(true);
    for (std::thread &t : others)
        t.join();
    restart->store(1);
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
    return (tls ? open_tls : open_plain).load();
}

int redirect_handshakes_of(uint32_t ip)
{
    return shaking_tls.held(ip);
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
