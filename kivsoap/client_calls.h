/*
 * The client calls of both families, built from one description of each
 * record: client_plain.cc and client_proxy.cc name their calls with the
 * macros at the end, and a call's parameters, its request and its outputs
 * all come from the member lists here.
 *
 * A member list names a record's members in record order, each as S(name)
 * for a string or I(name) for an integer.  From the lists of a request
 * record and of its response record a call gets
 * - its parameters: the endpoint (and for a proxied call the gateway's
 *   address and port at the proxy), one per request member (const char *,
 *   int), one output pointer per response member (char **, int *), the
 *   fault text;
 * - its request: each member set from its parameter (a proxied call sets
 *   those of its innerStruct);
 * - its outputs: on success, each string of the answer is kept by the
 *   family (client_common.cc) and then every member is written to its
 *   output pointer, when that is not null; on failure nothing is written.
 * The calls are defined with C linkage, so a parameter list that differs
 * from the declaration in kivsoap.h does not compile.
 *
 * Every call runs the generated stub of its operation with the empty
 * action, under its family's mutex (kivsoap_client_call).
 */
#ifndef KIVSOAP_CLIENT_CALLS_H
#define KIVSOAP_CLIENT_CALLS_H

#include "kivsoap/lib.h"

/* ---- request records ---------------------------------------------------- */

// clang-format off
#define KIV_MEMBERS_KivConfigVer1(S, I)                                                            \
    S(guid) I(configVersion) S(networkName) S(whiteMacs) S(blackMacs) S(sites) S(userCmd)         \
    S(userCmdIp) I(helloInterval) S(eupSite) I(flags)
#define KIV_MEMBERS_KivConfigVer13(S, I)                                                           \
    KIV_MEMBERS_KivConfigVer1(S, I) I(idleTimeout)
#define KIV_MEMBERS_KivConfigVer14(S, I)                                                           \
    KIV_MEMBERS_KivConfigVer13(S, I) S(whiteIPRanges) S(blackIPRanges) S(whitePorts)              \
    S(altGatewayProxy) I(altGatewayProxyPort) S(blackSites) I(gracePeriod) I(defaultUp)           \
    I(defaultDown)
#define KIV_MEMBERS_KivNewSession(S, I)                                                            \
    S(guid) S(macAddr) S(ipAddr) S(userName) I(timeOut) I(bwUp) I(bwDown)
#define KIV_MEMBERS_KivNewSessionVer14(S, I)                                                       \
    KIV_MEMBERS_KivNewSession(S, I) I(upAlloc) I(downAlloc) I(upUsed) I(downUsed) I(flags)
#define KIV_MEMBERS_KivGetUsers(S, I) S(guid)
#define KIV_MEMBERS_KivGetUsersVer14(S, I) S(guid) S(macAddr) S(ipAddr)
#define KIV_MEMBERS_KivGetNumUsers(S, I) S(guid)
#define KIV_MEMBERS_KivAction(S, I) S(guid) I(opcode) S(macAddr) S(bwUp) S(bwDown)
#define KIV_MEMBERS_KivAction13(S, I) S(guid) I(opcode) S(macAddr) S(ipAddr) S(bwUp) S(bwDown)
#define KIV_MEMBERS_KivActionVer14(S, I) KIV_MEMBERS_KivAction13(S, I) S(upAlloc) S(downAlloc)
#define KIV_MEMBERS_KivLog(S, I) S(guid) I(opcode) I(position) I(numRecords)
#define KIV_MEMBERS_KivGetInfo(S, I) I(flags)
#define KIV_MEMBERS_KivStart(S, I) S(guid) I(kivVersion) S(machineType) I(webPort)
#define KIV_MEMBERS_KivStartVer11(S, I) KIV_MEMBERS_KivStart(S, I) I(adaptersNum) S(adapters)
#define KIV_MEMBERS_KivStop(S, I) S(guid)
#define KIV_MEMBERS_KivHello(S, I) S(guid) I(currentConfigVersion) I(helloInterval)
#define KIV_MEMBERS_KivHelloVer11(S, I) KIV_MEMBERS_KivHello(S, I) I(state)
#define KIV_MEMBERS_KivHelloVer14(S, I)                                                            \
    KIV_MEMBERS_KivHelloVer11(S, I) S(userNames) S(macAddr) S(ipAddr) S(upUsed) S(downUsed)
#define KIV_MEMBERS_PxKivStart(S, I) S(guid) S(clientIp) I(webPort)

/* ---- response records ----------------------------------------------------- */

#define KIV_MEMBERS_KivConfigVer1Response(S, I) I(KivConfigVer1Result)
#define KIV_MEMBERS_KivConfigVer13Response(S, I) I(KivConfigVer13Result)
#define KIV_MEMBERS_KivConfigVer14Response(S, I) I(KivConfigVer14Result)
#define KIV_MEMBERS_KivNewSessionResponse(S, I) I(KivNewSessionResult)
#define KIV_MEMBERS_KivNewSessionVer14Response(S, I) I(KivNewSessionVer14Result)
#define KIV_MEMBERS_KivGetUsersResponse(S, I)                                                      \
    S(macAddr) S(ipAddr) S(totalTime) S(userName) S(bwUp) S(bwDown) I(KivGetUsersResult)
#define KIV_MEMBERS_KivGetUsersVer14Response(S, I)                                                 \
    S(macAddr) S(ipAddr) S(totalTime) S(userName) S(bwUp) S(bwDown) S(upAlloc) S(downAlloc)       \
    S(upUsed) S(downUsed) S(flags) I(KivGetUsersResult)
#define KIV_MEMBERS_KivGetNumUsersResponse(S, I) I(numUsers) I(KivGetNumUsersResult)
#define KIV_MEMBERS_KivActionResponse(S, I) I(KivActionResult)
#define KIV_MEMBERS_KivAction13Response(S, I) I(KivAction13Result)
#define KIV_MEMBERS_KivActionVer14Response(S, I) I(KivActionVer14Result)
#define KIV_MEMBERS_KivLogResponse(S, I) S(logRecords) I(logPosition) I(KivLogResult)
#define KIV_MEMBERS_KivGetInfoResponse(S, I) S(info) I(KivGetInfoResult)
#define KIV_MEMBERS_KivStartResponse(S, I) I(KivStartResult)
#define KIV_MEMBERS_KivStopResponse(S, I) I(KivStopResult)
#define KIV_MEMBERS_KivHelloResponse(S, I) I(KivHelloResult)
#define KIV_MEMBERS_KivHelloVer11Response(S, I) I(KivHelloVer11Result)
#define KIV_MEMBERS_KivHelloVer14Response(S, I) I(KivHelloVer14Result)
// clang-format on

/* ---- what the lists make ---------------------------------------------------- */

/* parameters, each with its comma before it */
#define KIV_PARAM_S(name) , const char *name
#define KIV_PARAM_I(name) , int name
#define KIV_OUTPUT_S(name) , char **out_##name
#define KIV_OUTPUT_I(name) , int *out_##name
/* a request member from its parameter; the stubs only read the strings */
#define KIV_SET_S(name) req.qmx__##name = const_cast<char *>(name);
#define KIV_SET_I(name) req.qmx__##name = name;
/* a string of the answer replaced by the family's copy */
#define KIV_KEEP_S(name)                                                                           \
    if (!err)                                                                                      \
        err = kivsoap_client_keep_member(family, &resp.qmx__##name);
#define KIV_KEEP_I(name)
/* an output written when asked for */
#define KIV_PUT(name)                                                                              \
    if (out_##name)                                                                                \
        *out_##name = resp.qmx__##name;

/* The function that takes an answer of response record Resp: keeps its
 * strings, then writes the outputs of the call it is in. */
#define KIV_TAKE(Resp)                                                                             \
    [&](KivFamily family, struct qmx__##Resp &resp) {                                              \
        int err = SOAP_OK;                                                                         \
        KIV_MEMBERS_##Resp(KIV_KEEP_S, KIV_KEEP_I);                                                \
        (void)family;                                                                              \
        if (!err) {                                                                                \
            KIV_MEMBERS_##Resp(KIV_PUT, KIV_PUT)                                                   \
        }                                                                                          \
        return err;                                                                                \
    }

/*
 * One exchange of a call: takes the family's context (-1 when its role is
 * not set up: nothing is sent and nothing written), sends request with
 * stub, hands the answer to take (which returns 0 or an error), and ends
 * the call with the fault text of a failure.
 */
template <typename Request, typename Response, typename Take>
int kivsoap_client_call(KivFamily family, const char *endpoint, Request *request,
                        int (*stub)(struct soap *, const char *, const char *, Request *,
                                    Response *),
                        Take take, char **message)
{
    struct soap *ctx = kivsoap_client_begin(family);
    if (!ctx)
        return -1;
    Response response;
    int err = stub(ctx, endpoint, "", request, &response);
    if (!err)
        err = take(family, response);
    return kivsoap_client_end(family, err, message);
}

/* The call name of the family for operation Op, whose request record is
 * Op and whose response record is Resp. */
#define KIV_CALL(family, name, Op, Resp)                                                           \
    extern "C" int name(const char *endpoint KIV_MEMBERS_##Op(KIV_PARAM_S, KIV_PARAM_I)            \
                            KIV_MEMBERS_##Resp(KIV_OUTPUT_S, KIV_OUTPUT_I),                        \
                        char **message)                                                            \
    {                                                                                              \
        struct qmx__##Op req;                                                                      \
        soap_default_qmx__##Op(NULL, &req);                                                        \
        KIV_MEMBERS_##Op(KIV_SET_S, KIV_SET_I);                                                    \
        return kivsoap_client_call(family, endpoint, &req, soap_call___qmx__##Op, KIV_TAKE(Resp),  \
                                   message);                                                       \
    }

/* The proxy family's call name for the proxied form of operation Op: the
 * request of Op goes as the innerStruct of PxOp, with the gateway's
 * address and port at the proxy; the answer is Op's. */
#define KIV_PROXIED_CALL(name, Op, Resp)                                                           \
    extern "C" int name(const char *endpoint, const char *clientAddr,                              \
                        int clientPort KIV_MEMBERS_##Op(KIV_PARAM_S, KIV_PARAM_I)                  \
                            KIV_MEMBERS_##Resp(KIV_OUTPUT_S, KIV_OUTPUT_I),                        \
                        char **message)                                                            \
    {                                                                                              \
        struct qmx__Px##Op px;                                                                     \
        soap_default_qmx__Px##Op(NULL, &px);                                                       \
        px.qmx__clientAddr = const_cast<char *>(clientAddr);                                       \
        px.qmx__clientPort = clientPort;                                                           \
        struct qmx__##Op &req = px.qmx__innerStruct;                                               \
        KIV_MEMBERS_##Op(KIV_SET_S, KIV_SET_I);                                                    \
        return kivsoap_client_call(KIV_PROXY, endpoint, &px, soap_call___qmx__Px##Op,              \
                                   KIV_TAKE(Resp), message);                                       \
    }

#endif
