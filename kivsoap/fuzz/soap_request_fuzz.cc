/*
 * libFuzzer target: arbitrary bytes as one message on a context set up as
 * the library's are, read by the generated readers the way a serving
 * context and a client stub read it (HTTP head when there is one, envelope,
 * header, the body's request, response or fault, end of message).  The
 * input must never crash, hang or leak; read errors are expected.
 */
#include "kivsoap/tests/request_reader.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

static size_t fuzz_recv(struct soap *ctx, char *buf, size_t len)
{
    FuzzInput *in = static_cast<FuzzInput *>(ctx->user);
    size_t n = in->size - in->pos;
    if (n > len)
        n = len;
    memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return n;
}

static int fuzz_send(struct soap *ctx, const char *s, size_t n)
{
    (void)ctx;
    (void)s;
    (void)n;
    return SOAP_OK;
}

/* see fuzz/asan.supp */
extern "C" const char *__asan_default_options(void)
{
    return "suppressions=" KIVSOAP_FUZZ_SUPPRESSIONS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int host_set = kivsoap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST);
    (void)host_set;
    FuzzInput in = {data, size, 0};
    struct soap ctx;
    soap_init(&ctx);
    kivsoap_prepare_context(&ctx);
    ctx.user = &in;
    ctx.frecv = fuzz_recv;
    ctx.fsend = fuzz_send;
    MessageRead m;
    if (read_message(&ctx, &m)) {
        /* what the failing call reports, then, where a serving context
         * read the message, the fault it answers with (a client context
         * that read an answer or a fault sends nothing) */
        char text[KIVSOAP_FAULT_TEXT_SIZE];
        char *p = text;
        format_fault_text(&ctx, &p);
        if (m.kind != MSG_RESPONSE && m.kind != MSG_FAULT && ctx.error < SOAP_STOP)
            soap_send_fault(&ctx);
    }
    soap_destroy(&ctx);
    soap_end(&ctx);
    soap_done(&ctx);
    return 0;
}
