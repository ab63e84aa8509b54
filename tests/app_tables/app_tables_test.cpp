// Tables generated from a fixture list in which one module target does not exist.
#include <vantrel_app_tables.h>

#include <gtest/gtest.h>

extern "C" int fixture_beta_hook_calls;

namespace {

TEST(AppTables, KeepTheRowsOfExistingTargetsInOrder) {
    ASSERT_EQ(VANTREL_SERVICES_COUNT, 2u);
    EXPECT_STREQ(VANTREL_SERVICES[0].name, "AlphaSrv");
    EXPECT_STREQ(VANTREL_SERVICES[0].appid, "alpha");
    EXPECT_EQ(VANTREL_SERVICES[0].stack_size, 2048u);
    EXPECT_EQ(VANTREL_SERVICES[0].flags, VantrelInternalApplicationFlagDefault);
    EXPECT_EQ(VANTREL_SERVICES[0].app(nullptr), 1);
    EXPECT_STREQ(VANTREL_SERVICES[1].name, "BetaSrv");
    EXPECT_EQ(VANTREL_SERVICES[1].stack_size, 4096u);
    EXPECT_EQ(VANTREL_SERVICES[1].app(nullptr), 3);

    ASSERT_EQ(VANTREL_ON_SYSTEM_START_COUNT, 1u);
    EXPECT_EQ(VANTREL_ON_SYSTEM_START[0].stack_size, 1024u);
    VANTREL_ON_SYSTEM_START[0].callback();
    EXPECT_EQ(fixture_beta_hook_calls, 1);

    ASSERT_EQ(VANTREL_APPS_COUNT, 1u);
    EXPECT_STREQ(VANTREL_APPS[0].name, "Alpha \"quoted\"");
    EXPECT_EQ(VANTREL_APPS[0].flags, VantrelInternalApplicationFlagInsomniaSafe);
    EXPECT_EQ(VANTREL_APPS[0].app(nullptr), 2);

    EXPECT_EQ(VANTREL_SYSTEM_APPS_COUNT, 0u);
    EXPECT_EQ(VANTREL_SETTINGS_APPS_COUNT, 0u); // its only row's module is not built
    EXPECT_EQ(VANTREL_DEBUG_APPS_COUNT, 0u);

    ASSERT_EQ(VANTREL_CLI_COMMANDS_COUNT, 1u);
    EXPECT_STREQ(VANTREL_CLI_COMMANDS[0].name, "beta");
    EXPECT_EQ(VANTREL_CLI_COMMANDS[0].stack_size, 2048u);
    EXPECT_EQ(VANTREL_CLI_COMMANDS[0].flags, 0);
    int result = 0;
    VANTREL_CLI_COMMANDS[0].callback(nullptr, nullptr, &result);
    EXPECT_EQ(result, 4);

    EXPECT_STREQ(VANTREL_AUTORUN_APP_NAME, "alpha_app");
}

TEST(AppTables, RowFlagsAreOneByte) {
    EXPECT_EQ(sizeof(VantrelInternalApplicationFlag), 1u);
}

} // namespace
