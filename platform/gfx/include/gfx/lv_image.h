/*
 * Graphics layer: image descriptors, the image file formats, the image cache and the image and canvas
 * classes.
 *
 * Image file (".image", ".bin"), all numbers little-endian:
 *   offset 0  u8  magic 0x19 (LV_IMAGE_HEADER_MAGIC)
 *          1  u8  colour format (lv_color_format_t: L8, I1, A8, RGB888, ARGB8888)
 *          2  u16 flags (LV_IMAGE_FLAGS_PREMULTIPLIED for premultiplied ARGB8888)
 *          4  u16 width, 6 u16 height (both at least 1)
 *          8  u16 stride (bytes a row, at least the packed row)
 *         10  u16 reserved
 *         12  the pixels: for I1 the 8-byte palette first, then stride x height bytes.
 * The file is exactly that long; decoded pixels may not exceed LV_IMAGE_MAX_DECODED_SIZE. A file
 * starting with the PNG signature is decoded as PNG (8-bit RGB(A), grey, palette), whatever its name:
 * to RGB888 when opaque, else ARGB8888. Anything else, and every fault, leaves the source as none.
 *
 * Path sources are read through lv_fs_* when set, in the calling thread, and kept in a cache keyed by
 * path: objects showing the same path share one copy. Entries nobody shows are kept up to
 * LV_IMAGE_CACHE_SIZE bytes, the least recently used dropped first. Descriptors and canvases are never
 * cached.
 */
#pragma once

#include "gfx/lv_draw.h"
#include "gfx/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_IMAGE_HEADER_MAGIC 0x19
#define LV_IMAGE_FLAGS_PREMULTIPLIED LV_DRAW_BUF_FLAGS_PREMULTIPLIED

typedef struct {
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

struct lv_image_dsc_t {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
};

/* The bytes a file of the image holds after its header; 0 when the header is not valid. */
uint32_t lv_image_header_data_size(const lv_image_header_t* header);

/* ---- the cache ---- */
/* Forgets the cached copy of one path (NULL: of every path). Objects still showing it keep their
 * pixels until their source changes; the next lv_image_set_src of the path reads the file again. */
void lv_image_cache_drop(const void* src);

/* ---- image objects ---- */
typedef enum {
    LV_IMAGE_ALIGN_DEFAULT = 0, /* top-left of the content box at the natural size */
    LV_IMAGE_ALIGN_CENTER = 9,
    LV_IMAGE_ALIGN_STRETCH = 21, /* scaled to the content box, nearest neighbour */
} lv_image_align_t;

extern const lv_obj_class_t lv_image_class;

lv_obj_t* lv_image_create(lv_obj_t* parent);
/* src: a path (a string with or without a drive letter), a const lv_image_dsc_t*, or NULL for none.
 * A path that cannot be read (missing, unknown format, bad header, too large) reads back as none. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
/* Smoothing is not offered: stretching always takes the nearest source pixel. */
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);

/* ---- canvases: an image over a buffer of the caller's ---- */
extern const lv_obj_class_t lv_canvas_class;

lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* buf holds h rows of the default stride of w and cf; it must outlive the canvas's use. */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
/* A layer over the canvas's buffer; lv_canvas_finish_layer draws what was queued and invalidates. */
void lv_canvas_init_layer(lv_obj_t* obj, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* obj, lv_layer_t* layer);

/* ---- QR codes: a canvas showing a symbol ----
 * Byte mode, the smallest version that holds the data at error correction level M (L when M cannot),
 * at most LV_QRCODE_MAX_DATA bytes. The modules are drawn at the largest whole number of pixels that
 * fits in the size, centred, the rest light. The canvas holds size x size pixels of I1 (the light and
 * dark colours as its palette). */
#define LV_QRCODE_MAX_DATA 256
extern const lv_obj_class_t lv_qrcode_class;

lv_obj_t* lv_qrcode_create(lv_obj_t* parent);
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size);
void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color);
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color);
/* LV_RESULT_INVALID when the data is empty, too long, or the symbol does not fit in the size. */
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len);

#ifdef __cplusplus
}
#endif
