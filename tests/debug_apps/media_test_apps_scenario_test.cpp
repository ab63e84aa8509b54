// The animation player, the Lottie player, the dummy and the GUI test on the whole device in stepped
// time, opened with their arguments through the control socket's shell row: the displays read as
// pictures and texts, the speaker through "audio save", the log lines on the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each search resumes one character after the start of the last match, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Developer mode: the log at Debug level.
void set_debug_flag(const std::string& state_dir) {
    // Edits the stored file directly, so it has to run before a device is started on this state
    // folder. The ASSERT below leaves only this function; the calling test goes on.
    const std::string path = state_dir + "/backup_domain.bin";
    std::string bytes = device_read_file(path);
    // The length 8 is given because the bytes contain zeros: built from the bare literal, the
    // string would end before the first zero, after one byte, and match in far more places.
    const std::string head("\x05\x00\x0b\xb0\x01\x00\x00\x00", 8);
    const size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos) << "no record in " << path;
    // The flag is bit 0 of the byte right after the 8 matched ones. OR leaves the other seven bits
    // as they were, and setting it twice changes nothing.
    bytes[at + 8] = static_cast<char>(bytes[at + 8] | 1);
    // The whole file is written back, not just the byte. The temporary stream closes at the end of
    // this statement, so the contents are on disk before the caller boots a device.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A device in the switch position settings (whose menu plays nothing) with the application opened by
// the loader command with its argument.
struct AppDevice {
    DeviceSession device;
    ScreenFont back_font = screen_font("nolt_regular_9");
    ScreenFont front_font = screen_font("nolt_regular_5");

    // The steps wait for each other: the menu must have started and run for 2 s before the loader
    // is asked for another application. The name is quoted since some contain a space. A
    // constructor cannot use ASSERT, so a failed step is recorded and the test still continues
    // with the device as it is.
    AppDevice(const std::string& name, const std::string& argument, const std::string& state_dir = "")
        : device(DeviceSessionOptions{.state_dir = state_dir, .arguments = {"--switch", "settings"}}) {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Settings menu").ok);
        EXPECT_TRUE(device.send("run 2").ok);
        const DeviceAnswer open = device.send("shell loader open \"" + name + "\" " + argument);
        // Opening must be silent: even with an ok answer, a line printed by the loader command
        // fails the check.
        EXPECT_TRUE(open.ok && open.lines.empty()) << open.text;
        EXPECT_TRUE(device.send("run-until 5 Starting " + name).ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }

    // Sends the command and then runs the device for the given seconds, so that it can react
    // before the next snap. When the command is itself a run, the two add up: send("run 0.1", 0.1)
    // advances 0.2 s.
    void send(const std::string& command, double seconds = 0.3) {
        EXPECT_TRUE(device.send(command).ok) << command;
        EXPECT_TRUE(device.send("run " + std::to_string(seconds)).ok);
    }

    Screen snap(const std::string& display) { return screen_read(device_snap_file(device, display)); }

    // The console after the application's start.
    std::string console_since_start(const DeviceRun& end, const std::string& name) {
        // Cuts off the boot and menu output, so that lines from before the start cannot satisfy a
        // check. If the start line is absent the result is empty.
        const size_t at = end.console.find("Starting " + name);
        return at == std::string::npos ? "" : end.console.substr(at);
    }
};

// Counts pixels above level 12, so dim ones are left out: 12 does not count, 13 does.
int lit(const Screen& screen) {
    return static_cast<int>(std::count_if(screen.level.begin(), screen.level.end(), [](uint8_t v) { return v > 12; }));
}

// ---- animation player ----

const std::string kBackAnim = "/ext/shared/animations/spinner_back_16x16.anim";
const std::string kFrontAnim = "/ext/shared/animations/spinner_front_8x8.anim";

TEST(AnimationPlayer, BackPrefixPlaysOnTheBackWithTheLabelOnTheFront) {
    AppDevice d("AnimationPlayer", "back:" + kBackAnim);
    const Screen first = d.snap("back");
    d.send("run 0.1", 0.1);
    const Screen second = d.snap("back");
    EXPECT_GT(lit(first), 0);
    // The whole pictures are compared, so a single pixel that changed between the two snaps is
    // enough.
    EXPECT_NE(first.level, second.level) << "the animation moves on";
    EXPECT_TRUE(screen_shows(d.snap("front"), d.front_font, "Look at other"));
    d.send("click back", 1);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(d.console_since_start(end, "AnimationPlayer"), "Application stopped"));
}

TEST(AnimationPlayer, AnyOtherPrefixOrNonePlaysOnTheFront) {
    // Each round boots its own device, so the second argument is tried on a fresh start and not
    // after the first.
    for (const std::string& argument : {"foo:" + kFrontAnim, kFrontAnim}) {
        AppDevice d("AnimationPlayer", argument);
        const Screen first = d.snap("front");
        d.send("run 0.1", 0.1);
        EXPECT_GT(lit(first), 0) << argument;
        EXPECT_NE(first.level, d.snap("front").level) << argument << ": the animation moves on";
        EXPECT_TRUE(screen_shows(d.snap("back"), d.back_font, "Look at other")) << argument;
    }
}

TEST(AnimationPlayer, AMissingFileShowsTheFailureAndTheLoadErrorImage) {
    AppDevice d("AnimationPlayer", "/ext/nothing.anim");
    EXPECT_TRUE(screen_shows(d.snap("back"), d.back_font, "Failed to load animation"));
    EXPECT_GT(lit(d.snap("front")), 0) << "the load-error picture";
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(end.console, "[AnimationPlayer]") && has(end.console, "Failed to load animation")) << end.console;
}

// ---- Lottie player ----

TEST(LottiePlayer, UpMovesTheSlotBySteps) {
    const std::string dir = device_booted_state_dir();
    // The flag goes into the folder before the device below boots from it.
    set_debug_flag(dir);
    AppDevice d("Lottie Player", "", dir);
    // The path is wider than the display: the text scrolls, and within a round both its ends show.
    bool header = false, name = false;
    // Header and name are remembered separately, as they need not be visible in the same snap. The
    // loop stops once both were seen and gives up after 16 looks, half a second apart.
    for (int i = 0; i < 16 && !(header && name); i++) {
        const Screen back = d.snap("back");
        header = header || !screen_find_text(back, d.back_font, "Playing animation:").empty();
        name = name || !screen_find_text(back, d.back_font, "lottie_player/wave.json").empty();
        d.send("time", 0.5);
    }
    EXPECT_TRUE(header);
    EXPECT_TRUE(name) << "the file name";
    // The same moment of the animation with and without the offset: the player is paused by neither,
    // so compare the frames at equal times of its 2 s loop.
    const Screen still = d.snap("front");
    for (int i = 0; i < 3; i++) d.send("encoder 1", 0.1);
    d.send("run 1.7", 1.7);  // back to the moment of the first snap (2 s after it)
    const Screen moved = d.snap("front");
    EXPECT_NE(still.level, moved.level);
    const DeviceRun end = d.device.quit();
    const std::string console = d.console_since_start(end, "Lottie Player");
    // One tagged line for each of the three encoder steps; another line with this tag after the
    // start would also break the count.
    EXPECT_EQ(count(console, "[LottiePlayer]"), 3u) << console;
    // The last slot line holds the offset after all three steps. The text is cut from "Slot: " on,
    // so the bracket of the log tag before it cannot be mistaken for the array's.
    const size_t last = console.rfind("Slot: ");
    ASSERT_NE(last, std::string::npos) << console;
    // { "wave_offset": {  "p": {   "a": 0,   "k": [     0.000000,     OFFSET   ]}}}
    const std::string slot = console.substr(last, console.find('\n', last) - last);
    const size_t k = slot.find("[");
    ASSERT_NE(k, std::string::npos) << slot;
    // Searching from the bracket skips the commas earlier in the line, such as the one after "a":
    // 0, and finds the one between the two array values.
    const size_t comma = slot.find(",", k);
    ASSERT_NE(comma, std::string::npos) << slot;
    // Three steps of 0.2 make 0.6. stod skips the spaces before the number and stops at the
    // closing bracket; the tolerance allows for rounding in the six printed decimals.
    EXPECT_NEAR(std::stod(slot.substr(comma + 1)), 0.6, 1e-5) << slot;
    EXPECT_TRUE(has(slot, "\"wave_offset\"")) << slot;
}

TEST(LottiePlayer, ABrokenFileShowsTheFailureAndThePath) {
    const std::string dir = device_booted_state_dir();
    const std::string image = dir + "/card.img";
    // mtools takes "image@@offset" to reach a file system inside a disk image, here that of
    // partition 1.
    const std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    const std::string host = device_temp_path("broken.json");
    // The JSON breaks off inside the open layers array, so it cannot be parsed.
    std::ofstream(host) << "{\"v\": \"5.7.0\", \"layers\": [";
    // Must be done before the device starts on this card image. The card's root appears as /ext on
    // the device, hence the path opened below.
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " " + host + " ::/broken.json").c_str()), 0);
    AppDevice d("Lottie Player", "/ext/broken.json", dir);
    const Screen back = d.snap("back");
    EXPECT_TRUE(screen_shows(back, d.back_font, "Failed to load:"));
    EXPECT_TRUE(screen_shows(back, d.back_font, "/ext/broken.json"));
    d.send("encoder 1");  // no animation to override
    d.send("click back", 1);
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    const std::string console = d.console_since_start(end, "Lottie Player");
    EXPECT_TRUE(has(console, "Failed to override slot")) << console;
    EXPECT_TRUE(has(console, "Application stopped")) << console;
}

// ---- dummy ----

using Samples = std::vector<int16_t>;

// Joins byte pairs, low byte first: 0x34 0xFF becomes 0xFF34, which is -204. The casts to uint8_t
// matter where char is signed, as a low byte of 0x80 or more would otherwise fill the high byte
// with ones. An odd last byte is dropped.
Samples samples_of(const std::string& bytes) {
    Samples samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

TEST(Dummy, WithAMessageBackDoesNothingAndStartPlaysTheTestSound) {
    AppDevice d("Dummy", "Boom");
    EXPECT_TRUE(screen_shows(d.snap("front"), d.front_font, "Boom"));
    EXPECT_TRUE(screen_shows(d.snap("back"), d.back_font, "Boom"));
    d.send("click back", 0.5);
    // The 1.5 s give the sound time to be played before the audio is saved.
    d.send("click start", 1.5);
    const std::string wav = device_temp_path("dummy.wav");
    ASSERT_TRUE(d.device.send("audio save " + wav).ok);
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_FALSE(has(d.console_since_start(end, "Dummy"), "Application stopped"));
    // The file's samples after the fade-in, at volume 1: a run of them shows in what was played.
    const Samples file = samples_of(device_card_file(d.device.state_dir(), "/audio/test.snd"));
    // Guards the slice below, which reads up to sample 2000.
    ASSERT_GT(file.size(), 2000u);
    // Skips the 44 bytes of a plain WAV header, leaving the samples.
    const Samples played = samples_of(device_read_file(wav).substr(44));
    const Samples middle(file.begin() + 1000, file.begin() + 2000);
    // Looks for the 1000 samples in unbroken order at any position, so the moment playback began
    // need not be known. A single altered sample in the run would make it fail.
    EXPECT_NE(std::search(played.begin(), played.end(), middle.begin(), middle.end()), played.end());
}

TEST(Dummy, WithoutAMessageBackEndsIt) {
    AppDevice d("Dummy", "");
    EXPECT_TRUE(screen_shows(d.snap("back"), d.back_font, "Hello There"));
    d.send("click back", 1);
    const DeviceRun end = d.device.quit();
    EXPECT_TRUE(has(d.console_since_start(end, "Dummy"), "Application stopped"));
}

// ---- GUI test ----

TEST(GuiTest, TheListEditsItsRowsAndLogsEachChange) {
    AppDevice d("Gui Test", "");
    Screen front = d.snap("front");
    EXPECT_TRUE(screen_shows(front, d.front_font, "Mode") ||
                screen_shows(front, d.front_font, "Mode", {.inverted = true}))
        << screen_ascii(front);
    for (int i = 0; i < 4; i++) d.send("encoder 1", 0.2);  // to "Time"
    front = d.snap("front");
    EXPECT_TRUE(screen_shows(front, d.front_font, "\u221e") ||
                screen_shows(front, d.front_font, "\u221e", {.inverted = true}))
        << "Time 0 is infinite";
    d.send("click ok");
    d.send("encoder 1");
    d.send("click back");  // ends the edit, logs once more
    const std::string mark = "Time set: 0:05";
    const DeviceAnswer shown = d.device.send("console 40");
    std::string text;
    for (const std::string& line : shown.lines) text += line + "\n";
    // If the start line is not there, find gives npos and min turns it into the text's size, so
    // substr returns an empty string instead of throwing.
    text = text.substr(std::min(text.size(), text.find("Starting Gui Test")));
    // Two lines for one change: the encoder step to 0:05 logs the first, Back on leaving the edit
    // the second.
    EXPECT_EQ(count(text, mark), 2u) << text;
    EXPECT_FALSE(has(text, "Application stopped")) << "Back only ended the edit";
    // "Value" at its top, 11, is infinite too.
    d.send("encoder 1", 0.2);
    d.send("click ok");
    for (int i = 0; i < 11; i++) d.send("encoder 1", 0.1);
    // This edit is ended with OK, not Back, so the Back further down finds no edit open and closes
    // the application.
    d.send("click ok");
    front = d.snap("front");
    EXPECT_TRUE(screen_shows(front, d.front_font, "\u221e") ||
                screen_shows(front, d.front_font, "\u221e", {.inverted = true}))
        << "Value 11 is infinite";
    d.send("click back", 1);
    const DeviceRun end = d.device.quit();
    const std::string console = d.console_since_start(end, "Gui Test");
    EXPECT_TRUE(has(console, "Value set: 11")) << console;
    EXPECT_TRUE(has(console, "Application stopped")) << console;
}

}  // namespace
