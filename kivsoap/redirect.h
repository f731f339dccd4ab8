/*
 * Captive-portal redirect web servers, internal interface: their HTTP side
 * (redirect.cc) and their loops (redirect_loop.cc).  The accept loops and
 * kiv_set_redir_site are declared in lib.h and kivsoap.h; this adds what
 * the loops, the library's stop and the tests need.
 */
#ifndef KIVSOAP_REDIRECT_H
#define KIVSOAP_REDIRECT_H

#include <stddef.h>
#include <stdint.h>

/* most bytes of a request head (request line and headers) that are read;
 * an answer (site KIV_REDIRECTION_SITE_MAX, GUID 3*127, MAC 3*31, IP 15,
 * URL 3*255 and the fixed text) fits in as many */
#define REDIRECT_HEAD_MAX 4096
/* most characters of the requested URL carried in the answer, before encoding */
#define REDIRECT_URL_MAX 255

/*
 * The answer to a whole request head (NUL-terminated, without its blank
 * line; parsed in place) of a client at ip (host order) of the TLS server
 * (tls) or the plain one, into answer (size bytes): the redirect for a
 * GET, 405 for another method, 400 for a malformed head.  Its length, or
 * -1 when it does not fit.
 */
int redirect_head_answer(char *head, uint32_t ip, bool tls, char *answer, size_t size);
/* The answer to a head that can never be whole (too long, or with a NUL). */
extern const char redirect_refusal[];

/*
 * Ends both redirect accept loops: shuts the listening sockets down (which
 * wakes a blocked accept) and waits, up to a bound, until neither loop runs.
 * Their restart flags are set again, so kiv_soap_srv_main would restart
 * them.  Call before kiv_soap_deinit; the contexts must still be set up.
 * Returns 0, or -1 when a loop did not end in time.
 */
int redirect_stop(void);

/* Connections that the TLS (tls) or plain redirect server holds now. */
int redirect_connections(bool tls);
/* TLS handshakes under way (state made, not yet ended) of the client
 * address ip (host order) in the TLS redirect server. */
int redirect_handshakes_of(uint32_t ip);

struct EngTestClock;
/* Tests: the redirect servers started after this take their time from
 * clock (null: the real clock again), which stands still until
 * redirect_move_clock moves it by ms (eng_test_move: it returns once every
 * loop on the clock has made a whole turn at the new time); -1 without a
 * test clock, or when a loop did not turn in time. */
void redirect_test_clock(EngTestClock *clock);
int redirect_move_clock(long long ms);

#endif
