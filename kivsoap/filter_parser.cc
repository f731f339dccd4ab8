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
 * The head is the only thing held, and it is bounded; a head that says
 * where its body ends in two ways, or in a way that is not plain digits,
 * is refused, so that the parser and the proxy can never disagree on where
 * a request ends.
 */
#include "kivsoap/filter.h"

#include <arpa/inet.h>
#include <netdb.h>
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
    char line[FILTER_CHUNK_LINE_MAX];
    char head[FILTER_HEAD_MAX];
    char output[FILTER_HEAD_MAX + FILTER_REWRITE_EXTRA];
};

/* What a head says of its request. */
struct HeadInfo {
    const char *method, *target, *rest; /* rest: from the blank after the target */
    size_t method_len, target_len;
    char host[FILTER_HOST_MAX + 1];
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
    return p;
}

void filter_parser_free(struct filter_parser *p)
{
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
        if (h->has_host || vn > FILTER_HOST_MAX)
            return -1;
        for (size_t i = 0; i < vn; i++)
            if ((unsigned char)v[i] <= ' ' || (unsigned char)v[i] >= 0x7F)
                return -1; /* it goes into the request line */
        memcpy(h->host, v, vn);
        h->host[vn] = '\0';
        h->has_host = vn > 0;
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

/* The head as the proxy gets it, into p->output; its length. */
static size_t rewrite_head(filter_parser *p, const HeadInfo *h)
{
    int connect = same_name(h->method, h->method_len, "CONNECT");
    if (connect || h->target[0] != '/') {
        memcpy(p->output, p->head, p->head_len);
        return p->head_len;
    }
    char host[FILTER_HOST_MAX + 1];
    if (h->has_host)
        memcpy(host, h->host, sizeof(host));
    else
        host_name_of(p->orig_addr, sizeof(host), host);
    char port[8] = "";
    unsigned orig_port = ntohs(p->orig_port);
    if (orig_port != 80 && !strchr(host, ':'))
        snprintf(port, sizeof(port), ":%u", orig_port);
    size_t before = (size_t)(h->target - p->head);
    size_t pos = 0;
    memcpy(p->output, p->head, before);
    pos += before;
    pos += (size_t)snprintf(p->output + pos, FILTER_REWRITE_EXTRA + 1, "http://%s%s", host, port);
    memcpy(p->output + pos, h->target, p->head_len - before);
    return pos + p->head_len - before;
}

/* A complete head: rewritten, sent, and the state for what follows. */
static int finish_head(filter_parser *p)
{
    HeadInfo h;
    if (parse_head(p->head, p->head_len, &h))
        return FILTER_BAD_REQUEST;
    size_t n = rewrite_head(p, &h);
    if (p->out(p->out_arg, p->output, n))
        return FILTER_SEND_FAILED;
    p->head_len = 0;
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
