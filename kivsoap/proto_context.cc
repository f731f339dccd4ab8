/*
 * Set-up that every context of the library gets before its first exchange
 * (kivsoap_prepare_context), called by whoever initialises a context, on
 * that context only.
 *
 * The runtime writes the action of a SOAP 1.2 request twice, as an
 * "action" parameter of the content type and as a SOAPAction field; the
 * protocol's SOAP 1.2 requests carry neither.  The runtime writes every
 * HTTP head line through fposthdr, so a filter there drops the SOAPAction
 * line of a SOAP 1.2 message and the parameter of its content type, and
 * passes everything else to the runtime's own writer.
 */
#include "kivsoap/proto.h"

#include <string.h>

typedef int (*post_header_fn)(struct soap *, const char *, const char *);

/* The runtime's own head writer, the same for every context. */
static post_header_fn runtime_post_header(void)
{
    static const post_header_fn fn = [] {
        struct soap probe;
        soap_init(&probe);
        post_header_fn f = probe.fposthdr;
        soap_done(&probe);
        return f;
    }();
    return fn;
}

static int post_header(struct soap *ctx, const char *key, const char *val)
{
    post_header_fn next = runtime_post_header();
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
    ctx->fposthdr = post_header;
}
