// The device boots with the storage service on the card image of its state folder, and the power
// service loads its battery calibration from the backup partition through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "device_session.h"

namespace {

int host(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// A calibration file: header, then one curve of five points (3300, 3600, +100, 3900, 4100 mV).
std::string calibration(const char* signature) {
    std::string file(signature, 7);
    auto u16 = [&file](uint16_t v) {
        file.push_back(static_cast<char>(v & 0xFF));
        file.push_back(static_cast<char>(v >> 8));
    };
    file.push_back(0);  // version
    u16(5);             // tolerance
    u16(1000);          // current range
    u16(5);             // percent points
    u16(1);             // current points
    u16(3300);
    u16(3600);
    file.push_back(100);
    u16(3900);
    u16(4100);
    return file;
}

// Boots a device whose backup partition holds the given calibration file, and returns its console.
std::string boot_with_calibration(const std::string& content) {
    std::string dir = device_booted_state_dir();
    std::string image = dir + "/card.img";
    std::string part = image + "@@" + std::to_string(device_card_partition_offset(image, 0));
    std::string file = dir + "/factory.bat_cal";
    std::ofstream(file, std::ios::binary) << content;
    // A new card holds the bundle's factory file: this one replaces it.
    EXPECT_EQ(
        host("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + part + " " + file + " ::/recovery/resources/power/factory.bat_cal"),
        0);
    DeviceSession device(DeviceSessionOptions{dir, true, {}});
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device.send("run 1").ok);
    return device.quit().console;
}

TEST(StorageBoot, BootsWithTheStorageServiceAndLoadsTheCalibration) {
    std::string console = boot_with_calibration(calibration("tvkbcal"));
    EXPECT_EQ(console.find("[E][Storage]"), std::string::npos) << console;
    EXPECT_NE(console.find("Loaded cal: -1000mA<=I<=1000mA"), std::string::npos) << console;
    EXPECT_EQ(console.find("[E][PowerSoc]"), std::string::npos) << console;
}

TEST(StorageBoot, BadCalibrationFileKeepsTheBuiltInOne) {
    std::string console = boot_with_calibration(calibration("badsign"));
    EXPECT_NE(console.find("Signature mismatch: /bkp/recovery/resources/power/factory.bat_cal"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("Loaded cal:"), std::string::npos);
}

}  // namespace
