// The whole firmware boots with the state publisher in its row of the service table: it starts, waits
// for the services it reads (some start after it), and the start-up runs to its end.
#include <gtest/gtest.h>

#include "device_session.h"

namespace {

size_t count_lines(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : device_lines(text)) n += line.find(part) != std::string::npos;
    return n;
}

TEST(StatePublisherScenario, BootsInItsRowWithoutStallingTheStartUp) {
    DeviceSession device;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 5").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(count_lines(end.console, "[StPubSrv] \x1b[0mService starting..."), 1u) << end.console;
    // The services that start after it in the table are up too.
    EXPECT_EQ(count_lines(end.console, "[Matter] \x1b[0mSwitch state"), 1u) << end.console;
    EXPECT_EQ(count_lines(end.console, "kelo_check failed"), 0u);
}

}  // namespace
