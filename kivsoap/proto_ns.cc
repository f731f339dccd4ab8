/*
 * The namespace table of the protocol.
 *
 * `namespaces` is the runtime's default table: soap_init points every
 * context at it, and each exchange works on its own copy, in which the
 * runtime notes the URIs that the peer used.  Row 1 holds the SOAP 1.2
 * envelope URI, so every exchange starts in SOAP 1.2 until a SOAP 1.1
 * envelope switches it.  The protocol row accepts no pattern: a peer must
 * use exactly the protocol URI.
 *
 * The protocol URI lives in protocol_ns, which kivsoap_set_protocol_host()
 * rewrites; the host side calls it once at start-up, before any thread uses
 * a context, so the table needs no lock.  host_set records that a host was
 * set at all: the library refuses to start its roles on the placeholder.
 */
#include "kivsoap/proto.h"

#include <string.h>

static char protocol_ns[sizeof("http://") + KIVSOAP_HOST_MAX + sizeof(KIVSOAP_NS_PATH)] =
    KIVSOAP_DEFAULT_NS;
static int host_set;

SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope",
     "http://schemas.xmlsoap.org/soap/envelope/", NULL},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding",
     "http://schemas.xmlsoap.org/soap/encoding/", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     NULL},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"qmx", protocol_ns, NULL, NULL},
    {NULL, NULL, NULL, NULL},
};

static int is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

static int is_hex_or_colon(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

/* A DNS name or dotted address: labels of name characters joined by '.'. */
static int valid_name(const char *h, size_t len)
{
    size_t label = 0;
    for (size_t i = 0; i < len; i++) {
        if (h[i] == '.') {
            if (label == 0)
                return 0;
            label = 0;
        } else if (is_name_char(h[i])) {
            if (++label > 63)
                return 0;
        } else {
            return 0;
        }
    }
    return label > 0;
}

/* "[...]" holding hexadecimal digits, ':' and '.' (an embedded IPv4 tail). */
static int valid_ipv6_literal(const char *h, size_t len)
{
    if (len < 4 || h[0] != '[' || h[len - 1] != ']')
        return 0;
    for (size_t i = 1; i + 1 < len; i++)
        if (!is_hex_or_colon(h[i]))
            return 0;
    return memchr(h, ':', len) != NULL;
}

int kivsoap_set_protocol_host(const char *host)
{
    if (!host)
        return -1;
    size_t len = strnlen(host, KIVSOAP_HOST_MAX + 2);
    if (len > 1 && host[len - 1] == '.' && host[0] != '[')
        len--; /* the root label of a fully qualified name */
    if (len == 0 || len > KIVSOAP_HOST_MAX)
        return -1;
    if (!valid_name(host, len) && !valid_ipv6_literal(host, len))
        return -1;
    char uri[sizeof(protocol_ns)];
    memcpy(uri, "http://", 7);
    memcpy(uri + 7, host, len);
    memcpy(uri + 7 + len, KIVSOAP_NS_PATH, sizeof(KIVSOAP_NS_PATH));
    memcpy(protocol_ns, uri, sizeof(uri));
    host_set = 1;
    return 0;
}

int kivsoap_protocol_host_set(void)
{
    return host_set;
}

void kivsoap_forget_protocol_host(void)
{
    memcpy(protocol_ns, KIVSOAP_DEFAULT_NS, sizeof(KIVSOAP_DEFAULT_NS));
    host_set = 0;
}

const char *kivsoap_protocol_ns(void)
{
    return protocol_ns;
}
