/*
 * The connection engine of the library's non-blocking servers: one event
 * loop (epoll) with its timers, the connections it holds, their deadlines
 * and drain, the cap of the server it serves (held from the accept on), the
 * per-source counts and the one rule of who makes way past the cap, and the
 * non-blocking TLS accept step.  A server keeps only its protocol: it is
 * called when a connection of its is ready (`ready`) or late (`late`).
 *
 * Time: each turn of a loop takes "now" once from its clock (EngClock) and
 * every deadline of that turn is measured from it.  The real clock is
 * CLOCK_MONOTONIC; tests give a loop an EngTestClock and move it by hand, so
 * that a deadline fires when the test says and never by how busy the machine
 * is.  All times are milliseconds.
 *
 * Threads: an Engine (one loop) and its connections belong to the one thread
 * that runs it.  An EngServer is shared by the loops of one server: its
 * counts are atomics (see sources.h).
 */
#ifndef KIVSOAP_ENGINE_H
#define KIVSOAP_ENGINE_H

#include "kivsoap/sources.h"

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <vector>

/* ---- the clock ---------------------------------------------------------- */

struct EngClock {
    long long (*now)(void *arg); /* monotonic ms */
    void *arg;
};

/* CLOCK_MONOTONIC */
EngClock eng_real_clock(void);

/* A clock that stands still until a test moves it (never back).  The
 * loops that run on it are listed, for eng_test_move. */
struct Engine;
struct EngTestClock {
    std::atomic<long long> ms{1000000};
    void advance(long long by) { ms.fetch_add(by > 0 ? by : 0); }
    std::mutex lock;             /* guards loops */
    std::vector<Engine *> loops; /* the loops running on it */
};
EngClock eng_test_clock(EngTestClock *clock);
/* Moves clock by ms and returns once every loop on it has made a whole
 * turn at the new time (what was due has fired, what arrived before the
 * move has been handled): 0, or -1 when a loop did not within 30 s (a loop
 * that ends meanwhile is not waited for). */
int eng_test_move(EngTestClock *clock, long long ms);

/* a context's time-out (seconds, or microseconds when negative) in ms; 0: none */
static inline long long eng_timeout_ms(int t)
{
    return t > 0 ? (long long)t * 1000 : t < 0 ? ((long long)-t + 999) / 1000 : 0;
}

/* ---- timers ------------------------------------------------------------- */

/* A timer: in the loop's heap while armed, ordered by its time, then by
 * when it was armed (of two due at once, the one armed first fires first). */
struct EngTimer {
    long long when = 0;
    unsigned long long seq = 0;
    size_t slot = (size_t)-1; /* its place in the heap; -1: not armed */
    void (*fire)(Engine *e, EngTimer *t) = nullptr;
    void *arg = nullptr;
};

void eng_timer_set(Engine *e, EngTimer *t, long long when);
void eng_timer_stop(Engine *e, EngTimer *t);
static inline bool eng_timer_armed(const EngTimer *t)
{
    return t->slot != (size_t)-1;
}

/* ---- connections -------------------------------------------------------- */

/* What a connection holds, for who makes way (lower makes way first). */
enum EngWayRank {
    ENG_WAY_DRAIN,  /* its answer is out: only the courtesy of the drain is cut */
    ENG_WAY_SILENT, /* nothing has arrived yet */
    ENG_WAY_BEGUN,  /* its head or handshake has begun */
    ENG_WAY_NEVER   /* sending its answer */
};

struct EngConn {
    int fd = -1;
    SSL *ssl = nullptr;
    uint32_t ip = 0;      /* IPv4 address, host order (0: another family) */
    int state = 0;        /* the server's own */
    bool spoke = false;   /* a byte of the head or handshake has arrived */
    bool sending = false; /* sending its answer: never makes way */
    bool last = false;    /* makes way only when no other can, has no share of the
                           * handshakes and is handled first in a turn (the
                           * configuration server's) */
    bool draining = false;
    bool shaking = false; /* counted in its address's handshakes under way */
    bool waiting = false; /* held: its hello whole and its address's share full, or eng_hold */
    long long accepted = 0;
    unsigned long long seq = 0;           /* its place among the server's accepts */
    EngTimer deadline;                    /* when the server's `late` is called */
    int peer = -1;                        /* a second descriptor (eng_peer_set), closed with c */
    uint32_t events = 0, peer_events = 0; /* the interest sets; 0: not in the epoll set */
    EngConn *prev = nullptr, *next = nullptr;
    EngConn *held_prev = nullptr, *held_next = nullptr; /* while waiting */
    void *user = nullptr;                               /* the server's record */
};

/* Who makes way past the cap (see eng_admit). */
enum EngRule {
    ENG_RULE_HAND_OFF,  /* the heaviest address's, left to another loop where this has none */
    ENG_RULE_NEW_YIELDS /* of this loop's alone; the new one itself when its address holds more */
};

/* What the loops of one server share. */
/* TLS handshakes under way from one client address in one server's loops */
#define ENG_SHAKE_SHARE 16

struct EngServer {
    EngRule rule = ENG_RULE_HAND_OFF;
    int cap = 0;                /* connections held at once (for a moment up to an eighth more) */
    std::atomic<int> held{0};   /* connections of the server's loops, from their accept */
    std::atomic<int> wanted{0}; /* old connections that a loop asked another to give up */
    std::atomic<unsigned long long> accepts{0}; /* connections taken in, ever */
    std::atomic<unsigned long long> asked{0};   /* seq of the latest that asked */
    SourceCounts *sources = nullptr;            /* connections of each client address */
    SourceCounts *shaking = nullptr;            /* TLS handshakes under way of each address */
    int shake_share = 0;                        /* handshakes under way of one address; 0: no share
                                                 * (the TLS servers': ENG_SHAKE_SHARE) */
    std::atomic<unsigned> shakes_ended{0};      /* handshakes (with a share) ended, or shares of
                                                 * the server's own given back (eng_hold), ever */
};

/* Why the engine closes a connection that makes way (told to the server
 * before the close, for its counts of closes by why). */
enum EngWhy {
    ENG_WHY_ACCEPT,       /* for a new connection, at its accept */
    ENG_WHY_ACCEPT_BEGUN, /* the same, one begun: past an eighth more */
    ENG_WHY_REFUSED,      /* the new connection itself */
    ENG_WHY_WANTED        /* asked for by another loop */
};

struct EngOps {
    void (*ready)(Engine *e, EngConn *c, uint32_t events); /* epoll events of c */
    void (*late)(Engine *e, EngConn *c);                   /* c's deadline came */
    void (*release)(Engine *e, EngConn *c); /* c closed and out of every list: free it */
    void (*making_way)(Engine *e, EngConn *c,
                       EngWhy why); /* c is about to be closed; may be null */
    void (*peer_ready)(Engine *e, EngConn *c,
                       uint32_t events); /* epoll events of c's second descriptor; may be null */
    bool (*make_room)(Engine *e);        /* descriptors or memory short at an accept: closes one
                                          * for the new client, false with none; may be null */
    void (*woken)(Engine *e);            /* the turn took an eng_wake; may be null */
};

struct EngList {
    EngConn *oldest = nullptr, *newest = nullptr;
};

struct Engine {
    EngClock clock;
    long long now = 0; /* taken once a turn */
    int ep = -1;
    int wake = -1; /* eventfd: eng_wake ends a turn's wait */
    EngServer *server = nullptr;
    EngOps ops = {};
    void *user = nullptr;
    std::vector<EngTimer *> heap;
    unsigned long long seq = 0;
    EngList live;              /* without their answer, or sending it: by accept */
    EngList drain;             /* in their drain: by the drain's start */
    EngConn *closed = nullptr; /* released once the events of this turn are handled */
    bool on_test = false;      /* in its test clock's loops */
    int owed_turns = 0;        /* to eng_test_move, under its test clock's lock */
    EngList held;              /* those waiting, by their wait (held_prev, held_next) */
    int listen_fd = -1;        /* the server's listening socket (eng_listen) */
    uint32_t listen_events = 0;
    bool listen_lost = false; /* it can no longer accept: the server's loop ends */
    EngTimer resume;          /* the accept, paused while descriptors are short */
    bool share_ended = false; /* a handshake of this loop's ended in this turn */
    unsigned held_tried = 0;  /* shakes_ended when the held hellos were last tried */
    EngTimer held_tick;       /* the held hellos' next try, while there are some */
};

int eng_init(Engine *e, EngClock clock, EngServer *server, EngOps ops);
/* Closes every connection left and the loop's descriptor; the timers
 * still armed are no longer. */
void eng_end(Engine *e);

/* One turn: waits for events at most until the next timer (and max_ms;
 * 0 does not wait), takes now, handles the events, fires the timers due.
 * The events of connections marked `last` are handled before the others'.
 * The count of events (a wake included), -1 when the wait failed. */
int eng_turn(Engine *e, int max_ms);
/* Takes now from the clock and fires the timers due (a turn without events). */
void eng_run_timers(Engine *e);
/* Ends the wait of e's turn now, or of its next one: from any thread (a test
 * that moved the clock, a server stopping its loops). */
void eng_wake(Engine *e);

/* Takes c (fd non-blocking, just accepted) into the loop and the server's
 * counts, fd watched for events (see eng_conn_watch); -1 (fd left open, c
 * not taken) when epoll refuses it. */
int eng_conn_add(Engine *e, EngConn *c, int fd, uint32_t ip,
                 uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLET);
/* Closes c (its TLS state, descriptor, share and counts); released at the
 * end of the turn.  Twice is harmless. */
void eng_conn_close(Engine *e, EngConn *c);
/* Takes c out of the loop and the server's counts without closing it, for
 * the server to hand on: its descriptor is returned and its TLS state put
 * in *ssl, both the caller's now (c->fd -1, c->ssl null); c is not
 * released (the caller frees it). */
int eng_conn_detach(Engine *e, EngConn *c, SSL **ssl);
/* c's deadline at now + ms (ms <= 0: none). */
void eng_conn_deadline(Engine *e, EngConn *c, long long ms);
/* After its answer, what a client still sends is read and dropped for up
 * to ENG_DRAIN_MS and ENG_DRAIN_MAX bytes, or until it closes, so that the
 * close does not turn into a reset that loses the answer. */
#define ENG_DRAIN_MS 500
#define ENG_DRAIN_MAX 65536
/* c's answer is out: into the drain list, for at most ms. */
void eng_conn_drain(Engine *e, EngConn *c, long long ms);
/* Reads and drops what waits on c's descriptor, *drained the bytes so far:
 * true once the drain is over (the client closed, an error, or
 * ENG_DRAIN_MAX in all), for the server to close c. */
bool eng_drain_read(EngConn *c, size_t *drained);
/* EPOLLOUT for c as well, until its close. */
void eng_want_out(Engine *e, EngConn *c);

/*
 * For a server that reads a side only once it can take what comes (the
 * web-filter relay): the interest set of c's descriptor (peer: of its
 * second one) becomes events, level-triggered unless EPOLLET is among
 * them; 0 takes the descriptor out of the epoll set, where its end or an
 * error would be reported at every turn while the server waits for the
 * other side, until events are wanted again.  0, or -1 when epoll refuses
 * (the set is then as it was).
 */
int eng_conn_watch(Engine *e, EngConn *c, bool peer, uint32_t events);
/* fd (non-blocking) becomes c's second descriptor, out of the epoll set
 * until watched; its events reach ops.peer_ready.  c must have none. */
void eng_peer_set(EngConn *c, int fd);
/* Closes c's second descriptor now; c stays.  Harmless without one. */
void eng_peer_close(Engine *e, EngConn *c);

/* ---- the listening socket ----------------------------------------------- */

/* how long an accept short of descriptors (with none to give up) pauses */
#define ENG_PAUSE_MS 100
enum { ENG_ACCEPT_NONE = -1, ENG_ACCEPT_LOST = -2 };

/* fd (the server's listening socket) made non-blocking and into e's set
 * with events (EPOLLIN, and EPOLLEXCLUSIVE where loops share it): `ready`
 * gets its events as a null connection.  0, or -1 (e->listen_lost) when
 * that fails. */
int eng_listen(Engine *e, int fd, uint32_t events);
/*
 * One connection of e's listener (non-blocking, close-on-exec), its peer's
 * address in *peer: its descriptor, ENG_ACCEPT_LOST when one was aborted
 * (lost alone: another may wait), or ENG_ACCEPT_NONE: none waits, the
 * listener is unusable (e->listen_lost), or descriptors or memory are short
 * and ops.make_room closed none (the listener leaves the set for
 * ENG_PAUSE_MS, while others close).
 */
int eng_accept(Engine *e, struct sockaddr_storage *peer);

/* max, or a share-th of the descriptors the process may have if fewer (at
 * least 16): a server's cap. */
int eng_fd_cap(int max, int share);
/* Blocks SIGPIPE on the calling thread: a client gone before its answer is
 * written must not end the process. */
void eng_block_sigpipe(void);

/* ---- who makes way ------------------------------------------------------ */

/*
 * Past the server's cap, one connection makes way, whatever its age: one of
 * the client address that holds the most of the server's connections, of
 * those this loop holds; of that address's the lowest rank (EngWayRank),
 * the oldest first; one sending its answer never.  Only ranks up to worst
 * are taken, never spare (the new connection: whether its request came by
 * its accept is chance), and only those accepted before the one of seq
 * before.  A loop gives up one only if its address holds at least seven
 * eighths of the heaviest address's count (SourceCounts::near_most); else
 * it leaves that to a loop that holds some of the heaviest's.  Those
 * marked `last` (the configuration server's) are chosen among apart: when
 * the one they would give is near the most, any other of the loop's goes
 * first, whatever its address's count, and theirs only when the loop has
 * no other.
 */
EngWayRank eng_way_rank(const EngConn *c);
EngConn *eng_way_pick(Engine *e, EngWayRank worst, const EngConn *spare,
                      unsigned long long before = ~0ull);

/*
 * ENG_RULE_NEW_YIELDS (the staging loops'): no loop asks another.  Of this
 * loop's others, whatever their rank (one sending its answer never), one
 * of the address that holds the most, the oldest; those marked `last` only
 * when the loop holds none other, chosen among so.  The new connection
 * itself makes way instead when it is not marked `last` and that one is,
 * or its own address holds more than that one's, or the loop holds none
 * other; a new one marked `last` in a loop that holds none other stays
 * (one over the cap).
 */

/* What the accept of c (already added and given its first step) decided. */
enum EngAdmit {
    ENG_ADMITTED, /* under the cap */
    ENG_MADE_WAY, /* another of this loop's made way for it */
    ENG_ASKED,    /* held for a moment; another loop is asked to give one up */
    ENG_REFUSED   /* c itself was closed */
};
/*
 * The rule at the accept (ENG_RULE_HAND_OFF; the other above): under the
 * cap, c stays; else one of this loop's drained or silent connections
 * makes way; with none, another loop is asked to (the server holds up to
 * an eighth more for that moment); past the eighth more, one whose head or
 * handshake has begun makes way, and with none the new connection is
 * refused.
 */
EngAdmit eng_admit(Engine *e, EngConn *c);
/* Gives up the connections other loops asked for (drained or silent, never
 * spare, nor one accepted after the latest that asked: it would make way
 * for an older one); call once a turn. */
void eng_give_up_wanted(Engine *e, const EngConn *spare);

/* ---- the TLS accept step ------------------------------------------------ */

enum EngTls {
    ENG_TLS_DONE,   /* the handshake is made */
    ENG_TLS_AGAIN,  /* wait for the socket */
    ENG_TLS_HELD,   /* whole hello, its address's share full: try again later */
    ENG_TLS_FAILED, /* the handshake failed (c left open for the server) */
    ENG_TLS_GONE    /* the client closed before its hello was whole */
};
/*
 * Takes c's handshake as far as it goes without waiting.  The TLS state is
 * made only once the client's first record is whole (a silent connection,
 * or one that sends its hello a byte at a time, costs none), and only while
 * its address has fewer than the server's share of handshakes under way
 * (one marked `last`, or of another family, has no share).
 * A hello held for its share is the loop's to try again: when a handshake
 * of the loop ends (or closes), the turn ends by giving the loop's held
 * hellos whose address has a share free, oldest first, to `ready` (no
 * events): they wait for the handshake before them, not for a tick.  A
 * share freed by another loop reaches them within ENG_HELD_MS: while the
 * loop holds hellos, they are tried so (and only when a handshake of the
 * server ended since their last try).
 */
#define ENG_HELD_MS 5
EngTls eng_tls_step(Engine *e, EngConn *c, SSL_CTX *ctx);
/* c waits (on) for a share of the server's own (the staging loops' serving
 * threads), or no longer: given to `ready` (no events) with the held hellos
 * (one with its TLS state whatever its address's handshakes), and within
 * ENG_HELD_MS of a bump of shakes_ended (from any thread: a share given back). */
void eng_hold(Engine *e, EngConn *c, bool on);

#endif
