/*
 * Captive-portal redirect web servers of the redirect role: a client
 * without a session whose web request the driver turned to the gateway's
 * redirect ports gets "HTTP/1.0 302 Found" with a Location on the
 * redirection site carrying the gateway's GUID and the client's MAC, IP and
 * requested URL.
 *
 * kiv_soap_srv_main starts the two accept loops (plain and TLS), each on a
 * thread of its own; every accepted connection is served on a thread of its
 * own (kivsoap_serve_accepted, which also makes the TLS handshake), so one
 * connection's failure, handshake included, never ends a loop.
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
 * is called on the serving threads, several at once.
 */
#include "kivsoap/redirect.h"
#include "kivsoap/lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>

/* the whole request head must arrive within this many seconds */
#define HEAD_DEADLINE 10
/* after the answer, what the client still sends is read and discarded for
 * up to this long and this many bytes, or until it closes, so that closing
 * does not turn into a reset that loses the answer */
#define DRAIN_MS 500
#define DRAIN_MAX 65536
/* site 127, GUID 3*127, MAC 3*31, IP 15, URL 3*255 and the fixed text fit */
#define ANSWER_SIZE 2048

static std::mutex site_lock;

struct RedirRequest {
    char method[16];
    char target[REDIRECT_HEAD_MAX];
    char host[REDIRECT_HEAD_MAX];
    int has_host;
};

const char *kiv_set_redir_site(const char *site)
{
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

/*
 * The GET hook of both servers: answers the request whose target is in
 * ctx->path and whose Host header value is in ctx->host (empty: none) with
 * the redirect.  Returns 0 (answered; a failed send only loses the answer).
 */
int redirect_get_handler(struct soap *ctx)
{
    char mac[32], ip[32], url[REDIRECT_URL_MAX + 1], site[sizeof(kiv_lib.redirection_site)];
    char answer[ANSWER_SIZE];
    uint32_t addr = ctx->ip; /* host order */

    memset(mac, 0, sizeof(mac));
    if (kiv_lib.lookup_mac)
        kiv_lib.lookup_mac(htonl(addr), mac);
    mac[sizeof(mac) - 1] = '\0'; /* whatever the callback left, a text */
    snprintf(ip, sizeof(ip), "%u.%u.%u.%u", (addr >> 24) & 255, (addr >> 16) & 255,
             (addr >> 8) & 255, addr & 255);
    size_t pos = 0;
    url[0] = '\0';
    if (ctx->host[0]) {
        put_cut(url, sizeof(url), &pos, ctx->ssl ? "https://" : "http://");
        put_cut(url, sizeof(url), &pos, ctx->host);
    }
    put_cut(url, sizeof(url), &pos, ctx->path);
    copy_site(site, sizeof(site));
    int len = build_answer(answer, sizeof(answer), site, mac, ip, url);
    if (len > 0)
        send_text(ctx, answer, (size_t)len);
    return 0;
}

/* Reads the request head into buf (NUL-terminated, without the blank line);
 * its length, -1 when the peer sent none in time, -2 when it is too large. */
static int read_head(struct soap *ctx, char *buf, size_t size)
{
    size_t len = 0;
    time_t start = time(NULL);
    for (;;) {
        buf[len] = '\0';
        char *end = strstr(buf, "\r\n\r\n");
        if (!end)
            end = strstr(buf, "\n\n");
        if (end) {
            *end = '\0';
            return (int)(end - buf);
        }
        if (len + 1 >= size)
            return -2;
        if (time(NULL) - start > HEAD_DEADLINE)
            return -1;
        size_t n = ctx->frecv(ctx, buf + len, size - 1 - len);
        if (n == 0)
            return -1;
        if (memchr(buf + len, '\0', n))
            return -2; /* no NUL belongs in a head; it would cut the text */
        len += n;
    }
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

static long ms_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

/* Ends the answer and discards what the client still sends (the rest of
 * its request, a pipelined one) until it closes, for a bounded time and
 * number of bytes: the socket is non-blocking, so each read waits in poll
 * for what remains of the time. */
static void finish(struct soap *ctx)
{
    char sink[4096];
    if (ctx->ssl)
        SSL_shutdown(ctx->ssl);
    else
        shutdown(ctx->socket, SHUT_WR);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t total = 0;
    for (long left = DRAIN_MS; left > 0 && total < DRAIN_MAX; left = DRAIN_MS - ms_since(&start)) {
        struct pollfd p = {ctx->socket, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break; /* time is up, or the socket failed */
        ssize_t n = recv(ctx->socket, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0)
            break; /* the client closed: nothing can reset the answer now */
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        total += (size_t)n;
    }
}

static void refuse(struct soap *ctx, const char *answer)
{
    send_text(ctx, answer, strlen(answer));
}

/* The serve routine of a redirect connection: one request, answered. */
static int redirect_serve(struct soap *ctx)
{
    char head[REDIRECT_HEAD_MAX];
    RedirRequest req;
    int n = read_head(ctx, head, sizeof(head));
    if (n == -1)
        return SOAP_EOF;
    if (n == -2 || parse_head(head, &req)) {
        refuse(ctx, "HTTP/1.0 400 Bad Request\nContent-Length: 0\n\n");
    } else if (strcmp(req.method, "GET")) {
        refuse(ctx, "HTTP/1.0 405 Method Not Allowed\nAllow: GET\nContent-Length: 0\n\n");
    } else {
        snprintf(ctx->path, sizeof(ctx->path), "%.*s", REDIRECT_URL_MAX, req.target);
        snprintf(ctx->host, sizeof(ctx->host), "%.*s", REDIRECT_URL_MAX, req.host);
        redirect_get_handler(ctx);
    }
    finish(ctx);
    return SOAP_OK;
}

static void accept_loop(struct soap *listen, std::atomic<int> *restart)
{
    /* only a listening socket that can no longer accept ends the loop */
    while (kiv_ready() && kivsoap_accept(listen) == 0)
        kivsoap_serve_accepted(listen, redirect_serve);
    restart->store(1);
}

void redirect_accept_loop(void)
{
    accept_loop(&kiv_lib.redirect, &kiv_lib.restart_redirect);
}

void redirect_ssl_accept_loop(void)
{
    accept_loop(&kiv_lib.redirect_ssl, &kiv_lib.restart_redirect_ssl);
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
