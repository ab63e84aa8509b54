// Tables generated from a fixture list in which one module target does not exist, and the launcher
// that starts their rows.
#include <firmware_fixture.h>
#include <fixture_beta.h>
#include <fixture_launch.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <memmgr.h>
#include <vantrel_app_tables.h>
#include <vantrel_startup.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AppTables, KeepTheRowsOfExistingTargetsInOrder) {
    // A fatal check on the count comes before the indexing, because a shorter table would make the
    // lines below read past its end.
    ASSERT_EQ(VANTREL_SERVICES_COUNT, 3u);
    EXPECT_STREQ(VANTREL_SERVICES[0].name, "AlphaSrv");
    EXPECT_STREQ(VANTREL_SERVICES[0].appid, "alpha");
    EXPECT_EQ(VANTREL_SERVICES[0].stack_size, 2048u);
    EXPECT_EQ(VANTREL_SERVICES[0].flags, VantrelInternalApplicationFlagDefault);
    // The fixtures answer with different numbers, 1 to 4 across the service, app and command rows,
    // so calling through a row proves which function it holds and not just that its pointer is
    // set.
    EXPECT_EQ(VANTREL_SERVICES[0].app(nullptr), 1);
    EXPECT_STREQ(VANTREL_SERVICES[1].name, "LaunchSrv");
    EXPECT_STREQ(VANTREL_SERVICES[2].name, "BetaSrv");
    EXPECT_EQ(VANTREL_SERVICES[2].stack_size, 4096u);
    EXPECT_EQ(VANTREL_SERVICES[2].app(nullptr), 3);

    ASSERT_EQ(VANTREL_ON_SYSTEM_START_COUNT, 2u);
    EXPECT_EQ(VANTREL_ON_SYSTEM_START[1].stack_size, 1024u);
    // The hook returns nothing, so its global counter, zero at program start, is the evidence that
    // this row leads to the beta hook.
    VANTREL_ON_SYSTEM_START[1].callback();
    EXPECT_EQ(fixture_beta_hook_calls, 1);

    ASSERT_EQ(VANTREL_APPS_COUNT, 1u);
    // The quotes inside the name must come through the generated source as part of the string.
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
    // Null pipe and arguments will do here, since the fixture command touches only its context,
    // where it writes 4.
    VANTREL_CLI_COMMANDS[0].callback(nullptr, nullptr, &result);
    EXPECT_EQ(result, 4);

    EXPECT_STREQ(VANTREL_AUTORUN_APP_NAME, "alpha_app");
}

// Appends by length, so the data needs no terminating zero. The context must be a std::string that
// lives as long as the handler is registered.
void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

TEST(Launcher, StartsAServiceRowAndAHookRow) {
    const VantrelInternalApplication& service = VANTREL_SERVICES[1];
    const VantrelInternalOnStartHook& hook = VANTREL_ON_SYSTEM_START[0];
    ASSERT_EQ(service.app, fixture_launch_srv);
    ASSERT_EQ(hook.callback, fixture_launch_hook);
    std::string log;
    size_t heap_before_hook = 0, heap_after_hook = 0;
    firmware_fixture::run([&] {
        const KeloLogLevel level = kelo_log_get_level();
        // The start message looked for below is logged at debug level, so the level is raised for
        // the run and put back afterwards.
        kelo_log_set_level(KeloLogLevelDebug);
        kelo_log_add_handler({capture_log, &log});
        run_service(&service);
        // Gives the service time to note its application id and settle in its wait, so that its
        // own allocations fall before the first heap reading and the difference covers the hook
        // alone.
        kelo_delay_ms(5);
        heap_before_hook = memmgr_get_free_heap();
        run_startup_hook(&hook);
        kelo_delay_ms(20); // the hook ends; the background thread reports it stopped and it is freed
        heap_after_hook = memmgr_get_free_heap();
        kelo_log_remove_handler({capture_log, &log});
        kelo_log_set_level(level);
    });
    // The colour reset sequence stands between the tag and the text, so it belongs to the searched
    // string.
    EXPECT_NE(log.find("[D][SvcStartup] \x1b[0mStarting service LaunchSrv"), std::string::npos) << log;
    // Still null if the service thread never got to run. The fatal check keeps the string
    // comparison off a null pointer.
    ASSERT_NE(fixture_launch_srv_appid, nullptr);
    EXPECT_STREQ(fixture_launch_srv_appid, "launch_probe");
    EXPECT_EQ(fixture_launch_hook_calls, 1);
    EXPECT_EQ(heap_after_hook, heap_before_hook) << "the hook thread was not freed";
}

TEST(AppTables, RowFlagsAreOneByte) {
    // Depends on the enum having a one-byte underlying type; a plain int-sized enum would widen
    // the flags field and fail here.
    EXPECT_EQ(sizeof(VantrelInternalApplicationFlag), 1u);
}

} // namespace
