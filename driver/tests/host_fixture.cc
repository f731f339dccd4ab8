/*
 * host_fixture.cc - load, bind, unbind and unload of the whole driver over
 * the in-memory backend, with a registry store and control device of the
 * test's own.
 */
#include "driver/tests/host_fixture.h"

#include "driver/adapters.h"
#include "driver/binding.h"
#include "driver/log.h"
#include "driver/tables.h"
#include "driver/timer.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

/* 2026-12-18 10:00:00 UTC in 100 ns units since 1601 */
#define HOST_START_TIME 134420616000000000ull

// Runs the whole driver for each test inside a temporary directory and takes it down again with
// checks for anything left over. SetUp prepares paths, fault injection, clock and backend before
// DriverEntry, and TearDown goes the other way: finish pending work, unbind, unload, then compare
// memory with the count taken at the start. In between, describe() writes an adapter's registry
// values and adds it to the backend, and bind() does that and then binds it. The described list
// links the two halves, as TearDown unbinds from it whatever is still bound. The remaining helpers
// read the driver's tables and rings.
void HostTest::SetUp()
{
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/olvane-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    registry_dir = std::string(dir) + "/registry";
    control_path = std::string(dir) + "/control";
    setenv("KIV_REGISTRY_DIR", registry_dir.c_str(), 1);
    kn_errlog_set_path((std::string(dir) + "/events.log").c_str());
    ovdrv_set_control_path(control_path.c_str());
    // Fault injection is global to the process, so settings left by an earlier test are cleared
    // before the driver allocates anything.
    kn_alloc_fail_after(-1);
    kn_alloc_fail_all(false);
    kn_vclock_enable(HOST_START_TIME);
    ndm_reset();
    // Counted after the backend's reset and before DriverEntry, so that every block the driver
    // takes from here on must be given back by the end of TearDown.
    live_blocks_at_start = kn_alloc_live_blocks();
    ASSERT_EQ(DriverEntry(nullptr, "SYSTEM\\CurrentControlSet\\Services\\Olvane"),
              OVDRV_STATUS_SUCCESS);
    // Reached only when DriverEntry succeeded. gtest runs TearDown even after a failed SetUp, and
    // the flag then keeps it from unloading a driver that never loaded.
    loaded = true;
}

void HostTest::TearDown()
{
    kn_alloc_fail_after(-1);
    kn_alloc_fail_all(false);
    // A test may have left closes, miniport starts, requests, transfers or sends pending. They are
    // switched to immediate completion or completed here, before the unbinds.
    ndm_set_mode(NDM_CLOSE, NDM_NOW);
    ndm_set_mode(NDM_DEINIT, NDM_NOW);
    ndm_run_pending_inits();
    ndm_complete_requests();
    ndm_complete_transfers(ND_STATUS_SUCCESS);
    ndm_complete_all(ND_STATUS_SUCCESS);
    for (const test_adapter &a : described)
        if (binding(a))
            unbind(a);
    // Completes whatever the unbinds themselves have set going, before the counts below are taken.
    ndm_complete_all(ND_STATUS_SUCCESS);
    // These checks come before the unload on purpose: adapters, control device and packets must be
    // gone through unbinding alone, not because the unload swept them up.
    EXPECT_EQ(ovdrv_adapter_count(), 0u) << "adapter blocks left";
    EXPECT_FALSE(ovdrv_control_device_up()) << "control device left";
    EXPECT_EQ(ndm_upper_outstanding(), 0u) << "packets of the protocols above not completed";
    EXPECT_EQ(ndm_outstanding(), 0u) << "packets outstanding";
    if (loaded) {
        ovdebug_fini();
        ndm_unload();
    }
    ndm_reset();
    kn_vclock_disable();
    EXPECT_EQ(kn_alloc_live_blocks(), live_blocks_at_start) << "driver memory leaked";
    ovdrv_set_control_path(nullptr);
    kn_errlog_set_path(nullptr);
    std::error_code ec;
    // registry_dir is one level below the temporary directory, so its parent takes the control
    // path and event log along. With the error code argument a failed removal does not throw.
    std::filesystem::remove_all(std::filesystem::path(registry_dir).parent_path(), ec);
    unsetenv("KIV_REGISTRY_DIR");
}

// The index goes into the GUIDs in hexadecimal but into the driver instance in decimal: n = 26
// gives "{0000AD1A-...}", "{0000F01A-...}" and "\0026". Keep n within 0 to 255, as larger values
// make the GUID groups too long.
test_adapter HostTest::make_adapter(int n)
{
    test_adapter a;
    char guid[64];
    snprintf(guid, sizeof guid, "{0000AD%02X-0000-4000-8000-0000000000%02X}", n, n);
    a.guid = guid;
    snprintf(guid, sizeof guid, "{0000F0%02X-0000-4000-8000-0000000000%02X}", n, n);
    a.upper = guid;
    a.service = "E100B";
    char driver[64];
    snprintf(driver, sizeof driver, "%s\\%04d", OVDRV_NET_CLASS_GUID, n);
    a.driver = driver;
    return a;
}

// The stored length includes the terminating zero, so "E100B" is written as 6 bytes.
void HostTest::set_string(const std::string &key, const std::string &name, const std::string &value)
{
    kr_key *k = nullptr;
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, key.c_str(), &k), KR_OK) << key;
    ASSERT_EQ(kr_set_value(k, name.c_str(), KR_SZ, value.c_str(), (uint32_t)value.size() + 1),
              KR_OK);
    kr_close_key(k);
}

void HostTest::set_multi(const std::string &key, const std::string &name,
                         const std::vector<std::string> &values)
{
    std::string data;
    for (const std::string &v : values)
        data += v + '\0';
    data += '\0';
    kr_key *k = nullptr;
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, key.c_str(), &k), KR_OK) << key;
    ASSERT_EQ(kr_set_value(k, name.c_str(), KR_MULTI_SZ, data.data(), (uint32_t)data.size()),
              KR_OK);
    kr_close_key(k);
}

void HostTest::set_dword(const std::string &key, const std::string &name, uint32_t value)
{
    kr_key *k = nullptr;
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, key.c_str(), &k), KR_OK) << key;
    ASSERT_EQ(kr_set_value(k, name.c_str(), KR_DWORD, &value, 4), KR_OK);
    kr_close_key(k);
}

// Empty strings, empty lists and a zero drv_inst write nothing, which lets a test leave a value
// out. They do not delete a value that an earlier call wrote.
void HostTest::describe(const test_adapter &a)
{
    if (!a.upper.empty())
        set_string(PROTOCOL_ADAPTERS_KEY + a.guid, OVDRV_UPPER_BINDINGS, a.upper);
    // The GUID is part of the instance ID, so every adapter gets an Enum key of its own. The
    // Connection key names that ID, and the service and driver values are found under it.
    const std::string pnp = "PCI\\VEN_8086&DEV_1229\\" + a.guid;
    set_string(std::string(OVDRV_REG_NETWORK "\\") + a.guid + "\\Connection", "PnpInstanceID", pnp);
    const std::string enum_key = std::string(OVDRV_REG_ENUM "\\") + pnp;
    if (!a.service.empty())
        set_string(enum_key, "Service", a.service);
    if (!a.driver.empty())
        set_string(enum_key, "Driver", a.driver);
    if (a.drv_inst)
        set_dword(enum_key, "DrvInst", a.drv_inst);
    const std::string tcpip = std::string(OVDRV_REG_SERVICES OVDRV_REG_TCPIP_INTERFACES) + a.guid;
    if (!a.ip.empty())
        set_multi(tcpip, "IPAddress", a.ip);
    if (!a.mask.empty())
        set_multi(tcpip, "SubnetMask", a.mask);
    if (!a.dhcp_ip.empty())
        set_string(tcpip, "DhcpIPAddress", a.dhcp_ip[0]);
    if (!a.dhcp_mask.empty())
        set_string(tcpip, "DhcpSubnetMask", a.dhcp_mask[0]);
    std::string section = PROTOCOL_ADAPTERS_KEY + a.guid;
    // Only an adapter the backend accepted is listed for TearDown.
    if (ndm_add_adapter(device(a).c_str(), a.medium, section.c_str()) == 0)
        described.push_back(a);
}

// Describes the adapter again on each call, so registry values edited by hand since then are
// overwritten by those set in the structure. To bind with other values, change the structure.
nd_status HostTest::bind(const test_adapter &a)
{
    describe(a);
    return ndm_bind(device(a).c_str());
}

nd_status HostTest::unbind(const test_adapter &a)
{
    return ndm_unbind(device(a).c_str());
}

bool HostTest::iface(uint32_t binding, ovdrv_iftab_entry *out)
{
    memset(out, 0, sizeof *out);
    out->binding = binding;
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
    return ovdrv_tab_search(OVDRV_TAB_IFTAB, out, out) == 0;
}

// A name that fills the whole field is copied without a terminator and a longer one is cut; the
// memset pads a shorter one with zeros for the search.
bool HostTest::saved_iface(const char *short_name, ovdrv_ifotab_entry *out)
{
    memset(out, 0, sizeof *out);
    memcpy(out->short_name, short_name, strnlen(short_name, sizeof out->short_name));
    kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
    return ovdrv_tab_search(OVDRV_TAB_IFOTAB, out, out) == 0;
}

// Reading takes the records out of the ring, so a second call returns only what was logged since.
// Records lie back to back at any offset, hence the memcpy of the head. A size below the smallest
// record ends the walk, as a size of 0 would otherwise never advance it.
std::vector<std::string> HostTest::log_texts()
{
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    EXPECT_EQ(ovlog_ioctl(out.data(), (uint32_t)out.size(), &n), 0);
    std::vector<std::string> texts;
    for (uint32_t at = 0; at + sizeof(ovdrv_log_record) <= n;) {
        ovdrv_log_record head;
        memcpy(&head, out.data() + at, sizeof head);
        if (head.size < OVDRV_LOG_RECORD_SIZE(0) || at + head.size > n)
            break;
        texts.emplace_back(reinterpret_cast<char *>(out.data()) + at + sizeof head);
        at += head.size;
    }
    return texts;
}

// The mask travels with a read request and takes effect only when that read opens the ring; a
// second call keeps the first mask.
void HostTest::debug_on(uint32_t mask)
{
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, mask, {0, 0}};
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    ASSERT_EQ(ovdebug_ioctl(&r, out.data(), (uint32_t)out.size(), &n), 0);
}

// The mask of 0 is ignored while a ring is open. Call debug_on first, or this read opens the ring
// itself with nothing enabled.
std::string HostTest::debug_text()
{
    ovdrv_debug_request r = {OVDRV_DEBUG_READ, 0, {0, 0}};
    std::vector<uint8_t> out(OVDRV_RING_SIZE);
    uint32_t n = 0;
    EXPECT_EQ(ovdebug_ioctl(&r, out.data(), (uint32_t)out.size(), &n), 0);
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

std::vector<ndm_record> HostTest::records(ndm_kind kind)
{
    std::vector<ndm_record> out;
    for (ndm_record &r : ndm_records())
        if (r.kind == kind)
            out.push_back(std::move(r));
    return out;
}

void HostTest::tick(unsigned n)
{
    // Widened before the multiplication so that a large tick count does not overflow 32 bits. The
    // clock moves in one advance, not tick by tick.
    kn_vclock_advance((uint64_t)n * OVDRV_TICK_100NS);
}
