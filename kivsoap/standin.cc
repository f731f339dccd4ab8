/*
 * Stand-ins for the captive-portal redirect web servers and the web-filter
 * relay of the redirect role, which are still to be built: kiv_soap_init
 * already sets up and binds their contexts, and kiv_soap_srv_main starts
 * these loops.  Until the real ones replace this file, each loop ends at
 * once and stays ended (it leaves its restart flag clear), so the redirect
 * ports accept nothing; the GET hook refuses.
 */
#include "kivsoap/lib.h"

int redirect_get_handler(struct soap *ctx)
{
    (void)ctx;
    return 404;
}

void redirect_accept_loop(void) {}

void redirect_ssl_accept_loop(void) {}

void filter_accept_loop(void) {}
