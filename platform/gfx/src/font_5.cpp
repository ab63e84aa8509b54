// Graphics layer: the built-in 5-pixel font (capitals 5 pixels high, one row of descent, 6-pixel lines).
// Glyphs are drawn here as text, one row after another separated by '|', '#' lit; the coverage maps are
// built at compile time.
#include <array>
#include <iterator>

#include "gfx_private.h"

namespace {

// Turns glyph pictures written as strings into 8-bit coverage maps during compilation and serves
// them to LVGL through two font callbacks. The first callback maps a code point to a table index,
// fills in the metrics and leaves the index in gid; the second uses that gid to find the pixels.
// Both read the same constant tables, so nothing is set up or allocated at run time. A
// static_assert checks the shape of the pictures and the order of the ASCII part, which the direct
// index look-up relies on.
constexpr int kRows = 6;  // five above the baseline, one below

struct GlyphSrc {
    uint32_t cp;
    const char* rows;
};

// Sorted by code point; printable ASCII first, without gaps.
constexpr GlyphSrc kGlyphs[] = {
    {' ', "..|..|..|..|..|.."},
    {'!', "#|#|#|.|#|."},
    {'"', "#.#|#.#|...|...|...|..."},
    {'#', ".#.#.|#####|.#.#.|#####|.#.#.|....."},
    {'$', ".##|##.|.#.|.##|##.|..."},
    {'%', "#.#|..#|.#.|#..|#.#|..."},
    {'&', ".#.|#.#|.#.|#.#|.##|..."},
    {'\'', "#|#|.|.|.|."},
    {'(', ".#|#.|#.|#.|.#|.."},
    {')', "#.|.#|.#|.#|#.|.."},
    {'*', "...|#.#|.#.|#.#|...|..."},
    {'+', "...|.#.|###|.#.|...|..."},
    {',', "..|..|..|..|.#|#."},
    {'-', "...|...|###|...|...|..."},
    {'.', ".|.|.|.|#|."},
    {'/', "..#|..#|.#.|#..|#..|..."},
    {'0', "###|#.#|#.#|#.#|###|..."},
    {'1', ".#.|##.|.#.|.#.|###|..."},
    {'2', "##.|..#|.#.|#..|###|..."},
    {'3', "##.|..#|.#.|..#|##.|..."},
    {'4', "#.#|#.#|###|..#|..#|..."},
    {'5', "###|#..|##.|..#|##.|..."},
    {'6', ".##|#..|###|#.#|###|..."},
    {'7', "###|..#|.#.|.#.|.#.|..."},
    {'8', "###|#.#|###|#.#|###|..."},
    {'9', "###|#.#|###|..#|##.|..."},
    {':', ".|#|.|#|.|."},
    {';', "..|.#|..|.#|#.|.."},
    {'<', "..#|.#.|#..|.#.|..#|..."},
    {'=', "...|###|...|###|...|..."},
    {'>', "#..|.#.|..#|.#.|#..|..."},
    {'?', "##.|..#|.#.|...|.#.|..."},
    {'@', ".##.|#..#|#.##|#...|.##.|...."},
    {'A', ".#.|#.#|###|#.#|#.#|..."},
    {'B', "##.|#.#|##.|#.#|##.|..."},
    {'C', ".##|#..|#..|#..|.##|..."},
    {'D', "##.|#.#|#.#|#.#|##.|..."},
    {'E', "###|#..|##.|#..|###|..."},
    {'F', "###|#..|##.|#..|#..|..."},
    {'G', ".##|#..|#.#|#.#|.##|..."},
    {'H', "#.#|#.#|###|#.#|#.#|..."},
    {'I', "###|.#.|.#.|.#.|###|..."},
    {'J', "..#|..#|..#|#.#|.#.|..."},
    {'K', "#.#|#.#|##.|#.#|#.#|..."},
    {'L', "#..|#..|#..|#..|###|..."},
    {'M', "#...#|##.##|#.#.#|#...#|#...#|....."},
    {'N', "#..#|##.#|#.##|#..#|#..#|...."},
    {'O', ".#.|#.#|#.#|#.#|.#.|..."},
    {'P', "##.|#.#|##.|#..|#..|..."},
    {'Q', ".#.|#.#|#.#|#.#|.#.|..#"},
    {'R', "##.|#.#|##.|#.#|#.#|..."},
    {'S', ".##|#..|.#.|..#|##.|..."},
    {'T', "###|.#.|.#.|.#.|.#.|..."},
    {'U', "#.#|#.#|#.#|#.#|###|..."},
    {'V', "#.#|#.#|#.#|#.#|.#.|..."},
    {'W', "#...#|#...#|#.#.#|##.##|#...#|....."},
    {'X', "#.#|#.#|.#.|#.#|#.#|..."},
    {'Y', "#.#|#.#|.#.|.#.|.#.|..."},
    {'Z', "###|..#|.#.|#..|###|..."},
    {'[', "##|#.|#.|#.|##|.."},
    {'\\', "#..|#..|.#.|..#|..#|..."},
    {']', "##|.#|.#|.#|##|.."},
    {'^', ".#.|#.#|...|...|...|..."},
    {'_', "...|...|...|...|###|..."},
    {'`', "#.|.#|..|..|..|.."},
    {'a', "...|.##|#.#|#.#|.##|..."},
    {'b', "#..|##.|#.#|#.#|##.|..."},
    {'c', "...|.##|#..|#..|.##|..."},
    {'d', "..#|.##|#.#|#.#|.##|..."},
    {'e', "...|.#.|###|#..|.##|..."},
    {'f', "..#|.#.|###|.#.|.#.|..."},
    {'g', "...|.##|#.#|.##|..#|##."},
    {'h', "#..|##.|#.#|#.#|#.#|..."},
    {'i', "#|.|#|#|#|."},
    {'j', ".#|..|.#|.#|.#|#."},
    {'k', "#..|#.#|##.|#.#|#.#|..."},
    {'l', "#.|#.|#.|#.|.#|.."},
    {'m', ".....|##.#.|#.#.#|#.#.#|#.#.#|....."},
    {'n', "...|##.|#.#|#.#|#.#|..."},
    {'o', "...|.#.|#.#|#.#|.#.|..."},
    {'p', "...|##.|#.#|#.#|##.|#.."},
    {'q', "...|.##|#.#|#.#|.##|..#"},
    {'r', "...|#.#|##.|#..|#..|..."},
    {'s', "...|.##|##.|..#|##.|..."},
    {'t', ".#.|###|.#.|.#.|..#|..."},
    {'u', "...|#.#|#.#|#.#|.##|..."},
    {'v', "...|#.#|#.#|#.#|.#.|..."},
    {'w', ".....|#...#|#.#.#|#.#.#|.#.#.|....."},
    {'x', "...|#.#|.#.|.#.|#.#|..."},
    {'y', "...|#.#|#.#|.##|..#|##."},
    {'z', "...|###|..#|#..|###|..."},
    {'{', "..#|.#.|##.|.#.|..#|..."},
    {'|', "#|#|#|#|#|."},
    {'}', "#..|.#.|.##|.#.|#..|..."},
    {'~', "....|.#.#|#.#.|....|....|...."},
    {0x00B0, ".#.|#.#|.#.|...|...|..."},              // degree sign
    {0x221E, ".....|.....|##.##|#.#.#|##.##|....."},  // infinity
};

constexpr size_t kCount = std::size(kGlyphs);

// Counts the characters before the first '|', so rows must hold at least one separator. The other
// rows are taken to be as wide as the first; rows_consistent() enforces that.
constexpr int width_of(const char* rows) {
    int w = 0;
    while (rows[w] != '|') w++;
    return w;
}

// Sizes the bitmap array exactly, at one byte per pixel: the space, 2 wide, takes 2 * 6 = 12
// bytes.
constexpr size_t total_bytes() {
    size_t t = 0;
    for (const auto& gl : kGlyphs) t += static_cast<size_t>(width_of(gl.rows)) * kRows;
    return t;
}

// Parallel arrays indexed like kGlyphs; offset is where a glyph's first pixel lies in bitmap.
struct Built {
    std::array<uint8_t, total_bytes()> bitmap{};
    std::array<uint16_t, kCount> offset{};
    std::array<uint8_t, kCount> width{};
};

// Packs the glyphs back to back, row by row from the top. The space fills bytes 0 to 11, so '!'
// gets offset 12 and, being 1 wide, '"' starts at 18. Offsets are 16 bits, which limits how far
// the table can grow.
constexpr Built build() {
    Built b{};
    size_t pos = 0;
    for (size_t i = 0; i < kCount; i++) {
        const char* r = kGlyphs[i].rows;
        int w = width_of(r);
        b.offset[i] = static_cast<uint16_t>(pos);
        b.width[i] = static_cast<uint8_t>(w);
        for (int row = 0; row < kRows; row++) {
            for (int col = 0; col < w; col++) b.bitmap[pos++] = r[col] == '#' ? 255 : 0;
            // Steps over the row and its '|'. After the last row this steps over the terminating
            // zero instead and leaves r one past the end of the literal, still a valid pointer in
            // a constant expression.
            r += w + 1;
        }
    }
    return b;
}

constexpr Built kBuilt = build();

constexpr bool rows_consistent() {
    for (const auto& gl : kGlyphs) {
        int w = width_of(gl.rows);
        // rows starts at 1 because the last row ends at the terminator, not at a '|'.
        int n = 0, rows = 1;
        for (const char* p = gl.rows; *p != '\0'; p++) {
            if (*p == '|') {
                if (n != w) return false;
                n = 0;
                rows++;
            } else {
                n++;
            }
        }
        // The last row has no separator after it, so its width is checked here.
        if (n != w || rows != kRows) return false;
    }
    // Proves that the entry for c sits at c - ' ', which glyph_index() assumes for printable
    // ASCII.
    for (uint32_t c = ' '; c <= '~'; c++) {
        if (kGlyphs[c - ' '].cp != c) return false;
    }
    return true;
}
static_assert(rows_consistent(), "every glyph has six rows of its width, ASCII in order");

// Returns the index in kGlyphs, or -1 if the font lacks the character. ASCII is a subtraction: 'A'
// is 65 - 32 = 33.
int glyph_index(uint32_t cp) {
    if (cp >= ' ' && cp <= '~') return static_cast<int>(cp - ' ');
    // The entries after '~' start at index 95 and are searched one by one, so gaps between their
    // code points do no harm.
    for (size_t i = '~' - ' ' + 1; i < kCount; i++) {
        if (kGlyphs[i].cp == cp) return static_cast<int>(i);
    }
    return -1;
}

bool get_glyph_dsc(const lv_font_t*, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    int i = glyph_index(letter);
    // False tells LVGL that this font has no such glyph.
    if (i < 0) return false;
    dsc->box_w = kBuilt.width[i];
    dsc->box_h = kRows;
    // One empty column separates neighbouring glyphs: 'A' is 3 wide and advances by 4. The next
    // letter is ignored, so there is no kerning.
    dsc->adv_w = static_cast<uint16_t>(kBuilt.width[i] + 1);
    dsc->ofs_x = 0;
    // Puts the bottom of the box one row below the baseline, matching base_line = 1 in the font.
    // Glyphs without a descender carry an empty sixth row, so one offset fits them all.
    dsc->ofs_y = -1;
    dsc->gid = static_cast<uint32_t>(i);
    return true;
}

// Needs a descriptor that get_glyph_dsc() filled in successfully, since gid is used as an index
// without a check. The result points into constant data and must not be freed.
const uint8_t* get_glyph_bitmap(const lv_font_t*, const lv_font_glyph_dsc_t* dsc) {
    return &kBuilt.bitmap[kBuilt.offset[dsc->gid]];
}

}  // namespace

// dsc stays null because the callbacks read kBuilt directly and ignore their font argument.
const lv_font_t lv_font_nolt_regular_5 = {
    .get_glyph_dsc = get_glyph_dsc,
    .get_glyph_bitmap = get_glyph_bitmap,
    .line_height = kRows,
    .base_line = 1,
    .dsc = nullptr,
    .fallback = nullptr,
    .user_data = nullptr,
};
