/*
 * Graphics layer: the label class (text in the content box).
 *
 * Long modes:
 * - WRAP: lines break at spaces (inside a word when it alone is too wide) in the content width; the
 *   height follows the text.
 * - DOT: as WRAP; when the lines do not fit in the content height, the last line that fits is cut so
 *   that it plus "..." fits in the width.
 * - SCROLL: one line per "\n"-line. When wider than the content box, the text moves from offset 0 to
 *   (text - box) and back, each way taking the anim_duration style (ms, linear), holding
 *   LV_LABEL_SCROLL_HOLD ms at both ends.
 * - SCROLL_CIRCULAR: one line; when too wide, drawn twice with a gap of three space widths, the offset
 *   running from 0 to (text width + gap) in anim_duration ms, linearly, over and over: the text moves
 *   (width + gap) pixels in anim_duration ms.
 * - CLIP: one line per "\n"-line, cut at the content box.
 * Scrolling restarts only when the text, the mode, the duration or the size changes; a text or size
 * change starts again at offset 0.
 *
 * Recolour: "#RRGGBB " (six hex digits and one blank) starts a span in that colour, the next '#' ends
 * it; the markup is neither drawn nor measured. Outside a span "##" draws one '#' (so a text from
 * outside can be shown as it is); any other '#' is drawn.
 * Self size: the text at the content width when the width is fixed or set by a layout, on one line per
 * "\n"-line when the width follows the content. An empty text is one line high.
 */
#pragma once

#include "gfx/lv_draw.h"
#include "gfx/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_LABEL_LONG_WRAP = 0,
    LV_LABEL_LONG_DOT = 1,
    LV_LABEL_LONG_SCROLL = 2,
    LV_LABEL_LONG_SCROLL_CIRCULAR = 3,
    LV_LABEL_LONG_CLIP = 4,
} lv_label_long_mode_t;

#define LV_LABEL_DOT_TEXT "..."
#define LV_LABEL_SCROLL_HOLD 500
#define LV_LABEL_CIRCULAR_GAP_SPACES 3

extern const lv_obj_class_t lv_label_class;

lv_obj_t* lv_label_create(lv_obj_t* parent);
/* Copies the text; NULL redraws the present text. */
void lv_label_set_text(lv_obj_t* obj, const char* text);
/* Keeps the pointer: the text must outlive the label or the next set_text. */
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
/* The scroll offset in pixels of the SCROLL and SCROLL_CIRCULAR modes (0 when still). */
int32_t lv_label_get_scroll_offset(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif
