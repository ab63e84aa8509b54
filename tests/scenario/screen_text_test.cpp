// The reader of texts on snapshots, on texts the graphics layer draws here with the build's fonts on
// displays of the two panels' sizes, written as PNG files the way the device's snapshots are.
#include "screen_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_run.h"
#include "gfx_env.h"

namespace {

using gfx_env::Display;

// A missing file gives an empty vector here, not a fault.
std::vector<uint8_t> font_bytes(const std::string& name) {
    std::ifstream in(std::string(SCREEN_FONT_DIR) + "/" + name + ".font", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layer's copy of a build font (through the in-memory drive).
lv_font_t* layer_font(gfx_env::MemFs& fs, const std::string& name) {
    // The layer gets the same bytes that screen_font parses, so both sides work from identical
    // glyphs. The file must be in the drive before the font is created, and the caller destroys
    // the font.
    const std::string path = "/fonts/" + name + ".font";
    fs.files[path] = font_bytes(name);
    return lv_binfont_create(path.c_str());
}

lv_obj_t* screen_of(Display* d, lv_color_t bg) {
    lv_obj_t* scr = lv_display_get_screen_active(d->disp);
    lv_obj_set_style_bg_color(scr, bg, 0);
    // Full opacity makes the background colour count, so the levels behind the text are known.
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    return scr;
}

// The position is that of the label's box; the ink may begin further right and down, by the
// glyphs' own offsets.
lv_obj_t* text_at(lv_obj_t* parent, const lv_font_t* font, const char* text, int32_t x, int32_t y, lv_color_t color,
                  int32_t letter_space = 0) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, font, 0);
    lv_obj_set_style_text_color(label, color, 0);
    lv_obj_set_style_text_letter_space(label, letter_space, 0);
    lv_label_set_text(label, text);
    lv_obj_set_pos(label, x, y);
    return label;
}

// What the display shows, through a PNG file as a snapshot is.
Screen snapshot(Display* d, const std::string& name) {
    // Invalidating the whole screen makes the refresh redraw all of it, so a moved object leaves
    // no trace of its old place.
    lv_obj_invalidate(lv_display_get_screen_active(d->disp));
    lv_display_refresh(d->disp);
    const std::string path = device_temp_path(name + ".png");
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(gfx_env::png_write(path, *d)) << path;
    return screen_read(path);
}

// The leftmost and topmost pixel at or above a level.
std::pair<int, int> first_lit(const Screen& s, int threshold) {
    // The two minimums are independent and may come from different pixels; together they are the
    // top left corner of the ink box, comparable with a TextSpot. A screen with nothing lit gives
    // its width and height, a point outside it.
    int x0 = s.width, y0 = s.height;
    for (int y = 0; y < s.height; y++) {
        for (int x = 0; x < s.width; x++) {
            if (s.level[y * s.width + x] < threshold) continue;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
        }
    }
    return {x0, y0};
}

// Each case draws one text alone on its own display and expects exactly one match, at the corner
// found by a separate scan of the pixels. Similar text and another font must then find nothing,
// which shows the match is strict.
TEST(ScreenText, FindsTheTextWhereItIsDrawnInAnyColour) {
    struct Case {
        const char* what;
        bool front;  // 72 x 16 RGB, else 160 x 80 grey
        const char* font;
        const char* text;
        lv_color_t color, bg;
        int32_t x, y;
        // Its letters must exist in the font, or the layout throws instead of finding nothing.
        const char* near_miss;  // a text of the same font that must not match
    };
    // clang-format off
    const Case cases[] = {
        {"red time on the front", true, "nolt_bold_10", "19:59", lv_color_make(255, 96, 119), lv_color_black(), 30, 2, "19:58"},
        {"green word on a dark background", true, "nolt_regular_7", "REST", lv_color_make(10, 233, 116),
         lv_color_make(8, 8, 8), 5, 4, "RUST"},
        {"white menu text on the back", false, "nolt_regular_9", "Smart home", lv_color_white(), lv_color_black(), 40, 61,
         "Smart hame"},
        {"blue infinity sign", true, "nolt_bold_10", "\xe2\x88\x9e", lv_color_make(0, 0, 200), lv_color_black(), 3, 3, "8"},
        {"superscript digits", true, "nolt_superscript_7", "00", lv_color_make(255, 96, 119), lv_color_black(), 60, 0, "08"},
    };
    // clang-format on
    gfx_env::run([&] {
        // Installed before any font is loaded, since layer_font passes its files through this
        // drive.
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        for (const Case& c : cases) {
            Display* d = c.front ? gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888)
                                 : gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
            lv_font_t* font = layer_font(fs, c.font);
            ASSERT_NE(font, nullptr) << c.font;
            text_at(screen_of(d, c.bg), font, c.text, c.x, c.y, c.color);
            const Screen s = snapshot(d, c.font);
            const ScreenFont f = screen_font(c.font);

            const std::vector<TextSpot> spots = screen_find_text(s, f, c.text);
            // ASSERT stops here when the count is wrong, so that spots[0] below exists.
            ASSERT_EQ(spots.size(), 1u) << c.what << "\n" << screen_ascii(s);
            // Nothing but the text reaches the threshold, so the first lit column and row belong
            // to its ink.
            const auto [x, y] = first_lit(s, TextOptions{}.threshold);
            EXPECT_EQ(spots[0].x, x) << c.what;
            EXPECT_EQ(spots[0].y, y) << c.what;
            EXPECT_GE(spots[0].x, c.x) << c.what;
            EXPECT_TRUE(screen_shows(s, f, c.text)) << c.what;
            EXPECT_TRUE(screen_find_text(s, f, c.near_miss).empty()) << c.what << ": " << c.near_miss;
            // The choice keeps the other font different even if a case uses nolt_regular_14
            // itself. That font also needs glyphs for the case's text.
            const ScreenFont other =
                screen_font(std::string(c.font) == "nolt_regular_14" ? "nolt_regular_9" : "nolt_regular_14");
            EXPECT_TRUE(screen_find_text(s, other, c.text).empty()) << c.what << " in another font";
            lv_binfont_destroy(font);
            gfx_env::display_delete(d);
        }
    });
}

// All the texts share one screen and one snapshot, so each search must also pass over the other
// texts, and only the options decide what is found.
TEST(ScreenText, ThresholdLetterSpacingInversionAndRepeats) {
    gfx_env::run([] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        lv_font_t* font = layer_font(fs, "nolt_regular_9");
        const ScreenFont f = screen_font("nolt_regular_9");
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = screen_of(d, lv_color_black());
        // Level 8 lies between the two thresholds tried below: under the default 12, over 6.
        text_at(scr, font, "DIM", 2, 2, lv_color_make(8, 8, 8));
        text_at(scr, font, "WIDE", 2, 20, lv_color_white(), 2);
        // The copies differ in both row and column, so the order of the results can be checked.
        text_at(scr, font, "1/3", 2, 40, lv_color_white());
        text_at(scr, font, "1/3", 80, 60, lv_color_white());
        // Black letters on a white, padded label imitate a focused menu row: the ink is dark and
        // its surroundings are lit.
        lv_obj_t* focused = text_at(scr, font, "Start", 100, 10, lv_color_black());
        lv_obj_set_style_bg_color(focused, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(focused, LV_OPA_COVER, 0);
        lv_obj_set_style_pad_all(focused, 2, 0);
        const Screen s = snapshot(d, "options");

        EXPECT_TRUE(screen_find_text(s, f, "DIM").empty()) << "below the threshold";
        EXPECT_EQ(screen_find_text(s, f, "DIM", {.threshold = 6}).size(), 1u);
        // With 2 extra pixels between letters, the ink box is wider than the plain layout, so the
        // columns no longer line up.
        EXPECT_TRUE(screen_find_text(s, f, "WIDE").empty()) << "spaced letters are not the plain text";
        EXPECT_EQ(screen_find_text(s, f, "WIDE", {.letter_space = 2}).size(), 1u);
        const std::vector<TextSpot> both = screen_find_text(s, f, "1/3");
        ASSERT_EQ(both.size(), 2u);
        // Rows are scanned from the top, so the copy drawn at y 40 comes before the one at y 60.
        EXPECT_LT(both[0].y, both[1].y);
        EXPECT_LT(both[0].x, both[1].x);
        EXPECT_TRUE(screen_find_text(s, f, "Start").empty()) << "dark on lit is not lit text";
        EXPECT_EQ(screen_find_text(s, f, "Start", {.inverted = true}).size(), 1u);
        EXPECT_TRUE(screen_find_text(s, f, "1/3", {.inverted = true}).empty());
        // The blank's glyph exists but has no lit pixels, so the layout returns zero width and the
        // search ends early.
        EXPECT_TRUE(screen_find_text(s, f, " ").empty()) << "a text without ink is nowhere";
        const ::testing::AssertionResult missing = screen_shows(s, f, "2/3");
        EXPECT_FALSE(missing);
        // Neither the text nor the font name contains '#', so two in a row can only come from the
        // drawn screen.
        EXPECT_NE(std::string(missing.message()).find("##"), std::string::npos) << "draws the screen";

        gfx_env::display_delete(d);
        lv_binfont_destroy(font);
    });
}

// Ink inside the text's box (between two glyphs) hides the text; ink just outside it does not.
TEST(ScreenText, OnlyTheInkBoxCounts) {
    gfx_env::run([] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        lv_font_t* font = layer_font(fs, "nolt_bold_10");
        const ScreenFont f = screen_font("nolt_bold_10");
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* scr = screen_of(d, lv_color_black());
        text_at(scr, font, "25:00", 10, 2, lv_color_white());
        // The first snapshot measures where the ink really is, so the bar can be placed from that
        // box and not from assumed glyph sizes.
        const Screen clean = snapshot(d, "clean");
        const std::vector<TextSpot> spots = screen_find_text(clean, f, "25:00");
        ASSERT_EQ(spots.size(), 1u) << screen_ascii(clean);
        const TextSpot box = spots[0];

        lv_obj_t* bar = lv_obj_create(scr);
        // The colour differs from the text's, but its level of 200 is over the threshold, so the
        // bar counts as lit all the same.
        lv_obj_set_style_bg_color(bar, lv_color_make(0, 200, 0), 0);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
        // Without border and rounded corners the bar is one solid row of pixels, exactly as wide
        // as the ink.
        lv_obj_set_style_border_width(bar, 0, 0);
        lv_obj_set_style_radius(bar, 0, 0);
        lv_obj_set_size(bar, box.width, 1);
        // For ink at y 4 with height 7, this is row 11, while the box ends at row 10.
        lv_obj_set_pos(bar, box.x, box.y + box.height);  // the row below the ink
        EXPECT_EQ(screen_find_text(snapshot(d, "below"), f, "25:00").size(), 1u);
        // The same bar moves up one row. It now lights the gaps between the glyphs, which the
        // search requires to be dark.
        lv_obj_set_pos(bar, box.x, box.y + box.height - 1);  // the last row of the ink, through the gaps
        EXPECT_TRUE(screen_find_text(snapshot(d, "through"), f, "25:00").empty());

        gfx_env::display_delete(d);
        lv_binfont_destroy(font);
    });
}

TEST(ScreenText, FaultsFailTheTest) {
    EXPECT_THROW(screen_font("no_such_font"), std::runtime_error);
    EXPECT_THROW(screen_read(device_temp_path("missing.png")), std::runtime_error);
    const std::string bad = device_temp_path("bad.font");
    std::vector<uint8_t> bytes = font_bytes("nolt_regular_7");
    // Halving an empty result would test nothing, so this first makes sure the font file was read.
    ASSERT_GT(bytes.size(), 16u);
    bytes.resize(bytes.size() / 2);  // bitmaps cut off
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read back.
    std::ofstream(bad, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_THROW(screen_font_read(bad), std::runtime_error);
    // Opening the file again truncates it. The signature is right but 4 bytes are less than the 16
    // of a header.
    std::ofstream(bad, std::ios::binary) << "KFNT";
    EXPECT_THROW(screen_font_read(bad), std::runtime_error);

    // The screen's content does not matter, since both faults below arise while the text is laid
    // out.
    const Screen empty{.width = 4, .height = 4, .level = std::vector<uint8_t>(16, 0)};
    const ScreenFont f = screen_font("nolt_regular_7");
    EXPECT_THROW(screen_find_text(empty, f, "\xe4\xb8\xad"), std::runtime_error) << "a letter the font lacks";
    // The lead byte E2 calls for two more bytes and only one follows.
    EXPECT_THROW(screen_find_text(empty, f, "\xe2\x88"), std::runtime_error) << "broken UTF-8";
}

}  // namespace
