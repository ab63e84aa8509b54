/*
 * Display mirror: the front display's frame, shown twice as large (144 x 32), live, without a copy;
 * on the grey back display in grey. It redraws on every second front refresh. Mirror card: a white
 * card around such a mirror with a header (indicators and a text) and a footer of two texts. Under
 * the GUI lock; every function crashes on a NULL instance.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DisplayMirror DisplayMirror;
typedef struct MirrorCard MirrorCard;

extern const lv_obj_class_t display_mirror_lvgl_class;
extern const lv_obj_class_t mirror_card_lvgl_class;

DisplayMirror* display_mirror_alloc(Widget* parent);
void display_mirror_free(DisplayMirror* mirror);
Widget* display_mirror_get_base(DisplayMirror* mirror);

MirrorCard* mirror_card_alloc(Widget* parent);
void mirror_card_free(MirrorCard* card);
Widget* mirror_card_get_base(MirrorCard* card);
/* Hidden parts keep their room: only their opacities change. */
void mirror_card_set_show_header(MirrorCard* card, bool show);
void mirror_card_set_header_text(MirrorCard* card, const char* text);
void mirror_card_set_show_footer(MirrorCard* card, bool show);
void mirror_card_set_footer_primary_text(MirrorCard* card, const char* text);
void mirror_card_set_footer_secondary_text(MirrorCard* card, const char* text);

#ifdef __cplusplus
}
#endif
