/*
 * filter_fuzz.cc - arbitrary bytes as frames through the driver's filter.
 *
 * Input: one control byte, then the frame.  Bit 0 of the control byte picks
 * the direction, bit 1 the binding (an internal or the external interface),
 * the control byte 0x04 alone runs one tick of the timer after the frame
 * (ticks walk whole tables, so they are kept rare), bit 3 splits the frame
 * into a short header and the rest as a receive indication does.  The frame
 * goes the way a received or sent frame goes: copied into an own packet,
 * prepared, filtered, destroyed; the checksums are computed over whatever
 * preparation accepted.  The own packet's block is exactly the frame's size,
 * so the sanitizers see any read or write outside it.
 */
#include "driver/config.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/nat.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

const uint32_t kInternal = 1;
const uint32_t kExternal = 2;

void add_iface(uint32_t binding, const char *name, uint32_t ip, uint32_t external, uint32_t gateway,
               uint32_t mask)
{
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    e.ip = ip;
    e.external = external;
    e.gateway = gateway;
    e.gateway_mask = mask;
    strncpy(e.short_name, name, sizeof e.short_name - 1);
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e);
}

/* Clients the fuzzer can hit: MAC 02:00:00:00:00:0N with address 10.0.0.1N
 * (N = 1 to 4) have sessions; 02:00:00:00:00:20 is white-listed and
 * 02:00:00:00:00:30 black-listed; 192.0.2.1 is a permitted address. */
void add_clients()
{
    /* Every input starts from the same clients: packets end sessions, use up
     * limits and record redirects, and an input must not depend on the ones
     * before it. */
    const uint32_t fresh[] = {OVDRV_TAB_SESSIONS, OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH,
                              OVDRV_TAB_REDIRECT, OVDRV_TAB_IPMAC};
    for (uint32_t t : fresh) {
        kn_lock_guard g(ovdrv_tab_lock(t));
        ovdrv_tab_clear(t);
    }
    for (uint8_t n = 1; n <= 4; n++) {
        ovdrv_session_entry s;
        memset(&s, 0, sizeof s);
        s.mac[0] = 0x02;
        s.mac[5] = n;
        uint8_t ip[4] = {10, 0, 0, (uint8_t)(10 + n)};
        memcpy(&s.ip, ip, 4);
        s.expiry = n == 4 ? ovdrv_tick() : 0xFFFFFF00u; /* the fourth expires at the next tick */
        s.flags = n == 2 ? OVDRV_SESSION_WEB_FILTER : 0;
        {
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
            ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &s);
        }
        /* the second client's limit is used up, the third shares one limit */
        if (n == 2)
            ovdrv_acc_new(s.mac, s.ip, 1, 0, 1, 0, 0);
        else
            ovdrv_acc_new(s.mac, s.ip, n == 3 ? 2 : 0, n == 3 ? 2 : 0, n == 3, n == 3, n == 3);
        ovdrv_qos_new(s.mac, s.ip, n == 1 ? 0 : 2000, n == 1 ? 0 : 1500);
    }
    ovdrv_mac_entry white, black;
    memset(&white, 0, sizeof white);
    memset(&black, 0, sizeof black);
    white.mac[0] = black.mac[0] = 0x02;
    white.mac[5] = 0x20;
    black.mac[5] = 0x30;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_WHITE_MACS));
        ovdrv_tab_put_copy(OVDRV_TAB_WHITE_MACS, &white);
    }
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_BLACK_MACS));
        ovdrv_tab_put_copy(OVDRV_TAB_BLACK_MACS, &black);
    }
    ovdrv_ip_entry permitted;
    uint8_t ip[4] = {192, 0, 2, 1};
    memcpy(&permitted.ip, ip, 4);
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_WHITE_IPS));
    ovdrv_tab_put_copy(OVDRV_TAB_WHITE_IPS, &permitted);
}

/* Translation state: fresh pools and three mappings made the way traffic
 * makes them (a client's TCP to 80, UDP to 53 and an echo request leaving
 * on the external interface), so fuzzed replies to the gateway's first
 * ports find something. */
void fresh_translations()
{
    /* Inputs that made or ended no mapping leave the three as they were;
     * the others are undone: every mapping forgotten and its port given
     * back, as the expiry pass does it. */
    bool baseline = true;
    for (uint16_t p : {OVDRV_IPPROTO_TCP, OVDRV_IPPROTO_UDP, OVDRV_IPPROTO_ICMP})
        baseline &= ovdrv_nat_ports_free(p) == OVDRV_NAT_POOL_SIZE - 1;
    static bool made = false;
    if (made && baseline)
        return;
    ovdrv_nat_clear();
    made = true;
    static uint8_t flows[3][60];
    static bool built = false;
    if (!built) {
        for (int i = 0; i < 3; i++) {
            uint8_t *f = flows[i];
            const uint8_t head[14] = {2, 0, 0, 0, 0, 0xee, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
            memcpy(f, head, 14);
            uint8_t *ip = f + 14;
            const uint8_t proto = i == 0 ? 6 : i == 1 ? 17 : 1;
            const uint16_t total = i == 0 ? 40 : i == 1 ? 28 : 28;
            const uint8_t iph[20] = {0x45,
                                     0,
                                     (uint8_t)(total >> 8),
                                     (uint8_t)total,
                                     0,
                                     1,
                                     0,
                                     0,
                                     64,
                                     proto,
                                     0,
                                     0,
                                     10,
                                     0,
                                     0,
                                     11,
                                     192,
                                     0,
                                     2,
                                     1};
            memcpy(ip, iph, 20);
            uint8_t *l4 = ip + 20;
            if (i == 0) { /* TCP 40000 -> 80, SYN */
                const uint8_t t[20] = {0x9c, 0x40, 0, 80, 0,    0,    0,    1,
                                       0,    0,    0, 0,  0x50, 0x02, 0x20, 0};
                memcpy(l4, t, 20);
            } else if (i == 1) { /* UDP 5000 -> 53 */
                const uint8_t u[8] = {0x13, 0x88, 0, 53, 0, 8, 0, 0};
                memcpy(l4, u, 8);
            } else { /* echo request, id 1, sequence 1 */
                const uint8_t e[8] = {8, 0, 0, 0, 0, 1, 0, 1};
                memcpy(l4, e, 8);
            }
            ovdrv_put16(ip + 10, ovdrv_ip_checksum(ip, 46));
        }
        built = true;
    }
    for (auto &flow : flows) {
        uint8_t copy[60];
        memcpy(copy, flow, sizeof copy);
        ovdrv_packet_context ctx;
        int bypass = 0;
        if (ovdrv_prepare_frame(copy, sizeof copy, &ctx, &bypass) == ND_STATUS_SUCCESS && !bypass)
            ovdrv_nat_out(OVDRV_OUTBOUND, kExternal, &ctx);
    }
}

bool setup()
{
    kn_vclock_enable(134420616000000000ull);
    ndm_set_auto_complete(true);
    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0)
        __builtin_trap();
    add_iface(kInternal, "wlan0", 0x0100000a, 0, 0x0100000a, 0x00ffffff);
    add_iface(kExternal, "eth0", 0x0201a8c0, 1, 0, 0);
    ovdrv_gate_roles_known(); /* as the roles' configuration does */
    ovdrv_cfg.grace_period = 30;
    ovdrv_cfg.grace_up_rate = 1280;
    ovdrv_cfg.grace_down_rate = 1280;
    ovdrv_cfg.idle_timeout = 1;
    ovdrv_cfg.web_filter_port = 3128;
    /* every trace on, into the debug ring, so the trace code is fuzzed too */
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0xFFFFFFFFu, {0, 0}};
    uint32_t n = 0;
    static uint8_t sink[4096];
    ovdebug_ioctl(&r, sink, sizeof sink, &n);
    return true;
}

void drain_debug_ring()
{
    static uint8_t sink[OVDRV_RING_SIZE];
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0, {0, 0}};
    uint32_t n = 0;
    ovdebug_ioctl(&r, sink, sizeof sink, &n);
    ovlog_ioctl(sink, sizeof sink, &n);
}

void checksums(const ovdrv_packet_context &ctx)
{
    if (!ctx.ip_header)
        return;
    uint32_t available = ovdrv_ip_available(&ctx);
    volatile uint16_t sum = ovdrv_ip_checksum(ctx.ip_header, available);
    sum = ovdrv_tcp_checksum(ctx.ip_header, available);
    sum = ovdrv_udp_checksum(ctx.ip_header, available);
    sum = ovdrv_icmp_checksum(ctx.ip_header, available);
    (void)sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    (void)ready;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const uint8_t *frame = data + 1;
    const uint32_t length = (uint32_t)(size - 1);
    add_clients();
    fresh_translations();
    const uint32_t direction = control & 1;
    uint32_t binding = control & 2 ? kExternal : kInternal;

    /* a receive indication: header and lookahead, as the packet path makes them */
    uint32_t header = (control & 8) && length >= 14 ? 14 : 0;
    nd_status status = ND_STATUS_FAILURE;
    nd_packet *packet = nullptr;
    OvAllocatePacket(&status, &packet, length - header, frame, header, frame + header,
                     length - header);
    if (status == ND_STATUS_SUCCESS && packet) {
        ovdrv_packet_context ctx;
        int bypass = 0;
        uint16_t ppp = 0;
        PacketType(packet, &ppp);
        if (OvPreparePacket(packet, &ctx, &bypass) == ND_STATUS_SUCCESS && !bypass) {
            checksums(ctx);
            uint32_t target = binding;
            ovdrv_filter(direction, binding, direction ? &target : nullptr, &ctx);
        }
        OvDestroyPacket(packet);
    }
    if (control == 0x04)
        kn_vclock_advance(OVDRV_TICK_100NS);
    drain_debug_ring();
    ndm_clear();
    return 0;
}
