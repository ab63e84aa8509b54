/*
 * Graphics layer: basic types shared by every part of the layer (results, coordinates, areas, colours,
 * opacity, gradients), memory, logging and assertions.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gfx/lv_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_RESULT_INVALID = 0, /* the object was deleted or the call failed */
    LV_RESULT_OK = 1,
} lv_result_t;

/* ---- memory: everything the layer allocates goes through these, onto the firmware heap ---- */
void* lv_malloc(size_t size); /* zero-filled */
void* lv_calloc(size_t count, size_t size);
void* lv_realloc(void* data, size_t new_size);
void lv_free(void* data);
char* lv_strdup(const char* text);
/* How many allocations (malloc, calloc, realloc, strdup) the layer has made: for measurements. */
uint32_t lv_mem_get_alloc_count(void);

/* ---- logging ---- */
typedef enum {
    LV_LOG_LEVEL_TRACE = 0,
    LV_LOG_LEVEL_INFO = 1,
    LV_LOG_LEVEL_WARN = 2,
    LV_LOG_LEVEL_ERROR = 3,
    LV_LOG_LEVEL_USER = 4,
} lv_log_level_t;

/* Every line handed to the print callback ends in a newline. */
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __func__, __VA_ARGS__)

/* ---- assertions: a failed one logs and ends in lv_assert_handler (never returns) ---- */
#define LV_ASSERT_MSG(expr, msg)                                         \
    do {                                                                 \
        if (!(expr)) {                                                   \
            LV_LOG_ERROR("Asserted at expression: %s (%s)", #expr, msg); \
            lv_assert_handler(LV_ASSERT_MESSAGE);                        \
        }                                                                \
    } while (0)
#define LV_ASSERT(expr) LV_ASSERT_MSG(expr, "")
#define LV_ASSERT_NULL(p) LV_ASSERT_MSG((p) != NULL, "NULL pointer")
#define LV_ASSERT_MALLOC(p) LV_ASSERT_MSG((p) != NULL, "Out of memory")

/* Supplied by the firmware: ends in the crash routine with the message. */
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void lv_assert_handler(const char* message);

/* ---- coordinates ---- */
/* Sizes may be plain pixels, a percentage of the parent's content (LV_PCT) or LV_SIZE_CONTENT. */
#define LV_COORD_TYPE_SPEC (1 << 29)
#define LV_COORD_IS_SPEC(c) ((((uint32_t)(c)) & 0xE0000000u) == (uint32_t)LV_COORD_TYPE_SPEC)
#define LV_PCT_OFFSET 1000
#define LV_PCT(x) ((int32_t)(LV_COORD_TYPE_SPEC | (int32_t)((x) + LV_PCT_OFFSET)))
#define LV_COORD_IS_PCT(c) (LV_COORD_IS_SPEC(c) && ((c) & ~LV_COORD_TYPE_SPEC) <= 2 * LV_PCT_OFFSET)
#define LV_COORD_GET_PCT(c) ((int32_t)((c) & ~LV_COORD_TYPE_SPEC) - LV_PCT_OFFSET)
#define LV_SIZE_CONTENT ((int32_t)(LV_COORD_TYPE_SPEC | (2 * LV_PCT_OFFSET + 1)))
#define LV_COORD_MAX ((int32_t)(LV_COORD_TYPE_SPEC - 1))
static inline int32_t lv_pct(int32_t x) { return LV_PCT(x); }

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

/* Inclusive corners. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);

/* ---- colour ---- */
typedef uint8_t lv_opa_t;
enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};

/* Byte order of an RGB888 pixel. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

lv_color_t lv_color_hex(uint32_t rgb);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
/* level 0 keeps the colour, 255 gives black. */
lv_color_t lv_color_darken(lv_color_t color, lv_opa_t level);
/* mix 255 gives c1, 0 gives c2. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
/* The grey level an L8 display shows for the colour (ITU-R BT.601 weights, scaled to 256); inline, as
 * every pixel drawn on the back display goes through it. */
static inline uint8_t lv_color_luminance(lv_color_t c) {
    return (uint8_t)((c.red * 77u + c.green * 150u + c.blue * 29u + 128u) >> 8);
}
bool lv_color_eq(lv_color_t c1, lv_color_t c2);

/*
 * Pixel formats (bytes in memory order):
 * - L8 0x06: one grey level; RGB888 0x0F: blue, green, red; ARGB8888 0x10: blue, green, red, alpha
 *   (straight alpha, or premultiplied with the draw buffer's / image's PREMULTIPLIED flag);
 * - I1 0x07: a palette of two entries (blue, green, red, alpha) before the pixels, then one bit a
 *   pixel, the leftmost in the highest bit, rows padded to whole bytes; a set bit takes entry 1;
 * - A8 0x0E: one alpha byte, drawn in the image's recolour colour (or the text colour).
 */
typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
} lv_color_format_t;

/* Bytes a pixel; 0 for I1 (less than a byte). */
uint32_t lv_color_format_get_size(lv_color_format_t cf);
/* Bits a pixel; 0 for an unknown format. */
uint32_t lv_color_format_get_bpp(lv_color_format_t cf);

/* ---- gradients: two stops along one axis ---- */
typedef enum {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

#define LV_GRADIENT_MAX_STOPS 2

typedef struct {
    lv_color_t color;
    lv_opa_t opa;
    uint8_t frac; /* 0 at the start of the area, 255 at its end */
} lv_gradient_stop_t;

typedef struct {
    lv_gradient_stop_t stops[LV_GRADIENT_MAX_STOPS];
    uint8_t stops_count;
    lv_grad_dir_t dir;
} lv_grad_dsc_t;

/* ---- blending ---- */
typedef enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
    LV_BLEND_MODE_MULTIPLY = 3,
    LV_BLEND_MODE_DIFFERENCE = 4,
} lv_blend_mode_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT = 1,
    LV_TEXT_ALIGN_CENTER = 2,
    LV_TEXT_ALIGN_RIGHT = 3,
} lv_text_align_t;

typedef enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
} lv_border_side_t;

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT = 1,
    LV_ALIGN_TOP_MID = 2,
    LV_ALIGN_TOP_RIGHT = 3,
    LV_ALIGN_BOTTOM_LEFT = 4,
    LV_ALIGN_BOTTOM_MID = 5,
    LV_ALIGN_BOTTOM_RIGHT = 6,
    LV_ALIGN_LEFT_MID = 7,
    LV_ALIGN_RIGHT_MID = 8,
    LV_ALIGN_CENTER = 9,
    /* Outside the base object (only for lv_obj_align_to). */
    LV_ALIGN_OUT_TOP_MID = 11,
    LV_ALIGN_OUT_BOTTOM_MID = 14,
    LV_ALIGN_OUT_LEFT_MID = 17,
    LV_ALIGN_OUT_RIGHT_MID = 20,
} lv_align_t;

typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = 0x01,
    LV_DIR_RIGHT = 0x02,
    LV_DIR_TOP = 0x04,
    LV_DIR_BOTTOM = 0x08,
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

typedef struct lv_obj_t lv_obj_t;
typedef struct lv_obj_class_t lv_obj_class_t;
typedef struct lv_display_t lv_display_t;
typedef struct lv_font_t lv_font_t;
typedef struct lv_theme_t lv_theme_t;
typedef struct lv_group_t lv_group_t;
typedef struct lv_timer_t lv_timer_t;
typedef struct lv_anim_t lv_anim_t;
typedef struct lv_event_t lv_event_t;
typedef struct lv_layer_t lv_layer_t;
typedef struct lv_draw_buf_t lv_draw_buf_t;

#ifdef __cplusplus
}
#endif
