// The clock view on the widget set's environment: the time text in both formats, the meridian, the
// date line and the calendar leaf, and the values that are broken contracts.
#include <clock_view.h>
#include <gtest/gtest.h>
#include <rtos_host.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

// Fonts, themes and the calendar leaf, as the device's card has them.
void prepare(Env& env) {
    // The themes go in before the tests below allocate a view, and so does the picture written at
    // the end, so the view finds both when it is built.
    widgets_env::install_themes(env);
    // The bundle directory and the image constant are joined as they stand, with no separator
    // added between them. Binary mode keeps the picture's bytes unchanged.
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + CLOCK_VIEW_CALENDAR_IMAGE, std::ios::binary);
    // ASSERT_TRUE leaves only the function it stands in and needs a void return type, so prepare
    // must stay void.
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The same constant is the tail of the host path above and the whole path on env.storage, so
    // one change to it moves both.
    widgets_env::write_file(env.storage, CLOCK_VIEW_CALENDAR_IMAGE, bytes);
}

// The view's parts: a row of the calendar leaf (with the day label) and a column of the time row (time
// and meridian labels) above the date label.
struct Parts {
    lv_obj_t* calendar;
    lv_obj_t* day;
    lv_obj_t* time;
    lv_obj_t* meridian;
    lv_obj_t* date;

    // Finds each part by its child index: child 0 of the base is the row, which holds the calendar
    // and then the column. A widget inserted ahead of one of these shifts the indexes and the
    // tests read the wrong object. The pointers are borrowed from the view and end with
    // clock_view_free.
    explicit Parts(ClockView* view) {
        lv_obj_t* row = lv_obj_get_child(&clock_view_get_base(view)->base, 0);
        calendar = lv_obj_get_child(row, 0);
        day = lv_obj_get_child(calendar, 1);
        lv_obj_t* column = lv_obj_get_child(row, 1);
        lv_obj_t* time_row = lv_obj_get_child(column, 0);
        time = lv_obj_get_child(time_row, 0);
        meridian = lv_obj_get_child(time_row, 1);
        date = lv_obj_get_child(column, 1);
    }
    // A label part is a wrapper whose first child is the real LVGL label, so the wrapper has to be
    // passed. The text is copied into a string and stays valid when the label changes later.
    static std::string text(lv_obj_t* label_widget) { return lv_label_get_text(lv_obj_get_child(label_widget, 0)); }
    // Reads the object's own flag only. A child of a hidden calendar still counts as shown here,
    // which is why the tests ask the calendar and not the day label.
    static bool hidden(lv_obj_t* obj) { return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN); }
};

// A valid Monday, 2024-01-01, at the given time. Month and weekday stay inside the calendar, so a
// test that varies only the time, or breaks one field on purpose, meets no second cause of
// failure.
DateTime at(uint8_t hour, uint8_t minute, uint8_t second) {
    DateTime dt{};
    dt.year = 2024;
    dt.month = 1;
    dt.dayofmonth = 1;
    dt.dayofweek = 1;
    dt.hour = hour;
    dt.minute = minute;
    dt.second = second;
    return dt;
}

// One view runs through the whole table, so the order matters too: the 24-hour rows come after
// 12-hour ones and must hide a meridian that was showing. In 12-hour form, hour 0 reads 12 AM and
// hour 13 reads 1 PM without a leading zero, while 24-hour form pads 7 to 07.
TEST(ClockView, TimeTextAndMeridianInBothFormats) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            ClockView* view = clock_view_alloc(env.front_screen());
            Parts parts(view);
            EXPECT_TRUE(Parts::hidden(parts.meridian)) << "24h is the default";
            // A null meridian means that the label must be hidden; its text is then not looked at.
            struct Case {
                TimeSettingTimeFormat format;
                bool seconds;
                uint8_t h, m, s;
                const char* time;
                const char* meridian;  // nullptr: hidden
            };
            // clang-format off
            const Case cases[] = {
                {TimeSettingTimeFormat12h, false, 0,  5,  0, "12:05",    "AM"},
                {TimeSettingTimeFormat12h, false, 11, 59, 0, "11:59",    "AM"},
                {TimeSettingTimeFormat12h, false, 12, 30, 0, "12:30",    "PM"},
                {TimeSettingTimeFormat12h, false, 13, 0,  0, "1:00",     "PM"},
                {TimeSettingTimeFormat12h, false, 23, 59, 0, "11:59",    "PM"},
                {TimeSettingTimeFormat12h, true,  7,  3,  9, "7:03:09",  "AM"},
                {TimeSettingTimeFormat24h, false, 7,  3,  0, "07:03",    nullptr},
                {TimeSettingTimeFormat24h, true,  7,  3,  9, "07:03:09", nullptr},
                {TimeSettingTimeFormat24h, false, 0,  0,  0, "00:00",    nullptr},
                {TimeSettingTimeFormat24h, true,  23, 59, 59, "23:59:59", nullptr},
            };
            // clang-format on
            for (const Case& c : cases) {
                SCOPED_TRACE(c.time);
                // Format and seconds are set before the time, so the text read below comes from an
                // update that already had both settings.
                clock_view_set_time_format(view, c.format);
                clock_view_set_show_seconds(view, c.seconds);
                DateTime dt = at(c.h, c.m, c.s);
                clock_view_set_date_time(view, &dt);
                EXPECT_EQ(Parts::text(parts.time), c.time);
                EXPECT_EQ(Parts::hidden(parts.meridian), c.meridian == nullptr);
                // Comparing a std::string with a null pointer is undefined, so the text is
                // compared only when the case names a meridian.
                if (c.meridian) {
                    EXPECT_EQ(Parts::text(parts.meridian), c.meridian);
                }
            }
            clock_view_free(view);
        }))
        return;
}

// Uses the first and the last month and weekday names that occur: January with Monday (1), then
// December with Sunday (7). The day number has no leading zero and stands in the leaf, apart from
// the date line.
TEST(ClockView, DateLineAndCalendarDayFollowTheFlag) {
    if (!widgets_env::run([](Env& env) {
            prepare(env);
            ClockView* view = clock_view_alloc(env.front_screen());
            Parts parts(view);
            // Read before the first setter call, so these two lines pin the default: the date is
            // shown.
            EXPECT_FALSE(Parts::hidden(parts.calendar));
            EXPECT_FALSE(Parts::hidden(parts.date));

            clock_view_set_show_date(view, true);
            DateTime monday = at(7, 3, 0);  // Monday 2024-01-01
            clock_view_set_date_time(view, &monday);
            EXPECT_EQ(Parts::text(parts.day), "1");
            EXPECT_EQ(Parts::text(parts.date), "Jan, Mon");

            // 2024-12-29 is a Sunday. The weekday is set by hand because at() fills in Monday and
            // nothing here derives it from the date.
            DateTime sunday = at(7, 3, 0);
            sunday.month = 12;
            sunday.dayofmonth = 29;
            sunday.dayofweek = 7;
            clock_view_set_date_time(view, &sunday);
            EXPECT_EQ(Parts::text(parts.day), "29");
            EXPECT_EQ(Parts::text(parts.date), "Dec, Sun");

            // Hiding the date must leave the time row alone. It still reads 07:03 because this
            // test keeps the default 24-hour format without seconds.
            clock_view_set_show_date(view, false);
            EXPECT_TRUE(Parts::hidden(parts.calendar));
            EXPECT_TRUE(Parts::hidden(parts.date));
            EXPECT_EQ(Parts::text(parts.time), "07:03") << "the time stays";
            clock_view_set_show_date(view, true);
            EXPECT_FALSE(Parts::hidden(parts.calendar));
            EXPECT_FALSE(Parts::hidden(parts.date));

            // The leaf is the card's picture, not the load-error one, and carries the day inside it.
            lv_obj_update_layout(&clock_view_get_base(view)->base);
            // LVGL computes positions and sizes lazily, so these numbers hold only after the
            // layout update above. They are the picture's own width and height and change with the
            // asset.
            EXPECT_EQ(lv_obj_get_width(parts.calendar), 13);
            EXPECT_EQ(lv_obj_get_height(parts.calendar), 14);
            // The date line up by the two blank rows above its capitals, which then start on the row
            // right under the time's.
            EXPECT_EQ(parts.date->coords.y1, lv_obj_get_parent(parts.time)->coords.y2 + 1 - 2);
            clock_view_free(view);
        }))
        return;
}

// Each statement runs in a child process that has to halt with the given exit code and print the
// check's message. The parent survives and goes on to the next case.
TEST(ClockViewDeath, NamesOutsideTheCalendarAndUnknownFormatsCrash) {
    struct Case {
        const char* what;
        uint8_t month, weekday;
    };
    // The values just outside 1 to 12 and 1 to 7. The other field of each row is valid, so only
    // the named one can cause the halt.
    const Case cases[] = {{"month 0", 0, 1}, {"month 13", 13, 1}, {"weekday 0", 1, 0}, {"weekday 8", 1, 8}};
    widgets_env::keep_child_folders();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(widgets_env::run([&](Env& env) {
                        prepare(env);
                        ClockView* view = clock_view_alloc(env.front_screen());
                        // Set explicitly, so the case does not depend on the date being shown by
                        // default.
                        clock_view_set_show_date(view, true);
                        DateTime dt = at(7, 3, 0);
                        dt.month = c.month;
                        dt.dayofweek = c.weekday;
                        // The halt is expected in this call, so the view is not freed after it. If
                        // the call returned, the child would not exit as demanded and the
                        // expectation would fail.
                        clock_view_set_date_time(view, &dt);
                    }),
                    testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
    }
    // The cast makes a value that is neither of the two formats used above. No time is given to
    // the view, so the setter itself has to refuse it.
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    prepare(env);
                    clock_view_set_time_format(clock_view_alloc(env.front_screen()), TimeSettingTimeFormat(2));
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

}  // namespace
