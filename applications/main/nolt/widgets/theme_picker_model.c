/*
 * Keeps a growing array of pointers to theme copies that it makes and frees itself, so callers
 * keep ownership of the themes they pass in.
 */
#include "theme_picker_model.h"

#include <kelo_check.h>

#include <stdlib.h>

struct ThemePickerModel {
    NoltTheme** items;
    size_t count;
    size_t capacity;
};

ThemePickerModel* theme_picker_model_alloc(void) {
    ThemePickerModel* model = calloc(1, sizeof(ThemePickerModel));
    return model;
}

void theme_picker_model_free(ThemePickerModel* model) {
    kelo_check(model);
    for(size_t i = 0; i < model->count; i++) nolt_theme_free(model->items[i]);
    free(model->items);
    free(model);
}

void theme_picker_model_add_item(ThemePickerModel* model, const NoltTheme* theme) {
    kelo_check(model && theme);
    /* Capacity runs 0, 4, 8, 16, so the fifth item causes the second growth; the first realloc
       gets NULL and acts as malloc. Growth moves only the pointers, so a theme handed out earlier
       stays where it is. */
    if(model->count == model->capacity) {
        model->capacity = model->capacity ? model->capacity * 2 : 4;
        model->items = realloc(model->items, model->capacity * sizeof(NoltTheme*));
    }
    model->items[model->count++] = nolt_theme_alloc_set(theme);
}

const NoltTheme* theme_picker_model_get_item(const ThemePickerModel* model, size_t index) {
    kelo_check(model && index < model->count);
    return model->items[index];
}

size_t theme_picker_model_get_item_count(const ThemePickerModel* model) {
    kelo_check(model);
    return model->count;
}

int32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const NoltTheme* theme) {
    kelo_check(model && theme);
    /* Duplicates are not refused on adding, so the search stops at the earliest match. */
    for(size_t i = 0; i < model->count; i++) {
        if(nolt_theme_is_equal(model->items[i], theme)) return (int32_t)i;
    }
    return -1;
}
