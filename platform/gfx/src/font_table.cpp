// Graphics layer: glyph look-up in compiled-in font tables.
#include "font_table.h"

namespace gfx {

// Looks up glyphs by binary search in the table behind font->dsc, which must be sorted by code
// point. The search ends at the first entry not below the letter, or at count if there is none, so
// an empty table simply fails.
bool table_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    auto* t = static_cast<const TableFont*>(font->dsc);
    uint32_t lo = 0, hi = t->count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (t->glyphs[mid].cp < letter) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == t->count || t->glyphs[lo].cp != letter) return false;
    const TableGlyph& g = t->glyphs[lo];
    dsc->adv_w = g.adv_w;
    dsc->box_w = g.box_w;
    dsc->box_h = g.box_h;
    dsc->ofs_x = g.ofs_x;
    dsc->ofs_y = g.ofs_y;
    dsc->gid = lo;
    return true;
}

// Relies on the gid stored by a successful look-up in the same font.
const uint8_t* table_font_get_glyph_bitmap(const lv_font_t* font, const lv_font_glyph_dsc_t* dsc) {
    auto* t = static_cast<const TableFont*>(font->dsc);
    return t->bitmap + t->glyphs[dsc->gid].offset;
}

}  // namespace gfx
