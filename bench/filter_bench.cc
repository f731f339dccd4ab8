/*
 * filter_bench.cc - the cost of one frame through the filter.
 *
 * The driver core runs over the virtual clock (no tick interferes) with
 * 1000 sessions and every table populated as on a busy gateway.  Measured:
 * preparation and the pipeline on a frame in place (Filter/...), and the
 * whole own-packet round of a received frame: copy into an own packet,
 * prepare, filter, destroy (OwnPacket/...).  Each for an ARP request, a TCP
 * segment and a UDP datagram of a client with a session; and a TCP segment
 * of a client with and without a session as sessions grow from 10 to 1000;
 * a translated frame and its reply as translations grow from 100 to 90000.
 */
#include "driver/gate.h"
#include "driver/nat.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/pipeline.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{

const uint32_t kInternal = 1;
const uint32_t kExternal = 2;
const int kSessions = 1000;

uint32_t client_ip(int i)
{
    return 0x0000000a | ((uint32_t)(i / 250) << 16) | ((uint32_t)(i % 250 + 2) << 24);
}

void client_mac(int i, uint8_t mac[6])
{
    const uint8_t m[6] = {0x02, 0x10, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
    memcpy(mac, m, 6);
}

void put(uint32_t table, const void *entry)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    if (ovdrv_tab_put_copy(table, entry) != 0)
        abort();
}

void populate()
{
    ovdrv_iftab_entry iface;
    memset(&iface, 0, sizeof iface);
    iface.binding = kInternal;
    iface.ip = 0x0100000a;
    iface.gateway = 0x0100000a;
    iface.gateway_mask = 0x0000ffff;
    strcpy(iface.short_name, "wlan0");
    put(OVDRV_TAB_IFTAB, &iface);
    iface.binding = kExternal;
    iface.ip = 0x0201a8c0; /* 192.168.1.2 */
    iface.external = 1;
    iface.gateway = 0;
    strcpy(iface.short_name, "eth0");
    put(OVDRV_TAB_IFTAB, &iface);
    ovdrv_ifotab_entry old;
    memset(&old, 0, sizeof old);
    strcpy(old.short_name, "eth9");
    put(OVDRV_TAB_IFOTAB, &old);

    for (int i = 0; i < kSessions; i++) {
        ovdrv_ipmac_entry m;
        memset(&m, 0, sizeof m);
        m.ip = client_ip(i);
        client_mac(i, m.mac);
        m.expiry = 0xFFFFFFF0u;
        put(OVDRV_TAB_IPMAC, &m);
        ovdrv_redirect_entry r;
        memset(&r, 0, sizeof r);
        r.client_ip = m.ip;
        r.client_port = (uint32_t)(1024 + i);
        r.expiry = 0xFFFFFFF0u;
        put(OVDRV_TAB_REDIRECT, &r);
        if (i < 256) {
            ovdrv_arproxy_entry p;
            memset(&p, 0, sizeof p);
            p.ip = m.ip;
            p.binding = kInternal;
            p.expiry = 0xFFFFFFF0u;
            p.enabled = 1;
            put(OVDRV_TAB_ARPROXY, &p);
        }
        if (i < 255) {
            ovdrv_dhcp_entry d;
            memset(&d, 0, sizeof d);
            d.yiaddr = m.ip;
            d.expiry = 0xFFFFFFF0u;
            put(OVDRV_TAB_DHCP, &d);
            ovdrv_dhcp_pack_entry dp;
            memset(&dp, 0, sizeof dp);
            dp.yiaddr = m.ip;
            dp.expiry = 0;
            put(OVDRV_TAB_DHCP_PACK, &dp);
        }
    }
    for (int i = 0; i < 30; i++) {
        ovdrv_mac_entry mac;
        memset(&mac, 0, sizeof mac);
        mac.mac[0] = 0x0a;
        mac.mac[5] = (uint8_t)i;
        if (i < 10)
            put(OVDRV_TAB_WHITE_MACS, &mac);
        mac.mac[0] = 0x0b;
        put(OVDRV_TAB_BLACK_MACS, &mac);
        ovdrv_ip_entry w = {0x0a0a0a0au + (uint32_t)i};
        put(OVDRV_TAB_WHITE_IPS, &w);
        ovdrv_site_entry site;
        memset(&site, 0, sizeof site);
        snprintf(site.name, sizeof site.name, "site%d.example", i);
        put(OVDRV_TAB_WHITE_SITES, &site);
        if (i < 20) {
            ovdrv_user_command c;
            memset(&c, 0, sizeof c);
            snprintf(c.name, sizeof c.name, "cmd%d", i);
            put(OVDRV_TAB_DNS, &c);
        }
    }
}

/* Sessions of clients 0 to n-1, with their accounting (no limits) and
 * bandwidth entries (rates so high that no credit runs out while measured). */
void set_sessions(int n)
{
    for (uint32_t t : {OVDRV_TAB_SESSIONS, OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH}) {
        kn_lock_guard g(ovdrv_tab_lock(t));
        ovdrv_tab_clear(t);
    }
    for (int i = 0; i < n; i++) {
        ovdrv_session_entry s;
        memset(&s, 0, sizeof s);
        client_mac(i, s.mac);
        s.ip = client_ip(i);
        s.expiry = 0xFFFFFFF0u;
        put(OVDRV_TAB_SESSIONS, &s);
        ovdrv_acc_new(s.mac, s.ip, 0, 0, 0, 0, 0);
        ovdrv_qos_new(s.mac, s.ip, 400000000u, 400000000u);
    }
}

bool core_up = [] {
    kn_vclock_enable(134420616000000000ull);
    ndm_set_auto_complete(true);
    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0)
        abort();
    populate();
    set_sessions(kSessions);
    ovdrv_gate_roles_known(); /* as once the configuration came */
    return true;
}();

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* A client's frame: ethertype 0x0806 (request), or IPv4 with protocol 6/17. */
std::vector<uint8_t> client_frame(int kind, int c = 7)
{
    std::vector<uint8_t> f(kind == 0 ? 42 : kind == 6 ? 54 + 512 : 42 + 512, 0);
    memset(f.data(), 0xff, 6);
    client_mac(c, f.data() + 6);
    uint32_t src = client_ip(c), dst = 0x010200c6;
    if (kind == 0) {
        put16(&f[12], 0x0806);
        const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
        memcpy(&f[14], head, 8);
        client_mac(c, &f[22]);
        memcpy(&f[28], &src, 4);
        uint32_t gw = 0x0100000a;
        memcpy(&f[38], &gw, 4);
        return f;
    }
    put16(&f[12], 0x0800);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, (uint16_t)(f.size() - 14));
    ip[8] = 64;
    ip[9] = (uint8_t)kind;
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    put16(ip + 10, ovdrv_ip_checksum(ip, (uint32_t)f.size() - 14));
    put16(ip + 20, 40000);
    put16(ip + 22, kind == 6 ? 80 : 53);
    if (kind == 6)
        ip[32] = 0x50;
    else
        put16(ip + 24, (uint16_t)(f.size() - 34));
    return f;
}

void BM_Filter(benchmark::State &state)
{
    (void)core_up;
    std::vector<uint8_t> frame = client_frame((int)state.range(0));
    for (auto _ : state) {
        ovdrv_packet_context ctx;
        int bypass = 0;
        ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass);
        benchmark::DoNotOptimize(ovdrv_filter(OVDRV_INBOUND, kInternal, nullptr, &ctx));
    }
}

void BM_OwnPacket(benchmark::State &state)
{
    (void)core_up;
    std::vector<uint8_t> frame = client_frame((int)state.range(0));
    for (auto _ : state) {
        nd_status status;
        nd_packet *p = nullptr;
        OvAllocatePacket(&status, &p, (uint32_t)frame.size() - 14, frame.data(), 14,
                         frame.data() + 14, (uint32_t)frame.size() - 14);
        ovdrv_packet_context ctx;
        int bypass = 0;
        if (OvPreparePacket(p, &ctx, &bypass) == ND_STATUS_SUCCESS && !bypass)
            benchmark::DoNotOptimize(ovdrv_filter(OVDRV_INBOUND, kInternal, nullptr, &ctx));
        OvDestroyPacket(p);
    }
}

/* A client's TCP segment with `sessions` sessions present; the client has
 * one (client 7) or has none (client 1500: redirected to the portal). */
void tcp_with_sessions(benchmark::State &state, int client)
{
    (void)core_up;
    set_sessions((int)state.range(0));
    std::vector<uint8_t> frame = client_frame(6, client);
    for (auto _ : state) {
        ovdrv_packet_context ctx;
        int bypass = 0;
        ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass);
        benchmark::DoNotOptimize(ovdrv_filter(OVDRV_INBOUND, kInternal, nullptr, &ctx));
    }
    set_sessions(kSessions);
}

void BM_TcpSession(benchmark::State &state)
{
    tcp_with_sessions(state, 7);
}
void BM_TcpNoSession(benchmark::State &state)
{
    tcp_with_sessions(state, 1500);
}

/* An IPv4 frame from client c leaving for 198.51.100.1: TCP or UDP from
 * `port`, or an echo request with sequence number `port`. */
std::vector<uint8_t> flow_frame(int proto, int c, uint16_t port)
{
    std::vector<uint8_t> f(proto == 6 ? 54 : 42, 0);
    client_mac(c, f.data() + 6);
    put16(&f[12], 0x0800);
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    put16(ip + 2, (uint16_t)(f.size() - 14));
    ip[8] = 64;
    ip[9] = (uint8_t)proto;
    uint32_t src = client_ip(c), dst = 0x016433c6; /* 198.51.100.1 */
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    uint8_t *l4 = ip + 20;
    if (proto == 1) {
        l4[0] = 8;
        put16(l4 + 4, 1);
        put16(l4 + 6, port);
    } else {
        put16(l4, port);
        put16(l4 + 2, proto == 6 ? 80 : 53);
        if (proto == 6) {
            l4[12] = 0x50;
            l4[13] = 0x10; /* an established connection's ACK */
        } else {
            put16(l4 + 4, 8);
        }
    }
    put16(ip + 10, ovdrv_ip_checksum(ip, (uint32_t)f.size() - 14));
    return f;
}

/* Runs a frame through the whole pipeline, leaving on binding when it goes
 * out (where it is translated, on the external interface). */
int run_on(std::vector<uint8_t> &frame, uint32_t direction, uint32_t binding)
{
    ovdrv_packet_context ctx;
    int bypass = 0;
    if (ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass) !=
            ND_STATUS_SUCCESS ||
        bypass)
        return -1;
    uint32_t target = binding;
    return ovdrv_filter(direction, binding, direction ? &target : nullptr, &ctx);
}

/* Outbound frames leave on the external interface. */
int run(std::vector<uint8_t> &frame, uint32_t direction)
{
    return run_on(frame, direction, kExternal);
}

/* The reply to a translated frame: addresses and ports swapped. */
std::vector<uint8_t> reply_to(const std::vector<uint8_t> &out)
{
    std::vector<uint8_t> r = out;
    uint8_t *ip = &r[14];
    uint8_t a[4];
    memcpy(a, ip + 12, 4);
    memcpy(ip + 12, ip + 16, 4);
    memcpy(ip + 16, a, 4);
    uint8_t *l4 = ip + 20;
    if (ip[9] == 1) {
        l4[0] = 0;
    } else {
        uint8_t p[2] = {l4[0], l4[1]};
        l4[0] = l4[2];
        l4[1] = l4[3];
        l4[2] = p[0];
        l4[3] = p[1];
    }
    return r;
}

struct translation {
    std::vector<uint8_t> out;   /* the client's frame, untranslated */
    std::vector<uint8_t> reply; /* the remote host's answer to its translation */
};

/* Forgets every translation, giving its port back, then makes n through the
 * stage, spread over TCP, UDP and echo (each pool holds 32768 ports). */
std::vector<translation> set_translations(int n)
{
    ovdrv_nat_clear();
    std::vector<translation> sample;
    const int protos[3] = {6, 17, 1};
    int step = n / 64 + 1;
    if (step % 3 == 0)
        step++; /* sample every protocol alike */
    for (int i = 0; i < n; i++) {
        int proto = protos[i % 3];
        int flow = i / 3;
        std::vector<uint8_t> f =
            flow_frame(proto, flow % kSessions, (uint16_t)(1024 + flow / kSessions));
        std::vector<uint8_t> copy = f;
        if (run(copy, OVDRV_OUTBOUND) != 0)
            abort();
        if (i % step == 0)
            sample.push_back({f, reply_to(copy)});
    }
    if (ovdrv_nat_drops() != 0)
        abort();
    return sample;
}

/* One translated frame out and its reply back in, whole pipeline, with
 * `translations` mappings present. */
void BM_Translated(benchmark::State &state)
{
    (void)core_up;
    std::vector<translation> sample = set_translations((int)state.range(0));
    size_t k = 0;
    for (auto _ : state) {
        translation &t = sample[k++ % sample.size()];
        std::vector<uint8_t> out = t.out, reply = t.reply;
        benchmark::DoNotOptimize(run(out, OVDRV_OUTBOUND));
        benchmark::DoNotOptimize(run(reply, OVDRV_INBOUND));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 2);
}

/* Forgets the echo translations a run made: each Nat entry found by its
 * translated frame, its NatMap entry and its port. */
void forget_echoes(const std::vector<std::vector<uint8_t>> &sent)
{
    for (const std::vector<uint8_t> &f : sent) {
        ovdrv_nat_entry e;
        memset(&e, 0, sizeof e);
        memcpy(&e.remote_ip, &f[14 + 16], 4);
        memcpy(&e.nat_port, &f[14 + 20 + 6], 2);
        e.protocol = 1;
        kn_lock_guard nat(ovdrv_tab_lock(OVDRV_TAB_NAT));
        if (ovdrv_tab_search(OVDRV_TAB_NAT, &e, &e) != 0)
            abort();
        ovdrv_natmap_entry key;
        memset(&key, 0, sizeof key);
        key.client_ip = e.client_ip;
        key.remote_ip = e.remote_ip;
        key.client_port = e.client_port;
        key.remote_port = e.remote_port;
        key.protocol = e.protocol;
        {
            kn_lock_guard map(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
            if (ovdrv_tab_delete(OVDRV_TAB_NATMAP, &key) != 0)
                abort();
        }
        ovdrv_nat_release_port(e.protocol, e.nat_port);
        ovdrv_tab_delete(OVDRV_TAB_NAT, &e);
    }
}

/* The four crossings of a client's ping to 198.51.100.1 with 1000 sessions
 * and 90000 translations present: the request in from the client (up), the
 * request leaving on the Internet side with a translation of its own (new:
 * each echo's sequence number is a flow of its own), the reply coming back
 * (back) and the restored reply leaving towards the client (down).  The new
 * translations are forgotten outside the measured time every kEchoBatch
 * echoes, so that their count stays at 90000 and the pool's free ports at
 * what the rest leaves. */
const size_t kEchoBatch = 1000;
const int kEchoClient = 7;

void BM_Echo(benchmark::State &state)
{
    (void)core_up;
    const int leg = (int)state.range(0); /* 0 up, 1 new, 2 back, 3 down */
    set_translations(90000);
    const uint32_t loaded = ovdrv_tab_count(OVDRV_TAB_NAT);
    /* the echo whose reply legs 2 and 3 carry */
    std::vector<uint8_t> request = flow_frame(1, kEchoClient, 2000);
    std::vector<uint8_t> translated = request;
    if (run(translated, OVDRV_OUTBOUND) != 0)
        abort();
    std::vector<uint8_t> reply = reply_to(translated);
    std::vector<uint8_t> down = reply_to(request);
    std::vector<std::vector<uint8_t>> sent;
    uint16_t seq = 2000;
    for (auto _ : state) {
        int verdict;
        if (leg == 1) {
            if (sent.size() == kEchoBatch) {
                state.PauseTiming();
                forget_echoes(sent);
                sent.clear();
                seq = 2000;
                state.ResumeTiming();
            }
            sent.push_back(flow_frame(1, kEchoClient, ++seq));
            verdict = run(sent.back(), OVDRV_OUTBOUND);
        } else {
            std::vector<uint8_t> f = leg == 0 ? request : leg == 2 ? reply : down;
            verdict = leg == 0   ? run_on(f, OVDRV_INBOUND, kInternal)
                      : leg == 2 ? run(f, OVDRV_INBOUND)
                                 : run_on(f, OVDRV_OUTBOUND, kInternal);
        }
        if (verdict != 0)
            state.SkipWithError("an echo's frame was dropped");
    }
    sent.push_back(translated);
    forget_echoes(sent);
    if (ovdrv_tab_count(OVDRV_TAB_NAT) != loaded)
        abort();
}

} // namespace

/* argument: 0 ARP, 6 TCP, 17 UDP */
BENCHMARK(BM_Filter)->ArgName("proto")->Arg(0)->Arg(6)->Arg(17);
BENCHMARK(BM_OwnPacket)->ArgName("proto")->Arg(0)->Arg(6)->Arg(17);
/* cost per frame must stay flat as sessions grow */
BENCHMARK(BM_TcpSession)->ArgName("sessions")->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_TcpNoSession)->ArgName("sessions")->Arg(10)->Arg(100)->Arg(1000);
/* and flat as translations grow */
BENCHMARK(BM_Translated)->ArgName("translations")->Arg(100)->Arg(10000)->Arg(90000);
/* an echo's crossings: 0 up, 1 new translation, 2 back, 3 down */
BENCHMARK(BM_Echo)->ArgName("leg")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

BENCHMARK_MAIN();
