/*
 * host_fixture.h - the whole driver loaded over the in-memory backend.
 *
 * Each test gets a registry store of its own (a temporary directory) and a
 * control-device path of its own, loads the driver with DriverEntry on the
 * virtual clock, and binds lower adapters that it describes in the
 * registry as an installer would: the protocol's UpperBindings, the
 * adapter's connection, service and instance, its TCP/IP values.
 *
 * Tear-down unbinds what is still bound, unloads the driver and checks
 * that nothing was left: no block of driver memory, no packet of the
 * protocols above, no packet outstanding anywhere, no adapter block, no
 * control device.
 */
#ifndef DRIVER_TESTS_HOST_FIXTURE_H
#define DRIVER_TESTS_HOST_FIXTURE_H

#include "driver/ovdrv.h"
#include "platform/ndis/ndis_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

/* How the registry describes one lower adapter. */
struct test_adapter {
    std::string guid;      /* "{...}": the device is \DEVICE\ + guid */
    std::string upper;     /* UpperBindings: the virtual miniport's instance */
    std::string service;   /* the adapter's driver service, "" for none */
    std::string driver;    /* the Driver value, "" for none */
    uint32_t drv_inst = 0; /* the DrvInst value, 0 for none */
    std::vector<std::string> ip, mask, dhcp_ip, dhcp_mask; /* TCP/IP values */
    nd_medium medium = ND_MEDIUM_802_3;
};

class HostTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    /* An adapter named E100B<n> with the given index: guid, upper binding,
     * service E100B and instance n. */
    static test_adapter make_adapter(int n);
    /* Writes the adapter's registry values and adds it to the backend. */
    void describe(const test_adapter &a);
    /* describe, then bind; returns the bind's status. */
    nd_status bind(const test_adapter &a);
    nd_status unbind(const test_adapter &a);
    std::string device(const test_adapter &a) const { return "\\DEVICE\\" + a.guid; }
    nd_handle binding(const test_adapter &a) const { return ndm_binding(device(a).c_str()); }
    nd_handle miniport(const test_adapter &a) const { return ndm_miniport(device(a).c_str()); }

    /* Registry helpers (paths below the machine root). */
    void set_string(const std::string &key, const std::string &name, const std::string &value);
    void set_multi(const std::string &key, const std::string &name,
                   const std::vector<std::string> &values);
    void set_dword(const std::string &key, const std::string &name, uint32_t value);

    /* The Iftab entry of a binding; false when there is none. */
    bool iface(uint32_t binding, ovdrv_iftab_entry *out);
    bool saved_iface(const char *short_name, ovdrv_ifotab_entry *out);
    std::vector<std::string> log_texts();
    /* Opens a debug ring with the mask; debug_text drains it. */
    void debug_on(uint32_t mask);
    std::string debug_text();
    /* Records of one kind since the last ndm_clear. */
    static std::vector<ndm_record> records(ndm_kind kind);
    void tick(unsigned n = 1);

    std::string registry_dir;
    std::string control_path;
    std::vector<test_adapter> described;
    size_t live_blocks_at_start = 0;
    bool loaded = false;
};

#define PROTOCOL_ADAPTERS_KEY "SYSTEM\\CurrentControlSet\\Services\\Olvane\\Parameters\\Adapters\\"

#endif
