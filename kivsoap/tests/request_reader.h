/*
 * Reads one whole message from a context the way the serving side and the
 * client stubs do, without running any handler: receive, envelope, header,
 * body; then the body's first element by the generated reader that owns
 * that name (the 66 request wrappers in dispatch order, the 33 response
 * elements, or a fault); then the end of body, envelope and receive.  Used
 * by the tests and the fuzz target.
 */
#ifndef KIVSOAP_TESTS_REQUEST_READER_H
#define KIVSOAP_TESTS_REQUEST_READER_H

#include "kivsoap/proto.h"

enum MessageKind { MSG_NONE, MSG_REQUEST, MSG_RESPONSE, MSG_FAULT };

struct MessageRead {
    MessageKind kind;
    const char *operation; /* operation whose reader took the element */
    int group;             /* 1 or 2 for a request */
    const void *record;    /* request record (null when nil), response record or fault */
};

/* Starts reading a message from the context's input: receive, envelope,
 * header, body.  Returns the runtime's error code. */
int begin_message_in(struct soap *ctx);
/* Ends it: body, envelope, receive. */
int end_message_in(struct soap *ctx);

/* Returns 0, or the runtime's error code; out says what was read so far.
 * An element that no reader owns fails with SOAP_NO_METHOD. */
int read_message(struct soap *ctx, MessageRead *out);

#endif
