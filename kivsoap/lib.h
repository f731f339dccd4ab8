/*
 * Internal state and helpers of the communication library, shared by its
 * modules (init.cc, memory.cc, serve.cc, handlers, client calls, the
 * connection table) and by its tests.  Nothing here is exported from
 * libkivsoap.so.
 *
 * Locking: the contexts and the copied configuration are written only by
 * kiv_soap_init and kiv_soap_deinit, while no other thread uses the library,
 * and only read afterwards.  kiv_lib.initialized is read on every thread.
 * Each client family's context is used only under its family mutex.
 */
#ifndef KIVSOAP_LIB_H
#define KIVSOAP_LIB_H

#include "kivsoap/kivsoap.h"
#include "kivsoap/proto.h"

#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <string>

/* which of the library's contexts kiv_soap_init has set up */
enum {
    KIV_CTX_CLIENT = 0x001,
    KIV_CTX_MAIN = 0x002,
    KIV_CTX_REDIRECT = 0x004,
    KIV_CTX_REDIRECT_SSL = 0x008,
    KIV_CTX_FILTER = 0x010,
    KIV_CTX_PROXY_CLIENT = 0x020,
    KIV_CTX_PROXY_SERVER = 0x040,
    KIV_CTX_PROXIED = 0x080,
    KIV_CTX_REVERSE = 0x100,
};

/* copies of the configuration strings that the TLS contexts point to for
 * their whole life; empty means not configured */
struct KivTlsFiles {
    std::string client_cert, server_cert, client_cert_pass, server_cert_pass;
    std::string ca_cert, ca_cert_path, dh_file, random_file, server_id;
};

/* send and receive time-out of every client call, seconds */
#define KIVSOAP_CALL_TIMEOUT 30
/* connect time-outs: client calls, reverse connection */
#define KIVSOAP_CONNECT_TIMEOUT 10
#define KIVSOAP_REVERSE_CONNECT_TIMEOUT 60

struct KivLib {
    std::atomic<int> initialized{0};
    unsigned set_up = 0; /* KIV_CTX_* bits */
    KivTlsFiles files;

    struct soap client;         /* KIV_ROLE_CLIENT, under client_mutex */
    struct soap main_server;    /* KIV_ROLE_SERVER, listening */
    struct soap redirect;       /* KIV_ROLE_REDIRECT, listening, plain */
    struct soap redirect_ssl;   /* KIV_ROLE_REDIRECT, listening, TLS */
    struct soap filter;         /* KIV_ROLE_REDIRECT, listening, plain TCP */
    struct soap proxy_client;   /* KIV_ROLE_PROXY_CLIENT, under proxy_client_mutex */
    struct soap proxy_server;   /* KIV_ROLE_PROXY_SERVER, listening */
    struct soap proxied_server; /* KIV_ROLE_PROXIED_SERVER, listening, TLS */
    struct soap reverse;        /* KIV_ROLE_REVERSE_CLIENT */

    std::mutex client_mutex;       /* "KIVSoapMutex%d" */
    std::mutex proxy_client_mutex; /* "KIVProxySoapMutex%d" */

    /* redirect role (read by the redirect servers and the web-filter relay) */
    char guid[128];
    char redirection_site[KIV_REDIRECTION_SITE_MAX + 1];
    char web_proxy_address[KIV_WEB_PROXY_ADDRESS_MAX + 1]; /* with the port under the
                                                            * proxy lock (standin.cc) */
    uint16_t web_proxy_port;
    kiv_mac_lookup_func lookup_mac;
    kiv_message_func log_message;
    kiv_orig_dest_func lookup_orig_dest;

    /* set while an accept loop of the redirect role is not running */
    std::atomic<int> restart_redirect{1};
    std::atomic<int> restart_redirect_ssl{1};
    std::atomic<int> restart_filter{1};

    /* send and receive time-outs of the client contexts, seconds */
    int call_timeout = KIVSOAP_CALL_TIMEOUT;
};

extern KivLib kiv_lib;

static inline bool kiv_ready(void)
{
    return kiv_lib.initialized.load(std::memory_order_acquire) != 0;
}

/* ---- init.cc --------------------------------------------------------- */

/* Send and receive time-out of every client call, in seconds; the default
 * is KIVSOAP_CALL_TIMEOUT.  Takes effect at the next kiv_soap_init. */
void kivsoap_set_call_timeout(int seconds);

/* ---- memory.cc ------------------------------------------------------- */

/* The context that the calling thread serves (null when none): where
 * kiv_soap_alloc_mem allocates. */
void kivsoap_set_serving(struct soap *ctx);
struct soap *kivsoap_serving(void);

/* Releases what one message left in ctx's memory (records, strings, class
 * instances, temporary buffers) without touching its connection. */
void kivsoap_release_message(struct soap *ctx);

/* ---- serve.cc -------------------------------------------------------- */

/*
 * Serves ctx's connection until it ends: request after request while the
 * connection is kept alive, at most ctx->max_keep_alive of them, each
 * answered or faulted and its memory released before the next.  Returns 0,
 * or the error that ended it.
 */
int serve_loop(struct soap *ctx);
/* serve_loop in two: the first request (0 once it is answered, else the
 * error that ended the connection), then the rest while it is kept alive. */
int serve_first(struct soap *ctx);
int serve_rest(struct soap *ctx);

/* Accepts one connection on a listening context, retrying passing errors
 * (an aborted connection, descriptors or memory short for a moment).
 * Returns 0 with listen->socket set, or -1 when the listening socket can no
 * longer accept (fault recorded in listen). */
int kivsoap_accept(struct soap *listen);

/*
 * Hands the connection just accepted on listen to a thread of its own:
 * copies the context, takes the connection away from listen, and starts a
 * thread that makes the TLS handshake (when listen is a TLS server), runs
 * serve on the copy and releases it.  Any failure closes only that
 * connection.  Returns 0 when the thread runs, else -1.
 */
int kivsoap_serve_accepted(struct soap *listen, int (*serve)(struct soap *));

/* Serving threads still running, and main server connections not yet
 * released (for tests waiting for quiet). */
int kivsoap_serving_threads(void);

/* Ends the connection of a context copy (no keep-alive) and frees what
 * its serving left, the copy ready for another connection; the release
 * frees the copy as well. */
void kivsoap_end_connection(struct soap *copy);
void kivsoap_release_copy(struct soap *copy);

/* ---- serve_main.cc --------------------------------------------------- */

/* The servers whose connections are staged (serve_main.cc). */
enum KivStageKind {
    KIV_STAGE_MAIN,    /* the main server */
    KIV_STAGE_PROXY,   /* the proxy host's proxy server */
    KIV_STAGE_PROXIED, /* the proxy host's proxied server: handshake only */
    KIV_STAGES
};

/*
 * Takes the connection just accepted on listen (listen->socket) into the
 * server's staging loop, which makes its TLS handshake and waits for its
 * request without a thread of its own, then serves it on a copy of the
 * context from a bounded pool of threads (the proxied server's go to the
 * proxy relay's queue once their handshake is made).  Starts the loop on
 * first use.  Returns 0 when the connection is the stage's (listen->socket
 * is cleared), -1 when the stage could not take it (listen keeps it).
 * Called only by the thread that accepts on listen.
 */
int kivsoap_stage_accepted(KivStageKind kind, struct soap *listen);
/* init.cc: a TLS server context made as `like` was, in the OpenSSL library
 * context *lib (made on first use), for a loop whose thread makes *lib its
 * default; NULL if it cannot be made. */
SSL_CTX *kivsoap_tls_own(OSSL_LIB_CTX **lib, SSL_CTX *like);
/* Whether the first TLS record that a client sends on fd has arrived whole
 * (without reading it): 1 yes (or it is no handshake record), 0 not yet,
 * -1 the connection ended or failed.  *begun, when given, is set once a
 * byte of it has arrived.  In engine.cc, beside the TLS step. */
int kivsoap_first_record_arrived(int fd, bool *begun = nullptr);
/* Staged connections accepted and not yet released, of every server, and of
 * one. */
int kivsoap_staged_connections(void);
int kivsoap_stage_held(KivStageKind kind);
/* Staging loops (threads) a server runs: one per CPU, at most
 * KIV_STAGE_LOOPS_MAX; 0 before its first connection. */
#define KIV_STAGE_LOOPS_MAX 16
int kivsoap_stage_loops(KivStageKind kind);
/* Tests: with hold set, a server's loops leave what the accept hands them
 * (as loops that lag behind a flood), until it is cleared. */
void kivsoap_stage_hold(KivStageKind kind, int hold);
/* Ends a staging loop and its pool (closing what is staged, waiting for
 * what is being served); call before the server's context is released. */
void kivsoap_stage_stop(KivStageKind kind);
struct EngTestClock;
/* Tests: the staging loops started after this take their time from clock
 * (null: the real clock again), which stands still until
 * kivsoap_stage_move_clock moves it by ms: that returns once every running
 * loop has made a whole turn at the new time (what was due has fired, what
 * arrived before the move has been handled: eng_test_move); -1 without a
 * test clock, or when a loop did not turn within its bound. */
void kivsoap_stage_test_clock(EngTestClock *clock);
int kivsoap_stage_move_clock(long long ms);

/* ---- peers.cc -------------------------------------------------------- */

/* Whether a client certificate that verified against the CA is served by
 * the library's servers: never one that names a gateway (a UID attribute),
 * and when the configuration server's subject is set, only that one. */
int kivsoap_peer_served(X509 *cert);
/* Makes ctx's connects note the address they reach (a client context's:
 * the configuration server's, or its proxy's). */
void kivsoap_note_peers(struct soap *ctx);
/* Whether addr (IPv4, network order) is one that a client call or the
 * reverse connection reached: the staging loops take it first. */
int kivsoap_preferred_peer(uint32_t addr_net);

/* ---- messages.cc ----------------------------------------------------- */

/* Messages of one kind that peers can cause at will (zero-initialised,
 * static): at most one a second goes to the host's log; the next one
 * written says how many were left out. */
struct KivTextLimit {
    std::mutex lock;
    long long next_ms;
    unsigned left_out;
};
void kivsoap_message_limited(KivTextLimit *limit, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Forgets what limit held back, so that its next message goes out (tests). */
void kivsoap_message_limit_reset(KivTextLimit *limit);

/* 1 when text holds a control character: C0 (the tab too), DEL, or C1
 * written in UTF-8 (c2 80 to c2 9f); text that goes into a header or an
 * element must hold none. */
int kivsoap_has_control(const char *text);

/* Thread routine of a serving thread's body, without the thread: handshake
 * (TLS listeners), serve, release.  Frees copy. */
void serve_and_release(struct soap *copy, int (*serve)(struct soap *));

/* ---- redirect.cc and redirect_loop.cc (redirect servers), standin.cc and
 * filter.cc (web-filter relay) ------------------------------------------- */

/* A copy of the web filtering proxy's address (cut to size - 1 characters)
 * and port, both of one kiv_set_proxy. */
void kivsoap_web_proxy(char *address, size_t size, uint16_t *port);
void redirect_accept_loop(void);
void redirect_ssl_accept_loop(void);
void filter_accept_loop(void);

/* ---- client_*.cc (the calls themselves: client_calls.h) ------------- */

enum KivFamily { KIV_PLAIN, KIV_PROXY };
/* Takes the family's mutex and returns its context, or null (mutex not
 * held) when the family's role is not set up. */
struct soap *kivsoap_client_begin(KivFamily family);
/* A string of the answer, kept by the library until kiv_soap_deinit (one
 * copy of each distinct text); null stays null.  Under the family mutex. */
char *kivsoap_client_keep(KivFamily family, const char *s);
/* Replaces a string member of an answer, when not null, by its kept copy;
 * 0, or SOAP_EOM (nothing is to be returned then). */
int kivsoap_client_keep_member(KivFamily family, char **member);
/* Ends a call: on failure (err != 0) writes the context's fault text to
 * message; releases the call's memory and the family mutex.  Returns err. */
int kivsoap_client_end(KivFamily family, int err, char **message);
/* Forgets the kept strings (kiv_soap_deinit). */
void kivsoap_client_forget(void);

#endif
