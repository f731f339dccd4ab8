/*
 * Message reader of the tests and the fuzz target (see request_reader.h).
 */
#include "kivsoap/tests/request_reader.h"

#include <string.h>

// Reads one SOAP message from a gSOAP context and reports whether it is a request, a response or a
// fault, which operation it belongs to, and its record. The path is read_message, which opens the
// envelope, picks a reader by the body's first element and closes the envelope again. The readers
// and the table that finds them both expand from operations.def, so they list the same operations.
// State and errors travel in the context, which also owns the records handed out, so a record must
// be used before the context's data is freed.
typedef int (*body_reader)(struct soap *ctx, const void **record);

struct ReaderEntry {
    // Qualified tag that selects this row, such as "qmx:" joined to the listed element name.
    const char *element;
    const char *operation;
    // 1 or 2 tells which of the operation's two request forms matched; 0 marks a response.
    int group;
    MessageKind kind;
    body_reader read;
};

// Makes three readers for each listed operation. In the request ones the leading '-' in the tag
// tells gSOAP that the wrapper has no element of its own in the XML; the wrapper lives on the
// stack and only its record pointer is handed out. The response reader stores its record even when
// parsing fails, so the returned code decides whether it is usable.
#define KIV_OPERATION(op, reqrec, reqelem1, reqelem2, resprec, respelem)                           \
    static int read_req1_##op(struct soap *ctx, const void **record)                               \
    {                                                                                              \
        struct __qmx__##op w;                                                                      \
        soap_default___qmx__##op(ctx, &w);                                                         \
        if (!soap_get___qmx__##op(ctx, &w, "-qmx:" #op, NULL))                                     \
            return ctx->error;                                                                     \
        *record = w.qmx__##reqelem1;                                                               \
        return SOAP_OK;                                                                            \
    }                                                                                              \
    static int read_req2_##op(struct soap *ctx, const void **record)                               \
    {                                                                                              \
        struct __qmx__##op##_ w;                                                                   \
        soap_default___qmx__##op##_(ctx, &w);                                                      \
        if (!soap_get___qmx__##op##_(ctx, &w, "-qmx:" #op, NULL))                                  \
            return ctx->error;                                                                     \
        *record = w.qmx__##reqelem2;                                                               \
        return SOAP_OK;                                                                            \
    }                                                                                              \
    static int read_resp_##op(struct soap *ctx, const void **record)                               \
    {                                                                                              \
        ctx->encodingStyle = NULL; /* as the client stubs leave it */                              \
        struct qmx__##resprec *r = soap_new_qmx__##resprec(ctx, -1);                               \
        if (!r)                                                                                    \
            return ctx->error = SOAP_EOM;                                                          \
        soap_default_qmx__##resprec(ctx, r);                                                       \
        soap_get_qmx__##resprec(ctx, r, "qmx:" #respelem, NULL);                                   \
        *record = r;                                                                               \
        return ctx->error;                                                                         \
    }
#include "kivsoap/tests/operations.def"
#undef KIV_OPERATION

// Rows stand in the order first request form, second form, responses, and the search takes the
// first match; a name listed twice would go to the earlier row.
static const ReaderEntry readers[] = {
#define KIV_OPERATION(op, reqrec, reqelem1, reqelem2, resprec, respelem)                           \
    {"qmx:" #reqelem1, #op, 1, MSG_REQUEST, read_req1_##op},
#include "kivsoap/tests/operations.def"
#undef KIV_OPERATION
#define KIV_OPERATION(op, reqrec, reqelem1, reqelem2, resprec, respelem)                           \
    {"qmx:" #reqelem2, #op, 2, MSG_REQUEST, read_req2_##op},
#include "kivsoap/tests/operations.def"
#undef KIV_OPERATION
#define KIV_OPERATION(op, reqrec, reqelem1, reqelem2, resprec, respelem)                           \
    {"qmx:" #respelem, #op, 0, MSG_RESPONSE, read_resp_##op},
#include "kivsoap/tests/operations.def"
#undef KIV_OPERATION
};

static int read_body(struct soap *ctx, MessageRead *out)
{
    (void)soap_peek_element(ctx);
    // soap_match_tag returns zero on a match, hence the negation here and the bare test with
    // continue in the loop below.
    if (!soap_match_tag(ctx, ctx->tag, "SOAP-ENV:Fault")) {
        // Operation and group keep the null and 0 that read_message put there, since a fault names
        // no operation.
        out->kind = MSG_FAULT;
        if (soap_getfault(ctx))
            return ctx->error ? ctx->error : SOAP_NO_TAG;
        out->record = ctx->fault;
        return SOAP_OK;
    }
    for (const ReaderEntry &e : readers) {
        if (soap_match_tag(ctx, ctx->tag, e.element))
            continue;
        // Filled in before the body is parsed, so a caller can still see which message it was when
        // the reader fails.
        out->kind = e.kind;
        out->operation = e.operation;
        out->group = e.group;
        return e.read(ctx, &out->record);
    }
    return ctx->error = SOAP_NO_METHOD;
}

// Stops just inside the Body, at the first step that fails; the order follows the nesting of the
// XML.
int begin_message_in(struct soap *ctx)
{
    soap_begin(ctx);
    if (soap_begin_recv(ctx) || soap_envelope_begin_in(ctx) || soap_recv_header(ctx) ||
        soap_body_begin_in(ctx))
        return ctx->error;
    return SOAP_OK;
}

// Closes what begin_message_in opened, innermost first, so the body's content must have been read
// by then.
int end_message_in(struct soap *ctx)
{
    if (soap_body_end_in(ctx) || soap_envelope_end_in(ctx) || soap_end_recv(ctx))
        return ctx->error;
    return SOAP_OK;
}

int read_message(struct soap *ctx, MessageRead *out)
{
    memset(out, 0, sizeof(*out));
    if (begin_message_in(ctx))
        return ctx->error;
    if (read_body(ctx, out))
        return ctx->error;
    return end_message_in(ctx);
}
