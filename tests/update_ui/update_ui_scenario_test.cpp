// The update screens on the whole virtual device in stepped time: installs from the fixture's HTTP peer
// on the device's loopback, archives unpacked at once, prepare-only updates, aborts and failures, read
// from `snap front` and `snap back` and the console.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "card_image.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

const ScreenFont& front_font() { return screen_font_cached("nolt_regular_5"); }
const ScreenFont& back_font() { return screen_font_cached("nolt_regular_9"); }
const ScreenFont& back_small_font() { return screen_font_cached("nolt_regular_7"); }

std::string bundle_file(const std::string& name) {
    return device_read_file(std::string(UPDATER_BUNDLES_DIR) + "/served/" + name);
}

std::string bundle_sha() { return bundle_file("bundle.sha256").substr(0, 64); }

// The plain archive of the same bundle (10 KiB: 4 s at the peer's slow pace) and its digest.
std::string slow_sha() {
    std::string out;
    FILE* pipe = popen(("sha256sum " + std::string(UPDATER_BUNDLES_DIR) + "/served/bundle.tar").c_str(), "r");
    char buffer[128];
    while (pipe && fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out.substr(0, 64);
}

const std::string kPeer = "http://127.0.0.1:8170/";

// The fixture bundle served as it is and 512 bytes every 200 ms; no check before the test ends.
std::string served_device() {
    std::string dir = device_booted_state_dir();
    EXPECT_TRUE(card_write_file(dir, "/apps_data/updater/settings.json",
                                R"({"version": 1, "values": {"check_url": "http://127.0.0.1:8170/directory.json",
                                    "check_startup_interval": 1200000}})"));
    EXPECT_TRUE(card_write_file(dir, "/served/bundle.tar.gz", bundle_file("bundle.tar.gz")));
    EXPECT_TRUE(card_write_file(dir, "/served/slow_bundle.tar", bundle_file("bundle.tar")));
    return dir;
}

bool has_line(const DeviceAnswer& answer, const std::string& line) {
    for (const auto& got : answer.lines) {
        if (got == line) return true;
    }
    return false;
}

struct UpdateDevice {
    std::string dir = served_device();
    DeviceSession device{DeviceSessionOptions{.state_dir = dir, .program = UPDATE_FIXTURE_DEVICE}};

    UpdateDevice() {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        // The battery rule reads 0 % until the power service's first estimate.
        EXPECT_TRUE(device.send("run 3").ok);
    }

    void run(double seconds) { ASSERT_TRUE(device.send("run " + std::to_string(seconds)).ok); }
    void run_until(const std::string& line, double max_s = 10) {
        ASSERT_TRUE(device.send("run-until " + std::to_string(max_s) + " " + line).ok) << line;
    }
    void install(const std::string& name, const std::string& sha) {
        DeviceAnswer started = device.send("shell update_fixture install_url " + kPeer + name + " " + sha);
        ASSERT_TRUE(has_line(started, "install started")) << started.text;
    }
    Screen snap(const std::string& display) { return screen_read(device_snap_file(device, display)); }
    bool shows(const std::string& display, const ScreenFont& f, const std::string& text) {
        return !screen_find_text(snap(display), f, text).empty();
    }
    ::testing::AssertionResult golden(const std::string& display, const std::string& name) {
        return snap_matches_golden(device_snap_file(device, display), std::string(UPDATE_UI_GOLDEN_DIR) + "/" + name,
                                   "UPDATE_UI_UPDATE_GOLDENS");
    }
    std::string console() { return device.quit().console; }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Where the timer service first logs a started run.
size_t timer_started(const std::string& console) {
    for (size_t at = console.find("[NoltTimer]"); at != std::string::npos; at = console.find("[NoltTimer]", at + 1)) {
        size_t end = console.find('\n', at);
        if (console.substr(at, end - at).find("Started") != std::string::npos) return at;
    }
    return std::string::npos;
}

TEST(UpdateUi, InstallShowsTheDownloadThenThePrepareScene) {
    UpdateDevice d;
    d.install("slow_bundle.tar", slow_sha());
    d.run(3);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Downloading"));
    Screen back = d.snap("back");
    EXPECT_TRUE(screen_shows(back, back_font(), "Downloading"));
    EXPECT_TRUE(screen_shows(back, back_small_font(), "To cancel update press"));
    EXPECT_TRUE(screen_shows(back, back_font(), "0%")) << "the peer's pieces are below the loader's report step";
    // The prepare scene from the verification on, until the reset 100 ms after the prepare.
    d.run_until("update: action 0 status 0", 30);
    d.run(0.03);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Preparing update"));
    EXPECT_TRUE(screen_shows(d.snap("back"), back_font(), "Preparing update..."));
    d.run_until("Startup complete", 60);
    std::string console = d.console();
    EXPECT_EQ(count(console, "Spawning UI thread..."), 1u) << "one UI for the whole session";
    EXPECT_LT(console.find("UI thread is running..."), console.find("update: action 1 status 0"));
}

TEST(UpdateUi, AnArchiveUnpackedAtOnceOpensThePrepareScene) {
    UpdateDevice d;
    DeviceAnswer installed = d.device.send("shell update_fixture install_tar /ext/served/bundle.tar.gz");
    EXPECT_TRUE(has_line(installed, "prepare: Success")) << installed.text;
    d.run(0.09);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Preparing update"));
    EXPECT_TRUE(d.golden("front", "prepare_front.png"));
    EXPECT_TRUE(d.golden("back", "prepare_back.png"));
    d.run_until("Startup complete", 60);
    std::string console = d.console();
    EXPECT_EQ(count(console, "Spawning UI thread..."), 1u);
    EXPECT_EQ(console.find("Downloading update bundle"), std::string::npos);
}

// A bundle uploaded through the HTTP API (the fixture's client on the device's own loopback) opens the
// prepare scene at once, with no download scene, and it stands until the reset.
TEST(UpdateUi, ABundleUploadOpensThePrepareScene) {
    UpdateDevice d;
    DeviceAnswer uploaded = d.device.send("shell update_fixture upload /ext/served/bundle.tar.gz");
    EXPECT_TRUE(has_line(uploaded, R"(upload: {"result":"OK","message":"Update accepted. System will reboot."})"))
        << uploaded.text;
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Preparing update"));
    EXPECT_TRUE(screen_shows(d.snap("back"), back_font(), "Preparing update..."));
    d.run_until("Startup complete", 60);
    std::string console = d.console();
    EXPECT_EQ(count(console, "Spawning UI thread..."), 1u);
    EXPECT_EQ(console.find("Downloading update bundle"), std::string::npos);
}

// "update install_tar" of a good bundle through the shell row: the UI opens for the unpack with no
// download scene, the reset ends the command (the row says so instead of running it again in the new
// image) and the device starts once more.
TEST(UpdateUi, TheUpdateCommandsArchiveInstallOpensThePrepareSceneAndItsResetEndsTheRow) {
    UpdateDevice d;
    DeviceAnswer installed = d.device.send("shell update install_tar /ext/served/bundle.tar.gz");
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.text, "shell: the device reset during the command");
    d.run_until("Startup complete", 60);
    std::string console = d.console();
    EXPECT_EQ(count(console, "Spawning UI thread..."), 1u);
    EXPECT_EQ(console.find("Downloading update bundle"), std::string::npos);
    EXPECT_EQ(count(console, "Unpacking update bundle"), 1u) << "the command ran once";
}

TEST(UpdateUi, APrepareOnlyUpdateShowsNothing) {
    UpdateDevice d;
    DeviceAnswer installed = d.device.send("shell update_fixture install /ext/update/none.json");
    EXPECT_FALSE(has_line(installed, "prepare: Success")) << installed.text;
    d.run(1);
    EXPECT_EQ(d.console().find("Spawning UI thread..."), std::string::npos);
}

TEST(UpdateUi, BackOnTheDownloadAbortsWithoutAFailureScreen) {
    UpdateDevice d;
    // The timer application's Start menu first, where Start begins a run.
    bool menu = false;
    for (int step = 0; step < 50 && !menu; step++) {
        menu = d.shows("back", back_font(), "Setup");
        if (!menu) d.run(0.1);
    }
    ASSERT_TRUE(menu) << screen_ascii(d.snap("back"));
    d.install("slow_bundle.tar", slow_sha());
    d.run(0.5);
    ASSERT_TRUE(screen_shows(d.snap("front"), front_font(), "Downloading"));
    // Keys during the screens reach no application: Start does not begin a timer run.
    ASSERT_TRUE(d.device.send("click start").ok);
    d.run(0.5);
    ASSERT_TRUE(d.device.send("click back").ok);
    d.run_until("UI thread is exiting...");
    d.run(0.1);
    EXPECT_FALSE(d.shows("front", front_font(), "Downloading"));
    EXPECT_FALSE(d.shows("front", front_font(), "failed"));
    EXPECT_FALSE(d.shows("back", back_font(), "failed"));
    // Once the screens are gone, the same key starts a run.
    ASSERT_TRUE(d.device.send("click start").ok);
    d.run(3);
    std::string console = d.console();
    EXPECT_NE(console.find("update: action 0 status 4"), std::string::npos) << "DownloadAbort";
    size_t started = timer_started(console);
    ASSERT_NE(started, std::string::npos) << console;
    EXPECT_GT(started, console.find("UI thread is exiting...")) << "the first Start went to the screens";
}

TEST(UpdateUi, ADownloadFailureShowsFor4SecondsOrUntilBack) {
    UpdateDevice d;
    d.install("missing", bundle_sha());
    d.run_until("update: action 0 status 3");
    d.run(0.1);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Download failed"));
    Screen back = d.snap("back");
    EXPECT_TRUE(screen_shows(back, back_font(), "Download failed"));
    EXPECT_TRUE(screen_shows(back, back_small_font(), "Cannot download file"));
    EXPECT_TRUE(d.golden("front", "failure_front.png"));
    EXPECT_TRUE(d.golden("back", "failure_back.png"));
    d.run(3.7);
    EXPECT_TRUE(d.shows("front", front_font(), "Download failed")) << "still up at 3.8 s";
    d.run(0.3);
    EXPECT_FALSE(d.shows("front", front_font(), "Download failed")) << "gone at 4.1 s";

    d.install("missing", bundle_sha());
    d.run_until("update: action 0 status 3");
    d.run(0.5);
    ASSERT_TRUE(d.shows("front", front_font(), "Download failed"));
    ASSERT_TRUE(d.device.send("click back").ok);
    d.run(0.3);
    EXPECT_FALSE(d.shows("front", front_font(), "Download failed")) << "Back ends it at once";
}

TEST(UpdateUi, AShaMismatchShowsTheStatusTextAndANewSessionReplacesIt) {
    UpdateDevice d;
    std::string wrong = bundle_sha();
    wrong[0] = wrong[0] == 'f' ? 'e' : 'f';
    d.install("bundle.tar.gz", wrong);
    d.run_until("update: action 1 status 5");
    d.run(0.1);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Update failed"));
    Screen back = d.snap("back");
    EXPECT_TRUE(screen_shows(back, back_font(), "Update failed"));
    // The status text is wider than the display: wrapped within it.
    EXPECT_TRUE(screen_shows(back, back_small_font(), "SHA256 checksum verification"));
    EXPECT_TRUE(screen_shows(back, back_small_font(), "failed"));
    // While the failure stands, the next session's download takes the screens over.
    d.install("slow_bundle.tar", slow_sha());
    d.run(0.5);
    EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), "Downloading"));
    EXPECT_FALSE(d.shows("front", front_font(), "Update failed"));
    std::string console = d.console();
    EXPECT_EQ(console.find("Failed to join running UI thread."), std::string::npos);
    EXPECT_EQ(count(console, "Spawning UI thread..."), 2u);
}

TEST(UpdateUi, TheDownloadPercentageKeepsToTheBar) {
    UpdateDevice d;
    struct Row {
        const char* figures;
        const char* shown;
    };
    // No total keeps 0 %; a server sending more than it announced stops at 100 %.
    for (const Row& row : {Row{"0 0", "0%"}, Row{"50 200", "25%"}, Row{"300 200", "100%"}}) {
        ASSERT_TRUE(d.device.send(std::string("shell update_fixture progress ") + row.figures).ok);
        d.run(0.1);
        EXPECT_TRUE(screen_shows(d.snap("front"), front_font(), row.shown)) << row.figures;
        EXPECT_TRUE(screen_shows(d.snap("back"), back_font(), row.shown)) << row.figures;
        if (std::string(row.shown) == "25%") {
            EXPECT_TRUE(d.golden("front", "download_front.png"));
            EXPECT_TRUE(d.golden("back", "download_back.png"));
        }
    }
    ASSERT_TRUE(d.device.send("shell update_fixture progress end").ok);
    d.run(0.2);
    EXPECT_FALSE(d.shows("front", front_font(), "Downloading")) << "the stopped session leaves no screen";
}

}  // namespace
