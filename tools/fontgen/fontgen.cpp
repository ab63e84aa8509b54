// Font generator (host tool, run by the build): writes the firmware's eight fonts in the graphics layer's
// binary font format (see platform/gfx/include/gfx/lv_binfont.h) and the C++ table of the built-in font.
//
//   fontgen <x11 font folder> <built-in table> <font output folder> <table output .cpp>
//
// Sources: the built-in 5-pixel table (text), the misc-fixed and Helvetica bitmap strikes of the X11
// font packages read through freetype, and a small hand-drawn supplement below for glyphs a strike
// lacks. A required glyph that is still missing fails the build.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Glyph {
    uint32_t cp = 0;
    int adv = 0, w = 0, h = 0, ofs_x = 0, ofs_y = 0;  // ofs_y: bottom of the box above the baseline
    std::vector<uint8_t> px;                          // w x h, 0 or 1
};

struct Font {
    std::string name;
    std::string source;  // what the notice file says
    int line_height = 0, base_line = 0;
    std::map<uint32_t, Glyph> glyphs;
};

struct FontSource {
    const char* name;
    const char* file;  // under the X11 font folder; nullptr: the built-in table
    bool embolden;     // one-pixel horizontal smear
    const char* note;
};

const FontSource kSources[] = {
    {"nolt_regular_5", nullptr, false, "hand-drawn 5-pixel table of this repository"},
    {"nolt_regular_7", "misc/5x7.pcf.gz", false, "misc-fixed 5x7 (xfonts-base)"},
    {"nolt_regular_9", "misc/6x9.pcf.gz", false, "misc-fixed 6x9 (xfonts-base)"},
    {"nolt_regular_14", "misc/7x14.pcf.gz", false, "misc-fixed 7x14 (xfonts-base)"},
    {"nolt_bold_7", "misc/5x7.pcf.gz", true,
     "misc-fixed 5x7 (xfonts-base), emboldened by a one-pixel smear; digits and colon hand-drawn bold"},
    {"nolt_bold_10", "75dpi/helvB10.pcf.gz", false, "Adobe Helvetica Bold 10 pixels, 75 dpi (xfonts-75dpi)"},
    {"nolt_condensed_7", "misc/4x6.pcf.gz", false, "misc-fixed 4x6 (xfonts-base)"},
    {"nolt_superscript_7", "misc/4x6.pcf.gz", false, "misc-fixed 4x6 (xfonts-base)"},
};

// Glyphs every font must have: printable ASCII and the infinity sign. The degree sign is taken when
// the source has it.
std::vector<uint32_t> required() {
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x20; c <= 0x7E; c++) cps.push_back(c);
    cps.push_back(0x221E);
    return cps;
}
const uint32_t kOptional[] = {0x00B0};

// Hand-drawn glyphs: for what a strike lacks, or (replace) in place of what the smear would fill. Font,
// code point, offset of the box bottom above the baseline, rows ('#' lit) separated by '|', replace.
struct Supplement {
    const char* font;
    uint32_t cp;
    int ofs_y;
    const char* rows;
    bool replace;
};
const Supplement kSupplement[] = {
    {"nolt_bold_10", 0x221E, 1, ".##..##.|#..##..#|#..##..#|.##..##.", false},
    // The clock's figures: two-pixel strokes around open one-pixel counters (the smear of the 5x7
    // strike's three-pixel digits fills them), and a bold colon.
    {"nolt_bold_7", '0', -1, ".###.|##.##|##.##|##.##|##.##|.###.|.....", true},
    {"nolt_bold_7", '1', -1, "..##.|.###.|..##.|..##.|..##.|.####|.....", true},
    {"nolt_bold_7", '2', -1, ".###.|##.##|...##|.###.|##...|#####|.....", true},
    {"nolt_bold_7", '3', -1, "####.|...##|.###.|...##|...##|####.|.....", true},
    {"nolt_bold_7", '4', -1, "##.##|##.##|##.##|#####|...##|...##|.....", true},
    {"nolt_bold_7", '5', -1, "#####|##...|####.|...##|##.##|.###.|.....", true},
    {"nolt_bold_7", '6', -1, ".###.|##...|####.|##.##|##.##|.###.|.....", true},
    {"nolt_bold_7", '7', -1, "#####|...##|..##.|.##..|.##..|.##..|.....", true},
    {"nolt_bold_7", '8', -1, ".###.|##.##|.###.|##.##|##.##|.###.|.....", true},
    {"nolt_bold_7", '9', -1, ".###.|##.##|##.##|.####|...##|.###.|.....", true},
    {"nolt_bold_7", ':', -1, "..|##|##|..|##|##|..", true},
};

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "fontgen: %s\n", what.c_str());
    exit(1);
}

Glyph glyph_from_rows(uint32_t cp, const std::string& rows, int ofs_y) {
    Glyph g;
    g.cp = cp;
    std::stringstream ss(rows);
    std::string row;
    while (std::getline(ss, row, '|')) {
        if (g.h == 0) g.w = static_cast<int>(row.size());
        if (static_cast<int>(row.size()) != g.w) fail("rows of unequal width in glyph U+" + std::to_string(cp));
        for (char c : row) g.px.push_back(c == '#' ? 1 : 0);
        g.h++;
    }
    g.adv = g.w + 1;
    g.ofs_y = ofs_y;
    return g;
}

Font load_table(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    Font f;
    // Two blank rows above the capitals: the themes' negative margins and line spaces take them back.
    f.line_height = 8;
    f.base_line = 1;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("U+", 0) != 0) fail("bad line in " + path + ": " + line);
        size_t sp = line.find(' ');
        uint32_t cp = static_cast<uint32_t>(std::stoul(line.substr(2, sp - 2), nullptr, 16));
        Glyph g = glyph_from_rows(cp, line.substr(sp + 1), -1);
        if (g.h != 6) fail("the 5-pixel table needs six rows a glyph");
        f.glyphs[cp] = g;
    }
    return f;
}

Font load_strike(FT_Library lib, const std::string& path, bool embolden) {
    FT_Face face;
    if (FT_New_Face(lib, path.c_str(), 0, &face) != 0) fail("freetype cannot open " + path);
    if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0) fail(path + " has no bitmap strike");
    Font f;
    int asc = static_cast<int>(face->size->metrics.ascender >> 6);
    int desc = static_cast<int>(-(face->size->metrics.descender >> 6));
    f.line_height = asc + desc;
    f.base_line = desc;
    std::vector<uint32_t> cps = required();
    for (uint32_t c : kOptional) cps.push_back(c);
    for (uint32_t cp : cps) {
        if (FT_Get_Char_Index(face, cp) == 0) continue;
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) continue;
        FT_GlyphSlot s = face->glyph;
        const FT_Bitmap& b = s->bitmap;
        Glyph g;
        g.cp = cp;
        g.w = static_cast<int>(b.width);
        g.h = static_cast<int>(b.rows);
        g.adv = static_cast<int>(s->advance.x >> 6);
        g.ofs_x = s->bitmap_left;
        g.ofs_y = s->bitmap_top - g.h;
        for (int y = 0; y < g.h; y++) {
            for (int x = 0; x < g.w; x++) {
                const uint8_t* row = b.buffer + y * b.pitch;
                g.px.push_back(b.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x] > 127);
            }
        }
        if (embolden && g.w > 0) {
            Glyph e = g;
            e.w = g.w + 1;
            e.adv = g.adv + 1;
            e.px.assign(static_cast<size_t>(e.w * e.h), 0);
            for (int y = 0; y < g.h; y++) {
                for (int x = 0; x < e.w; x++) {
                    uint8_t here = x < g.w ? g.px[y * g.w + x] : 0;
                    uint8_t left = x > 0 ? g.px[y * g.w + x - 1] : 0;
                    e.px[y * e.w + x] = here | left;
                }
            }
            g = e;
        }
        f.glyphs[cp] = g;
    }
    FT_Done_Face(face);
    return f;
}

void put16(std::vector<uint8_t>* o, uint32_t v) {
    o->push_back(static_cast<uint8_t>(v));
    o->push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>* o, uint32_t v) {
    put16(o, v & 0xFFFF);
    put16(o, v >> 16);
}

// 1 bit a pixel, leftmost in the highest bit, rows padded to whole bytes.
std::vector<uint8_t> pack(const Glyph& g) {
    std::vector<uint8_t> out;
    int row_bytes = (g.w + 7) / 8;
    for (int y = 0; y < g.h; y++) {
        for (int i = 0; i < row_bytes; i++) {
            uint8_t v = 0;
            for (int k = 0; k < 8; k++) {
                int x = i * 8 + k;
                if (x < g.w && g.px[y * g.w + x]) v |= static_cast<uint8_t>(0x80 >> k);
            }
            out.push_back(v);
        }
    }
    return out;
}

void write_font(const Font& f, const std::string& path) {
    std::vector<uint8_t> out = {'K', 'F', 'N', 'T', 1, 1};
    put16(&out, static_cast<uint32_t>(f.line_height));
    put16(&out, static_cast<uint32_t>(f.base_line));
    put16(&out, static_cast<uint32_t>(f.glyphs.size()));
    put32(&out, 0);  // no fallback glyph: missing ones go to the fallback fonts, then the box
    std::vector<uint8_t> bitmaps;
    for (const auto& [cp, g] : f.glyphs) {
        put32(&out, cp);
        put16(&out, static_cast<uint32_t>(g.adv));
        out.push_back(static_cast<uint8_t>(g.w));
        out.push_back(static_cast<uint8_t>(g.h));
        out.push_back(static_cast<uint8_t>(static_cast<int8_t>(g.ofs_x)));
        out.push_back(static_cast<uint8_t>(static_cast<int8_t>(g.ofs_y)));
        put16(&out, 0);
        put32(&out, static_cast<uint32_t>(bitmaps.size()));
        std::vector<uint8_t> p = pack(g);
        bitmaps.insert(bitmaps.end(), p.begin(), p.end());
    }
    out.insert(out.end(), bitmaps.begin(), bitmaps.end());
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) fail("cannot write " + path);
}

// The built-in font as a table the renderer reads directly (8-bit coverage).
void write_table(const Font& f, const std::string& path) {
    std::ostringstream s;
    s << "// Generated by tools/fontgen from tools/fontgen/nolt_regular_5.txt: do not edit.\n"
         "#include \"font_table.h\"\n\nnamespace {\n\nconst uint8_t kBitmap[] = {\n";
    size_t pos = 0;
    std::ostringstream glyphs;
    for (const auto& [cp, g] : f.glyphs) {
        glyphs << "    {0x" << std::hex << cp << std::dec << ", " << g.adv << ", " << g.w << ", " << g.h << ", "
               << g.ofs_x << ", " << g.ofs_y << ", " << pos << "},\n";
        s << "   ";
        for (uint8_t v : g.px) s << (v ? " 255," : " 0,");
        s << "\n";
        pos += g.px.size();
    }
    s << "};\n\nconst gfx::TableGlyph kGlyphs[] = {\n"
      << glyphs.str() << "};\n\n"
      << "const gfx::TableFont kFont = {kGlyphs, sizeof(kGlyphs) / sizeof(kGlyphs[0]), kBitmap};\n\n"
      << "}  // namespace\n\n"
      << "const lv_font_t lv_font_nolt_regular_5 = {\n"
      << "    .get_glyph_dsc = gfx::table_font_get_glyph_dsc,\n"
      << "    .get_glyph_bitmap = gfx::table_font_get_glyph_bitmap,\n"
      << "    .line_height = " << f.line_height << ",\n    .base_line = " << f.base_line << ",\n"
      << "    .dsc = &kFont,\n    .fallback = nullptr,\n    .user_data = nullptr,\n};\n";
    std::ofstream o(path);
    o << s.str();
    if (!o) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: fontgen <x11 font folder> <built-in table> <font output folder> <table .cpp>");
    std::string x11 = argv[1], table = argv[2], out_dir = argv[3], table_out = argv[4];
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) fail("freetype does not start");
    std::ostringstream notice;
    notice << "Fonts of this folder and where their glyphs come from.\n\n";
    for (const FontSource& src : kSources) {
        Font f = src.file == nullptr ? load_table(table) : load_strike(lib, x11 + "/" + src.file, src.embolden);
        f.name = src.name;
        std::vector<std::string> supplemented;
        for (const Supplement& s : kSupplement) {
            if (f.name != s.font || (f.glyphs.count(s.cp) != 0 && !s.replace)) continue;
            f.glyphs[s.cp] = glyph_from_rows(s.cp, s.rows, s.ofs_y);
            char buf[16];
            snprintf(buf, sizeof(buf), "U+%04X", s.cp);
            supplemented.push_back(buf);
        }
        for (uint32_t cp : required()) {
            if (f.glyphs.count(cp) == 0) {
                char buf[64];
                snprintf(buf, sizeof(buf), "%s lacks the required glyph U+%04X", src.name, cp);
                fail(buf);
            }
        }
        write_font(f, out_dir + "/" + src.name + ".font");
        if (src.file == nullptr) write_table(f, table_out);
        notice << src.name << ".font: " << src.note;
        for (const std::string& s : supplemented) notice << "; " << s << " hand-drawn";
        notice << "\n";
    }
    FT_Done_FreeType(lib);
    notice << "\nLicences:\n"
              "- The misc-fixed fonts (xfonts-base) are in the public domain.\n"
              "- The Adobe Helvetica bitmap fonts (xfonts-75dpi) are distributed under the permissive X-style\n"
              "  licence of Adobe Systems and Digital Equipment Corporation: permission to use, copy, modify\n"
              "  and distribute them for any purpose and without fee, with the copyright notice and this\n"
              "  permission notice kept in the supporting documentation.\n"
              "- The 5-pixel table and the hand-drawn glyphs are this project's own.\n";
    // The packages' own copyright files, as installed.
    for (const char* pkg : {"xfonts-base", "xfonts-75dpi"}) {
        std::ifstream c(std::string("/usr/share/doc/") + pkg + "/copyright");
        if (c) notice << "\n---- " << pkg << " ----\n" << c.rdbuf();
    }
    std::ofstream o(out_dir + "/NOTICE");
    o << notice.str();
    return o ? 0 : 1;
}
