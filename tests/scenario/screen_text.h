// Texts on display snapshots: where a text drawn in one of the build's fonts shows on a `snap front` or
// `snap back` PNG, whatever its colour.
//
//     ScreenFont bold = screen_font("nolt_bold_10");         // the build's generated .font file
//     Screen front = screen_read(front_png);
//     EXPECT_TRUE(screen_shows(front, bold, "19:59"));       // the failure message draws the screen
//
// A pixel is lit when its brightest channel reaches the threshold; an inverted text is dark on lit
// pixels instead (a focused menu item: there the threshold goes between the text's level and the
// background's). The text matches where its whole ink box agrees with the screen: lit under every lit
// pixel of the glyphs, dark everywhere else in the box (gaps between glyphs and holes included), so
// "19:58" does not match "19:59" and a bar drawn through the text hides it. A text also shows inside
// a longer one ("REST" holds "RES"). Glyphs are laid out as the graphics layer draws one line: each
// advances the pen by its advance width plus the letter spacing. Faults (a font or PNG that cannot be
// read, a letter the font lacks) throw std::runtime_error, which fails the test that asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ScreenGlyph {
    int advance = 0;
    int width = 0, height = 0;
    int x_offset = 0, y_offset = 0;  // y: bottom of the box above the baseline
    std::vector<bool> lit;           // width x height, rows from the top
};

struct ScreenFont {
    std::string name;
    int line_height = 0, base_line = 0;
    std::map<uint32_t, ScreenGlyph> glyphs;
};

// A font file of the build's font folder by name ("nolt_bold_10"), or any font file by path.
ScreenFont screen_font(const std::string& name);
ScreenFont screen_font_read(const std::string& path);
// The same, read once per test program.
const ScreenFont& screen_font_cached(const std::string& name);

struct Screen {
    int width = 0, height = 0;
    std::vector<uint8_t> level;  // per pixel, rows from the top: the brightest channel
};

// A PNG of any colour type (grey, RGB, with alpha or a palette; alpha is ignored).
Screen screen_read(const std::string& path);

struct TextOptions {
    int threshold = 12;     // lowest lit level (0..255): clearly above black, as the back's dim greys are
    int letter_space = 0;   // pixels between glyphs, as the label's style sets them
    bool inverted = false;  // dark text on a lit background (a focused menu item)
};

struct TextSpot {
    int x = 0, y = 0;           // top left of the text's ink
    int width = 0, height = 0;  // of the ink box
};

// Every place the text shows (rows from the top, then columns); none for a text without ink.
std::vector<TextSpot> screen_find_text(const Screen& screen, const ScreenFont& font, const std::string& text,
                                       const TextOptions& options = {});

// The screen as rows of '#' (lit) and '.' for failure messages.
std::string screen_ascii(const Screen& screen, int threshold = TextOptions{}.threshold);

// Passes when the text shows at least once; the failure names the text and font and draws the screen.
::testing::AssertionResult screen_shows(const Screen& screen, const ScreenFont& font, const std::string& text,
                                        const TextOptions& options = {});

// A text that may show in any of several fonts and looks: screens mix the theme's sizes, letter
// spacings and focused (inverted) rows. Fonts are read once per test program.
struct ScreenTextSearch {
    std::vector<std::string> fonts{"nolt_regular_5", "nolt_regular_7", "nolt_regular_9"};  // the theme's
    std::vector<TextOptions> looks{TextOptions{}};
};

// The options at letter spacings 0 and 1.
std::vector<TextOptions> screen_spacings(TextOptions options = {});

// Every place the text shows in any font and look of the search.
std::vector<TextSpot> screen_find_text_any(const Screen& screen, const std::string& text,
                                           const ScreenTextSearch& search = {});

// Passes when the text shows in one of them; the failure names the text and draws the screen.
::testing::AssertionResult screen_shows_any(const Screen& screen, const std::string& text,
                                            const ScreenTextSearch& search = {});
