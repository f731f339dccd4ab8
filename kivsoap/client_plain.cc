/*
 * The plain client calls: the gateway's calls to the configuration server
 * (Start, Hello, Stop) and the configuration server's calls to a gateway,
 * on the client context under the plain family's mutex.  Each is made from
 * the member lists of its request and response records (client_calls.h);
 * requests always go out under the first declaration group's element
 * names.
 */
#include "kivsoap/client_calls.h"

KIV_CALL(KIV_PLAIN, kiv_config_ver1, KivConfigVer1, KivConfigVer1Response)
KIV_CALL(KIV_PLAIN, kiv_config_ver13, KivConfigVer13, KivConfigVer13Response)
KIV_CALL(KIV_PLAIN, kiv_config_ver14, KivConfigVer14, KivConfigVer14Response)
KIV_CALL(KIV_PLAIN, kiv_new_session, KivNewSession, KivNewSessionResponse)
KIV_CALL(KIV_PLAIN, kiv_new_session_ver14, KivNewSessionVer14, KivNewSessionVer14Response)
KIV_CALL(KIV_PLAIN, kiv_get_users, KivGetUsers, KivGetUsersResponse)
KIV_CALL(KIV_PLAIN, kiv_get_users_ver14, KivGetUsersVer14, KivGetUsersVer14Response)
KIV_CALL(KIV_PLAIN, kiv_get_num_users, KivGetNumUsers, KivGetNumUsersResponse)
KIV_CALL(KIV_PLAIN, kiv_action, KivAction, KivActionResponse)
KIV_CALL(KIV_PLAIN, kiv_action13, KivAction13, KivAction13Response)
KIV_CALL(KIV_PLAIN, kiv_action_ver14, KivActionVer14, KivActionVer14Response)
KIV_CALL(KIV_PLAIN, kiv_log_operation, KivLog, KivLogResponse)
KIV_CALL(KIV_PLAIN, kiv_get_info, KivGetInfo, KivGetInfoResponse)
KIV_CALL(KIV_PLAIN, kiv_start, KivStart, KivStartResponse)
KIV_CALL(KIV_PLAIN, kiv_stop, KivStop, KivStopResponse)
KIV_CALL(KIV_PLAIN, kiv_hello, KivHello, KivHelloResponse)
KIV_CALL(KIV_PLAIN, kiv_hello_ver11, KivHelloVer11, KivHelloVer11Response)
KIV_CALL(KIV_PLAIN, kiv_hello_ver14, KivHelloVer14, KivHelloVer14Response)

/* The answer holds a reference to its result record.  Without one the
 * result is 1 and the caller's proxy settings stay as they are. */
extern "C" int kiv_start_ver11(const char *endpoint, const char *guid, int kivVersion,
                               const char *machineType, int webPort, int adaptersNum,
                               const char *adapters, char **proxyIp, int *proxyPort,
                               int *proxyServeTimeout, int *result, char **message)
{
    struct qmx__KivStartVer11 req;
    soap_default_qmx__KivStartVer11(NULL, &req);
    KIV_MEMBERS_KivStartVer11(KIV_SET_S, KIV_SET_I);
    auto take = [&](KivFamily family, struct qmx__KivStartVer11Response &answer) {
        struct qmx__KivStartResponseVer11 *rec = answer.qmx__KivStartVer11Result;
        if (!rec) {
            if (result)
                *result = 1;
            return SOAP_OK;
        }
        int err = kivsoap_client_keep_member(family, &rec->qmx__proxyIp);
        if (err)
            return err;
        if (proxyIp)
            *proxyIp = rec->qmx__proxyIp;
        if (proxyPort)
            *proxyPort = rec->qmx__proxyPort;
        if (proxyServeTimeout)
            *proxyServeTimeout = rec->qmx__proxyServeTimeout;
        if (result)
            *result = rec->qmx__KivStartResult;
        return SOAP_OK;
    };
    return kivsoap_client_call(KIV_PLAIN, endpoint, &req, soap_call___qmx__KivStartVer11, take,
                               message);
}
