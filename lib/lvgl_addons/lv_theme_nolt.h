/*
 * The themes of the two displays: each gives every object class its look (styles by class, compared
 * exactly; a class that no row names keeps the library's defaults). A class that inherits its base's
 * theme (label, countdown) is styled as its base first. Fonts come from the font registry and are held
 * for the whole run.
 */
#pragma once

#include <gfx/lv.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LV_THEME_FONT_REGULAR_5 "/ext/shared/fonts/nolt_regular_5.font"
#define LV_THEME_FONT_REGULAR_7 "/ext/shared/fonts/nolt_regular_7.font"
#define LV_THEME_FONT_REGULAR_9 "/ext/shared/fonts/nolt_regular_9.font"
#define LV_THEME_FONT_REGULAR_14 "/ext/shared/fonts/nolt_regular_14.font"
#define LV_THEME_FONT_BOLD_10 "/ext/shared/fonts/nolt_bold_10.font"

/* Open "font_registry" (waiting for it), build the theme and return it for lv_display_set_theme.
 * Allocated once per display and never freed. */
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);
lv_theme_t* lv_theme_front_alloc(lv_display_t* display);

#ifdef __cplusplus
}
#endif
