/*
 * Set-up that every context of the library gets before its first exchange
 * (kivsoap_prepare_context), called by whoever initialises a context, on
 * that context only.
 *
 * Strings of the protocol are UTF-8 in memory, as the host's callbacks and
 * calls give and take them: SOAP_C_UTFSTRING in both modes.
 *
 * The runtime writes the action of a SOAP 1.2 request twice, as an
 * "action" parameter of the content type and as a SOAPAction field; the
 * protocol's SOAP 1.2 requests carry neither.  The runtime writes every
 * HTTP head line through fposthdr, so a filter there drops the SOAPAction
 * line of a SOAP 1.2 message and the parameter of its content type, and
 * passes everything else to the runtime's own writer.
 *
 * The runtime reads the body of an HTTP error answer into one allocation
 * of the size that Content-Length announces, before it has read a byte of
 * it: a peer could make it allocate without end.  A filter on fparsehdr,
 * the hook through which the runtime reads every HTTP head line, refuses a
 * Content-Length that is not a decimal number within the context's message
 * bound, with the runtime's own error for a message over the bound.
 */
#include "kivsoap/proto.h"

#include <string.h>

typedef int (*header_fn)(struct soap *, const char *, const char *);

/* The runtime's own head writer and parser, the same for every context. */
struct RuntimeHeaderHooks {
    header_fn post;
    header_fn parse;
};

static const RuntimeHeaderHooks &runtime_hooks(void)
{
    static const RuntimeHeaderHooks hooks = [] {
        struct soap probe;
        soap_init(&probe);
        RuntimeHeaderHooks h = {probe.fposthdr, probe.fparsehdr};
        soap_done(&probe);
        return h;
    }();
    return hooks;
}

/* 0 when text is blanks, decimal digits and blanks, and at most max. */
static int length_within(const char *text, ULONG64 max)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    ULONG64 n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (ULONG64)(*p - '0');
        if (n > max)
            return -1;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    return *p ? -1 : 0;
}

static int parse_header(struct soap *ctx, const char *key, const char *val)
{
    if (key && val && ctx->recv_maxlength && !soap_tag_cmp(key, "Content-Length") &&
        length_within(val, ctx->recv_maxlength))
        return soap_set_sender_error(ctx, "End of file or no input", "max message length exceeded",
                                     SOAP_EOF);
    return runtime_hooks().parse(ctx, key, val);
}

static int post_header(struct soap *ctx, const char *key, const char *val)
{
    header_fn next = runtime_hooks().post;
    if (!key || ctx->version != 2)
        return next(ctx, key, val);
    if (!soap_tag_cmp(key, "SOAPAction"))
        return SOAP_OK;
    const char *action = val ? strstr(val, "; action=") : NULL;
    if (!soap_tag_cmp(key, "Content-Type") && action) {
        char type[128];
        size_t len = (size_t)(action - val);
        if (len < sizeof(type)) {
            memcpy(type, val, len);
            type[len] = '\0';
            return next(ctx, key, type);
        }
    }
    return next(ctx, key, val);
}

void kivsoap_prepare_context(struct soap *ctx)
{
    /* soap_init has done this already; saying it here also makes every
     * program that prepares a context link the table, which the runtime
     * library needs and does not pull in by itself */
    soap_set_namespaces(ctx, namespaces);
    ctx->recv_maxlength = KIVSOAP_RECV_MAXLENGTH;
    ctx->maxlevel = KIVSOAP_MAXLEVEL;
    ctx->encodingStyle = NULL;
    /* strings are UTF-8 in memory, both ways; without this the runtime
     * keeps only the low 8 bits of every character it reads and writes
     * each byte above 0x7F as a Latin-1 character */
    soap_set_mode(ctx, SOAP_C_UTFSTRING);
    ctx->fposthdr = post_header;
    ctx->fparsehdr = parse_header;
}
