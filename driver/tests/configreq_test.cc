/*
 * configreq_test.cc - the configuration request: section order and the
 * failure of a section, the count checks, the interface section, the MAC
 * lists, sites and user commands, the scalar values and the key mode.
 */
#include "driver/configreq.h"

#include "driver/config.h"
#include "driver/control.h"
#include "driver/log.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

// Drives the driver's configuration request with records built in memory and checks what it leaves
// in the lookup tables and in ovdrv_cfg. A record starts zeroed with its section bits set, small
// helpers append list entries and raise the counts, and the fixture's send passes it through the
// ioctl in apply or reset mode. Results are read back under the table locks as sorted byte
// strings, so a snapshot before and one after can be compared whole. Some tests skip the ioctl and
// call the handler or the interface section directly, with an allocation failure armed just before
// the call. Driver state carries over between the rows of a table-driven test, so rows restore
// what they depend on or rely on their order.
const uint32_t kGw0 = 0x0100A8C0u; /* 192.168.0.1 */
// Addresses are written as a little-endian load of the network-order bytes: 0x0101A8C0 lies in
// memory as C0 A8 01 01, which is 192.168.1.1. The other address constants in these tests read the
// same way, so 0x0500000A is 10.0.0.5.
const uint32_t kGw1 = 0x0101A8C0u;
const uint32_t kGw2 = 0x0102A8C0u;
const uint32_t kMask = 0x00FFFFFFu; /* 255.255.255.0 */

std::unique_ptr<ovdrv_config_record> new_record(uint32_t sections)
{
    // The empty parentheses value-initialize the record, so counts, names and values that a test
    // does not fill are zero rather than heap leftovers.
    std::unique_ptr<ovdrv_config_record> r(new ovdrv_config_record());
    r->sections = sections;
    return r;
}

// Appends at interface_count and raises it. Nothing checks the array's capacity, so a caller must
// stay within it. strncpy zero-fills the rest of the name but adds no terminator when the text
// fills the field.
void add_item(ovdrv_config_record *r, const char *name, uint32_t external, uint32_t gateway = 0,
              uint32_t mask = 0)
{
    ovdrv_config_iface_item &it = r->interfaces[r->interface_count++];
    strncpy(it.name, name, sizeof it.name);
    it.external = external;
    it.gateway = gateway;
    it.gateway_mask = mask;
}

// Takes the list and its count separately, so the same helper serves the white and the black list.
// Entries differ only in their last byte, which is what the tests use to tell an old list from a
// new one.
void add_mac(uint8_t (*list)[6], uint32_t *count, uint8_t last)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(list[(*count)++], mac, 6);
}

void add_site(ovdrv_config_record *r, const char *text)
{
    // 256 is the size of one site field. Shorter text is padded with zeros; a text of 256
    // characters or more would be stored without a terminator.
    strncpy(r->sites[r->site_count++], text, 256);
}

void add_command(ovdrv_config_record *r, const char *name, uint32_t ip)
{
    ovdrv_user_command &c = r->commands[r->command_count++];
    strncpy(c.name, name, sizeof c.name);
    c.ip = ip;
}

/* Every entry of a table, as byte strings. */
std::vector<std::string> table_entries(uint32_t table)
{
    uint32_t size = ovdrv_tab_entry_size(table);
    // Room for 256 entries, the same limit that is passed to the iterate call below. There is only
    // one call, so a table holding more would not be read completely.
    std::vector<uint8_t> out((size_t)size * 256);
    ovdrv_tab_cursor c;
    ovdrv_tab_iter_init(&c);
    uint32_t n = 0;
    {
        // The table's lock is held just for the copy; the strings are built and sorted after it is
        // released.
        kn_lock_guard g(ovdrv_tab_lock(table));
        EXPECT_EQ(ovdrv_tab_iterate(table, &c, out.data(), 256, &n, nullptr), 0);
    }
    std::vector<std::string> all;
    for (uint32_t i = 0; i < n; i++)
        all.emplace_back(reinterpret_cast<char *>(out.data()) + (size_t)i * size, size);
    // Sorting makes two reads of a table comparable with == whatever order the iteration delivers.
    // Each string has the full entry size, zero bytes included, so padding and unused name bytes
    // take part in the comparison too.
    std::sort(all.begin(), all.end());
    return all;
}

std::set<uint32_t> white_ips()
{
    std::set<uint32_t> ips;
    for (const std::string &e : table_entries(OVDRV_TAB_WHITE_IPS)) {
        uint32_t ip;
        // The address is the first four bytes of an entry. The set drops repeats, so this shows
        // which addresses are present, not how many entries hold them.
        memcpy(&ip, e.data(), 4);
        ips.insert(ip);
    }
    return ips;
}

std::set<std::string> names_of(uint32_t table)
{
    std::set<std::string> names;
    // Going through c_str() cuts the fixed-size entry at its first zero byte, leaving just the
    // name at its start.
    for (const std::string &e : table_entries(table))
        names.insert(std::string(e.c_str()));
    return names;
}

// Looks an adapter up by its binding. The one entry serves as search key and as result, so it is
// zeroed and given the binding first. A missing adapter fails the expectation but does not stop
// the test.
ovdrv_iftab_entry iface(uint32_t binding)
{
    ovdrv_iftab_entry e;
    memset(&e, 0, sizeof e);
    e.binding = binding;
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    EXPECT_EQ(ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e), 0);
    return e;
}

// Base of the suites here: three bound adapters with known gateways, of which only eth2 starts as
// external, and helpers to send a record and compare driver state.
class CfgTest : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        debug_on(OVDRV_DBG_ERROR);
        // The result is dropped on purpose: reading the texts also empties the log, so later
        // checks see only what the request itself wrote.
        log_texts();
        add_iface(1, "eth0", 0, 0, kGw0, kMask);
        add_iface(2, "eth1", 0, 0, kGw1, kMask);
        add_iface(3, "eth2", 0, 1, kGw2, kMask);
    }

    /* Sends the record as user mode does: request in the input, record in
     * the output buffer; checks that nothing is returned or written. */
    int send(const ovdrv_config_record &r, uint32_t mode = OVDRV_CONFIG_APPLY)
    {
        ovdrv_ctl_request req = {mode, 0};
        std::vector<uint8_t> buffer(sizeof r);
        memcpy(buffer.data(), &r, sizeof r);
        // Starts at a value other than 0, so the check below proves that the driver set the
        // returned length and did not just leave it alone.
        uint32_t n = 5;
        int result = ovdrv_ioctl(OVDRV_CTL_CONFIG, &req, sizeof req, buffer.data(),
                                 (uint32_t)buffer.size(), &n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(memcmp(buffer.data(), &r, sizeof r), 0) << "the record was written";
        return result;
    }

    /* The state a request may change, for before/after comparisons. */
    struct state {
        // The eight scalars of ovdrv_cfg, in the order snapshot() lists them. A scalar added to
        // the configuration has to be added there and the size raised, or a change to it goes
        // unnoticed.
        uint32_t values[8];
        std::vector<std::string> tables[OVDRV_PUBLIC_TABLES];
        bool operator==(const state &o) const
        {
            if (memcmp(values, o.values, sizeof values) != 0)
                return false;
            for (uint32_t t = 0; t < OVDRV_PUBLIC_TABLES; t++)
                if (tables[t] != o.tables[t])
                    return false;
            return true;
        }
    };
    state snapshot()
    {
        state s;
        // The settings are copied into plain integers first, so the comparison can use memcmp on
        // the whole array.
        uint32_t v[8] = {ovdrv_cfg.http_port,       ovdrv_cfg.https_port,
                         ovdrv_cfg.web_filter_port, ovdrv_cfg.flags,
                         ovdrv_cfg.idle_timeout,    ovdrv_cfg.grace_period,
                         ovdrv_cfg.grace_up_rate,   ovdrv_cfg.grace_down_rate};
        memcpy(s.values, v, sizeof v);
        for (uint32_t t = 0; t < OVDRV_PUBLIC_TABLES; t++)
            s.tables[t] = table_entries(t);
        return s;
    }

    // Creates a client whose MAC and IP both end in the given byte, so different bytes give
    // different clients under either key mode. The ASSERT leaves only this helper; a calling test
    // goes on after a failure.
    void start_session(uint8_t last)
    {
        ovdrv_session_params p;
        memset(&p, 0, sizeof p);
        p.mac[5] = last;
        p.ip = 0x0A000000u | last;
        uint32_t n;
        ASSERT_EQ(ovdrv_ioctl(OVDRV_CTL_START_SESSION, &p, sizeof p, &p, 0, &n), 0);
    }
};

/* ------------------------------------------------------ the request -- */

class CfgRequest : public CfgTest
{
};

TEST_F(CfgRequest, NoSectionsOrAddressesAloneChangeNothing)
{
    // OVDRV_CFG_IF_ADDRESSES only modifies the interface section, so without OVDRV_CFG_INTERFACES
    // it must do nothing. The record still carries an adapter, a MAC and a port, which would show
    // up in the snapshot if an unselected section were read.
    for (uint32_t sections : {0u, OVDRV_CFG_IF_ADDRESSES}) {
        auto r = new_record(sections);
        add_item(r.get(), "eth0", 1, 0x01010101, 0xFF);
        add_mac(r->white_macs, &r->white_mac_count, 1);
        r->http_port = 1;
        state before = snapshot();
        EXPECT_EQ(send(*r), 0);
        EXPECT_TRUE(snapshot() == before) << "sections " << sections;
        EXPECT_EQ(log_texts(), std::vector<std::string>{});
    }
}

TEST_F(CfgRequest, ScalarSectionsSetOnlyTheirValuesInEitherMode)
{
    struct row {
        uint32_t section;
        std::function<void(ovdrv_config_record *)> fill;
        std::function<bool()> took_effect;
    } const rows[] = {
        {OVDRV_CFG_HTTP_PORT, [](ovdrv_config_record *r) { r->http_port = 8080; },
         [] { return ovdrv_cfg.http_port == 8080; }},
        {OVDRV_CFG_HTTPS_PORT, [](ovdrv_config_record *r) { r->https_port = 8443; },
         [] { return ovdrv_cfg.https_port == 8443; }},
        {OVDRV_CFG_WEB_FILTER_PORT, [](ovdrv_config_record *r) { r->web_filter_port = 3128; },
         [] { return ovdrv_cfg.web_filter_port == 3128; }},
        {OVDRV_CFG_IDLE_TIMEOUT, [](ovdrv_config_record *r) { r->idle_timeout = 900; },
         [] { return ovdrv_cfg.idle_timeout == 900; }},
        {OVDRV_CFG_GRACE,
         [](ovdrv_config_record *r) {
             // The rates are stored multiplied by 128: 10 becomes 1280 and 3 becomes 384. The
             // period is stored as given.
             r->grace_period = 60;
             r->grace_up_rate = 10;
             r->grace_down_rate = 3;
         },
         [] {
             return ovdrv_cfg.grace_period == 60 && ovdrv_cfg.grace_up_rate == 1280 &&
                    ovdrv_cfg.grace_down_rate == 384;
         }},
    };
    for (uint32_t mode : {OVDRV_CONFIG_APPLY, OVDRV_CONFIG_RESET}) {
        for (const row &r : rows) {
            SCOPED_TRACE("section " + std::to_string(r.section) + " mode " + std::to_string(mode));
            // Back to the defaults for each row, since a value set by an earlier row would make
            // that row's took_effect true again and fail the check on the others.
            ovdrv_config_defaults();
            auto record = new_record(r.section);
            for (const row &other : rows)
                other.fill(record.get()); /* values of unselected sections must not count */
            record->sections = r.section;
            state before = snapshot();
            ASSERT_EQ(send(*record, mode), 0);
            EXPECT_TRUE(r.took_effect());
            for (const row &other : rows) {
                if (&other != &r) {
                    EXPECT_FALSE(other.took_effect());
                }
            }
            // Scalar sections must leave the adapters alone even in reset mode, where a selected
            // interface section would rewrite them.
            EXPECT_TRUE(before.tables[OVDRV_TAB_IFTAB] == snapshot().tables[OVDRV_TAB_IFTAB]);
        }
    }
}

TEST_F(CfgRequest, GraceRatesSaturateInsteadOfWrapping)
{
    // Each stored rate is units x 128, capped at the largest 32-bit value. 33554431 x 128 =
    // 4294967168 still fits; one unit more is exactly 2^32 and must give 0xFFFFFFFF, not 0, which
    // would turn a huge rate into none.
    struct row {
        uint32_t units;
        uint32_t bytes;
    } const rows[] = {
        {0, 0},
        {33554431u, 4294967168u}, /* the largest that fits */
        {33554432u, 0xFFFFFFFFu}, /* x 128 would wrap to 0 */
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const row &r : rows) {
        auto record = new_record(OVDRV_CFG_GRACE);
        record->grace_up_rate = r.units;
        record->grace_down_rate = r.units;
        ASSERT_EQ(send(*record), 0);
        EXPECT_EQ(ovdrv_cfg.grace_up_rate.load(), r.bytes) << r.units;
        EXPECT_EQ(ovdrv_cfg.grace_down_rate.load(), r.bytes) << r.units;
    }
}

TEST_F(CfgRequest, FailingSectionLeavesTheLaterOnesUnapplied)
{
    const uint32_t scalars = OVDRV_CFG_HTTP_PORT | OVDRV_CFG_HTTPS_PORT | OVDRV_CFG_FLAGS |
                             OVDRV_CFG_IDLE_TIMEOUT | OVDRV_CFG_GRACE | OVDRV_CFG_WEB_FILTER_PORT;
    // Sections run in the order interfaces, white MACs, sites, black MACs, commands, then the
    // scalars. Each row selects its failing section and the ones after it, so the failing one is
    // the first to allocate and takes the injected failure.
    struct row {
        const char *what;
        uint32_t failing; /* the first list section selected: its first allocation fails */
        uint32_t later;   /* list sections that follow it */
    } const rows[] = {
        {"interfaces", OVDRV_CFG_INTERFACES,
         OVDRV_CFG_WHITE_MACS | OVDRV_CFG_SITES | OVDRV_CFG_BLACK_MACS | OVDRV_CFG_COMMANDS},
        {"white MACs", OVDRV_CFG_WHITE_MACS,
         OVDRV_CFG_SITES | OVDRV_CFG_BLACK_MACS | OVDRV_CFG_COMMANDS},
        {"sites", OVDRV_CFG_SITES, OVDRV_CFG_BLACK_MACS | OVDRV_CFG_COMMANDS},
        {"black MACs", OVDRV_CFG_BLACK_MACS, OVDRV_CFG_COMMANDS},
        {"commands", OVDRV_CFG_COMMANDS, 0},
    };
    /* what the later sections would replace */
    auto earlier = new_record(OVDRV_CFG_BLACK_MACS | OVDRV_CFG_COMMANDS);
    add_mac(earlier->black_macs, &earlier->black_mac_count, 0x40);
    add_command(earlier.get(), "old.example", 0x09090909);
    ASSERT_EQ(send(*earlier), 0);
    // A live session makes the key mode visible: if the flags section ran and switched to
    // OVDRV_FLAG_BY_IP, the session table would be emptied.
    start_session(1);

    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto record = new_record(r.failing | r.later | scalars);
        add_item(record.get(), "eth0", 1);
        add_mac(record->white_macs, &record->white_mac_count, 1);
        add_site(record.get(), "10.1.1.1");
        add_mac(record->black_macs, &record->black_mac_count, 2);
        add_command(record.get(), "new.example", 0x0A0A0A0A);
        record->http_port = 1080;
        record->https_port = 1443;
        record->flags = OVDRV_FLAG_BY_IP;
        record->idle_timeout = 5;
        record->grace_period = 5;
        record->web_filter_port = 5;
        state before = snapshot();
        ovdrv_ctl_request req = {OVDRV_CONFIG_APPLY, 0};
        // Zero lets no allocation through, so the very next one fails. The handler is called
        // directly here, which keeps the ioctl path out of the count. The injection is switched
        // off again before the tables are read.
        kn_alloc_fail_after(0);
        EXPECT_EQ(ovdrv_config(&req, record.get()), -1);
        kn_alloc_fail_after(-1);
        state after = snapshot();
        EXPECT_EQ(memcmp(after.values, before.values, sizeof after.values), 0)
            << "a scalar value changed";
        EXPECT_EQ(after.tables[OVDRV_TAB_SESSIONS], before.tables[OVDRV_TAB_SESSIONS])
            << "the key mode changed";
        // The failing section's own list is not compared, only lists that come later in the order.
        // Black MACs and DNS were filled beforehand, so a wrongly applied section would replace
        // known entries.
        if (r.later & OVDRV_CFG_BLACK_MACS) {
            EXPECT_EQ(after.tables[OVDRV_TAB_BLACK_MACS], before.tables[OVDRV_TAB_BLACK_MACS]);
        }
        if (r.later & OVDRV_CFG_COMMANDS) {
            EXPECT_EQ(after.tables[OVDRV_TAB_DNS], before.tables[OVDRV_TAB_DNS]);
        }
        EXPECT_EQ(after.tables[OVDRV_TAB_IFTAB], before.tables[OVDRV_TAB_IFTAB]);
    }
}

TEST_F(CfgRequest, CountAboveCapacityIsRefusedBeforeAnyChange)
{
    // Pairs each list section with a pointer to its count member and the number of entries its
    // array holds, so one loop can spoil one count at a time. A new capacity in the record must be
    // repeated here.
    struct row {
        uint32_t section;
        uint32_t ovdrv_config_record::*count;
        uint32_t capacity;
    } const rows[] = {
        {OVDRV_CFG_INTERFACES, &ovdrv_config_record::interface_count, 32},
        {OVDRV_CFG_WHITE_MACS, &ovdrv_config_record::white_mac_count, 10},
        {OVDRV_CFG_SITES, &ovdrv_config_record::site_count, 30},
        {OVDRV_CFG_BLACK_MACS, &ovdrv_config_record::black_mac_count, 30},
        {OVDRV_CFG_COMMANDS, &ovdrv_config_record::command_count, 20},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.section);
        /* every other list valid, so that only the count can refuse it */
        auto record = new_record(OVDRV_CFG_INTERFACES | OVDRV_CFG_WHITE_MACS | OVDRV_CFG_SITES |
                                 OVDRV_CFG_BLACK_MACS | OVDRV_CFG_COMMANDS | OVDRV_CFG_HTTP_PORT);
        add_item(record.get(), "eth0", 1);
        add_mac(record->white_macs, &record->white_mac_count, 1);
        add_site(record.get(), "example.org");
        add_mac(record->black_macs, &record->black_mac_count, 2);
        add_command(record.get(), "c", 1);
        record->http_port = 81;
        // One past the end tests the exact limit. 0xFFFFFFFF tests that the check does not pass
        // through a signed comparison or an overflowing size calculation.
        for (uint32_t count : {r.capacity + 1, 0xFFFFFFFFu}) {
            (*record).*r.count = count;
            state before = snapshot();
            EXPECT_EQ(send(*record), -1) << count;
            EXPECT_TRUE(snapshot() == before);
        }
        (*record).*r.count = r.capacity; /* a full list is fine */
        // Only the first entry of the list under test was filled in, so the rest of the full list
        // is zeros; the request must accept those as well. This changes the tables, which is why
        // the snapshot is taken anew for each refused count.
        EXPECT_EQ(send(*record), 0);
    }
}

/* ---------------------------------------------------------- interfaces -- */

class CfgInterfaces : public CfgTest
{
};

TEST_F(CfgInterfaces, NamedAdaptersTakeTheItemsAndTheOthersLoseTheirGateway)
{
    struct row {
        const char *what;
        uint32_t mode;
        bool addresses;
        ovdrv_iftab_entry eth0, eth1; /* external, gateway, mask after */
    };
    // Fills only the three fields that are compared; binding and names stay zero and must not be
    // used from these entries.
    auto settings = [](uint32_t external, uint32_t gateway, uint32_t mask) {
        ovdrv_iftab_entry e;
        memset(&e, 0, sizeof e);
        e.external = external;
        e.gateway = gateway;
        e.gateway_mask = mask;
        return e;
    };
    const row rows[] = {
        {"apply with addresses", OVDRV_CONFIG_APPLY, true, settings(0, 0x0105A8C0u, 0xFFFFu),
         settings(1, 0, 0)},
        {"apply without addresses", OVDRV_CONFIG_APPLY, false, settings(0, kGw0, kMask),
         settings(1, kGw1, kMask)},
        {"reset with addresses", OVDRV_CONFIG_RESET, true, settings(1, 0, 0), settings(1, 0, 0)},
        {"reset without addresses", OVDRV_CONFIG_RESET, false, settings(1, kGw0, kMask),
         settings(1, kGw1, kMask)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Puts the adapters back to their starting values, since the previous row has changed
        // flags and cleared gateways.
        add_iface(1, "eth0", 0, 0, kGw0, kMask);
        add_iface(2, "eth1", 0, 0, kGw1, kMask);
        add_iface(3, "eth2", 0, 1, kGw2, kMask);
        auto record = new_record(OVDRV_CFG_INTERFACES | (r.addresses ? OVDRV_CFG_IF_ADDRESSES : 0));
        add_item(record.get(), "eth0", 0, 0x0105A8C0u, 0xFFFFu);
        add_item(record.get(), "eth1", 1, 0, 0);
        add_item(record.get(), "wlan9", 0, 1, 1); /* not bound: skipped */
        ASSERT_EQ(send(*record, r.mode), 0);
        ovdrv_iftab_entry e0 = iface(1), e1 = iface(2), e2 = iface(3);
        EXPECT_EQ(e0.external, r.eth0.external);
        EXPECT_EQ(e0.gateway, r.eth0.gateway);
        EXPECT_EQ(e0.gateway_mask, r.eth0.gateway_mask);
        EXPECT_EQ(e1.external, r.eth1.external);
        EXPECT_EQ(e1.gateway, r.eth1.gateway);
        EXPECT_EQ(e1.gateway_mask, r.eth1.gateway_mask);
        EXPECT_EQ(e2.external, 1u) << "an unnamed adapter keeps its flag";
        // An adapter the record does not name loses gateway and mask in each row, even when the
        // addresses bit is off.
        EXPECT_EQ(e2.gateway, 0u);
        EXPECT_EQ(e2.gateway_mask, 0u);
        // The update must carry over the fields an item does not set. The table size below shows
        // that adapters were replaced rather than added, and that wlan9 created no entry.
        EXPECT_EQ(std::string(e0.short_name), "eth0");
        EXPECT_EQ(table_entries(OVDRV_TAB_IFTAB).size(), 3u);
        EXPECT_EQ(log_texts(), std::vector<std::string>{
                                   "New adapters configuration has been successfully loaded"});
    }
}

TEST_F(CfgInterfaces, FailedItemSkipsTheClearingOfUnnamedAdapters)
{
    /* allocations of the section: work buffer, marks, then one copy per
     * named adapter */
    struct row {
        const char *what;
        // The number of allocations that succeed before the failing one. With 2, the work buffer
        // and marks succeed and eth0's copy fails; with 3, eth0 is already updated and eth1's copy
        // fails.
        long failing_allocation;
        uint32_t eth0_external;
    } const rows[] = {
        {"first item fails", 2, 0},
        {"second item fails", 3, 1},
        {"work buffer fails", 0, 0},
        {"marks fail", 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        add_iface(1, "eth0", 0, 0, kGw0, kMask);
        add_iface(2, "eth1", 0, 0, kGw1, kMask);
        add_iface(3, "eth2", 0, 0, kGw2, kMask);
        ovdrv_config_iface_item items[2];
        memset(items, 0, sizeof items);
        strcpy(items[0].name, "eth0");
        items[0].external = 1;
        strcpy(items[1].name, "eth1");
        items[1].external = 1;
        kn_alloc_fail_after(r.failing_allocation);
        EXPECT_EQ(ovdrv_config_interfaces(OVDRV_CONFIG_APPLY, items, 2, 0), -1);
        kn_alloc_fail_after(-1);
        // There is no rollback: an item applied before the failure stays applied, so eth0 is
        // external in the second row although the call returns -1.
        EXPECT_EQ(iface(1).external, r.eth0_external);
        EXPECT_EQ(iface(2).external, 0u) << "an item behind the failure was applied";
        EXPECT_EQ(iface(2).gateway, kGw1) << "the item behind the failure lost its gateway";
        EXPECT_EQ(iface(3).gateway, kGw2) << "the clearing pass ran after a failure";
        // The success text belongs to a completed section only, so a failed one must leave the log
        // empty.
        EXPECT_EQ(log_texts(), std::vector<std::string>{});
    }
}

TEST_F(CfgInterfaces, NamesAreComparedWithinTheirFields)
{
    /* an adapter whose short name fills its 34 bytes with no terminator */
    ovdrv_iftab_entry full;
    memset(&full, 0, sizeof full);
    full.binding = 9;
    memset(full.short_name, 'n', sizeof full.short_name);
    /* what lies behind the field must not count: a comparison that ran on
     * would see 36 characters here */
    memset(full.guid_name, 'n', 2);
    // The binding is the key, so putting this entry again in the loop below replaces it and resets
    // its flag.
    full.gateway = kGw0;
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &full), 0);
    }
    struct row {
        const char *what;
        std::string name; /* up to 36 bytes, no terminator when 36 */
        // The external flag shows which adapter matched: both start at 0 and the item asks for 1.
        // A match needs equal length and equal case, so neither a prefix nor an extension of a
        // name may set it.
        uint32_t binding; /* the adapter it names, 0 none */
    } const rows[] = {
        {"the same 34 characters", std::string(34, 'n'), 9},
        {"36 characters beginning with them", std::string(36, 'n'), 0},
        {"33 of them", std::string(33, 'n'), 0},
        {"exact", "eth1", 2},
        {"longer", "eth1x", 0},
        {"shorter", "eth", 0},
        {"other case", "ETH1", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        add_iface(2, "eth1", 0, 0, kGw1, kMask);
        full.external = 0;
        {
            kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
            ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &full), 0);
        }
        ovdrv_config_iface_item item;
        memset(&item, 0, sizeof item);
        // memcpy rather than strcpy, because a 36-character name fills the item's field and a
        // terminator would land behind it. The zeroed item terminates the shorter names.
        memcpy(item.name, r.name.data(), r.name.size());
        item.external = 1;
        ASSERT_EQ(ovdrv_config_interfaces(OVDRV_CONFIG_APPLY, &item, 1, 0), 0);
        EXPECT_EQ(iface(9).external, r.binding == 9 ? 1u : 0u);
        EXPECT_EQ(iface(2).external, r.binding == 2 ? 1u : 0u);
    }
}

/* -------------------------------------------------------------- lists -- */

class CfgLists : public CfgTest
{
};

TEST_F(CfgLists, MacListsAreReplacedWholeAndResetEmptiesThem)
{
    struct row {
        uint32_t section;
        uint32_t table;
        uint32_t ovdrv_config_record::*count;
        uint32_t capacity;
    };
    const row rows[] = {
        {OVDRV_CFG_WHITE_MACS, OVDRV_TAB_WHITE_MACS, &ovdrv_config_record::white_mac_count, 10},
        {OVDRV_CFG_BLACK_MACS, OVDRV_TAB_BLACK_MACS, &ovdrv_config_record::black_mac_count, 30},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.table);
        // Builds a record with n MACs whose last bytes count up from first: fill(2, 100) gives 100
        // and 101. The count is kept in a local and stored through the row's member pointer, so
        // one lambda fills either list.
        auto fill = [&](uint32_t n, uint8_t first) {
            auto record = new_record(r.section);
            uint8_t(*list)[6] =
                r.section == OVDRV_CFG_WHITE_MACS ? record->white_macs : record->black_macs;
            uint32_t count = 0;
            for (uint32_t i = 0; i < n; i++)
                add_mac(list, &count, (uint8_t)(first + i));
            (*record).*r.count = count;
            return record;
        };
        ASSERT_EQ(send(*fill(r.capacity, 1)), 0);
        EXPECT_EQ(table_entries(r.table).size(), r.capacity);
        // After a full list, two entries with last bytes from 100 up. Size 2 and the lower bound
        // on the last byte together show that nothing of the first list, which ended at 10 or 30,
        // survived.
        ASSERT_EQ(send(*fill(2, 100)), 0);
        auto entries = table_entries(r.table);
        ASSERT_EQ(entries.size(), 2u);
        for (const std::string &e : entries) {
            ovdrv_mac_entry m;
            memcpy(&m, e.data(), sizeof m);
            // Entries are compared as whole byte strings elsewhere, so stray bytes in the padding
            // would make equal MACs look different.
            EXPECT_EQ(m.pad, 0u);
            EXPECT_GE(m.mac[5], 100);
        }
        // Reset ignores the two MACs sent along; the table ends up empty instead of holding them.
        ASSERT_EQ(send(*fill(2, 50), OVDRV_CONFIG_RESET), 0);
        EXPECT_TRUE(table_entries(r.table).empty());
    }
}

TEST_F(CfgLists, SitesSplitIntoAddressesAndNames)
{
    auto record = new_record(OVDRV_CFG_SITES);
    add_site(record.get(), "10.0.0.5");
    add_site(record.get(), "10.0.0.256");
    add_site(record.get(), "0.0.0.0");
    add_site(record.get(), "portal.example.org");
    // Written directly, since all 256 bytes are to be filled. The driver must cut the name to 255
    // characters and end it with a zero.
    memset(record->sites[record->site_count++], 's', 256); /* no terminator */
    ASSERT_EQ(send(*record), 0);
    EXPECT_EQ(white_ips(), std::set<uint32_t>{0x0500000Au});
    EXPECT_EQ(names_of(OVDRV_TAB_WHITE_SITES),
              (std::set<std::string>{"10.0.0.256", "0.0.0.0", "portal.example.org",
                                     std::string(255, 's')}));
    for (const std::string &e : table_entries(OVDRV_TAB_WHITE_SITES))
        EXPECT_EQ(e.back(), '\0') << "a name fills its field";
}

TEST_F(CfgLists, CommandAddressesJoinTheSiteAddresses)
{
    // A command puts its name in the DNS table and its address in WhiteIPs, which the sites
    // section fills as well. Sites run first, so the command's address is added to theirs.
    auto record = new_record(OVDRV_CFG_SITES | OVDRV_CFG_COMMANDS);
    add_site(record.get(), "10.0.0.5");
    add_command(record.get(), "mail.example", 0x0600000A);
    ASSERT_EQ(send(*record), 0);
    EXPECT_EQ(white_ips(), (std::set<uint32_t>{0x0500000Au, 0x0600000Au}));

    auto commands = new_record(OVDRV_CFG_COMMANDS);
    add_command(commands.get(), "news.example", 0x0700000A);
    memset(commands->commands[1].name, 'c', 256); /* no terminator */
    commands->commands[1].ip = 0x0800000A;
    // The second command was written past the helper, so the count is set by hand; otherwise only
    // the first would be read.
    commands->command_count = 2;
    ASSERT_EQ(send(*commands), 0);
    EXPECT_EQ(white_ips(), (std::set<uint32_t>{0x0500000Au, 0x0600000Au, 0x0700000Au, 0x0800000Au}))
        << "the command section does not clear WhiteIPs";
    // Unlike WhiteIPs, the DNS table is replaced whole: mail.example from the first request is
    // gone.
    EXPECT_EQ(names_of(OVDRV_TAB_DNS),
              (std::set<std::string>{"news.example", std::string(255, 'c')}));

    ASSERT_EQ(send(*record, OVDRV_CONFIG_RESET), 0);
    EXPECT_TRUE(white_ips().empty());
    EXPECT_TRUE(table_entries(OVDRV_TAB_WHITE_SITES).empty());
    EXPECT_TRUE(table_entries(OVDRV_TAB_DNS).empty());
}

/* ----------------------------------------------------------- key mode -- */

class CfgKeyMode : public CfgTest
{
};

TEST_F(CfgKeyMode, ClientTablesAreEmptiedOnlyWhenTheKeyChanges)
{
    const uint32_t tables[] = {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH, OVDRV_TAB_ACCOUNTING};
    // The rows must run in this order, as each one expects the key mode the previous row left.
    // Rows 1 and 4 switch the mode and empty the tables; the others keep it, the third with an
    // unrelated bit set.
    struct row {
        uint32_t flags;
        bool emptied;
        uint32_t key_offset, key_length;
    } const rows[] = {
        {OVDRV_FLAG_BY_IP, true, 2, 1},
        {OVDRV_FLAG_BY_IP, false, 2, 1},
        {OVDRV_FLAG_BY_IP | 0x1, false, 2, 1}, /* other bits do not key */
        {0, true, 0, 2},
        {0x1, false, 0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        // Tables emptied by the previous row are filled again here. Where the clients still exist,
        // starting them again adds no entries, so the count stays at 2.
        start_session(1);
        start_session(2);
        log_texts();
        auto record = new_record(OVDRV_CFG_FLAGS);
        record->flags = r.flags;
        ASSERT_EQ(send(*record), 0);
        EXPECT_EQ(ovdrv_cfg.flags.load(), r.flags);
        for (uint32_t t : tables) {
            // Each session has an entry in all three client tables, so they must be emptied and
            // rekeyed together; entries stored under the old key could not be found under the new
            // one.
            EXPECT_EQ(table_entries(t).size(), r.emptied ? 0u : 2u) << "table " << t;
            EXPECT_EQ(ovdrv_tab_key_offset(t), r.key_offset);
            EXPECT_EQ(ovdrv_tab_key_length(t), r.key_length);
        }
        EXPECT_EQ(log_texts(), std::vector<std::string>{}) << "dropped without a text";
    }
}

} // namespace
