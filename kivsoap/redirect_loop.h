/*
 * The redirect servers' loops (redirect_loop.cc), internal interface: what
 * joins the HTTP side (redirect.cc) to the connection engine.  The accept
 * loops that kiv_soap_srv_main starts run a server's loops, each on a
 * thread of its own; a test may run loops of a server it made itself and
 * turn them by hand, to choose which loop takes which connection.
 *
 * Threads: a RedirLoop belongs to the thread that turns it; a RedirServer
 * is shared by its loops (its stop flag and counts are atomics).
 */
#ifndef KIVSOAP_REDIRECT_LOOP_H
#define KIVSOAP_REDIRECT_LOOP_H

#include "kivsoap/engine.h"

#include <openssl/ssl.h>

#include <atomic>

/* why a connection is closed (counted for those without their answer) */
enum CloseWhy {
    CLOSE_OTHER,
    CLOSE_EVICT_NEW,
    CLOSE_EVICT_ACCEPT,
    CLOSE_EVICT_ACCEPT_BEGUN,
    CLOSE_EVICT_WANTED,
    CLOSE_EVICT_SHORT,
    CLOSE_IDLE,
    CLOSE_HEAD_DEADLINE,
    CLOSE_SEND_DEADLINE,
    CLOSE_READ_END,
    CLOSE_WRITE_FAILED,
    CLOSE_TLS_FAILED,
    CLOSE_WHYS
};
#define CLOSE_KINDS 4

/* One redirect server as its loops see it. */
struct RedirServer {
    int listen_fd = -1;     /* the listening socket, non-blocking */
    SSL_CTX *ctx = nullptr; /* the TLS server's context */
    bool tls = false;
    long long recv_ms = 0, send_ms = 0; /* 0: none */
    std::atomic<bool> stop{false};      /* set by a loop whose listener is gone */
    EngServer *eng = nullptr;           /* the cap, the counts of connections and of handshakes */
    EngClock clock = eng_real_clock();
    bool stats = false; /* KIV_REDIRECT_STATS: count unanswered closes */
    std::atomic<int> unanswered[CLOSE_WHYS][CLOSE_KINDS][2] = {}; /* ... by kind, light */
};

struct RedirLoop;
/* A loop of srv, its listener watched (first: the one that writes the
 * stats and gives memory back); null when it cannot be made. */
RedirLoop *redir_loop_new(RedirServer *srv, bool first);
/* One turn of the loop (at most max_ms of waiting), then what other loops
 * asked of it. */
void redir_loop_turn(RedirLoop *loop, int max_ms);
/* Closes the loop's connections and frees it. */
void redir_loop_free(RedirLoop *loop);

#endif
