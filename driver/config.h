/*
 * config.h - the driver's configuration values.
 *
 * Set by the configuration request and kept from one request to the next;
 * reset only by reloading the driver.  Read on the packet path without a
 * lock: each value is one atomic word, and a change takes effect with the
 * next frame.
 */
#ifndef DRIVER_CONFIG_H
#define DRIVER_CONFIG_H

#include <atomic>
#include <cstdint>

struct ovdrv_settings {
    std::atomic<uint32_t> http_port;       /* host order; 80 at start */
    std::atomic<uint32_t> https_port;      /* host order; 443 at start */
    std::atomic<uint32_t> web_filter_port; /* host order; 0 none */
    std::atomic<uint32_t> flags;           /* mode word: OVDRV_FLAG_BY_IP */
    std::atomic<uint32_t> idle_timeout;    /* seconds; 0 none */
    std::atomic<uint32_t> grace_period;    /* seconds; 0 none */
    std::atomic<uint32_t> grace_up_rate;   /* bytes per second */
    std::atomic<uint32_t> grace_down_rate; /* bytes per second */
};

extern ovdrv_settings ovdrv_cfg;

/* Sets the values a freshly loaded driver has. */
void ovdrv_config_defaults();

#endif
