/*
 * The web filtering proxy that the web-filter relay (filter.cc) relays to.
 * The gateway service sets it (kiv_set_proxy) on the thread of a
 * configuration request while relays may be reading it, so the address and
 * port are read and written together under proxy_lock, and a relay takes a
 * copy of both.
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
