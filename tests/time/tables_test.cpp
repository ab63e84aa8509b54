// The time service's tables: the settings file's keys at their bounds and beyond, the clock adjustment
// line, and the build-date floor of an answer.
#include <gtest/gtest.h>
#include <settings_fixture.h>
#include <storage_fixture.h>
#include <time_i.h>
#include <version.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks three parts of the time service through direct calls. Settings go through a card: a JSON
// file is written, loaded by the service's own function and compared field by field, and one case
// is also saved and loaded again. The adjustment line and the answer check need no card and are
// called with plain millisecond values. Their inputs sit on and just past each limit, so a shifted
// bound fails a named case.
const char kFile[] = "/ext/apps_data/time/settings.json";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splices values into the inner object of the file, so an empty string still yields valid JSON
// with no keys. Each call rewrites the same file, which keeps one case's keys out of the next.
TimeSettings load(Storage* storage, const std::string& values) {
    settings_fixture::write(storage, kFile, R"({"version": 1, "values": {)" + values + "}}");
    TimeSettings settings;
    // The fill pattern makes a field that the loader leaves unwritten differ from its default;
    // zeroed memory could hide that.
    std::memset(&settings, 0xa5, sizeof(settings));
    storage_fixture::run_as("time", [&] { time_settings_load(&settings); });
    return settings;
}

TEST(TimeSettingsFile, EachKeyAtItsBoundsAndBeyond) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        storage_simply_mkdir(storage, "/ext/apps_data");
        storage_simply_mkdir(storage, "/ext/apps_data/time");
        struct IntCase {
            const char* key;
            int value;
            int expected;
            // A member pointer lets one loop check three different fields.
            int32_t TimeSettings::*field;
        };
        // Both bounds are inclusive, and a value outside them falls back to the default instead of
        // being clamped: boot_delay 59 gives 300, not 60, and 601 also gives 300, not 600.
        const std::vector<IntCase> ints = {
            {"boot_delay", 30, 300, &TimeSettings::boot_delay},
            {"boot_delay", 59, 300, &TimeSettings::boot_delay},
            {"boot_delay", 60, 60, &TimeSettings::boot_delay},
            {"boot_delay", 600, 600, &TimeSettings::boot_delay},
            {"boot_delay", 601, 300, &TimeSettings::boot_delay},
            {"background_sync_interval", 7199, 10800, &TimeSettings::background_sync_interval},
            {"background_sync_interval", 7200, 7200, &TimeSettings::background_sync_interval},
            {"background_sync_interval", 172800, 172800, &TimeSettings::background_sync_interval},
            {"background_sync_interval", 172801, 10800, &TimeSettings::background_sync_interval},
            {"retry_sync_interval", 299, 600, &TimeSettings::retry_sync_interval},
            {"retry_sync_interval", 300, 300, &TimeSettings::retry_sync_interval},
            {"retry_sync_interval", 3600, 3600, &TimeSettings::retry_sync_interval},
            {"retry_sync_interval", 3601, 600, &TimeSettings::retry_sync_interval},
        };
        for (const IntCase& c : ints) {
            TimeSettings s = load(storage, "\"" + std::string(c.key) + "\": " + std::to_string(c.value));
            EXPECT_EQ(s.*c.field, c.expected) << c.key << " " << c.value;
        }

        // An empty file's values are the defaults.
        TimeSettings d = load(storage, "");
        EXPECT_TRUE(d.is_enabled);
        EXPECT_STREQ(d.server_address, "udp://time.vantrel.test:123");
        EXPECT_STREQ(d.timezone.name, "Universal");
        EXPECT_EQ(d.boot_delay, 300);
        EXPECT_EQ(d.background_sync_interval, 10800);
        EXPECT_EQ(d.retry_sync_interval, 600);
        EXPECT_EQ(d.time_format, TimeSettingTimeFormat24h);

        struct TextCase {
            std::string values;
            bool is_enabled;
            std::string server, zone;
            uint8_t format;
        };
        const std::string longest(63 - 6, 'a'), too_long(64 - 6, 'a');
        // A string where a boolean belongs leaves the default true. Formats and zone names match
        // by exact case, so "12H" and "europe/berlin" fall back to 24h and Universal.
        const std::vector<TextCase> texts = {
            {R"("is_enabled": false, "time_format": "12h", "timezone": "Europe/Berlin")", false,
             "udp://time.vantrel.test:123", "Europe/Berlin", TimeSettingTimeFormat12h},
            {R"("is_enabled": "no", "time_format": "12H", "timezone": "Mars/Olympus")", true,
             "udp://time.vantrel.test:123", "Universal", TimeSettingTimeFormat24h},
            {R"("time_format": "ampm", "timezone": "europe/berlin")", true, "udp://time.vantrel.test:123", "Universal",
             TimeSettingTimeFormat24h},
            {R"("server_address": "udp://)" + longest + R"(")", true, "udp://" + longest, "Universal",
             TimeSettingTimeFormat24h},
            {R"("server_address": "udp://)" + too_long + R"(")", true, "udp://time.vantrel.test:123", "Universal",
             TimeSettingTimeFormat24h},
        };
        for (const TextCase& c : texts) {
            TimeSettings s = load(storage, c.values);
            EXPECT_EQ(s.is_enabled, c.is_enabled) << c.values;
            EXPECT_EQ(s.server_address, c.server) << c.values;
            EXPECT_STREQ(s.timezone.name, c.zone.c_str()) << c.values;
            EXPECT_EQ(s.time_format, c.format) << c.values;
        }

        // A save writes the zone by name and reads back the same.
        TimeSettings s = load(storage, R"("timezone": "America/New_York", "boot_delay": 120)");
        storage_fixture::run_as("time", [&] { EXPECT_TRUE(time_settings_save(&s)); });
        // A file that can't be read becomes empty text, so the checks below fail with a message.
        std::string file = settings_fixture::read(storage, kFile).value_or("");
        EXPECT_TRUE(contains(file, "\"timezone\":\t\"America/New_York\"")) << file;
        // The loaded file had no time_format, so this shows that a save also writes values that
        // came from defaults.
        EXPECT_TRUE(contains(file, "\"time_format\":\t\"24h\"")) << file;
        TimeSettings again;
        storage_fixture::run_as("time", [&] { time_settings_load(&again); });
        EXPECT_STREQ(again.timezone.name, "America/New_York");
        EXPECT_EQ(again.boot_delay, 120);
    });
}

TEST(TimeAdjustment, LineForAFastAndASlowClock) {
    struct Case {
        int64_t old_ms, new_ms;
        const char* expected;
    };
    const int64_t t = 1906545600000LL;
    // The sign is that of new minus old: from t + 1500 to t is -1500 ms, printed as -1.500. The
    // last case guards the sign when the whole seconds are 0, since -999 / 1000 is 0 in integer
    // division and would lose the minus. No change prints a plus.
    const std::vector<Case> cases = {
        {t + 1500, t, "RTC time adjusted by -1.500 seconds"},  // the clock was 1.5 s fast
        {t - 2250, t, "RTC time adjusted by +2.250 seconds"},  // 2.25 s slow
        {t, t, "RTC time adjusted by +0.000 seconds"},
        {t - 86400007LL, t, "RTC time adjusted by +86400.007 seconds"},
        {t + 999, t, "RTC time adjusted by -0.999 seconds"},
    };
    for (const Case& c : cases) {
        // The longest expected line, with +86400.007, takes 39 characters and a terminator.
        char line[64];
        time_format_adjustment(c.old_ms, c.new_ms, line, sizeof(line));
        EXPECT_STREQ(line, c.expected);
    }
}

TEST(TimeAnswer, NotBeforeTheBuildDate) {
    DateTime build{};
    // Midnight UTC at the start of the build day is the floor.
    std::string text = std::string(version_get_builddate(nullptr)) + "T00:00:00Z";
    // Stops the test here on failure, as each check below is computed from build.
    ASSERT_TRUE(datetime_parse_timestamp(text.c_str(), &build)) << text;
    // Widened before multiplying, because present-day seconds times 1000 don't fit in 32 bits.
    int64_t floor_ms = static_cast<int64_t>(datetime_datetime_to_timestamp(&build)) * 1000;
    EXPECT_TRUE(time_answer_is_plausible(floor_ms));
    EXPECT_TRUE(time_answer_is_plausible(floor_ms + 86400000LL * 365));
    // The floor itself is accepted, and one millisecond earlier is refused.
    EXPECT_FALSE(time_answer_is_plausible(floor_ms - 1));
    EXPECT_FALSE(time_answer_is_plausible(946684800000LL));  // 2000-01-01: a clock reset, not a time
}

}  // namespace
