/*
 * The web-filter relay's resolver (filter_resolve.cc): the address of the
 * web filtering proxy when kiv_set_proxy named it by a host name, resolved
 * on a thread of its own so that the relay's loop never waits for it, and
 * the answer kept for a while.  Called by the relay's loop only (the
 * resolver thread is started at the first name).
 */
#ifndef KIVSOAP_FILTER_RESOLVE_H
#define KIVSOAP_FILTER_RESOLVE_H

#include <netinet/in.h>

struct Engine;

enum { FILTER_ADDR_READY, FILTER_ADDR_WAIT, FILTER_ADDR_NONE };

/*
 * The address of the proxy named address (a dotted address, or a name) at
 * now (the loop's clock, ms): FILTER_ADDR_READY with *out; FILTER_ADDR_WAIT
 * when the resolver has been asked (the loop named by filter_resolver_loop
 * is woken with the answer); FILTER_ADDR_NONE when there is none.  A name's
 * answer is used for a minute from when the loop first asks after it came.
 */
int filter_proxy_address(const char *address, long long now, struct in_addr *out);
/* The loop that the resolver wakes with each answer (null: none): there
 * the connections that wait for an address ask again. */
void filter_resolver_loop(Engine *loop);

#endif
