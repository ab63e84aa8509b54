// The update stage model's install on the whole device in stepped time: a bundle of the fixture builder
// with a new main firmware is uploaded through the HTTP API by the fixture device's client on the
// device's own loopback; the updater unpacks, prepares and applies it, the loader starts the stage,
// which copies the image into the other flash bank and swaps the banks. A power cut at any point
// leaves a device that boots one whole firmware: the old one before the apply, the new one after it.
#include "card_image.h"
#include "damaged_tar.h"
#include "device_session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 8192;

uint32_t crc_of(const std::string& bytes) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

int host(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for (const auto& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// ---- bundles uploaded through the HTTP API by the fixture's client on the device's own loopback ----

// The upload's firmware: eighteen whole pages and part of a nineteenth, of bytes that do not compress.
std::string upload_firmware() {
    std::string image(18 * kPage + 3000, '\0');
    uint32_t x = 12345;
    for (char& byte : image) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 23);
    }
    return image;
}

const std::string kUploadFirmware = upload_firmware();
const std::string kUploadImage =
    std::to_string(kUploadFirmware.size()) + " bytes, CRC-32 " + hex(crc_of(kUploadFirmware));
constexpr size_t kUploadPages = 19;

// A booted device with the fixture builder's bundle (the stage and that firmware) at "/ext/served".
std::string upload_dir() {
    static const std::string made = [] {
        std::string work = device_temp_path("stage_bundle");
        host("rm -rf " + work + " && mkdir -p " + work);
        std::ofstream(work + "/firmware.bin", std::ios::binary) << kUploadFirmware;
        EXPECT_EQ(
            host(std::string(MAKE_UPDATE_BUNDLE) + " " + work + "/out --payload updater_dfu=" + work + "/firmware.bin"),
            0);
        std::string dir = device_new_state_dir();
        device_run(
            {"--time", "virtual", "--run-for", "0.5", "--control", "none", "--card-size", "300", "--state", dir});
        EXPECT_TRUE(card_partition_write_file(dir, 1, "/apps_data/power_on/done.txt", ""));
        EXPECT_TRUE(
            card_partition_write_file(dir, 1, "/served/bundle.tar.gz", device_read_file(work + "/out/bundle.tar.gz")));
        return dir;
    }();
    std::string dir = device_new_state_dir();
    host("cp -a --sparse=always " + made + "/. " + dir);
    return dir;
}

const std::string kUpload = "shell update_fixture upload /ext/served/bundle.tar.gz";
const std::string kAccepted = R"(upload: {"result":"OK","message":"Update accepted. System will reboot."})";

DeviceSessionOptions fixture_device(const std::string& dir) {
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.program = UPDATE_FIXTURE_DEVICE;
    return options;
}

// Up to "Startup complete" and the power service's first charge estimate (the battery rule).
void boot(DeviceSession& device) {
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(device.send("run 3").ok);
}

// The lines of "flash image".
std::vector<std::string> banks(DeviceSession& device) {
    DeviceAnswer answer = device.send("flash image");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.lines;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sends the upload; the reply's lines as the fixture printed them.
std::string upload(DeviceSession& device) { return joined(device.send(kUpload)); }

// Restores power after a cut and restarts the device up to its normal start-up.
void restore_and_reset(DeviceSession& device) {
    ASSERT_TRUE(device.send("stage fault none").ok);
    ASSERT_TRUE(device.send("card fault none").ok);
    ASSERT_TRUE(device.send("reset").ok);
    boot(device);
}

const std::string kNewActive = "bank 2: active, whole, " + kUploadImage;

TEST(StageUpload, OneUploadInstallsTheNewImageAndBootsItOnce) {
    std::string dir = upload_dir();
    DeviceSession device(fixture_device(dir));
    boot(device);
    std::vector<std::string> before = banks(device);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].rfind("bank 1: active, whole, ", 0), 0u) << before[0];
    EXPECT_EQ(before[1], "bank 2: inactive, empty");
    std::string reply = upload(device);
    ASSERT_NE(reply.find(kAccepted), std::string::npos) << reply;
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    std::vector<std::string> after = banks(device);
    EXPECT_TRUE(holds(after, kNewActive)) << after[0] << "\n" << after[1];
    std::string old_image = before[0];
    old_image.replace(8, 6, "inactive");
    EXPECT_EQ(after[0], old_image) << "the old image stays in its bank";
    DeviceRun end = device.quit();
    // The copy ends in the swap's reset; the stage's second entry finds the image active and finishes.
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 2u) << end.console;
    EXPECT_EQ(count(end.console, "Update stage: firmware " + kUploadImage + " copied into bank 2; swapping banks"), 1u);
    EXPECT_EQ(count(end.console, "Update stage: firmware " + kUploadImage + " active in bank 2"), 1u);
    EXPECT_EQ(count(end.console, "Startup complete"), 2u) << "one normal boot after the install";
    EXPECT_EQ(count(end.closing, "reset: restarting the firmware"), 3u) << end.closing;
    EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the stage removed the pointer";
    EXPECT_NE(card_partition_read_file(dir, 1, "/.update_session.json").find("\"do_update_u5_firmware\":\ttrue"),
              std::string::npos)
        << "the session file stays";
    std::string log = device_read_file(dir + "/stage.log");
    EXPECT_NE(log.find("Update stage: firmware " + kUploadImage + " active in bank 2\n"), std::string::npos) << log;
}

// The stage prints its lines itself and resets the chip right after them, before a pause: a run-until
// that matched one still answers with that line, so a script can tell a match from an early end.
TEST(StageUpload, RunUntilAnswersWithTheStagesLineThoughAResetFollowsIt) {
    std::string dir = upload_dir();
    DeviceSession device(fixture_device(dir));
    boot(device);
    std::string reply = upload(device);
    ASSERT_NE(reply.find(kAccepted), std::string::npos) << reply;
    const struct {
        std::string text, line;
    } kMatches[] = {
        {"Update stage: image", "Update stage: image 512 bytes"},  // the copy's entry, then the swap's reset
        {"active in bank 2", "Update stage: firmware " + kUploadImage + " active in bank 2"},  // the finish's
    };
    for (const auto& match : kMatches) {
        DeviceAnswer answer = device.send("run-until 60 " + match.text);
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_NE(answer.text.find(" s: " + match.line), std::string::npos) << answer.text;
    }
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_EQ(device.quit().exit_status, 0);
}

TEST(StageUpload, ACopyThatReadsBackWrongLeavesTheOldImageActive) {
    std::string dir = upload_dir();
    DeviceSession device(fixture_device(dir));
    boot(device);
    std::vector<std::string> before = banks(device);
    std::string reply = upload(device);
    ASSERT_NE(reply.find(kAccepted), std::string::npos) << reply;
    // The apply's reset comes 100 ms after the reply; the restarted firmware's loader 200 ms later.
    ASSERT_TRUE(device.send("run 0.15").ok);
    ASSERT_TRUE(device.send("flash fault flip 10000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    std::vector<std::string> after = banks(device);
    EXPECT_EQ(after[0], before[0]) << "bank 1 stays active";
    EXPECT_EQ(after[1].rfind("bank 2: inactive, torn, " + kUploadImage, 0), 0u) << after[1];
    DeviceRun end = device.quit();
    EXPECT_EQ(count(end.console, "Startup complete"), 2u);
    EXPECT_EQ(count(end.console, "Update stage: image 512 bytes"), 1u) << "no swap, no second entry";
    std::string log = device_read_file(dir + "/stage.log");
    EXPECT_NE(log.find("Update stage: copy into bank 2 failed (read back CRC-32 "), std::string::npos) << log;
    EXPECT_NE(log.find(", file CRC-32 " + hex(crc_of(kUploadFirmware)) + "); bank 1 stays active"), std::string::npos)
        << log;
}

// Where a card power cut armed before the upload strikes, by what the upload's reply says.
enum class Phase { Upload, Unpack, SessionFile, PointerFile, Accepted };

Phase phase_of(const std::string& reply) {
    if (reply.find(kAccepted) != std::string::npos) return Phase::Accepted;
    if (reply.find("Failed to write pointer file") != std::string::npos) return Phase::PointerFile;
    if (reply.find("Failed to save session config") != std::string::npos) return Phase::SessionFile;
    if (reply.find("Update bundle unpack failed") != std::string::npos) return Phase::Unpack;
    return Phase::Upload;
}

Phase phase_at(size_t blocks) {
    DeviceSession device(fixture_device(upload_dir()));
    boot(device);
    EXPECT_TRUE(device.send("card fault power-cut " + std::to_string(blocks)).ok);
    Phase phase = phase_of(upload(device));
    device.quit();
    return phase;
}

// The first cut (in written blocks from the upload's start) that lands in the phase or a later one.
size_t first_cut_in(Phase phase, size_t low, size_t high) {
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (phase_at(middle) >= phase) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// Cuts before the apply's boot-mode write, and the loader's failed read: the old image stays active
// and the pointer of the failed attempt (if any) stays; a second upload of the bundle installs.
TEST(StageUpload, ACutBeforeTheStageKeepsTheOldImageAndASecondUploadInstalls) {
    const size_t unpack = first_cut_in(Phase::Unpack, 1, 2000);
    const size_t session = first_cut_in(Phase::SessionFile, unpack, 2000);
    const size_t pointer = first_cut_in(Phase::PointerFile, session, 2000);
    ASSERT_GT(unpack, 200u) << "the 200-block cut lands in the upload";
    ASSERT_LT(unpack + 20, session);
    struct Row {
        const char* name;
        std::string card_cut;  // armed before the upload ("" none)
        Phase reply;           // what the upload's reply says
        bool loader_fault;     // the loader's reads fail at the apply's reset
    };
    const std::vector<Row> rows = {
        {"upload, after 1 block", "card fault power-cut 1", Phase::Upload, false},
        {"upload, after 200 blocks", "card fault power-cut 200", Phase::Upload, false},
        {"unpack", "card fault power-cut " + std::to_string(unpack + 20), Phase::Unpack, false},
        {"session file", "card fault power-cut " + std::to_string(session), Phase::SessionFile, false},
        {"pointer file", "card fault power-cut " + std::to_string(pointer), Phase::PointerFile, false},
        {"the loader's reads", "", Phase::Accepted, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = upload_dir();
        DeviceSession device(fixture_device(dir));
        boot(device);
        std::vector<std::string> before = banks(device);
        if (!row.card_cut.empty()) {
            ASSERT_TRUE(device.send(row.card_cut).ok);
        }
        std::string reply = upload(device);
        EXPECT_EQ(static_cast<int>(phase_of(reply)), static_cast<int>(row.reply)) << reply;
        if (row.loader_fault) {
            ASSERT_TRUE(device.send("run 0.15").ok);  // in the restarted firmware, before its loader
            // The loader reads the card's blocks one at a time: the next block read goes unanswered.
            ASSERT_TRUE(device.send("card fault timeout 17").ok);
            boot(device);
            EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "/ext/update/staging/update.json");
        } else {
            restore_and_reset(device);
        }
        EXPECT_EQ(banks(device), before) << "the old image stays active";
        std::string again = upload(device);
        ASSERT_NE(again.find(kAccepted), std::string::npos) << again;
        ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(holds(banks(device), kNewActive));
        device.quit();
        EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "");
    }
}

// Cuts from the apply's boot-mode write on: the next start enters the stage, which installs or finds
// the image installed and finishes.
TEST(StageUpload, ACutFromTheApplyOnEndsWithTheNewImage) {
    struct Row {
        const char* name;
        std::string stage_cut;  // armed before the upload ("" none)
        std::string card_cut;   // armed when the stage's swap resets ("" none)
        std::string cut;        // the console line of the cut ("" for the test's own reset)
    };
    const std::string middle = std::to_string(kUploadPages / 2 + 1);
    const std::string last = std::to_string(kUploadPages);
    const std::vector<Row> rows = {
        {"after the boot-mode write, before the reset", "", "", ""},
        {"the copy, after 1 page", "stage fault cut-at copy 1", "", "power cut: copy page 0"},
        {"the copy, after the middle page", "stage fault cut-at copy " + middle, "",
         "power cut: copy page " + std::to_string(kUploadPages / 2)},
        {"the copy, after the last page", "stage fault cut-at copy " + last, "",
         "power cut: copy page " + std::to_string(kUploadPages - 1)},
        {"verified", "stage fault cut-at verified", "", "power cut: verified"},
        {"swapped", "stage fault cut-at swapped", "", "power cut: swapped"},
        {"finished", "stage fault cut-at finished", "", "power cut: finished"},
        {"the pointer removal", "", "card fault power-cut 0", "power cut: pointer removal"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = upload_dir();
        DeviceSession device(fixture_device(dir));
        boot(device);
        if (!row.stage_cut.empty()) {
            ASSERT_TRUE(device.send(row.stage_cut).ok);
        }
        std::string reply = upload(device);
        ASSERT_NE(reply.find(kAccepted), std::string::npos) << reply;
        if (row.cut.empty()) {
            // The boot mode is Update and the reset 100 ms away: the power goes in between.
            ASSERT_TRUE(device.send("run 0.05").ok);
        } else {
            if (!row.card_cut.empty()) {
                // The swap's reset: the answer comes from the restarted firmware, before its loader.
                ASSERT_TRUE(device.send("run-until 30 swapping banks").ok);
                ASSERT_TRUE(device.send(row.card_cut).ok);
            }
            DeviceAnswer cut = device.send("run-until 30 power cut:");
            ASSERT_TRUE(cut.ok) << cut.text;
            EXPECT_NE(cut.text.find(row.cut), std::string::npos) << cut.text;
            // Halted, the controls still answer and time still moves.
            EXPECT_TRUE(device.send("run 1").ok);
        }
        restore_and_reset(device);
        std::vector<std::string> after = banks(device);
        EXPECT_TRUE(holds(after, kNewActive)) << after[0] << "\n" << after[1];
        DeviceRun end = device.quit();
        EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the install finished";
        if (!row.cut.empty()) {
            EXPECT_EQ(count(end.console, row.cut), 1u);
        }
    }
}

// A bundle of resources only, its archive made by the test: a booted device that serves it. The
// archive is written by a python script into the work folder, or given whole.
std::string resources_dir(const std::string& name, const std::string& archive_script, const std::string& archive = "") {
    std::string work = device_temp_path("stage_resources_" + name);
    EXPECT_EQ(host("rm -rf " + work + " && mkdir -p " + work), 0);
    if (!archive_script.empty()) {
        EXPECT_EQ(host("cd " + work + " && python3 -c '" + archive_script + "'"), 0);
    } else {
        std::ofstream(work + "/resources.tar", std::ios::binary) << archive;
    }
    EXPECT_EQ(host(std::string(MAKE_UPDATE_BUNDLE) + " " + work + "/out --payload updater_resources=" + work +
                   "/resources.tar"),
              0);
    std::string dir = upload_dir();
    EXPECT_TRUE(
        card_partition_write_file(dir, 1, "/served/bundle.tar.gz", device_read_file(work + "/out/bundle.tar.gz")));
    return dir;
}

// The served bundle uploaded, installed by the stage and the device started again: the stage's log.
std::string stage_log_after_upload(const std::string& dir) {
    DeviceSession device(fixture_device(dir));
    boot(device);
    std::string reply = upload(device);
    EXPECT_NE(reply.find(kAccepted), std::string::npos) << reply;
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    device.quit();
    return device_read_file(dir + "/stage.log");
}

// The resources archive is unpacked onto "/ext", folders made, files replaced whole; an entry whose
// name climbs out of "/ext" stops the unpacking there, said in the stage's log.
TEST(StageInstall, ResourcesLandOnExtAndANameThatLeavesItIsRefused) {
    struct Row {
        const char* name;
        const char* script;
        const char* log;
        const char* kept;  // the font of the archive, on "/ext" afterwards ("" none)
    };
    const Row rows[] = {
        {"plain",
         "import tarfile,io\n"
         "t=tarfile.open(\"resources.tar\",\"w\",format=tarfile.USTAR_FORMAT)\n"
         "for n,d in [(\"./shared/fonts/\",None),(\"./shared/fonts/new.font\",b\"font\"*300),"
         "(\"./apps_assets/x/deep/y.txt\",b\"y\")]:\n"
         " i=tarfile.TarInfo(n)\n"
         " i.type=tarfile.DIRTYPE if d is None else tarfile.REGTYPE\n"
         " i.size=0 if d is None else len(d)\n"
         " t.addfile(i,None if d is None else io.BytesIO(d))\n"
         "t.close()\n",
         "Update stage: resources: 2 files from /ext/update/staging/resources.tar onto /ext", "/shared/fonts/new.font"},
        {"climbing",
         "import tarfile,io\n"
         "t=tarfile.open(\"resources.tar\",\"w\",format=tarfile.USTAR_FORMAT)\n"
         "for n in [\"../outside.txt\",\"./inside.txt\"]:\n"
         " i=tarfile.TarInfo(n); i.size=3; t.addfile(i,io.BytesIO(b\"bad\"))\n"
         "t.close()\n",
         "Update stage: resources not installed: /ext/update/staging/resources.tar: the entry \"../outside.txt\" "
         "leaves /ext",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = resources_dir(row.name, row.script);
        std::string log = stage_log_after_upload(dir);
        EXPECT_NE(log.find(std::string(row.log) + "\n"), std::string::npos) << log;
        if (*row.kept) {
            std::string font;
            for (int i = 0; i < 300; i++) font += "font";
            EXPECT_EQ(card_partition_read_file(dir, 1, row.kept), font);
            EXPECT_EQ(card_partition_read_file(dir, 1, "/apps_assets/x/deep/y.txt"), "y");
        }
        EXPECT_EQ(card_partition_read_file(dir, 1, "/outside.txt"), "");
        EXPECT_EQ(card_partition_read_file(dir, 0, "/outside.txt"), "");
        EXPECT_EQ(card_partition_read_file(dir, 1, "/inside.txt"), "") << "nothing after the refused entry";
        EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the install ends all the same";
    }
}

// A resources header that fails its checksum stops the unpacking there: the files before it stay on
// "/ext", neither its entry nor any after it is written.
TEST(StageInstall, AResourcesHeaderFailingItsChecksumStopsTheUnpacking) {
    for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
        SCOPED_TRACE(damage.field);
        std::string dir = resources_dir(std::string("damaged_") + damage.field, "", damaged_tar::archive(&damage));
        std::string log = stage_log_after_upload(dir);
        EXPECT_NE(log.find("Update stage: resources not installed: /ext/update/staging/resources.tar: a damaged "
                           "header after 1 files\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(card_partition_read_file(dir, 1, "/before.txt"), "before\n");
        for (const std::string& name : damaged_tar::kNeverWritten) {
            EXPECT_EQ(card_partition_read_file(dir, 1, "/" + name), "") << name;
        }
        EXPECT_EQ(card_partition_read_file(dir, 1, "/.sys_update.txt"), "") << "the install ends all the same";
    }
}

TEST(StageInstall, AFaultRowNamesItsMistake) {
    DeviceSession device(fixture_device(upload_dir()));
    EXPECT_EQ(device.send("stage fault cut-at copy").text, "stage fault: copy needs N (pages)");
    EXPECT_EQ(device.send("stage fault cut-at verified 3").text, "stage fault: this step takes no N");
    EXPECT_FALSE(device.send("stage fault cut-at copy 0").ok);
    EXPECT_FALSE(device.send("stage fault cut-at never").ok);
    EXPECT_TRUE(device.send("stage fault cut-at copy 3").ok);
    EXPECT_TRUE(device.send("stage fault none").ok);
    EXPECT_FALSE(device.send("flash fault flip").ok);
    EXPECT_TRUE(device.send("flash fault none").ok);
    device.quit();
}

// The reset-time check: a device whose active bank was torn by hand does not start.
TEST(StageInstall, ATornOrEmptyActiveBankEndsTheRunWithItsOwnStatus) {
    struct Row {
        const char* name;
        size_t at;  // the byte of flash_bank1.bin overwritten
        char value;
        const char* closing;
    };
    const size_t trailer = 127 * kPage - 16;
    const std::vector<Row> rows = {
        {"a changed image byte", 3, 'X', "no whole firmware: the active bank 1 is torn (exit 17)"},
        {"the trailer erased", trailer, '\xFF', "no whole firmware: the active bank 1 is torn (exit 17)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = upload_dir();
        {
            std::fstream bank(dir + "/flash_bank1.bin", std::ios::in | std::ios::out | std::ios::binary);
            bank.seekp(static_cast<std::streamoff>(row.at));
            bank.put(row.value);
            ASSERT_TRUE(bank.good());
        }
        DeviceRun run = device_run({"--time", "virtual", "--run-for", "2", "--control", "none", "--state", dir});
        EXPECT_EQ(run.exit_status, 17) << run.closing;
        EXPECT_NE(run.closing.find(row.closing), std::string::npos) << run.closing;
        EXPECT_EQ(run.console.find("Startup complete"), std::string::npos);
    }
    // An erased bank 1: the whole file blank.
    std::string dir = upload_dir();
    std::ofstream(dir + "/flash_bank1.bin", std::ios::binary | std::ios::trunc) << std::string(127 * kPage, '\xFF');
    DeviceRun run = device_run({"--time", "virtual", "--run-for", "2", "--control", "none", "--state", dir});
    EXPECT_EQ(run.exit_status, 17);
    EXPECT_NE(run.closing.find("no whole firmware: the active bank 1 is empty (exit 17)"), std::string::npos)
        << run.closing;
}

}  // namespace
