/*
 * Stand-in for the web-filter relay of the redirect role, which is still to
 * be built: kiv_soap_init already sets up and binds its context, and
 * kiv_soap_srv_main starts this loop.  Until the real one replaces this
 * file, the loop ends at once and stays ended (it leaves its restart flag
 * clear), so the web-filter port accepts nothing.
 */
#include "kivsoap/lib.h"

void filter_accept_loop(void) {}
