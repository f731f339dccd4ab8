/* The gate of a driver whose interfaces' roles are not known yet: a
 * freshly loaded driver forwards nothing it received, whatever the stages
 * would make of it, until a configuration applies the roles or an adapter
 * comes back with its client-side role. */
#include "driver/adapters.h"
#include "driver/configreq.h"
#include "driver/gate.h"
#include "driver/log.h"
#include "driver/ovdrv.h"
#include "driver/pipeline.h"
#include "driver/tables.h"
#include "driver/tests/driver_fixture.h"
#include "driver/tests/frames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using frames::bytes;
using frames::ip;
using frames::nip;

// Puts hand-built frames through frame preparation and the filter, and checks the verdict (0
// passes, -1 drops) together with the change in ovdrv_gate_drops(). The counter is what tells a
// drop at the gate from a drop by a later stage, since both give -1. The tests begin with the same
// two external interfaces, then leave the roles alone, apply them by configuration, or bring an
// adapter back with a changed saved role. Interface and adapter addresses are given in network
// order with nip(), while the IPv4 frame builders take host order from ip().
const frames::mac kClient = {{0x02, 0, 0, 0, 0, 0x01}};
const frames::mac kGatewayMac = {{0x02, 0, 0, 0, 0, 0x02}};
const frames::mac kBroadcast = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const uint32_t kLan = 1, kWan = 2;

class Gate : public DriverTest
{
  protected:
    /* A freshly loaded driver's interfaces: every one external, as the
     * binding leaves them until the service configures the roles. */
    void fresh()
    {
        // Both interfaces start with external set to 1, so at this point nothing tells the client
        // side from the Internet side.
        add_iface(kLan, "lan0", nip("10.0.0.1"), 1);
        set_netmask(kLan, nip("255.255.255.0"));
        add_iface(kWan, "wan0", nip("198.51.100.1"), 1);
        set_netmask(kWan, nip("255.255.255.0"));
    }
    // Changes one field of an interface's entry by reading the whole entry, setting the mask and
    // putting it back, all under one hold of the table lock so that no other change falls in
    // between. The entry must exist already, so add_iface has to come first. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void set_netmask(uint32_t binding, uint32_t mask)
    {
        ovdrv_iftab_entry e;
        memset(&e, 0, sizeof e);
        e.binding = binding;
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFTAB));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_IFTAB, &e, &e), 0);
        e.netmask = mask;
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFTAB, &e), 0);
    }
    // Takes the frame by value because the driver gets a writable pointer to its bytes; the
    // caller's frame stays as built and can be sent again. The context filled by
    // ovdrv_prepare_frame points the filter at the frame, so the two calls belong together in this
    // order. Only an outbound packet gets a target binding.
    int filter(uint32_t direction, uint32_t binding, bytes frame)
    {
        ovdrv_packet_context ctx;
        int bypass = 0;
        EXPECT_EQ(ovdrv_prepare_frame(frame.data(), (uint32_t)frame.size(), &ctx, &bypass),
                  ND_STATUS_SUCCESS);
        uint32_t target = binding;
        return ovdrv_filter(direction, binding, direction == OVDRV_OUTBOUND ? &target : nullptr,
                            &ctx);
    }
};

TEST_F(Gate, UntilTheRolesAreKnownOnlyWhatIsAddressedToTheGatewayPasses)
{
    struct row {
        const char *what;
        uint32_t direction;
        uint32_t binding;
        bytes frame;
        int result;
    } const rows[] = {
        {"a client's connection to the Internet", OVDRV_INBOUND, kLan,
         frames::eth_tcp(kGatewayMac, kClient, ip("10.0.0.5"), ip("192.0.2.1"), 40000, 443,
                         FRAMES_TCP_SYN),
         -1},
        {"a client's web connection (no portal yet)", OVDRV_INBOUND, kLan,
         frames::eth_tcp(kGatewayMac, kClient, ip("10.0.0.5"), ip("192.0.2.1"), 40000, 80,
                         FRAMES_TCP_SYN),
         -1},
        {"a client with an address of its own choosing", OVDRV_INBOUND, kLan,
         frames::eth_udp(kGatewayMac, kClient, ip("10.9.9.9"), ip("192.0.2.1"), 4000, 4000), -1},
        {"from the Internet to a client", OVDRV_INBOUND, kWan,
         frames::eth_tcp(kGatewayMac, kClient, ip("192.0.2.1"), ip("10.0.0.5"), 443, 40000,
                         FRAMES_TCP_ACK),
         -1},
        {"to the interface's own address", OVDRV_INBOUND, kLan,
         frames::eth_tcp(kGatewayMac, kClient, ip("10.0.0.5"), ip("10.0.0.1"), 40000, 80,
                         FRAMES_TCP_SYN),
         0},
        {"a reply to the gateway's own connection", OVDRV_INBOUND, kWan,
         frames::eth_tcp(kGatewayMac, kClient, ip("192.0.2.1"), ip("198.51.100.1"), 443, 40000,
                         FRAMES_TCP_ACK),
         0},
        {"DHCP to the limited broadcast", OVDRV_INBOUND, kLan,
         frames::eth_udp(kBroadcast, kClient, 0, ip("255.255.255.255"), 68, 67), 0},
        {"to the interface's broadcast", OVDRV_INBOUND, kLan,
         frames::eth_udp(kBroadcast, kClient, ip("10.0.0.5"), ip("10.0.0.255"), 137, 137), 0},
        {"to a multicast group", OVDRV_INBOUND, kLan,
         frames::eth_udp(kBroadcast, kClient, ip("10.0.0.5"), ip("224.0.0.251"), 5353, 5353), 0},
        {"ARP", OVDRV_INBOUND, kLan,
         frames::eth(kBroadcast, kClient, 0x0806,
                     frames::arp(1, kClient, nip("10.0.0.5"), {{0}}, nip("10.0.0.1"))),
         0},
        {"the gateway's own packet out", OVDRV_OUTBOUND, kWan,
         frames::eth_tcp(kClient, kGatewayMac, ip("198.51.100.1"), ip("192.0.2.1"), 40000, 443,
                         FRAMES_TCP_SYN),
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Restarts the driver by hand so that no row sees state left by the one before. The calls
        // stay balanced: gtest has already run SetUp once and will run TearDown once after the
        // last row.
        TearDown();
        SetUp();
        fresh();
        const uint32_t before = ovdrv_gate_drops();
        EXPECT_EQ(filter(r.direction, r.binding, r.frame), r.result);
        // A refused frame must count exactly one gate drop and a passed one none, which proves
        // that the gate itself gave the verdict.
        EXPECT_EQ(ovdrv_gate_drops() - before, r.result == 0 ? 0u : 1u);
    }
}

/* Once the service applied the roles the stages judge as the rules say:
 * the client without a session is blocked or redirected, the Internet's
 * peers on the external side pass. */
TEST_F(Gate, TheRolesConfiguredOpenItToTheStagesJudgement)
{
    fresh();
    const bytes to_internet = frames::eth_tcp(kGatewayMac, kClient, ip("10.0.0.5"), ip("192.0.2.1"),
                                              40000, 5000, FRAMES_TCP_SYN);
    const bytes from_internet = frames::eth_tcp(kGatewayMac, kClient, ip("192.0.2.1"),
                                                ip("198.51.100.7"), 443, 40000, FRAMES_TCP_ACK);
    EXPECT_EQ(filter(OVDRV_INBOUND, kWan, from_internet), -1);

    ovdrv_config_iface_item items[2];
    memset(items, 0, sizeof items);
    strcpy(items[0].name, "lan0");
    items[0].external = 0;
    items[0].gateway = nip("10.0.0.1");
    items[0].gateway_mask = nip("255.255.255.0");
    strcpy(items[1].name, "wan0");
    items[1].external = 1;
    ASSERT_EQ(ovdrv_config_interfaces(OVDRV_CONFIG_APPLY, items, 2, 1), 0);
    EXPECT_TRUE(ovdrv_gate_open());

    const uint32_t before = ovdrv_gate_drops();
    // Opened before the frame is sent, so that the firewall's message about it is there to be
    // read.
    debug_on(OVDRV_DBG_PACKET);
    EXPECT_EQ(filter(OVDRV_INBOUND, kLan, to_internet), -1);
    EXPECT_NE(debug_text().find("dropped by firewall"), std::string::npos)
        << "the client without a session is the firewall's to block";
    EXPECT_EQ(filter(OVDRV_INBOUND, kWan, from_internet), 0) << "a peer outside passes";
    // The client's frame was dropped, yet the gate's count has not moved: the drop came from a
    // stage behind the open gate.
    EXPECT_EQ(ovdrv_gate_drops(), before);
}

/* A reset (every adapter external, as at a stop of the old kind) does not
 * open it; an adapter bound again with the client-side role it had, as
 * the driver host's kept state gives it back, does. */
TEST_F(Gate, AnAdapterBackWithItsClientSideRoleOpensIt)
{
    fresh();
    ovdrv_config_iface_item item;
    memset(&item, 0, sizeof item);
    strcpy(item.name, "lan0");
    ASSERT_EQ(ovdrv_config_interfaces(OVDRV_CONFIG_RESET, &item, 1, 1), 0);
    EXPECT_FALSE(ovdrv_gate_open());

    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x09};
    const uint32_t kAgain = 7;
    // Add, remove and add again takes the adapter through the saved state once while its role is
    // still external. This is the control case for the step below, where only the saved role
    // differs.
    ASSERT_EQ(ov_add_adapter(kAgain, nip("10.1.0.1"), nip("255.255.255.0"), mac, "lan9", "{G}"), 0);
    ASSERT_EQ(ov_remove_adapter(kAgain), 0);
    ASSERT_EQ(ov_add_adapter(kAgain, nip("10.1.0.1"), nip("255.255.255.0"), mac, "lan9", "{G}"), 0);
    EXPECT_FALSE(ovdrv_gate_open()) << "an external adapter bound again says nothing of roles";

    ASSERT_EQ(ov_remove_adapter(kAgain), 0);
    ovdrv_ifotab_entry saved;
    memset(&saved, 0, sizeof saved);
    strcpy(saved.short_name, "lan9");
    {
        // The saved entry is found by its short name and edited while the adapter is unbound,
        // because the next ov_add_adapter is what takes the role from it. The inner block releases
        // the table lock before that call.
        kn_lock_guard g(ovdrv_tab_lock(OVDRV_TAB_IFOTAB));
        ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_IFOTAB, &saved, &saved), 0);
        saved.external = 0;
        ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_IFOTAB, &saved), 0);
    }
    ASSERT_EQ(ov_add_adapter(kAgain, nip("10.1.0.1"), nip("255.255.255.0"), mac, "lan9", "{G}"), 0);
    EXPECT_TRUE(ovdrv_gate_open());
    ov_remove_adapter(kAgain);
}

} // namespace
