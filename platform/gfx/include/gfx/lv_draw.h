/*
 * Graphics layer: draw buffers, layers, fonts, text and the drawing calls of the software renderer.
 *
 * - A layer is a target (a draw buffer, or the display's frame buffer during a refresh) with a clip
 *   area. Drawing calls queue tasks on the layer; the renderer's worker thread executes them in order.
 *   During a refresh the layer is finished by the refresh; for a layer of one's own (a canvas), call
 *   lv_draw_layer_finish, which waits until every queued task is done.
 * - Targets: RGB888 and L8 (the displays), ARGB8888 (temporary layers and images).
 * - Text: UTF-8; a glyph missing from a font is taken from its fallback fonts, and drawn as an empty
 *   box when none has it. Lines break at '\n' and, with a width limit, before the word that does not
 *   fit (inside a word when the word alone is too wide).
 */
#pragma once

#include "gfx/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- draw buffers ---- */
#define LV_DRAW_BUF_FLAGS_PREMULTIPLIED (1u << 0)
/* A stride of 0 asks for the default of the width (rows packed). */
#define LV_STRIDE_AUTO 0u

struct lv_draw_buf_t {
    uint32_t w;
    uint32_t h;
    lv_color_format_t cf;
    uint32_t stride; /* bytes a row */
    uint32_t flags;
    uint32_t data_size;
    uint8_t* data;
    uint8_t* unaligned_data; /* what was allocated, NULL when the data is the caller's */
};

/* stride 0: the default for the width. */
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, uint32_t flag);
void lv_draw_buf_clear_flag(lv_draw_buf_t* draw_buf, uint32_t flag);
/* The default stride: rows are packed (width x bits a pixel, rounded up to whole bytes). */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);
/* Wraps caller-owned memory. */
void lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride,
                      void* data, uint32_t data_size);

/* ---- layers ---- */
typedef struct lv_draw_task_t lv_draw_task_t;

struct lv_layer_t {
    lv_draw_buf_t* draw_buf;
    lv_area_t buf_area;  /* the screen area the buffer covers */
    lv_area_t clip_area; /* drawing is limited to it */
    lv_color_format_t color_format;
    lv_layer_t* parent;
    lv_draw_task_t* task_head;
    lv_draw_task_t* task_tail;
    void* temp_layers; /* temporary child layers, given back once the tasks are done */
    bool in_arena;     /* tasks come from the refresh's arena (set by the refresh) */
};

/* A layer over a whole buffer, placed at (0, 0). */
void lv_layer_init(lv_layer_t* layer, lv_draw_buf_t* draw_buf);
/* Executes every queued task and waits for it. */
void lv_draw_layer_finish(lv_layer_t* layer);

/* ---- rectangles ---- */
typedef struct {
    lv_opa_t opa; /* of the whole rectangle */
    lv_blend_mode_t blend_mode;
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_grad_dsc_t bg_grad; /* used when its direction is not NONE */
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
} lv_draw_rect_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);

/* ---- fonts ---- */
typedef struct {
    const lv_font_t* resolved_font; /* the font (or fallback) that has the glyph */
    uint16_t adv_w;                 /* advance in pixels */
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y; /* bottom of the box above the baseline */
    uint32_t gid;
} lv_font_glyph_dsc_t;

struct lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
    /* An 8-bit coverage map of box_w x box_h, rows of box_w bytes. */
    const uint8_t* (*get_glyph_bitmap)(const lv_font_t* font, const lv_font_glyph_dsc_t* dsc);
    int32_t line_height;
    int32_t base_line; /* from the bottom of the line */
    const void* dsc;
    const lv_font_t* fallback;
    void* user_data;
};

extern const lv_font_t lv_font_nolt_regular_5;
#define LV_FONT_DEFAULT (&lv_font_nolt_regular_5)

/* Looks the glyph up in the font and its fallbacks; false when none has it. */
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);

/* ---- text ---- */
/* Decodes one UTF-8 character at *i and moves *i past it; a broken sequence gives its first byte. */
uint32_t lv_text_encoded_next(const char* text, uint32_t* i);
/* Width of a text of one line (no breaking). */
int32_t lv_text_get_width(const char* text, uint32_t length, const lv_font_t* font, int32_t letter_space);
/* Size of a text laid out in max_width (LV_COORD_MAX: no limit). */
void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                      int32_t line_space, int32_t max_width);

/* Text flags. */
typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_RECOLOR = 0x01, /* "#RRGGBB " starts a span in that colour, the next '#' ends it */
    LV_TEXT_FLAG_EXPAND = 0x02,  /* no wrapping: lines end only at '\n' */
} lv_text_flag_t;

/* As lv_text_get_size, with text flags (recolour markup is not measured). */
void lv_text_get_size_ex(lv_point_t* size_res, const char* text, const lv_font_t* font, int32_t letter_space,
                         int32_t line_space, int32_t max_width, uint32_t flags);

typedef struct {
    const char* text;
    const lv_font_t* font;
    lv_color_t color;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    int32_t line_space;
    int32_t letter_space;
    lv_text_align_t align;
    uint32_t flag; /* lv_text_flag_t */
    int32_t ofs_x; /* the text is moved by this inside coords (scrolling labels) */
    int32_t ofs_y;
} lv_draw_label_dsc_t;

void lv_draw_label_dsc_init(lv_draw_label_dsc_t* dsc);
/* Lays the text out in the width of coords from their top; the text is copied. */
void lv_draw_label(lv_layer_t* layer, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords);

/* ---- images ---- */
typedef struct lv_image_dsc_t lv_image_dsc_t;

typedef struct {
    const lv_image_dsc_t* src;
    lv_opa_t opa;
    lv_color_t recolor; /* also the colour of A8 pixels */
    lv_opa_t recolor_opa;
    lv_blend_mode_t blend_mode;
} lv_draw_image_dsc_t;

void lv_draw_image_dsc_init(lv_draw_image_dsc_t* dsc);
/* Draws the image over coords: when coords differ from the image's size, each target pixel takes the
 * nearest source pixel (stretch). The pixels must stay valid until the layer is finished. */
void lv_draw_image(lv_layer_t* layer, const lv_draw_image_dsc_t* dsc, const lv_area_t* coords);

#ifdef __cplusplus
}
#endif
