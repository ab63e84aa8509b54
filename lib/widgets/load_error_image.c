#include "widgets_i.h"

/* A white frame with a cross on black, RGB888 (blue, green, red). */
#define K 0x00, 0x00, 0x00,
#define W 0xFF, 0xFF, 0xFF,

// clang-format off
static const uint8_t load_error_pixels[9 * 9 * 3] = {
    W W W W W W W W W
    W W K K K K K W W
    W K W K K K W K W
    W K K W K W K K W
    W K K K W K K K W
    W K K W K W K K W
    W K W K K K W K W
    W W K K K K K W W
    W W W W W W W W W
};
// clang-format on

const lv_image_dsc_t I_load_error_9x9 = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_RGB888, .w = 9, .h = 9, .stride = 27},
    .data_size = sizeof(load_error_pixels),
    .data = load_error_pixels,
};
