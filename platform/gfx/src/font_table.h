// Graphics layer: fonts compiled in as tables (the built-in font, written by tools/fontgen).
#pragma once

#include "gfx/lv_draw.h"

namespace gfx {

struct TableGlyph {
    uint32_t cp;
    uint16_t adv_w;
    uint8_t box_w, box_h;
    int8_t ofs_x, ofs_y;
    uint32_t offset;  // of its 8-bit coverage map in the bitmap
};

struct TableFont {
    const TableGlyph* glyphs;  // sorted by code point
    uint32_t count;
    const uint8_t* bitmap;
};

bool table_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
const uint8_t* table_font_get_glyph_bitmap(const lv_font_t* font, const lv_font_glyph_dsc_t* dsc);

}  // namespace gfx
