// The start order with the MQTT service in the table: the device name service waits for "mqtt", the
// Wi-Fi service for the device name, and "mqtt" is created before the service opens "wifi". A boot
// that deadlocked there would never start the Wi-Fi service or anything that waits for it.
#include <gtest/gtest.h>

#include <string>

#include "device_run.h"

namespace {

TEST(MqttBoot, TheStartOrderReachesEveryService) {
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "20", "--state", device_new_state_dir()});
    ASSERT_EQ(run.exit_status, 0) << run.console << run.closing;
    EXPECT_EQ(run.console.find("[CRASH]"), std::string::npos) << run.console;
    // A factory-new device is not linked: a fresh client id, then the Wi-Fi service starts.
    size_t mqtt = run.console.find("[Mqtt] \x1b[0mSaved state invalid, resetting");
    size_t wifi = run.console.find("[WifiSrv] \x1b[0mInitializing");
    ASSERT_NE(mqtt, std::string::npos) << run.console;
    ASSERT_NE(wifi, std::string::npos) << run.console;
    EXPECT_LT(mqtt, wifi);
    for (const char* tag : {"[DeviceName]", "[Loader]", "[Supervisor]", "[WebSrv]"}) {
        EXPECT_NE(run.console.find(tag), std::string::npos) << tag << "\n" << run.console;
    }
    EXPECT_NE(run.closing.find("ran for 20 simulated seconds"), std::string::npos) << run.closing;
}

}  // namespace
