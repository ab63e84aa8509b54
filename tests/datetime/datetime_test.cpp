// Calendar conversions, offset and timestamp texts, and the ISO 8601 parser.
#include <datetime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The date is set as one utz value, whose parts iso reads back as year, month and dayofmonth. The
// last-second test also relies on the weekday that comes with it.
DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    DateTime dt{};
    dt.date = utz_date_init(year, month, day);
    dt.hour = hour;
    dt.minute = minute;
    dt.second = second;
    return dt;
}

// Leaves out the weekday, so tests that care about it compare dayofweek separately. The longest
// date used, with the five-digit year 65535, takes 20 characters and fits.
std::string iso(const DateTime& dt) {
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u", dt.year, dt.month, dt.dayofmonth, dt.hour, dt.minute,
             dt.second);
    return text;
}

// Weekdays count from Monday as 1 to Sunday as 7; the epoch, a Thursday, is 4.
struct TimestampCase {
    DateTime dt;
    time_t timestamp;
    uint8_t dayofweek;
};

TEST(DateTime, ConvertsBetweenCalendarAndUnixTime) {
    // Chosen around the leap rules and integer widths. 1 March 2000 follows a 29 February and 1
    // March 2100 does not. The 2040 value is past the signed 32-bit limit of 2147483647, and the
    // 2255 value is past the unsigned one of 4294967295.
    const TimestampCase cases[] = {
        {make(1970, 1, 1, 0, 0, 0), 0, 4},
        {make(2000, 3, 1, 0, 0, 0), 951868800, 3},
        {make(2024, 2, 29, 23, 59, 59), 1709251199, 4},
        {make(2040, 1, 1, 0, 0, 0), 2208988800, 7},
        {make(2100, 3, 1, 0, 0, 0), 4107542400, 1},
        {make(2255, 12, 31, 23, 59, 59), 9025257599, 1},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(iso(c.dt));
        // The same row is used in both directions, so an error that cancels out in a round trip
        // still fails against the fixed number.
        EXPECT_EQ(datetime_datetime_to_timestamp(&c.dt), c.timestamp);
        const DateTime back = datetime_timestamp_to_datetime(c.timestamp);
        EXPECT_EQ(iso(back), iso(c.dt));
        EXPECT_EQ(back.dayofweek, c.dayofweek);
    }
}

TEST(DateTime, MillisecondVariants) {
    // 1709251199999 splits into 1709251199 seconds, the last second of 29 February 2024, and 999
    // milliseconds.
    const DateTimeMs ms = datetime_timestamp_ms_to_datetime(1709251199999);
    EXPECT_EQ(iso(ms.dt), "2024-02-29T23:59:59");
    EXPECT_EQ(ms.millis, 999);
    EXPECT_EQ(datetime_datetime_to_timestamp_ms(&ms), 1709251199999);
}

// 2000 is a leap year because 400 divides it; 2100 is not, being a century that 400 does not
// divide. The month function takes the leap flag instead of a year and counts months from 1.
TEST(DateTime, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_FALSE(datetime_is_leap_year(2023));
    EXPECT_EQ(datetime_get_days_per_year(2024), 366);
    EXPECT_EQ(datetime_get_days_per_year(2100), 365);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
}

// Negative times are pinned to the epoch, not wrapped. The millisecond part is pinned as well: -1
// ms gives 0, not 999.
TEST(DateTime, BeforeTheEpochGivesTheEpoch) {
    EXPECT_EQ(iso(datetime_timestamp_to_datetime(-1)), "1970-01-01T00:00:00");
    EXPECT_EQ(datetime_timestamp_ms_to_datetime(-1).millis, 0);
}

TEST(DateTime, TimesBeyondTheYearFieldGiveItsLastSecond) {
    // 65535 is the largest year a 16-bit field holds, so this is the last second a DateTime can
    // express.
    const DateTime last = make(65535, 12, 31, 23, 59, 59);
    const time_t last_timestamp = datetime_datetime_to_timestamp(&last);
    EXPECT_EQ(last_timestamp, 2005949145599);
    EXPECT_EQ(iso(datetime_timestamp_to_datetime(last_timestamp)), "65535-12-31T23:59:59");
    // Values a network body may carry: each comes back at once, pinned to the last second.
    for(const time_t timestamp : {last_timestamp + 1, (time_t)1e15, (time_t)INT64_MAX}) {
        SCOPED_TRACE(timestamp);
        const DateTime dt = datetime_timestamp_to_datetime(timestamp);
        EXPECT_EQ(iso(dt), "65535-12-31T23:59:59");
        // iso does not show the weekday, so it is compared separately to prove that the pinned
        // date is complete.
        EXPECT_EQ(dt.dayofweek, last.dayofweek);
    }
    const DateTimeMs ms = datetime_timestamp_ms_to_datetime(INT64_MAX);
    EXPECT_EQ(iso(ms.dt), "65535-12-31T23:59:59");
    // INT64_MAX leaves 807 when divided by 1000, so 999 shows that the milliseconds are pinned
    // with the date and not taken from the remainder.
    EXPECT_EQ(ms.millis, 999);
}

TEST(DateTime, FormatsOffsets) {
    // The initialisers give minutes first, then hours, and the minutes always add to the hours:
    // {30, -4} is -240 + 30 = -210 minutes, written -03:30. {15, -1} is -45 minutes, where the
    // sign has to survive an hour part of zero.
    const struct {
        utz_offset_t offset;
        const char* text;
    } cases[] = {
        {{30, -4}, "-03:30"}, {{0, 0}, "+00:00"},  {{0, -5}, "-05:00"},
        {{45, 12}, "+12:45"}, {{30, 5}, "+05:30"}, {{15, -1}, "-00:45"},
    };
    for(const auto& c : cases) {
        char text[DATETIME_OFFSET_TEXT_SIZE];
        datetime_format_offset(&c.offset, text);
        EXPECT_STREQ(text, c.text);
    }
}

// The time is already local, so the formatter writes it as it stands and only appends the offset:
// 14:05:09 stays 14:05:09 with +01:00.
TEST(DateTime, FormatsTimestampsAsStored) {
    LocalTime local{};
    local.dt = make(2025, 3, 1, 14, 5, 9);
    local.offset = utz_offset_init(false, 1, 0);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&local, text);
    EXPECT_STREQ(text, "2025-03-01T14:05:09+01:00");
    EXPECT_EQ(strlen(text), 25u);
}

// The expected text is the time after conversion to UTC, not the local time that was written.
struct ParseCase {
    const char* text;
    const char* utc; // nullptr: the parse fails
};

TEST(DateTime, ParsesIsoTimestamps) {
    // UTC is the written time minus the offset, so 00:30 at +01:00 falls on the day before. An
    // offset may stop early: +05:3 is 5 hours 3 minutes, and 12:00 becomes 06:57. +99:99 is 6039
    // minutes, or 4 days 4:39, which leads from 1 March 12:00 to 25 February 07:21. Years run from
    // 2000 to 2255, and separators within the date or within the time must be all there or all
    // absent.
    const ParseCase cases[] = {
        {"2025-03-01T14:05:09Z", "2025-03-01T14:05:09"},
        {"20250301T140509Z", "2025-03-01T14:05:09"},
        {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00"},
        {"2025-12-31T23:00:00-01:30", "2026-01-01T00:30:00"},
        {"2025-03-01T12:00:00+0530", "2025-03-01T06:30:00"},
        {"2025-03-01T12:00:00+05:30", "2025-03-01T06:30:00"},
        {"2025-03-01T12:00:00+05", "2025-03-01T07:00:00"},
        {"2025-03-01T12:00:00+5", "2025-03-01T07:00:00"},
        {"2025-03-01T12:00:00+05:", "2025-03-01T07:00:00"},
        {"2025-03-01T12:00:00+05:3", "2025-03-01T06:57:00"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59"},
        {"2000-01-01T00:00:00Z", "2000-01-01T00:00:00"},
        {"2255-12-31T23:59:59Z", "2255-12-31T23:59:59"},
        // Offsets past a day are accepted as written; the date carries as far as needed.
        {"2025-03-01T12:00:00+99:99", "2025-02-25T07:21:00"},
        {"2025-03-01T12:00:00-99:99", "2025-03-05T16:39:00"},

        {"1999-12-31T23:59:59Z", nullptr},
        {"2256-01-01T00:00:00Z", nullptr},
        {"2023-02-29T00:00:00Z", nullptr},
        {"2025-13-01T00:00:00Z", nullptr},
        {"2025-03-00T00:00:00Z", nullptr},
        {"2025-03-01T24:00:00Z", nullptr},
        {"2025-03-01T23:60:00Z", nullptr},
        {"2025-03-01T23:59:60Z", nullptr},
        {"2025-0301T14:05:09Z", nullptr},
        {"202503-01T14:05:09Z", nullptr},
        {"2025-03-01T1405:09Z", nullptr},
        {"2025-03-01T14:0509Z", nullptr},
        {"2025-03-01T14:05:09", nullptr},
        {"2025-03-01T14:05:09+01:00 ", nullptr},
        {"2025-03-01T14:05:09z", nullptr},
        {"2025-03-01t14:05:09Z", nullptr},
        {"2025-03-01 14:05:09Z", nullptr},
        {"2025-03-01T14:05:09.5Z", nullptr},
        {"2025-03-01T14:05:09Z ", nullptr},
        {"2025-03-01T14:05:09+1:00", nullptr},
        {"2025-3-01T14:05:09Z", nullptr},
        {"", nullptr},
        {"2025", nullptr},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A recognisable start value that no case expects, so a failed parse that wrote to the
        // result shows up.
        DateTime result = make(2001, 1, 1, 1, 1, 1);
        const bool parsed = datetime_parse_timestamp(c.text, &result);
        if(c.utc == nullptr) {
            EXPECT_FALSE(parsed);
            EXPECT_EQ(iso(result), "2001-01-01T01:01:01"); // untouched
        } else {
            // Stops at a failed parse, since the result would still hold the start value and the
            // comparisons below would mean nothing.
            ASSERT_TRUE(parsed);
            EXPECT_EQ(iso(result), c.utc);
            // Going through the timestamp derives the weekday anew from the date, which catches
            // one left over from before the offset was applied.
            const DateTime check = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&result));
            EXPECT_EQ(result.dayofweek, check.dayofweek);
        }
    }
}

// Hours are rounded down and minutes stay positive: minus 3:30 is kept as -4 hours plus 30
// minutes. Surplus minutes carry over, so 5 hours 75 minutes becomes 6:15.
TEST(DateTime, OffsetRepresentation) {
    const utz_offset_t minus_330 = utz_offset_init(true, 3, 30);
    EXPECT_EQ(minus_330.hours, -4);
    EXPECT_EQ(minus_330.minutes, 30);
    const utz_offset_t minus_5 = utz_offset_init(true, 5, 0);
    EXPECT_EQ(minus_5.hours, -5);
    EXPECT_EQ(minus_5.minutes, 0);
    const utz_offset_t carried = utz_offset_init(false, 5, 75);
    EXPECT_EQ(carried.hours, 6);
    EXPECT_EQ(carried.minutes, 15);
    EXPECT_LT(utz_offset_cmp(&minus_330, &minus_5) * -1, 0);
    // Compares by signed value: -210 minutes lies above -300, so the result is positive. Equal
    // offsets give 0.
    EXPECT_GT(utz_offset_cmp(&minus_330, &minus_5), 0);
    EXPECT_EQ(utz_offset_cmp(&carried, &carried), 0);
}

TEST(DateTimeDeathTest, NullDateTimeIsABrokenContract) {
    // The threadsafe style starts the test program afresh for the child instead of continuing from
    // a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(datetime_datetime_to_timestamp(nullptr), testing::ExitedWithCode(10), "kelo_check failed");
}

} // namespace
