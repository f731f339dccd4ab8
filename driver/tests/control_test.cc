/*
 * control_test.cc - the control interface: dispatch, the length checks of
 * every code, session start and stop, table reads, single-entry reads, the
 * tick, rate and counter replacement and the filtering switch.
 */
#include "driver/control.h"

#include "driver/config.h"
#include "driver/configreq.h"
#include "driver/log.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint32_t kIp = 0x0700000Au; /* 10.0.0.7, network order */

// Builds a start request that differs between clients only in the last MAC byte and the address.
// Passing 0x55 reproduces kMac, so such a client can be looked up with kMac itself. The memset
// matters because the pad and flags are not set below and must be zero unless a test changes them.
ovdrv_session_params params_for(uint8_t last, uint32_t ip)
{
    ovdrv_session_params p;
    memset(&p, 0, sizeof p);
    memcpy(p.mac, kMac, 6);
    p.mac[5] = last;
    p.ip = ip;
    p.session_id = 77;
    p.down_rate = 5000;
    p.up_rate = 2000;
    p.duration = 3600;
    p.down_limit = 100;
    p.up_limit = 50;
    p.down_used = 3;
    p.up_used = 2;
    strcpy(p.user_name, "guest");
    return p;
}

// Calls the handler directly, without the dispatch routine. A caller that passes returned checks
// the byte count itself; otherwise a failing call is required here to have reported 0 bytes.
int ioctl(uint32_t code, const void *in, uint32_t in_len, void *out, uint32_t out_len,
          uint32_t *returned = nullptr)
{
    // The count starts as a value no test expects, so a failure path that forgets to write it is
    // noticed as well as one that writes a wrong number.
    uint32_t n = 0xDEADu;
    int r = ovdrv_ioctl(code, in, in_len, out, out_len, &n);
    if (returned)
        *returned = n;
    else
        EXPECT_TRUE(n == 0 || r == 0) << "a failure returned bytes";
    return r;
}

int start(const ovdrv_session_params &p)
{
    /* buffered: the input is also the output buffer */
    ovdrv_session_params buffer = p;
    // The output length is 0 although the output pointer is valid, since starting a session hands
    // nothing back.
    return ioctl(OVDRV_CTL_START_SESSION, &buffer, sizeof buffer, &buffer, 0);
}

// Fills only the key fields of a full session entry and leaves the rest zero. The pad can be
// chosen so that a test can show it plays no part in finding the session.
int stop(const uint8_t *mac, uint32_t ip, uint16_t pad = 0)
{
    ovdrv_session_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, mac, 6);
    e.pad = pad;
    e.ip = ip;
    return ioctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, &e, 0);
}

/* The client's entry of a client table (Sessions, Bandwidth, Accounting),
 * or an empty vector. */
std::vector<uint8_t> client_entry(uint32_t table, const uint8_t *mac, uint32_t ip)
{
    // The buffer serves as search key and as result. Its start is laid out as MAC in bytes 0 to 5,
    // zero pad in 6 and 7, and address in 8 to 11; a hit then overwrites it with the stored entry.
    std::vector<uint8_t> e(ovdrv_tab_entry_size(table));
    memcpy(e.data(), mac, 6);
    memcpy(e.data() + 8, &ip, 4);
    // The table lock is held for the whole search and copy and is released when the function
    // returns. The buffer is allocated before the lock is taken.
    kn_lock_guard g(ovdrv_tab_lock(table));
    if (ovdrv_tab_search(table, e.data(), e.data()) != 0)
        return {};
    return e;
}

// Turns raw entry bytes into a typed copy through memcpy, which avoids alignment trouble. A wrong
// size, including the empty vector of a missing client, records a failure and yields a zeroed T,
// so the caller goes on with defined values. The check cannot be an ASSERT because the function
// returns a value.
template <typename T> T entry_as(const std::vector<uint8_t> &bytes)
{
    T t;
    EXPECT_EQ(bytes.size(), sizeof t);
    memset(&t, 0, sizeof t);
    if (bytes.size() == sizeof t)
        memcpy(&t, bytes.data(), sizeof t);
    return t;
}

uint32_t entries_in(uint32_t table)
{
    // Room for 2048 entries is far more than the tests that call this ever store, so the number
    // returned is the true population.
    std::vector<uint8_t> out((size_t)ovdrv_tab_entry_size(table) * 2048);
    ovdrv_tab_cursor c;
    ovdrv_tab_iter_init(&c);
    uint32_t n = 0;
    kn_lock_guard g(ovdrv_tab_lock(table));
    EXPECT_EQ(ovdrv_tab_iterate(table, &c, out.data(), 2048, &n, nullptr), 0);
    return n;
}

// Stores an entry straight into the table, without the control interface, for tables or amounts
// the control codes do not offer. The ASSERT ends only this helper on failure; the calling test
// carries on.
void put(uint32_t table, const void *entry)
{
    kn_lock_guard g(ovdrv_tab_lock(table));
    ASSERT_EQ(ovdrv_tab_put_copy(table, entry), 0);
}

class CtlTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        // The base fixture has to be up first, because the control state and the debug settings
        // are laid on top of it.
        DriverTest::SetUp();
        ovdrv_control_init();
        // Both classes are needed: the tests look for error texts as well as for the "Got ...
        // ioctl" traces, and several take the absence of a trace as proof that no handler ran.
        debug_on(OVDRV_DBG_ERROR | OVDRV_DBG_IOCTL);
        // Reading the log also empties it, so a test can compare the complete list of texts with
        // what it caused itself.
        log_texts();
    }
};

/* ------------------------------------------------------------ dispatch -- */

class CtlDispatch : public CtlTest
{
};

// Create, cleanup and close requests carry a control code here that would fail if it were acted
// upon. Success, a count reset from 99 to 0 and the missing trace together show that the code is
// not looked at.
TEST_F(CtlDispatch, RequestsOtherThanControlSucceedWithoutAHandler)
{
    for (uint32_t kind : {CTLDEV_CREATE, CTLDEV_CLEANUP, CTLDEV_CLOSE}) {
        ctldev_io r;
        memset(&r, 0, sizeof r);
        r.kind = kind;
        r.code = OVDRV_CTL_GET_TIME; /* would fail without an output buffer */
        r.information = 99;
        EXPECT_EQ(OvProtocolDispatch(nullptr, &r), CTLDEV_STATUS_SUCCESS);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(debug_text().find("Got"), std::string::npos);
}

// These requests are complete except for the null output buffer: the input is valid and the output
// length even promises 4 bytes. The refusal must therefore come from the pointer alone, before the
// handler could trace its name.
TEST_F(CtlDispatch, DirectCodeWithoutOutputBufferReachesNoHandler)
{
    uint32_t word = 0;
    for (uint32_t code : {OVDRV_CTL_GET_TIME, OVDRV_CTL_LOG, OVDRV_CTL_CONFIG}) {
        ctldev_io r;
        memset(&r, 0, sizeof r);
        r.kind = CTLDEV_CONTROL;
        r.code = code;
        r.system_buffer = &word;
        r.input_length = 4;
        r.output_length = 4;
        r.output_buffer = nullptr;
        EXPECT_EQ(OvProtocolDispatch(nullptr, &r), CTLDEV_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(debug_text().find("Got"), std::string::npos);
}

TEST_F(CtlDispatch, StatusAndLengthFollowTheHandler)
{
    tick(3);
    uint32_t out = 0;
    ovdrv_ctl_request req = {OVDRV_TAB_SESSIONS, 0};
    ctldev_io r;
    memset(&r, 0, sizeof r);
    r.kind = CTLDEV_CONTROL;
    r.code = OVDRV_CTL_GET_TIME;
    r.system_buffer = &req;
    r.output_buffer = &out;
    r.output_length = sizeof out;
    EXPECT_EQ(OvProtocolDispatch(nullptr, &r), CTLDEV_STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(out, 3u);

    // The request block is reused, so information still holds 4 from the time request. The failing
    // read of table 13 has to bring it back to 0 and not leave the old length standing.
    req.arg = 13;
    r.code = OVDRV_CTL_GET_TAB;
    r.input_length = sizeof req;
    EXPECT_EQ(OvProtocolDispatch(nullptr, &r), CTLDEV_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);

    /* buffered: input and output share the system buffer */
    ovdrv_session_params p = params_for(1, kIp);
    // Clearing the block also drops the output buffer. Unlike the direct codes above, a buffered
    // code must work with that pointer null.
    memset(&r, 0, sizeof r);
    r.kind = CTLDEV_CONTROL;
    r.code = OVDRV_CTL_START_SESSION;
    r.system_buffer = &p;
    r.input_length = sizeof p;
    EXPECT_EQ(OvProtocolDispatch(nullptr, &r), CTLDEV_STATUS_SUCCESS);
    EXPECT_FALSE(client_entry(OVDRV_TAB_SESSIONS, p.mac, kIp).empty());
}

/* ------------------------------------------------------------- lengths -- */

class CtlIoctl : public CtlTest
{
};

// One control code with the exact input length it accepts.
struct length_row {
    uint32_t code;
    const char *name; /* of its trace; nullptr for none */
    uint32_t input;
};

// The lengths are written as plain numbers and not as sizeof, so a change in the layout of a
// record shows up as a failing test. The time request has no row because it takes no input.
const length_row kLengthRows[] = {
    {OVDRV_CTL_CONFIG, "OVDRV_CTL_CONFIG", 8},
    {OVDRV_CTL_DEBUG, "OVDRV_CTL_DEBUG", 16},
    {OVDRV_CTL_LOG, "OVDRV_CTL_LOG", 8},
    {OVDRV_CTL_START_SESSION, "OVDRV_CTL_START_SESSION", 80},
    {OVDRV_CTL_STOP_SESSION, "OVDRV_CTL_STOP_SESSION", 64},
    {OVDRV_CTL_GET_TAB, "OVDRV_CTL_GET_TAB", 8},
    {OVDRV_CTL_GET_TAB_ENTRY, "OVDRV_CTL_GET_TAB_ENTRY", 8},
    {OVDRV_CTL_SET_BW, "OVDRV_CTL_SET_BW", 36},
    {OVDRV_CTL_SET_ACC, "OVDRV_CTL_SET_ACC", 72},
    {OVDRV_CTL_BYPASS, nullptr, 4},
};

TEST_F(CtlIoctl, InputOfAnotherLengthThanTheRecordIsRefused)
{
    // The output is as large as a ring and filled with 0xEE, so no code can fail merely for lack
    // of output space and a stray write is visible afterwards.
    std::vector<uint8_t> in(128, 1), out(OVDRV_RING_SIZE, 0xEE);
    for (const length_row &row : kLengthRows) {
        // One byte short, one byte long and nothing at all: for a session start of 80 bytes these
        // are 79, 81 and 0. A longer input is refused too; the length must match exactly.
        for (uint32_t len : {row.input - 1, row.input + 1, 0u}) {
            SCOPED_TRACE(std::string(row.name ? row.name : "BYPASS") + " with " +
                         std::to_string(len) + " bytes");
            uint32_t n = 7;
            EXPECT_EQ(ioctl(row.code, in.data(), len, out.data(), (uint32_t)out.size(), &n), -1);
            EXPECT_EQ(n, 0u);
            // Fetching the debug text empties it, so each refused request has to produce its own
            // message and cannot pass on that of the one before.
            EXPECT_NE(debug_text().find("ovdrv_ioctl: data_size is not as expected\n"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(out, std::vector<uint8_t>(OVDRV_RING_SIZE, 0xEE)) << "a refused request wrote";
    EXPECT_EQ(ovdrv_filter_enabled.load(), 1u);
    EXPECT_EQ(entries_in(OVDRV_TAB_SESSIONS), 0u);
    EXPECT_EQ(entries_in(OVDRV_TAB_BANDWIDTH), 0u);
}

TEST_F(CtlIoctl, EveryCodeButBypassTracesItsName)
{
    // Zeroed input of the right length gets past the length check. What each handler then makes of
    // it is ignored, because only the trace is of interest.
    std::vector<uint8_t> in(128, 0), out(OVDRV_RING_SIZE, 0);
    for (const length_row &row : kLengthRows) {
        // Throws away text left by the previous row. Without this the expectation of an empty text
        // for the bypass code could not hold.
        debug_text();
        uint32_t n = 0;
        ioctl(row.code, in.data(), row.input, out.data(), (uint32_t)out.size(), &n);
        std::string text = debug_text();
        if (row.code == OVDRV_CTL_DEBUG) /* the request read its own trace */
            text = std::string(reinterpret_cast<char *>(out.data()), n);
        if (row.name) {
            EXPECT_NE(text.find(std::string("ovdrv_ioctl: Got ") + row.name + " ioctl\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // Tested apart from the table, since it is called with a null input of length 0 and only needs
    // 4 bytes of output.
    ioctl(OVDRV_CTL_GET_TIME, nullptr, 0, out.data(), 4, nullptr);
    EXPECT_NE(debug_text().find("ovdrv_ioctl: Got OVDRV_CTL_GET_TIME ioctl\n"), std::string::npos);
}

// Each request here is valid but for an output length one byte below the record: 3 for the 4-byte
// time, 35 for a 36-byte bandwidth entry and 63 for a 64-byte session. The configuration code is
// included because its record travels in the output buffer.
TEST_F(CtlIoctl, OutputShorterThanItsRecordIsRefused)
{
    ovdrv_ctl_request req = {OVDRV_CONFIG_APPLY, 0};
    std::vector<uint8_t> record(sizeof(ovdrv_config_record), 0);
    // The record asks for a real change of the port to 8080. If it were applied despite the
    // missing byte, the port would no longer be the 80 checked below.
    uint32_t sections = OVDRV_CFG_HTTP_PORT;
    memcpy(record.data(), &sections, 4);
    uint16_t port = 8080;
    memcpy(record.data() + offsetof(ovdrv_config_record, http_port), &port, 2);
    EXPECT_EQ(ioctl(OVDRV_CTL_CONFIG, &req, 8, record.data(), (uint32_t)record.size() - 1), -1);
    EXPECT_EQ(ovdrv_cfg.http_port.load(), 80u);

    // The array is larger than the lengths announced for the small reads, so bytes written past an
    // announced length still land in it and are caught by the final loop.
    uint8_t out[64];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(ioctl(OVDRV_CTL_GET_TIME, nullptr, 0, out, 3), -1);
    req.arg = OVDRV_TAB_BANDWIDTH;
    EXPECT_EQ(ioctl(OVDRV_CTL_GET_TAB_ENTRY, &req, 8, out, 35), -1);
    req.arg = OVDRV_TAB_SESSIONS;
    // A session is stored first so that the table read has an entry it could wrongly copy in part;
    // an empty table gives nothing whatever the buffer size.
    ASSERT_EQ(start(params_for(1, kIp)), 0);
    EXPECT_EQ(ioctl(OVDRV_CTL_GET_TAB, &req, 8, out, 63), -1);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE);
}

// An unknown code is not an error for the caller: it returns 0 with no bytes, no trace and an
// untouched buffer. The count starts at 5 so that the 0 must have been written by the call.
TEST_F(CtlIoctl, UnknownCodesSucceedAndDoNothing)
{
    uint8_t buffer[16];
    memset(buffer, 0xEE, sizeof buffer);
    for (uint32_t code : {OVDRV_CTL_CODE(9u, 0u), OVDRV_CTL_CODE(9u, 2u), OVDRV_CTL_CODE(13u, 0u),
                          OVDRV_CTL_CODE(6u, 0u), 0u, 0xFFFFFFFFu}) {
        uint32_t n = 5;
        EXPECT_EQ(ioctl(code, buffer, sizeof buffer, buffer, sizeof buffer, &n), 0);
        EXPECT_EQ(n, 0u);
    }
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(debug_text(), "");
}

/* ------------------------------------------------------------ sessions -- */

class CtlSession : public CtlTest
{
};

TEST_F(CtlSession, StartMakesTheSessionAndTheClientsEntries)
{
    tick(5);
    ovdrv_session_params p = params_for(0x55, kIp);
    // Three values are chosen to be altered on the way in. Duration 0 becomes 60 seconds, which at
    // ten ticks a second and a start at tick 5 gives expiry 605. Of the flags 0x1FF01 the session
    // keeps only bits 8 to 15, so bits 0 and 16 vanish and 0xFF00 remains.
    p.duration = 0;
    p.flags = 0x1FF01;
    memset(p.user_name, 'u', sizeof p.user_name); /* 32 characters, no terminator */
    // The pad lies between MAC and address, inside the 12 key bytes, so it must be stored as 0 or
    // later lookups with a clean key would miss the session.
    p.pad = 0xBEEF;
    ASSERT_EQ(start(p), 0);

    auto s = entry_as<ovdrv_session_entry>(client_entry(OVDRV_TAB_SESSIONS, kMac, kIp));
    EXPECT_EQ(memcmp(s.mac, kMac, 6), 0);
    EXPECT_EQ(s.pad, 0u);
    EXPECT_EQ(s.ip, kIp);
    EXPECT_EQ(s.session_id, 77u);
    EXPECT_EQ(s.start, 5u);
    EXPECT_EQ(s.last_activity, 5u);
    EXPECT_EQ(s.expiry, 5u + 600u) << "duration 0 means 60 seconds";
    EXPECT_EQ(s.flags, 0xFF00u);
    // The name fills its field completely, so it has to be read with an explicit length of 32.
    EXPECT_EQ(std::string(s.user_name, 32), std::string(32, 'u'));

    auto acc = entry_as<ovdrv_accounting_entry>(client_entry(OVDRV_TAB_ACCOUNTING, kMac, kIp));
    EXPECT_EQ(acc.down_limit, 100u);
    EXPECT_EQ(acc.up_limit, 50u);
    EXPECT_EQ(acc.flags & OVDRV_ACC_COMBINED_LIMIT, OVDRV_ACC_COMBINED_LIMIT);
    auto bw = entry_as<ovdrv_bandwidth_entry>(client_entry(OVDRV_TAB_BANDWIDTH, kMac, kIp));
    EXPECT_EQ(bw.down_rate, 5000u);
    EXPECT_EQ(bw.up_rate, 2000u);

    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"Created a new session for MAC: 00-11-22-33-44-55"});
}

TEST_F(CtlSession, ExpiryIsTickPlusDurationAndSaturates)
{
    // Expiry is the tick plus ten times the duration, so 3600 seconds from tick 10 end at 36010.
    // The large rows sit on both sides of the 32-bit limit: 429496728 gives 4294967280 + 10 and
    // still fits, while one second more would pass 4294967295 and is held there. The last row
    // already overflows in the multiplication.
    tick(10);
    struct row {
        uint32_t duration;
        uint32_t expiry;
    } const rows[] = {
        {0, 10 + 600},
        {3600, 10 + 36000},
        {429496728, 4294967290u},   /* exactly representable */
        {429496729, 0xFFFFFFFFu},   /* tick + 4294967290 wraps */
        {0xFFFFFFFFu, 0xFFFFFFFFu}, /* duration x 10 wraps */
    };
    for (const row &r : rows) {
        ovdrv_session_params p = params_for(1, kIp);
        p.duration = r.duration;
        // The same client is started again for each row, so every expiry read below also shows
        // that the new session took the place of the previous one.
        ASSERT_EQ(start(p), 0);
        auto s = entry_as<ovdrv_session_entry>(client_entry(OVDRV_TAB_SESSIONS, p.mac, kIp));
        EXPECT_EQ(s.expiry, r.expiry) << "duration " << r.duration;
    }
}

// A restart must not carry over anything the client had used up. A second client that is started
// only once supplies the expected entries, so the test needs no knowledge of the initial credits.
TEST_F(CtlSession, StartingTwiceResetsCountersAndCredits)
{
    /* what a first start of a client gives, for comparison */
    ovdrv_session_params fresh = params_for(9, kIp + 0x01000000u);
    ASSERT_EQ(start(fresh), 0);
    auto fresh_acc = client_entry(OVDRV_TAB_ACCOUNTING, fresh.mac, fresh.ip);
    auto fresh_bw = client_entry(OVDRV_TAB_BANDWIDTH, fresh.mac, fresh.ip);

    ovdrv_session_params p = params_for(1, kIp);
    // The first start reports 40 used and the restart the usual 3. The reference client also has
    // 3, so a leftover of the 40 would make the comparison fail.
    p.down_used = 40;
    ASSERT_EQ(start(p), 0);
    /* the client spends: counters grow, credits shrink */
    auto acc = entry_as<ovdrv_accounting_entry>(client_entry(OVDRV_TAB_ACCOUNTING, p.mac, kIp));
    acc.down_total_lo = 123456789;
    acc.up_total_lo = 987654;
    acc.flags |= OVDRV_ACC_LIMIT_REACHED;
    // Counters, the limit flag and the credits are changed through the control codes, which store
    // an entry as given; no traffic is needed to make the client look used.
    ASSERT_EQ(ioctl(OVDRV_CTL_SET_ACC, &acc, sizeof acc, &acc, 0), 0);
    auto bw = entry_as<ovdrv_bandwidth_entry>(client_entry(OVDRV_TAB_BANDWIDTH, p.mac, kIp));
    bw.down_credit = 1;
    bw.up_credit = 2;
    ASSERT_EQ(ioctl(OVDRV_CTL_SET_BW, &bw, sizeof bw, &bw, 0), 0);

    tick(4);
    ovdrv_session_params again = params_for(1, kIp);
    ASSERT_EQ(start(again), 0);
    // Two entries are the reference client and this one. A third would mean that the restart had
    // added an entry beside the old one.
    EXPECT_EQ(entries_in(OVDRV_TAB_SESSIONS), 2u) << "replaced, not added";
    EXPECT_EQ(entries_in(OVDRV_TAB_ACCOUNTING), 2u);
    EXPECT_EQ(entries_in(OVDRV_TAB_BANDWIDTH), 2u);
    auto s = entry_as<ovdrv_session_entry>(client_entry(OVDRV_TAB_SESSIONS, p.mac, kIp));
    EXPECT_EQ(s.start, 4u);

    /* apart from the key, the entries equal those of a first start */
    auto again_acc = client_entry(OVDRV_TAB_ACCOUNTING, p.mac, kIp);
    auto again_bw = client_entry(OVDRV_TAB_BANDWIDTH, p.mac, kIp);
    ASSERT_EQ(again_acc.size(), fresh_acc.size());
    ASSERT_EQ(again_bw.size(), fresh_bw.size());
    // The first 12 bytes are the key, made of MAC, pad and address, and differ between the two
    // clients by design. Everything behind them must be equal.
    EXPECT_EQ(std::vector<uint8_t>(again_acc.begin() + 12, again_acc.end()),
              std::vector<uint8_t>(fresh_acc.begin() + 12, fresh_acc.end()));
    EXPECT_EQ(std::vector<uint8_t>(again_bw.begin() + 12, again_bw.end()),
              std::vector<uint8_t>(fresh_bw.begin() + 12, fresh_bw.end()));
}

// Makes the start fail at one allocation after another, first for a new client and then for one
// that already has a session. A failure while creating the session changes nothing; a later one,
// in the accounting or bandwidth part, must take the whole client away. No half-made client may
// remain.
TEST_F(CtlSession, FailureOfAnyPartLeavesTheClientWithNothing)
{
    bool accounting_failed = false, bandwidth_failed = false;
    for (int restart = 0; restart < 2; restart++) {
        // The limit of 40 is only a stop for the loop. It normally ends at the first n that is
        // beyond the allocations a start needs, when the start succeeds.
        for (long n = 0; n < 40; n++) {
            SCOPED_TRACE((restart ? "restart, allocation " : "first start, allocation ") +
                         std::to_string(n));
            ovdrv_session_params p = params_for(1, kIp);
            if (restart) {
                // Repeated for every n because the failure before may have removed the client;
                // each round must begin with a complete session.
                ASSERT_EQ(start(p), 0);
            }
            log_texts();
            debug_text();
            // Lets n allocations through before one fails, so 0 hits the first. The setting is
            // switched off with -1 directly after the start, so that the checks themselves are not
            // disturbed.
            kn_alloc_fail_after(n);
            int r = start(p);
            kn_alloc_fail_after(-1);
            std::string trace = debug_text();
            if (r == 0)
                break;
            // The text about a created session may appear only when all parts are in place.
            EXPECT_EQ(log_texts(), std::vector<std::string>{});
            if (trace.find("couldn't create a new session") != std::string::npos) {
                /* nothing was changed yet: a restarted client keeps its old session */
                EXPECT_EQ(client_entry(OVDRV_TAB_SESSIONS, p.mac, kIp).empty(), !restart);
                continue;
            }
            // Notes which later stages were reached. Without the two checks at the end, the test
            // could pass although only the session part had ever failed.
            accounting_failed |= trace.find("accounting table") != std::string::npos;
            bandwidth_failed |= trace.find("bandwidth controller table") != std::string::npos;
            EXPECT_TRUE(client_entry(OVDRV_TAB_SESSIONS, p.mac, kIp).empty());
            EXPECT_TRUE(client_entry(OVDRV_TAB_ACCOUNTING, p.mac, kIp).empty());
            EXPECT_TRUE(client_entry(OVDRV_TAB_BANDWIDTH, p.mac, kIp).empty());
        }
    }
    EXPECT_TRUE(accounting_failed) << "no allocation of the accounting entry was made to fail";
    EXPECT_TRUE(bandwidth_failed) << "no allocation of the bandwidth entry was made to fail";
}

TEST_F(CtlSession, StopRemovesTheSessionAndTheClientsEntries)
{
    ASSERT_EQ(start(params_for(1, kIp)), 0);
    // The second client is there to show that stopping the first removes one entry from each table
    // and leaves the other client alone.
    ASSERT_EQ(start(params_for(2, kIp + 0x01000000u)), 0);
    log_texts();
    uint8_t mac[6];
    memcpy(mac, kMac, 6);
    mac[5] = 1;
    /* the pad is no part of what the caller means */
    ASSERT_EQ(stop(mac, kIp, 0xFFFF), 0);
    EXPECT_TRUE(client_entry(OVDRV_TAB_SESSIONS, mac, kIp).empty());
    EXPECT_TRUE(client_entry(OVDRV_TAB_ACCOUNTING, mac, kIp).empty());
    EXPECT_TRUE(client_entry(OVDRV_TAB_BANDWIDTH, mac, kIp).empty());
    EXPECT_EQ(entries_in(OVDRV_TAB_SESSIONS), 1u);
    EXPECT_EQ(entries_in(OVDRV_TAB_ACCOUNTING), 1u);
    EXPECT_EQ(entries_in(OVDRV_TAB_BANDWIDTH), 1u);
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"Disconnected session for MAC: 00-11-22-33-44-01"});
}

// The client has rates and counters but no session, which is possible because both can be set
// directly. Stopping must fail on the missing session before it touches the other two tables.
TEST_F(CtlSession, StoppingAnUnknownSessionFailsAndTouchesNothing)
{
    ovdrv_bandwidth_entry bw;
    memset(&bw, 0, sizeof bw);
    memcpy(bw.mac, kMac, 6);
    bw.ip = kIp;
    bw.down_rate = 10;
    ASSERT_EQ(ioctl(OVDRV_CTL_SET_BW, &bw, sizeof bw, &bw, 0), 0);
    ovdrv_accounting_entry acc;
    memset(&acc, 0, sizeof acc);
    memcpy(acc.mac, kMac, 6);
    acc.ip = kIp;
    ASSERT_EQ(ioctl(OVDRV_CTL_SET_ACC, &acc, sizeof acc, &acc, 0), 0);
    log_texts();

    EXPECT_EQ(stop(kMac, kIp), -1);
    EXPECT_NE(debug_text().find("ovdrv_session_stop: couldn't remove session\n"),
              std::string::npos);
    EXPECT_FALSE(client_entry(OVDRV_TAB_BANDWIDTH, kMac, kIp).empty());
    EXPECT_FALSE(client_entry(OVDRV_TAB_ACCOUNTING, kMac, kIp).empty());
    EXPECT_EQ(log_texts(), std::vector<std::string>{});
}

TEST_F(CtlSession, KeyedByIpTheTextsNameTheAddress)
{
    // The trailing parentheses zero the record. Only the flags section is marked, so the rest of
    // the configuration is not applied from these zeros.
    ovdrv_config_record *record = new ovdrv_config_record();
    record->sections = OVDRV_CFG_FLAGS;
    record->flags = OVDRV_FLAG_BY_IP;
    ovdrv_ctl_request req = {OVDRV_CONFIG_APPLY, 0};
    ASSERT_EQ(ovdrv_config(&req, record), 0);
    delete record;

    ASSERT_EQ(start(params_for(1, kIp)), 0);
    uint8_t other_mac[6] = {9, 9, 9, 9, 9, 9};
    // With this flag the address alone identifies a client, so a MAC that was never started still
    // stops the session, and its accounting and bandwidth entries go with it.
    ASSERT_EQ(stop(other_mac, kIp), 0) << "keyed by address, the MAC does not matter";
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"Created a new session for IP: 10.0.0.7\n",
                                                     "Disconnected session for IP: 10.0.0.7"}));
    EXPECT_EQ(entries_in(OVDRV_TAB_ACCOUNTING), 0u);
    EXPECT_EQ(entries_in(OVDRV_TAB_BANDWIDTH), 0u);
}

/* --------------------------------------------------------- table reads -- */

class CtlGetTab : public CtlTest
{
  protected:
    // The announced length is separate from the vector's size, so a test can offer less than it
    // has and watch the bytes behind. The count is in bytes, not entries.
    int get_tab(uint32_t id, std::vector<uint8_t> &out, uint32_t out_len, uint32_t *n)
    {
        ovdrv_ctl_request req = {id, 0};
        return ioctl(OVDRV_CTL_GET_TAB, &req, sizeof req, out.data(), out_len, n);
    }
};

TEST_F(CtlGetTab, OnlyThePublicTablesAreRead)
{
    std::vector<uint8_t> out(4096);
    uint32_t n = 1;
    // These ids are refused with an error that names the table. The id is printed as a signed
    // number, so 0xFFFFFFFF appears as -1.
    for (uint32_t id : {13u, 15u, 16u, 17u, 19u, 20u, 0xFFFFFFFFu}) {
        EXPECT_EQ(get_tab(id, out, (uint32_t)out.size(), &n), -1) << id;
        EXPECT_NE(debug_text().find("ovdrv_get_tab: couldn't find kernel table " +
                                    std::to_string((int)id) + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(get_tab(OVDRV_TAB_ARPROXY, out, (uint32_t)out.size(), &n), 0);
    EXPECT_EQ(n, 0u) << "an empty table gives nothing";
}

TEST_F(CtlGetTab, ReadsOnlyWholeEntriesThatFit)
{
    // 700 entries take 44800 bytes, more than the buffers offered, and stay below the 1000 entries
    // a session read may return. The buffer is thus the only limit. The counter goes into MAC and
    // address to keep the keys distinct.
    for (uint32_t i = 0; i < 700; i++) {
        ovdrv_session_entry s;
        memset(&s, 0, sizeof s);
        memcpy(s.mac, &i, 4);
        s.ip = i;
        s.session_id = i;
        put(OVDRV_TAB_SESSIONS, &s);
    }
    const uint32_t canary = 64;
    // The second length is one byte short of a 513th entry. It must give the same 512 entries and
    // leave the 63 spare bytes alone.
    for (uint32_t out_len : {32768u, 32768u + 63u}) {
        std::vector<uint8_t> out(out_len + canary, 0xEE);
        uint32_t n = 0;
        ASSERT_EQ(get_tab(OVDRV_TAB_SESSIONS, out, out_len, &n), 0);
        EXPECT_EQ(n, 32768u) << "512 entries of 64 bytes";
        // Starts right behind the last whole entry, so it covers the spare bytes as well as the
        // canary.
        for (uint32_t i = 32768; i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "written beyond the entries at " << i;
    }
}

// Here the buffer is large enough and the number of entries is the limit. Each table gets a few
// more than its bucket count, and the read stops at that count: 1003 sessions give 1000, that is
// 64000 bytes.
TEST_F(CtlGetTab, ReadsAtMostTheBucketCount)
{
    struct row {
        uint32_t table;
        uint32_t put_count;
        uint32_t read_count;
    } const rows[] = {
        {OVDRV_TAB_SESSIONS, 1003, 1000},
        {OVDRV_TAB_WHITE_MACS, 12, 10},
        {OVDRV_TAB_IFTAB, 40, 32},
    };
    for (const row &r : rows) {
        uint32_t size = ovdrv_tab_entry_size(r.table);
        std::vector<uint8_t> e(size, 0);
        for (uint32_t i = 0; i < r.put_count; i++) {
            memcpy(e.data(), &i, 4); /* word 0 is a key word of all three */
            put(r.table, e.data());
        }
        std::vector<uint8_t> out(OVDRV_RING_SIZE);
        uint32_t n = 0;
        ASSERT_EQ(get_tab(r.table, out, (uint32_t)out.size(), &n), 0);
        EXPECT_EQ(n, r.read_count * size) << "table " << r.table;
    }
}

TEST_F(CtlGetTab, EntriesComeWholeAndUnchanged)
{
    ovdrv_ipmac_entry in[3];
    for (uint32_t i = 0; i < 3; i++) {
        memset(&in[i], 0, sizeof in[i]);
        in[i].ip = kIp + i;
        memcpy(in[i].mac, kMac, 6);
        in[i].expiry = 300 + i;
        put(OVDRV_TAB_IPMAC, &in[i]);
    }
    std::vector<uint8_t> out(1024);
    uint32_t n = 0;
    ASSERT_EQ(get_tab(OVDRV_TAB_IPMAC, out, (uint32_t)out.size(), &n), 0);
    ASSERT_EQ(n, 3 * sizeof(ovdrv_ipmac_entry));
    // The order of a table read is not promised, so each returned entry is compared with all three
    // stored ones. The stored entries differ, so an intact read gives exactly three matches.
    int matched = 0;
    for (uint32_t at = 0; at < n; at += sizeof(ovdrv_ipmac_entry))
        for (const auto &e : in)
            matched += memcmp(out.data() + at, &e, sizeof e) == 0;
    EXPECT_EQ(matched, 3);
}

/* ---------------------------------------------------- single entries -- */

class CtlSearch : public CtlTest
{
  protected:
    // The buffer brings the key in and takes the found entry back, which is why a caller must fill
    // its start before the call.
    int search(uint32_t id, void *buffer, uint32_t length, uint32_t *n)
    {
        ovdrv_ctl_request req = {id, 0};
        return ioctl(OVDRV_CTL_GET_TAB_ENTRY, &req, sizeof req, buffer, length, n);
    }
};

TEST_F(CtlSearch, FindsEachReadableTableByItsKey)
{
    ovdrv_redirect_entry rd;
    // The whole entry is compared byte by byte later, so its unused bytes need a known value too.
    memset(&rd, 0, sizeof rd);
    rd.client_ip = kIp;
    rd.client_port = 0x3412;
    memcpy(rd.mac, kMac, 6);
    rd.orig_ip = 0x01020304;
    rd.orig_port = 0x5000;
    rd.expiry = 300;
    put(OVDRV_TAB_REDIRECT, &rd);
    ASSERT_EQ(start(params_for(0x55, kIp)), 0);

    struct row {
        uint32_t id;
        std::vector<uint8_t> stored;
    } const rows[] = {
        {OVDRV_TAB_REDIRECT, std::vector<uint8_t>((uint8_t *)&rd, (uint8_t *)&rd + sizeof rd)},
        {OVDRV_TAB_BANDWIDTH, client_entry(OVDRV_TAB_BANDWIDTH, kMac, kIp)},
        {OVDRV_TAB_ACCOUNTING, client_entry(OVDRV_TAB_ACCOUNTING, kMac, kIp)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_FALSE(r.stored.empty());
        /* the key words only, with garbage in the pad bytes (6 and 7) */
        std::vector<uint8_t> buffer(r.stored.size() + 8, 0);
        memcpy(buffer.data(), r.stored.data(), 12);
        buffer[6] = 0xFF;
        buffer[7] = 0xFF;
        uint32_t n = 0;
        ASSERT_EQ(search(r.id, buffer.data(), (uint32_t)buffer.size(), &n), 0);
        EXPECT_EQ(n, r.stored.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), r.stored);
    }
}

TEST_F(CtlSearch, MissOrWrongTableLeavesTheBufferUnchanged)
{
    ASSERT_EQ(start(params_for(0x55, kIp)), 0);
    ovdrv_bandwidth_entry key;
    // The pad and the fields behind the key hold 0x5A. The search ignores the pad, but after a
    // miss the caller's buffer must still contain it, so the key may not be cleaned in place for
    // good.
    memset(&key, 0x5A, sizeof key);
    memcpy(key.mac, kMac, 6);
    key.ip = kIp + 1; /* an unknown client */
    ovdrv_bandwidth_entry before = key;
    uint32_t n = 9;
    EXPECT_EQ(search(OVDRV_TAB_BANDWIDTH, &key, sizeof key, &n), -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(memcmp(&key, &before, sizeof key), 0);
    EXPECT_NE(debug_text().find("ovdrv_search_tab: failed to search table 8\n"), std::string::npos);

    // The key now belongs to a known client, so the refusals below can only come from the table
    // id.
    key.ip = kIp;
    for (uint32_t id : {0u, 1u, 6u, 10u, 12u, 13u}) {
        EXPECT_EQ(search(id, &key, sizeof key, &n), -1) << id;
        EXPECT_NE(debug_text().find("ovdrv_search_tab: couldn't find kernel table " +
                                    std::to_string(id) + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(memcmp(&key.mac, kMac, 6), 0);
}

/* -------------------------------------------- tick, rates, counters -- */

class CtlValues : public CtlTest
{
};

TEST_F(CtlValues, TimeIsTheTickCount)
{
    tick(7);
    // Eight bytes are offered but the time is a 4-byte value; the byte behind it must stay 0xEE.
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    uint32_t n = 0;
    ASSERT_EQ(ioctl(OVDRV_CTL_GET_TIME, nullptr, 0, out, sizeof out, &n), 0);
    EXPECT_EQ(n, 4u);
    uint32_t t;
    memcpy(&t, out, 4);
    EXPECT_EQ(t, 7u);
    EXPECT_EQ(out[4], 0xEE);
}

TEST_F(CtlValues, RatesAndCountersAreReplacedAsGivenWithThePadZeroed)
{
    ASSERT_EQ(start(params_for(0x55, kIp)), 0);
    struct row {
        uint32_t code;
        uint32_t table;
        uint32_t size;
    } const rows[] = {
        {OVDRV_CTL_SET_BW, OVDRV_TAB_BANDWIDTH, sizeof(ovdrv_bandwidth_entry)},
        {OVDRV_CTL_SET_ACC, OVDRV_TAB_ACCOUNTING, sizeof(ovdrv_accounting_entry)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.table);
        std::vector<uint8_t> given(r.size);
        // Fills everything behind the key with a running pattern, 37 in byte 12 and 40 in byte 13.
        // None of these bytes is 0, so a field that was cleared, recomputed or moved on storing
        // would differ.
        for (uint32_t i = 12; i < r.size; i++)
            given[i] = (uint8_t)(i * 3 + 1);
        memcpy(given.data(), kMac, 6);
        given[6] = 0xEF; /* a caller's pad */
        given[7] = 0xBE;
        memcpy(given.data() + 8, &kIp, 4);
        ASSERT_EQ(ioctl(r.code, given.data(), r.size, given.data(), 0), 0);
        EXPECT_EQ(entries_in(r.table), 1u) << "the session's entry is replaced";
        auto stored = client_entry(r.table, kMac, kIp);
        // The expected entry is the given one with only the pad cleared; all other bytes must come
        // back as sent.
        given[6] = given[7] = 0;
        EXPECT_EQ(stored, given);
    }
}

TEST_F(CtlValues, FailedReplacementKeepsTheOldEntry)
{
    ASSERT_EQ(start(params_for(0x55, kIp)), 0);
    auto old_bw = client_entry(OVDRV_TAB_BANDWIDTH, kMac, kIp);
    auto old_acc = client_entry(OVDRV_TAB_ACCOUNTING, kMac, kIp);
    ovdrv_bandwidth_entry bw = entry_as<ovdrv_bandwidth_entry>(old_bw);
    bw.down_rate = 1;
    ovdrv_accounting_entry acc = entry_as<ovdrv_accounting_entry>(old_acc);
    acc.down_limit = 1;
    // Clears the text of the successful start, so the two messages below belong to the failed
    // updates.
    debug_text();
    // The very first allocation fails, and the setting is made anew before each request. For the
    // old entry to survive, it may not be given up before the memory for the new one is there.
    kn_alloc_fail_after(0);
    EXPECT_EQ(ioctl(OVDRV_CTL_SET_BW, &bw, sizeof bw, &bw, 0), -1);
    kn_alloc_fail_after(0);
    EXPECT_EQ(ioctl(OVDRV_CTL_SET_ACC, &acc, sizeof acc, &acc, 0), -1);
    kn_alloc_fail_after(-1);
    std::string text = debug_text();
    EXPECT_NE(text.find("ovdrv_ioctl: couldn't update bandwidth table\n"), std::string::npos);
    EXPECT_NE(text.find("ovdrv_ioctl: couldn't update accounting table\n"), std::string::npos);
    EXPECT_EQ(client_entry(OVDRV_TAB_BANDWIDTH, kMac, kIp), old_bw);
    EXPECT_EQ(client_entry(OVDRV_TAB_ACCOUNTING, kMac, kIp), old_acc);
}

// The value 1 turns filtering off and 0 turns it on. Other values return success too but leave the
// state as it was; the rows try them both while filtering is off (2 and 7) and while it is on
// (0xFFFFFFFF).
TEST_F(CtlValues, BypassSwitchesFilteringOnlyForZeroAndOne)
{
    struct row {
        uint32_t value;
        uint32_t enabled_after;
    } const rows[] = {{1, 0}, {2, 0}, {0, 1}, {0xFFFFFFFFu, 1}, {1, 0}, {7, 0}, {0, 1}};
    for (const row &r : rows) {
        uint32_t word = r.value;
        EXPECT_EQ(ioctl(OVDRV_CTL_BYPASS, &word, 4, &word, 0), 0);
        EXPECT_EQ(ovdrv_filter_enabled.load(), r.enabled_after) << "after " << r.value;
    }
    // Filtering is switched off first, since otherwise the check after the initialisation would
    // only see the value already there.
    uint32_t off = 1;
    ASSERT_EQ(ioctl(OVDRV_CTL_BYPASS, &off, 4, &off, 0), 0);
    ovdrv_control_init();
    EXPECT_EQ(ovdrv_filter_enabled.load(), 1u) << "a freshly started driver filters";
}

TEST_F(CtlValues, LogAndDebugReadTheirRings)
{
    ovdrv_log("one");
    uint8_t req[8] = {1, 2, 3, 4, 5, 6, 7, 8}; /* any content */
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    ASSERT_EQ(ioctl(OVDRV_CTL_LOG, req, 8, out.data(), (uint32_t)out.size(), &n), 0);
    // The count covers the record header and the text "one" of 3 characters; the text itself
    // begins directly behind the header.
    EXPECT_EQ(n, OVDRV_LOG_RECORD_SIZE(3));
    EXPECT_STREQ(reinterpret_cast<char *>(out.data()) + sizeof(ovdrv_log_record), "one");

    ovdrv_debug_request free_ring = {OVDRV_DEBUG_FREE, 0, {0, 0}};
    ASSERT_EQ(ioctl(OVDRV_CTL_DEBUG, &free_ring, 16, out.data(), (uint32_t)out.size(), &n), 0);
    // The free request also changes the mask, from the two classes set up by the fixture to 1.
    EXPECT_EQ(ovdrv_debug_mask, 1u);
    ovdrv_debug_request bad = {7, 0, {0, 0}};
    // Debugging is set up again after the free before an unknown operation, 7, is tried; its
    // length is right, so it is refused for its operation and not for its size.
    debug_on(OVDRV_DBG_ERROR);
    EXPECT_EQ(ioctl(OVDRV_CTL_DEBUG, &bad, 16, out.data(), (uint32_t)out.size(), &n), -1);
}

} // namespace
