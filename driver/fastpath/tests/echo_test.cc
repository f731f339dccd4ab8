/*
 * echo_test.cc - echo requests translated by the program (echo families)
 * against the driver's own path: the program's translation must be one
 * the driver's path would make (the same frame but for the port of the
 * pool it took, the checksums right, the same counters and translation
 * state after), its reply restored to the client's sequence by either
 * path, and the family must hold its ports and stop with its session.
 * The program's variants with an echo fault put back must each fail.
 */
#include "driver/fastpath/loader.h"
#include "driver/fastpath/offload.h"
#include "driver/fastpath/offload_internal.h"
#include "driver/fastpath/tests/world.h"

#include "driver/control.h"
#include "driver/nat.h"
#include "driver/tables.h"
#include "driver/timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace
{

const uint8_t kClient[4] = {10, 0, 0, 5};
const uint8_t kRemote[4] = {198, 51, 100, 7};

uint32_t raw(const uint8_t *b)
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

uint16_t wire(uint16_t host)
{
    uint8_t b[2] = {(uint8_t)(host >> 8), (uint8_t)host};
    uint16_t v;
    memcpy(&v, b, 2);
    return v;
}

void stop_session()
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    e.ip = raw(kClient);
    uint32_t returned = 0;
    ovdrv_ioctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, 0, &returned);
}

/* The client's echo translation of seq (as in the frame), from the tables. */
bool translation(uint16_t seq, ovdrv_nat_entry *out)
{
    ovdrv_natmap_entry m;
    memset(&m, 0, sizeof m);
    m.client_ip = raw(kClient);
    m.remote_ip = raw(kRemote);
    m.client_port = wire(seq);
    m.protocol = 1;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
        if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &m, &m) != 0)
            return false;
    }
    memset(out, 0, sizeof *out);
    out->remote_ip = m.remote_ip;
    out->nat_port = m.nat_port;
    out->protocol = 1;
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NAT));
    return ovdrv_tab_search(OVDRV_TAB_NAT, out, out) == 0;
}

/* The client's up total at its 1 MB limit, the fast path synced. */
void at_limit()
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    e.ip = raw(kClient);
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e), 0);
        e.up_total_hi = 0;
        e.up_total_lo = 1u << 20;
        ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &e);
    }
    ovfp_sync_all();
}

/* A frame with its echo sequence set and its checksums made right. */
bytes with_seq(bytes f, uint16_t seq)
{
    frames::put16(f, 40, seq);
    world_mend(f);
    return f;
}

class Echo : public FastWorld
{
  protected:
    /* A world with the client's echo family offloaded (seq 1 exchanged by
     * the driver's path). */
    bool build_echo(const world_opts &o = world_opts())
    {
        if (!build(o) || !open_echo(1))
            return false;
        ovfp_status s;
        ovfp_get_status(&s);
        if (s.echoes != 1) {
            ADD_FAILURE() << "no echo family (" << s.refused << " refused)";
            return false;
        }
        return true;
    }

    void to_second()
    {
        while (ovdrv_tick() % 10 != 0)
            tick(1);
    }

    /* One echo (request seq 7, then its reply) through the driver's path in
     * one world and through the program in another: "" when they agree.
     * The program's request must carry a port of the family's ring with its
     * checksums right and be otherwise the driver's frame; its reply, and a
     * second reply through the driver's path before any tick, must come
     * back to the client's sequence; the tables must then agree (counters,
     * and the translation's expiry and state). */
    std::string echo_agrees(const world_opts &o = world_opts())
    {
        std::ostringstream d;
        if (!build_echo(o))
            return "no world";
        world_outcome s_up = slow(LEG_UP, echo_frame(LEG_UP, 7));
        const uint16_t s_seq = s_up.out.size() >= 42 ? frames::get16(s_up.out, 40) : 0;
        world_outcome s_down = slow(LEG_DOWN, echo_frame(LEG_DOWN, s_seq));
        slow(LEG_DOWN, echo_frame(LEG_DOWN, s_seq)); /* a duplicate, as below */
        to_second();
        world_state s_after = state();
        ovdrv_nat_entry s_nat;
        const bool s_has = translation(7, &s_nat);

        if (!build_echo(o))
            return "no world";
        world_outcome f_up = fast(LEG_UP, echo_frame(LEG_UP, 7));
        if (f_up.verdict != OUTCOME_PASS)
            return "the program did not forward the request";
        const uint16_t f_seq = frames::get16(f_up.out, 40);
        if (!frames::ipv4_checksum_ok(f_up.out, 14) || !frames::l4_checksum_ok(f_up.out, 14))
            d << "the request's checksums are wrong; ";
        if (with_seq(f_up.out, s_seq) != s_up.out)
            d << "the request differs from the driver's but for its sequence; ";
        if (f_seq == 7 || f_seq < 32768)
            d << "the request's sequence " << f_seq << " is not a port of the pool; ";
        world_outcome f_down = fast(LEG_DOWN, echo_frame(LEG_DOWN, f_seq));
        if (f_down.verdict != OUTCOME_PASS)
            d << "the reply was not forwarded by the program; ";
        else if (f_down.out != s_down.out)
            d << "the reply differs from the driver's; ";
        /* a second reply (a duplicate) through the driver's path, before
         * the tick folded the translation: restored all the same */
        world_outcome again = slow(LEG_DOWN, echo_frame(LEG_DOWN, f_seq));
        if (again.verdict != OUTCOME_PASS || frames::get16(again.out, 40) != 7)
            d << "the driver's path did not restore the program's translation; ";
        to_second();
        const std::string tables = world_state_diff(s_after, state());
        if (!tables.empty())
            d << "tables: " << tables;
        ovdrv_nat_entry f_nat;
        if (!s_has || !translation(7, &f_nat))
            d << "no translation of the echo in the tables; ";
        else {
            if (f_nat.nat_port != wire(f_seq))
                d << "the tables' translation is not the program's port; ";
            if (f_nat.client_port != wire(7) || f_nat.client_ip != raw(kClient))
                d << "the tables' translation names another client; ";
            if (f_nat.expiry != s_nat.expiry || f_nat.zero2 != s_nat.zero2)
                d << "translation expiry " << f_nat.expiry << " state " << f_nat.zero2
                  << " against " << s_nat.expiry << " " << s_nat.zero2 << "; ";
        }
        return d.str();
    }

    /* An echo after its session's end, before any tick: punted. */
    std::string ended_echo_punts()
    {
        if (!build_echo())
            return "no world";
        stop_session();
        world_outcome f = fast(LEG_UP, echo_frame(LEG_UP, 9));
        return f.verdict == OUTCOME_PUNT ? "" : "an ended session's echo passed";
    }
};

/* The program's translation is the driver's: the same frame but for the
 * pool's port it took, the reply restored by either path, the tables
 * alike after; also for a session held to a rate. */
TEST_F(Echo, TranslationAgreesWithTheDriversPath)
{
    EXPECT_EQ(echo_agrees(), "");
    world_opts rated;
    rated.up_rate = 50000;
    rated.down_rate = 50000;
    EXPECT_EQ(echo_agrees(rated), "");
}

TEST_F(Echo, EndedSessionsEchoPunts)
{
    EXPECT_EQ(ended_echo_punts(), "");
    /* and the family is forgotten a tick later, its ring's ports back */
    ASSERT_TRUE(build_echo());
    const uint32_t held = ovdrv_nat_client_ports(1, raw(kClient));
    EXPECT_EQ(held, 1u + OVFP_ECHO_PORTS);
    ASSERT_EQ(fast(LEG_UP, echo_frame(LEG_UP, 2)).verdict, OUTCOME_PASS);
    stop_session();
    tick(3);
    ovfp_status s;
    ovfp_get_status(&s);
    EXPECT_EQ(s.echoes, 0u);
    /* the two translations stay until their expiry, as the driver's do */
    EXPECT_EQ(ovdrv_nat_client_ports(1, raw(kClient)), 2u);
    ovdrv_nat_entry n;
    EXPECT_TRUE(translation(2, &n));
}

/* Echoes the program must leave to the driver, each for its reason, no
 * port taken. */
TEST_F(Echo, EchoesTheProgramLeavesAlone)
{
    struct echo_case {
        const char *name;
        world_opts opts;
        size_t payload;
        void (*patch)(bytes &);
        int reason;
    };
    world_opts limited;
    limited.up_limit = 1;
    world_opts short_credit;
    short_credit.up_rate = 100;
    const echo_case cases[] = {
        {"limit consumed", limited, 56, nullptr, OVFP_PUNT_LIMIT},
        {"no credit", short_credit, 1400, nullptr, OVFP_PUNT_CREDIT},
        {"another MAC", world_opts(), 56, [](bytes &f) { f[11] ^= 0x40; }, OVFP_PUNT_WRONG_LEG},
        {"another remote", world_opts(), 56,
         [](bytes &f) {
             f[33] ^= 1;
             world_mend(f);
         },
         OVFP_PUNT_NO_FLOW},
        {"timestamp request", world_opts(), 56,
         [](bytes &f) {
             f[34] = 13;
             world_mend(f);
         },
         OVFP_PUNT_NO_FLOW},
        {"echo code 1", world_opts(), 56,
         [](bytes &f) {
             f[35] = 1;
             world_mend(f);
         },
         OVFP_PUNT_NO_FLOW},
    };
    for (const echo_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(build_echo(c.opts));
        if (c.reason == OVFP_PUNT_LIMIT)
            at_limit();
        const uint32_t held = ovdrv_nat_client_ports(1, raw(kClient));
        bytes f = echo_frame(LEG_UP, 5, c.payload);
        if (c.patch)
            c.patch(f);
        world_outcome out = fast(LEG_UP, f);
        EXPECT_EQ(out.verdict, OUTCOME_PUNT);
        EXPECT_EQ(out.punts[c.reason], 1u) << ovfp_punt_name((uint32_t)c.reason);
        tick(2);
        EXPECT_EQ(ovdrv_nat_client_ports(1, raw(kClient)), held) << "a port was taken";
    }
}

/* A ring's worth of echoes in one tick: each its own port, each reply
 * restored to its sequence; the next punts until the tick hands fresh
 * ports, and the ports the client holds are its translations and its
 * ring; the translations expire as the driver's, the family once idle as
 * long. */
TEST_F(Echo, RingOfPortsIsSpentAndHandedAgain)
{
    ASSERT_TRUE(build_echo());
    std::vector<uint16_t> seen;
    for (uint16_t seq = 100; seq < 100 + OVFP_ECHO_PORTS; seq++) {
        world_outcome up = fast(LEG_UP, echo_frame(LEG_UP, seq));
        ASSERT_EQ(up.verdict, OUTCOME_PASS) << seq;
        const uint16_t port = frames::get16(up.out, 40);
        for (uint16_t p : seen)
            ASSERT_NE(p, port) << "a port handed twice";
        seen.push_back(port);
        world_outcome down = fast(LEG_DOWN, echo_frame(LEG_DOWN, port));
        ASSERT_EQ(down.verdict, OUTCOME_PASS);
        EXPECT_EQ(frames::get16(down.out, 40), seq);
        EXPECT_TRUE(frames::l4_checksum_ok(down.out, 14));
    }
    /* a repeat of a request gets its translation's port again */
    world_outcome repeat = fast(LEG_UP, echo_frame(LEG_UP, 100));
    ASSERT_EQ(repeat.verdict, OUTCOME_PASS);
    EXPECT_EQ(frames::get16(repeat.out, 40), seen[0]);
    world_outcome spent = fast(LEG_UP, echo_frame(LEG_UP, 200));
    EXPECT_EQ(spent.verdict, OUTCOME_PUNT);
    EXPECT_EQ(spent.punts[OVFP_PUNT_ECHO_SPENT], 1u);
    tick(1);
    EXPECT_EQ(ovdrv_nat_client_ports(1, raw(kClient)), 1u + 2 * OVFP_ECHO_PORTS);
    world_outcome fresh = fast(LEG_UP, echo_frame(LEG_UP, 201));
    EXPECT_EQ(fresh.verdict, OUTCOME_PASS);
    /* the translations expire as the driver's own do, with their legs */
    tick(OVDRV_NAT_ICMP_TICKS + 20);
    ovdrv_nat_entry n;
    EXPECT_FALSE(translation(100, &n));
    world_outcome late = fast(LEG_DOWN, echo_frame(LEG_DOWN, seen[0]));
    EXPECT_EQ(late.verdict, OUTCOME_PUNT) << "an expired translation's reply passed";
    /* and the family idle as long goes, its ring's ports with it */
    ovfp_status s;
    ovfp_get_status(&s);
    EXPECT_EQ(s.echoes, 0u);
    EXPECT_EQ(ovdrv_nat_client_ports(1, raw(kClient)), 0u);
}

/* A request the driver's path translated (the one the family was made at,
 * one while the ring was spent) keeps its port when it comes again and
 * the program forwards it: one translation per sequence, as the driver's
 * path keeps it. */
TEST_F(Echo, DriversTranslationsKeepTheirPorts)
{
    ASSERT_TRUE(build(world_opts()));
    uint16_t first = 0;
    ASSERT_TRUE(open_echo(1, &first));
    world_outcome again = fast(LEG_UP, echo_frame(LEG_UP, 1));
    ASSERT_EQ(again.verdict, OUTCOME_PASS);
    EXPECT_EQ(frames::get16(again.out, 40), first);
    for (uint16_t seq = 10; seq < 10 + OVFP_ECHO_PORTS; seq++)
        ASSERT_EQ(fast(LEG_UP, echo_frame(LEG_UP, seq)).verdict, OUTCOME_PASS);
    ASSERT_EQ(fast(LEG_UP, echo_frame(LEG_UP, 300)).verdict, OUTCOME_PUNT);
    world_outcome slow_one = slow(LEG_UP, echo_frame(LEG_UP, 300));
    ASSERT_EQ(slow_one.verdict, OUTCOME_PASS);
    world_outcome repeat = fast(LEG_UP, echo_frame(LEG_UP, 300));
    ASSERT_EQ(repeat.verdict, OUTCOME_PASS);
    EXPECT_EQ(frames::get16(repeat.out, 40), frames::get16(slow_one.out, 40));
    /* every translation in the tables once, each with its own port */
    tick(1);
    ovdrv_nat_entry n;
    EXPECT_TRUE(translation(1, &n));
    EXPECT_EQ(n.nat_port, wire(first));
    EXPECT_TRUE(translation(300, &n));
    EXPECT_EQ(ovdrv_nat_client_ports(1, raw(kClient)), 2u + 2 * OVFP_ECHO_PORTS);
}

/* ------------------------------------------------------------- faults -- */

struct echo_fault {
    int number;
    const char *name;
    bool ended; /* seen by an ended session's echo, else by the translation */
};

const echo_fault kEchoFaults[] = {
    {5, "reply's leg not written", false},
    {6, "checksum left as it was", false},
    {7, "ended session's echo passing", true},
};

class EchoFault : public Echo, public testing::WithParamInterface<echo_fault>
{
  protected:
    void SetUp() override
    {
        variant = std::string(KIV_FASTPATH_VARIANTS) + "/ovfp_fault" +
                  std::to_string(GetParam().number) + ".bpf.o";
        Echo::SetUp();
    }
};

TEST_P(EchoFault, TheEchoTestsSeeIt)
{
    const echo_fault &f = GetParam();
    EXPECT_NE(f.ended ? ended_echo_punts() : echo_agrees(), "") << f.name << ": not seen";
}

INSTANTIATE_TEST_SUITE_P(Faults, EchoFault, testing::ValuesIn(kEchoFaults),
                         [](const testing::TestParamInfo<echo_fault> &i) {
                             return "fault" + std::to_string(i.param.number);
                         });

} // namespace
