/*
 * Web-filter relay of the redirect role.  The relay itself is still to be
 * built: kiv_soap_init already sets up and binds its context, and
 * kiv_soap_srv_main starts its loop, which until then ends at once and stays
 * ended (it leaves its restart flag clear), so the web-filter port accepts
 * nothing.
 *
 * The web filtering proxy it relays to is here already: the gateway service
 * sets it (kiv_set_proxy) on the thread of a configuration request while
 * relays may be reading it, so the address and port are read and written
 * together under proxy_lock, and a relay takes a copy of both.
 */
#include "kivsoap/lib.h"

#include <stdio.h>

static std::mutex proxy_lock;

const char *kiv_set_proxy(const char *address, int port)
{
    std::lock_guard<std::mutex> hold(proxy_lock);
    snprintf(kiv_lib.web_proxy_address, sizeof(kiv_lib.web_proxy_address), "%s",
             address ? address : "");
    kiv_lib.web_proxy_port = (uint16_t)((unsigned)port & 0xFFFFu);
    return kiv_lib.web_proxy_address;
}

int kiv_is_web_proxy_valid(void)
{
    std::lock_guard<std::mutex> hold(proxy_lock);
    return kiv_lib.web_proxy_address[0] != '\0' && kiv_lib.web_proxy_port != 0;
}

void kivsoap_web_proxy(char *address, size_t size, uint16_t *port)
{
    std::lock_guard<std::mutex> hold(proxy_lock);
    snprintf(address, size, "%s", kiv_lib.web_proxy_address);
    *port = kiv_lib.web_proxy_port;
}

void filter_accept_loop(void) {}
