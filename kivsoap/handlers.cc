/*
 * The callback registry and the direct handlers of the served operations.
 *
 * A host registers one callback per plain operation (kiv_set_*_func); the
 * operation's handler, called by the generated serve function on a
 * serving thread, passes the request's members to it and stores its result
 * in the response.  Without a callback the library answers result 0.  The
 * handlers of the second declaration group pass straight on to the first
 * group's (so "qmx:KivActionVer14" reaches the same callback as
 * "qmx:KivActioVern14").  The proxied operations are in proxied.cc.
 *
 * Slots are atomics: written by the setters from any thread, read by the
 * handlers on the serving threads, several at once.
 */
#include "kivsoap/lib.h"

// Turns each served SOAP request into one plain function call to the host and puts what comes back
// into the response. A setter stores the host's pointer in an atomic slot; the matching handler
// runs the shared prologue, loads the slot, and calls the callback on the serving thread, so the
// answer waits until the callback returns. The release store pairs with the prologue's acquire
// load: what the host wrote before registering is visible to the callback. Storing null
// unregisters. A handler that loaded the old pointer earlier may still be calling it after the
// setter has returned.
#define KIV_SLOT(setter, type)                                                                     \
    static std::atomic<type> setter##_slot{nullptr};                                               \
    intptr_t kiv_set_##setter##_func(type callback)                                                \
    {                                                                                              \
        setter##_slot.store(callback, std::memory_order_release);                                  \
        return (intptr_t)callback;                                                                 \
    }

// The first argument forms two names: config_ver1 gives config_ver1_slot and
// kiv_set_config_ver1_func, and kiv_hello gives kiv_set_kiv_hello_func. Changing it therefore
// renames a function that hosts call. The rows must stand before the handlers, whose prologue
// names the slot.
KIV_SLOT(config_ver1, kiv_config_ver1_func)
KIV_SLOT(config_ver13, kiv_config_ver13_func)
KIV_SLOT(config_ver14, kiv_config_ver14_func)
KIV_SLOT(new_session, kiv_new_session_func)
KIV_SLOT(new_session_ver14, kiv_new_session_ver14_func)
KIV_SLOT(get_users, kiv_get_users_func)
KIV_SLOT(get_users_ver14, kiv_get_users_ver14_func)
KIV_SLOT(get_num_users, kiv_get_num_users_func)
KIV_SLOT(action, kiv_action_func)
KIV_SLOT(action13, kiv_action13_func)
KIV_SLOT(action_ver14, kiv_action_ver14_func)
KIV_SLOT(log, kiv_log_func)
KIV_SLOT(get_info, kiv_get_info_func)
KIV_SLOT(alive, kiv_alive_func)
KIV_SLOT(start, kiv_start_func)
KIV_SLOT(start_ver11, kiv_start_ver11_func)
KIV_SLOT(stop, kiv_stop_func)
KIV_SLOT(kiv_hello, kiv_hello_func)
KIV_SLOT(hello_ver11, kiv_hello_ver11_func)
KIV_SLOT(hello_ver14, kiv_hello_ver14_func)

/* What every direct handler does first: refuse a nil request element, go
 * silent when the library is not initialised (the connection is closed
 * without an answer), answer 0 without a callback.  Leaves cb set. */
#define DIRECT_PROLOGUE(op, setter, type)                                                          \
    int err = kivsoap_require_request(ctx, r, #op);                                                \
    if (err)                                                                                       \
        return err;                                                                                \
    if (!kiv_ready())                                                                              \
        return SOAP_EOF;                                                                           \
    type cb = setter##_slot.load(std::memory_order_acquire);                                       \
    if (!cb)                                                                                       \
    return SOAP_OK

int __qmx__KivConfigVer1(struct soap *ctx, struct qmx__KivConfigVer1 *r,
                         struct qmx__KivConfigVer1Response *resp)
{
    // The prologue can return from this function at three points, and resp is untouched at each of
    // them. It declares err and cb, so it fits once in a function, and it expects the parameters
    // to be called ctx and r. Its last line is a return without a semicolon, which the one written
    // here completes.
    DIRECT_PROLOGUE(KivConfigVer1, config_ver1, kiv_config_ver1_func);
    // Arguments go by position and must follow the order of kiv_config_ver1_func; the compiler
    // does not notice two swapped neighbours of the same type. No member is checked here: whatever
    // the reader left in r reaches the callback, a null pointer included.
    resp->qmx__KivConfigVer1Result =
        cb(r->qmx__guid, r->qmx__configVersion, r->qmx__networkName, r->qmx__whiteMacs,
           r->qmx__blackMacs, r->qmx__sites, r->qmx__userCmd, r->qmx__userCmdIp,
           r->qmx__helloInterval, r->qmx__eupSite, r->qmx__flags);
    // The callback's result is data, not a SOAP error: if it returns 5, the response carries 5 and
    // the handler still reports SOAP_OK. Returning the result itself would make the runtime take
    // it for an error code.
    return SOAP_OK;
}

int __qmx__KivConfigVer13(struct soap *ctx, struct qmx__KivConfigVer13 *r,
                          struct qmx__KivConfigVer13Response *resp)
{
    DIRECT_PROLOGUE(KivConfigVer13, config_ver13, kiv_config_ver13_func);
    // The eleven arguments of the Ver1 call in the same order, then idleTimeout as the twelfth.
    // The callback has a type and slot of its own, so a host that registered only the Ver1 one has
    // this operation answered without a call.
    resp->qmx__KivConfigVer13Result =
        cb(r->qmx__guid, r->qmx__configVersion, r->qmx__networkName, r->qmx__whiteMacs,
           r->qmx__blackMacs, r->qmx__sites, r->qmx__userCmd, r->qmx__userCmdIp,
           r->qmx__helloInterval, r->qmx__eupSite, r->qmx__flags, r->qmx__idleTimeout);
    return SOAP_OK;
}

int __qmx__KivConfigVer14(struct soap *ctx, struct qmx__KivConfigVer14 *r,
                          struct qmx__KivConfigVer14Response *resp)
{
    DIRECT_PROLOGUE(KivConfigVer14, config_ver14, kiv_config_ver14_func);
    // The twelve arguments of the Ver13 call, then nine more, 21 in all. The new ones stand at the
    // end even where they resemble older ones: blackSites comes after altGatewayProxyPort, not
    // beside sites.
    resp->qmx__KivConfigVer14Result =
        cb(r->qmx__guid, r->qmx__configVersion, r->qmx__networkName, r->qmx__whiteMacs,
           r->qmx__blackMacs, r->qmx__sites, r->qmx__userCmd, r->qmx__userCmdIp,
           r->qmx__helloInterval, r->qmx__eupSite, r->qmx__flags, r->qmx__idleTimeout,
           r->qmx__whiteIPRanges, r->qmx__blackIPRanges, r->qmx__whitePorts,
           r->qmx__altGatewayProxy, r->qmx__altGatewayProxyPort, r->qmx__blackSites,
           r->qmx__gracePeriod, r->qmx__defaultUp, r->qmx__defaultDown);
    return SOAP_OK;
}

int __qmx__KivNewSession(struct soap *ctx, struct qmx__KivNewSession *r,
                         struct qmx__KivNewSessionResponse *resp)
{
    DIRECT_PROLOGUE(KivNewSession, new_session, kiv_new_session_func);
    // The members are all inputs here; the callback's return value is the one thing that goes
    // back.
    resp->qmx__KivNewSessionResult =
        cb(r->qmx__guid, r->qmx__macAddr, r->qmx__ipAddr, r->qmx__userName, r->qmx__timeOut,
           r->qmx__bwUp, r->qmx__bwDown);
    return SOAP_OK;
}

int __qmx__KivNewSessionVer14(struct soap *ctx, struct qmx__KivNewSessionVer14 *r,
                              struct qmx__KivNewSessionVer14Response *resp)
{
    DIRECT_PROLOGUE(KivNewSessionVer14, new_session_ver14, kiv_new_session_ver14_func);
    // The seven arguments of the older call, then the two Alloc values, the two Used values and
    // flags last. Within each pair up comes before down.
    resp->qmx__KivNewSessionVer14Result =
        cb(r->qmx__guid, r->qmx__macAddr, r->qmx__ipAddr, r->qmx__userName, r->qmx__timeOut,
           r->qmx__bwUp, r->qmx__bwDown, r->qmx__upAlloc, r->qmx__downAlloc, r->qmx__upUsed,
           r->qmx__downUsed, r->qmx__flags);
    return SOAP_OK;
}

int __qmx__KivGetUsers(struct soap *ctx, struct qmx__KivGetUsers *r,
                       struct qmx__KivGetUsersResponse *resp)
{
    DIRECT_PROLOGUE(KivGetUsers, get_users, kiv_get_users_func);
    // The callback gets the addresses of the response's members and writes its answer straight
    // into them. The response is sent after this handler returns, so a pointer stored there must
    // not refer to the callback's own local variables. The handler neither copies nor frees what
    // is stored.
    resp->qmx__KivGetUsersResult =
        cb(r->qmx__guid, &resp->qmx__macAddr, &resp->qmx__ipAddr, &resp->qmx__totalTime,
           &resp->qmx__userName, &resp->qmx__bwUp, &resp->qmx__bwDown);
    return SOAP_OK;
}

int __qmx__KivGetUsersVer14(struct soap *ctx, struct qmx__KivGetUsersVer14 *r,
                            struct qmx__KivGetUsersVer14Response *resp)
{
    DIRECT_PROLOGUE(KivGetUsersVer14, get_users_ver14, kiv_get_users_ver14_func);
    // The names macAddr and ipAddr occur twice: first the request's values as inputs, then the
    // addresses of the response's members as outputs. The result member has no Ver14 in its name,
    // unlike those of the other Ver14 handlers.
    resp->qmx__KivGetUsersResult =
        cb(r->qmx__guid, r->qmx__macAddr, r->qmx__ipAddr, &resp->qmx__macAddr, &resp->qmx__ipAddr,
           &resp->qmx__totalTime, &resp->qmx__userName, &resp->qmx__bwUp, &resp->qmx__bwDown,
           &resp->qmx__upAlloc, &resp->qmx__downAlloc, &resp->qmx__upUsed, &resp->qmx__downUsed,
           &resp->qmx__flags);
    return SOAP_OK;
}

int __qmx__KivGetNumUsers(struct soap *ctx, struct qmx__KivGetNumUsers *r,
                          struct qmx__KivGetNumUsersResponse *resp)
{
    DIRECT_PROLOGUE(KivGetNumUsers, get_num_users, kiv_get_num_users_func);
    // Two separate values go back: the callback's return value as the result, and the number
    // through the pointer. A number returned as the result would not reach numUsers.
    resp->qmx__KivGetNumUsersResult = cb(r->qmx__guid, &resp->qmx__numUsers);
    return SOAP_OK;
}

int __qmx__KivAction(struct soap *ctx, struct qmx__KivAction *r,
                     struct qmx__KivActionResponse *resp)
{
    DIRECT_PROLOGUE(KivAction, action, kiv_action_func);
    // The opcode is passed on unexamined, so telling a known one from an unknown one is up to the
    // callback.
    resp->qmx__KivActionResult =
        cb(r->qmx__guid, r->qmx__opcode, r->qmx__macAddr, r->qmx__bwUp, r->qmx__bwDown);
    return SOAP_OK;
}

int __qmx__KivAction13(struct soap *ctx, struct qmx__KivAction13 *r,
                       struct qmx__KivAction13Response *resp)
{
    DIRECT_PROLOGUE(KivAction13, action13, kiv_action13_func);
    // Here ipAddr goes in between macAddr and bwUp rather than at the end, so the argument list is
    // not that of KivAction with an addition behind it.
    resp->qmx__KivAction13Result = cb(r->qmx__guid, r->qmx__opcode, r->qmx__macAddr, r->qmx__ipAddr,
                                      r->qmx__bwUp, r->qmx__bwDown);
    return SOAP_OK;
}

int __qmx__KivActionVer14(struct soap *ctx, struct qmx__KivActionVer14 *r,
                          struct qmx__KivActionVer14Response *resp)
{
    DIRECT_PROLOGUE(KivActionVer14, action_ver14, kiv_action_ver14_func);
    // The six arguments of the Action13 call in the same order, then upAlloc and downAlloc.
    resp->qmx__KivActionVer14Result =
        cb(r->qmx__guid, r->qmx__opcode, r->qmx__macAddr, r->qmx__ipAddr, r->qmx__bwUp,
           r->qmx__bwDown, r->qmx__upAlloc, r->qmx__downAlloc);
    return SOAP_OK;
}

int __qmx__KivLog(struct soap *ctx, struct qmx__KivLog *r, struct qmx__KivLogResponse *resp)
{
    DIRECT_PROLOGUE(KivLog, log, kiv_log_func);
    // The position goes in by value from the request, and the callback writes the new one to
    // logPosition, a separate member of the response. The records also go out through a pointer
    // and must last until the response is sent.
    resp->qmx__KivLogResult = cb(r->qmx__guid, r->qmx__opcode, r->qmx__position, r->qmx__numRecords,
                                 &resp->qmx__logPosition, &resp->qmx__logRecords);
    return SOAP_OK;
}

int __qmx__KivGetInfo(struct soap *ctx, struct qmx__KivGetInfo *r,
                      struct qmx__KivGetInfoResponse *resp)
{
    DIRECT_PROLOGUE(KivGetInfo, get_info, kiv_get_info_func);
    // No guid is passed for this operation: the callback has only the flags to go by.
    resp->qmx__KivGetInfoResult = cb(r->qmx__flags, &resp->qmx__info);
    return SOAP_OK;
}

int __qmx__KivAlive(struct soap *ctx, struct qmx__KivAlive *r, struct qmx__KivAliveResponse *resp)
{
    DIRECT_PROLOGUE(KivAlive, alive, kiv_alive_func);
    resp->qmx__KivAliveResult = cb(r->qmx__flags);
    return SOAP_OK;
}

int __qmx__KivStart(struct soap *ctx, struct qmx__KivStart *r, struct qmx__KivStartResponse *resp)
{
    DIRECT_PROLOGUE(KivStart, start, kiv_start_func);
    // Only the result goes back in this version; KivStartVer11 is the one that also returns proxy
    // settings.
    resp->qmx__KivStartResult =
        cb(r->qmx__guid, r->qmx__kivVersion, r->qmx__machineType, r->qmx__webPort);
    return SOAP_OK;
}

/* The response holds only a reference to its result record: made here,
 * in the serving context, only when there is a callback to fill it. */
int __qmx__KivStartVer11(struct soap *ctx, struct qmx__KivStartVer11 *r,
                         struct qmx__KivStartVer11Response *resp)
{
    DIRECT_PROLOGUE(KivStartVer11, start_ver11, kiv_start_ver11_func);
    // The count -1 asks for a single record rather than an array. The context owns it and frees it
    // when its objects are destroyed, so no path here deletes it.
    struct qmx__KivStartResponseVer11 *rec = soap_new_qmx__KivStartResponseVer11(ctx, -1);
    // Checked before the callback runs, so the host does not act on a start whose answer could not
    // be built.
    if (!rec)
        return soap_receiver_fault(ctx, "Out of memory", NULL);
    // The result and the three proxy values are written to the record, not to resp, which has no
    // such members of its own.
    rec->qmx__KivStartResult = cb(
        r->qmx__guid, r->qmx__kivVersion, r->qmx__machineType, r->qmx__webPort, r->qmx__adaptersNum,
        r->qmx__adapters, &rec->qmx__proxyIp, &rec->qmx__proxyPort, &rec->qmx__proxyServeTimeout);
    // Without this link the filled record would never be sent, as the response reaches it only
    // through this pointer.
    resp->qmx__KivStartVer11Result = rec;
    return SOAP_OK;
}

int __qmx__KivStop(struct soap *ctx, struct qmx__KivStop *r, struct qmx__KivStopResponse *resp)
{
    DIRECT_PROLOGUE(KivStop, stop, kiv_stop_func);
    resp->qmx__KivStopResult = cb(r->qmx__guid);
    return SOAP_OK;
}

int __qmx__KivHello(struct soap *ctx, struct qmx__KivHello *r, struct qmx__KivHelloResponse *resp)
{
    // The slot's name repeats the prefix, kiv_hello rather than hello, and must match the KIV_SLOT
    // row above.
    DIRECT_PROLOGUE(KivHello, kiv_hello, kiv_hello_func);
    resp->qmx__KivHelloResult =
        cb(r->qmx__guid, r->qmx__currentConfigVersion, r->qmx__helloInterval);
    return SOAP_OK;
}

int __qmx__KivHelloVer11(struct soap *ctx, struct qmx__KivHelloVer11 *r,
                         struct qmx__KivHelloVer11Response *resp)
{
    DIRECT_PROLOGUE(KivHelloVer11, hello_ver11, kiv_hello_ver11_func);
    // The three arguments of the plain hello, then state.
    resp->qmx__KivHelloVer11Result =
        cb(r->qmx__guid, r->qmx__currentConfigVersion, r->qmx__helloInterval, r->qmx__state);
    return SOAP_OK;
}

int __qmx__KivHelloVer14(struct soap *ctx, struct qmx__KivHelloVer14 *r,
                         struct qmx__KivHelloVer14Response *resp)
{
    DIRECT_PROLOGUE(KivHelloVer14, hello_ver14, kiv_hello_ver14_func);
    // The four arguments of the Ver11 hello, then five more, from userNames to downUsed. They are
    // passed as read, with no check that they fit together.
    resp->qmx__KivHelloVer14Result =
        cb(r->qmx__guid, r->qmx__currentConfigVersion, r->qmx__helloInterval, r->qmx__state,
           r->qmx__userNames, r->qmx__macAddr, r->qmx__ipAddr, r->qmx__upUsed, r->qmx__downUsed);
    return SOAP_OK;
}

/* The proxy's announcement has no callback: a library answers it 0. */
int __qmx__PxKivStart(struct soap *ctx, struct qmx__PxKivStart *r,
                      struct qmx__KivStartResponse *resp)
{
    (void)resp;
    // Written out because the shared prologue needs a slot, and this operation has none. The
    // checks keep the prologue's order: a nil request gets its error even when the library is not
    // initialised.
    int err = kivsoap_require_request(ctx, r, "PxKivStart");
    if (err)
        return err;
    // On SOAP_OK the response goes out with the defaults it had on entry; SOAP_EOF ends the
    // exchange without an answer.
    return kiv_ready() ? SOAP_OK : SOAP_EOF;
}

/* ---- the second declaration group ------------------------------------ */

#define KIV_SECOND(op, reqrec, resprec)                                                            \
    int __qmx__##op##_(struct soap *ctx, struct qmx__##reqrec *r, struct qmx__##resprec *resp)     \
    {                                                                                              \
        return __qmx__##op(ctx, r, resp);                                                          \
    }

// Each row defines a handler with a trailing underscore, such as __qmx__KivConfigVer1_, that calls
// the one without it. The checks are left to that handler, so a wrapper needs none. The Px rows
// pair their own request type with the plain operation's response type, and both must match the
// first handler's parameters or the call does not compile.
KIV_SECOND(KivConfigVer1, KivConfigVer1, KivConfigVer1Response)
KIV_SECOND(PxKivConfigVer1, PxKivConfigVer1, KivConfigVer1Response)
KIV_SECOND(KivConfigVer13, KivConfigVer13, KivConfigVer13Response)
KIV_SECOND(PxKivConfigVer13, PxKivConfigVer13, KivConfigVer13Response)
KIV_SECOND(KivConfigVer14, KivConfigVer14, KivConfigVer14Response)
KIV_SECOND(PxKivConfigVer14, PxKivConfigVer14, KivConfigVer14Response)
KIV_SECOND(KivNewSession, KivNewSession, KivNewSessionResponse)
KIV_SECOND(PxKivNewSession, PxKivNewSession, KivNewSessionResponse)
KIV_SECOND(KivNewSessionVer14, KivNewSessionVer14, KivNewSessionVer14Response)
KIV_SECOND(PxKivNewSessionVer14, PxKivNewSessionVer14, KivNewSessionVer14Response)
KIV_SECOND(KivGetUsers, KivGetUsers, KivGetUsersResponse)
KIV_SECOND(PxKivGetUsers, PxKivGetUsers, KivGetUsersResponse)
KIV_SECOND(KivGetUsersVer14, KivGetUsersVer14, KivGetUsersVer14Response)
KIV_SECOND(PxKivGetUsersVer14, PxKivGetUsersVer14, KivGetUsersVer14Response)
KIV_SECOND(KivGetNumUsers, KivGetNumUsers, KivGetNumUsersResponse)
KIV_SECOND(PxKivGetNumUsers, PxKivGetNumUsers, KivGetNumUsersResponse)
KIV_SECOND(KivAction, KivAction, KivActionResponse)
KIV_SECOND(PxKivAction, PxKivAction, KivActionResponse)
KIV_SECOND(KivAction13, KivAction13, KivAction13Response)
KIV_SECOND(PxKivAction13, PxKivAction13, KivAction13Response)
KIV_SECOND(KivActionVer14, KivActionVer14, KivActionVer14Response)
KIV_SECOND(PxKivActionVer14, PxKivActionVer14, KivActionVer14Response)
KIV_SECOND(KivLog, KivLog, KivLogResponse)
KIV_SECOND(PxKivLog, PxKivLog, KivLogResponse)
KIV_SECOND(PxKivStart, PxKivStart, KivStartResponse)
KIV_SECOND(KivGetInfo, KivGetInfo, KivGetInfoResponse)
KIV_SECOND(KivAlive, KivAlive, KivAliveResponse)
KIV_SECOND(KivStart, KivStart, KivStartResponse)
KIV_SECOND(KivStartVer11, KivStartVer11, KivStartVer11Response)
KIV_SECOND(KivStop, KivStop, KivStopResponse)
KIV_SECOND(KivHello, KivHello, KivHelloResponse)
KIV_SECOND(KivHelloVer11, KivHelloVer11, KivHelloVer11Response)
KIV_SECOND(KivHelloVer14, KivHelloVer14, KivHelloVer14Response)
