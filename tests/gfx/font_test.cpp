// Fonts: the generated files against their sources (read again through freetype), and the loader's
// refusals of broken files.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gfx_env.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error, so a wrong path shows
// up only later, when the font is loaded.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A glyph as rows of '#' and '.', with its box offsets.
struct Picture {
    // A size of -1 marks a glyph that was not found, as distinct from a blank one of size 0.
    // Equality covers every field, so two missing glyphs compare equal and callers must check the
    // size as well.
    int w = -1, h = -1, ofs_x = 0, ofs_y = 0, adv = 0;
    std::string rows;
    bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Picture& p) {
    return os << p.w << "x" << p.h << " at " << p.ofs_x << "," << p.ofs_y << " adv " << p.adv << " " << p.rows;
}

Picture from_font(const lv_font_t* font, uint32_t cp) {
    Picture p;
    lv_font_glyph_dsc_t g;
    if (!lv_font_get_glyph_dsc(font, &g, cp, 0)) return p;
    // A fallback font may have supplied the glyph, so the bitmap is asked of the resolved font. It
    // is read as one byte a pixel with no padding between rows.
    const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
    p = Picture{g.box_w, g.box_h, g.ofs_x, g.ofs_y, g.adv_w, ""};
    for (int i = 0; i < g.box_w * g.box_h; i++) p.rows += bmp[i] > 127 ? '#' : '.';
    return p;
}

Picture from_strike(const std::string& path, uint32_t cp, bool smear) {
    Picture p;
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) != 0) return p;
    // A failing step ends the chain and leaves the size at -1. Strike 0 has to be selected before
    // loading, and index 0 is turned away because FreeType would load its missing-glyph picture
    // for it.
    if (FT_New_Face(lib, path.c_str(), 0, &face) == 0 && FT_Select_Size(face, 0) == 0 &&
        FT_Get_Char_Index(face, cp) != 0 &&
        FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) == 0) {
        const FT_Bitmap& b = face->glyph->bitmap;
        int w = static_cast<int>(b.width), h = static_cast<int>(b.rows);
        // FreeType measures bitmap_top from the baseline up to the top row, while ofs_y is the
        // bottom of the box: a top of 7 with 9 rows gives -2. The advance is in 64ths of a pixel,
        // so 384 becomes 6.
        p = Picture{w + (smear ? 1 : 0),
                    h,
                    face->glyph->bitmap_left,
                    face->glyph->bitmap_top - h,
                    static_cast<int>(face->glyph->advance.x >> 6) + (smear ? 1 : 0),
                    ""};
        // The leftmost pixel is the highest bit: x = 10 is bit 5 of the row's second byte. The
        // range check matters for smearing, which asks for x = -1 and x = w.
        auto lit = [&](int x, int y) {
            return x >= 0 && x < w && ((b.buffer[y * b.pitch + x / 8] >> (7 - x % 8)) & 1);
        };
        for (int y = 0; y < h; y++) {
            // Smearing lights a pixel if it or its left neighbour is lit, so strokes grow one
            // pixel to the right: "#.." becomes "##..". That is why the width and advance above
            // gain one.
            for (int x = 0; x < p.w; x++) p.rows += lit(x, y) || (smear && lit(x - 1, y)) ? '#' : '.';
        }
        FT_Done_Face(face);
    }
    // This also releases a face that was opened before a later step failed; the bitmap belongs to
    // the face, so the rows are copied out first.
    FT_Done_FreeType(lib);
    return p;
}

TEST(GfxFont, GeneratedFilesMatchTheirSources) {
    struct Case {
        const char* name;
        const char* strike;  // nullptr: the built-in table
        bool smear;
        bool infinity_drawn_here;  // from the generator's supplement: only checked to be there
    };
    const Case cases[] = {
        {"nolt_regular_5", nullptr, false, false},
        {"nolt_regular_7", "misc/5x7.pcf.gz", false, false},
        {"nolt_regular_9", "misc/6x9.pcf.gz", false, false},
        {"nolt_regular_14", "misc/7x14.pcf.gz", false, false},
        {"nolt_bold_7", "misc/5x7.pcf.gz", true, false},
        {"nolt_bold_10", "75dpi/helvB10.pcf.gz", false, true},
        {"nolt_condensed_7", "misc/4x6.pcf.gz", false, false},
        {"nolt_superscript_7", "misc/4x6.pcf.gz", false, false},
    };
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        for (const Case& c : cases) {
            std::string path = std::string("/ext/shared/fonts/") + c.name + ".font";
            fs.files[path] = read_file(std::string(GFX_FONT_DIR) + "/" + c.name + ".font");
            lv_font_t* font = lv_binfont_create(path.c_str());
            ASSERT_NE(font, nullptr) << c.name;
            for (uint32_t cp : {static_cast<uint32_t>('A'), 0x221Eu, static_cast<uint32_t>('>')}) {
                Picture got = from_font(font, cp);
                // Needed beside the comparison below, which would pass if the glyph were missing
                // on both sides.
                EXPECT_GT(got.w, 0) << c.name << " U+" << std::hex << cp;
                if (cp == 0x221E && c.infinity_drawn_here) continue;
                Picture want = c.strike != nullptr
                                   ? from_strike(std::string(GFX_X11_FONT_DIR) + "/" + c.strike, cp, c.smear)
                                   : from_font(&lv_font_nolt_regular_5, cp);
                EXPECT_EQ(got, want) << c.name << " U+" << std::hex << cp;
            }
            lv_binfont_destroy(font);
        }
    });
}

// Unlit regions of a glyph that do not reach the edge of its box: the counters of "0", "8".
int counters(const Picture& p) {
    // Marks are set when a pixel is queued, not when it is taken out, so no pixel is queued twice.
    std::vector<int> seen(p.rows.size(), 0);
    int closed = 0;
    for (size_t start = 0; start < p.rows.size(); start++) {
        if (p.rows[start] == '#' || seen[start]) continue;
        bool open = false;
        std::vector<size_t> todo{start};
        seen[start] = 1;
        // The fill runs to its end even after touching the edge; stopping early would leave
        // unmarked pixels that later count as a region of their own. Steps go sideways, up and
        // down but not diagonally, so strokes that meet only at a corner still close a counter.
        while (!todo.empty()) {
            const int i = static_cast<int>(todo.back());
            todo.pop_back();
            const int x = i % p.w, y = i / p.w;
            if (x == 0 || y == 0 || x == p.w - 1 || y == p.h - 1) open = true;
            for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                const int nx = x + dx, ny = y + dy;
                if (nx < 0 || ny < 0 || nx >= p.w || ny >= p.h) continue;
                const size_t n = static_cast<size_t>(ny * p.w + nx);
                if (p.rows[n] == '#' || seen[n]) continue;
                seen[n] = 1;
                todo.push_back(n);
            }
        }
        if (!open) closed++;
    }
    return closed;
}

// The clock's bold figures: strokes two pixels wide around counters that stay open.
TEST(GfxFont, BoldFiguresKeepTheirCounters) {
    struct Case {
        char figure;
        int counters;
    };
    const Case cases[] = {{'0', 1}, {'6', 1}, {'8', 2}, {'9', 1}, {'1', 0}, {'7', 0}};
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        const std::string path = "/ext/shared/fonts/nolt_bold_7.font";
        fs.files[path] = read_file(std::string(GFX_FONT_DIR) + "/nolt_bold_7.font");
        lv_font_t* font = lv_binfont_create(path.c_str());
        ASSERT_NE(font, nullptr);
        for (const Case& c : cases) {
            const Picture p = from_font(font, static_cast<uint32_t>(c.figure));
            EXPECT_EQ(counters(p), c.counters) << c.figure << ": " << p;
            for (int y = 0; y < p.h; y++) {
                int run = 0;  // lit pixels in a row, left to right; each stroke is two or more
                // The loop goes one step past the last column so that a run touching the right
                // edge is checked too: in "##.#" the run of 1 is seen at x = 4. Gaps give a run of
                // 0, which passes.
                for (int x = 0; x <= p.w; x++) {
                    if (x < p.w && p.rows[static_cast<size_t>(y * p.w + x)] == '#') {
                        run++;
                        continue;
                    }
                    EXPECT_NE(run, 1) << c.figure << " row " << y << ": a one-pixel stroke in " << p;
                    run = 0;
                }
            }
        }
        lv_binfont_destroy(font);
    });
}

// The 5-pixel font, built in and as a file: two blank rows above the capitals, the room the themes'
// negative spacings take back, and one row of descent.
TEST(GfxFont, FivePixelFontHasTwoBlankRowsAboveItsCapitals) {
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        const std::string path = "/ext/shared/fonts/nolt_regular_5.font";
        fs.files[path] = read_file(std::string(GFX_FONT_DIR) + "/nolt_regular_5.font");
        lv_font_t* file = lv_binfont_create(path.c_str());
        ASSERT_NE(file, nullptr);
        for (const lv_font_t* font : {static_cast<const lv_font_t*>(&lv_font_nolt_regular_5),
                                      static_cast<const lv_font_t*>(file)}) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, 'H', 0));
            const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
            // A box without any lit pixel keeps this start value, its full height.
            int top = g.box_h;  // the first lit row of the box
            for (int i = 0; i < g.box_w * g.box_h; i++)
                if (bmp[i] > 127) top = std::min(top, i / g.box_w);
            const int box_top = font->line_height - font->base_line - (g.ofs_y + g.box_h);
            EXPECT_EQ(box_top + top, 2) << "blank rows above the capital";
            EXPECT_EQ(font->base_line, 1);
            EXPECT_EQ(font->line_height, 8);
        }
        lv_binfont_destroy(file);
    });
}

// A small valid file: two glyphs of 1 bit a pixel.
std::vector<uint8_t> tiny_font() {
    // The header takes 16 bytes, each glyph entry another 16 and the bitmaps 4, which makes 52 in
    // all. The broken cases below patch bytes by position, so a change of this layout has to be
    // carried over to them.
    std::vector<uint8_t> f = {'K', 'F', 'N', 'T', 1, 1, 8, 0, 1, 0, 2, 0, 0, 0, 0, 0};
    auto glyph = [&](uint32_t cp, uint32_t ofs) {
        // clang-format off
        const uint8_t e[16] = {static_cast<uint8_t>(cp), static_cast<uint8_t>(cp >> 8), 0, 0, 4, 0, 3, 2, 0, 0,
                               0, 0, static_cast<uint8_t>(ofs), 0, 0, 0};
        // clang-format on
        f.insert(f.end(), e, e + 16);
    };
    glyph('A', 0);
    glyph('B', 2);
    const uint8_t bitmaps[] = {0xA0, 0x40, 0xE0, 0xE0};
    f.insert(f.end(), bitmaps, bitmaps + 4);
    return f;
}

TEST(GfxFont, LoaderRefusesBrokenFiles) {
    std::vector<uint8_t> good = tiny_font();
    // Works on a copy, so a patched case differs from the good file in one byte and its refusal
    // can be put down to that byte.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> f = good;
        f[at] = v;
        return f;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t max_read;
        bool loads;
    };
    // In 16 + 16 + 12 the first 16 skips the header, the second the entry of 'A', and 12 reaches
    // the offset of 'B'. Raising it from 2 to 3 makes two bytes of bitmap end at 5, past the 4
    // present. The unsorted case gives both entries the same code point, so duplicates must be
    // refused as well.
    const Case cases[] = {
        {"good", good, 0, true},
        {"bad magic", with(0, 'X'), 0, false},
        {"version 2", with(4, 2), 0, false},
        {"bpp 3", with(5, 3), 0, false},
        {"glyph count beyond the file", with(10, 9), 0, false},
        {"bitmap offset past the end", with(16 + 16 + 12, 3), 0, false},
        {"unsorted table", with(16 + 16, 'A'), 0, false},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), 0, false},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), 0, false},
        {"short reads", good, 7, false},
    };
    gfx_env::run([&] {
        gfx_env::MemFs& fs = gfx_env::memfs_install();
        for (const Case& c : cases) {
            fs.files["/f.font"] = c.file;
            fs.max_read = c.max_read;
            lv_font_t* font = lv_binfont_create("/f.font");
            EXPECT_EQ(font != nullptr, c.loads) << c.what;
            // The counts run on over all cases, so a load that is refused halfway must still close
            // the file it opened.
            EXPECT_EQ(fs.opens, fs.closes) << c.what;
            if (font != nullptr) {
                // The extra parentheses keep the commas inside the braces from being taken as
                // macro argument separators.
                EXPECT_EQ(from_font(font, 'A'), (Picture{3, 2, 0, 0, 4, "#.#.#."}));
                EXPECT_EQ(from_font(font, 'B').rows, "######");
                EXPECT_EQ(from_font(font, 'C').w, -1);  // no fallback: missing
                lv_binfont_destroy(font);
            }
        }
        EXPECT_EQ(lv_binfont_create("/missing.font"), nullptr);
    });
}

}  // namespace
