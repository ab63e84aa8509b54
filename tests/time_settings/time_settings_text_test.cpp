// The time settings' texts: the zone abbreviation at a moment (cut to 7), the menu rows' fixed-width
// fields, and the preselected entry of a zone list.
#include <time_settings_text.h>
#include <utz_tables.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A zone of our own whose abbreviation is eight characters long.
const UtzZoneData kLongData = {60, "%sX", "ABCDEFG", nullptr};
const utz_zone_t kLongZone = {"Test/Long", {0, 1}, nullptr, "%sX", &kLongData};

const DateTime kWinter = {.date = {2030, 1, 15, 2}, .time = {12, 0, 0}};
const DateTime kSummer = {.date = {2030, 7, 15, 1}, .time = {12, 0, 0}};

std::string abbr_of(const utz_zone_t& zone, const DateTime& at) {
    char abbr[TIME_SETTINGS_ABBR_SIZE];
    time_settings_zone_abbr(&zone, &at, abbr);
    return abbr;
}

utz_zone_t zone(const char* name) {
    utz_zone_t z{};
    EXPECT_TRUE(utz_get_zone_by_name(name, &z)) << name;
    return z;
}

TEST(TimeSettingsText, AbbreviationAtTheMomentCutToSeven) {
    EXPECT_EQ(abbr_of(kLongZone, kWinter), "ABCDEFG");
    EXPECT_EQ(abbr_of(zone("Europe/Berlin"), kWinter), "CET");
    EXPECT_EQ(abbr_of(zone("Europe/Berlin"), kSummer), "CEST");
    EXPECT_EQ(abbr_of(zone("Asia/Kathmandu"), kSummer), "+0545");
}

TEST(TimeSettingsText, MenuRowsRightAlignTheirValues) {
    struct Case {
        const char* abbr;
        uint8_t format;
        const char *front_zone, *back_zone, *front_format, *back_format;
    };
    const Case cases[] = {
        {"CET", 0, "Time zone    CET>", "Time zone        CET>", "Time format   24h>", "Time format       24h>"},
        {"ABCDEFG", 1, "Time zoneABCDEFG>", "Time zone    ABCDEFG>", "Time format   12h>",
         "Time format       12h>"},
        {"", 0, "Time zone       >", "Time zone           >", "Time format   24h>", "Time format       24h>"},
    };
    for(const Case& c : cases) {
        TimeSettingsMenuTexts t;
        time_settings_menu_texts(c.abbr, c.format, &t);
        EXPECT_STREQ(t.front_zone, c.front_zone) << c.abbr;
        EXPECT_STREQ(t.back_zone, c.back_zone) << c.abbr;
        EXPECT_STREQ(t.front_format, c.front_format);
        EXPECT_STREQ(t.back_format, c.back_format);
    }
}

TEST(TimeSettingsText, ListOpensAtTheStoredZoneByNameOrAtTheFirst) {
    const TzutilTzInfoList list = tzutil_compile_zone_list(&kWinter);
    ASSERT_GT(list.count, 2u);
    // A name of the same text in another buffer is found: names are compared as text.
    const std::string berlin = "Europe/Berlin";
    const size_t at = time_settings_zone_list_find(&list, berlin.c_str());
    ASSERT_LT(at, list.count);
    EXPECT_STREQ(list.entries[at].name, "Europe/Berlin");
    EXPECT_NE(list.entries[at].name, berlin.c_str());
    EXPECT_EQ(time_settings_zone_list_find(&list, list.entries[list.count - 1].name), list.count - 1);
    EXPECT_EQ(time_settings_zone_list_find(&list, "Test/Long"), 0u);
    EXPECT_EQ(time_settings_zone_list_find(&list, ""), 0u);
    tzutil_info_list_free(&list);
}

}  // namespace
