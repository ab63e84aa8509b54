// Time-zone lists: every zone's offset and abbreviation match `zdump -v` over the host's tzdata from
// 2027 on, monthly and an hour either side of each transition; the list is sorted and covers every
// UTC offset in use.
#include <gtest/gtest.h>
#include <tzutil.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

constexpr time_t kFrom = 1798761600;  // 2027-01-01T00:00:00Z
constexpr time_t kTo = 2145916800;    // 2038-01-01T00:00:00Z

struct State {
    int minutes;
    std::string abbr;
    bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& state) {
    return out << state.minutes << " min " << state.abbr;
}

// What zdump says of a zone: the state after each transition zdump -v lists, by UT, and (for zones
// without any) the state zdump -i gives from 2027 on.
struct ZdumpZone {
    std::map<time_t, State> after;  // transition time -> state from then on
    State initial;
    State at(time_t t) const {
        auto it = after.upper_bound(t);
        return it == after.begin() ? initial : std::prev(it)->second;
    }
};

// "+01", "+0545", "-0330" in minutes.
int offset_minutes(const std::string& text) {
    int sign = text[0] == '-' ? -1 : 1;
    int hours = std::stoi(text.substr(1, 2));
    int minutes = text.size() >= 5 ? std::stoi(text.substr(3, 2)) : 0;
    return sign * (hours * 60 + minutes);
}

// One zdump -v and one zdump -i over all the zones at once (a process per zone would be slow).
std::map<std::string, ZdumpZone> zdump(const std::vector<std::string>& zones) {
    std::string names;
    for (const std::string& zone : zones) names += " " + zone;
    std::map<std::string, ZdumpZone> result;

    HostCommand run = host_command("zdump -v -c 2027,2038" + names);
    EXPECT_EQ(run.status, 0);
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        // "Zone  Sun Mar 28 01:00:00 2027 UT = Sun Mar 28 03:00:00 2027 CEST isdst=1 gmtoff=7200"
        size_t ut = line.find(" UT = ");
        size_t gap = line.find("  ");
        if (ut == std::string::npos || gap == std::string::npos) continue;
        std::tm tm{};
        if (!strptime(line.substr(gap, ut - gap).c_str(), " %a %b %d %H:%M:%S %Y", &tm)) continue;
        std::istringstream rest(line.substr(ut + 6));
        std::string word, abbr, gmtoff;
        for (int i = 0; i < 5; i++) rest >> word;  // the local date-time
        rest >> abbr >> word >> gmtoff;
        // Each transition comes as the second before and the second at; the latter starts the state.
        result[line.substr(0, gap)].after[timegm(&tm)] = {std::stoi(gmtoff.substr(7)) / 60, abbr};
    }

    // The state at the start of 2027: "TZ="Zone"" and then "-<TAB>-<TAB>+01<TAB>CET"; the
    // abbreviation is left out where it is the offset itself ("-03").
    HostCommand initial = host_command("zdump -i -c 2027,2038" + names);
    EXPECT_EQ(initial.status, 0);
    std::istringstream rows(initial.output);
    std::string zone;
    while (std::getline(rows, line)) {
        if (line.rfind("TZ=\"", 0) == 0) {
            zone = line.substr(4, line.size() - 5);
        } else if (line.rfind("-\t-\t", 0) == 0) {
            // Offset, abbreviation (may be empty) and a daylight flag, tab-separated.
            std::istringstream fields(line.substr(4));
            std::string offset, abbr;
            std::getline(fields, offset, '\t');
            std::getline(fields, abbr, '\t');
            result[zone].initial = {offset_minutes(offset), abbr.empty() ? offset : abbr};
        }
    }
    for (const std::string& name : zones) EXPECT_EQ(result.count(name), 1u) << name;
    return result;
}

State ours(const char* zone, time_t t) {
    const DateTime dt = datetime_timestamp_to_datetime(t);
    TzutilTzInfo info{};
    EXPECT_TRUE(tzutil_get_info_by_name(zone, &dt, &info)) << zone;
    char abbr[16];
    tzutil_get_abbr(&info, abbr, sizeof(abbr));
    return {info.offset.hours * 60 + info.offset.minutes, abbr};
}

std::vector<std::string> zone_names() {
    std::vector<std::string> names;
    const char* name = utz_zone_names;
    for (uint16_t i = 0; i < utz_num_zone_names; i++, name = utz_next_zone_name(name)) names.push_back(name);
    return names;
}

TEST(Tzutil, EveryZoneMatchesZdumpFrom2027) {
    const std::vector<std::string> names = zone_names();
    const std::map<std::string, ZdumpZone> dumped = zdump(names);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const ZdumpZone& expected = dumped.at(name);
        std::set<time_t> instants;
        for (int month = 0; month < 12 * 11; month++) {
            std::tm tm{};
            tm.tm_year = 127 + month / 12;
            tm.tm_mon = month % 12;
            tm.tm_mday = 1;
            instants.insert(timegm(&tm));
        }
        for (const auto& [t, state] : expected.after) {
            if (t >= kFrom && t < kTo) instants.insert({t - 3600, t, t + 3600});
        }
        for (time_t t : instants) EXPECT_EQ(ours(name.c_str(), t), expected.at(t)) << "at " << t;
    }
}

TEST(Tzutil, TheListIsSortedByOffsetThenName) {
    DateTime dt{};
    ASSERT_TRUE(datetime_parse_timestamp("2027-07-15T12:00:00Z", &dt));
    TzutilTzInfoList list = tzutil_compile_zone_list(&dt);
    ASSERT_EQ(list.count, 113u);
    for (size_t i = 1; i < list.count; i++) {
        const TzutilTzInfo& a = list.entries[i - 1];
        const TzutilTzInfo& b = list.entries[i];
        int order = utz_offset_cmp(&a.offset, &b.offset);
        EXPECT_TRUE(order < 0 || (order == 0 && std::string(a.name) < b.name)) << a.name << " before " << b.name;
    }
    EXPECT_STREQ(list.entries[0].name, "Pacific/Pago_Pago");
    EXPECT_STREQ(list.entries[list.count - 1].name, "Pacific/Kiritimati");
    // St. John's in summer (-02:30) sorts after Buenos Aires (-03:00) and before Noronha (-02:00).
    auto index = [&](const char* name) {
        for (size_t i = 0; i < list.count; i++)
            if (std::string(list.entries[i].name) == name) return i;
        return list.count;
    };
    EXPECT_LT(index("America/Argentina/Buenos_Aires"), index("America/St_Johns"));
    EXPECT_LT(index("America/St_Johns"), index("America/Noronha"));
    tzutil_info_list_free(&list);

    TzutilTzInfo info{};
    EXPECT_FALSE(tzutil_get_info_by_name("Nowhere/City", &dt, &info));
    char abbr[3];
    ASSERT_TRUE(tzutil_get_info_by_name("Europe/Berlin", &dt, &info));
    tzutil_get_abbr(&info, abbr, sizeof(abbr));
    EXPECT_STREQ(abbr, "CE") << "cut to the buffer";
}

TEST(Tzutil, EveryOffsetInUseHasAZone) {
    // The offsets of every zone of tzdata during 2027, weekly.
    std::ifstream table("/usr/share/zoneinfo/zone1970.tab");
    std::vector<std::string> zones;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string codes, coordinates, zone;
        std::getline(fields, codes, '\t');
        std::getline(fields, coordinates, '\t');
        std::getline(fields, zone, '\t');
        zones.push_back(zone);
    }
    std::set<int> in_use;
    for (const auto& [zone, dumped] : zdump(zones)) {
        for (time_t t = kFrom; t < kFrom + 365 * 86400; t += 7 * 86400) in_use.insert(dumped.at(t).minutes);
    }
    std::set<int> covered;
    for (time_t t = kFrom; t < kFrom + 365 * 86400; t += 7 * 86400) {
        const DateTime dt = datetime_timestamp_to_datetime(t);
        TzutilTzInfoList list = tzutil_compile_zone_list(&dt);
        for (size_t i = 0; i < list.count; i++)
            covered.insert(list.entries[i].offset.hours * 60 + list.entries[i].offset.minutes);
        tzutil_info_list_free(&list);
    }
    for (int minutes : in_use) EXPECT_TRUE(covered.count(minutes)) << minutes << " minutes has no zone";
}

}  // namespace
