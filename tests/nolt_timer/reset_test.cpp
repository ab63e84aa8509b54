// A Simple 10-minute run on the whole device survives a reset through the control socket: the
// restarted service adopts the saved snapshot and catches up the time since it was taken, a paused
// one resumes with its time left, and the files on the card image hold the documents the service
// exchanges. The device programs start the run from a start-up hook (no application does yet).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_session.h"

namespace {

struct Line {
    uint64_t ms;  // uptime of the boot
    std::string text;
};

// The console's log lines, one list per boot.
std::vector<std::vector<Line>> boots(const std::string& console) {
    std::vector<std::vector<Line>> result;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("[SvcStartup]") != std::string::npos && line.find("Starting ") != std::string::npos) {
            result.emplace_back();
        }
        if (result.empty() || line.empty() || line[0] < '0' || line[0] > '9') continue;
        result.back().push_back({std::strtoull(line.c_str(), nullptr, 10), line});
    }
    return result;
}

struct Tick {
    uint64_t ms;
    long left_s;
};

// The fixture's "Left: <s> s" lines of one boot.
std::vector<Tick> ticks(const std::vector<Line>& boot) {
    std::vector<Tick> result;
    for (const Line& line : boot) {
        size_t at = line.text.find("Left: ");
        if (at != std::string::npos) result.push_back({line.ms, std::strtol(line.text.c_str() + at + 6, nullptr, 10)});
    }
    return result;
}

// Uptime of the first line with the text from the given tag; -1 when there is none.
int64_t uptime_of(const std::vector<Line>& boot, const std::string& tagged) {
    for (const Line& line : boot) {
        if (line.text.find(tagged) != std::string::npos) return static_cast<int64_t>(line.ms);
    }
    return -1;
}

std::string text_of(const std::vector<Line>& boot) {
    std::string text;
    for (const Line& line : boot) text += line.text + "\n";
    return text;
}

double uptime_s(DeviceSession& device) { return std::strtod(device.send("time").text.c_str(), nullptr); }

// The setting provider's envelope of a file; its values are returned (owned by *doc).
cJSON* values_of(const std::string& text, cJSON** doc) {
    *doc = cJSON_Parse(text.c_str());
    if (!*doc) return nullptr;
    cJSON* version = cJSON_GetObjectItemCaseSensitive(*doc, "version");
    EXPECT_TRUE(cJSON_IsNumber(version) && version->valueint == 1) << text;
    return cJSON_GetObjectItemCaseSensitive(*doc, "values");
}

// The saved snapshot document as text (its key order is fixed) and its timestamp.
std::string saved_snapshot(const std::string& state_dir, int64_t* timestamp) {
    std::string text = device_card_file(state_dir, "/apps_data/nolt_timer/state.json");
    cJSON* doc = nullptr;
    cJSON* snapshot = cJSON_GetObjectItemCaseSensitive(values_of(text, &doc), "snapshot");
    std::string result;
    if (snapshot) {
        char* printed = cJSON_PrintUnformatted(snapshot);
        result = printed;
        cJSON_free(printed);
        *timestamp = static_cast<int64_t>(
            cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(snapshot, "snapshot_timestamp_ms")));
    }
    cJSON_Delete(doc);
    EXPECT_FALSE(result.empty()) << text;
    return result;
}

std::string simple_snapshot(bool paused, int64_t timestamp) {
    return std::string(
               R"({"snapshot":{"type":"SIMPLE","card_id":"00000000-0000-0000-0000-000000000001","is_paused":)") +
           (paused ? "true" : "false") +
           R"(,"time_left_ms":600000,"nolt_bar_settings":{"theme":"keep_out","show_work_phase_only":true,)"
           R"("trigger_smart_home":true}},"snapshot_timestamp_ms":)" +
           std::to_string(timestamp) + "}";
}

// A profile file equals the expected values (key order is the provider's); the timer config is text in
// a fixed order. Returns the stored timestamp.
int64_t expect_profile_file(const std::string& state_dir, const std::string& name, const std::string& expected_values) {
    std::string text = device_card_file(state_dir, "/apps_data/nolt_timer/" + name);
    cJSON* doc = nullptr;
    cJSON* values = values_of(text, &doc);
    cJSON* expected = cJSON_Parse(expected_values.c_str());
    cJSON* timestamp =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(values, "profile"), "timestamp_ms");
    int64_t result = -1;
    if (cJSON_IsString(timestamp)) {
        result = std::strtoll(timestamp->valuestring, nullptr, 10);
        // The stored time is the one thing not known in advance.
        cJSON_ReplaceItemInObjectCaseSensitive(cJSON_GetObjectItemCaseSensitive(expected, "profile"), "timestamp_ms",
                                               cJSON_CreateString(timestamp->valuestring));
    }
    EXPECT_TRUE(expected && values && cJSON_Compare(values, expected, true)) << name << ":\n" << text;
    cJSON_Delete(expected);
    cJSON_Delete(doc);
    return result;
}

constexpr const char* kNoltProfile =
    R"({"profile":{"app_config":{"theme_name":"nolt","is_smart_home_enabled":true,"is_show_work_only_enabled":false},)"
    R"("timer_config":"{\"type\":\"INTERVAL\",\"interval_work_ms\":1200000,\"interval_rest_ms\":300000,)"
    R"(\"interval_work_cycles_count\":3,\"is_autostart_enabled\":false}",)"
    R"("metadata":{"sort_order":-1,"title":"NOLT","id":"00000000-0000-0000-0000-000000000000"},)"
    R"("timestamp_ms":"0"},"is_demo_mode_enabled":false})";
constexpr const char* kCustomProfile =
    R"({"profile":{"app_config":{"theme_name":"keep_out","is_smart_home_enabled":true,)"
    R"("is_show_work_only_enabled":true},"timer_config":"{\"type\":\"SIMPLE\",\"total_time_ms\":600000}",)"
    R"("metadata":{"sort_order":-1,"title":"ZEN","id":"00000000-0000-0000-0000-000000000001"},)"
    R"("timestamp_ms":"?"},"is_demo_mode_enabled":false})";

// The switch at "off": the run is the hook's, and no timer application animates through the 7 minutes.
const std::vector<std::string> kSwitchOff{"--switch", "off"};

// Boots the program, lets the run go for 7 minutes, resets and runs 15 s more (past the first poll).
// Returns the console's boots and the uptime of the first boot at the reset.
std::vector<std::vector<Line>> run_across_reset(DeviceSession& device, double* reset_at_s) {
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device.send("run 420").ok);
    *reset_at_s = uptime_s(device);
    EXPECT_TRUE(device.send("reset").ok);
    EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
    EXPECT_TRUE(device.send("run 15").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    std::vector<std::vector<Line>> result = boots(end.console);
    EXPECT_EQ(result.size(), 2u) << end.console;
    result.resize(2);
    return result;
}

TEST(TimerReset, ARunningRunCatchesUpTheSevenMinutes) {
    DeviceSession device(DeviceSessionOptions{"", true, kSwitchOff, TIMER_RESET_DEVICE});
    double reset_at_s = 0;
    std::vector<std::vector<Line>> boot = run_across_reset(device, &reset_at_s);

    int64_t started_ms = uptime_of(boot[0], "[NoltTimer] \x1b[0mStarted");
    ASSERT_GE(started_ms, 0) << text_of(boot[0]);
    std::vector<Tick> first = ticks(boot[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().left_s, 600);
    EXPECT_NEAR(first.back().left_s, 180, 1) << "7 minutes of the run before the reset";

    // The restart: the adopted snapshot's own Tick (the time left when it was taken), then the first
    // poll, which consumes every second since then: 7 minutes before the reset and the restart's uptime.
    std::vector<Tick> second = ticks(boot[1]);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0].left_s, 600);
    double off_s = reset_at_s - started_ms / 1000.0 + second[1].ms / 1000.0;
    EXPECT_NEAR(static_cast<double>(second[1].left_s), 600.0 - off_s, 1.0)
        << "3:00 left at the reset, less the " << second[1].ms << " ms of the restart until the first poll";
    EXPECT_GE(second[1].left_s, 170) << "restart took too long to see the catch-up";
    for (size_t i = 2; i < second.size(); i++) EXPECT_EQ(second[i].left_s, second[i - 1].left_s - 1);

    // The saved state is the snapshot of the Start (an adopted one is not newer, so not rewritten).
    int64_t snapshot_at = 0;
    std::string snapshot = saved_snapshot(device.state_dir(), &snapshot_at);
    EXPECT_EQ(snapshot, simple_snapshot(false, snapshot_at));
    EXPECT_EQ(expect_profile_file(device.state_dir(), "settings_nolt.json", kNoltProfile), 0);
    int64_t preset_at = expect_profile_file(device.state_dir(), "settings_custom.json", kCustomProfile);
    EXPECT_GT(preset_at, 0);
    EXPECT_GE(snapshot_at, preset_at) << "the preset was set before the run started";
    EXPECT_LT(snapshot_at - preset_at, 1000);
}

TEST(TimerReset, APausedRunResumesWithItsTenMinutes) {
    DeviceSession device(DeviceSessionOptions{"", true, kSwitchOff, TIMER_PAUSED_RESET_DEVICE});
    double reset_at_s = 0;
    std::vector<std::vector<Line>> boot = run_across_reset(device, &reset_at_s);

    EXPECT_GE(uptime_of(boot[0], "[NoltTimer] \x1b[0mPaused"), 0);
    for (const Tick& tick : ticks(boot[0])) EXPECT_EQ(tick.left_s, 600);

    // Adopted paused with 10:00; the hook then resumes it and the countdown starts from 10:00.
    int64_t resumed_ms = uptime_of(boot[1], "[NoltTimer] \x1b[0mResumed");
    ASSERT_GE(resumed_ms, 0) << text_of(boot[1]);
    std::vector<Tick> second = ticks(boot[1]);
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0].left_s, 600);
    uint64_t last_ms = second.back().ms;
    EXPECT_NEAR(static_cast<double>(second.back().left_s), 600.0 - (last_ms - resumed_ms) / 1000.0, 1.0);

    // The resume was a user action: its snapshot (running, 10:00 left) is newer and was saved.
    int64_t snapshot_at = 0;
    std::string snapshot = saved_snapshot(device.state_dir(), &snapshot_at);
    EXPECT_EQ(snapshot, simple_snapshot(false, snapshot_at));
    int64_t preset_at = expect_profile_file(device.state_dir(), "settings_custom.json", kCustomProfile);
    EXPECT_GT(snapshot_at, preset_at + 100) << "the resume's snapshot is newer than the pause's";
}

}  // namespace
