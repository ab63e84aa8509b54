// The virtual device driven from outside: the control socket in stepped time, and scripts.
#include "device_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

struct Recording {
    std::string console;
    std::string snapshot;
    std::string saved_at_quit;
};

// Boots, sets the light level and reads it back, runs on, snaps the back display and quits.
Recording drive_a_session() {
    std::string saved = device_temp_path("quit.png"), snap = device_temp_path("snap.png");
    DeviceSession device({.arguments = {"--save-oled", saved}});
    EXPECT_TRUE(device.connected());
    DeviceAnswer time = device.send("time");
    EXPECT_EQ(time.text, "0.000000 s, tick 0") << "stepped time starts paused at 0";
    DeviceAnswer booted = device.send("run-until 60 Startup complete");
    EXPECT_TRUE(booted.ok) << booted.text;
    EXPECT_NE(booted.text.find("[I][Vantrel] Startup complete"), std::string::npos) << booted.text;
    EXPECT_TRUE(device.send("lux 300").ok);
    EXPECT_EQ(device.send("lux").text, "300");
    DeviceAnswer ran = device.send("run 0.25");
    EXPECT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(device.send("time").text.substr(0, 8), ran.text.substr(0, 8)) << "time stands still between runs";
    EXPECT_TRUE(device.send("snap back " + snap).ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.closing.find("stopped by the quit command"), std::string::npos) << end.closing;
    return {end.console, device_read_file(snap), device_read_file(saved)};
}

TEST(Control, TheSocketDrivesASteppedSessionTheSameWayEveryTime) {
    Recording first = drive_a_session();
    ASSERT_NE(first.console.find("Startup complete"), std::string::npos) << first.console;
    ASSERT_EQ(first.snapshot.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(first.snapshot, first.saved_at_quit) << "snap back shows what --save-oled saves at that moment";

    Recording second = drive_a_session();
    EXPECT_EQ(second.console, first.console);
    EXPECT_EQ(second.snapshot, first.snapshot);
}

}  // namespace
