/*
 * Handlers of the 66 operation declarations for the tests, so that the
 * generated dispatcher and serve functions can run.  Each records what it
 * was called with in stub_calls, refuses a missing request record with the
 * library's guard, lets the test fill the response through stub_fill, and
 * returns stub_result.  Single-threaded tests only.
 */
#ifndef KIVSOAP_TESTS_STUB_HANDLERS_H
#define KIVSOAP_TESTS_STUB_HANDLERS_H

struct soap;

struct StubCalls {
    const char *operation; /* name of the last handler called, or null */
    int group;             /* 1 or 2: the declaration group that was served */
    const void *request;   /* its request record */
    int count;             /* handlers called since the last reset */
};

extern StubCalls stub_calls;
/* when set, called with the context, the operation and its response record
 * to fill (in the context's memory) */
extern void (*stub_fill)(struct soap *ctx, const char *operation, void *response);
/* what the handlers return after the guard */
extern int stub_result;

/* Forgets the calls and clears stub_fill and stub_result. */
void stub_reset(void);

#endif
