// The run scenes of the timer application on the product's device, driven only with the buttons, the
// encoder and `run`, read through the display snapshots, the speaker's WAV and the console. A test that
// needs another profile than the built-in one (Interval 20/5 min, 3 cycles) writes it onto the card
// with mtools before the boot; demo mode (a minute per second while more than a minute is left) keeps
// the long runs short in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_session.h"
#include "nolt_scenario.h"

namespace {

constexpr const char* kCardId = "00000000-0000-0000-0000-000000000000";

// The main mode's profile file with that timer config (the service's own JSON text).
std::string profile_file(const std::string& timer_config, bool demo_mode, bool show_work_only = false) {
    std::string escaped;
    for (char c : timer_config) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return std::string(R"({"version":1,"values":{"profile":{"app_config":{"theme_name":"nolt",)") +
           R"("is_smart_home_enabled":false,"is_show_work_only_enabled":)" + (show_work_only ? "true" : "false") +
           R"(},"timer_config":")" + escaped + R"(","metadata":{"sort_order":-1,"title":"NOLT","id":")" + kCardId +
           R"("},"timestamp_ms":"1"},"is_demo_mode_enabled":)" + (demo_mode ? "true" : "false") + "}}";
}

std::string simple_config(uint32_t minutes) {
    return R"({"type":"SIMPLE","total_time_ms":)" + std::to_string(minutes * 60000u) + "}";
}

std::string interval_config(uint32_t cycles, bool autostart) {
    return R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":300000,)"
           R"("interval_work_cycles_count":)" +
           std::to_string(cycles) + R"(,"is_autostart_enabled":)" + (autostart ? "true" : "false") + "}";
}

constexpr const char* kInfiniteConfig = R"({"type":"INFINITE"})";

// A state folder that booted once, with the profile file of the main mode on its card.
std::string state_with_profile(const std::string& profile) {
    const std::string dir = device_booted_state_dir();
    const std::string image = dir + "/card.img";
    const std::string local = device_temp_path("settings_nolt.json");
    FILE* f = std::fopen(local.c_str(), "w");
    EXPECT_TRUE(f != nullptr) << local;
    if (!f) return dir;
    std::fputs(profile.c_str(), f);
    std::fclose(f);
    const std::string at = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    const std::string command =
        "MTOOLS_SKIP_CHECK=1 mmd -D s -i " + at +
        " ::/apps_data ::/apps_data/nolt_timer >/dev/null 2>&1; MTOOLS_SKIP_CHECK=1 mcopy -o -i " + at + " " + local +
        " ::/apps_data/nolt_timer/settings_nolt.json";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::remove(local.c_str());
    return dir;
}

void run(DeviceSession& device, double seconds) {
    char command[64];
    std::snprintf(command, sizeof(command), "run %.3f", seconds);
    ASSERT_TRUE(device.send(command).ok) << command;
}

void key(DeviceSession& device, const std::string& command) {
    const DeviceAnswer answer = device.send(command);
    ASSERT_TRUE(answer.ok) << command << ": " << answer.text;
}

// The fonts of the texts read here: the timer label's time, its "LEFT" and the small labels of the
// progress counter and the summaries.
const ScreenFont& time_font() { return nolt_font("nolt_regular_7"); }
const ScreenFont& small_font() { return nolt_font("nolt_regular_5"); }

// The front display's green channel as a screen ("snap front raw": 16-bit blue, green and red words per
// pixel). White and the period colours are bright in green, while the prompt's blue wave, drawn over
// the texts, is not: reading green keeps the wave from hiding them.
Screen front_green(DeviceSession& device) {
    static int count = 0;
    const std::string path = device_temp_path("front-" + std::to_string(++count) + ".raw");
    EXPECT_TRUE(device.send("snap front raw " + path).ok);
    const std::string bytes = device_read_file(path);
    std::remove(path.c_str());
    Screen screen;
    screen.width = 72;
    screen.height = 16;
    screen.level.assign(72 * 16, 0);
    for (size_t pixel = 0; pixel < screen.level.size() && pixel * 6 + 3 < bytes.size(); pixel++) {
        screen.level[pixel] = static_cast<uint8_t>(bytes[pixel * 6 + 3]);  // the green word's high byte
    }
    return screen;
}

// Like nolt_wait_for, on the front's green channel (front_green) with a threshold that leaves out the wave.
::testing::AssertionResult wait_for_green(DeviceSession& device, const ScreenFont& f, const std::string& text,
                                          double max_s) {
    TextOptions bright;
    bright.threshold = 128;
    if (nolt_wait_until(device, max_s,
                        [&] { return !screen_find_text(front_green(device), f, text, bright).empty(); })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" in " << f.name << " did not show within " << max_s
                                         << " s:\n"
                                         << screen_ascii(front_green(device), bright.threshold);
}

// The card's footer on the back: the time left, dark on light.
bool back_footer_shows(DeviceSession& device, const std::string& time) {
    TextOptions footer;
    footer.inverted = true;
    return nolt_shows(device, "back", time_font(), time, footer);
}

// The console without its colour codes.
std::string plain(const std::string& console) {
    std::string text;
    for (size_t i = 0; i < console.size(); i++) {
        if (console[i] != '\x1b') {
            text += console[i];
            continue;
        }
        while (i < console.size() && console[i] != 'm') i++;
    }
    return text;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The speaker's samples so far (the WAV's data after its 44-byte header).
std::vector<int16_t> speaker(DeviceSession& device) {
    const std::string path = device_temp_path("speaker.wav");
    EXPECT_TRUE(device.send("audio save " + path).ok);
    const std::string bytes = device_read_file(path);
    std::remove(path.c_str());
    std::vector<int16_t> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
        samples.push_back(
            static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
    return samples;
}

// Index of the first sample at or after `from` that is clearly sound; -1 for none.
long first_sound(const std::vector<int16_t>& samples, size_t from) {
    for (size_t i = from; i < samples.size(); i++) {
        if (std::abs(samples[i]) > 1000) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

// The built-in profile: the Start menu, the plan of the interval run, then the countdown from 20:00;
// Back while it runs stops the run and returns to Start.
TEST(NoltRunScenes, IntervalStartsThroughTheOverviewAndBackStopsIt) {
    DeviceSession device;
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));

    key(device, "click start");
    EXPECT_TRUE(nolt_wait_for(device, "front", small_font(), "WORK", 1.5));
    EXPECT_TRUE(nolt_wait_for(device, "front", small_font(), "REST", 0));
    // The overview gives way to the timer after 2.25 s by itself; a second later 19:59 is left.
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "20:00", 3));
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "19:59", 1.2));
    EXPECT_TRUE(nolt_shows(device, "front", small_font(), "LEFT"));
    EXPECT_TRUE(back_footer_shows(device, "19:59"));

    key(device, "click back");
    EXPECT_TRUE(nolt_wait_for_start(device));
    const std::string console = plain(device.quit().console);
    EXPECT_EQ(count_of(console, "[NoltTimer] Started"), 1u) << console;
    EXPECT_EQ(count_of(console, "[NoltTimer] Stopped"), 1u);
}

// Without autostart the end of a period shows the progress ("1/3": one of three work periods done) and
// then the next period ("Start", the green arrow, "REST"); Start resumes the timer in the rest. Skipping
// the remaining periods ends the run: the summary, "3/3" and "Well done!", and Start returns to Start.
TEST(NoltRunScenes, IntervalGoesThroughProgressAndNextToFinish) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(interval_config(3, false), true))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "05:00", 4));

    // Demo mode: the five minutes pass in about 14 s.
    ASSERT_TRUE(nolt_wait_for(device, "front", small_font(), "1/3", 20));
    EXPECT_TRUE(wait_for_green(device, small_font(), "REST", 4));

    key(device, "click start");
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "05:00", 1.5)) << "the rest period";
    // The time shows while the scene still slides in; its label follows within the slide.
    EXPECT_TRUE(nolt_wait_for(device, "front", small_font(), "LEFT", 3));

    // OK skips a period: rest, work, rest; skipping the last work period ends the run. The summary is
    // read by its bright ink, as the finish screen's waves and confetti cross its rows.
    for (int period = 0; period < 4; period++) {
        key(device, "click ok");
        run(device, 0.6);
    }
    EXPECT_TRUE(wait_for_green(device, small_font(), "3/3", 12));
    EXPECT_TRUE(wait_for_green(device, small_font(), "Well done!", 6));

    key(device, "click start");
    EXPECT_TRUE(nolt_wait_for_start(device));
    const std::string console = plain(device.quit().console);
    EXPECT_EQ(count_of(console, "[NoltTimer] Skipped"), 4u) << console;
    EXPECT_EQ(count_of(console, "[NoltTimer] Finalized"), 1u);
    EXPECT_EQ(count_of(console, "[NoltTimer] Stopped"), 0u);
}

// With autostart the timer goes on through every period (each starts again at 05:00) and no page
// between the periods appears; after the last one the summary and the Finish scene follow.
TEST(NoltRunScenes, AutostartKeepsTheTimerThroughEveryPeriod) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(interval_config(2, true), true))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "05:00", 4));

    // Three periods of about 14 s each: sampled every 0.5 s, the timer is up in every sample.
    int period_starts = 0;
    bool at_start = true;
    for (int sample = 0; sample < 70; sample++) {
        run(device, 0.5);
        Screen front = nolt_snap(device, "front");
        if (!screen_find_text(front, small_font(), "1/2").empty() ||
            !screen_find_text(front, small_font(), "2/2").empty()) {
            break;
        }
        ASSERT_TRUE(screen_shows(front, small_font(), "LEFT")) << "sample " << sample;
        bool now_start = !screen_find_text(front, time_font(), "05:00").empty();
        if (now_start && !at_start) period_starts++;
        at_start = now_start;
    }
    EXPECT_EQ(period_starts, 2) << "a rest and a second work period";
    EXPECT_TRUE(wait_for_green(device, small_font(), "Well done!", 12));
}

// A Simple run of 25 minutes: "25:00" just after the start, the tick of the last seconds from 3 s left
// (not before), then "Well done!".
TEST(NoltRunScenes, A25MinuteRunTicksFromThreeSecondsLeftAndEndsWellDone) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(simple_config(25), true))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    run(device, 0.3);
    EXPECT_TRUE(back_footer_shows(device, "25:00")) << "the front is covered by the transition";

    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "00:04", 40));
    const std::vector<int16_t> before = speaker(device);
    EXPECT_EQ(first_sound(before, 0), -1) << "no sound before 3 s are left";
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "00:03", 1.2));
    run(device, 0.3);
    const std::vector<int16_t> after = speaker(device);
    EXPECT_GE(first_sound(after, before.size()), 0) << "the tick at 3 s left";

    EXPECT_TRUE(wait_for_green(device, small_font(), "Well done!", 8));
    key(device, "click start");
    EXPECT_TRUE(nolt_wait_for_start(device));
}

// Up and Down move the time left to the next multiple of 5 minutes (24:59 up gives 25:00, down 20:00).
TEST(NoltRunScenes, UpAndDownAddAndTakeFiveMinutes) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(simple_config(25), false))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "24:59", 2));

    // clang-format off
    const struct { const char* command; const char* shows; } steps[] = {
        {"encoder 1",  "25:00"},
        {"encoder 1",  "30:00"},
        {"encoder -1", "25:00"},
        {"encoder -1", "20:00"},
    };
    // clang-format on
    for (const auto& step : steps) {
        key(device, step.command);
        run(device, 0.2);
        EXPECT_TRUE(nolt_shows(device, "front", time_font(), step.shows)) << step.command << " should show " << step.shows;
    }
    const std::string console = plain(device.quit().console);
    EXPECT_EQ(count_of(console, "[NoltTimer] Interval override"), 4u) << console;
}

// Start pauses (the overlay says "PAUSED"); Back on a paused run resumes it and stays in the timer;
// Back on a running one stops the run and returns to Start.
TEST(NoltRunScenes, BackResumesAPausedRunAndStopsARunningOne) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(simple_config(25), false))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "24:59", 2));

    key(device, "click start");
    EXPECT_TRUE(wait_for_green(device, small_font(), "PAUSED", 2));
    key(device, "click back");
    run(device, 0.5);
    EXPECT_FALSE(wait_for_green(device, small_font(), "PAUSED", 1.5)) << "the overlay is gone";
    EXPECT_TRUE(nolt_shows(device, "front", small_font(), "LEFT")) << "still the timer";

    key(device, "click back");
    EXPECT_TRUE(nolt_wait_for_start(device));
    const std::string console = plain(device.quit().console);
    EXPECT_EQ(count_of(console, "[NoltTimer] Paused"), 1u) << console;
    EXPECT_EQ(count_of(console, "[NoltTimer] Resumed"), 1u);
    EXPECT_EQ(count_of(console, "[NoltTimer] Stopped"), 1u);
}

// An infinite run shows no time; Up turns it into a 5-minute countdown.
TEST(NoltRunScenes, UpTurnsAnInfiniteRunIntoAFiveMinuteCountdown) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(kInfiniteConfig, false))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    run(device, 2);
    EXPECT_FALSE(nolt_shows(device, "front", small_font(), "LEFT")) << "no time in an infinite run";

    key(device, "encoder 1");
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "05:00", 1));
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "04:59", 1.5));
    EXPECT_TRUE(nolt_shows(device, "front", small_font(), "LEFT"));
}

// A run adopted from outside while the Start scene shows: the timer shows it as it stands (12:00
// left, not restarted) and Back stops it and returns to Start.
TEST(NoltRunScenes, AnAdoptedRunShowsInTheTimerAndBackStopsIt) {
    DeviceSession device(DeviceSessionOptions{.program = NOLT_ADOPT_DEVICE});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    run(device, NOLT_ADOPT_AT_MS / 1000.0);
    EXPECT_TRUE(nolt_wait_for(device, "front", time_font(), "11:59", 2));

    key(device, "click back");
    EXPECT_TRUE(nolt_wait_for_start(device));
    const std::string console = plain(device.quit().console);
    EXPECT_EQ(count_of(console, "[NoltTimer] Resumed"), 0u) << "the application sent no Start\n" << console;
    EXPECT_EQ(count_of(console, "[NoltTimer] Stopped"), 1u);
}

// With "show work phase only" the front display goes dark while the run is paused and lights up again
// when it resumes; the back display keeps showing the timer.
TEST(NoltRunScenes, ShowWorkOnlyBlanksTheFrontWhilePaused) {
    DeviceSession device(DeviceSessionOptions{state_with_profile(profile_file(simple_config(25), false, true))});
    nolt_boot(device);
    ASSERT_TRUE(nolt_wait_for_start(device));
    key(device, "click start");
    ASSERT_TRUE(nolt_wait_for(device, "front", time_font(), "24:59", 2));

    key(device, "click start");
    run(device, 0.5);
    const Screen paused = nolt_snap(device, "front");
    EXPECT_EQ(std::count_if(paused.level.begin(), paused.level.end(), [](uint8_t level) { return level > 0; }), 0)
        << screen_ascii(paused, 1);
    EXPECT_TRUE(back_footer_shows(device, "24:59"));

    key(device, "click start");
    EXPECT_TRUE(nolt_wait_for(device, "front", small_font(), "LEFT", 1));
}
