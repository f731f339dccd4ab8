/*
 * gate.cc - the gate that stays shut until the interfaces' roles are
 * known (see gate.h).
 *
 * Called by the pipeline for every received packet while filtering is on;
 * the configuration request and the binding of an adapter open it.
 */
#include "driver/gate.h"

#include "driver/log.h"
#include "driver/ovdrv.h"
#include "driver/stages.h"

#include <atomic>
#include <cstring>

namespace
{

std::atomic<bool> roles_known{false};
std::atomic<uint32_t> drops{0};

/* Whether a destination (network order, as the header holds it) is the
 * gateway's own on this interface: its address, the limited or the
 * interface's broadcast, a multicast group. */
bool to_gateway(const ovdrv_iftab_entry &iface, uint32_t destination)
{
    uint8_t first;
    memcpy(&first, &destination, 1);
    if (destination == 0xFFFFFFFFu || (first & 0xF0u) == 0xE0u)
        return true;
    if (iface.ip == 0)
        return false;
    return destination == iface.ip ||
           (iface.netmask != 0 && destination == (iface.ip | ~iface.netmask));
}

} // namespace

void ovdrv_gate_reset()
{
    roles_known.store(false);
    drops.store(0);
}

void ovdrv_gate_roles_known()
{
    if (!roles_known.exchange(true))
        OVDRV_DEBUG(OVDRV_DBG_ADAPTER, "%s: the interfaces' roles are known\n", "ovdrv_gate");
}

bool ovdrv_gate_open()
{
    return roles_known.load(std::memory_order_relaxed);
}

int ovdrv_gate(uint32_t direction, uint32_t binding, ovdrv_packet_context *ctx)
{
    if (ovdrv_gate_open() || direction != OVDRV_INBOUND || !ctx->ip_header)
        return 0;
    ovdrv_iftab_entry iface;
    uint32_t destination;
    memcpy(&destination, ctx->dst_ip, 4);
    if (ovdrv_ctx_iface(ctx, binding, &iface) == 0 && to_gateway(iface, destination))
        return 0;
    drops.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

uint32_t ovdrv_gate_drops()
{
    return drops.load(std::memory_order_relaxed);
}
