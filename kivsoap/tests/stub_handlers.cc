/*
 * Test handlers of the operations (see stub_handlers.h).
 */
#include "kivsoap/tests/stub_handlers.h"
#include "kivsoap/proto.h"

// Each generated handler goes through stub_call, which records the call, applies the
// missing-request guard, lets the test fill the response and then returns the test's result. The
// three globals are all that test and handlers share: a test calls stub_reset, sets the hook or
// the result, dispatches, and then reads stub_calls.
StubCalls stub_calls;
void (*stub_fill)(struct soap *ctx, const char *operation, void *response);
int stub_result;

void stub_reset(void)
{
    stub_calls = StubCalls();
    stub_fill = nullptr;
    stub_result = 0;
}

static int stub_call(struct soap *ctx, const char *operation, int group, const void *request,
                     void *response)
{
    // Recorded ahead of the guard, so a refused call is counted too and shows its null request.
    stub_calls.operation = operation;
    stub_calls.group = group;
    stub_calls.request = request;
    stub_calls.count++;
    int err = kivsoap_require_request(ctx, request, operation);
    if (err)
        return err;
    if (stub_fill)
        stub_fill(ctx, operation, response);
    return stub_result;
}

// For an entry named Foo this makes __qmx__Foo with group 1 and __qmx__Foo_ with group 2; both
// report "Foo", so only the group tells them apart.
#define KIV_OPERATION(op, reqrec, reqelem1, reqelem2, resprec, respelem)                           \
    int __qmx__##op(struct soap *ctx, struct qmx__##reqrec *req, struct qmx__##resprec *resp)      \
    {                                                                                              \
        return stub_call(ctx, #op, 1, req, resp);                                                  \
    }                                                                                              \
    int __qmx__##op##_(struct soap *ctx, struct qmx__##reqrec *req, struct qmx__##resprec *resp)   \
    {                                                                                              \
        return stub_call(ctx, #op, 2, req, resp);                                                  \
    }
#include "kivsoap/tests/operations.def"
#undef KIV_OPERATION
