/*
 * The proxy family of client calls: a configuration server's calls through
 * a proxy host to one of its gateways, named by the address and port of the
 * gateway's connection at the proxy, and the proxy's own announcement of a
 * gateway (kiv_proxy_start).  Each runs the generated stub of the proxied
 * operation on the proxy client context (plain HTTP) under the proxy
 * family's mutex (client_common.cc); the outputs are those of the plain
 * call of the same name.
 */
#include "kivsoap/lib.h"

#define OUT(p, v)                                                                                  \
    do {                                                                                           \
        if (p)                                                                                     \
            *(p) = (v);                                                                            \
    } while (0)

/* the stubs only read the request strings */
#define S(x) const_cast<char *>(x)

#define BEGIN_CALL(ctx)                                                                            \
    struct soap *ctx = kivsoap_client_begin(KIV_PROXY);                                            \
    if (!ctx)                                                                                      \
    return -1

#define END_CALL(err) return kivsoap_client_end(KIV_PROXY, err, message)

int kiv_proxy_config_ver1(const char *endpoint, const char *clientAddr, int clientPort,
                          const char *guid, int configVersion, const char *networkName,
                          const char *whiteMacs, const char *blackMacs, const char *sites,
                          const char *userCmd, const char *userCmdIp, int helloInterval,
                          const char *eupSite, int flags, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivConfigVer1 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivConfigVer1 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__configVersion = configVersion;
    req.qmx__networkName = S(networkName);
    req.qmx__whiteMacs = S(whiteMacs);
    req.qmx__blackMacs = S(blackMacs);
    req.qmx__sites = S(sites);
    req.qmx__userCmd = S(userCmd);
    req.qmx__userCmdIp = S(userCmdIp);
    req.qmx__helloInterval = helloInterval;
    req.qmx__eupSite = S(eupSite);
    req.qmx__flags = flags;
    struct qmx__KivConfigVer1Response resp;
    int err = soap_call___qmx__PxKivConfigVer1(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer1Result);
    END_CALL(err);
}

int kiv_proxy_config_ver13(const char *endpoint, const char *clientAddr, int clientPort,
                           const char *guid, int configVersion, const char *networkName,
                           const char *whiteMacs, const char *blackMacs, const char *sites,
                           const char *userCmd, const char *userCmdIp, int helloInterval,
                           const char *eupSite, int flags, int idleTimeout, int *result,
                           char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivConfigVer13 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivConfigVer13 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__configVersion = configVersion;
    req.qmx__networkName = S(networkName);
    req.qmx__whiteMacs = S(whiteMacs);
    req.qmx__blackMacs = S(blackMacs);
    req.qmx__sites = S(sites);
    req.qmx__userCmd = S(userCmd);
    req.qmx__userCmdIp = S(userCmdIp);
    req.qmx__helloInterval = helloInterval;
    req.qmx__eupSite = S(eupSite);
    req.qmx__flags = flags;
    req.qmx__idleTimeout = idleTimeout;
    struct qmx__KivConfigVer13Response resp;
    int err = soap_call___qmx__PxKivConfigVer13(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer13Result);
    END_CALL(err);
}

int kiv_proxy_config_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                           const char *guid, int configVersion, const char *networkName,
                           const char *whiteMacs, const char *blackMacs, const char *sites,
                           const char *userCmd, const char *userCmdIp, int helloInterval,
                           const char *eupSite, int flags, int idleTimeout,
                           const char *whiteIPRanges, const char *blackIPRanges,
                           const char *whitePorts, const char *altGatewayProxy,
                           int altGatewayProxyPort, const char *blackSites, int gracePeriod,
                           int defaultUp, int defaultDown, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivConfigVer14 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivConfigVer14 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__configVersion = configVersion;
    req.qmx__networkName = S(networkName);
    req.qmx__whiteMacs = S(whiteMacs);
    req.qmx__blackMacs = S(blackMacs);
    req.qmx__sites = S(sites);
    req.qmx__userCmd = S(userCmd);
    req.qmx__userCmdIp = S(userCmdIp);
    req.qmx__helloInterval = helloInterval;
    req.qmx__eupSite = S(eupSite);
    req.qmx__flags = flags;
    req.qmx__idleTimeout = idleTimeout;
    req.qmx__whiteIPRanges = S(whiteIPRanges);
    req.qmx__blackIPRanges = S(blackIPRanges);
    req.qmx__whitePorts = S(whitePorts);
    req.qmx__altGatewayProxy = S(altGatewayProxy);
    req.qmx__altGatewayProxyPort = altGatewayProxyPort;
    req.qmx__blackSites = S(blackSites);
    req.qmx__gracePeriod = gracePeriod;
    req.qmx__defaultUp = defaultUp;
    req.qmx__defaultDown = defaultDown;
    struct qmx__KivConfigVer14Response resp;
    int err = soap_call___qmx__PxKivConfigVer14(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer14Result);
    END_CALL(err);
}

int kiv_proxy_new_session(const char *endpoint, const char *clientAddr, int clientPort,
                          const char *guid, const char *macAddr, const char *ipAddr,
                          const char *userName, int timeOut, int bwUp, int bwDown, int *result,
                          char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivNewSession px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivNewSession &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__userName = S(userName);
    req.qmx__timeOut = timeOut;
    req.qmx__bwUp = bwUp;
    req.qmx__bwDown = bwDown;
    struct qmx__KivNewSessionResponse resp;
    int err = soap_call___qmx__PxKivNewSession(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivNewSessionResult);
    END_CALL(err);
}

int kiv_proxy_new_session_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                                const char *guid, const char *macAddr, const char *ipAddr,
                                const char *userName, int timeOut, int bwUp, int bwDown,
                                int upAlloc, int downAlloc, int upUsed, int downUsed, int flags,
                                int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivNewSessionVer14 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivNewSessionVer14 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__userName = S(userName);
    req.qmx__timeOut = timeOut;
    req.qmx__bwUp = bwUp;
    req.qmx__bwDown = bwDown;
    req.qmx__upAlloc = upAlloc;
    req.qmx__downAlloc = downAlloc;
    req.qmx__upUsed = upUsed;
    req.qmx__downUsed = downUsed;
    req.qmx__flags = flags;
    struct qmx__KivNewSessionVer14Response resp;
    int err = soap_call___qmx__PxKivNewSessionVer14(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivNewSessionVer14Result);
    END_CALL(err);
}

int kiv_proxy_get_users(const char *endpoint, const char *clientAddr, int clientPort,
                        const char *guid, char **macAddr, char **ipAddr, char **totalTime,
                        char **userName, char **bwUp, char **bwDown, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivGetUsers px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivGetUsers &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    struct qmx__KivGetUsersResponse resp;
    int err = soap_call___qmx__PxKivGetUsers(ctx, endpoint, "", &px, &resp);
    char **const strings[] = {&resp.qmx__macAddr,  &resp.qmx__ipAddr, &resp.qmx__totalTime,
                              &resp.qmx__userName, &resp.qmx__bwUp,   &resp.qmx__bwDown};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PROXY, strings, 6);
    if (!err) {
        OUT(macAddr, resp.qmx__macAddr);
        OUT(ipAddr, resp.qmx__ipAddr);
        OUT(totalTime, resp.qmx__totalTime);
        OUT(userName, resp.qmx__userName);
        OUT(bwUp, resp.qmx__bwUp);
        OUT(bwDown, resp.qmx__bwDown);
        OUT(result, resp.qmx__KivGetUsersResult);
    }
    END_CALL(err);
}

int kiv_proxy_get_users_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                              const char *guid, const char *macAddr, const char *ipAddr,
                              char **macAddrOut, char **ipAddrOut, char **totalTime,
                              char **userName, char **bwUp, char **bwDown, char **upAlloc,
                              char **downAlloc, char **upUsed, char **downUsed, char **flags,
                              int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivGetUsersVer14 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivGetUsersVer14 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    struct qmx__KivGetUsersVer14Response resp;
    int err = soap_call___qmx__PxKivGetUsersVer14(ctx, endpoint, "", &px, &resp);
    char **const strings[] = {&resp.qmx__macAddr,  &resp.qmx__ipAddr,    &resp.qmx__totalTime,
                              &resp.qmx__userName, &resp.qmx__bwUp,      &resp.qmx__bwDown,
                              &resp.qmx__upAlloc,  &resp.qmx__downAlloc, &resp.qmx__upUsed,
                              &resp.qmx__downUsed, &resp.qmx__flags};
    char **const outputs[] = {macAddrOut, ipAddrOut, totalTime, userName, bwUp, bwDown,
                              upAlloc,    downAlloc, upUsed,    downUsed, flags};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PROXY, strings, 11);
    if (!err) {
        for (int i = 0; i < 11; i++)
            OUT(outputs[i], *strings[i]);
        OUT(result, resp.qmx__KivGetUsersResult);
    }
    END_CALL(err);
}

int kiv_proxy_get_num_users(const char *endpoint, const char *clientAddr, int clientPort,
                            const char *guid, int *numUsers, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivGetNumUsers px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivGetNumUsers &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    struct qmx__KivGetNumUsersResponse resp;
    int err = soap_call___qmx__PxKivGetNumUsers(ctx, endpoint, "", &px, &resp);
    if (!err) {
        OUT(numUsers, resp.qmx__numUsers);
        OUT(result, resp.qmx__KivGetNumUsersResult);
    }
    END_CALL(err);
}

int kiv_proxy_action(const char *endpoint, const char *clientAddr, int clientPort, const char *guid,
                     int opcode, const char *macAddr, const char *bwUp, const char *bwDown,
                     int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivAction px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivAction &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    struct qmx__KivActionResponse resp;
    int err = soap_call___qmx__PxKivAction(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivActionResult);
    END_CALL(err);
}

int kiv_proxy_action13(const char *endpoint, const char *clientAddr, int clientPort,
                       const char *guid, int opcode, const char *macAddr, const char *ipAddr,
                       const char *bwUp, const char *bwDown, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivAction13 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivAction13 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    struct qmx__KivAction13Response resp;
    int err = soap_call___qmx__PxKivAction13(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivAction13Result);
    END_CALL(err);
}

int kiv_proxy_action_ver14(const char *endpoint, const char *clientAddr, int clientPort,
                           const char *guid, int opcode, const char *macAddr, const char *ipAddr,
                           const char *bwUp, const char *bwDown, const char *upAlloc,
                           const char *downAlloc, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivActionVer14 px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivActionVer14 &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    req.qmx__upAlloc = S(upAlloc);
    req.qmx__downAlloc = S(downAlloc);
    struct qmx__KivActionVer14Response resp;
    int err = soap_call___qmx__PxKivActionVer14(ctx, endpoint, "", &px, &resp);
    if (!err)
        OUT(result, resp.qmx__KivActionVer14Result);
    END_CALL(err);
}

int kiv_proxy_log_operation(const char *endpoint, const char *clientAddr, int clientPort,
                            const char *guid, int opcode, int position, int numRecords,
                            char **logRecords, int *logPosition, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivLog px;
    px.qmx__clientAddr = S(clientAddr);
    px.qmx__clientPort = clientPort;
    struct qmx__KivLog &req = px.qmx__innerStruct;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__position = position;
    req.qmx__numRecords = numRecords;
    struct qmx__KivLogResponse resp;
    int err = soap_call___qmx__PxKivLog(ctx, endpoint, "", &px, &resp);
    char **const strings[] = {&resp.qmx__logRecords};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PROXY, strings, 1);
    if (!err) {
        OUT(logRecords, resp.qmx__logRecords);
        OUT(logPosition, resp.qmx__logPosition);
        OUT(result, resp.qmx__KivLogResult);
    }
    END_CALL(err);
}

int kiv_proxy_start(const char *endpoint, const char *guid, const char *clientIp, int webPort,
                    int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__PxKivStart req;
    req.qmx__guid = S(guid);
    req.qmx__clientIp = S(clientIp);
    req.qmx__webPort = webPort;
    struct qmx__KivStartResponse resp;
    int err = soap_call___qmx__PxKivStart(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivStartResult);
    END_CALL(err);
}
