// The boot-time update loader on the whole device: card images made with mtools, the backup memory put
// into the Update boot mode as the updater leaves it, then one boot. A refused bundle leads to one
// normal boot and leaves the card as it was; an accepted one reaches the update stage model, which
// checks how it was entered.
#include "card_image.h"
#include "device_run.h"
#include "device_session.h"

#include <chip_backup_host.h>
#include <kelo_hal_bus.h>
#include <kelo_hal_nvm.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kExitStageEntry = 15;
constexpr int kExitStageStopped = 16;
constexpr size_t kStageMax = 2097152;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

uint32_t crc_of(const std::string& bytes) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string word(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A vector table {stack, reset} and padding up to size bytes.
std::string stage_image(uint32_t stack, uint32_t reset, size_t size = 512) {
    std::string image = word(stack) + word(reset);
    for (size_t i = image.size(); i < size; i++) image += static_cast<char>(i * 7);
    return image.substr(0, size);
}

const std::string kStage = stage_image(0x20040000u, 0x20000101u);

std::string manifest_for(const std::string& stage_path, uint32_t crc) {
    return R"({"version": 1, "target": 1, "updater_stage": ")" + stage_path + R"(", "updater_stage_crc32": )" +
           std::to_string(crc) + "}";
}

int host(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A card with the usual bundle: the pointer, its manifest and its stage under "/ext/update/staging".
struct Bundle {
    std::string pointer = "/ext/update/staging/update.json";
    std::string manifest_name = "update.json";  // in "/ext/update/staging"
    std::string manifest = manifest_for("stage.bin", crc_of(kStage));
    std::string stage = kStage;
    bool has_pointer = true, has_manifest = true, has_stage = true;
};

void put_bundle(const std::string& dir, const Bundle& bundle) {
    if (bundle.has_pointer) {
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/.sys_update.txt", bundle.pointer));
    }
    if (bundle.has_manifest) {
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/" + bundle.manifest_name, bundle.manifest));
    }
    if (bundle.has_stage) {
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/update/staging/stage.bin", bundle.stage));
    }
}

// A device that has booted once, on the smallest card the layout fits: every row copies and compares
// the card image, so its size is the test's time.
// One such device is made per test binary; each row starts from a copy of its state folder.
std::string booted_dir() {
    static const std::string booted = [] {
        std::string dir = device_new_state_dir();
        device_run(
            {"--time", "virtual", "--run-for", "0.5", "--control", "none", "--card-size", "300", "--state", dir});
        // The first power-on's welcome is done, as device_booted_state_dir leaves it.
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/apps_data/power_on/done.txt", ""));
        return dir;
    }();
    std::string dir = device_new_state_dir();
    host("cp -a --sparse=always " + booted + "/. " + dir);
    return dir;
}

// The backup memory of a stopped device put into the Update boot mode.
void set_update_mode(const std::string& dir) {
    chip_backup_host_set_state_dir(dir.c_str());
    kelo_hal_bus_init_early();
    kelo_hal_nvm_init_early();
    kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeUpdate);
    chip_backup_host_save();
}

std::string copy_of_card(const std::string& dir) {
    std::string copy = device_temp_path("card_copy");
    host("cp --sparse=always " + dir + "/card.img " + copy);
    return copy;
}

// The end of the data that starts at `at` (at itself inside a hole), or the size.
off_t data_end(int fd, off_t at, off_t size) {
    off_t end = lseek(fd, at, SEEK_HOLE);
    return end < 0 ? size : end;
}

// Byte for byte, a hole reading as zeros; ranges that are holes in both files are skipped, since
// reading the card's hundreds of unwritten mebibytes as zeros took seconds a row.
bool same_files(const std::string& a, const std::string& b) {
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    struct stat sa = {}, sb = {};
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
    const off_t size = sa.st_size;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t at = 0; same && at < size;) {
        off_t da = lseek(fa, at, SEEK_DATA), db = lseek(fb, at, SEEK_DATA);
        off_t from = std::min(da < 0 ? size : da, db < 0 ? size : db);
        if (from >= size) break;
        const off_t to = std::max(data_end(fa, from, size), data_end(fb, from, size));
        for (off_t i = from; same && i < to;) {
            const size_t n = static_cast<size_t>(std::min<off_t>(to - i, static_cast<off_t>(ba.size())));
            same = pread(fa, ba.data(), n, i) == static_cast<ssize_t>(n) &&
                   pread(fb, bb.data(), n, i) == static_cast<ssize_t>(n) && memcmp(ba.data(), bb.data(), n) == 0;
            i += static_cast<off_t>(n);
        }
        at = to;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// One boot in the Update mode through the control socket (faults are armed while the entry point
// waits before the loader), up to the normal start-up after it.
DeviceRun boot_through_update(const std::string& dir, const std::vector<std::string>& before = {}) {
    set_update_mode(dir);
    DeviceSession device(DeviceSessionOptions{dir, false, {}, {}});
    for (const std::string& command : before) EXPECT_TRUE(device.send(command).ok) << command;
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    return device.quit();
}

struct Refusal {
    const char* name;
    Bundle bundle;
    std::vector<std::string> before;
};

Bundle with(void (*change)(Bundle&)) {
    Bundle bundle;
    change(bundle);
    return bundle;
}

TEST(UpdateBoot, RefusedBundlesBootNormalOnceAndLeaveTheCardAlone) {
    std::vector<Refusal> rows = {
        {"pointer of 256 bytes",
         with([](Bundle& b) {
             b.manifest_name = std::string(231, 'm') + ".json";
             b.pointer = "/ext/update/staging/" + b.manifest_name;
         }),
         {}},
        {"empty pointer", with([](Bundle& b) { b.pointer = ""; }), {}},
        {"no pointer", with([](Bundle& b) { b.has_pointer = false; }), {}},
        {"pointer to a missing manifest", with([](Bundle& b) { b.pointer = "/ext/update/missing/update.json"; }), {}},
        {"manifest of 0 bytes", with([](Bundle& b) { b.manifest = ""; }), {}},
        {"manifest of 2048 bytes",
         with([](Bundle& b) { b.manifest.insert(1, std::string(2048 - b.manifest.size(), ' ')); }),
         {}},
        {"stage of 0 bytes", with([](Bundle& b) { b.stage = "", b.manifest = manifest_for("stage.bin", 0); }), {}},
        {"stage of 2097153 bytes",
         with([](Bundle& b) {
             b.stage = stage_image(0x20040000u, 0x20000101u, kStageMax + 1);
             b.manifest = manifest_for("stage.bin", crc_of(b.stage));
         }),
         {}},
        {"missing stage", with([](Bundle& b) { b.has_stage = false; }), {}},
        {"empty stage path", with([](Bundle& b) { b.manifest = manifest_for("", crc_of(kStage)); }), {}},
        {"one changed byte", with([](Bundle& b) { b.stage[20] ^= 1; }), {}},
        {"card never ready", Bundle{}, {"card fault never-ready"}},
        {"a read failing its CRC", Bundle{}, {"card fault crc"}},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = booted_dir();
        put_bundle(dir, row.bundle);
        // A normal boot of a device that has booted before writes nothing to the card.
        std::string before = copy_of_card(dir);
        DeviceRun run = boot_through_update(dir, row.before);
        EXPECT_EQ(count(run.closing, "reset: restarting the firmware"), 1u) << run.closing;
        EXPECT_EQ(count(run.console, "Boot mode 0"), 1u) << run.console;
        EXPECT_EQ(count(run.console, "Startup complete"), 1u);
        EXPECT_EQ(run.console.find("Update stage:"), std::string::npos);
        EXPECT_TRUE(same_files(before, dir + "/card.img")) << "the card changed";
    }
}

// An accepted bundle up to the stage model's entry line (--stage-exit ends the run there).
DeviceRun run_to_stage(const std::string& dir) {
    set_update_mode(dir);
    return device_run({"--time", "virtual", "--run-for", "10", "--control", "none", "--stage-exit", "--state", dir});
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

uint32_t word_at(const std::string& image, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = value << 8 | static_cast<uint8_t>(image[at + i]);
    return value;
}

// The stage model's console line for an image.
std::string stage_line(const std::string& image) {
    return "Update stage: image " + std::to_string(image.size()) + " bytes, CRC-32 " + hex(crc_of(image)) +
           ", stack 0x" + hex(word_at(image, 0)) + ", entry 0x" + hex(word_at(image, 4));
}

TEST(UpdateBoot, AcceptedBundlesReachTheStage) {
    struct Row {
        const char* name;
        Bundle bundle;
        int partition;  // of the bundle's files
        std::string folder;
    };
    Bundle largest;
    largest.stage = stage_image(0x20040000u, 0x20000101u, kStageMax);
    largest.manifest = manifest_for("stage.bin", crc_of(largest.stage));
    Bundle long_pointer;
    long_pointer.pointer = "/ext/update/staging/" + std::string(255 - 20 - 5, 'm') + ".json";
    Bundle padded_manifest;
    padded_manifest.manifest.insert(1, std::string(2047 - padded_manifest.manifest.size(), ' '));
    Bundle recovery;
    recovery.pointer = "/bkp/recovery/update.json";
    std::vector<Row> rows = {
        {"a stage of 2097152 bytes", largest, 1, "/update/staging"},
        {"a pointer of 255 bytes", long_pointer, 1, "/update/staging"},
        {"a manifest of 2047 bytes", padded_manifest, 1, "/update/staging"},
        {"the recovery bundle on drive 0", recovery, 0, "/recovery"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_LE(row.bundle.pointer.size(), 255u);
        std::string dir = booted_dir();
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/.sys_update.txt", row.bundle.pointer));
        std::string manifest_name = row.bundle.pointer.substr(row.bundle.pointer.rfind('/'));
        EXPECT_TRUE(card_partition_write_file(dir, row.partition, row.folder + manifest_name, row.bundle.manifest));
        EXPECT_TRUE(card_partition_write_file(dir, row.partition, row.folder + "/stage.bin", row.bundle.stage));
        std::string before = copy_of_card(dir);
        DeviceRun run = run_to_stage(dir);
        EXPECT_EQ(run.exit_status, kExitStageStopped) << run.closing;
        EXPECT_NE(run.closing.find("stopped in the update stage (--stage-exit) (exit 16)"), std::string::npos)
            << run.closing;
        EXPECT_EQ(count(run.console, stage_line(row.bundle.stage)), 1u) << run.console;
        EXPECT_EQ(device_read_file(dir + "/stage.log"), stage_line(row.bundle.stage) + "\n");
        EXPECT_TRUE(same_files(before, dir + "/card.img")) << "the loader wrote to the card";
    }
}

TEST(UpdateBoot, TheStageResetsIntoOneNormalBoot) {
    std::string dir = booted_dir();
    put_bundle(dir, Bundle{});
    set_update_mode(dir);
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "2", "--control", "none", "--state", dir});
    ASSERT_EQ(run.exit_status, 0) << run.closing;
    EXPECT_EQ(count(run.console, stage_line(kStage)), 1u) << run.console;
    EXPECT_EQ(count(run.closing, "reset: restarting the firmware"), 1u) << run.closing;
    EXPECT_EQ(count(run.console, "Boot mode 0"), 1u);
    EXPECT_EQ(count(run.console, "Startup complete"), 1u);
}

TEST(UpdateBoot, TheStageChecksHowItWasEntered) {
    struct Row {
        const char* name;
        std::string stage;
        std::vector<std::string> before;
        const char* check;
    };
    std::vector<Row> rows = {
        {"stack outside SRAM",
         stage_image(0x10000000u, 0x20000101u),
         {},
         "the initial stack pointer 0x10000000 is outside SRAM"},
        {"stack beyond the end of SRAM",
         stage_image(0x20270004u, 0x20000101u),
         {},
         "the initial stack pointer 0x20270004 is outside SRAM"},
        {"even reset vector",
         stage_image(0x20040000u, 0x20000100u),
         {},
         "the reset vector 0x20000100 is not a Thumb address"},
        {"reset vector outside the image",
         stage_image(0x20040000u, 0x20000201u),
         {},
         "the reset vector 0x20000201 is outside the image of 512 bytes"},
        {"an interrupt line left enabled", kStage, {"nvic keep-enabled 0"}, "interrupt line 0 (WWDG) is still enabled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = booted_dir();
        Bundle bundle;
        bundle.stage = row.stage;
        bundle.manifest = manifest_for("stage.bin", crc_of(row.stage));
        put_bundle(dir, bundle);
        set_update_mode(dir);
        DeviceSession device(DeviceSessionOptions{dir, false, {}, {}});
        for (const std::string& command : row.before) EXPECT_TRUE(device.send(command).ok) << command;
        device.send("run 10");
        DeviceRun run = device.wait();
        EXPECT_EQ(run.exit_status, kExitStageEntry) << run.closing;
        EXPECT_NE(run.closing.find(std::string("update stage entry check failed: ") + row.check + " (exit 15)"),
                  std::string::npos)
            << run.closing;
        EXPECT_EQ(run.console.find("Update stage:"), std::string::npos);
    }
}

}  // namespace
