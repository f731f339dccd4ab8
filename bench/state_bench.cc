/*
 * state_bench.cc - the cost of the driver host's state file on a busy
 * gateway: 1000 sessions (with their Accounting, Bandwidth and IpMac
 * entries) and 90000 translations.
 *
 * Measured: the capture of the snapshot from the running core (what the
 * host does once a second, beside the packet paths), the write of the file
 * (temporary file, fsync, rename; in $STATE_BENCH_DIR, default /dev/shm,
 * a tmpfs like /run), the save olvaned makes every second (unchanged, one
 * client's counters changed, one translation renewed), and the restore
 * into a freshly loaded core (what a start does once).  The snapshot's
 * size is reported as a counter, and for the saves how many wrote the
 * file whole and how many only its head.
 *
 * The core runs over the virtual clock, so no tick interferes.
 */
#include "driver/control.h"
#include "driver/nat.h"
#include "driver/olvaned/state.h"
#include "driver/ovdrv.h"
#include "driver/packet.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_mem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const int kSessions = 1000;
const uint32_t kTranslations = 90000;
const std::vector<std::string> kNames = {"lan0", "wan0"};

uint32_t client_ip(int i)
{
    return 0x0000000a | ((uint32_t)(i / 250) << 16) | ((uint32_t)(i % 250 + 2) << 24);
}

void put(uint32_t table, const void *entry)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    if (ovdrv_tab_put_copy(table, entry) != 0)
        abort();
}

void up()
{
    kn_vclock_enable(134420616000000000ull);
    ndm_reset();
    if (ovdrv_pools_init() != 0 || ovdrv_init() != 0)
        abort();
}

void down()
{
    ovdrv_fini();
    ovdrv_pools_fini();
    ndm_reset();
    kn_vclock_disable();
}

/* The sessions and translations; with short_lived, the UDP and ICMP
 * translations (60000) expire at tick 300, as unanswered ones do 30 s
 * after their last packet. */
void populate(bool short_lived = false)
{
    ovdrv_iftab_entry iface;
    memset(&iface, 0, sizeof iface);
    iface.binding = 1;
    iface.ip = 0x0100000a;
    iface.gateway = 0xfe00000a;
    iface.gateway_mask = 0x0000ffff;
    strcpy(iface.short_name, "lan0");
    put(OVDRV_TAB_IFTAB, &iface);
    iface.binding = 2;
    iface.ip = 0x0201a8c0;
    iface.external = 1;
    iface.gateway = iface.gateway_mask = 0;
    strcpy(iface.short_name, "wan0");
    put(OVDRV_TAB_IFTAB, &iface);
    for (int i = 0; i < kSessions; i++) {
        ovdrv_session_params p;
        memset(&p, 0, sizeof p);
        p.ip = client_ip(i);
        const uint8_t mac[6] = {0x02, 0x10, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
        memcpy(p.mac, mac, 6);
        p.duration = 3600;
        p.down_limit = 100;
        p.down_rate = 100000;
        strcpy(p.user_name, "user");
        if (ovdrv_session_load(&p) != 0)
            abort();
        ovdrv_ipmac_entry m;
        memset(&m, 0, sizeof m);
        m.ip = p.ip;
        memcpy(m.mac, mac, 6);
        m.expiry = 300;
        put(OVDRV_TAB_IPMAC, &m);
    }
    /* 30000 of each pool, spread over the clients and remote hosts */
    std::vector<ovdrv_nat_entry> nat(kTranslations);
    const uint16_t protocols[3] = {1, 6, 17};
    for (uint32_t i = 0; i < kTranslations; i++) {
        ovdrv_nat_entry &e = nat[i];
        memset(&e, 0, sizeof e);
        const uint32_t slot = i / 3;
        const uint16_t port = (uint16_t)(OVDRV_NAT_PORT_BASE + slot);
        e.protocol = protocols[i % 3];
        e.nat_port = (uint16_t)((port >> 8) | (port << 8));
        e.remote_ip = 0x000071cb | ((slot % 200) << 24);
        e.remote_port = e.protocol == 1 ? e.nat_port : (uint16_t)0x5000;
        e.client_ip = client_ip((int)(slot % kSessions));
        e.client_port = (uint16_t)(slot * 7);
        e.expiry = short_lived && e.protocol != 6 ? 300 : 36000;
    }
    if (ovdrv_nat_adopt(nat.data(), kTranslations) != 0)
        abort();
}

/* Renews the first translation of the bucket (with the table's lock held;
 * the next bucket that holds one, the first when none does). */
void renew_translation(uint32_t bucket, uint32_t round)
{
    ovdrv_nat_entry e;
    ovdrv_tab_cursor cursor = {bucket % ovdrv_tab_bucket_count(OVDRV_TAB_NAT), 0};
    uint32_t n = 0, words = 0;
    if (ovdrv_tab_iterate(OVDRV_TAB_NAT, &cursor, &e, 1, &n, &words) != 0 || n != 1) {
        ovdrv_tab_iter_init(&cursor);
        if (ovdrv_tab_iterate(OVDRV_TAB_NAT, &cursor, &e, 1, &n, &words) != 0 || n != 1)
            abort();
    }
    e.expiry = 36000 + round;
    ovdrv_tab_put_copy(OVDRV_TAB_NAT, &e);
}

void BM_Capture(benchmark::State &state)
{
    up();
    populate();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (state_capture(&out) != 0)
            abort();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = (double)out.size();
    down();
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State &state)
{
    up();
    populate();
    std::vector<uint8_t> out;
    if (state_capture(&out) != 0)
        abort();
    down();
    const char *dir = getenv("STATE_BENCH_DIR");
    std::string path = std::string(dir && dir[0] ? dir : "/dev/shm") + "/state-bench";
    char error[400];
    for (auto _ : state)
        if (state_write_file(path.c_str(), out, error, sizeof error) != 0)
            state.SkipWithError(error);
    unlink(path.c_str());
    state.counters["bytes"] = (double)out.size();
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

std::string bench_path()
{
    const char *dir = getenv("STATE_BENCH_DIR");
    return std::string(dir && dir[0] ? dir : "/dev/shm") + "/state-bench";
}

/* What olvaned does once a second: state_save, the file brought up to the
 * core.  Argument 0: nothing changed since the last save; 1: one client's
 * counters changed (its Accounting entry), as an idle gateway's averages
 * do for a while after traffic; 2: one translation renewed; 3: 200
 * translations renewed all over the table, as a second of 200 pings
 * (each a translation of its own) changes it. */
void BM_Save(benchmark::State &state)
{
    up();
    populate();
    const std::string path = bench_path();
    char error[400];
    if (state_save(path.c_str(), error, sizeof error) != 0)
        abort();
    const state_save_counts before = state_saves();
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        round++;
        if (state.range(0) == 1) {
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
            ovdrv_accounting_entry e;
            memset(&e, 0, sizeof e);
            const uint8_t mac[6] = {0x02, 0x10, 0, 0, 0, 7};
            memcpy(e.mac, mac, 6);
            e.ip = client_ip(7);
            if (ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e) != 0)
                abort();
            e.down_last = round;
            ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &e);
        } else if (state.range(0) == 2) {
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
            renew_translation(0, round);
        } else if (state.range(0) == 3) {
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
            for (uint32_t i = 0; i < 200; i++)
                renew_translation(i * 491 + round * 7, round);
        }
        state.ResumeTiming();
        if (state_save(path.c_str(), error, sizeof error) != 0)
            state.SkipWithError(error);
    }
    const state_save_counts after = state_saves();
    state.counters["whole"] = (double)(after.whole - before.whole);
    state.counters["heads"] = (double)(after.heads - before.heads);
    unlink(path.c_str());
    down();
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

/* A second of an idle gateway's driver host: ten ticks of the core (with
 * 1000 sessions and 90000 translations, none of them due) and the save of
 * the state file, after the first second.  The time per iteration over a second is the share of a
 * core the driver's own work takes at idle. */
void BM_IdleSecond(benchmark::State &state)
{
    up();
    populate();
    const std::string dir = getenv("STATE_BENCH_DIR") && getenv("STATE_BENCH_DIR")[0]
                                ? getenv("STATE_BENCH_DIR")
                                : "/dev/shm";
    const std::string path = dir + "/state-bench-idle";
    char error[400];
    /* the first passes of the tick and the first save, outside the time */
    kn_vclock_advance(20 * OVDRV_TICK_100NS);
    if (state_save(path.c_str(), error, sizeof error) != 0)
        abort();
    for (auto _ : state) {
        kn_vclock_advance(10 * OVDRV_TICK_100NS);
        if (state_save(path.c_str(), error, sizeof error) != 0)
            state.SkipWithError(error);
    }
    unlink(path.c_str());
    down();
}
/* 25 seconds after the first two: within them no entry expires (IpMac's
 * at 30 s, the translations' at an hour) */
BENCHMARK(BM_IdleSecond)->Iterations(25)->Unit(benchmark::kMicrosecond);

/* The tick's expiry of 60000 of the 90000 translations at once: the
 * second in which the pass at tick 310 deletes them (the state file is not
 * written here). */
void BM_Expiry(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        up();
        populate(true);
        kn_vclock_advance(305 * OVDRV_TICK_100NS);
        state.ResumeTiming();
        kn_vclock_advance(10 * OVDRV_TICK_100NS);
        state.PauseTiming();
        if (ovdrv_tab_count(OVDRV_TAB_NAT) != kTranslations / 3)
            state.SkipWithError("the translations did not expire");
        down();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Expiry)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State &state)
{
    up();
    populate();
    std::vector<uint8_t> out;
    if (state_capture(&out) != 0)
        abort();
    down();
    char error[400];
    for (auto _ : state) {
        state.PauseTiming();
        up();
        state.ResumeTiming();
        state_summary s;
        if (state_restore(out.data(), out.size(), kNames, &s, error, sizeof error) != 0)
            state.SkipWithError(error);
        state.PauseTiming();
        down();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
