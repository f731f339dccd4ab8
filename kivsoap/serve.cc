/*
 * Serving: the serve loop that every served connection runs, the accept
 * step with its serving threads, the main server step (kiv_soap_srv_main)
 * and the gateway's reverse connection to a proxy (kiv_soap_connect_proxy).
 *
 * A connection handed to kivsoap_serve_accepted is served on a heap copy
 * of its listening context, on a thread of its own, which also makes the
 * TLS handshake: a client slow in the handshake holds up only its own
 * thread, and a failure of one connection (copy, handshake, request) closes
 * only that connection.  The main server's connections go to the staging
 * loop and serving pool of serve_main.cc instead, so that idle connections
 * hold no thread.
 *
 * kiv_soap_srv_main runs on one host thread (it uses the main server
 * context), kiv_soap_connect_proxy on another (the reverse context).
 * Serving threads share nothing but the library's read-only state.
 */
#include "kivsoap/lib.h"

#include <errno.h>
#include <new>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static std::atomic<int> serving_threads{0};

int kivsoap_serving_threads(void)
{
    return serving_threads.load() + kivsoap_staged_connections();
}

/* The runtime's begin of a served request (soap_begin_serve), with the
 * failure turned into its fault by kivsoap_input_fault before the fault is
 * sent.  0 when the body is open; else the error, the fault answered (or
 * for the runtime's stop codes, the request answered by a hook). */
static int begin_request(struct soap *ctx)
{
    soap_begin(ctx);
    if (!soap_begin_recv(ctx) && !soap_envelope_begin_in(ctx) && !soap_recv_header(ctx) &&
        !soap_body_begin_in(ctx))
        return SOAP_OK;
    if (kivsoap_input_fault(ctx) < SOAP_STOP)
        return soap_send_fault(ctx);
    soap_closesock(ctx);
    return ctx->error;
}

/* One request of ctx's connection: 0 once it is answered (another may
 * follow while ctx->keep_alive), else the error that ends the connection. */
static int serve_next(struct soap *ctx)
{
    if (ctx->keep_alive > 0 && ctx->max_keep_alive > 0)
        ctx->keep_alive--;
    if (begin_request(ctx)) {
        if (ctx->error < SOAP_STOP)
            return ctx->error; /* faulted (or closed) */
        /* a hook such as the GET hook answered it completely */
        kivsoap_release_message(ctx);
        return SOAP_OK;
    }
    if (soap_serve_request(ctx) && ctx->error && ctx->error < SOAP_STOP) {
        kivsoap_input_fault(ctx);
        return soap_send_fault(ctx);
    }
    kivsoap_release_message(ctx);
    return SOAP_OK;
}

int serve_first(struct soap *ctx)
{
    /* the keep-alive countdown: the connection carries at most
     * max_keep_alive requests; the runtime clears keep_alive when the peer
     * or the context's mode asks to close */
    if (ctx->max_keep_alive > 0)
        ctx->keep_alive = ctx->max_keep_alive;
    return serve_next(ctx);
}

int serve_rest(struct soap *ctx)
{
    while (ctx->keep_alive)
        if (int err = serve_next(ctx))
            return err;
    return SOAP_OK;
}

int serve_loop(struct soap *ctx)
{
    int err = serve_first(ctx);
    return err ? err : serve_rest(ctx);
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Errors after which the listening socket itself is unusable; any other
 * accept error belongs to one connection or passes (see accept(2)). */
static int fatal_accept_error(int err)
{
    return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT;
}

int kivsoap_accept(struct soap *listen)
{
    for (;;) {
        if (soap_valid_socket(soap_accept(listen)))
            return 0;
        int err = listen->errnum;
        if (!soap_valid_socket(listen->master) || fatal_accept_error(err))
            return -1;
        /* short of descriptors or memory: give the others time to close */
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            sleep_ms(100);
    }
}

void kivsoap_end_connection(struct soap *copy)
{
    copy->keep_alive = 0;
    soap_closesock(copy);
    soap_destroy(copy);
    soap_end(copy);
}

void kivsoap_release_copy(struct soap *copy)
{
    kivsoap_end_connection(copy);
    soap_free(copy);
}

void serve_and_release(struct soap *copy, int (*serve)(struct soap *))
{
    /* a TLS listener's copy carries its TLS context: handshake here, on the
     * serving thread, bounded by the copy's time-outs */
    if (copy->ctx && soap_ssl_accept(copy) != SOAP_OK) {
        kivsoap_release_copy(copy);
        return;
    }
    if (copy->ssl && (copy->ssl_flags & SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION)) {
        X509 *peer = SSL_get1_peer_certificate(copy->ssl);
        int served = kivsoap_peer_served(peer);
        X509_free(peer);
        if (!served) {
            kivsoap_release_copy(copy);
            return;
        }
    }
    kivsoap_set_serving(copy);
    serve(copy);
    kivsoap_set_serving(NULL);
    kivsoap_release_copy(copy);
}

struct ServeJob {
    struct soap *copy;
    int (*serve)(struct soap *);
};

static void *serving_thread(void *arg)
{
    ServeJob job = *(ServeJob *)arg;
    delete (ServeJob *)arg;
    serve_and_release(job.copy, job.serve);
    serving_threads.fetch_sub(1);
    return NULL;
}

static int start_detached(void *(*routine)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_t tid;
    if (pthread_attr_init(&attr))
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&tid, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    return rc ? -1 : 0;
}

int kivsoap_serve_accepted(struct soap *listen, int (*serve)(struct soap *))
{
    struct soap *copy = soap_copy(listen);
    if (!copy) {
        soap_force_closesock(listen);
        return -1;
    }
    /* the connection is the copy's from here on */
    listen->socket = SOAP_INVALID_SOCKET;
    ServeJob *job = new (std::nothrow) ServeJob{copy, serve};
    serving_threads.fetch_add(1);
    if (!job || start_detached(serving_thread, job)) {
        serving_threads.fetch_sub(1);
        delete job;
        kivsoap_release_copy(copy);
        return -1;
    }
    return 0;
}

static void *run_loop(void *arg)
{
    ((void (*)(void))arg)();
    return NULL;
}

/* Starts each accept loop of the redirect role that is not running. */
static void restart_redirect_loops(void)
{
    struct {
        std::atomic<int> *flag;
        void (*loop)(void);
    } loops[] = {
        {&kiv_lib.restart_redirect, redirect_accept_loop},
        {&kiv_lib.restart_redirect_ssl, redirect_ssl_accept_loop},
        {&kiv_lib.restart_filter, filter_accept_loop},
    };
    for (auto &l : loops) {
        if (!l.flag->exchange(0))
            continue;
        if (start_detached(run_loop, (void *)l.loop))
            l.flag->store(1); /* try again at the next call */
    }
}

int kiv_soap_srv_main(void)
{
    if (!kiv_ready())
        return 0;
    if (kiv_lib.set_up & KIV_CTX_REDIRECT)
        restart_redirect_loops();
    if (!(kiv_lib.set_up & KIV_CTX_MAIN))
        return 0;
    if (kivsoap_accept(&kiv_lib.main_server))
        return 0;
    /* handshake and serving go on elsewhere (serve_main.cc); should the
     * staging loop not start, the connection gets a thread of its own */
    if (kivsoap_stage_accepted(KIV_STAGE_MAIN, &kiv_lib.main_server))
        kivsoap_serve_accepted(&kiv_lib.main_server, serve_loop);
    return 1;
}

/* The TCP connection and TLS handshake to the proxy, its certificate
 * verified and its name checked against host. */
static int open_reverse(struct soap *ctx, const char *host, int port)
{
    char endpoint[sizeof(ctx->endpoint)];
    if (!host || !*host || port <= 0 || port > 65535 ||
        snprintf(endpoint, sizeof(endpoint), "https://%s:%d", host, port) >= (int)sizeof(endpoint))
        return soap_set_sender_error(ctx, "Invalid proxy address", host ? host : "",
                                     SOAP_TCP_ERROR);
    soap_begin(ctx);
    ctx->socket = ctx->fopen(ctx, endpoint, host, port);
    if (!soap_valid_socket(ctx->socket))
        return ctx->error ? ctx->error : SOAP_TCP_ERROR;
    ctx->keep_alive = -1;
    return SOAP_OK;
}

int kiv_soap_connect_proxy(const char *host, int port, int recvTimeout, char **message)
{
    if (!kiv_ready() || !(kiv_lib.set_up & KIV_CTX_REVERSE))
        return 0;
    struct soap *ctx = &kiv_lib.reverse;
    ctx->connect_timeout = KIVSOAP_REVERSE_CONNECT_TIMEOUT;
    ctx->recv_timeout = recvTimeout;
    ctx->send_timeout = recvTimeout > 0 ? recvTimeout : KIVSOAP_CALL_TIMEOUT;
    ctx->error = SOAP_OK;
    if (open_reverse(ctx, host, port) != SOAP_OK) {
        format_fault_text(ctx, message);
        soap_destroy(ctx);
        soap_end(ctx);
        return 0;
    }
    kivsoap_set_serving(ctx);
    if (serve_loop(ctx) != SOAP_OK)
        format_fault_text(ctx, message);
    kivsoap_set_serving(NULL);
    ctx->keep_alive = 0;
    soap_closesock(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    return 1;
}
