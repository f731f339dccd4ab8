/*
 * driverlink_test.cc - the configuration the service keeps for a driver
 * host that comes back without it: what the driver made of each request
 * is kept (lists replaced, values set, an adapter's gateway cleared by a
 * request that leaves it out, a reset's lists empty), and a driver whose
 * tick count went back (a fresh host) gets it again, while a driver that
 * went on counting is left alone.
 */
#include "common/driverctl.h"
#include "service/tests/request_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{

class DriverLink : public ServiceRequests
{
  protected:
    void SetUp() override
    {
        ServiceRequests::SetUp();
        ForgetDriverConfig();
        SetDriverConfigObserver(NoteDriverConfig);
    }
    void TearDown() override
    {
        SetDriverConfigObserver(nullptr);
        ForgetDriverConfig();
        ServiceRequests::TearDown();
    }
    static int Send(uint32_t mode, ovdrv_config_record *r)
    {
        ovdrv_ctl_request head = {mode, 0};
        uint32_t length = sizeof *r;
        return DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, r, &length);
    }
    ovdrv_iftab_entry Lan()
    {
        for (const ovdrv_iftab_entry &e : Table<ovdrv_iftab_entry>(OVDRV_TAB_IFTAB))
            if (strcmp(e.short_name, "lan0") == 0)
                return e;
        ADD_FAILURE() << "no lan0";
        return {};
    }
    int Configs() { return sentCodes[OVDRV_CTL_CONFIG]; }
};

ovdrv_config_record *Record()
{
    return (ovdrv_config_record *)calloc(1, sizeof(ovdrv_config_record));
}

/* A start-up's record: lan0 internal behind 10.0.0.254, the lists, ports. */
void StartUp(ovdrv_config_record *r)
{
    r->sections = OVDRV_CFG_INTERFACES | OVDRV_CFG_IF_ADDRESSES | OVDRV_CFG_WHITE_MACS |
                  OVDRV_CFG_BLACK_MACS | OVDRV_CFG_HTTP_PORT | OVDRV_CFG_IDLE_TIMEOUT;
    r->interface_count = 2;
    strcpy(r->interfaces[0].name, "lan0");
    r->interfaces[0].external = 0;
    r->interfaces[0].gateway = NetIp("10.0.0.254");
    r->interfaces[0].gateway_mask = NetIp("255.255.255.0");
    strcpy(r->interfaces[1].name, "wan0");
    r->interfaces[1].external = 1;
    r->white_mac_count = 1;
    memcpy(r->white_macs[0], MacBytes(1).data(), 6);
    r->black_mac_count = 1;
    memcpy(r->black_macs[0], MacBytes(2).data(), 6);
    r->http_port = 8080;
    r->idle_timeout = 900;
}

TEST_F(DriverLink, KeepsWhatTheDriverMadeOfEachRequest)
{
    ovdrv_config_record *r = Record(), *held = Record();
    EXPECT_EQ(HeldDriverConfig(held), -1);
    StartUp(r);
    ASSERT_EQ(Send(OVDRV_CONFIG_APPLY, r), 0);
    /* the server's new lists and values, then a request naming wan0 alone */
    memset(r, 0, sizeof *r);
    r->sections = OVDRV_CFG_WHITE_MACS | OVDRV_CFG_IDLE_TIMEOUT;
    r->white_mac_count = 2;
    memcpy(r->white_macs[0], MacBytes(3).data(), 6);
    memcpy(r->white_macs[1], MacBytes(4).data(), 6);
    r->idle_timeout = 60;
    ASSERT_EQ(Send(OVDRV_CONFIG_APPLY, r), 0);
    ASSERT_EQ(HeldDriverConfig(held), 0);
    EXPECT_EQ(held->white_mac_count, 2u);
    EXPECT_EQ(memcmp(held->white_macs[1], MacBytes(4).data(), 6), 0);
    EXPECT_EQ(held->black_mac_count, 1u);
    EXPECT_EQ(held->idle_timeout, 60u);
    EXPECT_EQ(held->http_port, 8080u);
    ASSERT_EQ(held->interface_count, 2u);
    EXPECT_EQ(held->interfaces[0].gateway, NetIp("10.0.0.254"));

    memset(r, 0, sizeof *r);
    r->sections = OVDRV_CFG_INTERFACES;
    r->interface_count = 1;
    strcpy(r->interfaces[0].name, "wan0");
    r->interfaces[0].external = 1;
    ASSERT_EQ(Send(OVDRV_CONFIG_APPLY, r), 0);
    r->sections = OVDRV_CFG_BLACK_MACS;
    ASSERT_EQ(Send(OVDRV_CONFIG_RESET, r), 0);
    ASSERT_EQ(HeldDriverConfig(held), 0);
    EXPECT_EQ(held->interfaces[0].gateway, 0u) << "the driver cleared lan0's gateway";
    EXPECT_EQ(Lan().gateway, 0u);
    EXPECT_EQ(held->black_mac_count, 0u);
    EXPECT_EQ(BlackList().size(), 0u);
    /* a request the driver refused changes nothing kept */
    memset(r, 0, sizeof *r);
    r->sections = OVDRV_CFG_WHITE_MACS;
    r->white_mac_count = OVDRV_CFG_MAX_WHITE_MACS + 1;
    EXPECT_NE(Send(OVDRV_CONFIG_APPLY, r), 0);
    ASSERT_EQ(HeldDriverConfig(held), 0);
    EXPECT_EQ(held->white_mac_count, 2u);
    free(r);
    free(held);
}

TEST_F(DriverLink, FreshDriverHostGetsTheConfigurationAgain)
{
    ovdrv_config_record *r = Record();
    StartUp(r);
    ASSERT_EQ(Send(OVDRV_CONFIG_APPLY, r), 0);
    free(r);
    WatchDriverRestart();
    ASSERT_TRUE(Host("tick 50"));
    const int before = Configs();
    WatchDriverRestart();
    EXPECT_EQ(Configs(), before) << "a driver that went on counting is left alone";

    /* a driver host that came back without its state */
    StopHost();
    StartHost();
    ASSERT_TRUE(Host("tick 5"));
    EXPECT_NE(Lan().gateway, NetIp("10.0.0.254"));
    EXPECT_TRUE(WhiteList().empty());
    WatchDriverRestart();
    EXPECT_EQ(Configs(), before + 1);
    EXPECT_EQ(Lan().gateway, NetIp("10.0.0.254"));
    EXPECT_EQ(Lan().external, 0u);
    EXPECT_EQ(WhiteList(), std::vector<std::string>{MacText(1)});
    EXPECT_EQ(BlackList(), std::vector<std::string>{MacText(2)});
    EXPECT_NE(ServiceLog().find("came back without its configuration"), std::string::npos);
    /* and only once */
    ASSERT_TRUE(Host("tick 5"));
    WatchDriverRestart();
    EXPECT_EQ(Configs(), before + 1);
}

} // namespace
