/*
 * Captive-portal redirect web servers (redirect.cc), internal interface.
 * The accept loops, the GET hook and kiv_set_redir_site are declared in
 * lib.h and kivsoap.h; this adds what the library's stop and the tests need.
 */
#ifndef KIVSOAP_REDIRECT_H
#define KIVSOAP_REDIRECT_H

#include <stdint.h>

/* most bytes of a request head (request line and headers) that are read */
#define REDIRECT_HEAD_MAX 4096
/* most characters of the requested URL carried in the answer, before encoding */
#define REDIRECT_URL_MAX 255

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
 * redirect_move_clock moves it by ms: that returns once every running loop
 * has made a whole turn at the new time (what was due has fired, what
 * arrived before the move has been handled); -1 without a test clock, or
 * when a loop did not turn within 5 s. */
void redirect_test_clock(EngTestClock *clock);
int redirect_move_clock(long long ms);

#endif
