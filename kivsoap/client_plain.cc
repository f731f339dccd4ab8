/*
 * The plain client calls: the gateway's calls to the configuration server
 * (Start, Hello, Stop) and the configuration server's calls to a gateway.
 * Each builds its request record, runs the generated stub on the client
 * context under the plain family's mutex (client_common.cc), and copies
 * the answer's members to the caller's outputs.  Requests always go out
 * under the first declaration group's element names.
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
    struct soap *ctx = kivsoap_client_begin(KIV_PLAIN);                                            \
    if (!ctx)                                                                                      \
    return -1

#define END_CALL(err) return kivsoap_client_end(KIV_PLAIN, err, message)

int kiv_config_ver1(const char *endpoint, const char *guid, int configVersion,
                    const char *networkName, const char *whiteMacs, const char *blackMacs,
                    const char *sites, const char *userCmd, const char *userCmdIp,
                    int helloInterval, const char *eupSite, int flags, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivConfigVer1 req;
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
    int err = soap_call___qmx__KivConfigVer1(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer1Result);
    END_CALL(err);
}

int kiv_config_ver13(const char *endpoint, const char *guid, int configVersion,
                     const char *networkName, const char *whiteMacs, const char *blackMacs,
                     const char *sites, const char *userCmd, const char *userCmdIp,
                     int helloInterval, const char *eupSite, int flags, int idleTimeout,
                     int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivConfigVer13 req;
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
    int err = soap_call___qmx__KivConfigVer13(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer13Result);
    END_CALL(err);
}

int kiv_config_ver14(const char *endpoint, const char *guid, int configVersion,
                     const char *networkName, const char *whiteMacs, const char *blackMacs,
                     const char *sites, const char *userCmd, const char *userCmdIp,
                     int helloInterval, const char *eupSite, int flags, int idleTimeout,
                     const char *whiteIPRanges, const char *blackIPRanges, const char *whitePorts,
                     const char *altGatewayProxy, int altGatewayProxyPort, const char *blackSites,
                     int gracePeriod, int defaultUp, int defaultDown, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivConfigVer14 req;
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
    int err = soap_call___qmx__KivConfigVer14(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivConfigVer14Result);
    END_CALL(err);
}

int kiv_new_session(const char *endpoint, const char *guid, const char *macAddr, const char *ipAddr,
                    const char *userName, int timeOut, int bwUp, int bwDown, int *result,
                    char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivNewSession req;
    req.qmx__guid = S(guid);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__userName = S(userName);
    req.qmx__timeOut = timeOut;
    req.qmx__bwUp = bwUp;
    req.qmx__bwDown = bwDown;
    struct qmx__KivNewSessionResponse resp;
    int err = soap_call___qmx__KivNewSession(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivNewSessionResult);
    END_CALL(err);
}

int kiv_new_session_ver14(const char *endpoint, const char *guid, const char *macAddr,
                          const char *ipAddr, const char *userName, int timeOut, int bwUp,
                          int bwDown, int upAlloc, int downAlloc, int upUsed, int downUsed,
                          int flags, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivNewSessionVer14 req;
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
    int err = soap_call___qmx__KivNewSessionVer14(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivNewSessionVer14Result);
    END_CALL(err);
}

int kiv_get_users(const char *endpoint, const char *guid, char **macAddr, char **ipAddr,
                  char **totalTime, char **userName, char **bwUp, char **bwDown, int *result,
                  char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivGetUsers req;
    req.qmx__guid = S(guid);
    struct qmx__KivGetUsersResponse resp;
    int err = soap_call___qmx__KivGetUsers(ctx, endpoint, "", &req, &resp);
    char **const strings[] = {&resp.qmx__macAddr,  &resp.qmx__ipAddr, &resp.qmx__totalTime,
                              &resp.qmx__userName, &resp.qmx__bwUp,   &resp.qmx__bwDown};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PLAIN, strings, 6);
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

int kiv_get_users_ver14(const char *endpoint, const char *guid, const char *macAddr,
                        const char *ipAddr, char **macAddrOut, char **ipAddrOut, char **totalTime,
                        char **userName, char **bwUp, char **bwDown, char **upAlloc,
                        char **downAlloc, char **upUsed, char **downUsed, char **flags, int *result,
                        char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivGetUsersVer14 req;
    req.qmx__guid = S(guid);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    struct qmx__KivGetUsersVer14Response resp;
    int err = soap_call___qmx__KivGetUsersVer14(ctx, endpoint, "", &req, &resp);
    char **const strings[] = {&resp.qmx__macAddr,  &resp.qmx__ipAddr,    &resp.qmx__totalTime,
                              &resp.qmx__userName, &resp.qmx__bwUp,      &resp.qmx__bwDown,
                              &resp.qmx__upAlloc,  &resp.qmx__downAlloc, &resp.qmx__upUsed,
                              &resp.qmx__downUsed, &resp.qmx__flags};
    char **const outputs[] = {macAddrOut, ipAddrOut, totalTime, userName, bwUp, bwDown,
                              upAlloc,    downAlloc, upUsed,    downUsed, flags};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PLAIN, strings, 11);
    if (!err) {
        for (int i = 0; i < 11; i++)
            OUT(outputs[i], *strings[i]);
        OUT(result, resp.qmx__KivGetUsersResult);
    }
    END_CALL(err);
}

int kiv_get_num_users(const char *endpoint, const char *guid, int *numUsers, int *result,
                      char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivGetNumUsers req;
    req.qmx__guid = S(guid);
    struct qmx__KivGetNumUsersResponse resp;
    int err = soap_call___qmx__KivGetNumUsers(ctx, endpoint, "", &req, &resp);
    if (!err) {
        OUT(numUsers, resp.qmx__numUsers);
        OUT(result, resp.qmx__KivGetNumUsersResult);
    }
    END_CALL(err);
}

int kiv_action(const char *endpoint, const char *guid, int opcode, const char *macAddr,
               const char *bwUp, const char *bwDown, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivAction req;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    struct qmx__KivActionResponse resp;
    int err = soap_call___qmx__KivAction(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivActionResult);
    END_CALL(err);
}

int kiv_action13(const char *endpoint, const char *guid, int opcode, const char *macAddr,
                 const char *ipAddr, const char *bwUp, const char *bwDown, int *result,
                 char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivAction13 req;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    struct qmx__KivAction13Response resp;
    int err = soap_call___qmx__KivAction13(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivAction13Result);
    END_CALL(err);
}

int kiv_action_ver14(const char *endpoint, const char *guid, int opcode, const char *macAddr,
                     const char *ipAddr, const char *bwUp, const char *bwDown, const char *upAlloc,
                     const char *downAlloc, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivActionVer14 req;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__bwUp = S(bwUp);
    req.qmx__bwDown = S(bwDown);
    req.qmx__upAlloc = S(upAlloc);
    req.qmx__downAlloc = S(downAlloc);
    struct qmx__KivActionVer14Response resp;
    int err = soap_call___qmx__KivActionVer14(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivActionVer14Result);
    END_CALL(err);
}

int kiv_log_operation(const char *endpoint, const char *guid, int opcode, int position,
                      int numRecords, char **logRecords, int *logPosition, int *result,
                      char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivLog req;
    req.qmx__guid = S(guid);
    req.qmx__opcode = opcode;
    req.qmx__position = position;
    req.qmx__numRecords = numRecords;
    struct qmx__KivLogResponse resp;
    int err = soap_call___qmx__KivLog(ctx, endpoint, "", &req, &resp);
    char **const strings[] = {&resp.qmx__logRecords};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PLAIN, strings, 1);
    if (!err) {
        OUT(logRecords, resp.qmx__logRecords);
        OUT(logPosition, resp.qmx__logPosition);
        OUT(result, resp.qmx__KivLogResult);
    }
    END_CALL(err);
}

int kiv_get_info(const char *endpoint, int flags, char **info, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivGetInfo req;
    req.qmx__flags = flags;
    struct qmx__KivGetInfoResponse resp;
    int err = soap_call___qmx__KivGetInfo(ctx, endpoint, "", &req, &resp);
    char **const strings[] = {&resp.qmx__info};
    if (!err)
        err = kivsoap_client_keep_all(KIV_PLAIN, strings, 1);
    if (!err) {
        OUT(info, resp.qmx__info);
        OUT(result, resp.qmx__KivGetInfoResult);
    }
    END_CALL(err);
}

int kiv_start(const char *endpoint, const char *guid, int kivVersion, const char *machineType,
              int webPort, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivStart req;
    req.qmx__guid = S(guid);
    req.qmx__kivVersion = kivVersion;
    req.qmx__machineType = S(machineType);
    req.qmx__webPort = webPort;
    struct qmx__KivStartResponse resp;
    int err = soap_call___qmx__KivStart(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivStartResult);
    END_CALL(err);
}

int kiv_start_ver11(const char *endpoint, const char *guid, int kivVersion, const char *machineType,
                    int webPort, int adaptersNum, const char *adapters, char **proxyIp,
                    int *proxyPort, int *proxyServeTimeout, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivStartVer11 req;
    req.qmx__guid = S(guid);
    req.qmx__kivVersion = kivVersion;
    req.qmx__machineType = S(machineType);
    req.qmx__webPort = webPort;
    req.qmx__adaptersNum = adaptersNum;
    req.qmx__adapters = S(adapters);
    struct qmx__KivStartVer11Response resp;
    int err = soap_call___qmx__KivStartVer11(ctx, endpoint, "", &req, &resp);
    struct qmx__KivStartResponseVer11 *rec = err ? NULL : resp.qmx__KivStartVer11Result;
    if (rec) {
        char **const strings[] = {&rec->qmx__proxyIp};
        err = kivsoap_client_keep_all(KIV_PLAIN, strings, 1);
    }
    if (!err && rec) {
        OUT(proxyIp, rec->qmx__proxyIp);
        OUT(proxyPort, rec->qmx__proxyPort);
        OUT(proxyServeTimeout, rec->qmx__proxyServeTimeout);
        OUT(result, rec->qmx__KivStartResult);
    } else if (!err) {
        /* no result record: the caller's proxy settings stay as they are */
        OUT(result, 1);
    }
    END_CALL(err);
}

int kiv_stop(const char *endpoint, const char *guid, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivStop req;
    req.qmx__guid = S(guid);
    struct qmx__KivStopResponse resp;
    int err = soap_call___qmx__KivStop(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivStopResult);
    END_CALL(err);
}

int kiv_hello(const char *endpoint, const char *guid, int currentConfigVersion, int helloInterval,
              int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivHello req;
    req.qmx__guid = S(guid);
    req.qmx__currentConfigVersion = currentConfigVersion;
    req.qmx__helloInterval = helloInterval;
    struct qmx__KivHelloResponse resp;
    int err = soap_call___qmx__KivHello(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivHelloResult);
    END_CALL(err);
}

int kiv_hello_ver11(const char *endpoint, const char *guid, int currentConfigVersion,
                    int helloInterval, int state, int *result, char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivHelloVer11 req;
    req.qmx__guid = S(guid);
    req.qmx__currentConfigVersion = currentConfigVersion;
    req.qmx__helloInterval = helloInterval;
    req.qmx__state = state;
    struct qmx__KivHelloVer11Response resp;
    int err = soap_call___qmx__KivHelloVer11(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivHelloVer11Result);
    END_CALL(err);
}

int kiv_hello_ver14(const char *endpoint, const char *guid, int currentConfigVersion,
                    int helloInterval, int state, const char *userNames, const char *macAddr,
                    const char *ipAddr, const char *upUsed, const char *downUsed, int *result,
                    char **message)
{
    BEGIN_CALL(ctx);
    struct qmx__KivHelloVer14 req;
    req.qmx__guid = S(guid);
    req.qmx__currentConfigVersion = currentConfigVersion;
    req.qmx__helloInterval = helloInterval;
    req.qmx__state = state;
    req.qmx__userNames = S(userNames);
    req.qmx__macAddr = S(macAddr);
    req.qmx__ipAddr = S(ipAddr);
    req.qmx__upUsed = S(upUsed);
    req.qmx__downUsed = S(downUsed);
    struct qmx__KivHelloVer14Response resp;
    int err = soap_call___qmx__KivHelloVer14(ctx, endpoint, "", &req, &resp);
    if (!err)
        OUT(result, resp.qmx__KivHelloVer14Result);
    END_CALL(err);
}
