/*
 * Finds text on a PNG snapshot by comparing pixels. A font file is parsed into glyph bitmaps of
 * lit and dark pixels, and a PNG into one brightness level per pixel. The text is laid out as a
 * single ink bitmap, which is then tried at each position of the screen where it fits. The
 * assertion helpers wrap that search and draw the screen as characters when it finds nothing. Bad
 * input throws, while a text that is merely absent gives an empty list. The only state kept
 * between calls is the cache of parsed fonts.
 */
#include "screen_text.h"

#include <png.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

[[noreturn]] void fault(const std::string& what) { throw std::runtime_error(what); }

// Little-endian reads without a bounds check: the caller makes sure the bytes exist.
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is cast first, because as an int its shift by 24 could reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Next code point of UTF-8 text; a broken sequence is a fault (a test's own text).
uint32_t next_code_point(const std::string& text, size_t* i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t c = byte(*i);
    // The lead byte gives the number of continuation bytes, or -1 if it cannot start a sequence.
    // For E2 88 9E that is 2: the lead keeps its low four bits (2), and the loop below takes cp
    // through 0x88 to 0x221E.
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // The negative count needs its own test, since adding -1 to the index can still pass the
    // length check.
    if (more < 0 || *i + more >= text.size()) fault("broken UTF-8 in \"" + text + "\"");
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; k++) {
        if ((byte(*i + k) & 0xC0) != 0x80) fault("broken UTF-8 in \"" + text + "\"");
        cp = (cp << 6) | (byte(*i + k) & 0x3F);
    }
    *i += 1 + more;
    return cp;
}

// The text's ink as the renderer lays out one line: a box of lit and dark pixels.
struct Ink {
    int width = 0, height = 0;
    std::vector<bool> lit;
};

// Goes over the placed glyphs twice: first for the bounds of their lit pixels, then to paint them
// into a bitmap cut to those bounds. Blank margins of the glyph boxes drop out, so a match reports
// the ink's corner and not the pen's start.
Ink lay_out(const ScreenFont& font, const std::string& text, int letter_space) {
    struct Placed {
        const ScreenGlyph* glyph;
        int x, y;  // top left of the glyph box; y from the top of the line
    };
    std::vector<Placed> placed;
    int pen = 0;
    const int base = font.line_height - font.base_line;  // the baseline's row within the line
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = next_code_point(text, &i);
        auto it = font.glyphs.find(cp);
        if (it == font.glyphs.end()) {
            char buf[32];
            snprintf(buf, sizeof(buf), "U+%04X", cp);
            fault(font.name + " has no glyph " + buf + " (in \"" + text + "\")");
        }
        const ScreenGlyph& g = it->second;
        placed.push_back({&g, pen + g.x_offset, base - g.y_offset - g.height});
        pen += g.advance + letter_space;
    }
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;  // ink bounds, inclusive
    for (const Placed& p : placed) {
        for (int r = 0; r < p.glyph->height; r++) {
            for (int c = 0; c < p.glyph->width; c++) {
                if (!p.glyph->lit[r * p.glyph->width + c]) continue;
                x0 = std::min(x0, p.x + c), x1 = std::max(x1, p.x + c);
                y0 = std::min(y0, p.y + r), y1 = std::max(y1, p.y + r);
            }
        }
    }
    Ink ink;
    // The bounds are still crossed when no pixel was lit (empty text or only blanks). The zero
    // width returned here is how screen_find_text knows there is no ink.
    if (x0 > x1) return ink;
    ink.width = x1 - x0 + 1;
    ink.height = y1 - y0 + 1;
    ink.lit.assign(static_cast<size_t>(ink.width) * ink.height, false);
    for (const Placed& p : placed) {
        for (int r = 0; r < p.glyph->height; r++) {
            for (int c = 0; c < p.glyph->width; c++) {
                // Pixels are only ever set, so where glyph boxes overlap, a dark pixel of one does
                // not erase the ink of another.
                if (p.glyph->lit[r * p.glyph->width + c]) ink.lit[(p.y + r - y0) * ink.width + (p.x + c - x0)] = true;
            }
        }
    }
    return ink;
}

}  // namespace

ScreenFont screen_font(const std::string& name) {
    ScreenFont font = screen_font_read(std::string(SCREEN_FONT_DIR) + "/" + name + ".font");
    font.name = name;
    return font;
}

const ScreenFont& screen_font_cached(const std::string& name) {
    static std::map<std::string, ScreenFont> fonts;
    auto found = fonts.find(name);
    // A font that cannot be read throws before the insertion, so nothing is cached for it and the
    // next call tries again. Map entries do not move, so references handed out earlier survive
    // later insertions.
    if (found == fonts.end()) found = fonts.emplace(name, screen_font(name)).first;
    return found->second;
}

ScreenFont screen_font_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fault("cannot read the font " + path);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto broken = [&](const std::string& why) { fault("broken font " + path + ": " + why); };
    // The size test comes first and also covers the fixed header offsets read below.
    if (b.size() < 16 || std::string(b.begin(), b.begin() + 4) != "KFNT") broken("no header");
    if (b[4] != 1) broken("version " + std::to_string(b[4]));
    const int bpp = b[5];
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8) broken(std::to_string(bpp) + " bits a pixel");
    ScreenFont font;
    font.name = path;
    font.line_height = static_cast<int>(le16(b, 6));
    font.base_line = static_cast<int>(le16(b, 8));
    const size_t count = le16(b, 10);
    // The table has 16 bytes per glyph and the bitmaps follow it: with 3 glyphs they start at byte
    // 64.
    const size_t table = 16, bitmaps = table + 16 * count;
    if (count == 0 || bitmaps > b.size()) broken("glyph table");
    for (size_t i = 0; i < count; i++) {
        const size_t e = table + 16 * i;
        ScreenGlyph g;
        g.advance = static_cast<int>(le16(b, e + 4));
        g.width = b[e + 6];
        g.height = b[e + 7];
        g.x_offset = static_cast<int8_t>(b[e + 8]);
        g.y_offset = static_cast<int8_t>(b[e + 9]);
        // Each row is padded to whole bytes: 5 pixels of 2 bits are 10 bits and take 2 bytes.
        const size_t row_bytes = (static_cast<size_t>(g.width) * bpp + 7) / 8;
        const size_t at = bitmaps + le32(b, e + 12);
        // The first test catches an offset so large that the sum wrapped around; the second, a
        // bitmap that runs past the end of the file.
        if (at < bitmaps || at + row_bytes * g.height > b.size()) broken("bitmap of glyph " + std::to_string(i));
        g.lit.resize(static_cast<size_t>(g.width) * g.height);
        const uint32_t top = (1u << bpp) - 1;
        for (int r = 0; r < g.height; r++) {
            for (int c = 0; c < g.width; c++) {
                const size_t bit = static_cast<size_t>(c) * bpp;
                const uint8_t byte = b[at + r * row_bytes + bit / 8];
                // The leftmost pixel sits in the highest bits. At 2 bits a pixel, column 1 starts
                // at bit 2, so the byte is shifted right by 4.
                const uint32_t v = (byte >> (8 - bpp - bit % 8)) & top;
                // At 4 bits top is 15, so 8 is lit (16 > 15) and 7 is not (14).
                g.lit[r * g.width + c] = v * 2 > top;  // coverage above one half, as a 1-bit font is drawn
            }
        }
        // Keyed by code point; if the table repeats one, the later entry replaces the earlier.
        font.glyphs[le32(b, e)] = std::move(g);
    }
    return font;
}

Screen screen_read(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) fault("cannot read the snapshot " + path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    Screen screen;
    // The null tests must come first, since png_jmpbuf needs an existing read struct.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        fault("broken PNG " + path);
    }
    png_init_io(png, file);
    png_read_info(png, info);
    // These four conversions bring each colour type to 8-bit RGB, which the three-byte step in the
    // pixel loop relies on.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    // Must follow the conversions, so that the row size asked for below is that of the converted
    // rows.
    png_read_update_info(png, info);
    screen.width = static_cast<int>(png_get_image_width(png, info));
    screen.height = static_cast<int>(png_get_image_height(png, info));
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    screen.level.resize(static_cast<size_t>(screen.width) * screen.height);
    for (int y = 0; y < screen.height; y++) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < screen.width; x++) {
            const uint8_t* p = &row[static_cast<size_t>(x) * 3];
            screen.level[static_cast<size_t>(y) * screen.width + x] = std::max({p[0], p[1], p[2]});
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return screen;
}

// Lays out the text before looking at the screen, so a missing glyph throws even on a blank one.
// Overlapping matches are all reported.
std::vector<TextSpot> screen_find_text(const Screen& screen, const ScreenFont& font, const std::string& text,
                                       const TextOptions& options) {
    const Ink ink = lay_out(font, text, options.letter_space);
    std::vector<TextSpot> spots;
    if (ink.width == 0) return spots;
    // The bounds keep the whole ink box on the screen; ink larger than the screen gives no
    // positions at all.
    for (int y = 0; y + ink.height <= screen.height; y++) {
        for (int x = 0; x + ink.width <= screen.width; x++) {
            bool match = true;
            for (int r = 0; r < ink.height && match; r++) {
                for (int c = 0; c < ink.width; c++) {
                    const bool lit =
                        screen.level[static_cast<size_t>(y + r) * screen.width + x + c] >= options.threshold;
                    // The left side asks whether this pixel looks like text: lit normally, dark
                    // when inverted. One disagreement rejects the position, and the match test in
                    // the outer loop then stops the remaining rows.
                    if ((lit != options.inverted) != ink.lit[r * ink.width + c]) {
                        match = false;
                        break;
                    }
                }
            }
            if (match) spots.push_back({x, y, ink.width, ink.height});
        }
    }
    return spots;
}

std::string screen_ascii(const Screen& screen, int threshold) {
    std::string out;
    for (int y = 0; y < screen.height; y++) {
        for (int x = 0; x < screen.width; x++) {
            out += screen.level[static_cast<size_t>(y) * screen.width + x] >= threshold ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

::testing::AssertionResult screen_shows(const Screen& screen, const ScreenFont& font, const std::string& text,
                                        const TextOptions& options) {
    if (!screen_find_text(screen, font, text, options).empty()) return ::testing::AssertionSuccess();
    // Drawn with the caller's threshold, so the picture shows the same lit pixels the search
    // compared; inverted text appears as dots among '#'.
    return ::testing::AssertionFailure() << "\"" << text << "\" in " << font.name << " does not show on:\n"
                                         << screen_ascii(screen, options.threshold);
}

// Only the letter spacing is overwritten; threshold and inversion carry over from the argument.
std::vector<TextOptions> screen_spacings(TextOptions options) {
    std::vector<TextOptions> looks;
    for (int space : {0, 1}) {
        options.letter_space = space;
        looks.push_back(options);
    }
    return looks;
}

// Results are grouped by font, then by look, and are not merged: a place that matches under two
// looks is listed twice. All the fonts are loaded even after a match, so one unreadable font
// throws regardless.
std::vector<TextSpot> screen_find_text_any(const Screen& screen, const std::string& text,
                                           const ScreenTextSearch& search) {
    std::vector<TextSpot> spots;
    for (const std::string& name : search.fonts) {
        const ScreenFont& font = screen_font_cached(name);
        for (const TextOptions& look : search.looks) {
            for (const TextSpot& spot : screen_find_text(screen, font, text, look)) spots.push_back(spot);
        }
    }
    return spots;
}

::testing::AssertionResult screen_shows_any(const Screen& screen, const std::string& text,
                                            const ScreenTextSearch& search) {
    if (!screen_find_text_any(screen, text, search).empty()) return ::testing::AssertionSuccess();
    // Uses the default threshold, whatever thresholds the looks have.
    return ::testing::AssertionFailure() << "\"" << text << "\" not on\n" << screen_ascii(screen);
}
