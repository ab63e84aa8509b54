/*
 * Themes of the timer application: a name and the background the indicator shows (an image or an
 * animation). The default theme "nolt" is built in; every other theme is a directory named after it
 * inside NOLT_THEMES_PATH, described by that directory's "theme.json", a flat JSON object with one key
 * "bg_path" (the full path of the background file; its extension gives the type).
 *
 * Every function crashes on a NULL theme or name.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOLT_THEME_DEFAULT_NAME "nolt"
#define NOLT_THEME_DEFAULT_BG_PATH "/ext/apps_assets/nolt/animations/indicator_nolt_72x16.anim"
#define NOLT_THEMES_PATH "/ext/apps_assets/nolt/themes"
#define NOLT_THEME_CONFIG_NAME "theme.json"

typedef enum {
    NoltThemeFileTypeImage = 0,
    NoltThemeFileTypeAnim = 1,
    NoltThemeFileTypeLottieAnim = 2,
    NoltThemeFileTypeMax = 3, /* no background (an empty theme) */
} NoltThemeFileType;

/* A background file type by its extension (without the dot). */
typedef struct {
    const char* extension;
    NoltThemeFileType type;
} NoltThemeBgSpec;

/* "bin" and "png" are images, "anim" animations; no extension gives a Lottie animation. */
extern const NoltThemeBgSpec nolt_theme_bg_specs[];
extern const size_t nolt_theme_bg_specs_count;

typedef struct NoltTheme NoltTheme;

/* A read-only view of a theme; its texts stay valid until the theme is changed or freed. */
typedef struct {
    const char* name;
    const char* bg_path;
    NoltThemeFileType bg_type;
} NoltThemeInfo;

/* Empty: no name, no background (type Max). */
NoltTheme* nolt_theme_alloc(void);
NoltTheme* nolt_theme_alloc_default(void);
/* A copy of other. */
NoltTheme* nolt_theme_alloc_set(const NoltTheme* other);
void nolt_theme_free(NoltTheme* theme);

/* Copies name, background path and type. */
void nolt_theme_set(NoltTheme* theme, const NoltTheme* other);
void nolt_theme_set_default(NoltTheme* theme);

/*
 * Reads the theme of that name; the storage thread must be running. "nolt" gives the default theme.
 * Any other name must be a plain directory name (no "/", "\", ".", ".." or empty text) whose
 * directory holds a theme.json with a string "bg_path" that names an existing file of a known type.
 * Each failure is logged at Debug (tag "NoltTheme"), leaves the theme unchanged and returns false.
 * The theme's files are only read, never written.
 */
bool nolt_theme_read(NoltTheme* theme, const char* name);

NoltThemeInfo nolt_theme_get_info(const NoltTheme* theme);
const char* nolt_theme_get_name(const NoltTheme* theme);
/* The name is "nolt". */
bool nolt_theme_is_default(const NoltTheme* theme);
/* The names are equal. */
bool nolt_theme_is_equal(const NoltTheme* theme, const NoltTheme* other);

#ifdef __cplusplus
}
#endif
