// The timer's JSON documents: reading rules, fixed key order, cuts and the validity rules.
#include <board_fixture.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_nesting.h"
#include "nolt_timer_json.h"
#include "nolt_timer_settings.h"

namespace {

// 36 characters with hex digits in both cases, so the tests also show that upper and lower case
// are accepted.
const std::string kCard = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Passes the length explicitly, since the reader takes a buffer and a size and not a terminated
// string.
bool read_snapshot(const std::string& text, NoltTimerSnapshot* s) {
    return nolt_timer_snapshot_deserialize(s, text.data(), text.size());
}

// Index and cycles are spliced in as raw text, so that a case can write numbers that no C++ field
// of the target type could hold. The document leaves out the type in interval_settings and the app
// settings, which the writer puts in; reading does without them.
std::string interval_doc(const std::string& index, const std::string& cycles) {
    return R"({"snapshot":{"type":"INTERVAL","card_id":")" + kCard + R"(","is_paused":false,"current_interval":)" +
           index +
           R"(,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":1000,)"
           R"("interval_settings":{"interval_work_ms":300000,"interval_rest_ms":300000,"interval_work_cycles_count":)" +
           cycles + R"(,"is_autostart_enabled":true}},"snapshot_timestamp_ms":9})";
}

// The time left is raw text for the same reason; SimpleHugeNumber passes 1e300.
std::string simple_doc(const std::string& card, const std::string& left = "1000") {
    return R"({"snapshot":{"type":"SIMPLE","card_id":")" + card + R"(","is_paused":true,"time_left_ms":)" + left +
           R"(},"snapshot_timestamp_ms":7})";
}

struct SnapshotCase {
    const char* name;
    std::string text;
    // False if the text is refused outright, before the validity rules are asked.
    bool reads;
    // Compared only for texts that can be read, so its value in the refused rows has no effect.
    bool valid;
};

// Keeps two stages apart: reading refuses bad structure, while values out of range get through it
// and fail validation. A card id of 35 or 37 characters is not read at all; one of 36 with a g or
// a moved dash is read but invalid.
class SnapshotReading : public testing::TestWithParam<SnapshotCase> {};

// Numbers saturate on reading and don't wrap. An index of -5 becomes 0 and is valid, while
// 4294967298 cycles would wrap to a valid 2 and must be refused. The highest index follows from
// the cycles: 35 of them make 35 * 2 - 1 = 69 periods, numbered 0 to 68.
TEST_P(SnapshotReading, ReadsAndValidates) {
    const SnapshotCase& c = GetParam();
    board_fixture::run([&] {
        NoltTimerSnapshot s{};
        // A fatal failure here leaves only the lambda, which is enough to skip the validity check
        // on a struct that was not filled.
        ASSERT_EQ(read_snapshot(c.text, &s), c.reads) << c.text;
        if (c.reads) {
            EXPECT_EQ(nolt_timer_snapshot_is_valid(&s), c.valid) << c.text;
        }
    });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, SnapshotReading, testing::Values(
    SnapshotCase{"NotStarted",        R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":5})", true, true},
    SnapshotCase{"NoTimestamp",       R"({"snapshot":{"type":"NOT_STARTED"}})", false, false},
    SnapshotCase{"LowerCaseType",     R"({"snapshot":{"type":"interval"},"snapshot_timestamp_ms":5})", false, false},
    SnapshotCase{"TypeNotAString",    R"({"snapshot":{"type":3},"snapshot_timestamp_ms":5})", false, false},
    SnapshotCase{"NotJson",           R"({"snapshot":)", false, false},
    SnapshotCase{"NestedAtTheLimit",  json_nested_object(JSON_LIMIT_MAX_DEPTH, R"("snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":5})"), true, true},
    SnapshotCase{"NestedPastTheLimit", json_nested_object(JSON_LIMIT_MAX_DEPTH + 1, R"("snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":5})"), false, false},
    SnapshotCase{"Simple",            simple_doc(kCard), true, true},
    SnapshotCase{"CardId35",          simple_doc(kCard.substr(1)), false, false},
    SnapshotCase{"CardId37",          simple_doc(kCard + "0"), false, false},
    SnapshotCase{"CardIdWithG",       simple_doc("g" + kCard.substr(1)), true, false},
    SnapshotCase{"CardIdDashMoved",   simple_doc(kCard.substr(0, 7) + "-0" + kCard.substr(9)), true, false},
    SnapshotCase{"SimpleOverADay",    simple_doc(kCard, "86400001"), true, false},
    SnapshotCase{"SimpleHugeNumber",  simple_doc(kCard, "1e300"), true, false},
    SnapshotCase{"SimpleNoTimeLeft",  R"({"snapshot":{"type":"SIMPLE","card_id":")" + kCard + R"(","is_paused":true},"snapshot_timestamp_ms":7})", false, false},
    SnapshotCase{"Interval68",        interval_doc("68", "35"), true, true},
    SnapshotCase{"Interval69",        interval_doc("69", "35"), true, false},
    SnapshotCase{"IntervalNegative",  interval_doc("-5", "3"), true, true},
    SnapshotCase{"OneCycle",          interval_doc("0", "1"), true, false},
    SnapshotCase{"CyclesBeyondU32",   interval_doc("0", "4294967298"), true, false}),
    [](const testing::TestParamInfo<SnapshotCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(SnapshotJson, NotStartedReadsWithTheDefaultAppConfigAndWritesItsShortForm) {
    // The text has no app settings, so the reader fills in the defaults, and the writer then puts
    // them out in full. The short form leaves out the card id and the times.
    board_fixture::run([] {
        NoltTimerSnapshot s{};
        ASSERT_TRUE(read_snapshot(R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":5})", &s));
        EXPECT_EQ(s.type, NoltTimerSnapshotTypeNotStarted);
        EXPECT_EQ(s.timestamp_ms, 5);
        EXPECT_STREQ(s.app_config.theme_name, "nolt");
        EXPECT_TRUE(s.app_config.is_smart_home_enabled);
        EXPECT_FALSE(s.app_config.is_show_work_only_enabled);
        char* text = nolt_timer_snapshot_serialize(&s);
        EXPECT_STREQ(text, R"({"snapshot":{"type":"NOT_STARTED","nolt_bar_settings":{"theme":"nolt",)"
                           R"("show_work_phase_only":false,"trigger_smart_home":true}},"snapshot_timestamp_ms":5})");
        // The text belongs to the caller and has to be released with cJSON's own function.
        cJSON_free(text);
    });
}

// Compares the whole text and not the parsed values, because the key order is part of what is
// fixed. Reading it back then shows that no field is lost on the way.
TEST(SnapshotJson, IntervalRoundTripsWithItsKeysInOrder) {
    board_fixture::run([] {
        NoltTimerSnapshot s{};
        s.type = NoltTimerSnapshotTypeInterval;
        std::strcpy(s.interval.common.card_id, kCard.c_str());
        s.interval.common.is_paused = true;
        s.interval.state = NoltTimerIntervalState{3, 300000, 120000};
        s.interval.config = NoltTimerIntervalConfig{1200000, 300000, 3, true};
        // A theme other than the default, with both flags opposite to their defaults, so that a
        // reader falling back on defaults would be noticed. The smart home flag is false from the
        // zeroed struct.
        std::strcpy(s.app_config.theme_name, "keep_out");
        s.app_config.is_show_work_only_enabled = true;
        s.timestamp_ms = 1'765'000'000'123;
        char* text = nolt_timer_snapshot_serialize(&s);
        EXPECT_EQ(
            std::string(text),
            R"({"snapshot":{"type":"INTERVAL","card_id":")" + kCard +
                R"(","is_paused":true,"current_interval":3,"current_interval_time_total_ms":300000,)"
                R"("current_interval_time_left_ms":120000,"interval_settings":{"type":"INTERVAL",)"
                R"("interval_work_ms":1200000,"interval_rest_ms":300000,"interval_work_cycles_count":3,)"
                R"("is_autostart_enabled":true},"nolt_bar_settings":{"theme":"keep_out",)"
                R"("show_work_phase_only":true,"trigger_smart_home":false}},"snapshot_timestamp_ms":1765000000123})");
        // A new zeroed struct, so that each value found in it must have come from the text.
        NoltTimerSnapshot back{};
        ASSERT_TRUE(nolt_timer_snapshot_deserialize(&back, text, std::strlen(text)));
        // Can be released before the checks, since the struct keeps its texts in arrays of its
        // own.
        cJSON_free(text);
        EXPECT_STREQ(back.interval.common.card_id, kCard.c_str());
        EXPECT_TRUE(back.interval.common.is_paused);
        EXPECT_EQ(back.interval.state.index, 3u);
        EXPECT_EQ(back.interval.state.time_total_ms, 300000u);
        EXPECT_EQ(back.interval.state.time_left_ms, 120000u);
        EXPECT_EQ(back.interval.config.work_time_ms, 1200000u);
        EXPECT_EQ(back.interval.config.rest_time_ms, 300000u);
        EXPECT_EQ(back.interval.config.cycles_count, 3u);
        EXPECT_TRUE(back.interval.config.is_autostart_enabled);
        EXPECT_STREQ(back.app_config.theme_name, "keep_out");
        EXPECT_EQ(back.timestamp_ms, s.timestamp_ms);
    });
}

// Both documents write a timestamp as the integer itself, however large, and read it back exactly.
TEST(SnapshotJson, TimestampsAreWrittenAsIntegersAndReadBackExactly) {
    // 9007199254740993 is 2^53 + 1, the first whole number that a double can't hold. Going through
    // cJSON's usual number value would turn it into ...992, so the digits have to be carried as an
    // integer both ways.
    board_fixture::run([] {
        for (int64_t timestamp : {INT64_MAX, INT64_MIN, int64_t(9007199254740993), int64_t(-1)}) {
            const std::string digits = std::to_string(timestamp);
            NoltTimerSnapshot s{};
            s.type = NoltTimerSnapshotTypeNotStarted;
            s.timestamp_ms = timestamp;
            char* text = nolt_timer_snapshot_serialize(&s);
            // The closing brace right after the digits rules out a fraction, an exponent or
            // further digits; the timestamp is the last key of the document.
            EXPECT_NE(std::string(text).find(R"("snapshot_timestamp_ms":)" + digits + "}"), std::string::npos) << text;
            NoltTimerSnapshot back{};
            EXPECT_TRUE(nolt_timer_snapshot_deserialize(&back, text, std::strlen(text)));
            EXPECT_EQ(back.timestamp_ms, timestamp);
            cJSON_free(text);

            // Works on a copy, so that the new timestamp doesn't reach the defaults that other
            // callers get.
            NoltTimerProfile p = nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdNolt)->profile;
            p.timestamp_ms = timestamp;
            text = nolt_timer_profile_serialize(&p);
            EXPECT_NE(std::string(text).find(R"("profile_timestamp_ms":)" + digits + "}"), std::string::npos) << text;
            NoltTimerProfile read{};
            EXPECT_TRUE(nolt_timer_profile_deserialize(&read, text, std::strlen(text)));
            EXPECT_EQ(read.timestamp_ms, timestamp);
            cJSON_free(text);
        }
    });
}

TEST(SnapshotJson, TheTextNeedNotEndWithANul) {
    board_fixture::run([] {
        std::string text = R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":5}garbage)";
        NoltTimerSnapshot s{};
        // Cuts off the seven letters of garbage, so the buffer goes on with other text right after
        // the last brace. A reader that looked past the given size would run into them.
        EXPECT_TRUE(nolt_timer_snapshot_deserialize(&s, text.data(), text.size() - 7));
    });
}

// The app text is spliced in as it is, so it must bring its own leading comma; an empty string
// leaves the key out.
std::string profile_doc(const std::string& app, const std::string& title = "Focus") {
    return R"({"sort_order":2,"title":")" + title + R"(","id":")" + kCard +
           R"(","timer_settings":{"type":"SIMPLE","total_time_ms":1500000})" + app + R"(,"profile_timestamp_ms":42})";
}

// Tells no settings from broken ones: null or a missing key gives an empty theme with the flags
// off, and the profile is still valid. An object that lacks some of its keys fails the whole
// document.
TEST(ProfileJson, AppConfigNullOrMissingIsEmptyButIncompleteFails) {
    board_fixture::run([] {
        NoltTimerProfile p{};
        // Unlike a snapshot without these settings, which gets the default theme, a profile keeps
        // them empty.
        std::string null_app = profile_doc(R"(,"nolt_bar_settings":null)");
        ASSERT_TRUE(nolt_timer_profile_deserialize(&p, null_app.data(), null_app.size()));
        EXPECT_STREQ(p.app_config.theme_name, "");
        EXPECT_FALSE(p.app_config.is_smart_home_enabled);
        EXPECT_EQ(p.timer_config.mode, NoltTimerModeSimple);
        EXPECT_EQ(p.timer_config.simple.total_time_ms, 1500000u);
        EXPECT_EQ(p.timestamp_ms, 42);
        EXPECT_TRUE(nolt_timer_profile_is_valid(&p));
        std::string missing = profile_doc("");
        EXPECT_TRUE(nolt_timer_profile_deserialize(&p, missing.data(), missing.size()));
        std::string partial = profile_doc(R"(,"nolt_bar_settings":{"theme":"x"})");
        EXPECT_FALSE(nolt_timer_profile_deserialize(&p, partial.data(), partial.size()));
        // An unknown timer type fails the reading itself, not just the validation.
        std::string bad_mode = R"({"sort_order":2,"title":"t","id":"x","timer_settings":{"type":"FOREVER"},)"
                               R"("profile_timestamp_ms":1})";
        EXPECT_FALSE(nolt_timer_profile_deserialize(&p, bad_mode.data(), bad_mode.size()));
    });
}

TEST(ProfileJson, NestedPastTheLimitIsRefused) {
    // The limit itself is still allowed and one level more is not, which fixes the comparison on
    // both sides.
    board_fixture::run([] {
        for (int depth : {JSON_LIMIT_MAX_DEPTH, JSON_LIMIT_MAX_DEPTH + 1}) {
            NoltTimerProfile p{};
            // The first character is dropped because the helper writes the opening brace itself,
            // before the nesting it adds.
            const std::string text = json_nested_object(depth, profile_doc("").substr(1));
            EXPECT_EQ(nolt_timer_profile_deserialize(&p, text.data(), text.size()), depth <= JSON_LIMIT_MAX_DEPTH)
                << depth;
        }
    });
}

// A timestamp is the exception: one that is no integer of the signed 64-bit range fails the document.
TEST(ProfileJson, TextsAreCutAndNumbersSaturated) {
    board_fixture::run([] {
        NoltTimerProfile p{};
        // Puts a fault into nearly each field and leaves the timestamp to the caller, so that the
        // same text is accepted or refused by the timestamp alone.
        auto text = [](const std::string& timestamp) {
            return R"({"sort_order":-1e12,"title":")" + std::string(200, 't') + R"(","id":")" + kCard + "ffff" +
                   R"(","timer_settings":{"type":"INTERVAL","interval_work_ms":-3,)"
                   R"("interval_rest_ms":1e20,"interval_work_cycles_count":3,"is_autostart_enabled":false},)"
                   R"("profile_timestamp_ms":)" + timestamp + "}";
        };
        std::string exact = text("9223372036854775807");
        ASSERT_TRUE(nolt_timer_profile_deserialize(&p, exact.data(), exact.size()));
        // 200 letters are cut to 128 without an error.
        EXPECT_EQ(std::strlen(p.metadata.title), 128u);
        // The id here has 40 characters and is cut to 36. A snapshot treats a long id differently
        // and refuses it.
        EXPECT_EQ(std::string(p.metadata.card_id), kCard);
        // -1e12 lies below the 32-bit range and stops at its lower end.
        EXPECT_EQ(p.metadata.sort_order, INT32_MIN);
        // The field is unsigned, so -3 becomes 0 and not a huge number.
        EXPECT_EQ(p.timer_config.interval.work_time_ms, 0u);
        EXPECT_EQ(p.timer_config.interval.rest_time_ms, UINT32_MAX);
        EXPECT_EQ(p.timestamp_ms, INT64_MAX);
        // Cutting keeps the document readable but doesn't make it valid: 0 ms of work is below the
        // minimum of 300000.
        EXPECT_FALSE(nolt_timer_profile_is_valid(&p));
        // Two values lie one past either end of the 64-bit range, one far beyond it, and the last
        // two are a fraction and a string. Saturating would be harmful here, as a snapshot's age
        // is judged by its timestamp and a profile carries the same kind of stamp.
        for (const char* timestamp : {"1e30", "9223372036854775808", "-9223372036854775809", "12.5", "\"12\""}) {
            const std::string refused = text(timestamp);
            EXPECT_FALSE(nolt_timer_profile_deserialize(&p, refused.data(), refused.size())) << timestamp;
        }
    });
}

TEST(ProfileJson, TheBuiltInProfileWritesItsKeysInOrder) {
    board_fixture::run([] {
        // Serializes the built-in profile without changing it, so the expected text below also
        // fixes the defaults themselves: an edit to any of them breaks this test.
        char* text =
            nolt_timer_profile_serialize(&nolt_timer_settings_v1_get_defaults(NoltTimerProfileIdNolt)->profile);
        EXPECT_STREQ(text,
                     R"({"sort_order":-1,"title":"NOLT","id":"00000000-0000-0000-0000-000000000000",)"
                     R"("timer_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,)"
                     R"("interval_work_cycles_count":3,"is_autostart_enabled":false},"nolt_bar_settings":)"
                     R"({"theme":"nolt","show_work_phase_only":false,"trigger_smart_home":true},)"
                     R"("profile_timestamp_ms":0})");
        cJSON_free(text);
    });
}

// One row per bound: the limits themselves are valid, and a row just outside changes a single
// value.
struct IntervalValidity {
    uint32_t work_ms, rest_ms, cycles;
    bool valid;
};

// Work and rest each run from 300000 ms (5 minutes) to 28800000 ms (8 hours), and cycles from 2 to
// 35. A simple time may be up to a day.
TEST(Validity, IntervalBoundsAreIncluded) {
    // clang-format off
    const IntervalValidity cases[] = {
        {300000, 300000, 2, true},     {28800000, 28800000, 35, true}, {299999, 300000, 3, false},
        {300000, 28800001, 3, false},  {300000, 300000, 1, false},     {300000, 300000, 36, false},
    };
    // clang-format on
    for (const IntervalValidity& c : cases) {
        NoltTimerIntervalConfig config{c.work_ms, c.rest_ms, c.cycles, false};
        EXPECT_EQ(nolt_timer_common_is_valid_interval_config(&config), c.valid) << c.work_ms << " " << c.cycles;
    }
    NoltTimerSimpleConfig simple{86400000};
    EXPECT_TRUE(nolt_timer_common_is_valid_simple_config(&simple));
    // One millisecond over the day is enough to be refused.
    simple.total_time_ms++;
    EXPECT_FALSE(nolt_timer_common_is_valid_simple_config(&simple));
    // 35 characters in an array for 36 and the terminator; the last digit is missing, so the check
    // meets the end of the text one place early.
    char short_id[37] = "0123abcd-4567-89ef-ABCD-0123456789a";
    EXPECT_FALSE(nolt_timer_common_is_valid_card_id(short_id));
}

}  // namespace
