/*
 * Messages to the host's log that peers can cause at will (a failed
 * connection to the proxy, a failed handshake): each kind is written at
 * most once a second, so that no peer can fill the host's log.  And the
 * check of texts that the host puts into headers and elements.
 */
#include "kivsoap/lib.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

void kivsoap_message_limit_reset(KivTextLimit *limit)
{
    std::lock_guard<std::mutex> hold(limit->lock);
    limit->next_ms = 0;
    limit->left_out = 0;
}

int kivsoap_has_control(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; p && *p; p++)
        if (*p < 0x20 || *p == 0x7F || (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F))
            return 1;
    return 0;
}

void kivsoap_message_limited(KivTextLimit *limit, const char *fmt, ...)
{
    kiv_message_func f = kiv_lib.log_message;
    if (!f)
        return;
    unsigned left_out;
    {
        std::lock_guard<std::mutex> hold(limit->lock);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long now = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
        if (limit->next_ms && now < limit->next_ms) {
            limit->left_out++;
            return;
        }
        limit->next_ms = now + 1000;
        left_out = limit->left_out;
        limit->left_out = 0;
    }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (left_out && n >= 0 && (size_t)n < sizeof(text))
        snprintf(text + n, sizeof(text) - (size_t)n, " (%u more left out)", left_out);
    f(text);
}
