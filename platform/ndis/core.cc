/*
 * core.cc - the parts of the network-driver interface that every backend
 * shares besides the pools: events, sleeping, and the protocol's
 * configuration of an adapter, read from the registry store.
 *
 * A configuration handle is a small slot number with a generation, like
 * every handle of this layer; the slot holds the open registry key.  The
 * table's mutex guards the slots only; registry reads run outside it.
 */
#include "platform/ndis/ndis.h"
#include "platform/registry/registry.h"

#include <chrono>
#include <cstring>
#include <thread>

void nd_event_init(nd_event *event)
{
    std::lock_guard<std::mutex> g(event->lock);
    event->signalled = false;
}

void nd_event_set(nd_event *event)
{
    {
        std::lock_guard<std::mutex> g(event->lock);
        event->signalled = true;
    }
    event->cond.notify_all();
}

void nd_event_reset(nd_event *event)
{
    std::lock_guard<std::mutex> g(event->lock);
    event->signalled = false;
}

bool nd_event_wait(nd_event *event, uint32_t timeout_ms)
{
    std::unique_lock<std::mutex> g(event->lock);
    if (timeout_ms == 0) {
        event->cond.wait(g, [event] { return event->signalled; });
        return true;
    }
    return event->cond.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                [event] { return event->signalled; });
}

void nd_sleep_us(uint32_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

/* -------------------------------------------------------- configuration -- */

namespace
{

const uint32_t kConfigSlots = 64;
const uint32_t kConfigBits = 6;

struct config_slot {
    uint32_t generation = 1;
    kr_key *key = nullptr;
};

std::mutex config_lock; /* guards config_slots */
config_slot config_slots[kConfigSlots];

kr_key *config_key(nd_handle config)
{
    uint32_t index = config & (kConfigSlots - 1);
    std::lock_guard<std::mutex> g(config_lock);
    config_slot &s = config_slots[index];
    if (config == 0 || s.generation != config >> kConfigBits)
        return nullptr;
    return s.key;
}

} // namespace

void nd_open_protocol_configuration(nd_status *status, nd_handle *config,
                                    const void *config_section)
{
    *config = 0;
    const char *path = static_cast<const char *>(config_section);
    kr_key *key = nullptr;
    if (!path || kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key) != KR_OK) {
        *status = ND_STATUS_FAILURE;
        return;
    }
    std::lock_guard<std::mutex> g(config_lock);
    for (uint32_t i = 0; i < kConfigSlots; i++) {
        config_slot &s = config_slots[i];
        if (s.key)
            continue;
        s.key = key;
        *config = (s.generation << kConfigBits) | i;
        *status = ND_STATUS_SUCCESS;
        return;
    }
    kr_close_key(key);
    *status = ND_STATUS_RESOURCES;
}

nd_status nd_read_configuration_string(nd_handle config, const char *name, char *out, uint32_t size)
{
    kr_key *key = config_key(config);
    if (!key || !name || !out || size == 0)
        return ND_STATUS_FAILURE;
    char value[ND_CONFIG_STRING_MAX + 2];
    uint32_t type = 0;
    uint32_t length = sizeof value;
    int r = kr_query_value(key, name, &type, value, &length);
    if (r == KR_ERR_MORE_DATA)
        return ND_STATUS_BUFFER_TOO_SHORT;
    if (r != KR_OK)
        return ND_STATUS_FAILURE;
    if (type != KR_SZ && type != KR_MULTI_SZ)
        return ND_STATUS_FAILURE;
    /* the store adds the terminator(s); the first string is what counts */
    size_t n = strnlen(value, length);
    if (n >= size || n >= ND_CONFIG_STRING_MAX)
        return ND_STATUS_BUFFER_TOO_SHORT;
    memcpy(out, value, n);
    out[n] = 0;
    return ND_STATUS_SUCCESS;
}

void nd_close_configuration(nd_handle config)
{
    kr_key *key = nullptr;
    {
        uint32_t index = config & (kConfigSlots - 1);
        std::lock_guard<std::mutex> g(config_lock);
        config_slot &s = config_slots[index];
        if (config == 0 || s.generation != config >> kConfigBits || !s.key)
            return;
        key = s.key;
        s.key = nullptr;
        s.generation = s.generation >= (UINT32_MAX >> kConfigBits) ? 1 : s.generation + 1;
    }
    kr_close_key(key);
}
