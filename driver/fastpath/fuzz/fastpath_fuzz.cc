/*
 * fastpath_fuzz.cc - the fast path against the driver's own path on
 * arbitrary frames (libFuzzer): the differential test's worlds (world.h)
 * driven by the input.
 *
 * Each input names a world (which flow is offloaded, its session's rates
 * and limits, a second offloaded flow of the other protocol, what happened
 * to the session before the frame) and a frame of a leg.  The frame goes
 * through the program (BPF_PROG_TEST_RUN) in one world; when the program
 * forwards it, it goes through the driver's path in a second world built
 * the same way, and the two must agree: the verdict, the bytes that leave
 * (a transport checksum that came wrong aside, as in the test), and the
 * session's, accounting, bandwidth and translation entries after.  When
 * the program punts it, the tables must be as no frame would have left
 * them.  Anything else aborts, with what differs.
 *
 * Input: two control bytes, then the frame.
 *   byte 0: bit 0 the leg (client side, Internet side); bit 1 UDP (else
 *   TCP); bits 2-3 a super-frame of 0, 2, 3 or 4 segments; bits 4-5 what
 *   the frame is: 0 the input adopted as a frame of the flow on the leg
 *   (MACs, addresses and ports replaced, checksums made right), 1 adopted
 *   with its checksums as they came, 2 the input as it stands, 3 the
 *   leg's own frame with the input's third byte as TCP flags and the rest
 *   as payload; bits 6-7 the session: unlimited, rated, limited, one
 *   limit for both directions.
 *   byte 1: bits 0-2 before the frame: nothing, the up limit 50 bytes
 *   away, the up limit consumed, the session stopped, its expiry passed
 *   (5 to 7: nothing); bit 3 a second flow (the other protocol) offloaded
 *   too; bit 4 low rates (credit short); bit 5 echoes: the client's echo
 *   family offloaded too, and the frame an echo of it (a request up, a
 *   reply to the family's first translation down; form 3: the input's
 *   first two bytes the request's sequence, the rest its payload; no
 *   super-frame).  A request either path forwarded is answered through
 *   the same path, and the answers must agree too; the program's request
 *   is compared with the driver's sequence in place of the port it took
 *   (its sum adjusted as a translation adjusts it).
 *
 * Needs root (CAP_BPF): where the program cannot be loaded the target
 * says why and fails at once.  OVFP_FUZZ_PROGRAM names another object
 * file of the program to load (a variant with a fault put back).
 */
#include "driver/fastpath/loader.h"
#include "driver/fastpath/offload.h"
#include "driver/fastpath/tests/world.h"

#include "driver/control.h"
#include "driver/timer.h"
#include "driver/tables.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

/* The largest frame BPF_PROG_TEST_RUN takes comfortably (a page, less the
 * room it keeps around the data). */
const size_t kMaxFrame = 3500;

/* ------------------------------------------------------------ frames -- */

/* The input made a frame of the world's flow on a leg: its MACs, the
 * Ethernet type, addresses and (for the leg's protocol) ports become the
 * leg's; everything else stays. */
bytes adopt(const uint8_t *data, size_t size, const bytes &leg, bool make_right)
{
    bytes f(data, data + size);
    if (f.size() < 34)
        return f;
    memcpy(f.data(), leg.data(), 14);
    memcpy(f.data() + 26, leg.data() + 26, 8);
    const size_t ihl = (f[14] & 0x0F) * 4u;
    if (f[23] == leg[23] && ihl >= 20 && f.size() >= 14 + ihl + 4)
        memcpy(f.data() + 14 + ihl, leg.data() + 34, 4);
    if (make_right)
        world_mend(f);
    return f;
}

/* ------------------------------------------------------------- worlds -- */

/* What the control bytes chose. */
struct choice {
    world_opts opts;
    world_leg leg = LEG_UP;
    uint32_t gso = 0;
    int form = 0;
    int before = 0;
    bool second_flow = false;
    bool echo = false;

    uint32_t world = 0; /* the control bits that name the world */

    /* worlds with the same key are built alike */
    uint32_t key() const { return world; }
};

choice choose(uint8_t c0, uint8_t c1)
{
    choice c;
    c.leg = (c0 & 1) ? LEG_DOWN : LEG_UP;
    if (c0 & 2) {
        c.opts.protocol = 17;
        c.opts.client_port = 41000;
        c.opts.remote_port = 4500;
    }
    const uint32_t segs[4] = {0, 2, 3, 4};
    c.gso = segs[(c0 >> 2) & 3];
    c.form = (c0 >> 4) & 3;
    const uint32_t rate = (c1 & 16) ? 100 : 50000;
    switch (c0 >> 6) {
    case 1:
        c.opts.up_rate = rate;
        c.opts.down_rate = rate;
        break;
    case 2:
        c.opts.up_limit = 1;
        break;
    case 3:
        c.opts.up_limit = 1;
        c.opts.down_limit = 1;
        c.opts.combined = true;
        break;
    }
    c.before = c1 & 7;
    c.second_flow = (c1 & 8) != 0;
    c.echo = (c1 & 0x20) != 0;
    if (c.echo)
        c.gso = 0;
    c.world = (uint32_t)(c0 & 0xC2) << 8 | (c1 & 0x3F);
    return c;
}

class FuzzWorld : public FastWorld
{
  public:
    void TestBody() override {}
    /* Loads the program; "" or why it cannot be. */
    std::string start();
    /* "" when the two paths agree on the input, else what differs. */
    std::string run(const choice &c, const uint8_t *data, size_t size);

  private:
    bytes frame_of(const choice &c, const uint8_t *data, size_t size) const;
    bool make(const choice &c);
    void other_flow();
    void prepare(const choice &c);
    void to_second()
    {
        while (ovdrv_tick() % 10 != 0)
            tick(1);
    }

    std::map<uint32_t, world_state> untouched; /* by choice::key */
    uint16_t echo_nat = 0;                     /* the echo family's first translation */
};

std::string FuzzWorld::start()
{
    const char *program = getenv("OVFP_FUZZ_PROGRAM");
    if (program && *program)
        variant = program;
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter r(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        SetUp();
    }
    if (loaded)
        return "";
    std::string why = "the program was not loaded";
    for (int i = 0; i < results.size(); i++)
        why = results.GetTestPartResult(i).message();
    return why;
}

/* A second flow of the same client, the other protocol, established
 * through the driver's path as build() makes the first. */
void FuzzWorld::other_flow()
{
    const world_opts first = opts;
    const uint16_t first_nat = nat_port;
    world_opts o = opts;
    o.protocol = opts.protocol == 6 ? 17 : 6;
    o.client_port = 42000;
    o.remote_port = o.protocol == 6 ? 443 : 3478;
    opts = o;
    nat_port = 0;
    if (o.protocol == 6) {
        slow(LEG_UP, leg_frame(LEG_UP, 0, FRAMES_TCP_SYN));
    } else {
        slow(LEG_UP, leg_frame(LEG_UP, 8));
    }
    ovdrv_natmap_entry m;
    memset(&m, 0, sizeof m);
    m.client_ip = frames::nip("10.0.0.5");
    m.remote_ip = frames::nip("198.51.100.7");
    m.client_port = htons(o.client_port);
    m.remote_port = htons(o.remote_port);
    m.protocol = o.protocol;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_NATMAP));
        if (ovdrv_tab_search(OVDRV_TAB_NATMAP, &m, &m) == 0)
            nat_port = m.nat_port;
    }
    if (nat_port) {
        if (o.protocol == 6)
            slow(LEG_DOWN, leg_frame(LEG_DOWN, 0, FRAMES_TCP_SYN | FRAMES_TCP_ACK));
        slow(LEG_DOWN, leg_frame(LEG_DOWN, 20));
        slow(LEG_UP, leg_frame(LEG_UP, 10));
        slow(LEG_DOWN, leg_frame(LEG_DOWN, 30));
    }
    opts = first;
    nat_port = first_nat;
}

bool FuzzWorld::make(const choice &c)
{
    if (!build(c.opts))
        return false;
    if (c.second_flow) {
        other_flow();
        ovfp_status s;
        ovfp_get_status(&s);
        if (s.flows != 2) {
            ADD_FAILURE() << "the second flow was not offloaded (" << s.flows << " flows)";
            return false;
        }
    }
    if (c.echo) {
        if (!open_echo(1, &echo_nat))
            return false;
        ovfp_status s;
        ovfp_get_status(&s);
        if (s.echoes != 1) {
            ADD_FAILURE() << "the echo family was not offloaded";
            return false;
        }
    }
    prepare(c);
    return true;
}

void set_up_total(uint64_t up)
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    e.ip = frames::nip("10.0.0.5");
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ACCOUNTING));
        if (ovdrv_tab_search(OVDRV_TAB_ACCOUNTING, &e, &e) != 0)
            return;
        e.up_total_hi = (uint32_t)(up >> 32);
        e.up_total_lo = (uint32_t)up;
        ovdrv_tab_put_copy(OVDRV_TAB_ACCOUNTING, &e);
    }
    ovfp_sync_all();
}

/* What happened to the session before the frame. */
void FuzzWorld::prepare(const choice &c)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, kClientMac.b, 6);
    e.ip = frames::nip("10.0.0.5");
    uint32_t returned = 0;
    switch (c.before) {
    case 1:
        set_up_total((1u << 20) - 50);
        break;
    case 2:
        set_up_total(1u << 20);
        break;
    case 3:
        ovdrv_ioctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, 0, &returned);
        break;
    case 4: {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_SESSIONS));
        if (ovdrv_tab_search(OVDRV_TAB_SESSIONS, &e, &e) == 0) {
            e.expiry = 1; /* the tick is past it */
            ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &e);
        }
    }
        ovfp_sync_all();
        break;
    }
}

/* The frame the input makes, in a world made (the translation's port is
 * the world's). */
bytes FuzzWorld::frame_of(const choice &c, const uint8_t *data, size_t size) const
{
    if (size > kMaxFrame)
        size = kMaxFrame;
    if (c.echo) {
        if (c.form == 0 || c.form == 1)
            return adopt(data, size, echo_frame(c.leg, c.leg == LEG_UP ? 1 : echo_nat),
                         c.form == 0);
        if (c.form == 2)
            return bytes(data, data + size);
        const uint16_t seq = size >= 2 ? (uint16_t)(data[0] << 8 | data[1]) : 1;
        const size_t payload = size > 2 ? size - 2 : 0;
        bytes f = echo_frame(c.leg, c.leg == LEG_UP ? seq : echo_nat, payload);
        if (payload)
            memcpy(f.data() + f.size() - payload, data + 2, payload);
        world_mend(f);
        return f;
    }
    if (c.form == 0 || c.form == 1)
        return adopt(data, size, leg_frame(c.leg, 0), c.form == 0);
    if (c.form == 2)
        return bytes(data, data + size);
    const size_t payload = size > 1 ? size - 1 : 0;
    bytes f = leg_frame(c.leg, payload, size ? data[0] : 0x10);
    if (payload)
        memcpy(f.data() + f.size() - payload, data + 1, payload);
    world_mend(f);
    return f;
}

/* Whether BPF_PROG_TEST_RUN takes the frame: it wants the Ethernet header
 * and, for IPv4 and IPv6, the fixed network header (the program itself
 * punts a frame cut shorter, as the test's cases show). */
bool runnable(const bytes &f)
{
    if (f.size() < 14)
        return false;
    const uint16_t type = frames::get16(f, 12);
    if (type == 0x0800)
        return f.size() >= 14 + 20;
    if (type == 0x86DD)
        return f.size() >= 14 + 40;
    return true;
}

/* The ICMP sequence of an Ethernet IPv4 echo without options, 0 when the
 * frame is none. */
uint16_t echo_seq(const bytes &f)
{
    return f.size() >= 42 && f[23] == 1 && (f[14] & 0x0F) == 5 ? frames::get16(f, 40) : 0;
}

/* The program's echo request with the sequence seq in place of the port it
 * took, its sum adjusted as a translation adjusts it (a wrong sum stays
 * as wrong). */
void put_seq(bytes &f, uint16_t seq)
{
    if (f.size() < 42 || f[23] != 1 || (f[14] & 0x0F) != 5)
        return;
    const uint16_t from = frames::get16(f, 40);
    uint32_t sum = (uint16_t)~frames::get16(f, 36);
    sum += (uint16_t)~from;
    sum += seq;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    frames::put16(f, 36, (uint16_t)~sum);
    frames::put16(f, 40, seq);
}

std::string FuzzWorld::run(const choice &c, const uint8_t *data, size_t size)
{
    /* the fast path first: most frames punt, and a punt needs only the
     * world as no frame left it, the same for every input of its kind */
    if (!make(c))
        return "no world";
    const bytes frame = frame_of(c, data, size);
    if (!runnable(frame))
        return "";
    world_outcome f = fast(c.leg, frame, c.gso, c.gso ? (uint32_t)(frame.size() / c.gso) : 0);
    const bool answer = c.echo && c.leg == LEG_UP && f.verdict == OUTCOME_PASS && echo_seq(f.out);
    world_outcome f_reply;
    if (answer)
        f_reply = fast(LEG_DOWN, echo_frame(LEG_DOWN, echo_seq(f.out)));
    to_second();
    f.after = state();
    if (getenv("OVFP_FUZZ_VERBOSE"))
        fprintf(stderr, "fastpath_fuzz: world %#x leg %d form %d, %zu bytes: verdict %d\n", c.key(),
                (int)c.leg, c.form, frame.size(), f.verdict);
    if (f.verdict == OUTCOME_ERROR)
        return "the program's run failed";
    std::ostringstream d;
    if (f.verdict == OUTCOME_PUNT) {
        auto at = untouched.find(c.key());
        if (at == untouched.end()) {
            if (!make(c))
                return "no world";
            to_second();
            at = untouched.emplace(c.key(), state()).first;
        }
        std::string diff = world_state_diff(at->second, f.after);
        if (!diff.empty())
            d << "punted, yet the tables changed: " << diff;
        return d.str();
    }
    if (!make(c))
        return "no world";
    world_outcome s = slow(c.leg, frame);
    world_outcome s_reply;
    if (answer && s.verdict == OUTCOME_PASS && echo_seq(s.out))
        s_reply = slow(LEG_DOWN, echo_frame(LEG_DOWN, echo_seq(s.out)));
    to_second();
    s.after = state();
    if (answer && s.verdict == OUTCOME_PASS)
        put_seq(f.out, echo_seq(s.out));
    d << world_outcome_diff(frame, f, s);
    if (answer && s.verdict == OUTCOME_PASS) {
        if (f_reply.verdict != s_reply.verdict)
            d << "the echo's answer: driver " << s_reply.verdict << ", fast path "
              << f_reply.verdict << "; ";
        else if (f_reply.out != s_reply.out)
            d << "the echo's answers differ; ";
    }
    return d.str();
}

FuzzWorld *world;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (geteuid() != 0) {
        fprintf(stderr, "fastpath_fuzz: the program runs in the kernel: needs root (CAP_BPF)\n");
        exit(1);
    }
    world = new FuzzWorld;
    std::string why = world->start();
    if (!why.empty()) {
        fprintf(stderr, "fastpath_fuzz: the fast path cannot be loaded here: %s\n", why.c_str());
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const choice c = choose(data[0], data[1]);
    testing::TestPartResultArray results;
    std::string diff;
    {
        testing::ScopedFakeTestPartResultReporter r(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        diff = world->run(c, data + 2, size - 2);
    }
    for (int i = 0; i < results.size(); i++)
        diff += std::string("; ") + results.GetTestPartResult(i).message();
    if (!diff.empty()) {
        fprintf(stderr,
                "fastpath_fuzz: the fast path and the driver's path differ (leg %d, protocol "
                "%d, %u segments, form %d, world %#x): %s\n",
                (int)c.leg, (int)c.opts.protocol, c.gso, c.form, c.key(), diff.c_str());
        abort();
    }
    return 0;
}
