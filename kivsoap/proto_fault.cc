/*
 * Faults of the protocol layer: the fault text that the library's calls
 * write for their callers, and the guard of a handler against a nil request
 * element.  Both work on the one context they are given and keep no state.
 */
#include "kivsoap/proto.h"

#include <stdio.h>

/* The cells read without creating the records that they live in: a detail
 * record made here would go on the wire with the next fault answer. */
static const char *fault_string(const struct soap *ctx)
{
    const struct SOAP_ENV__Fault *f = ctx->fault;
    if (!f)
        return NULL;
    if (ctx->version == 2 && f->SOAP_ENV__Reason)
        return f->SOAP_ENV__Reason->SOAP_ENV__Text;
    return f->faultstring;
}

static const char *fault_detail(const struct soap *ctx)
{
    const struct SOAP_ENV__Fault *f = ctx->fault;
    if (!f)
        return NULL;
    const struct SOAP_ENV__Detail *d = ctx->version == 2 ? f->SOAP_ENV__Detail : f->detail;
    return d ? d->__any : NULL;
}

void format_fault_text(struct soap *ctx, char **message)
{
    if (!message || !*message)
        return;
    /* the runtime fills code and string from its error code when nothing
     * else has */
    if (ctx->error)
        soap_set_fault(ctx);
    const char *text = fault_string(ctx);
    const char *detail = fault_detail(ctx);
    char *buf = *message;
    if (!text || !*text)
        snprintf(buf, KIVSOAP_FAULT_TEXT_SIZE, "SOAP error %d", ctx->error);
    else if (detail && *detail)
        snprintf(buf, KIVSOAP_FAULT_TEXT_SIZE, "%s: %s", text, detail);
    else
        snprintf(buf, KIVSOAP_FAULT_TEXT_SIZE, "%s", text);
}

int kivsoap_require_request(struct soap *ctx, const void *request, const char *operation)
{
    if (request)
        return SOAP_OK;
    return soap_sender_fault(ctx, "Missing request element", operation);
}
