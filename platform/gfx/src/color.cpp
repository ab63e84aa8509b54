// Graphics layer: colours and areas.
#include "gfx_private.h"

// Builds and blends colours, gives pixel sizes of colour formats and does the rectangle arithmetic
// for drawing and invalidation. Colours are stored blue first, so the initialisers list blue,
// green, red. Areas include both corner pixels, and the size, overlap and intersection code
// depends on that.
lv_color_t lv_color_hex(uint32_t rgb) {
    return lv_color_t{static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
                      static_cast<uint8_t>((rgb >> 16) & 0xFF)};
}

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) { return lv_color_t{b, g, r}; }

lv_color_t lv_color_white(void) { return lv_color_make(0xFF, 0xFF, 0xFF); }

lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }

// mix is the share of c1: 255 gives c1 exactly and 0 gives c2. Adding 127 rounds to the nearest
// step: 200 and 100 at mix 128 give (25600 + 12700 + 127) / 255 = 150.
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    auto ch = [mix](uint32_t a, uint32_t b) {
        return static_cast<uint8_t>((a * mix + b * (255u - mix) + 127u) / 255u);
    };
    return lv_color_t{ch(c1.blue, c2.blue), ch(c1.green, c2.green), ch(c1.red, c2.red)};
}

// level is the share of black, so 0 leaves the colour as it is and 255 gives black.
lv_color_t lv_color_darken(lv_color_t color, lv_opa_t level) { return lv_color_mix(lv_color_black(), color, level); }

bool lv_color_eq(lv_color_t c1, lv_color_t c2) {
    return c1.red == c2.red && c1.green == c2.green && c1.blue == c2.blue;
}

uint32_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_I1: return 1;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8: return 8;
        case LV_COLOR_FORMAT_RGB888: return 24;
        case LV_COLOR_FORMAT_ARGB8888: return 32;
        default: return 0;
    }
}

// Whole bytes only: RGB888 gives 3, while I1 gives 0 because a pixel is smaller than a byte.
uint32_t lv_color_format_get_size(lv_color_format_t cf) { return lv_color_format_get_bpp(cf) / 8; }

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2) { *area = lv_area_t{x1, y1, x2, y2}; }

int32_t lv_area_get_width(const lv_area_t* area) { return area->x2 - area->x1 + 1; }

int32_t lv_area_get_height(const lv_area_t* area) { return area->y2 - area->y1 + 1; }

namespace gfx {

// Returns false when nothing is shared, but out is written even then and holds an inverted area.
bool area_intersect(lv_area_t* out, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
                a->y2 < b->y2 ? a->y2 : b->y2};
    *out = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

bool area_is_in(const lv_area_t* inner, const lv_area_t* outer) {
    return inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 && inner->y2 <= outer->y2;
}

// Areas that merely touch do not overlap: 0..9 and 10..19 share no pixel.
bool area_is_on(const lv_area_t* a, const lv_area_t* b) {
    return a->x1 <= b->x2 && a->x2 >= b->x1 && a->y1 <= b->y2 && a->y2 >= b->y1;
}

// Yields the bounding box, which may cover pixels that belong to neither area.
void area_join(lv_area_t* out, const lv_area_t* a, const lv_area_t* b) {
    lv_area_t r{a->x1 < b->x1 ? a->x1 : b->x1, a->y1 < b->y1 ? a->y1 : b->y1, a->x2 > b->x2 ? a->x2 : b->x2,
                a->y2 > b->y2 ? a->y2 : b->y2};
    *out = r;
}

void area_move(lv_area_t* a, int32_t dx, int32_t dy) {
    a->x1 += dx;
    a->x2 += dx;
    a->y1 += dy;
    a->y2 += dy;
}

}  // namespace gfx
