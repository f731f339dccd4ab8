/*
 * Custom serialisers of the protocol schema's value types, called by the
 * generated record readers and writers on whatever thread uses the context;
 * they touch nothing but that context.
 *
 * The runtime's own string and integer types read some forms otherwise than
 * the peers of this protocol write them, so the schema declares its members
 * with these types instead:
 * - xsd__int: blanks around the number are ignored, an empty or self-closed
 *   element is 0, any other text that is not wholly a decimal 32-bit number
 *   is a type mismatch that fails the message;
 * - xsd__string: a self-closed element is an absent string, an element with
 *   a start and an end tag is its text (empty when there is none), whatever
 *   xsi:nil says; an absent string is not written at all, an empty one as a
 *   start tag and its end tag;
 * - both string types are UTF-8 and written so that the message stays
 *   well-formed XML whatever the host gave: each ill-formed UTF-8 sequence
 *   (its longest start that could have begun a character: a stray byte,
 *   an overlong form, a surrogate, a code point past U+10FFFF, a cut
 *   character) and each character that XML 1.0 does not allow (controls
 *   other than tab, line feed and carriage return; U+FFFE, U+FFFF) goes out
 *   as U+FFFD, the replacement character;
 * - reason_text: the SOAP 1.2 fault reason, written as a SOAP-ENV:Text
 *   child of SOAP-ENV:Reason with xml:lang="en"; read from such a child and
 *   also from text directly inside SOAP-ENV:Reason, as some peers write it;
 * - qmx__KivStartResponseVer11Ref: the reference KivStartVer11Result, read
 *   with the expected type "qmx:KivStartResponseVer11".
 * No reader checks an expected type otherwise: xsi:type is ignored.  Values
 * with "href" (SOAP 1.1) or "ref" (SOAP 1.2) are resolved by the runtime's
 * id registry, as for its own types.
 */
#include "kivsoap/proto.h"

#include <limits.h>
#include <string.h>

/* ---- xsd__int ----------------------------------------------------------- */

static int is_xml_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Parses s, blanks around it ignored: "" is 0, otherwise an optional sign
 * and decimal digits that fit 32 bits.  Returns 0, or -1 with *out unchanged. */
static int parse_int(const char *s, int *out)
{
    size_t len = strlen(s);
    size_t i = 0;
    while (i < len && is_xml_blank(s[i]))
        i++;
    while (len > i && is_xml_blank(s[len - 1]))
        len--;
    if (i == len) {
        *out = 0;
        return 0;
    }
    int negative = 0;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        i++;
    }
    if (i == len)
        return -1;
    long long value = 0;
    for (; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        value = value * 10 + (s[i] - '0');
        if (value > (long long)INT_MAX + 1)
            return -1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return -1;
    *out = (int)value;
    return 0;
}

void soap_default_xsd__int(struct soap *soap, int *a)
{
    (void)soap;
    *a = 0;
}

const char *soap_xsd__int2s(struct soap *soap, int n)
{
    return soap_int2s(soap, n);
}

int soap_s2xsd__int(struct soap *soap, const char *s, int *p)
{
    if (s && parse_int(s, p))
        return soap->error = SOAP_TYPE;
    return SOAP_OK;
}

int soap_out_xsd__int(struct soap *soap, const char *tag, int id, const int *a, const char *type)
{
    return soap_outint(soap, tag, id, a, type, SOAP_TYPE_xsd__int);
}

int *soap_in_xsd__int(struct soap *soap, const char *tag, int *a, const char *type)
{
    (void)type;
    if (soap_element_begin_in(soap, tag, 0, NULL))
        return NULL;
    a = (int *)soap_id_enter(soap, soap->id, a, SOAP_TYPE_xsd__int, sizeof(int), NULL, NULL, NULL,
                             NULL);
    if (!a)
        return NULL;
    if (*soap->href == '#') {
        a = (int *)soap_id_forward(soap, soap->href, a, 0, SOAP_TYPE_xsd__int, 0, sizeof(int), 0,
                                   NULL, NULL);
    } else {
        *a = 0;
        if (soap->body && soap_s2xsd__int(soap, soap_value(soap), a))
            return NULL;
    }
    if (soap->body && soap_element_end_in(soap, tag))
        return NULL;
    return a;
}

/* ---- UTF-8 text out ----------------------------------------------------- */

/* Length of the character at p when it is well-formed UTF-8 that XML
 * allows (1 to 4), else 0 with *bad the length of the ill-formed part (at
 * least 1).  The NUL at the end of the text is never part of a character. */
static size_t xml_char_at(const unsigned char *p, size_t *bad)
{
    unsigned c = p[0];
    *bad = 1;
    if (c < 0x80)
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    size_t len;
    unsigned lo = 0x80, hi = 0xBF; /* range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; /* overlong below */
        else if (c == 0xED)
            hi = 0x9F; /* surrogates above */
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; /* past U+10FFFF above */
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        if (p[i] < lo || p[i] > hi) {
            *bad = i;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    if (len == 3 && c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) {
        *bad = 3; /* U+FFFE, U+FFFF */
        return 0;
    }
    return len;
}

/* Writes s as the text of an element, escaped by the runtime, with U+FFFD
 * in place of what XML cannot carry (see the top of this file). */
static int put_text(struct soap *soap, const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t len, bad;
    while (*p && (len = xml_char_at(p, &bad)) != 0)
        p += len;
    if (!*p)
        return soap_string_out(soap, s, 0); /* the usual case: as it stands */

    static const char replacement[] = "\xEF\xBF\xBD";
    char buf[256];
    size_t n = 0;
    for (p = (const unsigned char *)s; *p;) {
        if (n + 4 >= sizeof(buf)) {
            buf[n] = '\0';
            if (soap_string_out(soap, buf, 0))
                return soap->error;
            n = 0;
        }
        len = xml_char_at(p, &bad);
        if (len) {
            memcpy(buf + n, p, len);
            n += len;
            p += len;
        } else {
            memcpy(buf + n, replacement, 3);
            n += 3;
            p += bad;
        }
    }
    buf[n] = '\0';
    return soap_string_out(soap, buf, 0);
}

/* ---- xsd__string -------------------------------------------------------- */

void soap_default_xsd__string(struct soap *soap, char **a)
{
    (void)soap;
    *a = NULL;
}

void soap_serialize_xsd__string(struct soap *soap, char *const *a)
{
    (void)soap_reference(soap, *a, SOAP_TYPE_xsd__string);
}

const char *soap_xsd__string2s(struct soap *soap, char *s)
{
    (void)soap;
    return s;
}

int soap_s2xsd__string(struct soap *soap, const char *s, char **t)
{
    *t = NULL;
    if (s && !(*t = soap_strdup(soap, s)))
        return soap->error = SOAP_EOM;
    return SOAP_OK;
}

int soap_out_xsd__string(struct soap *soap, const char *tag, int id, char *const *a,
                         const char *type)
{
    if (!*a)
        return SOAP_OK; /* absent: no element, no xsi:nil */
    /* the runtime's own string writer self-closes an empty string, which
     * reads back as absent: write both tags */
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, *a, SOAP_TYPE_xsd__string),
                               type) ||
        put_text(soap, *a))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

/* Reads the text between the current start tag and its end tag. */
static char *read_text(struct soap *soap)
{
    char *s = soap_string_in(soap, 1, -1, -1, NULL);
    if (!s)
        return NULL;
    if (!soap_id_enter(soap, soap->id, s, SOAP_TYPE_xsd__string, sizeof(char *), NULL, NULL, NULL,
                       NULL))
        return NULL;
    return s;
}

char **soap_in_xsd__string(struct soap *soap, const char *tag, char **a, const char *type)
{
    (void)type;
    if (soap_element_begin_in(soap, tag, 1, NULL))
        return NULL;
    if (!a && !(a = (char **)soap_malloc(soap, sizeof(char *))))
        return NULL;
    *a = NULL;
    if (*soap->href == '#') {
        a = (char **)soap_id_lookup(soap, soap->href, (void **)a, SOAP_TYPE_xsd__string,
                                    sizeof(char *), 0, NULL);
    } else if (soap->body) {
        /* both tags: the text, "" when none, even under xsi:nil */
        if (!(*a = read_text(soap)))
            return NULL;
    }
    /* self-closed: absent, nil or not */
    if (soap->body && soap_element_end_in(soap, tag))
        return NULL;
    return a;
}

/* ---- reason_text -------------------------------------------------------- */

void soap_default_reason_text(struct soap *soap, char **a)
{
    (void)soap;
    *a = NULL;
}

void soap_serialize_reason_text(struct soap *soap, char *const *a)
{
    (void)soap;
    (void)a;
}

const char *soap_reason_text2s(struct soap *soap, char *s)
{
    (void)soap;
    return s;
}

int soap_s2reason_text(struct soap *soap, const char *s, char **t)
{
    return soap_s2xsd__string(soap, s, t);
}

/* Called inside SOAP-ENV:Reason with tag "SOAP-ENV:Text": writes the text
 * as a SOAP-ENV:Text child with xml:lang="en", the only form that a SOAP
 * 1.2 reader takes (a reason holds one Text per language, and text directly
 * inside SOAP-ENV:Reason is not allowed). */
int soap_out_reason_text(struct soap *soap, const char *tag, int id, char *const *a,
                         const char *type)
{
    (void)id;
    /* the Reason writer queues xml:lang from the context's language, which
     * may be unset: say it here, once */
    soap_clr_attr(soap);
    if (!*a)
        return SOAP_OK;
    if (soap_set_attr(soap, "xml:lang", "en", 1) || soap_element_begin_out(soap, tag, 0, type) ||
        put_text(soap, *a))
        return soap->error;
    return soap_element_end_out(soap, tag);
}

/* Called right after the start tag of SOAP-ENV:Reason.  A SOAP-ENV:Text
 * child is read as a string element; otherwise the character content of
 * SOAP-ENV:Reason is the text.  Leading blanks are dropped either way. */
char **soap_in_reason_text(struct soap *soap, const char *tag, char **a, const char *type)
{
    if (!tag || strcmp(tag, "SOAP-ENV:Text"))
        return soap_in_xsd__string(soap, tag, a, type); /* read by type, elsewhere */
    if (soap_peek_element(soap) == SOAP_OK) {
        if (soap_match_tag(soap, soap->tag, tag)) {
            soap->error = SOAP_TAG_MISMATCH; /* some other child: the caller skips it */
            return NULL;
        }
        return soap_in_xsd__string(soap, tag, a, NULL);
    }
    if (soap->error != SOAP_NO_TAG)
        return NULL;
    /* no child element here: the content up to the end tag is the text */
    soap->peeked = 0;
    soap->error = SOAP_OK;
    if (!a && !(a = (char **)soap_malloc(soap, sizeof(char *))))
        return NULL;
    *a = soap_string_in(soap, 1, -1, -1, NULL);
    if (!*a)
        return NULL;
    if (!**a) {
        soap->error = SOAP_NO_TAG; /* nothing at all: no reason text */
        return NULL;
    }
    return a;
}

/* ---- qmx__KivStartResponseVer11Ref -------------------------------------- */

void soap_serialize_qmx__KivStartResponseVer11Ref(struct soap *soap,
                                                  struct qmx__KivStartResponseVer11 *const *a)
{
    if (*a && !soap_reference(soap, *a, SOAP_TYPE_qmx__KivStartResponseVer11))
        soap_serialize_qmx__KivStartResponseVer11(soap, *a);
}

const char *soap_qmx__KivStartResponseVer11Ref2s(struct soap *soap,
                                                 struct qmx__KivStartResponseVer11 *a)
{
    (void)soap;
    (void)a;
    return NULL;
}

int soap_s2qmx__KivStartResponseVer11Ref(struct soap *soap, const char *s,
                                         struct qmx__KivStartResponseVer11 **a)
{
    (void)s;
    *a = NULL;
    return soap->error = SOAP_TYPE;
}

int soap_out_qmx__KivStartResponseVer11Ref(struct soap *soap, const char *tag, int id,
                                           struct qmx__KivStartResponseVer11 *const *a,
                                           const char *type)
{
    if (!*a)
        return SOAP_OK; /* absent: no element */
    char *mark;
    id = soap_element_id(soap, tag, id, *a, NULL, 0, type, SOAP_TYPE_qmx__KivStartResponseVer11,
                         &mark);
    if (id < 0)
        return soap->error;
    (void)soap_out_qmx__KivStartResponseVer11(soap, tag, id, *a, type);
    soap_unmark(soap, mark);
    return soap->error;
}

struct qmx__KivStartResponseVer11 **
soap_in_qmx__KivStartResponseVer11Ref(struct soap *soap, const char *tag,
                                      struct qmx__KivStartResponseVer11 **a, const char *type)
{
    (void)type;
    if (soap_element_begin_in(soap, tag, 1, NULL))
        return NULL;
    /* xsi:type, when given, must name the record in the protocol namespace */
    if (*soap->type && soap_match_tag(soap, soap->type, "qmx:KivStartResponseVer11")) {
        soap->error = SOAP_TYPE;
        return NULL;
    }
    if (!a && !(a = (struct qmx__KivStartResponseVer11 **)soap_malloc(soap, sizeof(*a))))
        return NULL;
    *a = NULL;
    if (!soap->null && *soap->href != '#') {
        soap_revert(soap);
        if (!(*a = soap_in_qmx__KivStartResponseVer11(soap, tag, NULL, NULL)))
            return NULL;
        return a;
    }
    a = (struct qmx__KivStartResponseVer11 **)soap_id_lookup(
        soap, soap->href, (void **)a, SOAP_TYPE_qmx__KivStartResponseVer11,
        sizeof(struct qmx__KivStartResponseVer11), 0, NULL);
    if (soap->body && soap_element_end_in(soap, tag))
        return NULL;
    return a;
}
