// The "update" command's co-processor flashes on the whole device in stepped time: an RPS image put
// on the card with mtools, the command typed through the control socket's shell row, the co-processor
// model's boot loader on the other end of USART2 and its faults set through `coproc fault`. Also the
// "tar" command's extract of damaged archives.
#include <card_image.h>
#include <damaged_tar.h>
#include <device_session.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for (const std::string& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// An image with the RPS header's version fields (offsets 12 and 44) and random bytes after them.
std::string rps_image(size_t size) {
    std::mt19937 random(917);
    std::string image(size, '\0');
    for (char& c : image) c = static_cast<char>(random());
    const char firmware[4] = {7, 0, 3, 2};        // build, security, minor, major
    const char extended[4] = {5, 1, 0x20, 0x17};  // patch, customer, ROM, chip
    image.replace(12, 4, firmware, 4);
    image.replace(44, 4, extended, 4);
    return image;
}

const char kUsage[] = "update <917|917_ta|install|install_tar|install_web> path";

class UpdateCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = device_booted_state_dir();
        ASSERT_TRUE(card_write_file(dir, "/nwp.rps", rps_image(24 * 1024)));
        DeviceSessionOptions options;
        options.state_dir = dir;
        device_ = std::make_unique<DeviceSession>(options);
        ASSERT_TRUE(device_->send("run-until 60 Startup complete").ok);
        // The battery rule reads 0 % until the power service's first estimate.
        ASSERT_TRUE(device_->send("run 3").ok);
    }
    std::string shell(const std::string& line) { return joined(device_->send("shell " + line)); }
    std::unique_ptr<DeviceSession> device_;
};

TEST_F(UpdateCli, UsageForEveryLineItDoesNotTake) {
    for (const char* line : {"update", "update 917_probe", "update 917_ta", "update flash /ext/nwp.rps"}) {
        std::string out = shell(line);
        EXPECT_TRUE(contains(out, "Usage:")) << line << "\n" << out;
        EXPECT_TRUE(contains(out, kUsage)) << line << "\n" << out;
    }
    // In debug mode the probe is offered, and runs.
    ASSERT_TRUE(device_->send("shell sysctl debug 1").ok);
    EXPECT_TRUE(contains(shell("update"), "update <917|917_ta|917_probe|install|install_tar|install_web> path"));
    std::string probe = shell("update 917_probe");
    EXPECT_TRUE(contains(probe, "Probing...")) << probe;
    EXPECT_TRUE(contains(probe, "Success\nBootLoader Version 1.6.2")) << probe;
}

TEST_F(UpdateCli, StackAndApplicationImagesInstallWithProgress) {
    for (const char* kind : {"917_ta", "917"}) {
        std::string out = shell(std::string("update ") + kind + " /ext/nwp.rps");
        EXPECT_TRUE(contains(out, "Update in progress")) << kind << "\n" << out;
        EXPECT_TRUE(contains(out, "Uploading: 99%")) << kind << "\n" << out;
        EXPECT_TRUE(contains(out, "Upload complete. Awaiting installation...")) << kind << "\n" << out;
        EXPECT_TRUE(contains(out, "Update succeeded")) << kind << "\n" << out;
        EXPECT_FALSE(contains(out, "retrying")) << kind << "\n" << out;
        DeviceAnswer loader = device_->send("coproc bootloader");
        EXPECT_TRUE(contains(joined(loader), "verdict success")) << joined(loader);
        EXPECT_TRUE(contains(joined(loader), "received 24576")) << joined(loader);
    }
}

TEST_F(UpdateCli, ASilentBootLoaderIsTriedThreeTimes) {
    ASSERT_TRUE(device_->send("coproc fault bl-silent:image-type").ok);
    std::string out = shell("update 917_ta /ext/nwp.rps");
    EXPECT_TRUE(contains(out, "Update failed, retrying (1/3)")) << out;
    EXPECT_TRUE(contains(out, "Update failed, retrying (2/3)")) << out;
    EXPECT_TRUE(contains(out, "Update failed\n")) << out;
    EXPECT_FALSE(contains(out, "Update succeeded")) << out;
    EXPECT_FALSE(contains(out, "Uploading")) << out;
    // A missing image fails each attempt at once.
    std::string missing = shell("update 917 /ext/none.rps");
    EXPECT_TRUE(contains(missing, "Update failed, retrying (2/3)")) << missing;
    EXPECT_TRUE(contains(missing, "Update failed\n")) << missing;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Past 30 s of uptime the supervisor reboots on a link error: the flash pauses the link, so a long
// install passes, and afterwards the link carries frames both ways again.
TEST_F(UpdateCli, TheLinkPausesForAFlashAndTheSupervisorKeepsTheDevice) {
    ASSERT_TRUE(device_->send("run 40").ok);
    ASSERT_TRUE(device_->send("coproc bootloader install 25000").ok);
    std::string out = joined(device_->send("shell-for 60 update 917_ta /ext/nwp.rps"));
    EXPECT_TRUE(contains(out, "Update succeeded")) << out;
    // Heartbeats go out every 5 s: a line that took no frames would time out meanwhile.
    ASSERT_TRUE(device_->send("run 15").ok);
    DeviceRun end = device_->quit();
    EXPECT_EQ(count(end.console, "Link paused"), 1u);
    EXPECT_EQ(count(end.console, "Link resumed"), 1u);
    EXPECT_FALSE(contains(end.console, "Intercom error received")) << end.console;
    EXPECT_FALSE(contains(end.console, "Rebooting...")) << end.console;
    EXPECT_EQ(count(end.console, "Startup complete"), 1u);
    // The restarted co-processor sent its information list again, over the resumed link.
    EXPECT_TRUE(contains(end.console, "Frame dropped (after the last property")) << end.console;
}

// An archive that is not there is reported and gives the session back (the install itself, which
// resets the device in the middle of the command, runs end to end over TCP).
TEST_F(UpdateCli, InstallTarOfAMissingArchiveGivesTheSessionBack) {
    std::string missing = shell("update install_tar /ext/none.tar");
    EXPECT_TRUE(contains(missing, "Installing update bundle from: /ext/none.tar")) << missing;
    EXPECT_TRUE(contains(missing, "Update unpack TAR failed: Failed to open tar file")) << missing;
    EXPECT_TRUE(contains(shell("update install /ext/none.json"), "Update preparation failed: Manifest not found"));
}

// "tar x" of an archive whose header fails its checksum reports the failure: what came before that
// entry stays, neither it nor anything after it is written.
TEST(TarCli, ExtractStopsAtAHeaderFailingItsChecksum) {
    std::string dir = device_booted_state_dir();
    ASSERT_TRUE(card_write_file(dir, "/tar/whole.tar", damaged_tar::archive()));
    for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
        ASSERT_TRUE(card_write_file(dir, std::string("/tar/") + damage.field + ".tar", damaged_tar::archive(&damage)));
    }
    DeviceSessionOptions options;
    options.state_dir = dir;
    DeviceSession device(options);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    auto extract = [&](const std::string& name) {
        return joined(device.send("shell tar x /ext/tar/" + name + ".tar /ext/out/" + name));
    };
    std::string whole = extract("whole");
    EXPECT_TRUE(contains(whole, "Decompression success in ")) << whole;
    for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
        std::string out = extract(damage.field);
        EXPECT_TRUE(contains(out, "Decompression failed in ")) << damage.field << "\n" << out;
        EXPECT_TRUE(contains(out, "RET: 1")) << damage.field << "\n" << out;
    }
    device.quit();
    EXPECT_EQ(card_partition_read_file(dir, 1, "/out/whole/after.txt"), "after\n");
    for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
        const std::string out = std::string("/out/") + damage.field + "/";
        EXPECT_EQ(card_partition_read_file(dir, 1, out + "before.txt"), "before\n") << damage.field;
        for (const std::string& name : damaged_tar::kNeverWritten) {
            EXPECT_EQ(card_partition_read_file(dir, 1, out + name), "") << damage.field << ": " << name;
        }
    }
}

}  // namespace
