/*
 * The themes a theme picker offers: a growable list of owned theme copies, in the order added.
 * Every function crashes on a NULL model or theme.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nolt_theme.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThemePickerModel ThemePickerModel;

ThemePickerModel* theme_picker_model_alloc(void);
/* Frees the model and its copies. */
void theme_picker_model_free(ThemePickerModel* model);

/* Stores a copy of the theme at the end. */
void theme_picker_model_add_item(ThemePickerModel* model, const NoltTheme* theme);
/* The stored copy (owned by the model); an index at or past the count crashes. */
const NoltTheme* theme_picker_model_get_item(const ThemePickerModel* model, size_t index);
size_t theme_picker_model_get_item_count(const ThemePickerModel* model);
/* The first index whose theme has the same name, or -1. */
int32_t theme_picker_model_get_item_index(const ThemePickerModel* model, const NoltTheme* theme);

#ifdef __cplusplus
}
#endif
