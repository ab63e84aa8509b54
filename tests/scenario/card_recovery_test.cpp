// A card that stops answering and comes back: the storage service mounts it again as at start-up, and
// the Start logo, whose animation file can no longer be read, says so once.
#include <gtest/gtest.h>

#include <string>

#include "device_session.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(CardRecovery, ACardThatCameBackIsMountedAgainAndTheLogoFailsOnce) {
    DeviceSession device;
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 2").ok);
    ASSERT_TRUE(device.send("card fault never-ready").ok);
    ASSERT_TRUE(device.send("run 5").ok);
    ASSERT_TRUE(device.send("card fault none").ok);
    ASSERT_TRUE(device.send("run 5").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;

    const std::string& console = end.console;
    size_t lost = console.find("Card lost");
    ASSERT_NE(lost, std::string::npos) << console;
    size_t again = console.find("Card mounted again", lost);
    ASSERT_NE(again, std::string::npos) << console;
    // The partitions are checked as at start-up: the same line once at boot and once after the mount.
    EXPECT_EQ(count(console, "All partitions are OK"), 2u) << console;
    EXPECT_NE(console.find("All partitions are OK", again), std::string::npos) << console;
    EXPECT_LE(count(console.substr(lost), "[AnimFile] \x1b[0mLoad error"), 1u) << console;
    // Nothing tries the card while it is mounted again.
    EXPECT_EQ(console.find("Card not alive", again), std::string::npos) << console.substr(again);
}

}  // namespace
