/*
 * adapters_test.cc - the adapter choice: the list it offers, its rewrite of
 * Adapters and the configuration request it sends the driver.
 */
#include "tray/tests/tray_fixture.h"

#include <cstring>

namespace traytest
{
namespace
{

class AdapterChoice : public TrayTest
{
  protected:
    void SetUp() override
    {
        TrayTest::SetUp();
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.iftab = {MakeIftab("eth0", "{G0}", "192.168.0.10", 1),
                        MakeIftab("eth1", "{G1}", "10.0.0.2", 1)};
    }
    std::vector<ovdrv_config_record> Configs()
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        return driver.configs;
    }
    static std::vector<std::pair<std::string, uint32_t>> Items(const ovdrv_config_record &r)
    {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (uint32_t k = 0; k < r.interface_count && k < OVDRV_CFG_MAX_INTERFACES; k++)
            out.push_back({r.interfaces[k].name, r.interfaces[k].external});
        return out;
    }
};

TEST_F(AdapterChoice, StoredInternalAdapterIsSelectedAndKept)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    std::vector<ui_record> lists = ui_record_of(UI_REC_LIST_DIALOG);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].lines,
              (std::vector<std::string>{"Wireless-192.168.0.10", "Uplink-10.0.0.2"}));
    EXPECT_EQ(lists[0].selected, 0);
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].sections, OVDRV_CFG_INTERFACES);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
}

TEST_F(AdapterChoice, ChoosingTheOtherLineSwapsTheFlags)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, 1);
    dialog->OnNetworkConnections();
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-1", "eth1-10.0.0.2-0"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 1}, {"eth1", 0}}));
}

TEST_F(AdapterChoice, NoInternalAndNoChoiceMakesAllExternal)
{
    SetConnectionName("{G0}", "Wireless");
    SetConnectionName("{G1}", "Uplink");
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-1", "eth1-10.0.0.2-1"}));
    ASSERT_EQ(Configs().size(), 1u);
    EXPECT_EQ(Items(Configs()[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 1}, {"eth1", 1}}));
}

TEST_F(AdapterChoice, AdapterWithoutConnectionNameIsLeftOut)
{
    SetConnectionName("{G1}", "Uplink");
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_CANCEL, -1);
    dialog->OnNetworkConnections();
    /* the dialog rewrites Adapters as it opens, Cancel sends nothing */
    EXPECT_EQ(GetMulti("Adapters"), std::vector<std::string>{"eth1-10.0.0.2-1"});
    EXPECT_TRUE(Configs().empty());
}

TEST_F(AdapterChoice, LongNameIsCutAndDialUpAdapterIsLeftOut)
{
    SetConnectionName("{G0}", std::string(200, 'w').c_str());
    SetConnectionName("{G1}", "NDISWANIP");
    Open();
    ui_record_answer_list(UI_ID_CANCEL, -1);
    dialog->OnNetworkConnections();
    std::vector<ui_record> lists = ui_record_of(UI_REC_LIST_DIALOG);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].lines, std::vector<std::string>{std::string(127, 'w') + "-192.168.0.10"});
    EXPECT_EQ(GetMulti("Adapters"), std::vector<std::string>{"eth0-192.168.0.10-1"});
}

TEST_F(AdapterChoice, UnreadableTableKeepsTheStoredChoice)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    SetMulti({"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_TRUE(ui_record_of(UI_REC_LIST_DIALOG)[0].lines.empty());
    EXPECT_EQ(GetMulti("Adapters"),
              (std::vector<std::string>{"eth0-192.168.0.10-0", "eth1-10.0.0.2-1"}));
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(Items(configs[0]),
              (std::vector<std::pair<std::string, uint32_t>>{{"eth0", 0}, {"eth1", 1}}));
}

TEST_F(AdapterChoice, MoreThan32ItemsFillAtMost32RecordItems)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    std::vector<std::string> items;
    for (int k = 0; k < 36; k++)
        items.push_back("e" + std::to_string(k) + "-1.1.1.1-1");
    SetMulti(items);
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    std::vector<ovdrv_config_record> configs = Configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].interface_count, 32u);
    EXPECT_EQ(configs[0].white_mac_count, 0u) << "interface items ran past their array";
    EXPECT_STREQ(configs[0].interfaces[31].name, "e31");
}

TEST_F(AdapterChoice, ItemWithoutSeparatorsIsKeptButNotSent)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    SetMulti({"broken", "eth1-10.0.0.2-1"});
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    ASSERT_EQ(Configs().size(), 1u);
    EXPECT_EQ(Items(Configs()[0]), (std::vector<std::pair<std::string, uint32_t>>{{"eth1", 1}}));
    EXPECT_EQ(GetMulti("Adapters"), (std::vector<std::string>{"broken", "eth1-10.0.0.2-1"}));
}

TEST_F(AdapterChoice, EmptyAdaptersSendsNothing)
{
    {
        std::lock_guard<std::mutex> hold(driver.lock);
        driver.answerIftab = false;
    }
    Open();
    ui_record_answer_list(UI_ID_OK, -1);
    dialog->OnNetworkConnections();
    EXPECT_TRUE(Configs().empty());
}

} // namespace
} // namespace traytest
