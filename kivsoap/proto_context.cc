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
 *
 * The input guard, a plugin of every context (soap_copy copies it, each
 * copy with state of its own), watches what arrives:
 * - The runtime reads a request's body until its XML ends, past the end
 *   that Content-Length gives: a body cut short would hold the reader until
 *   its receive time-out.  The guard's reader finds the end of the head
 *   itself and never reads a request past its Content-Length; a read
 *   beyond it ends the message at once, and the serve loop answers the
 *   unfinished XML with a sender fault (kivsoap_input_fault).
 * - SOAP messages carry no document type declaration.  The guard sees the
 *   message as the parser will (after de-chunking and inflating, through
 *   fpreparerecv, which the runtime hands each block before parsing it) and
 *   stops a request or a 2xx answer at "<!DOCTYPE", before the parser
 *   reads a byte of it, so no entity is ever declared or expanded.  The
 *   runtime passes the body's first bytes twice: once in the block in which
 *   the head ended (skipped here) and again once the head is parsed.
 * Both work on bytes that the guard saw arrive after the head; input that
 * the runtime had already buffered with an earlier message of a kept-alive
 * connection is read as the runtime reads it.
 *
 * Unknown elements.  The runtime's skipper fails on an unknown element that
 * must be understood (and is not addressed to another node) or that is of
 * the SOAP-ENV namespace, but skips whatever such an element holds unread,
 * and in SOAP 1.2 it never sees the elements of a request body after the
 * request element.  So every context has
 * - an ignore hook (fignore, called once an unknown element's start tag is
 *   read; with a hook set, the runtime leaves the must-understand test to
 *   it) that sends each child element through the same skipper before the
 *   runtime skips the rest, so that such an element fails the message at
 *   any depth, bounded by the context's nesting limit;
 * - an element-end hook that, once a SOAP 1.2 request element has ended,
 *   sends the body's further elements through the skipper, as the runtime's
 *   independent pass does in SOAP 1.1.
 * As one level up, text ends the look at an element's children: the
 * runtime skips the rest of a record after text, and so does the hook.
 */
#include "kivsoap/proto.h"

#include <stdlib.h>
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

/* ---- input guard ------------------------------------------------------ */

static const char guard_id[] = "kivsoap-input-guard";

struct InputGuard {
    size_t (*frecv)(struct soap *, char *, size_t); /* the transport's reader */
    int (*initrecv)(struct soap *);                 /* hook that was there before */
    int (*preparerecv)(struct soap *, const char *, size_t);
    int (*finalrecv)(struct soap *);
    /* of the message being read; cleared as each message begins */
    int head_started;        /* a character of the head has arrived */
    int head_done;           /* the blank line after the head has arrived */
    unsigned line_len;       /* characters of the head line, CR aside */
    const char *head_block;  /* the block in which the head ended, not yet seen */
    ULONG64 body_read;       /* bytes after the head */
    ULONG64 body_len;        /* Content-Length */
    int has_length, chunked; /* from the head */
    int cut;                 /* a read past the end of the body was refused */
    int complete;            /* the runtime has read the whole message */
    int dtd;                 /* "<!DOCTYPE" was met */
    unsigned dtd_match;      /* characters of "<!DOCTYPE" matched so far */
    int body_rest_seen;      /* the elements after the request element were looked at */
    unsigned unknown_depth;  /* unknown elements being looked into, one inside another */
};

static InputGuard *guard_of(struct soap *ctx)
{
    return static_cast<InputGuard *>(soap_lookup_plugin(ctx, guard_id));
}

static void guard_clear(InputGuard *g)
{
    g->head_started = g->head_done = 0;
    g->line_len = 0;
    g->head_block = NULL;
    g->body_read = g->body_len = 0;
    g->has_length = g->chunked = g->cut = g->complete = g->dtd = 0;
    g->dtd_match = 0;
    g->body_rest_seen = 0;
    g->unknown_depth = 0;
}

/* a request (the runtime's method codes) or a successful answer */
static int is_request_or_success(const struct soap *ctx)
{
    return ctx->status >= SOAP_POST || (ctx->status >= 200 && ctx->status <= 299);
}

static size_t guarded_recv(struct soap *ctx, char *buf, size_t len)
{
    InputGuard *g = guard_of(ctx);
    if (g->dtd)
        return 0;
    if (g->head_done && g->has_length && !g->chunked && ctx->status >= SOAP_POST) {
        if (g->body_read >= g->body_len) {
            g->cut = 1;
            return 0; /* the body has ended: so has the message */
        }
        if (len > g->body_len - g->body_read)
            len = (size_t)(g->body_len - g->body_read);
    }
    size_t n = g->frecv(ctx, buf, len);
    if (g->head_done) {
        g->body_read += n;
        return n;
    }
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == '\n') {
            if (g->line_len == 0 && g->head_started) {
                g->head_done = 1;
                g->head_block = buf;
                g->body_read = n - i - 1;
                break;
            }
            g->line_len = 0;
        } else if (buf[i] != '\r') {
            g->line_len++;
            g->head_started = 1;
        }
    }
    return n;
}

static int guarded_prepare(struct soap *ctx, const char *block, size_t n)
{
    InputGuard *g = guard_of(ctx);
    if (g->preparerecv) {
        int rc = g->preparerecv(ctx, block, n);
        if (rc)
            return rc;
    }
    if (!g->head_done)
        return SOAP_OK; /* head lines */
    if (block == g->head_block) {
        g->head_block = NULL; /* its body part comes again once the head is parsed */
        return SOAP_OK;
    }
    static const char dtd[] = "<!DOCTYPE";
    for (size_t i = 0; i < n && !g->dtd; i++) {
        char c = block[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if (c == dtd[g->dtd_match])
            g->dtd_match++;
        else
            g->dtd_match = c == '<' ? 1 : 0;
        if (g->dtd_match == sizeof(dtd) - 1)
            g->dtd = 1;
    }
    if (g->dtd && is_request_or_success(ctx))
        return kivsoap_input_fault(ctx);
    g->dtd = 0; /* an error page's own markup: the runtime reports its status */
    return SOAP_OK;
}

static int guarded_initrecv(struct soap *ctx)
{
    InputGuard *g = guard_of(ctx);
    guard_clear(g);
    return g->initrecv ? g->initrecv(ctx) : SOAP_OK;
}

static int guarded_finalrecv(struct soap *ctx)
{
    InputGuard *g = guard_of(ctx);
    g->complete = 1;
    return g->finalrecv ? g->finalrecv(ctx) : SOAP_OK;
}

static int guard_copy(struct soap *ctx, struct soap_plugin *dst, struct soap_plugin *src)
{
    (void)ctx;
    InputGuard *g = static_cast<InputGuard *>(malloc(sizeof(InputGuard)));
    if (!g)
        return SOAP_EOM;
    *g = *static_cast<InputGuard *>(src->data);
    guard_clear(g);
    dst->data = g;
    return SOAP_OK;
}

static void guard_delete(struct soap *ctx, struct soap_plugin *p)
{
    (void)ctx;
    free(p->data);
    p->data = NULL;
}

static int guard_create(struct soap *ctx, struct soap_plugin *p, void *arg)
{
    (void)arg;
    InputGuard *g = static_cast<InputGuard *>(malloc(sizeof(InputGuard)));
    if (!g)
        return SOAP_EOM;
    g->frecv = ctx->frecv;
    g->initrecv = ctx->fprepareinitrecv;
    g->preparerecv = ctx->fpreparerecv;
    g->finalrecv = ctx->fpreparefinalrecv;
    guard_clear(g);
    p->id = guard_id;
    p->data = g;
    p->fcopy = guard_copy;
    p->fdelete = guard_delete;
    ctx->frecv = guarded_recv;
    ctx->fprepareinitrecv = guarded_initrecv;
    ctx->fpreparerecv = guarded_prepare;
    ctx->fpreparefinalrecv = guarded_finalrecv;
    return SOAP_OK;
}

int kivsoap_input_fault(struct soap *ctx)
{
    InputGuard *g = guard_of(ctx);
    /* before an envelope was read the version is not known yet; the
     * runtime takes SOAP 1.2, the table's first row, when it composes the
     * fault: the fault's cells must be that version's */
    if (g && (g->dtd || (g->cut && !g->complete)) && ctx->version == 0)
        ctx->version = 2;

    if (g && g->dtd)
        return soap_set_sender_error(ctx, "Document type declaration not allowed",
                                     "a SOAP message carries no DOCTYPE", SOAP_SYNTAX_ERROR);
    /* whatever the parser made of it: a message that it wanted to read on
     * past the end of its body is cut short */
    if (g && g->cut && !g->complete)
        return soap_set_sender_error(ctx, "Message ends before its XML does",
                                     "the body ended at its Content-Length", SOAP_SYNTAX_ERROR);
    /* the runtime takes a POST that holds no SOAP envelope (another root,
     * or an envelope in another namespace) for plain XML, its method code
     * as the error, and no answer would follow */
    if (ctx->error == SOAP_POST || ctx->error == SOAP_POST_FILE || ctx->error == SOAP_PUT ||
        ctx->error == SOAP_PATCH)
        return ctx->error = SOAP_VERSIONMISMATCH;
    return ctx->error;
}

/* ---- unknown elements ------------------------------------------------ */

/* The skipper on each element that follows, up to text or an end tag. */
static int skip_elements(struct soap *ctx)
{
    int rc;
    while ((rc = soap_ignore_element(ctx)) == SOAP_OK) {
    }
    if (rc != SOAP_NO_TAG)
        return rc;
    return ctx->error = SOAP_OK;
}

static int ignore_unknown(struct soap *ctx, const char *tag)
{
    (void)tag;
    if (ctx->mustUnderstand && !ctx->other)
        return ctx->error = SOAP_MUSTUNDERSTAND;
    InputGuard *g = guard_of(ctx);
    if (!ctx->body || !g)
        return SOAP_OK; /* self-closed: nothing inside */
    /* the runtime counts no level for an element that it skips: the
     * nesting bound is kept here */
    if (ctx->level + g->unknown_depth >= ctx->maxlevel)
        return ctx->error = SOAP_LEVEL;
    g->unknown_depth++;
    int rc = skip_elements(ctx);
    g->unknown_depth--;
    /* the runtime skips what is left, up to this element's end tag */
    ctx->body = 1;
    return rc;
}

/* Envelope, Body, then the request element */
#define REQUEST_ELEMENT_LEVEL 3

static int element_ended(struct soap *ctx, const char *seen, const char *tag)
{
    (void)seen;
    (void)tag;
    if (ctx->version != 2 || ctx->part != SOAP_IN_BODY || ctx->level != REQUEST_ELEMENT_LEVEL ||
        ctx->status < SOAP_POST)
        return SOAP_OK;
    InputGuard *g = guard_of(ctx);
    /* once a message: an element after the request element may end here
     * too, when the skipper reads one that carries an id */
    if (!g || g->body_rest_seen)
        return SOAP_OK;
    g->body_rest_seen = 1;
    return skip_elements(ctx);
}

static int parse_header(struct soap *ctx, const char *key, const char *val)
{
    if (key && val && ctx->recv_maxlength && !soap_tag_cmp(key, "Content-Length") &&
        length_within(val, ctx->recv_maxlength))
        return soap_set_sender_error(ctx, "End of file or no input", "max message length exceeded",
                                     SOAP_EOF);
    InputGuard *g = guard_of(ctx);
    if (g && key && val) {
        if (!soap_tag_cmp(key, "Content-Length")) {
            g->has_length = 1;
            g->body_len = (ULONG64)strtoull(val, NULL, 10);
        } else if (!soap_tag_cmp(key, "Transfer-Encoding")) {
            g->chunked = 1; /* the chunks say where the body ends */
        }
    }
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
    ctx->fignore = ignore_unknown;
    ctx->feltendin = element_ended;
    if (!guard_of(ctx))
        soap_register_plugin(ctx, guard_create);
}
