/*
 * Theme picker: one theme at a time as a full preview of its background (image or animation) between
 * two arrows. Short Up shows the next theme, Short Down the previous one (both wrap); Short OK, Start
 * and Back accept the one shown. The model belongs to the caller and must outlive the picker.
 * Under the GUI lock; every function crashes on a NULL picker.
 */
#pragma once

#include <widget.h>

#include "theme_picker_model.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThemePicker ThemePicker;

/* The accepted index, in the GUI thread. */
typedef void (*ThemePickerCallback)(uint32_t index, void* context);

extern const lv_obj_class_t theme_picker_lvgl_class;

ThemePicker* theme_picker_alloc(Widget* parent);
void theme_picker_free(ThemePicker* picker);
Widget* theme_picker_get_base(ThemePicker* picker);

/* Uses the model (NULL crashes) and shows its current item. */
void theme_picker_set_model(ThemePicker* picker, const ThemePickerModel* model);
/* Selects and shows an item (an index past the model's count crashes). */
void theme_picker_set_current_item(ThemePicker* picker, uint32_t index);
void theme_picker_set_callback(ThemePicker* picker, ThemePickerCallback callback, void* context);

#ifdef __cplusplus
}
#endif
