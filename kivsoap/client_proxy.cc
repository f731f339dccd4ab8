/*
 * The proxy family of client calls: a configuration server's calls through
 * a proxy host to one of its gateways, named by the address and port of the
 * gateway's connection at the proxy, and the proxy's own announcement of a
 * gateway (kiv_proxy_start), on the proxy client context under the proxy
 * family's mutex.  A proxied call sends the plain operation's request,
 * made from the same member lists as the plain call (client_calls.h), as
 * the innerStruct of the proxied one; its outputs are those of the plain
 * call of the same name.
 */
#include "kivsoap/client_calls.h"

KIV_PROXIED_CALL(kiv_proxy_config_ver1, KivConfigVer1, KivConfigVer1Response)
KIV_PROXIED_CALL(kiv_proxy_config_ver13, KivConfigVer13, KivConfigVer13Response)
KIV_PROXIED_CALL(kiv_proxy_config_ver14, KivConfigVer14, KivConfigVer14Response)
KIV_PROXIED_CALL(kiv_proxy_new_session, KivNewSession, KivNewSessionResponse)
KIV_PROXIED_CALL(kiv_proxy_new_session_ver14, KivNewSessionVer14, KivNewSessionVer14Response)
KIV_PROXIED_CALL(kiv_proxy_get_users, KivGetUsers, KivGetUsersResponse)
KIV_PROXIED_CALL(kiv_proxy_get_users_ver14, KivGetUsersVer14, KivGetUsersVer14Response)
KIV_PROXIED_CALL(kiv_proxy_get_num_users, KivGetNumUsers, KivGetNumUsersResponse)
KIV_PROXIED_CALL(kiv_proxy_action, KivAction, KivActionResponse)
KIV_PROXIED_CALL(kiv_proxy_action13, KivAction13, KivAction13Response)
KIV_PROXIED_CALL(kiv_proxy_action_ver14, KivActionVer14, KivActionVer14Response)
KIV_PROXIED_CALL(kiv_proxy_log_operation, KivLog, KivLogResponse)

/* the proxy's announcement has a record of its own, not a proxied one */
KIV_CALL(KIV_PROXY, kiv_proxy_start, PxKivStart, KivStartResponse)
