/*
 * fastpath_test.cc - the fast path against the driver's own path, frame by
 * frame, without devices: the program runs in the kernel on each frame
 * through BPF_PROG_TEST_RUN (root), the driver's path over the in-memory
 * backend, each in a world built the same way (world.h).  They must agree
 * or the program must have punted and left the tables alone.  The
 * program's variants with a fault put back must each fail.
 */
#include "driver/fastpath/loader.h"
#include "driver/fastpath/offload.h"
#include "driver/fastpath/offload_internal.h"
#include "driver/fastpath/tests/world.h"

#include "driver/control.h"
#include "driver/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

/* ------------------------------------------------------------ frames -- */

/* A corpus frame made a frame of the world's flow on a leg: its MACs,
 * addresses and ports become the leg's, everything else (flags, options,
 * lengths, payload) stays. */
bytes adopt(const bytes &frame, const bytes &leg)
{
    bytes f = frame;
    if (f.size() < 34 || frames::get16(f, 12) != 0x0800)
        return f;
    memcpy(f.data(), leg.data(), 12);
    memcpy(f.data() + 26, leg.data() + 26, 8);
    const size_t ihl = (f[14] & 0x0F) * 4u;
    if ((f[23] == 6 || f[23] == 17) && f[23] == leg[23] && f.size() >= 14 + ihl + 4)
        memcpy(f.data() + 14 + ihl, leg.data() + 34, 4);
    world_mend(f);
    return f;
}

std::vector<bytes> corpus()
{
    std::vector<bytes> out;
    DIR *d = opendir(KIV_FUZZ_SEEDS);
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string(KIV_FUZZ_SEEDS) + "/" + e->d_name, std::ios::binary);
        bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.size() > 1)
            out.emplace_back(b.begin() + 1, b.end()); /* the control byte off */
    }
    closedir(d);
    return out;
}

/* -------------------------------------------------------------- cases -- */

void stop_session(FastWorld *)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    e.ip = frames::ip("10.0.0.5");
    uint8_t b[4] = {10, 0, 0, 5};
    memcpy(&e.ip, b, 4);
    uint32_t returned = 0;
    ovdrv_ioctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, 0, &returned);
}

void expire_session(FastWorld *)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    uint8_t b[4] = {10, 0, 0, 5};
    memcpy(&e.ip, b, 4);
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_SESSIONS, &e, &e), 0);
        e.expiry = 1; /* the tick is past it */
        ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &e);
    }
    ovfp_sync_all();
}

/* The client's totals set in its Accounting entry (as the driver's own path
 * would have counted them), the fast path synced. */
void set_totals(uint64_t up, uint64_t down)
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    uint8_t b[4] = {10, 0, 0, 5};
    memcpy(&e.ip, b, 4);
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e), 0);
        e.up_total_hi = (uint32_t)(up >> 32);
        e.up_total_lo = (uint32_t)up;
        e.down_total_hi = (uint32_t)(down >> 32);
        e.down_total_lo = (uint32_t)down;
        ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &e);
    }
    ovfp_sync_all();
}
void near_limit(FastWorld *)
{
    set_totals((1u << 20) - 50, 0);
}
void at_limit(FastWorld *)
{
    set_totals(1u << 20, 0);
}
void at_combined_limit(FastWorld *)
{
    set_totals(1u << 20, 1u << 20);
}

struct fp_case {
    const char *name;
    world_opts opts;
    world_leg leg;
    size_t payload;
    uint8_t flags;
    int expect;   /* OUTCOME_PASS or OUTCOME_PUNT */
    int reason;   /* the punt's reason, -1 for a pass */
    uint32_t gso; /* segments of a super-frame, 0 none */
    void (*patch)(bytes &);
    void (*before)(FastWorld *);
};

world_opts tcp()
{
    return world_opts();
}
world_opts udp()
{
    world_opts o;
    o.protocol = 17;
    o.client_port = 41000;
    o.remote_port = 4500;
    return o;
}
world_opts rated(uint32_t down, uint32_t up)
{
    world_opts o;
    o.down_rate = down;
    o.up_rate = up;
    return o;
}
world_opts limited(uint32_t up_limit, uint32_t up_used, bool combined = false)
{
    world_opts o;
    o.up_limit = up_limit;
    o.up_used = up_used;
    o.down_limit = combined ? 1 : 0;
    o.combined = combined;
    return o;
}

void ttl1(bytes &f)
{
    f[22] = 1;
    world_mend(f);
}
void fragment(bytes &f)
{
    frames::put16(f, 20, 0x2000);
    world_mend(f);
}
void other_mac(bytes &f)
{
    f[11] ^= 0x40;
}
void bad_ip_sum(bytes &f)
{
    f[24] ^= 0x01;
}
void no_udp_sum(bytes &f)
{
    frames::put16(f, 40, 0);
}
void other_port(bytes &f)
{
    frames::put16(f, 34, 40001);
    world_mend(f);
}
void long_total(bytes &f)
{
    frames::put16(f, 16, (uint16_t)(frames::get16(f, 16) + 40));
    world_mend(f);
}
void padded(bytes &f)
{
    f.resize(f.size() + 6, 0);
}
void ipv6(bytes &f)
{
    frames::put16(f, 12, 0x86DD);
}

const fp_case kCases[] = {
    {"up data", tcp(), LEG_UP, 100, 0x10, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"up push", tcp(), LEG_UP, 1400, 0x18, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"down data", tcp(), LEG_DOWN, 1000, 0x10, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"down bare ack", tcp(), LEG_DOWN, 0, 0x10, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"up padded frame", tcp(), LEG_UP, 2, 0x10, OUTCOME_PASS, -1, 0, padded, nullptr},
    /* BPF_PROG_TEST_RUN takes frames of a page: super-frames of two and three */
    {"up super-frame", tcp(), LEG_UP, 2896, 0x10, OUTCOME_PASS, -1, 2, nullptr, nullptr},
    {"down super-frame", tcp(), LEG_DOWN, 3000, 0x10, OUTCOME_PASS, -1, 3, nullptr, nullptr},
    {"udp up", udp(), LEG_UP, 300, 0, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"udp down", udp(), LEG_DOWN, 1200, 0, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"udp without checksum", udp(), LEG_UP, 300, 0, OUTCOME_PUNT, OVFP_PUNT_PROTOCOL, 0, no_udp_sum,
     nullptr},
    {"syn", tcp(), LEG_UP, 0, 0x02, OUTCOME_PUNT, OVFP_PUNT_TCP_FLAGS, 0, nullptr, nullptr},
    {"fin", tcp(), LEG_DOWN, 0, 0x11, OUTCOME_PUNT, OVFP_PUNT_TCP_FLAGS, 0, nullptr, nullptr},
    {"rst", tcp(), LEG_UP, 0, 0x04, OUTCOME_PUNT, OVFP_PUNT_TCP_FLAGS, 0, nullptr, nullptr},
    {"ttl 1", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_TTL, 0, ttl1, nullptr},
    {"fragment", tcp(), LEG_UP, 100, 0x10, OUTCOME_PUNT, OVFP_PUNT_FRAGMENT, 0, fragment, nullptr},
    {"another MAC", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_WRONG_LEG, 0, other_mac,
     nullptr},
    {"bad header checksum", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_MALFORMED, 0,
     bad_ip_sum, nullptr},
    {"total beyond the frame", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_MALFORMED, 0,
     long_total, nullptr},
    {"another flow", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_NO_FLOW, 0, other_port,
     nullptr},
    {"ipv6", tcp(), LEG_UP, 10, 0x10, OUTCOME_PUNT, OVFP_PUNT_NOT_IPV4, 0, ipv6, nullptr},
    {"credit paid", rated(50000, 40000), LEG_UP, 1400, 0x10, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"credit short", rated(100, 100), LEG_UP, 1400, 0x10, OUTCOME_PUNT, OVFP_PUNT_CREDIT, 0,
     nullptr, nullptr},
    {"credit short down", rated(100, 0), LEG_DOWN, 1400, 0x10, OUTCOME_PUNT, OVFP_PUNT_CREDIT, 0,
     nullptr, nullptr},
    {"under the limit", limited(2, 0), LEG_UP, 1400, 0x10, OUTCOME_PASS, -1, 0, nullptr, nullptr},
    {"limit reached by the frame", limited(1, 0), LEG_UP, 100, 0x10, OUTCOME_PUNT, OVFP_PUNT_LIMIT,
     0, nullptr, near_limit},
    {"limit consumed", limited(1, 0), LEG_UP, 100, 0x10, OUTCOME_PUNT, OVFP_PUNT_LIMIT, 0, nullptr,
     at_limit},
    {"combined limit consumed", limited(1, 0, true), LEG_DOWN, 100, 0x10, OUTCOME_PUNT,
     OVFP_PUNT_LIMIT, 0, nullptr, at_combined_limit},
    {"combined limit not yet", limited(1, 0, true), LEG_DOWN, 100, 0x10, OUTCOME_PASS, -1, 0,
     nullptr, near_limit},
    {"session stopped", tcp(), LEG_UP, 100, 0x10, OUTCOME_PUNT, OVFP_PUNT_NO_FLOW, 0, nullptr,
     stop_session},
    {"session expired", tcp(), LEG_UP, 100, 0x10, OUTCOME_PUNT, OVFP_PUNT_EXPIRED, 0, nullptr,
     expire_session},
};

class FastPath : public FastWorld
{
  protected:
    std::string run_case(const fp_case &c, world_outcome *f)
    {
        world_opts o = c.opts;
        if (!build(o))
            return "no world";
        bytes frame = leg_frame(c.leg, c.payload, c.flags);
        if (c.patch)
            c.patch(frame);
        const uint32_t size = c.gso ? (uint32_t)(c.payload / c.gso) : 0;
        return differ(o, c.leg, frame, c.gso, size, c.before, f);
    }
};

/* Every case agrees with the driver's own path, and the program forwards or
 * punts it as the case says, for the reason it says. */
TEST_F(FastPath, StagesCasesAgreeWithTheDriversPath)
{
    for (const fp_case &c : kCases) {
        SCOPED_TRACE(c.name);
        world_outcome f;
        EXPECT_EQ(run_case(c, &f), "");
        EXPECT_EQ(f.verdict, c.expect);
        if (c.reason >= 0) {
            EXPECT_EQ(f.punts[c.reason], 1u) << ovfp_punt_name((uint32_t)c.reason);
        }
    }
}

/* The same with the translations renewed from the flow map read whole, as
 * with many flows offloaded. */
TEST_F(FastPath, StagesCasesAgreeWithTheFlowMapReadInBatches)
{
    const uint32_t was = ovfp_batch_from;
    ovfp_batch_from = 0;
    for (const fp_case &c : kCases) {
        SCOPED_TRACE(c.name);
        world_outcome f;
        EXPECT_EQ(run_case(c, &f), "");
    }
    ovfp_batch_from = was;
}

/* Every frame of the filter's corpus, made a frame of the offloaded flow
 * on either leg (its flags, options, lengths and payload kept), agrees. */
TEST_F(FastPath, FilterCorpusAgreesOnBothLegs)
{
    std::vector<bytes> frames_in = corpus();
    ASSERT_GT(frames_in.size(), 10u);
    size_t forwarded = 0;
    for (const world_opts &o : {tcp(), udp()}) {
        for (size_t i = 0; i < frames_in.size(); i++) {
            for (world_leg leg : {LEG_UP, LEG_DOWN}) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << i << " protocol " << (int)o.protocol << " leg " << leg);
                if (!build(o))
                    return;
                bytes f = adopt(frames_in[i], leg_frame(leg, 0));
                world_outcome out;
                EXPECT_EQ(differ(o, leg, f, 0, 0, nullptr, &out), "");
                forwarded += out.verdict == OUTCOME_PASS;
            }
        }
    }
    EXPECT_GT(forwarded, 0u) << "no corpus frame was forwarded: the test compares nothing";
}

/* Frames of the flow with random bytes of their headers changed (a seeded
 * generator, the same every run), half of them with their checksums made
 * right again: the two paths agree, or the program punts. */
TEST_F(FastPath, ChangedHeadersAgreeOrPunt)
{
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    size_t forwarded = 0;
    for (int i = 0; i < 120; i++) {
        const world_opts o = i % 3 == 2 ? udp() : tcp();
        const world_leg leg = (next() & 1) ? LEG_UP : LEG_DOWN;
        if (!build(o))
            return;
        bytes f = leg_frame(leg, next() % 300, (uint8_t)(0x10 | (next() % 4 == 0 ? next() : 0)));
        const int changes = 1 + (int)(next() % 3);
        for (int c = 0; c < changes; c++)
            f[next() % (f.size() < 54 ? f.size() : 54)] ^= (uint8_t)(1u << (next() % 8));
        if (next() & 1)
            world_mend(f);
        SCOPED_TRACE(testing::Message() << "frame " << i);
        world_outcome out;
        EXPECT_EQ(differ(o, leg, f, 0, 0, nullptr, &out), "");
        forwarded += out.verdict == OUTCOME_PASS;
    }
    EXPECT_GT(forwarded, 0u);
}

/* A session's end takes its flows out before the next frame; the driver's
 * status counts the punt. */
TEST_F(FastPath, EndedSessionsFlowsAreOutAtOnce)
{
    ASSERT_TRUE(build(tcp()));
    ovfp_status s;
    ovfp_get_status(&s);
    EXPECT_EQ(s.flows, 1u);
    EXPECT_EQ(s.sessions, 1u);
    world_outcome f = fast(LEG_UP, leg_frame(LEG_UP, 10));
    EXPECT_EQ(f.verdict, OUTCOME_PASS);
    stop_session(this);
    ovfp_get_status(&s);
    EXPECT_EQ(s.flows, 0u);
    EXPECT_EQ(s.sessions, 0u);
    f = fast(LEG_UP, leg_frame(LEG_UP, 10));
    EXPECT_EQ(f.verdict, OUTCOME_PUNT);
    EXPECT_EQ(f.punts[OVFP_PUNT_NO_FLOW], 1u);
}

/* The counters the program paid are what the driver's tables say when
 * anything reads them: many frames, then the tables without a tick. */
TEST_F(FastPath, TablesHoldWhatTheProgramCounted)
{
    ASSERT_TRUE(build(rated(1000000, 1000000)));
    world_state before = state();
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(fast(LEG_UP, leg_frame(LEG_UP, 500)).verdict, OUTCOME_PASS);
        ASSERT_EQ(fast(LEG_DOWN, leg_frame(LEG_DOWN, 1000)).verdict, OUTCOME_PASS);
    }
    world_state after = state();
    EXPECT_EQ(after.acc.up_total_lo - before.acc.up_total_lo, 20u * 520);
    EXPECT_EQ(after.acc.down_total_lo - before.acc.down_total_lo, 20u * 1020);
    EXPECT_EQ(before.bw.up_credit - after.bw.up_credit, 20u * 520);
    EXPECT_EQ(before.bw.down_credit - after.bw.down_credit, 20u * 1020);
}

/* The maps that grow with what is offloaded: a client whose slot is in a
 * later chunk of the session map, and a flow map grown (table by table) to
 * its bound, behave as the first chunk and the first table do. */
TEST_F(FastPath, GrownMapsAgree)
{
    world_opts later = tcp();
    later.slots_taken = OVFP_CHUNK_SLOTS + 44;
    ASSERT_TRUE(build(later));
    {
        const uint8_t b[4] = {10, 0, 0, 5};
        uint32_t client;
        memcpy(&client, b, 4);
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        ASSERT_EQ(ovfp_st.slot_of.count(client), 1u);
        EXPECT_EQ(ovfp_st.slot_of[client], OVFP_CHUNK_SLOTS + 44);
    }
    for (size_t i : {0, 2, 6, 8, 20, 21, 25, 29}) {
        fp_case c = kCases[i];
        c.opts.slots_taken = later.slots_taken;
        SCOPED_TRACE(c.name);
        world_outcome f;
        EXPECT_EQ(run_case(c, &f), "");
        EXPECT_EQ(f.verdict, c.expect);
    }

    ASSERT_TRUE(build(tcp()));
    ovfp_flow v;
    memset(&v, 0, sizeof v);
    uint32_t put = 0, refused = 0;
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        for (uint32_t i = 0; i < OVFP_MAX_FLOWS; i++) {
            ovfp_flow_key k = {0x0A000000u + i, 1, 7, 7, 6, {0, 0, 0}}; /* no frame's */
            v.last_seen = i;
            (ovfp_st.maps.flow_put(&k, &v) == 0 ? put : refused)++;
        }
        /* the world's two legs hold their places: all but two fit */
        EXPECT_EQ(put, OVFP_MAX_FLOWS - 2);
        EXPECT_EQ(refused, 2u);
        ovfp_flow_key k = {0x0A000000u + 1234, 1, 7, 7, 6, {0, 0, 0}};
        ASSERT_EQ(ovfp_st.maps.flow_get(&k, &v), 0) << "an entry lost as the map grew";
        EXPECT_EQ(v.last_seen, 1234u);
    }
    EXPECT_EQ(fast(LEG_UP, leg_frame(LEG_UP, 100)).verdict, OUTCOME_PASS);
    EXPECT_EQ(fast(LEG_DOWN, leg_frame(LEG_DOWN, 100)).verdict, OUTCOME_PASS);
}

/* The legs of a client's flows share their ways out: two hops for any
 * number of flows, released when the flows go. */
TEST_F(FastPath, LegsShareTheirWaysOut)
{
    ASSERT_TRUE(build(tcp()));
    ASSERT_TRUE(open_flow(40001));
    ASSERT_TRUE(open_flow(40002));
    ovfp_status s;
    ovfp_get_status(&s);
    EXPECT_EQ(s.flows, 3u);
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        EXPECT_EQ(ovfp_st.hops_made, 2u);
        EXPECT_EQ(ovfp_st.hop_refs[0], 3u);
        EXPECT_EQ(ovfp_st.hop_refs[1], 3u);
    }
    /* the last flow opened is forwarded both ways, with its own ports */
    uint8_t wire_port[2];
    memcpy(wire_port, &nat_port, 2);
    const uint16_t translated = (uint16_t)(wire_port[0] << 8 | wire_port[1]);
    for (world_leg leg : {LEG_UP, LEG_DOWN}) {
        world_outcome f = fast(leg, leg_frame(leg, 100));
        ASSERT_EQ(f.verdict, OUTCOME_PASS);
        const size_t ports = 14 + 20;
        EXPECT_EQ(frames::get16(f.out, leg == LEG_UP ? ports + 2 : ports), opts.remote_port);
        EXPECT_EQ(frames::get16(f.out, leg == LEG_UP ? ports : ports + 2),
                  leg == LEG_UP ? translated : 40002);
    }
    stop_session(this);
    std::lock_guard<std::mutex> g(ovfp_st.lock);
    EXPECT_EQ(ovfp_st.hop_refs[0], 0u);
    EXPECT_EQ(ovfp_st.hop_refs[1], 0u);
}

/* A flow whose Internet side's interface has no program stays with the
 * driver: refused for its interfaces, its frames punted on both legs. */
TEST_F(FastPath, FlowThroughAnInterfaceWithoutTheProgramStaysWithTheDriver)
{
    world_opts o = tcp();
    o.wan_program = false;
    ASSERT_TRUE(build(o));
    ovfp_status s;
    ovfp_get_status(&s);
    EXPECT_EQ(s.flows, 0u);
    EXPECT_GE(s.refusals[OVFP_REFUSE_INTERFACES], 1u);
    for (world_leg leg : {LEG_UP, LEG_DOWN}) {
        world_outcome f;
        EXPECT_EQ(differ(o, leg, leg_frame(leg, 100), 0, 0, nullptr, &f), "");
        EXPECT_EQ(f.verdict, OUTCOME_PUNT);
        EXPECT_EQ(f.punts[OVFP_PUNT_NO_FLOW], 1u);
    }
}

/* ------------------------------------------------------------- faults -- */

struct fault {
    int number;
    const char *name;
    fp_case c;
};

const fault kFaults[] = {
    {1, "super-frame checksum unchanged", kCases[5]},
    {2, "payload not counted", kCases[0]},
    {3, "limit crossed", kCases[25]},
    {4, "expired session's frame passing", kCases[29]},
};

class FastPathFault : public FastPath, public testing::WithParamInterface<fault>
{
  protected:
    void SetUp() override
    {
        variant = std::string(KIV_FASTPATH_VARIANTS) + "/ovfp_fault" +
                  std::to_string(GetParam().number) + ".bpf.o";
        FastPath::SetUp();
    }
};

TEST_P(FastPathFault, TheDifferentialTestSeesIt)
{
    const fault &f = GetParam();
    world_outcome out;
    EXPECT_NE(run_case(f.c, &out), "") << f.name << ": not seen";
}

INSTANTIATE_TEST_SUITE_P(Faults, FastPathFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<fault> &i) {
                             return "fault" + std::to_string(i.param.number);
                         });

} // namespace
