// Zone tables: lookups, offsets across daylight-saving changes, and a comparison of every zone with the
// host's own compiled zone files from 2027 (from when the tables promise tzdata's offsets) to 2037.
#include <datetime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Zone names are appended directly, so the trailing slash is needed. The host must have its zone
// files installed here for the comparison test.
const char* const kZoneinfo = "/usr/share/zoneinfo/";

// Minutes east of UTC as one signed total, so zone table and zone file results compare directly
// whatever form they had before.
struct Offset {
    int minutes;
    std::string abbr;
    bool operator==(const Offset&) const = default;
};

// Lets GoogleTest print both sides of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& out, const Offset& offset) {
    return out << offset.minutes << " min " << offset.abbr;
}

// Takes UTC, not local time. The lookup returns the part that varies with the season, and the
// zone's formatter puts it into the abbreviation, so one zone yields both CET and CEST. The hour
// part is rounded down, so St John's comes out as -4 * 60 + 30 = -210.
Offset offset_at(const utz_zone_t& zone, time_t utc) {
    const DateTime dt = datetime_timestamp_to_datetime(utc);
    utz_offset_t offset;
    const char* param = utz_get_current_offset(&zone, &dt, &offset);
    char abbr[16];
    snprintf(abbr, sizeof(abbr), zone.abbrev_formatter, param);
    return {offset.hours * 60 + offset.minutes, abbr};
}

// The transitions of a compiled zone file (its 64-bit block) with the offset and abbreviation after each.
struct Transition {
    // The first second at which the new offset holds; one second earlier the previous one still
    // applies.
    int64_t time;
    Offset after;
};

struct ZoneFile {
    std::vector<Transition> transitions;
    // In force before the first transition, and throughout for a zone that has none.
    Offset initial;
};

// Zone files are big-endian whatever the host is. The casts come before the shifts, so a high
// first byte is not shifted into the sign bit of an int.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Skips the file's first block, which has 32-bit times, and reads the second, whose times have 64
// bits. Returns false for a file that is absent, too short for a header or of the first format
// version, which has no second block.
bool read_zone_file(const std::string& name, ZoneFile* zone) {
    std::ifstream in(kZoneinfo + name, std::ios::binary);
    const std::vector<unsigned char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A header takes 44 bytes and its fifth byte is the version character. The size is tested
    // first, so an empty read never reaches data[4].
    if(data.size() < 44 || data[4] < '2') {
        return false;
    }
    auto counts = [&](size_t at, uint32_t c[6]) {
        for(int i = 0; i < 6; i++) {
            c[i] = be32(&data[at + 20 + 4 * i]);
        }
    };
    uint32_t c[6]; // isut, isstd, leap, time, type, char
    counts(0, c);
    // Steps over the header and the first block: 4 bytes of time and 1 of index for each
    // transition, 6 for each type, the abbreviation text, 8 for each leap second, and 1 for each
    // flag. With no transitions, one type and 4 characters of text, the second header starts at 44
    // + 6 + 4 = 54.
    size_t at = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    // Overwrites the counts with those of the second header, which can differ, so this must come
    // after the first set was used for the skip.
    counts(at, c);
    at += 44;
    // The tables follow one another, each start building on the one before, so the order of these
    // definitions is fixed. Times now take 8 bytes each.
    const size_t times = at, indexes = times + c[3] * 8, types = indexes + c[3], chars = types + c[4] * 6;
    // A type record is a signed offset in seconds, a daylight-saving byte that is not used here,
    // and the position of a null-terminated abbreviation. The cast to int32_t keeps western zones
    // negative: -18000 seconds becomes -300 minutes.
    auto type = [&](unsigned index) {
        const unsigned char* t = &data[types + index * 6];
        return Offset{int(int32_t(be32(t))) / 60, reinterpret_cast<const char*>(&data[chars + t[5]])};
    };
    zone->initial = type(0);
    for(uint32_t i = 0; i < c[3]; i++) {
        // The halves are joined unsigned and only then made signed, so times before 1970 come out
        // negative.
        const int64_t time = int64_t(uint64_t(be32(&data[times + i * 8])) << 32 | be32(&data[times + i * 8 + 4]));
        zone->transitions.push_back({time, type(data[indexes + i])});
    }
    return true;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After an unknown
// name the failure is recorded and the test goes on with the zone as it is.
utz_zone_t zone_named(const char* name) {
    utz_zone_t zone{};
    EXPECT_TRUE(utz_get_zone_by_name(name, &zone)) << name;
    return zone;
}

TEST(TimeZone, NamesAreListedOnceInOrder) {
    EXPECT_EQ(utz_num_zone_names, 113);
    const char* name = utz_zone_names;
    std::string previous;
    for(uint16_t i = 0; i < utz_num_zone_names; i++, name = utz_next_zone_name(name)) {
        // Strictly rising order also rules out duplicates. The left side is a std::string, so the
        // characters are compared and not the addresses.
        EXPECT_LT(previous, name);
        utz_zone_t zone{};
        ASSERT_TRUE(utz_get_zone_by_name(name, &zone)) << name;
        EXPECT_EQ(zone.name, name); // zones are identified by their name pointer
        previous = name;
    }
}

TEST(TimeZone, UnknownNamesAreRefused) {
    utz_zone_t zone{};
    EXPECT_FALSE(utz_get_zone_by_name("Nowhere/City", &zone));
    // Lookup is case-sensitive.
    EXPECT_FALSE(utz_get_zone_by_name("europe/berlin", &zone));
    EXPECT_FALSE(utz_get_zone_by_name("", &zone));
}

struct OffsetCase {
    const char* zone;
    const char* utc;
    Offset expected;
};

TEST(TimeZone, OffsetsAcrossDaylightSavingChanges) {
    // Most changes are tested as a pair, the last second before and the first second after. New
    // York changes at 07:00 UTC in spring but at 06:00 in autumn, because 02:00 local is counted
    // from EST and then from EDT. Lord Howe moves by only half an hour, from 630 to 660 minutes.
    const OffsetCase cases[] = {
        {"Universal", "2026-07-01T12:00:00Z", {0, "UTC"}},
        {"Europe/Berlin", "2026-03-29T00:59:59Z", {60, "CET"}},
        {"Europe/Berlin", "2026-03-29T01:00:00Z", {120, "CEST"}},
        {"Europe/Berlin", "2026-10-25T00:59:59Z", {120, "CEST"}},
        {"Europe/Berlin", "2026-10-25T01:00:00Z", {60, "CET"}},
        {"Europe/London", "2026-07-01T12:00:00Z", {60, "BST"}},
        {"Europe/London", "2026-12-01T12:00:00Z", {0, "GMT"}},
        {"America/New_York", "2026-03-08T06:59:59Z", {-300, "EST"}},
        {"America/New_York", "2026-03-08T07:00:00Z", {-240, "EDT"}},
        {"America/New_York", "2026-11-01T05:59:59Z", {-240, "EDT"}},
        {"America/New_York", "2026-11-01T06:00:00Z", {-300, "EST"}},
        {"Australia/Sydney", "2026-04-04T15:59:59Z", {660, "AEDT"}},
        {"Australia/Sydney", "2026-04-04T16:00:00Z", {600, "AEST"}},
        {"Australia/Sydney", "2026-10-03T15:59:59Z", {600, "AEST"}},
        {"Australia/Sydney", "2026-10-03T16:00:00Z", {660, "AEDT"}},
        {"Australia/Sydney", "2027-01-01T00:00:00Z", {660, "AEDT"}}, // summer across the new year
        {"Australia/Lord_Howe", "2026-01-15T00:00:00Z", {660, "+11"}},
        {"Australia/Lord_Howe", "2026-07-15T00:00:00Z", {630, "+1030"}},
        {"Pacific/Chatham", "2026-01-15T00:00:00Z", {825, "+1345"}},
        {"America/St_Johns", "2026-01-15T00:00:00Z", {-210, "NST"}},
        {"Asia/Kolkata", "2026-01-15T00:00:00Z", {330, "IST"}},
        {"Asia/Tokyo", "2026-07-15T00:00:00Z", {540, "JST"}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
        DateTime utc{};
        ASSERT_TRUE(datetime_parse_timestamp(c.utc, &utc));
        EXPECT_EQ(offset_at(zone_named(c.zone), datetime_datetime_to_timestamp(&utc)), c.expected);
    }
}

// The stored pair is the rounded-down form, -4 hours plus 30 minutes, and the formatter has to
// turn it back into the usual -03:30.
TEST(TimeZone, NegativeOffsetsUseTheFloorRepresentation) {
    const utz_zone_t zone = zone_named("America/St_Johns");
    EXPECT_EQ(zone.offset.hours, -4);
    EXPECT_EQ(zone.offset.minutes, 30);
    char text[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(&zone.offset, text);
    EXPECT_STREQ(text, "-03:30");
}

TEST(TimeZone, LocalTimeAddsTheOffset) {
    DateTime utc{};
    ASSERT_TRUE(datetime_parse_timestamp("2026-12-31T23:30:00Z", &utc));
    const utz_zone_t zone = zone_named("Asia/Kolkata");
    utz_offset_t offset;
    utz_get_current_offset(&zone, &utc, &offset);
    // 23:30 plus 5:30 is 05:00 on the next day, so the addition has to carry through day, month
    // and year and bring the weekday along.
    LocalTime local{utz_udatetime_add(&utc, &offset), offset};
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&local, text);
    EXPECT_STREQ(text, "2027-01-01T05:00:00+05:30");
    EXPECT_EQ(local.dt.dayofweek, 5); // Friday
}

TEST(TimeZone, EveryZoneMatchesTheHostZoneFiles) {
    const int64_t from = 1798761600; // 2027-01-01T00:00:00Z
    const int64_t to = 2145916800;   // 2038-01-01T00:00:00Z
    const char* name = utz_zone_names;
    for(uint16_t i = 0; i < utz_num_zone_names; i++, name = utz_next_zone_name(name)) {
        SCOPED_TRACE(name);
        ZoneFile file;
        ASSERT_TRUE(read_zone_file(name, &file));
        const utz_zone_t zone = zone_named(name);
        // Follows the file through the transitions before the window too, so the first one inside
        // it is compared with the offset that really preceded it.
        Offset in_force = file.initial;
        int checked = 0;
        for(const auto& t : file.transitions) {
            if(t.time >= from && t.time < to) {
                // One second before the change and the change itself pin the moment exactly; a
                // table that switched an hour early or late would fail one of them.
                EXPECT_EQ(offset_at(zone, t.time - 1), in_force) << "before " << t.time;
                EXPECT_EQ(offset_at(zone, t.time), t.after) << "at " << t.time;
                checked++;
            }
            // Transitions after the window are left out, so a later change cannot replace the
            // offset that the check below expects.
            if(t.time < to) {
                in_force = t.after;
            }
        }
        if(checked == 0) {
            // No change in the window: the offset in force since the last transition holds throughout.
            EXPECT_EQ(offset_at(zone, from), in_force);
            // The window starts in January and its middle, 1972339200, falls in early July 2032,
            // so daylight saving wrongly applied in either hemisphere's summer would show.
            EXPECT_EQ(offset_at(zone, (from + to) / 2), in_force);
        }
    }
}

} // namespace
