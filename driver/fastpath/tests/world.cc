/*
 * world.cc - the differential test's worlds (see world.h).
 */
#include "driver/fastpath/tests/world.h"

#include "driver/config.h"
#include "driver/control.h"
#include "driver/fastpath/loader.h"
#include "driver/fastpath/offload.h"
#include "driver/fastpath/offload_internal.h"
#include "driver/pipeline.h"
#include "driver/timer.h"

#include <cstring>
#include <sstream>
#include <unistd.h>

// Runs one client flow's frames either through the driver's own pipeline or through the loaded
// program, and reports where verdict, output bytes or tables differ. build() makes a fresh core
// with two interfaces and a session, then has open_flow() push the first frames through slow() so
// that the flow is offloaded. differ() builds again before each run, so neither path sees state
// the other left. leg_frame() and state() read opts and nat_port, so they follow the flow opened
// last. Table fields hold addresses and ports in network order, while the frame builders take host
// order.
const frames::mac kClientMac = {{0x02, 0, 0, 0, 0, 0x05}};
const frames::mac kLanMac = {{0x02, 0, 0, 0, 0, 0x01}};
const frames::mac kWanMac = {{0x02, 0, 0, 0, 0, 0x02}};
const frames::mac kRouterMac = {{0x02, 0, 0, 0, 0, 0x09}};

namespace
{

const char *kClientIp = "10.0.0.5";
const char *kRemoteIp = "198.51.100.7";
const char *kWanIp = "192.168.1.2";

// Stores the address high byte first, as a packet carries it: 0x0A000005 becomes the bytes 0a 00
// 00 05 on a host of either byte order.
uint32_t net(const char *dotted)
{
    uint32_t h = frames::ip(dotted);
    uint8_t b[4] = {(uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// The port as its two packet bytes: 40000 is 0x9C40, stored as 9c 40, which a little-endian host
// reads back as 0x409C. host16() is the inverse.
uint16_t wire(uint16_t host)
{
    uint8_t b[2] = {(uint8_t)(host >> 8), (uint8_t)host};
    uint16_t v;
    memcpy(&v, b, 2);
    return v;
}

uint16_t host16(uint16_t w)
{
    uint8_t b[2];
    memcpy(b, &w, 2);
    return (uint16_t)(b[0] << 8 | b[1]);
}

/* The kernel's forwarding of a frame: the header checksum must hold, the
 * TTL is taken down by one with the kernel's own update of the checksum
 * (ip_decrease_ttl), the next hop's MACs go in.  false: the host drops it. */
bool host_forward(bytes &f, const frames::mac &dst, const frames::mac &src)
{
    // 34 bytes are the Ethernet header (14) and an IPv4 header without options (20). The length is
    // tested first because the later reads and writes, up to byte 25, rely on it.
    if (f.size() < 34 || frames::get16(f, 12) != 0x0800 || !frames::ipv4_checksum_ok(f, 14))
        return false;
    if (f[22] <= 1)
        return false; /* the host answers it instead */
    // The checksum is read low byte first, as a little-endian kernel sees it, so taking one off
    // the TTL (the high byte of its word) means adding 0x0001 here.
    uint32_t raw = f[24] | (uint32_t)f[25] << 8;
    uint32_t check = raw + 0x0001u; /* htons(0x0100) on a little-endian host */
    // The end-around carry, taken already at 0xFFFF: a raw 0xFFFE becomes 0xFFFF, then 0x10000,
    // and is stored as 0. A plain recomputation could pick the other form of zero, and the output
    // bytes are compared exactly.
    check = (check + (check >= 0xFFFFu)) & 0xFFFFu;
    f[24] = (uint8_t)check;
    f[25] = (uint8_t)(check >> 8);
    f[22] -= 1;
    memcpy(f.data(), dst.b, 6);
    memcpy(f.data() + 6, src.b, 6);
    return true;
}

/* One pass of the pipeline over a flat frame; 0 pass, -1 drop. */
int filter(uint32_t direction, uint32_t binding, bytes &f)
{
    ovdrv_packet_context ctx;
    int bypass = 0;
    if (ovdrv_prepare_frame(f.data(), (uint32_t)f.size(), &ctx, &bypass) != ND_STATUS_SUCCESS)
        return -1;
    // A frame the preparation marks as bypass passes without reaching the filter stages.
    if (bypass)
        return 0;
    // Only an outbound pass is given a target. It is a local copy, so a change made to it does not
    // reach slow().
    uint32_t target = binding;
    return ovdrv_filter(direction, binding, direction == OVDRV_OUTBOUND ? &target : nullptr, &ctx);
}

// The entry is both key and result: the caller fills in the key fields, and a hit overwrites the
// entry while the table's lock is held.
template <typename T> bool find(uint32_t table, T *e)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    return ovdrv_tab_search(table, e, e) == 0;
}

// The counters run on from one frame to the next, so fast() reads them before and after a run and
// keeps the difference.
void stats(uint64_t out[OVFP_PUNT_REASONS])
{
    ovfp_status s;
    ovfp_get_status(&s);
    memcpy(out, s.punts, sizeof s.punts);
}

} // namespace

void FastWorld::SetUp()
{
    DriverTest::SetUp();
    // GTEST_SKIP returns from SetUp, so loaded stays false and TearDown does not unload a program
    // that was never loaded.
    if (geteuid() != 0)
        GTEST_SKIP() << "the program is run in the kernel: needs root (CAP_BPF)";
    char why[256];
    int r = variant.empty() ? ovfp_load(why, sizeof why)
                            : ovfp_load_file(variant.c_str(), why, sizeof why);
    if (r != 0)
        GTEST_SKIP() << "fast path not available: " << why;
    loaded = true;
}

void FastWorld::TearDown()
{
    // The program is unloaded while the driver core still stands; the base fixture is torn down
    // after it.
    if (loaded)
        ovfp_unload();
    loaded = false;
    DriverTest::TearDown();
}

bool FastWorld::build(const world_opts &o)
{
    /* a fresh core: the tick, the tables and the pools start over */
    ovfp_forget_all();
    DriverTest::TearDown();
    DriverTest::SetUp();
    opts = o;
    ovdrv_cfg.flags = 0;
    ovdrv_cfg.grace_period = 0;
    ovdrv_cfg.idle_timeout = 0;
    add_iface(WORLD_LAN, "eth1", net("10.0.0.1"), 0, net("10.0.0.1"), net("255.255.255.0"));
    add_iface(WORLD_WAN, "eth0", net(kWanIp), 1);
    {
        // The interface entry is looked up by binding, given its MAC and put back under one hold
        // of the lock, which keeps the other fields add_iface() set.
        ovdrv_iftab_entry e;
        memset(&e, 0, sizeof e);
        e.binding = WORLD_LAN;
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e);
        memcpy(e.mac, kLanMac.b, 6);
        ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e);
    }
    ovfp_set_port(WORLD_LAN, WORLD_LAN_IFINDEX);
    ovfp_set_port(WORLD_WAN, o.wan_program ? WORLD_WAN_IFINDEX : 0);
    ovfp_set_enabled(true);
    {
        std::lock_guard<std::mutex> g(ovfp_st.lock);
        // Fills slots from 0 upwards before the session starts, so the client has to take a later
        // one.
        for (uint32_t i = 0; i < o.slots_taken; i++) {
            ovfp_slot &m = ovfp_st.slots[i];
            if (!ovfp_st.maps.session(i)) {
                ADD_FAILURE() << "no slot " << i;
                return false;
            }
            m.used = true;
            // The sum is done on the network-order word, so on a little-endian host the first
            // octet changes first: i = 0 gives 173.16.0.0. The addresses only have to differ from
            // each other and from the client's.
            m.ip = net("172.16.0.0") + i + 1; /* never a client of the world */
            ovfp_st.slot_of[m.ip] = i;
            ovfp_st.slots_used++;
        }
    }

    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    p.session_id = 7;
    p.ip = net(kClientIp);
    memcpy(p.mac, kClientMac.b, 6);
    p.down_rate = o.down_rate;
    p.up_rate = o.up_rate;
    p.duration = 3600;
    p.down_limit = o.down_limit;
    p.up_limit = o.up_limit;
    p.down_used = o.down_used;
    p.up_used = o.up_used;
    p.flags = o.combined ? OVDRV_SESSION_COMBINED_LIMIT : 0;
    // Seven bytes: the six letters and the terminating zero.
    memcpy(p.user_name, "client", 7);
    uint32_t returned = 0;
    EXPECT_EQ(ovdrv_ioctl(OVDRV_CTL_START_SESSION, &p, sizeof p, nullptr, 0, &returned), 0);

    if (!open_flow(o.client_port))
        return false;
    ovfp_status s;
    ovfp_get_status(&s);
    // The flow is offloaded only when both interfaces have a program, so exactly one flow is
    // expected then and none otherwise. Without this check a test could compare frames of a flow
    // that the program does not know.
    if (s.flows != (o.wan_program ? 1u : 0u)) {
        ADD_FAILURE() << "the flow was not offloaded (" << s.flows << " flows, " << s.refused
                      << " refused)";
        return false;
    }
    // Puts the frame under test three ticks after the flow's own frames. The session check sets
    // last_activity to the current tick, so a path that fails to renew it shows up in the
    // comparison.
    tick(3);
    return true;
}

bool FastWorld::open_flow(uint16_t client_port)
{
    /* the flow's first frames take the driver's path: the translation is
     * made, answered, and both legs are seen */
    opts.client_port = client_port;
    // Forgets the previous flow's port, so a failure below does not leave it in use for the new
    // flow.
    nat_port = 0;
    const bool tcp = opts.protocol == OVDRV_IPPROTO_TCP;
    bytes f = leg_frame(LEG_UP, 0, FRAMES_TCP_SYN);
    if (slow(LEG_UP, f).verdict != OUTCOME_PASS) {
        ADD_FAILURE() << "the flow's first frame did not pass";
        return false;
    }
    // The translation is looked up from the client's side, by both addresses, both ports and the
    // protocol, with the ports in network order.
    ovdrv_natmap_entry m;
    memset(&m, 0, sizeof m);
    m.client_ip = net(kClientIp);
    m.remote_ip = net(kRemoteIp);
    m.client_port = wire(opts.client_port);
    m.remote_port = wire(opts.remote_port);
    m.protocol = opts.protocol;
    if (!find(OVDRV_TAB_NATMAP, &m)) {
        ADD_FAILURE() << "no translation for the flow";
        return false;
    }
    // Must be set before the first downward frame, because leg_frame() addresses that frame to
    // this port.
    nat_port = m.nat_port;
    if (tcp)
        slow(LEG_DOWN, leg_frame(LEG_DOWN, 0, FRAMES_TCP_SYN | FRAMES_TCP_ACK));
    // Data in both directions, after the handshake if the flow is TCP. The verdicts are not looked
    // at here; build() checks the flow count afterwards.
    slow(LEG_DOWN, leg_frame(LEG_DOWN, 20));
    slow(LEG_UP, leg_frame(LEG_UP, 10));
    slow(LEG_DOWN, leg_frame(LEG_DOWN, 30));
    return true;
}

bytes FastWorld::leg_frame(world_leg leg, size_t payload, uint8_t tcp_flags) const
{
    const bytes data = frames::pattern(payload, (uint8_t)payload);
    const bool tcp = opts.protocol == OVDRV_IPPROTO_TCP;
    if (leg == LEG_UP) {
        if (tcp)
            return frames::eth_tcp(kLanMac, kClientMac, frames::ip(kClientIp),
                                   frames::ip(kRemoteIp), opts.client_port, opts.remote_port,
                                   tcp_flags, data);
        return frames::eth_udp(kLanMac, kClientMac, frames::ip(kClientIp), frames::ip(kRemoteIp),
                               opts.client_port, opts.remote_port, data);
    }
    // Until a translation is known, downward frames go to port 32768 as a placeholder.
    uint16_t port = nat_port ? host16(nat_port) : 32768;
    if (tcp)
        return frames::eth_tcp(kWanMac, kRouterMac, frames::ip(kRemoteIp), frames::ip(kWanIp),
                               opts.remote_port, port, tcp_flags, data);
    return frames::eth_udp(kWanMac, kRouterMac, frames::ip(kRemoteIp), frames::ip(kWanIp),
                           opts.remote_port, port, data);
}

bytes FastWorld::echo_frame(world_leg leg, uint16_t seq, size_t payload)
{
    const bytes data = frames::pattern(payload, 0x5A); /* the reply echoes it */
    if (leg == LEG_UP)
        return frames::eth(kLanMac, kClientMac, 0x0800,
                           frames::ipv4(frames::ip(kClientIp), frames::ip(kRemoteIp), 1,
                                        frames::icmp_echo(8, 0x4242, seq, data)));
    return frames::eth(kWanMac, kRouterMac, 0x0800,
                       frames::ipv4(frames::ip(kRemoteIp), frames::ip(kWanIp), 1,
                                    frames::icmp_echo(0, 0x4242, seq, data)));
}

bool FastWorld::open_echo(uint16_t seq, uint16_t *nat_seq)
{
    world_outcome up = slow(LEG_UP, echo_frame(LEG_UP, seq));
    // 42 bytes are the Ethernet (14), IPv4 (20) and echo (8) headers. The sequence is the last
    // field of the echo header, at 14 + 20 + 6 = 40.
    if (up.verdict != OUTCOME_PASS || up.out.size() < 42) {
        ADD_FAILURE() << "the echo request did not pass";
        return false;
    }
    const uint16_t translated = frames::get16(up.out, 40);
    // The reply carries the translated sequence, as the remote would echo it; the pipeline has to
    // turn it back into seq for the client.
    world_outcome down = slow(LEG_DOWN, echo_frame(LEG_DOWN, translated));
    if (down.verdict != OUTCOME_PASS || frames::get16(down.out, 40) != seq) {
        ADD_FAILURE() << "the echo reply was not restored";
        return false;
    }
    if (nat_seq)
        *nat_seq = translated;
    return true;
}

world_state FastWorld::state()
{
    // The sync comes before the lookups, which read only the driver's own tables.
    ovfp_sync_all();
    world_state s;
    memset(&s.session, 0, sizeof s.session);
    // Both MAC and address are filled in, so the same key serves whether the tables are searched
    // by MAC or by IP.
    memcpy(s.session.mac, kClientMac.b, 6);
    s.session.ip = net(kClientIp);
    memset(&s.acc, 0, sizeof s.acc);
    memcpy(s.acc.mac, kClientMac.b, 6);
    s.acc.ip = s.session.ip;
    memset(&s.bw, 0, sizeof s.bw);
    memcpy(s.bw.mac, kClientMac.b, 6);
    s.bw.ip = s.session.ip;
    // The same flow looked up from the Internet side: the remote's address and port, the
    // translated port and the protocol.
    memset(&s.nat, 0, sizeof s.nat);
    s.nat.remote_ip = net(kRemoteIp);
    s.nat.nat_port = nat_port;
    s.nat.remote_port = wire(opts.remote_port);
    s.nat.protocol = opts.protocol;
    // On a miss the flag is false and the entry means nothing; world_state_diff() therefore
    // compares fields only when both states have the entry.
    s.has_session = find(OVDRV_TAB_SESSIONS, &s.session);
    s.has_acc = find(OVDRV_TAB_ACCOUNTING, &s.acc);
    s.has_bw = find(OVDRV_TAB_BANDWIDTH, &s.bw);
    s.has_nat = find(OVDRV_TAB_NAT, &s.nat);
    s.log_texts = log_texts().size();
    return s;
}

world_outcome FastWorld::slow(world_leg leg, bytes f)
{
    world_outcome o;
    const uint32_t in = leg == LEG_UP ? WORLD_LAN : WORLD_WAN;
    const uint32_t out = leg == LEG_UP ? WORLD_WAN : WORLD_LAN;
    o.verdict = OUTCOME_DROP;
    // Each step changes f in place and the next runs only if the one before let the frame through,
    // so a drop leaves out empty. Going up, the next hop is the router; going down, it is the
    // client.
    if (filter(OVDRV_INBOUND, in, f) == 0 &&
        host_forward(f, leg == LEG_UP ? kRouterMac : kClientMac,
                     leg == LEG_UP ? kWanMac : kLanMac) &&
        filter(OVDRV_OUTBOUND, out, f) == 0) {
        o.verdict = OUTCOME_PASS;
        o.out = f;
    }
    return o;
}

world_outcome FastWorld::fast(world_leg leg, bytes f, uint32_t gso_segs, uint32_t gso_size)
{
    world_outcome o;
    // Leaves 256 bytes for the program to grow the frame. out_length goes in as the capacity and
    // comes back as the length written.
    bytes out(f.size() + 256);
    uint32_t out_length = (uint32_t)out.size(), verdict = 0;
    uint64_t before[OVFP_PUNT_REASONS], after[OVFP_PUNT_REASONS];
    stats(before);
    // A failed run returns the outcome with its initial OUTCOME_ERROR, as does a program verdict
    // the switch below does not list.
    if (ovfp_test_run(f.data(), (uint32_t)f.size(), leg_ifindex(leg), gso_segs, gso_size,
                      out.data(), &out_length, &verdict) != 0)
        return o;
    stats(after);
    for (uint32_t i = 0; i < OVFP_PUNT_REASONS; i++)
        o.punts[i] = after[i] - before[i];
    out.resize(out_length);
    switch (verdict) {
    case 7: /* TC_ACT_REDIRECT */
        o.verdict = OUTCOME_PASS;
        o.out = out;
        break;
    case 0: /* TC_ACT_OK */
        o.verdict = OUTCOME_PUNT;
        break;
    case 2: /* TC_ACT_SHOT */
        o.verdict = OUTCOME_DROP;
        break;
    }
    return o;
}

std::string FastWorld::differ(const world_opts &o, world_leg leg, const bytes &frame,
                              uint32_t gso_segs, uint32_t gso_size, void (*before)(FastWorld *),
                              world_outcome *fast_out)
{
    // Moves time on to the next multiple of ten ticks: from 43 it takes seven steps, from 50 none.
    // Each run ends this way, so work done once a second has happened in both worlds.
    auto to_second = [this]() {
        while (ovdrv_tick() % 10 != 0)
            tick(1);
    };
    /* the driver's path */
    if (!build(o))
        return "no world";
    if (before)
        before(this);
    world_outcome s = slow(leg, frame);
    to_second();
    s.after = state();
    /* the fast path */
    if (!build(o))
        return "no world";
    if (before)
        before(this);
    world_outcome f = fast(leg, frame, gso_segs, gso_size);
    to_second();
    f.after = state();
    // Handed over before the verdict is judged, so the caller gets the outcome even when the run
    // failed or the frame was punted.
    if (fast_out)
        *fast_out = f;

    std::ostringstream d;
    if (f.verdict == OUTCOME_ERROR)
        return "the program's run failed";
    if (f.verdict == OUTCOME_PUNT) {
        /* nothing may have changed: the world as without the frame */
        if (!build(o))
            return "no world";
        if (before)
            before(this);
        to_second();
        // The third world never saw the frame but had the same time pass, so whatever differs was
        // left by the program before it punted.
        std::string diff = world_state_diff(state(), f.after);
        if (!diff.empty())
            d << "punted, yet the tables changed: " << diff;
        return d.str();
    }
    return world_outcome_diff(frame, f, s);
}

std::string world_state_diff(const world_state &a, const world_state &b)
{
    std::ostringstream d;
    auto field = [&d](const char *name, uint64_t x, uint64_t y) {
        if (x != y)
            d << name << " " << x << " against " << y << "; ";
    };
    field("session", a.has_session, b.has_session);
    field("accounting", a.has_acc, b.has_acc);
    field("bandwidth", a.has_bw, b.has_bw);
    field("translation", a.has_nat, b.has_nat);
    // Only the number of log texts is compared, not their wording.
    field("log texts", a.log_texts, b.log_texts);
    if (a.has_session && b.has_session) {
        field("last activity", a.session.last_activity, b.session.last_activity);
        field("expiry", a.session.expiry, b.session.expiry);
    }
    if (a.has_acc && b.has_acc) {
        field("down bytes", a.acc.down_bytes, b.acc.down_bytes);
        field("up bytes", a.acc.up_bytes, b.acc.up_bytes);
        field("down total", a.acc.down_total_lo, b.acc.down_total_lo);
        field("up total", a.acc.up_total_lo, b.acc.up_total_lo);
        field("down last", a.acc.down_last, b.acc.down_last);
        field("up last", a.acc.up_last, b.acc.up_last);
        field("down avg", a.acc.down_avg300, b.acc.down_avg300);
        field("up avg", a.acc.up_avg300, b.acc.up_avg300);
        field("accounting flags", a.acc.flags, b.acc.flags);
    }
    if (a.has_bw && b.has_bw) {
        field("down credit", a.bw.down_credit, b.bw.down_credit);
        field("up credit", a.bw.up_credit, b.bw.up_credit);
        field("down rate", a.bw.down_rate, b.bw.down_rate);
        field("up rate", a.bw.up_rate, b.bw.up_rate);
    }
    if (a.has_nat && b.has_nat) {
        field("translation expiry", a.nat.expiry, b.nat.expiry);
        field("translation state", a.nat.zero2, b.nat.zero2);
    }
    return d.str();
}

/* ---------------------------------------------------- comparisons -- */

namespace
{

// Sums big-endian words without folding; an odd last byte counts as the high half of a word. sum
// lets the caller start from a pseudo header. A full 65535-byte datagram is at most 32768 words,
// so 32 bits do not overflow.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    return sum;
}

uint16_t finish(uint32_t sum)
{
    // One fold may leave a new carry: 0x2FFFF becomes 0x10001, then 0x0002, and the result is
    // 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

} // namespace

/* The IPv4 and transport checksums made right, as far as the frame holds
 * what its header claims. */
void world_mend(bytes &f)
{
    const size_t ip = 14;
    if (f.size() < ip + 20 || frames::get16(f, 12) != 0x0800)
        return;
    const size_t ihl = (f[ip] & 0x0F) * 4u;
    if (ihl < 20 || f.size() < ip + ihl)
        return;
    // The field counts in its own sum, so it has to be zero while the sum is taken.
    f[ip + 10] = f[ip + 11] = 0;
    frames::put16(f, ip + 10, finish(sum16(&f[ip], ihl)));
    const size_t total = frames::get16(f, ip + 2);
    // The IP checksum is already mended here. The transport sum is left alone when the frame is
    // cut short or is a fragment: 0x3FFF covers the more-fragments bit and the offset but not
    // don't-fragment.
    if (total < ihl || f.size() < ip + total || (frames::get16(f, ip + 6) & 0x3FFF))
        return;
    const uint8_t proto = f[ip + 9];
    const size_t l4 = ip + ihl, len = total - ihl;
    // The checksum's offset within the TCP, UDP or ICMP header; 0 means another protocol, whose
    // payload is left as it is.
    size_t at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 1 ? 2 : 0;
    if (!at || len < at + 2)
        return;
    f[l4 + at] = f[l4 + at + 1] = 0;
    uint32_t sum = 0;
    // TCP and UDP also cover a pseudo header: both addresses (8 bytes from offset 12), the
    // protocol and the segment length. ICMP has none.
    if (proto != 1) {
        sum = sum16(&f[ip + 12], 8);
        sum += proto + (uint32_t)len;
    }
    uint16_t c = finish(sum16(&f[l4], len, sum));
    // In UDP over IPv4 a zero field means that no checksum was sent, so a computed 0 goes out as
    // its equal, 0xFFFF.
    if (proto == 17 && c == 0)
        c = 0xFFFF;
    frames::put16(f, l4 + at, c);
}

std::string world_outcome_diff(const bytes &frame, const world_outcome &f, world_outcome s)
{
    std::ostringstream d;
    if (f.verdict != s.verdict)
        d << "verdict: driver " << s.verdict << ", fast path " << f.verdict << "; ";
    /* A segment whose transport checksum came wrong: the driver's path sums
     * it afresh and so makes it look whole; the program adjusts the sum it
     * came with, and the receiver still sees the damage.  Compared without
     * that field, and the program's must still be wrong. */
    if (f.verdict == OUTCOME_PASS && s.verdict == OUTCOME_PASS &&
        !frames::l4_checksum_ok(frame, 14)) {
        const size_t ihl = (frame[14] & 0x0Fu) * 4u;
        const size_t at = 14 + ihl + (frame[23] == 6 ? 16 : frame[23] == 17 ? 6 : 2);
        if (frames::l4_checksum_ok(f.out, 14))
            d << "a wrong transport checksum was made right; ";
        // s is the caller's copy, so its checksum bytes can be overwritten with the program's; the
        // comparison below then ignores that field only.
        if (at + 2 <= f.out.size() && at + 2 <= s.out.size()) {
            s.out[at] = f.out[at];
            s.out[at + 1] = f.out[at + 1];
        }
    }
    if (f.verdict == OUTCOME_PASS && s.verdict == OUTCOME_PASS && f.out != s.out) {
        d << "output differs at";
        size_t n = f.out.size() < s.out.size() ? f.out.size() : s.out.size();
        // Offsets count from the start of the Ethernet frame, so 22 is the TTL and 24 and 25 are
        // the IP checksum.
        for (size_t i = 0; i < n; i++)
            if (f.out[i] != s.out[i])
                d << " " << i;
        if (f.out.size() != s.out.size())
            d << " (lengths " << s.out.size() << " and " << f.out.size() << ")";
        d << "; ";
    }
    // The driver's state goes first, so each "x against y" in the text reads driver against fast
    // path.
    std::string diff = world_state_diff(s.after, f.after);
    if (!diff.empty())
        d << "tables: " << diff;
    return d.str();
}
