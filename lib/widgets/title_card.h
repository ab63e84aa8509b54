/*
 * Title card: an icon and a title side by side, centred. Under the GUI lock; every function crashes on
 * a NULL card or text.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TitleCard TitleCard;

extern const lv_obj_class_t title_card_lvgl_class;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
Widget* title_card_get_base(TitleCard* card);
void title_card_set_icon(TitleCard* card, const char* file_path);
void title_card_set_title(TitleCard* card, const char* title);

#ifdef __cplusplus
}
#endif
