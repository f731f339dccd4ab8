/*
 * Captive-portal redirect web servers of the redirect role: the HTTP side.
 * A client without a session whose web request the driver turned to the
 * gateway's redirect ports gets "HTTP/1.0 302 Found" with a Location on the
 * redirection site carrying the gateway's GUID and the client's MAC, IP and
 * requested URL.
 *
 * These ports are open to clients without a session, so they never run the
 * runtime's request parsing and dispatch (which would serve a POSTed
 * protocol request): the request head is read by the servers' loops
 * (redirect_loop.cc), bounded in size and time, and answered here: a GET
 * with the redirect, anything else with an error.  Every query value is
 * percent-encoded, so neither the request target nor the Host header can
 * add keys or header lines to the answer.
 *
 * Locking: site_lock guards the redirection-site buffer, so that each answer
 * carries one whole site while kiv_set_redir_site replaces it.  The GUID is
 * written only by kiv_soap_init and only read here.  The host's MAC lookup
 * is called on the serving threads, several at once; everything else here
 * works on the caller's buffers.
 */
#include "kivsoap/redirect.h"
#include "kivsoap/lib.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

static std::mutex site_lock;

/* A request head's parts, in the head (parsed in place); host null: none. */
struct RedirRequest {
    const char *method, *target, *host;
};

const char *kiv_set_redir_site(const char *site)
{
    if (kivsoap_has_control(site))
        return NULL; /* it would end the Location line: the old site stays */
    std::lock_guard<std::mutex> hold(site_lock);
    snprintf(kiv_lib.redirection_site, sizeof(kiv_lib.redirection_site), "%s", site ? site : "");
    return kiv_lib.redirection_site;
}

/* s percent-encoded (all but the unreserved characters) into out, which
 * holds three times its length and one more */
static void encode(char *out, const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
            *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            *out++ = (char)*p;
        } else {
            *out++ = '%';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 15];
        }
    }
    *out = '\0';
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
 * path with Host header host (empty: none), into answer; the length it
 * needs.  The URL is the scheme of the server, the host and the path; a
 * path in absolute form is the URL as it stands. */
static int redirect_answer(char *answer, size_t size, uint32_t addr, const char *host,
                           const char *path, bool tls)
{
    char mac[32] = "", ip[32], url[REDIRECT_URL_MAX + 1], site[sizeof(kiv_lib.redirection_site)];

    if (kiv_lib.lookup_mac)
        kiv_lib.lookup_mac(htonl(addr), mac);
    mac[sizeof(mac) - 1] = '\0'; /* whatever the callback left, a text */
    snprintf(ip, sizeof(ip), "%u.%u.%u.%u", (addr >> 24) & 255, (addr >> 16) & 255,
             (addr >> 8) & 255, addr & 255);
    /* the URL is cut where it does not fit, never refused */
    if (host[0] && !absolute_target(path))
        snprintf(url, sizeof(url), "%s%s%s", tls ? "https://" : "http://", host, path);
    else
        snprintf(url, sizeof(url), "%s", path);
    {
        std::lock_guard<std::mutex> hold(site_lock);
        snprintf(site, sizeof(site), "%s", kiv_lib.redirection_site);
    }
    static_assert(sizeof(kiv_lib.guid) <= REDIRECT_URL_MAX + 1, "a GUID encodes as a URL does");
    const char *values[] = {kiv_lib.guid, mac, ip, url};
    char coded[4][3 * REDIRECT_URL_MAX + 1];
    for (int i = 0; i < 4; i++)
        encode(coded[i], values[i]);
    return snprintf(answer, size,
                    "HTTP/1.0 302 Found\nLocation: %s?GUID=%s&MAC=%s&IP=%s&URL=%s\n\n", site,
                    coded[0], coded[1], coded[2], coded[3]);
}

static int has_bad_char(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    return 0;
}

/* The next line of *p (CR LF or LF ended), NUL-terminated in place. */
static char *next_line(char **p)
{
    char *line = *p;
    if (!line)
        return NULL;
    char *nl = strchr(line, '\n');
    *p = nl ? nl + 1 : NULL;
    if (nl)
        *nl = '\0';
    size_t n = strlen(line);
    if (n && line[n - 1] == '\r')
        line[n - 1] = '\0';
    return line;
}

static int parse_request_line(char *line, RedirRequest *req)
{
    char *sp1 = strchr(line, ' ');
    char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : NULL;
    /* a method of 16 characters or more is none */
    if (!sp1 || !sp2 || sp1 == line || sp2 == sp1 + 1 || sp1 - line >= 16)
        return -1;
    if (strncmp(sp2 + 1, "HTTP/", 5) || strchr(sp2 + 1, ' '))
        return -1;
    *sp1 = *sp2 = '\0';
    if (has_bad_char(sp1 + 1))
        return -1;
    req->method = line;
    req->target = sp1 + 1;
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
    if (req->host)
        return -1;
    char *v = colon + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    size_t n = strlen(v);
    while (n && (v[n - 1] == ' ' || v[n - 1] == '\t'))
        v[--n] = '\0';
    if (has_bad_char(v))
        return -1;
    req->host = v;
    return 0;
}

static int parse_head(char *head, RedirRequest *req)
{
    char *p = head;
    char *line = next_line(&p);
    if (!line || parse_request_line(line, req))
        return -1;
    while ((line = next_line(&p)) != NULL)
        if (parse_header(line, req))
            return -1;
    return 0;
}

const char redirect_refusal[] = "HTTP/1.0 400 Bad Request\nContent-Length: 0\n\n";

int redirect_head_answer(char *head, uint32_t ip, bool tls, char *answer, size_t size)
{
    static const char not_get[] =
        "HTTP/1.0 405 Method Not Allowed\nAllow: GET\nContent-Length: 0\n\n";
    RedirRequest req = {};
    int len;
    if (parse_head(head, &req))
        len = snprintf(answer, size, "%s", redirect_refusal);
    else if (strcmp(req.method, "GET"))
        len = snprintf(answer, size, "%s", not_get);
    else
        len = redirect_answer(answer, size, ip, req.host ? req.host : "", req.target, tls);
    return len >= 0 && (size_t)len < size ? len : -1;
}
