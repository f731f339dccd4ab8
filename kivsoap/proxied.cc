/*
 * Handlers of the proxied operations (a proxy host's side of the relay):
 * each forwards its inner request as the plain operation over the reverse
 * connection of the gateway that clientAddr and clientPort name, and
 * answers with the gateway's response.  Run on the proxy server's serving
 * threads, several at once.
 *
 * Locks: the connection table's lock only inside conn_table_acquire; the
 * connection's mutex for the whole forwarded exchange, so requests for one
 * gateway go one after the other and different gateways in parallel.
 *
 * The gateway's answer is read into the connection's context; its strings
 * are copied into the serving context (which sends them) and the
 * connection's message memory is released before its mutex is, so a
 * long-lived connection does not grow with every forwarded request.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/lib.h"

#include <arpa/inet.h>

/* An address that is no dotted quad gives the all-ones address, which no
 * connection has. */
static void gateway_key(unsigned char key[KIV_CONN_KEY_LEN], const char *addr, int port)
{
    struct in_addr a;
    uint32_t net = 0xFFFFFFFFu;
    if (addr && inet_pton(AF_INET, addr, &a) == 1)
        net = a.s_addr;
    conn_key(key, net, (uint16_t)(port & 0xFFFF));
}

static char *dup_into(struct soap *ctx, const char *s)
{
    return s ? soap_strdup(ctx, s) : NULL;
}

/* The strings of a forwarded answer, moved into the serving context; the
 * answers without strings need nothing. */
template <typename T> static void keep_strings(struct soap *, T *) {}

static void keep_strings(struct soap *ctx, struct qmx__KivGetUsersResponse *r)
{
    r->qmx__macAddr = dup_into(ctx, r->qmx__macAddr);
    r->qmx__ipAddr = dup_into(ctx, r->qmx__ipAddr);
    r->qmx__totalTime = dup_into(ctx, r->qmx__totalTime);
    r->qmx__userName = dup_into(ctx, r->qmx__userName);
    r->qmx__bwUp = dup_into(ctx, r->qmx__bwUp);
    r->qmx__bwDown = dup_into(ctx, r->qmx__bwDown);
}

static void keep_strings(struct soap *ctx, struct qmx__KivGetUsersVer14Response *r)
{
    char **members[] = {&r->qmx__macAddr, &r->qmx__ipAddr,   &r->qmx__totalTime, &r->qmx__userName,
                        &r->qmx__bwUp,    &r->qmx__bwDown,   &r->qmx__upAlloc,   &r->qmx__downAlloc,
                        &r->qmx__upUsed,  &r->qmx__downUsed, &r->qmx__flags};
    for (char **m : members)
        *m = dup_into(ctx, *m);
}

static void keep_strings(struct soap *ctx, struct qmx__KivLogResponse *r)
{
    r->qmx__logRecords = dup_into(ctx, r->qmx__logRecords);
}

/*
 * The forwarding rule of every proxied handler: find the gateway, forward
 * under its mutex with an empty endpoint and action (the stub then uses
 * the open connection), keep the answer.  No connection: SOAP_EOF, so the
 * requester's connection is closed without an answer.  A failed exchange
 * is answered with a fault, never with a response that looks like the
 * gateway's.
 */
#define KIV_PROXIED(px, op, resprec)                                                               \
    int __qmx__##px(struct soap *ctx, struct qmx__##px *r, struct qmx__##resprec *resp)            \
    {                                                                                              \
        int err = kivsoap_require_request(ctx, r, #px);                                            \
        if (err)                                                                                   \
            return err;                                                                            \
        unsigned char key[KIV_CONN_KEY_LEN];                                                       \
        gateway_key(key, r->qmx__clientAddr, r->qmx__clientPort);                                  \
        if (!kiv_ready())                                                                          \
            return SOAP_EOF;                                                                       \
        struct kiv_connection *c = conn_table_acquire(key);                                        \
        if (!c)                                                                                    \
            return SOAP_EOF;                                                                       \
        {                                                                                          \
            std::lock_guard<std::mutex> hold(c->mutex);                                            \
            err = c->ctx && soap_valid_socket(c->ctx->socket)                                      \
                      ? soap_call___qmx__##op(c->ctx, "", "", &r->qmx__innerStruct, resp)          \
                      : SOAP_EOF;                                                                  \
            if (!err)                                                                              \
                keep_strings(ctx, resp);                                                           \
            kivsoap_release_message(c->ctx);                                                       \
        }                                                                                          \
        conn_release(c);                                                                           \
        if (err)                                                                                   \
            return soap_receiver_fault(ctx, "Forwarding to the gateway failed", NULL);             \
        return SOAP_OK;                                                                            \
    }

KIV_PROXIED(PxKivConfigVer1, KivConfigVer1, KivConfigVer1Response)
KIV_PROXIED(PxKivConfigVer13, KivConfigVer13, KivConfigVer13Response)
KIV_PROXIED(PxKivConfigVer14, KivConfigVer14, KivConfigVer14Response)
KIV_PROXIED(PxKivNewSession, KivNewSession, KivNewSessionResponse)
KIV_PROXIED(PxKivNewSessionVer14, KivNewSessionVer14, KivNewSessionVer14Response)
KIV_PROXIED(PxKivGetUsers, KivGetUsers, KivGetUsersResponse)
KIV_PROXIED(PxKivGetUsersVer14, KivGetUsersVer14, KivGetUsersVer14Response)
KIV_PROXIED(PxKivGetNumUsers, KivGetNumUsers, KivGetNumUsersResponse)
KIV_PROXIED(PxKivAction, KivAction, KivActionResponse)
KIV_PROXIED(PxKivAction13, KivAction13, KivAction13Response)
KIV_PROXIED(PxKivActionVer14, KivActionVer14, KivActionVer14Response)
KIV_PROXIED(PxKivLog, KivLog, KivLogResponse)
