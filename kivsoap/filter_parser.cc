/*
 * Request parser of the web-filter relay (see filter.h).  A client of a
 * web-filtered session believes it talks to the web server, so its
 * requests carry origin-form targets ("GET /a HTTP/1.1"); a proxy needs
 * absolute ones ("GET http://news/a HTTP/1.1").  The parser collects each
 * head, rewrites its target from the Host value (else from the name of the
 * original destination), and sends it; the body follows as it arrives,
 * counted by Content-Length or followed chunk by chunk, so the next
 * request's head is found where the body really ends.  CONNECT opens a
 * tunnel: everything after its head passes unchanged.
 *
 * The head is the only thing held, and it is bounded; its buffer grows with
 * it and is let go once the head has gone out, so that a connection between
 * requests costs little.  A head that says where its body ends in two ways,
 * or in a way that is not plain digits, is refused, so that the parser and
 * the proxy can never disagree on where a request ends.
 *
 * The Host value, and the authority of an absolute or CONNECT target, are
 * read as an authority: a host and an optional port, nothing else (user
 * information, a path, query or fragment, a blank, a control character or
 * a percent-encoding is a 400).  The host so read is the one checked and
 * the one the rewritten target names.  A request that names a literal
 * address other than the connection's original destination, or a loopback
 * name, in its target or its Host is refused with 409 Conflict: the
 * client reached the relay by talking to that destination, and must not
 * use the proxy to reach others by address (the proxy's own loopback among
 * them).  A name is left to the proxy's own rules.
 */
#include "kivsoap/filter.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

enum ParserState {
    ST_HEAD,       /* collecting a request head */
    ST_BODY,       /* body_left bytes of a Content-Length body */
    ST_CHUNK_SIZE, /* a chunk-size line */
    ST_CHUNK_DATA, /* body_left bytes of chunk data */
    ST_CHUNK_END,  /* the line end after chunk data */
    ST_TRAILER,    /* trailer lines up to the empty one */
    ST_TUNNEL,     /* after CONNECT */
    ST_FAILED,
};

struct filter_parser {
    ParserState state;
    uint32_t orig_addr; /* network order */
    uint16_t orig_port; /* network order */
    filter_out_func out;
    void *out_arg;
    size_t head_len;
    uint64_t body_left;
    size_t line_len;    /* chunk-size line or trailer line so far */
    size_t trailer_len; /* trailer bytes so far */
    char *head;         /* head_cap bytes, null while no head has begun */
    size_t head_cap;
    char line[FILTER_CHUNK_LINE_MAX];
};

/* first size of a head's buffer; it doubles up to FILTER_HEAD_MAX */
#define HEAD_FIRST_CAP 2048

/* An authority as it is read (host, optional port, nothing else): the
 * host it names is the one compared and the one sent on. */
struct Authority {
    char host[FILTER_HOST_MAX + 1]; /* as written; an IPv6 literal with its brackets */
    size_t host_len;
    int has_port;
    unsigned port;
};

/* What a head says of its request. */
struct HeadInfo {
    const char *method, *target, *rest; /* rest: from the blank after the target */
    size_t method_len, target_len;
    Authority host; /* the Host value's */
    int has_host, has_length, chunked;
    uint64_t length;
};

static std::atomic<filter_name_func> name_lookup{nullptr};

void filter_set_name_lookup(filter_name_func lookup)
{
    name_lookup.store(lookup);
}

void host_name_of(uint32_t addr, int size, char *buf)
{
    if (size <= 0)
        return;
    filter_name_func f = name_lookup.load();
    if (f) {
        f(addr, size, buf);
        buf[size - 1] = '\0';
        return;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    char name[NI_MAXHOST];
    size_t len = 0;
    if (getnameinfo((struct sockaddr *)&sa, sizeof(sa), name, sizeof(name), NULL, 0, NI_NAMEREQD) ==
        0)
        len = strlen(name);
    /* no name, or one too long for buf (a cut name would be another host):
     * the dotted address */
    if (len == 0 || len >= (size_t)size) {
        inet_ntop(AF_INET, &sa.sin_addr, name, sizeof(name));
        len = strlen(name);
        if (len >= (size_t)size)
            len = (size_t)size - 1;
    }
    memcpy(buf, name, len);
    buf[len] = '\0';
}

struct filter_parser *filter_parser_new(uint32_t orig_addr, uint16_t orig_port, filter_out_func out,
                                        void *out_arg)
{
    filter_parser *p = (filter_parser *)malloc(sizeof(filter_parser));
    if (!p)
        return NULL;
    p->state = ST_HEAD;
    p->orig_addr = orig_addr;
    p->orig_port = orig_port;
    p->out = out;
    p->out_arg = out_arg;
    p->head_len = 0;
    p->body_left = 0;
    p->line_len = 0;
    p->trailer_len = 0;
    p->head = NULL;
    p->head_cap = 0;
    return p;
}

void filter_parser_free(struct filter_parser *p)
{
    if (p)
        free(p->head);
    free(p);
}

int filter_parser_tunnel(const struct filter_parser *p)
{
    return p->state == ST_TUNNEL;
}

const char *filter_error_answer(int err)
{
    switch (err) {
    case FILTER_BAD_REQUEST:
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case FILTER_HEAD_TOO_LARGE:
        return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n";
    case FILTER_CONFLICT:
        return "HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    default:
        return NULL;
    }
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static int same_name(const char *s, size_t n, const char *name)
{
    return strlen(name) == n && strncasecmp(s, name, n) == 0;
}

/* s[0..n) without leading and trailing blanks */
static void trim(const char **s, size_t *n)
{
    while (*n && is_blank(**s))
        (*s)++, (*n)--;
    while (*n && is_blank((*s)[*n - 1]))
        (*n)--;
}

/* A Content-Length value: digits only, one or more, within 63 bits. */
static int parse_length(const char *v, size_t n, uint64_t *out)
{
    if (n == 0)
        return -1;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return -1;
        unsigned d = (unsigned)(v[i] - '0');
        if (x > (UINT64_C(0x7FFFFFFFFFFFFFFF) - d) / 10)
            return -1;
        x = x * 10 + d;
    }
    *out = x;
    return 0;
}

/* The last coding of a Transfer-Encoding value is "chunked". */
static int ends_chunked(const char *v, size_t n)
{
    const char *last = v;
    for (size_t i = 0; i < n; i++)
        if (v[i] == ',')
            last = v + i + 1;
    size_t m = (size_t)(v + n - last);
    trim(&last, &m);
    return same_name(last, m, "chunked");
}

/* A character of a host name or IPv4 literal: RFC 3986's unreserved and
 * sub-delims, without the percent-encoding (a proxy may decode it, and
 * then the host it reaches is not the one seen here). */
static int host_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c && strchr("-._~!$&'()*+,;=", c) != NULL;
}

/* s[0..n) read as an authority: host [":" port], nothing else (no user
 * information, no path, query or fragment, no blank or control
 * character); -1 when it is not one. */
static int parse_authority(const char *s, size_t n, Authority *a)
{
    size_t m = 0;
    if (n && s[0] == '[') {
        m = 1;
        while (m < n && s[m] != ']') {
            char c = s[m];
            if (!isxdigit((unsigned char)c) && c != ':' && c != '.')
                return -1;
            m++;
        }
        if (m == n || m == 1)
            return -1;
        m++; /* the ']' */
    } else {
        while (m < n && s[m] != ':') {
            if (!host_char((unsigned char)s[m]))
                return -1;
            m++;
        }
    }
    if (m == 0 || m > FILTER_HOST_MAX)
        return -1;
    a->has_port = 0;
    a->port = 0;
    if (m < n) {
        if (s[m] != ':')
            return -1;
        size_t digits = n - m - 1;
        if (digits > 5)
            return -1;
        unsigned port = 0;
        for (size_t i = m + 1; i < n; i++) {
            if (s[i] < '0' || s[i] > '9')
                return -1;
            port = port * 10 + (unsigned)(s[i] - '0');
        }
        if (port > 65535)
            return -1;
        a->has_port = digits > 0; /* "host:" is the host alone */
        a->port = port;
    }
    memcpy(a->host, s, m);
    a->host[m] = '\0';
    a->host_len = m;
    return 0;
}

static int take_header(HeadInfo *h, const char *line, size_t n)
{
    if (is_blank(line[0]))
        return -1; /* a folded line */
    const char *colon = (const char *)memchr(line, ':', n);
    if (!colon || colon == line || is_blank(colon[-1]))
        return -1; /* no name, or a blank before the colon */
    size_t name_len = (size_t)(colon - line);
    const char *v = colon + 1;
    size_t vn = n - name_len - 1;
    trim(&v, &vn);
    if (same_name(line, name_len, "host")) {
        if (h->has_host)
            return -1;
        if (vn == 0)
            return 0; /* an empty Host: as if none came */
        if (parse_authority(v, vn, &h->host))
            return -1;
        h->has_host = 1;
    } else if (same_name(line, name_len, "content-length")) {
        uint64_t len;
        if (parse_length(v, vn, &len) || (h->has_length && len != h->length))
            return -1;
        h->has_length = 1;
        h->length = len;
    } else if (same_name(line, name_len, "transfer-encoding")) {
        if (!ends_chunked(v, vn))
            return -1; /* a request body must end with the chunked coding */
        h->chunked = 1;
    }
    return 0;
}

/* Next line of head[*pos..len), its end (LF, CR LF) cut off; -1 at the end. */
static int next_line(const char *head, size_t len, size_t *pos, const char **line, size_t *n)
{
    if (*pos >= len)
        return -1;
    const char *s = head + *pos;
    const char *lf = (const char *)memchr(s, '\n', len - *pos);
    size_t m = lf ? (size_t)(lf - s) : len - *pos;
    *pos += m + (lf ? 1 : 0);
    if (m && s[m - 1] == '\r')
        m--;
    *line = s;
    *n = m;
    return 0;
}

static int parse_head(const char *head, size_t len, HeadInfo *h)
{
    memset(h, 0, sizeof(*h));
    size_t pos = 0;
    const char *line;
    size_t n;
    if (next_line(head, len, &pos, &line, &n) || n == 0)
        return -1;
    /* method SP target SP version */
    const char *sp = (const char *)memchr(line, ' ', n);
    if (!sp || sp == line)
        return -1;
    h->method = line;
    h->method_len = (size_t)(sp - line);
    const char *t = sp;
    while (t < line + n && *t == ' ')
        t++;
    const char *te = t;
    while (te < line + n && *te != ' ')
        te++;
    if (te == t || te == line + n)
        return -1;
    h->target = t;
    h->target_len = (size_t)(te - t);
    h->rest = te;
    while (next_line(head, len, &pos, &line, &n) == 0 && n > 0)
        if (take_header(h, line, n))
            return -1;
    if (h->chunked && h->has_length)
        return -1; /* two framings: the proxy might take the other one */
    return 0;
}

/* The head as the proxy gets it, into output (p->head_len +
 * FILTER_REWRITE_EXTRA bytes); its length. */
static size_t rewrite_head(filter_parser *p, const HeadInfo *h, char *output)
{
    int connect = same_name(h->method, h->method_len, "CONNECT");
    if (connect || h->target[0] != '/') {
        memcpy(output, p->head, p->head_len);
        return p->head_len;
    }
    /* the host the check saw, as it was read */
    char host[FILTER_HOST_MAX + 1];
    char port[8] = "";
    unsigned orig_port = ntohs(p->orig_port);
    if (h->has_host) {
        memcpy(host, h->host.host, h->host.host_len + 1);
        if (h->host.has_port)
            snprintf(port, sizeof(port), ":%u", h->host.port);
    } else {
        host_name_of(p->orig_addr, sizeof(host), host);
    }
    if (!port[0] && orig_port != 80)
        snprintf(port, sizeof(port), ":%u", orig_port);
    size_t before = (size_t)(h->target - p->head);
    size_t pos = 0;
    memcpy(output, p->head, before);
    pos += before;
    pos += (size_t)snprintf(output + pos, FILTER_REWRITE_EXTRA + 1, "http://%s%s", host, port);
    memcpy(output + pos, h->target, p->head_len - before);
    return pos + p->head_len - before;
}

/* A name that stands for the host itself. */
static int loopback_name(const char *host, size_t n)
{
    static const char *const names[] = {"localhost", "localhost.localdomain", "ip6-localhost",
                                        "ip6-loopback"};
    for (const char *name : names)
        if (same_name(host, n, name))
            return 1;
    static const char suffix[] = ".localhost";
    size_t m = sizeof(suffix) - 1;
    return n > m && strncasecmp(host + n - m, suffix, m) == 0;
}

/* Whether host[0..n) (a Host value's or an authority's host, without its
 * port) is a literal address other than orig_addr, or a loopback name. */
static int conflicting_host(const char *host, size_t n, uint32_t orig_addr)
{
    while (n && host[n - 1] == '.')
        n--; /* a fully qualified form names the same */
    if (n == 0)
        return 0;
    if (host[0] == '[')
        return 1; /* an IPv6 literal: never the original destination */
    char text[FILTER_HOST_MAX + 1];
    if (n >= sizeof(text))
        return 0;
    memcpy(text, host, n);
    text[n] = '\0';
    /* every form the resolver takes for an address: "127.1", "0x7f.0.0.1",
     * "2130706433" */
    struct in_addr a;
    if (inet_aton(text, &a))
        return a.s_addr != orig_addr;
    return loopback_name(text, n);
}

/* Whether the request's target (absolute or authority form) or its Host
 * names a host that this connection may not reach through the proxy:
 * FILTER_CONFLICT; FILTER_BAD_REQUEST for a target whose authority is not
 * one (user information among it); else FILTER_OK. */
static int check_request_hosts(const filter_parser *p, const HeadInfo *h)
{
    if (h->has_host && conflicting_host(h->host.host, h->host.host_len, p->orig_addr))
        return FILTER_CONFLICT;
    const char *t = h->target;
    size_t len = h->target_len;
    Authority target;
    if (same_name(h->method, h->method_len, "CONNECT")) {
        if (parse_authority(t, len, &target))
            return FILTER_BAD_REQUEST;
        return conflicting_host(target.host, target.host_len, p->orig_addr) ? FILTER_CONFLICT
                                                                            : FILTER_OK;
    }
    const char *scheme_end = NULL;
    for (size_t i = 0; i + 2 < len && t[i] != '/'; i++)
        if (t[i] == ':' && t[i + 1] == '/' && t[i + 2] == '/') {
            scheme_end = t + i + 3;
            break;
        }
    if (!scheme_end)
        return t[0] == '/' || (len == 1 && t[0] == '*') ? FILTER_OK : FILTER_BAD_REQUEST;
    size_t rest = len - (size_t)(scheme_end - t), a = 0;
    while (a < rest && scheme_end[a] != '/' && scheme_end[a] != '?' && scheme_end[a] != '#')
        a++;
    if (parse_authority(scheme_end, a, &target))
        return FILTER_BAD_REQUEST;
    return conflicting_host(target.host, target.host_len, p->orig_addr) ? FILTER_CONFLICT
                                                                        : FILTER_OK;
}

/* A complete head: rewritten, sent, and the state for what follows. */
static int finish_head(filter_parser *p)
{
    HeadInfo h;
    if (parse_head(p->head, p->head_len, &h))
        return FILTER_BAD_REQUEST;
    int checked = check_request_hosts(p, &h);
    if (checked != FILTER_OK)
        return checked;
    char *output = (char *)malloc(p->head_len + FILTER_REWRITE_EXTRA + 1);
    if (!output)
        return FILTER_SEND_FAILED;
    size_t n = rewrite_head(p, &h, output);
    int sent = p->out(p->out_arg, output, n);
    free(output);
    if (sent)
        return FILTER_SEND_FAILED;
    if (same_name(h.method, h.method_len, "CONNECT")) {
        p->state = ST_TUNNEL;
    } else if (h.chunked) {
        p->state = ST_CHUNK_SIZE;
        p->line_len = 0;
        p->trailer_len = 0;
    } else if (h.has_length && h.length > 0) {
        p->state = ST_BODY;
        p->body_left = h.length;
    } else {
        p->state = ST_HEAD;
    }
    /* h pointed into the head: let it go only now */
    p->head_len = 0;
    free(p->head);
    p->head = NULL;
    p->head_cap = 0;
    return FILTER_OK;
}

/* A chunk-size line: hex digits, then optionally ";extensions". */
static int parse_chunk_size(const char *s, size_t n, uint64_t *size)
{
    if (n && s[n - 1] == '\r')
        n--;
    size_t i = 0;
    uint64_t x = 0;
    for (; i < n; i++) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (x >> 59)
            return -1; /* past 63 bits */
        x = x * 16 + (uint64_t)d;
    }
    if (i == 0)
        return -1;
    while (i < n && is_blank(s[i]))
        i++;
    if (i < n && s[i] != ';')
        return -1;
    *size = x;
    return 0;
}

/* One byte of a head; 1 when it ended the head. */
static int head_byte(filter_parser *p, char c, int *err)
{
    if (p->head_len == 0 && (c == '\r' || c == '\n'))
        return 0; /* blank lines before a request line are skipped */
    if (p->head_len == FILTER_HEAD_MAX) {
        *err = FILTER_HEAD_TOO_LARGE;
        return 0;
    }
    if (p->head_len == p->head_cap) {
        size_t cap = p->head_cap ? p->head_cap * 2 : HEAD_FIRST_CAP;
        char *grown = (char *)realloc(p->head, cap > FILTER_HEAD_MAX ? FILTER_HEAD_MAX : cap);
        if (!grown) {
            *err = FILTER_SEND_FAILED;
            return 0;
        }
        p->head = grown;
        p->head_cap = cap > FILTER_HEAD_MAX ? FILTER_HEAD_MAX : cap;
    }
    p->head[p->head_len++] = c;
    if (c != '\n')
        return 0;
    size_t n = p->head_len;
    return (n >= 2 && p->head[n - 2] == '\n') ||
           (n >= 3 && p->head[n - 2] == '\r' && p->head[n - 3] == '\n');
}

/* Framing bytes of a chunked body (size lines, line ends, trailer):
 * consumed one by one; the bytes pass unchanged with the data. */
static int chunk_byte(filter_parser *p, char c)
{
    switch (p->state) {
    case ST_CHUNK_SIZE:
        if (p->line_len == sizeof(p->line))
            return FILTER_BAD_BODY;
        p->line[p->line_len++] = c;
        if (c == '\n') {
            uint64_t size;
            if (parse_chunk_size(p->line, p->line_len - 1, &size))
                return FILTER_BAD_BODY;
            p->line_len = 0;
            p->state = size ? ST_CHUNK_DATA : ST_TRAILER;
            p->body_left = size;
        }
        return FILTER_OK;
    case ST_CHUNK_END:
        if (c == '\r' && p->line_len == 0) {
            p->line_len = 1;
            return FILTER_OK;
        }
        if (c != '\n')
            return FILTER_BAD_BODY;
        p->line_len = 0;
        p->state = ST_CHUNK_SIZE;
        return FILTER_OK;
    case ST_TRAILER:
        if (++p->trailer_len > FILTER_TRAILER_MAX)
            return FILTER_BAD_BODY;
        if (c == '\n') {
            if (p->line_len == 0)
                p->state = ST_HEAD; /* the empty line ends the request */
            p->line_len = 0;
        } else if (c != '\r' || p->line_len) {
            p->line_len++;
        }
        return FILTER_OK;
    default:
        return FILTER_OK;
    }
}

int filter_parser_feed(struct filter_parser *p, const char *data, size_t len)
{
    size_t i = 0;
    /* bytes of a body or tunnel, from pass (inclusive) to i, go out
     * unchanged in one send */
    size_t pass = 0;
    int err = FILTER_OK;
    while (i < len && err == FILTER_OK) {
        switch (p->state) {
        case ST_FAILED:
            return FILTER_SEND_FAILED;
        case ST_TUNNEL:
            i = len;
            break;
        case ST_HEAD:
            if (i > pass && p->out(p->out_arg, data + pass, i - pass)) {
                err = FILTER_SEND_FAILED;
                break;
            }
            while (i < len && err == FILTER_OK)
                if (head_byte(p, data[i++], &err)) {
                    err = finish_head(p);
                    break;
                }
            pass = i;
            break;
        case ST_BODY:
        case ST_CHUNK_DATA: {
            uint64_t take = len - i;
            if (take > p->body_left)
                take = p->body_left;
            i += (size_t)take;
            p->body_left -= take;
            if (p->body_left == 0)
                p->state = p->state == ST_BODY ? ST_HEAD : ST_CHUNK_END;
            break;
        }
        default:
            err = chunk_byte(p, data[i++]);
            break;
        }
    }
    if (err == FILTER_OK && i > pass && p->out(p->out_arg, data + pass, i - pass))
        err = FILTER_SEND_FAILED;
    if (err != FILTER_OK)
        p->state = ST_FAILED;
    return err;
}
