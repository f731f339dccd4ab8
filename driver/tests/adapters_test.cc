/*
 * adapters_test.cc - discovery of bound adapters: short names from the
 * registry, addresses from the TCP/IP values and from address
 * notifications, the MAC from an address query, and the settings an
 * adapter keeps across an unbind and a new bind.
 */
#include "driver/adapters.h"
#include "driver/binding.h"
#include "driver/stages.h"
#include "driver/tables.h"
#include "driver/tests/frames.h"
#include "driver/tests/host_fixture.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/tdi/tdi.h"

#include <cstring>

namespace
{

using frames::nip;

// Fixture for adapters described in test_adapter values, bound through HostTest and judged from
// outside: by the Iftab entry found under their binding, by the log, and by the settings saved at
// the unbind.
class AdapterTest : public HostTest
{
  protected:
    /* The adapter's Iftab entry after a bind; false when it has none. */
    bool bound_entry(const test_adapter &a, ovdrv_iftab_entry *e)
    {
        // A failed bind is reported but does not stop the helper, so a case without a short name
        // can expect both a successful bind and a false result here.
        EXPECT_EQ(bind(a), ND_STATUS_SUCCESS) << "the bind never depends on discovery";
        return iface(binding(a), e);
    }

    // Compares the whole text, so a record for E100B12 does not pass for one about E100B1.
    bool detected(const std::string &name)
    {
        for (const std::string &t : log_texts())
            if (t == "New adapter detected: " + name)
                return true;
        return false;
    }

    // A notification carries no binding. It names its adapter by device name, the prefix followed
    // by the GUID, and the driver has to find the entry from that. With add false it reports a
    // deletion.
    void notify(const test_adapter &a, const char *ip, bool add)
    {
        tdi_address address;
        tdi_make_ip_address(&address, nip(ip));
        tdi_deliver(&address, (std::string(TDI_DEVICE_PREFIX) + a.guid).c_str(), add);
    }
};

struct name_case {
    const char *what;
    const char *service;
    const char *driver; /* nullptr: none */
    // 0 in the rows that take the number from Driver or have no number at all.
    uint32_t drv_inst;
    const char *expected; /* nullptr: no short name */
};

TEST_F(AdapterTest, ShortNameIsTheServiceAndTheInstanceNumber)
{
    const std::string net = OVDRV_NET_CLASS_GUID;
    // These strings are named locals because the table below keeps only their c_str() pointers,
    // which must stay valid until the loop ends.
    const std::string d7 = net + "\\0007", d12 = net + "\\0012", d0 = net + "\\0000",
                      d10 = net + "\\0010", other = "{00000000-1111-2222-3333-444444444444}\\0001",
                      shortd = net + "\\01";
    // The digits after the class GUID are read as a number and appended without a separator: 0012
    // gives E100B12, 0000 gives E100B0, and DrvInst 5 turns RTL8139 into RTL81395. Two digits
    // instead of four, or another class GUID, give no name at all.
    const name_case cases[] = {
        {"instance 0007", "E100B", d7.c_str(), 0, "E100B7"},
        {"instance 0012", "E100B", d12.c_str(), 0, "E100B12"},
        {"instance 0000", "E100B", d0.c_str(), 0, "E100B0"},
        {"instance 0010", "E100B", d10.c_str(), 0, "E100B10"},
        {"DrvInst instead of Driver", "RTL8139", nullptr, 5, "RTL81395"},
        {"neither Driver nor DrvInst", "E100B", nullptr, 0, nullptr},
        {"Driver of another class", "E100B", other.c_str(), 0, nullptr},
        {"Driver too short", "E100B", shortd.c_str(), 0, nullptr},
        {"no Service", "", d7.c_str(), 0, nullptr},
    };
    int n = 1;
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        test_adapter a = make_adapter(n++);
        a.service = c.service;
        // A std::string must not be built from a null pointer, so a row without Driver is mapped
        // to an empty string.
        a.driver = c.driver ? c.driver : "";
        a.drv_inst = c.drv_inst;
        ovdrv_iftab_entry e;
        bool has = bound_entry(a, &e);
        // Compared before the entry is read, as e holds nothing useful when the lookup fails.
        EXPECT_EQ(has, c.expected != nullptr);
        if (has) {
            EXPECT_STREQ(e.short_name, c.expected);
            EXPECT_EQ(std::string(e.guid_name), a.guid);
            EXPECT_EQ(e.external, 1u) << "a new adapter faces the Internet";
            EXPECT_TRUE(detected(c.expected));
        }
        // The unbind has to succeed for adapters that never got an entry too.
        ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    }
}

// Registers the adapter by hand, so that the protocol's section exists without the Connection key.
// Such an adapter still binds; it only stays out of the Iftab.
TEST_F(AdapterTest, AdapterWithoutConnectionKeyGetsNoEntry)
{
    test_adapter a = make_adapter(1);
    a.guid = "{0000AD99-0000-4000-8000-000000000099}";
    /* only the protocol's section: no Connection key */
    set_string(PROTOCOL_ADAPTERS_KEY + a.guid, OVDRV_UPPER_BINDINGS, a.upper);
    // The same path holds the upper binding written above and is handed over as the adapter's
    // section, so the two must agree.
    std::string section = PROTOCOL_ADAPTERS_KEY + a.guid;
    ASSERT_EQ(ndm_add_adapter(device(a).c_str(), ND_MEDIUM_802_3, section.c_str()), 0);
    described.push_back(a);
    ASSERT_EQ(ndm_bind(device(a).c_str()), ND_STATUS_SUCCESS);
    ovdrv_iftab_entry e;
    EXPECT_FALSE(iface(binding(a), &e));
    // A detected adapter would have added a second record.
    EXPECT_TRUE(log_texts().size() == 1) << "only the load's record";
}

// The WAN binding has no instance number to append: its name serves as short name and GUID name
// alike. The address given here would show up in the entry if the TCP/IP values were read.
TEST_F(AdapterTest, WanBindingIsNamedByItselfAndReadsNothing)
{
    test_adapter a;
    a.guid = "NDISWANIP";
    a.upper = "{0000F0AA-0000-4000-8000-0000000000AA}";
    a.medium = ND_MEDIUM_WAN;
    a.ip = {"10.9.9.9"}; /* never read for the WAN binding */
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    EXPECT_STREQ(e.short_name, "NDISWANIP");
    EXPECT_STREQ(e.guid_name, "NDISWANIP");
    EXPECT_EQ(e.ip, 0u);
    // The address handler's handle is not part of the Iftab entry, so the test reaches for the
    // block behind the binding.
    ov_adapter *block = static_cast<ov_adapter *>(ndm_binding_context(binding(a)));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->tdi, 0u) << "the WAN binding registers no address handlers";
}

// The full name would be 40 letters and the instance number 1. The cut to 33 characters drops the
// number as well.
TEST_F(AdapterTest, LongShortNameIsCutToTheTablesField)
{
    test_adapter a = make_adapter(1);
    a.service = std::string(40, 'S');
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    EXPECT_EQ(std::string(e.short_name), std::string(33, 'S'));
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    ovdrv_ifotab_entry saved;
    // The unbind saves the settings under the cut name, so a lookup must use the same 33
    // characters.
    EXPECT_TRUE(saved_iface(std::string(33, 'S').c_str(), &saved));
}

// Addresses and masks are parallel lists: the mask at an index belongs to the address at that
// index.
struct address_case {
    const char *what;
    std::vector<std::string> ip, mask, dhcp_ip, dhcp_mask;
    const char *expected_ip;
    const char *expected_mask;
};

TEST_F(AdapterTest, AddressesComeFromTheTcpipValuesDhcpLast)
{
    const address_case cases[] = {
        {"static", {"10.0.0.1"}, {"255.0.0.0"}, {}, {}, "10.0.0.1", "255.0.0.0"},
        {"DHCP over an empty static",
         {"0.0.0.0"},
         {"0.0.0.0"},
         {"192.168.1.5"},
         {"255.255.255.0"},
         "192.168.1.5",
         "255.255.255.0"},
        {"last of several",
         {"10.0.0.1", "10.0.0.2"},
         {"255.0.0.0", "255.255.0.0"},
         {},
         {},
         "10.0.0.2",
         "255.255.0.0"},
        {"none", {}, {}, {}, {}, "0.0.0.0", "0.0.0.0"},
        {"too long to be an address", {std::string(40, '1')}, {}, {}, {}, "0.0.0.0", "0.0.0.0"},
    };
    int n = 1;
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.what);
        test_adapter a = make_adapter(n++);
        a.ip = c.ip;
        a.mask = c.mask;
        a.dhcp_ip = c.dhcp_ip;
        a.dhcp_mask = c.dhcp_mask;
        ovdrv_iftab_entry e;
        ASSERT_TRUE(bound_entry(a, &e));
        EXPECT_EQ(e.ip, nip(c.expected_ip));
        // Checked apart from the address, as a mask taken from the wrong index would otherwise go
        // unseen.
        EXPECT_EQ(e.netmask, nip(c.expected_mask));
        ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    }
}

TEST_F(AdapterTest, InetAddrStringToIntReadsLeniently)
{
    // Missing groups leave the high bytes zero, so 1.2.3 becomes 0.1.2.3. A group keeps only its
    // low byte: 300 - 256 = 44. Text after the fourth group is ignored.
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},        {"1.2.3", "0.1.2.3"},
        {"300.1.1.1", "44.1.1.1"},       {"", "0.0.0.0"},
        {"192.168.1.5 ", "192.168.1.5"}, {"1.2.3.4.5", "1.2.3.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(InetAddrStringToInt(c.text), nip(c.expected));
    }
}

TEST_F(AdapterTest, NotificationsSetAndClearTheAddress)
{
    test_adapter a = make_adapter(1);
    // The adapter has a mask but no address. The notification brings only the address, so the
    // netmask expected below has to come from the registry.
    a.mask = {"255.255.255.0"};
    test_adapter b = make_adapter(2);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    ASSERT_TRUE(bound_entry(b, &e));
    notify(a, "10.0.1.1", true);
    ASSERT_TRUE(iface(binding(a), &e));
    EXPECT_EQ(e.ip, nip("10.0.1.1"));
    EXPECT_EQ(e.netmask, nip("255.255.255.0"));
    ASSERT_TRUE(iface(binding(b), &e));
    EXPECT_EQ(e.ip, 0u) << "another adapter's address";

    notify(a, "10.0.1.2", false);
    ASSERT_TRUE(iface(binding(a), &e));
    EXPECT_EQ(e.ip, 0u) << "a deletion clears the entry whatever address it names";
    EXPECT_EQ(e.netmask, 0u);
}

TEST_F(AdapterTest, NotificationsThatNameNoAdapterChangeNothing)
{
    test_adapter a = make_adapter(1);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    // One address is delivered four times, each time with a single thing wrong, so that each check
    // has to reject it by itself.
    tdi_address address;
    tdi_make_ip_address(&address, nip("10.0.1.1"));
    tdi_deliver(&address, TDI_DEVICE_PREFIX, true); /* nothing after the prefix */
    tdi_deliver(&address, "\\Device\\Other_{X}", true);
    address.type = 23; /* not IP */
    tdi_deliver(&address, (std::string(TDI_DEVICE_PREFIX) + a.guid).c_str(), true);
    // The type is put back first, so that the last delivery can fail only on its length.
    address.type = TDI_ADDRESS_TYPE_IP;
    address.length = 2; /* too short to hold an address */
    tdi_deliver(&address, (std::string(TDI_DEVICE_PREFIX) + a.guid).c_str(), true);
    ASSERT_TRUE(iface(binding(a), &e));
    EXPECT_EQ(e.ip, 0u);
}

// Walks the Iftab instead of looking up a binding, which also catches an entry that the late
// notification might have created under another number.
TEST_F(AdapterTest, UnboundAdapterHearsNoMoreNotifications)
{
    test_adapter a = make_adapter(1);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    notify(a, "10.0.1.1", true);
    uint32_t count = 0, words = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    // Held over the walk, as the cursor needs a table that does not change under it.
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    ovdrv_tab_iterate(OVDRV_TAB_IFTAB, &cursor, &e, 1, &count, &words);
    EXPECT_EQ(count, 0u);
}

// The binding number changes with each bind, so the short name E100B1 is what ties the saved
// settings to the returning adapter. The ARP record follows from the old number to the new one.
TEST_F(AdapterTest, RebindGetsBackTheSettingsAndArpEntriesOfTheShortName)
{
    test_adapter a = make_adapter(1);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    uint32_t old = binding(a);
    // The opposite of a new adapter's default of 1, so a restored value cannot be mistaken for a
    // fresh one.
    e.external = 0;
    e.gateway = nip("10.0.1.1");
    e.gateway_mask = nip("255.255.255.0");
    ovdrv_arproxy_entry r;
    memset(&r, 0, sizeof r);
    r.ip = nip("10.0.1.20");
    r.binding = old;
    r.expiry = 100000;
    r.enabled = 1;
    {
        // Each table lock is released at the end of its block, before the unbind works on the same
        // tables.
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e), 0);
    }
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_ARPROXY, &r), 0);
    }
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    ovdrv_ifotab_entry saved;
    ASSERT_TRUE(saved_iface("E100B1", &saved));
    EXPECT_EQ(saved.external, 0u);

    // The adapter is still described, so only the bind itself is repeated.
    ASSERT_EQ(ndm_bind(device(a).c_str()), ND_STATUS_SUCCESS);
    // With the same number again, the check of the moved ARP record would prove nothing.
    ASSERT_NE(binding(a), old);
    ASSERT_TRUE(iface(binding(a), &e));
    EXPECT_EQ(e.external, 0u);
    EXPECT_EQ(e.gateway, nip("10.0.1.1"));
    EXPECT_EQ(e.gateway_mask, nip("255.255.255.0"));
    EXPECT_FALSE(saved_iface("E100B1", &saved)) << "the saved settings are taken back";
    {
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_ARPROXY));
        // r is key and result at once: its address finds the record, and the search then
        // overwrites the old binding in it.
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_ARPROXY, &r, &r), 0);
    }
    EXPECT_EQ(r.binding, binding(a));
    EXPECT_EQ(r.enabled, 1u);
}

TEST_F(AdapterTest, AddressQueryFromAboveStoresTheMac)
{
    test_adapter a = make_adapter(1);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(bound_entry(a, &e));
    const std::vector<uint8_t> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ndm_set_answer(ND_OID_802_3_CURRENT_ADDRESS, mac);
    ndm_upper_request q;
    q.oid = ND_OID_802_3_CURRENT_ADDRESS;
    q.buffer.resize(6);
    // The query reports pending even though it is complete when the call returns, so the outcome
    // has to be read from q.status.
    EXPECT_EQ(ndm_query(miniport(a), &q), ND_STATUS_PENDING);
    EXPECT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
    EXPECT_EQ(q.buffer, mac);
    // The MAC arrives with the query's completion, after the bind, so the entry is fetched again.
    ASSERT_TRUE(iface(binding(a), &e));
    EXPECT_EQ(0, memcmp(e.mac, mac.data(), 6));
}

// Calls the driver's functions directly, as a real bind would not let the test choose this order.
// The MAC reported for a binding without an entry must be held until the entry is added.
TEST_F(AdapterTest, MacStoredBeforeTheEntryIsKeptByTheBind)
{
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const uint32_t binding = 0x4242;
    ASSERT_EQ(OvMacCallback(binding, mac), OVDRV_STATUS_SUCCESS);
    // Adding the entry with a zero MAC must not wipe out the one already reported.
    const uint8_t none[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(ov_add_adapter(binding, 0, 0, none, "E100B9", "{G}"), 0);
    ovdrv_iftab_entry e;
    ASSERT_TRUE(iface(binding, &e));
    EXPECT_EQ(0, memcmp(e.mac, mac, 6));
    EXPECT_STREQ(e.short_name, "E100B9");
    EXPECT_EQ(ov_remove_adapter(binding), 0);
    EXPECT_EQ(ov_remove_adapter(binding), -1) << "a binding removed twice";
}

TEST_F(AdapterTest, TdiDeregisterOfNoHandleFails)
{
    // 0 is what an adapter block holds when no handlers were registered, as for the WAN binding.
    EXPECT_EQ(OvTdiDeregister(0), OVDRV_STATUS_UNSUCCESSFUL);
}

} // namespace
