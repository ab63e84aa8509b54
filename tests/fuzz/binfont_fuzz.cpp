// Font files come from the memory card: the loader checks them; a font it accepts must give glyphs
// whose bitmaps lie inside the file for every code point.
#include <initializer_list>

#include "gfx_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_file::serve(data, size);
    lv_font_t* font = lv_binfont_create("/f");
    fuzz_file::check_closed();
    if (font == nullptr) return 0;
    for (uint32_t cp : {0x20u, 0x41u, 0x221Eu, 0x10FFFFu}) {
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(font, &g, cp, 0)) continue;
        const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
        volatile uint32_t sum = 0;
        for (uint32_t i = 0; i < static_cast<uint32_t>(g.box_w) * g.box_h; i++) sum = sum + bmp[i];
    }
    lv_binfont_destroy(font);
    return 0;
}
