/*
 * sessions_test.cc - the session and user requests against the driver:
 * what a new session carries to the driver and when it is refused, the
 * users report's items and bounds, the count, and every action.
 */
#include "service/tests/request_fixture.h"

#include "common/driverctl.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Runs the session, report, count and action requests inside the test process and checks them by
// their return codes, by what the driver host then holds and, where nothing may be sent, by
// sentCodes. UsersReport gathers a report's eleven lists into a Report, where item i of each list
// belongs to the same session, and the R_ names index those lists. SessionOf and EntryOf pick one
// client's record out of the driver's tables. In these requests 0 is success, 1 a refused or
// failed request and 2 a wrong GUID.
struct Report {
    int result = -1;
    char *list[11] = {};
    std::vector<std::string> items(int k) const { return Items(list[k]); }
};

// The order is that of the list arguments UsersReport passes to OnGetUsersVer14; moving a name
// here makes tests read another list.
enum {
    R_MAC,
    R_IP,
    R_TIME,
    R_NAME,
    R_BW_UP,
    R_BW_DOWN,
    R_UP_ALLOC,
    R_DOWN_ALLOC,
    R_UP_USED,
    R_DOWN_USED,
    R_FLAGS
};

Report UsersReport(const char *guid = kGuid)
{
    Report r;
    char **l = r.list;
    r.result = OnGetUsersVer14(guid, nullptr, nullptr, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5],
                               &l[6], &l[7], &l[8], &l[9], &l[10]);
    return r;
}

// Compares only the last MAC byte, so the clients of one test must differ in it. When none
// matches, the test is marked failed but goes on with a zeroed entry.
ovdrv_session_entry SessionOf(const std::vector<ovdrv_session_entry> &sessions, int n)
{
    for (const auto &s : sessions)
        if (s.mac[5] == n)
            return s;
    ADD_FAILURE() << "no session of client " << n;
    return ovdrv_session_entry{};
}

// Looks one entry up by its key: the MAC and address are filled in, the rest is zero, and the
// driver's answer replaces the record. The address is built as 10.0.0.n, so the session must have
// been opened with that address and n may not exceed 255.
template <class E> E EntryOf(uint32_t table, int n)
{
    E e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, MacBytes(n).data(), 6);
    e.ip = NetIp(("10.0.0." + std::to_string(n)).c_str());
    uint32_t length = sizeof e;
    EXPECT_EQ(GetKernelTableEntry(table, &e, &length), 0) << "no entry of client " << n;
    return e;
}

/* ------------------------------------------------------- new session -- */

using NewSessionRequest = ServiceRequests;

TEST_F(NewSessionRequest, EveryFieldReachesTheDriverAndTheReportShowsRatesIn128ByteUnits)
{
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", "alice", 600, 2000, 1000,
                                100, 200, 3, 4, 0),
              0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u);
    const ovdrv_session_entry &s = sessions[0];
    EXPECT_EQ(std::vector<uint8_t>(s.mac, s.mac + 6), MacBytes(5));
    EXPECT_EQ(s.ip, NetIp("10.0.0.5"));
    // The driver's clock counts tenths of a second, so 600 seconds become 6000.
    EXPECT_EQ(s.expiry - s.start, 6000u);
    EXPECT_STREQ(s.user_name, "alice");
    auto b = EntryOf<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, 5);
    EXPECT_EQ(b.down_rate, 1000u);
    EXPECT_EQ(b.up_rate, 2000u);
    auto a = EntryOf<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, 5);
    EXPECT_EQ(a.up_limit, 100u);
    EXPECT_EQ(a.down_limit, 200u);

    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    // The report divides by 128 and drops the fraction: 1000 / 128 is 7.8, shown as 7, and 2000 /
    // 128 is 15.6, shown as 15.
    EXPECT_EQ(r.items(R_BW_DOWN), std::vector<std::string>{"7"});
    EXPECT_EQ(r.items(R_BW_UP), std::vector<std::string>{"15"});
}

TEST_F(NewSessionRequest, WebFilterBitReachesTheDriverOnlyWhenAProxyIsSet)
{
    SetWebProxy(false);
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", "a", 600, 0, 0, 10, 10, 0,
                                0, 0x101),
              0);
    // The proxy is set between the two requests. Session 5 keeps flags 0 afterwards, which shows
    // that the bit is settled when a session opens and not when the proxy changes.
    SetWebProxy(true);
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-06", "10.0.0.6", "b", 600, 0, 0, 10, 10, 0,
                                0, 0x101),
              0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    EXPECT_EQ(SessionOf(sessions, 5).flags, 0u) << "0x101 reaches the driver as 0x001";
    EXPECT_EQ(SessionOf(sessions, 6).flags, 0x100u);
    /* the remaining bit 0x001 is the combined limit, kept by accounting */
    EXPECT_EQ(EntryOf<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, 5).flags &
                  OVDRV_ACC_COMBINED_LIMIT,
              OVDRV_ACC_COMBINED_LIMIT);
}

TEST_F(NewSessionRequest, AddressOrMacThatDoesNotParseIsRefusedAndNothingIsSent)
{
    // Each row spoils one of the two values and leaves the other good, so a refusal can only come
    // from the spoilt one. The addresses cover too few parts, a part above 255, empty, null, a
    // word and the zero address; the MACs cover a group of one digit, a group of three, a digit
    // that is not hexadecimal, a missing group, empty and null.
    struct {
        const char *mac, *ip;
    } const cases[] = {
        {"02-00-00-00-00-05", "10.0.0"},
        {"02-00-00-00-00-05", "10.0.0.256"},
        {"02-00-00-00-00-05", ""},
        {"02-00-00-00-00-05", nullptr},
        {"02-00-00-00-00-05", "host"},
        {"02-00-00-00-00-05", "0.0.0.0"},
        {"02-00-00-00-00-5", "10.0.0.5"},
        {"02-00-00-00-00-055", "10.0.0.5"},
        {"02-00-00-00-00-g5", "10.0.0.5"},
        {"02-00-00-00-00", "10.0.0.5"},
        {"", "10.0.0.5"},
        {nullptr, "10.0.0.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mac ? c.mac : "(null)") + " " + (c.ip ? c.ip : "(null)"));
        EXPECT_EQ(OnNewSessionVer14(kGuid, c.mac, c.ip, "u", 600, 0, 0, 0, 0, 0, 0, 0), 1);
    }
    // Looking a code up with [] adds it to the map with count 0, so a test that asks for
    // sentCodes.empty() must do so before such a lookup.
    EXPECT_EQ(sentCodes[OVDRV_CTL_START_SESSION], 0);
    EXPECT_TRUE(Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).empty());
}

TEST_F(NewSessionRequest, UpperCaseMacDigitsGiveTheSameBytes)
{
    ASSERT_EQ(
        OnNewSessionVer14(kGuid, "0A-1B-2C-3D-4E-5F", "10.0.0.5", "u", 600, 0, 0, 0, 0, 0, 0, 0),
        0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u);
    char text[18];
    FormatMac(sessions[0].mac, text);
    EXPECT_STREQ(text, "0a-1b-2c-3d-4e-5f");
}

TEST_F(NewSessionRequest, SessionTheDriverRefusesIsReportedAsFailure)
{
    // The host makes the driver refuse the session while memory is off. It is switched on again
    // before the table is read, and the last request shows that the refusal left nothing behind
    // that blocks a second try by the same client.
    ASSERT_TRUE(Host("memory off"));
    EXPECT_EQ(NewSession(5), 1);
    ASSERT_TRUE(Host("memory on"));
    EXPECT_TRUE(Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).empty());
    EXPECT_EQ(NewSession(5), 0);
}

TEST_F(NewSessionRequest, LongUserNameIsCutToTheFieldAndLoggedOnce)
{
    const std::string name(40, 'n');
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", name.c_str(), 600, 0, 0, 0,
                                0, 0, 0, 0),
              0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u);
    // The field has 32 bytes, 31 for the name and one for the end mark. strnlen stops at 32, so a
    // missing end mark shows up as a longer name instead of a read past the field.
    EXPECT_EQ(std::string(sessions[0].user_name, strnlen(sessions[0].user_name, 32)),
              name.substr(0, 31));
    std::string log = ServiceLog();
    size_t first = log.find("cut to 31");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("cut to 31", first + 1), std::string::npos) << "logged once";

    Report r = UsersReport();
    EXPECT_EQ(r.items(R_NAME), std::vector<std::string>{name.substr(0, 31)});
}

TEST_F(NewSessionRequest, CutNeverSplitsAUtf8Character)
{
    /* 30 ASCII letters and a three-byte character: 33 bytes, the cut at 31
     * would fall inside it */
    const std::string name = std::string(30, 'n') + "\xe6\xbc\xa2";
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", name.c_str(), 600, 0, 0, 0,
                                0, 0, 0, 0),
              0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u);
    // One byte of the field stays unused: 30 letters and the first byte of the character would be
    // 31, but that byte alone is not valid UTF-8.
    EXPECT_EQ(std::string(sessions[0].user_name, strnlen(sessions[0].user_name, 32)),
              std::string(30, 'n'));
}

/* A user name is one item of the users report's lists and one line of the
 * log: its ';' and control characters become '_', and the session opens. */
TEST_F(NewSessionRequest, UserNameKeepsNoListSeparatorNorControlCharacter)
{
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", "eve;x;y", 600, 0, 0, 0, 0,
                                0, 0, 0),
              0);
    // The newline, the escape character and the bell each become one '_', while the printable
    // "[2J" stays. The accented letter in the next request is made of bytes above 0x7f and must
    // pass unchanged.
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-06", "10.0.0.6",
                                "mallory\nforged line\x1b[2J\a", 600, 0, 0, 0, 0, 0, 0, 0),
              0);
    ASSERT_EQ(NewSession(7, "Jos\xc3\xa9"), 0);
    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.items(R_MAC).size(), 3u) << "one MAC for each name";
    std::vector<std::string> names = r.items(R_NAME);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Jos\xc3\xa9", "eve_x_y", "mallory_forged line_[2J_"}));
    std::string log = ServiceLog();
    EXPECT_EQ(log.find("\nforged line"), std::string::npos) << log;
    EXPECT_NE(log.find("replaced: mallory_forged line_[2J_\n"), std::string::npos) << log;
}

TEST_F(NewSessionRequest, WrongGuidIsRefusedEverywhereWithTwo)
{
    ASSERT_EQ(NewSession(5), 0);
    sentCodes.clear();
    const char *wrong[] = {"4f1c2a9e", "", "x4f1c2a9e-0b7d-4c55-9a3e-1d2f3a4b5c6d", nullptr};
    for (const char *g : wrong) {
        SCOPED_TRACE(g ? g : "(null)");
        EXPECT_EQ(
            OnNewSessionVer14(g, "02-00-00-00-00-06", "10.0.0.6", "u", 600, 0, 0, 0, 0, 0, 0, 0),
            2);
        Report r = UsersReport(g);
        EXPECT_EQ(r.result, 2);
        // A refused report leaves its lists null, unlike an empty driver, which gives empty
        // strings.
        for (char *l : r.list)
            EXPECT_EQ(l, nullptr);
        // Starts at 7 to show that the count is set to 0 even when the request is refused.
        int n = 7;
        EXPECT_EQ(OnGetNumUsers(g, &n), 2);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(OnActionVer14(g, 1, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
                  2);
        int position = 0;
        char *records = nullptr;
        EXPECT_EQ(OnLog(g, 1, 0, 10, &position, &records), 2);
    }
    /* nothing reached the driver but the users report's time read */
    for (const auto &sent : sentCodes)
        EXPECT_EQ(sent.first, OVDRV_CTL_GET_TIME);
    EXPECT_EQ(Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).size(), 1u);

    /* a longer GUID that begins with the gateway's is accepted */
    std::string longer = std::string(kGuid) + "-extra";
    int n = 0;
    EXPECT_EQ(OnGetNumUsers(longer.c_str(), &n), 0);
    EXPECT_EQ(n, 1);
}

/* ------------------------------------------------------ users report -- */

using UsersReportTest = ServiceRequests;

TEST_F(UsersReportTest, ItemsOfEverySessionEndWithSemicolon)
{
    // Client 5 has no upload rate or limit and client 6 no download rate or limit; 0 stands for
    // unlimited in both. Rates are shown divided by 128, so 1280 becomes 10 and 256 becomes 2,
    // while limits are shown as given.
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-05", "10.0.0.5", "alice", 600, 0, 1280, 0,
                                20, 0, 0, 0),
              0);
    ASSERT_EQ(OnNewSessionVer14(kGuid, "02-00-00-00-00-06", "10.0.0.6", "bob", 600, 256, 0, 30, 0,
                                0, 0, 0x100),
              0);
    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    auto macs = r.items(R_MAC);
    ASSERT_EQ(macs.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // The MAC decides whose values are expected, so the test holds in either order, but
        // position i must mean the same session in all lists.
        bool alice = macs[i] == "02-00-00-00-00-05";
        SCOPED_TRACE(macs[i]);
        EXPECT_EQ(r.items(R_IP)[i], alice ? "10.0.0.5" : "10.0.0.6");
        EXPECT_EQ(r.items(R_NAME)[i], alice ? "alice" : "bob");
        EXPECT_EQ(r.items(R_BW_UP)[i], alice ? "Unlimited" : "2");
        EXPECT_EQ(r.items(R_BW_DOWN)[i], alice ? "10" : "Unlimited");
        EXPECT_EQ(r.items(R_UP_ALLOC)[i], alice ? "Unlimited" : "30");
        EXPECT_EQ(r.items(R_DOWN_ALLOC)[i], alice ? "20" : "Unlimited");
        EXPECT_EQ(r.items(R_UP_USED)[i], "0");
        EXPECT_EQ(r.items(R_DOWN_USED)[i], "0");
        EXPECT_EQ(r.items(R_FLAGS)[i], "0");
        EXPECT_EQ(r.items(R_TIME)[i], " 0:0:0");
    }
}

TEST_F(UsersReportTest, UsedMegabytesAreRoundedAtTheHalf)
{
    ASSERT_EQ(NewSession(5), 0);
    // hi and lo form one 64-bit byte count, shown in units of 1048576 bytes. 1572864 is 1.5 units
    // and gives 2; 524288 is exactly half and gives 1, one byte less gives 0. With hi at 1 the
    // total is 2^32, which is 4096 units and shows that the upper half is used.
    struct {
        uint32_t hi, lo;
        const char *mb;
    } const cases[] = {
        {0, 1572864, "2"}, {0, 1048575, "1"}, {0, 524287, "0"},
        {0, 524288, "1"},  {1, 0, "4096"},    {0, 0, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hi) + ":" + std::to_string(c.lo));
        auto a = EntryOf<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, 5);
        a.up_total_hi = c.hi;
        a.up_total_lo = c.lo;
        a.down_total_hi = c.hi;
        a.down_total_lo = c.lo;
        ASSERT_EQ(DriverIoctl(OVDRV_CTL_SET_ACC, &a, sizeof a, nullptr, nullptr), 0);
        Report r = UsersReport();
        ASSERT_EQ(r.result, 0);
        EXPECT_EQ(r.items(R_UP_USED), std::vector<std::string>{c.mb});
        EXPECT_EQ(r.items(R_DOWN_USED), std::vector<std::string>{c.mb});
    }
}

TEST_F(UsersReportTest, SessionWithoutBandwidthOrAccountingEntryShowsUnknownItems)
{
    /* the driver's white-MAC session whose entries could not be made */
    SetLists({5}, {});
    // Now the session has a bandwidth entry and no accounting entry; "orphan bw" below gives the
    // opposite case, so each half of the report is seen to go unknown alone.
    ASSERT_TRUE(Host("orphan acc"));
    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    EXPECT_STREQ(r.list[R_MAC], "02-00-00-00-00-05;");
    EXPECT_STREQ(r.list[R_BW_UP], "Unlimited;");
    EXPECT_STREQ(r.list[R_UP_ALLOC], "Unknown;");
    EXPECT_STREQ(r.list[R_DOWN_ALLOC], "Uknown;");
    EXPECT_STREQ(r.list[R_UP_USED], "Unknown;");
    EXPECT_STREQ(r.list[R_DOWN_USED], "Unknown;");
    EXPECT_STREQ(r.list[R_FLAGS], "Uknown;");

    ASSERT_TRUE(Host("orphan bw"));
    r = UsersReport();
    ASSERT_EQ(r.result, 0);
    EXPECT_STREQ(r.list[R_BW_UP], "Unknown;");
    EXPECT_STREQ(r.list[R_BW_DOWN], "Unknown;");
    EXPECT_STREQ(r.list[R_UP_ALLOC], "Unlimited;");
    EXPECT_STREQ(r.list[R_FLAGS], "0;");
}

TEST_F(UsersReportTest, TotalTimeCountsDaysHoursMinutesAndSeconds)
{
    // The time-out of 200000 seconds outlasts both steps, so the session cannot expire before it
    // is reported.
    ASSERT_EQ(NewSession(5, "u", 200000), 0);
    // 610 ticks are 61 seconds, shown as 0:1:1 after an empty day part.
    ASSERT_TRUE(Host("tick 610"));
    EXPECT_EQ(UsersReport().items(R_TIME), std::vector<std::string>{" 0:1:1"});
    // 900000 ticks are 90000 seconds, or 25 hours; with the 61 seconds before, the session is one
    // day, one hour, one minute and one second old.
    ASSERT_TRUE(Host("backdate 900000"));
    EXPECT_EQ(UsersReport().items(R_TIME), std::vector<std::string>{"1d 1:1:1"});
}

TEST_F(UsersReportTest, EmptyDriverGivesElevenEmptyLists)
{
    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    for (char *l : r.list) {
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l, "");
    }
}

TEST_F(UsersReportTest, MissingFlagsSettingFailsWithOne)
{
    SetRegistryInt("", "Flags", -1);
    EXPECT_EQ(UsersReport().result, 1);
}

TEST_F(UsersReportTest, ManySessionsWithLongNamesStayWithinTheListsAndInStep)
{
    // 31 letters and the ';' make 32 characters a session, so a thousand names need 32000 and the
    // list of names is the one that fills first.
    const std::string name(31, 'x');
    for (int n = 1; n <= 1000; n++)
        ASSERT_EQ(NewSession(n, name.c_str()), 0) << n;
    Report r = UsersReport();
    ASSERT_EQ(r.result, 0);
    // The report must stop after a whole session: if one list took an item that another had no
    // room for, the positions would no longer match. Hence the same count for all eleven.
    size_t count = r.items(R_MAC).size();
    EXPECT_GT(count, 500u);
    EXPECT_LT(count, 1000u) << "1000 names of 32 characters cannot fit";
    for (int k = 0; k < 11; k++) {
        SCOPED_TRACE(k);
        EXPECT_LT(strlen(r.list[k]), (size_t)KIV_LIST_SIZE);
        EXPECT_EQ(r.items(k).size(), count);
    }
    EXPECT_NE(ServiceLog().find("Users report holds"), std::string::npos);
}

TEST_F(UsersReportTest, NumberOfUsersIsTheNumberOfSessions)
{
    int n = -1;
    EXPECT_EQ(OnGetNumUsers(kGuid, &n), 0);
    EXPECT_EQ(n, 0);
    for (int c = 1; c <= 3; c++)
        ASSERT_EQ(NewSession(c), 0);
    EXPECT_EQ(OnGetNumUsers(kGuid, &n), 0);
    EXPECT_EQ(n, 3);
}

/* ------------------------------------------------------------ actions -- */

using Action = ServiceRequests;

TEST_F(Action, EachOpcodeChangesWhatItNames)
{
    struct opcode_case {
        int opcode;
        std::function<void(Action *)> check;
    };
    const opcode_case cases[] = {
        {1,
         [](Action *t) { EXPECT_TRUE(t->Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).empty()); }},
        {2,
         [](Action *) {
             auto b = EntryOf<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, 5);
             EXPECT_EQ(b.up_rate, 0u);
             EXPECT_EQ(b.down_rate, 0u);
         }},
        {3,
         [](Action *) {
             auto b = EntryOf<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, 5);
             // The request gives 8 and 16 in units of 128, so the driver holds 1024 and 2048.
             EXPECT_EQ(b.up_rate, 1024u);
             EXPECT_EQ(b.down_rate, 2048u);
         }},
        {4,
         [](Action *t) {
             EXPECT_EQ(t->BlackList(), std::vector<std::string>{MacText(5)});
             EXPECT_TRUE(t->WhiteList().empty());
         }},
        {5,
         [](Action *t) {
             EXPECT_EQ(t->WhiteList(), std::vector<std::string>{MacText(5)});
             EXPECT_TRUE(t->BlackList().empty());
         }},
        {6,
         [](Action *) {
             auto a = EntryOf<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, 5);
             EXPECT_EQ(a.up_limit, 0u);
             EXPECT_EQ(a.down_limit, 0u);
         }},
        {7,
         [](Action *) {
             auto a = EntryOf<ovdrv_accounting_entry>(OVDRV_TAB_ACCOUNTING, 5);
             EXPECT_EQ(a.up_limit, 30u);
             EXPECT_EQ(a.down_limit, 40u);
         }},
        {9,
         [](Action *t) {
             // Looked at before the table is read, so that reading cannot add to the counts.
             EXPECT_TRUE(sentCodes.empty());
             EXPECT_EQ(t->Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).size(), 1u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.opcode));
        // Each round starts from empty lists and a newly opened session, so no opcode sees the
        // changes of the one before.
        SetLists({}, {});
        ASSERT_EQ(OnNewSessionVer14(kGuid, MacText(5).c_str(), "10.0.0.5", "u", 600, 500, 700, 10,
                                    20, 0, 0, 0),
                  0);
        sentCodes.clear();
        EXPECT_EQ(OnActionVer14(kGuid, c.opcode, "02-00-00-00-00-05;", "10.0.0.5;", "8;", "16;",
                                "30;", "40;"),
                  0);
        c.check(this);
        // Opcode 1 leaves no entry to compare, and opcode 9 has already been shown to send
        // nothing.
        if (c.opcode != 1 && c.opcode != 9) {
            /* the other fields are kept */
            auto b = EntryOf<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, 5);
            if (c.opcode != 2 && c.opcode != 3) {
                EXPECT_EQ(b.up_rate, 500u);
                EXPECT_EQ(b.down_rate, 700u);
            }
            EXPECT_EQ(Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS).size(), 1u);
        }
        // Stops the session for the next round. The result is not checked, since after opcode 1 it
        // is already gone.
        OnActionVer14(kGuid, 1, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;");
    }
}

TEST_F(Action, TextAfterTheLastSemicolonIsNeverUsed)
{
    ASSERT_EQ(
        OnNewSessionVer14(kGuid, MacText(5).c_str(), "10.0.0.5", "u", 600, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(
        OnNewSessionVer14(kGuid, MacText(6).c_str(), "10.0.0.6", "u", 600, 0, 0, 0, 0, 0, 0, 0), 0);
    /* the address list lacks its final ';': the second item set is not whole */
    EXPECT_EQ(OnActionVer14(kGuid, 1, "02-00-00-00-00-05;02-00-00-00-00-06;", "10.0.0.5;10.0.0.6",
                            "0;0;", "0;0;", "0;0;", "0;0;"),
              0);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].mac[5], 6);
    // Null lists hold no items, so there is nothing to do and the request succeeds.
    EXPECT_EQ(OnActionVer14(kGuid, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Action, BadMacItemIsRefusedAndTheOthersAreStillDone)
{
    for (int n : {5, 6, 10})
        ASSERT_EQ(OnNewSessionVer14(kGuid, MacText(n).c_str(),
                                    ("10.0.0." + std::to_string(n)).c_str(), "u", 600, 0, 0, 0, 0,
                                    0, 0, 0),
                  0);
    // The first MAC has one digit in its last group. The request goes on to the other two and
    // returns 1 for the whole, and 0A in upper case reaches the client opened as 0a.
    EXPECT_EQ(OnActionVer14(kGuid, 1, "02-00-00-00-00-5;02-00-00-00-00-06;02-00-00-00-00-0A;",
                            "10.0.0.5;10.0.0.6;10.0.0.10;", "0;0;0;", "0;0;0;", "0;0;0;", "0;0;0;"),
              1);
    auto sessions = Table<ovdrv_session_entry>(OVDRV_TAB_SESSIONS);
    ASSERT_EQ(sessions.size(), 1u) << "06 and 0A (upper case) are stopped";
    EXPECT_EQ(sessions[0].mac[5], 5);
    EXPECT_EQ(sentCodes[OVDRV_CTL_STOP_SESSION], 2);
}

TEST_F(Action, OutOfRangeRatesAreRefused)
{
    ASSERT_EQ(NewSession(5), 0);
    sentCodes.clear();
    // One bad rate refuses the item as a whole, even with a good rate beside it: -1 is below the
    // range, and 99999999999 does not fit in 32 bits.
    EXPECT_EQ(OnActionVer14(kGuid, 3, "02-00-00-00-00-05;", "10.0.0.5;", "-1;", "16;", "0;", "0;"),
              1);
    EXPECT_EQ(OnActionVer14(kGuid, 3, "02-00-00-00-00-05;", "10.0.0.5;", "8;", "99999999999;", "0;",
                            "0;"),
              1);
    EXPECT_EQ(sentCodes[OVDRV_CTL_SET_BW], 0);
    auto b = EntryOf<ovdrv_bandwidth_entry>(OVDRV_TAB_BANDWIDTH, 5);
    EXPECT_EQ(b.up_rate, 2000u);
}

TEST_F(Action, BlackListingSendsOnlyWhatChanges)
{
    /* already black-listed: nothing is sent */
    SetLists({}, {5});
    EXPECT_EQ(OnActionVer14(kGuid, 4, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              0);
    EXPECT_EQ(sentCodes[OVDRV_CTL_CONFIG], 0);
    EXPECT_EQ(BlackList(), std::vector<std::string>{MacText(5)});

    /* white-listed: both lists, the white one without it */
    SetLists({5, 6}, {7});
    EXPECT_EQ(OnActionVer14(kGuid, 4, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              0);
    // Both lists travel in one configuration request; two requests would count 2 here.
    EXPECT_EQ(sentCodes[OVDRV_CTL_CONFIG], 1);
    EXPECT_EQ(WhiteList(), std::vector<std::string>{MacText(6)});
    EXPECT_EQ(BlackList(), (std::vector<std::string>{MacText(5), MacText(7)}));

    /* and back: white-listing takes it off the black list */
    sentCodes.clear();
    EXPECT_EQ(OnActionVer14(kGuid, 5, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              0);
    EXPECT_EQ(sentCodes[OVDRV_CTL_CONFIG], 1);
    EXPECT_EQ(WhiteList(), (std::vector<std::string>{MacText(5), MacText(6)}));
    EXPECT_EQ(BlackList(), std::vector<std::string>{MacText(7)});
}

TEST_F(Action, AddingToAFullListIsRefusedAndNothingIsSent)
{
    std::vector<int> white, black;
    for (int n = 0; n < OVDRV_CFG_MAX_WHITE_MACS; n++)
        white.push_back(0x10 + n);
    for (int n = 0; n < OVDRV_CFG_MAX_BLACK_MACS; n++)
        black.push_back(0x40 + n);
    SetLists(white, black);
    auto whiteBefore = WhiteList(), blackBefore = BlackList();
    ASSERT_EQ(whiteBefore.size(), (size_t)OVDRV_CFG_MAX_WHITE_MACS);
    ASSERT_EQ(blackBefore.size(), (size_t)OVDRV_CFG_MAX_BLACK_MACS);

    /* a new MAC on each full list; then one that is on the other list */
    EXPECT_EQ(OnActionVer14(kGuid, 5, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              1);
    EXPECT_EQ(OnActionVer14(kGuid, 4, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              1);
    // Moving 0x10 to the full black list must fail before it is taken off the white one, or it
    // would be on neither.
    EXPECT_EQ(OnActionVer14(kGuid, 4, "02-00-00-00-00-10;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              1);
    EXPECT_EQ(sentCodes[OVDRV_CTL_CONFIG], 0);
    EXPECT_EQ(WhiteList(), whiteBefore);
    EXPECT_EQ(BlackList(), blackBefore);

    /* an item on a full list does not stop the next one */
    SetLists(white, {});
    // The white list is full and the black one empty: client 5 is refused on the first, then both
    // clients fit on the second.
    EXPECT_EQ(OnActionVer14(kGuid, 5, "02-00-00-00-00-05;", "10.0.0.5;", "0;", "0;", "0;", "0;"),
              1);
    EXPECT_EQ(OnActionVer14(kGuid, 4, "02-00-00-00-00-05;02-00-00-00-00-06;", "10.0.0.5;10.0.0.6;",
                            "0;0;", "0;0;", "0;0;", "0;0;"),
              0);
    EXPECT_EQ(BlackList(), (std::vector<std::string>{MacText(5), MacText(6)}));
}

} // namespace
