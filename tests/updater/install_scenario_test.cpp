// Installing a bundle and the factory reset on the whole device in stepped time: bundles are put on the
// card with mtools before the boot, the commands typed through the control socket's shell rows, and the
// card read back with mtools afterwards.
#include "card_image.h"
#include "device_session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A vector table the update stage model accepts (stack 0x20040000, entry 0x20000101), then padding.
std::string stage_image() {
    std::string image("\x00\x00\x04\x20\x01\x01\x00\x20", 8);
    while (image.size() < 512) image += "the updater stage: a small program the boot-time loader runs from RAM ";
    return image.substr(0, 512);
}

const std::string kStage = stage_image();

uint32_t crc_of(const std::string& bytes) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// For the device: version 1, target 1, the co-processor model's security flags.
std::string manifest(uint32_t crc = crc_of(kStage)) {
    return R"({"version": 1, "target": 1, "updater_stage": "stage.bin", "updater_stage_crc32": )" +
           std::to_string(crc) + R"(, "security_flags": 11, "updater_dfu": "firmware.bin"})";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool has_line(const DeviceAnswer& answer, const std::string& line) {
    return std::find(answer.lines.begin(), answer.lines.end(), line) != answer.lines.end();
}

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for (const auto& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

DeviceSessionOptions fixture_device(const std::string& dir) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.program = UPDATE_FIXTURE_DEVICE;
    return options;
}

// Up to "Startup complete", then the seconds the power service needs for its first charge estimate
// (the battery rule reads 0 % before it).
void boot(DeviceSession& device) {
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
}

double seconds(const DeviceAnswer& time) { return std::atof(time.text.c_str()); }

const std::string kInstall = "shell update_fixture install /ext/update/staging/update.json";

TEST(UpdaterInstall, PrepareAndApplyRebootIntoTheUpdatePath) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/update.json", manifest()));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/stage.bin", kStage));
    DeviceSession device(fixture_device(dir));
    boot(device);
    DeviceAnswer installed = device.send(kInstall);
    ASSERT_TRUE(has_line(installed, "prepare: Success")) << joined(installed);
    // The reset comes 100 ms after the boot mode was set; a reset starts the clock again at 0.
    double prepared = seconds(device.send("time"));
    ASSERT_TRUE(device.send("run 0.08").ok);
    EXPECT_GE(seconds(device.send("time")), prepared + 0.079) << "no reset yet";
    ASSERT_TRUE(device.send("run 0.05").ok);
    EXPECT_LT(seconds(device.send("time")), 0.05) << "reset";
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    DeviceRun end = device.quit();
    EXPECT_NE(end.console.find("Update bundle prepared for installation successfully"), std::string::npos);
    // The restarted firmware took the update path (a reset with no start-up between) and then booted
    // normally.
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 2u) << end.closing;
    EXPECT_EQ(count(end.console, "Startup complete"), 2u);
    EXPECT_EQ(count(end.console, "Boot mode 0"), 2u);
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << "the loader started the stage";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "/ext/update/staging/update.json");
    std::string session = card_partition_read_file(dir, 1, "/.update_session.json");
    EXPECT_NE(session.find("\"do_update_u5_firmware\":\ttrue"), std::string::npos) << session;
    EXPECT_NE(session.find("\"do_update_resources\":\tfalse"), std::string::npos) << session;
}

TEST(UpdaterInstall, PowerCutDuringThePointerWriteKeepsANormalBoot) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/update.json", manifest()));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/stage.bin", kStage));
    DeviceSession device(fixture_device(dir));
    boot(device);
    // The cut moves one written block later each time, past the session file, until it meets the
    // pointer's write.
    bool cut_pointer = false;
    for (int blocks = 1; blocks <= 40 && !cut_pointer; blocks++) {
        ASSERT_TRUE(device.send("card fault power-cut " + std::to_string(blocks)).ok);
        DeviceAnswer installed = device.send(kInstall);
        ASSERT_FALSE(has_line(installed, "prepare: Success")) << blocks << " blocks: " << joined(installed);
        cut_pointer = has_line(installed, "prepare: Failed to write pointer file");
        if (!cut_pointer) {
            ASSERT_TRUE(has_line(installed, "prepare: Failed to save session config")) << joined(installed);
        }
        ASSERT_TRUE(device.send("card fault none").ok);
        ASSERT_TRUE(device.send("reset").ok);
        boot(device);
    }
    ASSERT_TRUE(cut_pointer);
    DeviceRun end = device.quit();
    // Every reset was one of the test's: each led to a start-up, none through the update path.
    size_t resets = count(end.closing, "reset: restarting the firmware");
    EXPECT_EQ(count(end.console, "Startup complete"), resets + 1) << end.closing;
    EXPECT_EQ(end.console.find("Boot mode 1"), std::string::npos);
}

// The product's device with a recovery bundle on "/bkp" and a file of the user's on "/ext".
std::string device_with_recovery(const std::string& recovery_manifest) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(card_partition_write_file(dir, 0, "/recovery/update.json", recovery_manifest));
    EXPECT_TRUE(card_partition_write_file(dir, 0, "/recovery/stage.bin", kStage));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/user/notes.txt", "mine"));
    return dir;
}

TEST(FactoryReset, FormatsAndInstallsTheRecoveryBundle) {
    std::string dir = device_with_recovery(manifest());
    DeviceSession device(DeviceSessionOptions{dir, true, {}});
    boot(device);
    EXPECT_TRUE(has_line(device.send("shell sysctl debug 1"), "Debug enabled."));
    DeviceAnswer reset = device.send("shell-answer y factory_reset");
    const std::vector<std::string> expected = {
        "Warning! This will wipe all the data from the device! Are you sure? y/n",
        "Performing factory reset...",
        "Resetting BLE pairing...",
        "BLE pairing reset done",
        "Resetting Matter pairing...",
        "Matter pairing reset done",
        "Formatting EMMC...",
        "EMMC was successfully formatted",
        "Resetting firmware to factory default...",
        "Preparation for the installation is complete, device will reboot...",
    };
    EXPECT_EQ(reset.lines, expected) << joined(reset);
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 2u) << end.closing;
    EXPECT_EQ(count(end.console, "Startup complete"), 2u) << "the update path, then a normal boot";
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << "the recovery stage started";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/user/notes.txt"), "") << "/ext was formatted";
    EXPECT_EQ(end.console.find("Spawning UI thread..."), std::string::npos) << "a prepare-only update shows no screens";
    // The card's own recovery firmware.bin is the active image: the stage finished and took the pointer.
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "");
}

TEST(FactoryReset, ABrokenRecoveryBundleTouchesNothing) {
    std::string dir = device_with_recovery(manifest(crc_of(kStage) ^ 1));
    DeviceSession device(DeviceSessionOptions{dir, true, {}});
    boot(device);
    DeviceAnswer hidden = device.send("shell factory_reset");
    EXPECT_NE(joined(hidden).find("could not find command `factory_reset`"), std::string::npos) << joined(hidden);
    EXPECT_TRUE(has_line(device.send("shell sysctl debug 1"), "Debug enabled."));

    DeviceAnswer unknown = device.send("shell factory_reset -x");
    EXPECT_TRUE(has_line(unknown, "Unknown argument: -x")) << joined(unknown);
    EXPECT_TRUE(has_line(unknown, "  -s, --shipping-mode    Enter shipping mode after performing reset"));
    EXPECT_TRUE(has_line(device.send("shell-answer n factory_reset"), "Cancelled"));
    // The row's Ctrl-C after 30 s of no answer is a no: the command ends and lets its session go.
    DeviceAnswer interrupted = device.send("shell factory_reset");
    EXPECT_TRUE(has_line(interrupted, "Cancelled")) << joined(interrupted);

    DeviceAnswer reset = device.send("shell-answer y factory_reset");
    const std::vector<std::string> expected = {
        "Warning! This will wipe all the data from the device! Are you sure? y/n",
        "Performing factory reset...",
        "Factory reset prepare install failed: Failed to validate manifest",
    };
    EXPECT_EQ(reset.lines, expected) << joined(reset);
    EXPECT_TRUE(device.send("run 1").ok);
    DeviceRun end = device.quit();
    EXPECT_NE(end.console.find("CRC mismatch"), std::string::npos) << end.console;
    EXPECT_EQ(end.closing.find("reset:"), std::string::npos) << end.closing;
    EXPECT_EQ(card_partition_read_file(dir, 1, "/user/notes.txt"), "mine");
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "");
}

// ---- checks, downloads and automatic updates against the fixture's HTTP peer on the device's loopback ----

std::string bundle_file(const std::string& name) {
    return device_read_file(std::string(UPDATER_BUNDLES_DIR) + "/served/" + name);
}

// The updater's settings: the peer's directory, the given first check, a window of the whole day
// but its last minute.
std::string updater_settings(int startup_interval_ms) {
    return R"({"version": 1, "values": {"check_url": "http://127.0.0.1:8170/directory.json",
        "check_startup_interval": )" +
           std::to_string(startup_interval_ms) +
           R"(, "autoupdate_interval_start": 0, "autoupdate_interval_end": 1439}})";
}

std::string served_device(int startup_interval_ms) {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(
        card_partition_write_file(dir, 1, "/apps_data/updater/settings.json", updater_settings(startup_interval_ms)));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/served/directory.json", bundle_file("directory.json")));
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/served/bundle.tar.gz", bundle_file("bundle.tar.gz")));
    return dir;
}

const std::string kAvailable = "check: result 0 event 1";

TEST(UpdaterAutoupdate, InstallsOnceAndNotAgainAfterTheReboot) {
    std::string dir = served_device(60000);
    DeviceSession device(fixture_device(dir));
    boot(device);
    EXPECT_TRUE(device.send("run-until 120 " + kAvailable).ok);
    // The tick at 300 s installs: download, verification, unpacking, prepare and apply.
    EXPECT_TRUE(device.send("run-until 300 Autoupdate: installation started").ok);
    // The apply resets into the update path (the stage model logs before the console is attached),
    // then the firmware starts again.
    EXPECT_TRUE(device.send("run-until 120 Startup complete").ok);
    // The same firmware runs again: the version is found, but not installed a second time.
    EXPECT_TRUE(device.send("run-until 120 " + kAvailable).ok);
    EXPECT_TRUE(device.send("run-until 300 Autoupdate: skipped, 99.0.0 already tried").ok);
    DeviceRun end = device.quit();
    EXPECT_NE(end.console.find("Found update version: 99.0.0"), std::string::npos) << end.console;
    for (const char* step : {"update: action 0 status 0", "update: action 1 status 0", "update: action 2 status 0",
                             "update: action 3 status 0"}) {
        EXPECT_NE(end.console.find(step), std::string::npos) << step;
    }
    EXPECT_EQ(count(end.console, "Autoupdate: installation started"), 1u);
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << "the next start took the update path";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the stage finished the update";
    EXPECT_EQ(card_partition_read_file(dir, 1, "/apps_data/updater/autoupdate_last.txt").rfind("99.0.0\n", 0), 0u);
}

TEST(UpdaterInstall, AbortAndWrongDigestStopTheSession) {
    std::string dir = served_device(600000);
    std::string big(64 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    EXPECT_TRUE(card_partition_write_file(dir, 1, "/served/slow_big", big));
    DeviceSession device(fixture_device(dir));
    boot(device);
    DeviceAnswer started =
        device.send("shell update_fixture install_url http://127.0.0.1:8170/slow_big " + std::string(64, 'a'));
    ASSERT_TRUE(has_line(started, "install started")) << joined(started);
    ASSERT_TRUE(device.send("run 2").ok);
    EXPECT_TRUE(has_line(device.send("shell update_fixture abort"), "abort sent"));
    EXPECT_TRUE(device.send("run-until 10 update: session stop").ok);

    std::string wrong = device_read_file(std::string(UPDATER_BUNDLES_DIR) + "/served/bundle.sha256").substr(0, 64);
    wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
    started = device.send("shell update_fixture install_url http://127.0.0.1:8170/bundle.tar.gz " + wrong);
    ASSERT_TRUE(has_line(started, "install started")) << joined(started);
    EXPECT_TRUE(device.send("run-until 10 update: session stop").ok);
    // The first check, 600 s after the start, finds the directory's version.
    EXPECT_TRUE(device.send("run-until 700 " + kAvailable).ok);
    DeviceRun end = device.quit();
    EXPECT_NE(end.console.find("update: action 0 status 4"), std::string::npos) << "DownloadAbort";
    EXPECT_NE(end.console.find("update: action 1 status 5"), std::string::npos) << "ShaMismatch";
    // The state's detail (the HTTP API's "detail") says why each stopped, not the download's last text.
    EXPECT_NE(end.console.find("update: action 0 status 4 detail \"Download aborted\""), std::string::npos)
        << end.console;
    EXPECT_NE(end.console.find("update: action 1 status 5 detail \"SHA256 checksum verification failed\""),
              std::string::npos)
        << end.console;
    EXPECT_EQ(end.console.find("update: action 2"), std::string::npos) << "nothing was unpacked";
    EXPECT_EQ(end.closing.find("reset:"), std::string::npos) << end.closing;
    EXPECT_EQ(end.console.find("Boot mode 1"), std::string::npos);
    EXPECT_EQ(count(end.console, "update: session stop"), 2u);
}

}  // namespace
