/*
 * Web-filter relay (filter.cc), internal interface: the request parser that
 * turns a web-filtered client's requests into the form a web filtering
 * proxy expects, and what the library's stop and the tests need.  The
 * accept loop is declared in lib.h, kiv_set_proxy in kivsoap.h.
 *
 * The parser is fed the client's bytes as they arrive, in pieces of any
 * size.  It collects each request head (bounded), rewrites an origin-form
 * target to an absolute URI, and passes the body through as it comes,
 * framed by its Content-Length or its chunks; it never holds a body.  What
 * it produces goes to the parser's output function (the proxy's socket).
 * One parser per connection; not shared between threads.
 */
#ifndef KIVSOAP_FILTER_H
#define KIVSOAP_FILTER_H

#include <stddef.h>
#include <stdint.h>

/* most bytes of a request head, request line to the empty line included */
#define FILTER_HEAD_MAX 65536
/* most characters of a Host value */
#define FILTER_HOST_MAX 1023
/* most bytes of a chunk-size line, and of a chunked body's trailer */
#define FILTER_CHUNK_LINE_MAX 4096
#define FILTER_TRAILER_MAX 65536
/* "http://", a host of FILTER_HOST_MAX, ":65535" */
#define FILTER_REWRITE_EXTRA (7 + FILTER_HOST_MAX + 6)

/* Sends len bytes to the proxy, all of them; 0, or -1 when it could not. */
typedef int (*filter_out_func)(void *arg, const char *data, size_t len);
/* The name of an address (network order) into buf (size bytes, always
 * terminated): its reverse name, else its dotted form. */
typedef void (*filter_name_func)(uint32_t addr, int size, char *buf);

enum {
    FILTER_OK = 0,
    FILTER_BAD_REQUEST = -1,    /* malformed request: answer 400 */
    FILTER_HEAD_TOO_LARGE = -2, /* head past FILTER_HEAD_MAX: answer 431 */
    FILTER_BAD_BODY = -3,       /* malformed chunked framing, after the head went out */
    FILTER_SEND_FAILED = -4,    /* the output failed, or memory for a head ran short */
    FILTER_CONFLICT = -5,       /* a literal address not the original destination, or a
                                   loopback name, in the target or Host: answer 409 */
};

struct filter_parser;

/* A parser for a connection whose original destination is orig_addr and
 * orig_port (network order); null when memory is short. */
struct filter_parser *filter_parser_new(uint32_t orig_addr, uint16_t orig_port, filter_out_func out,
                                        void *out_arg);
void filter_parser_free(struct filter_parser *p);
/*
 * Takes the next len bytes of the client.  FILTER_OK, or the first error
 * (a FILTER_* code); after an error the parser takes nothing more.  Bytes
 * of a request whose head is incomplete stay in the parser.
 */
int filter_parser_feed(struct filter_parser *p, const char *data, size_t len);
/* 1 once a CONNECT request went out: the rest passes unchanged. */
int filter_parser_tunnel(const struct filter_parser *p);
/* The answer that the client gets for an error of feed (null: none). */
const char *filter_error_answer(int err);

/* The name of an address for a request without a Host (see
 * filter_name_func); replaceable for tests (null: the reverse lookup). */
void host_name_of(uint32_t addr, int size, char *buf);
void filter_set_name_lookup(filter_name_func lookup);

/* Ends the web-filter accept loop (shuts its listening socket down and
 * waits, up to a bound, until it has ended); its restart flag is set again.
 * Call before kiv_soap_deinit.  0, or -1 when it did not end in time. */
int filter_stop(void);
/* Connections the relay holds now (for tests waiting for quiet). */
int filter_relays_running(void);
struct EngTestClock;
/* Tests: the relay started after this takes its time from clock (null: the
 * real clock again), which stands still until the test moves it
 * (eng_test_move). */
void filter_test_clock(EngTestClock *clock);

#endif
