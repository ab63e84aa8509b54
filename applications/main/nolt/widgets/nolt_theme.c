/*
 * Holds a theme as a name, a background path and a file type, and fills it from the built-in
 * default, from another theme or from a theme.json on storage. A read passes its stages in order:
 * the name check, the config file, the extension, then the existence of the background file.
 * Results are kept in locals until the last stage has passed, and that is how a failed read leaves
 * the old theme standing. Afterwards a theme is identified by its name alone, both for equality
 * and for being the default.
 */
#include "nolt_theme.h"

#include <json_config.h>
#include <kelo_check.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kelo_string.h>
#include <storage.h>

#include <stdlib.h>
#include <string.h>

#define TAG "NoltTheme"

/* Both strings belong to the theme from alloc to free, so the other functions use them without a
   NULL check. */
struct NoltTheme {
    KeloString* name;
    KeloString* bg_path;
    NoltThemeFileType bg_type;
};

/* Extensions are compared byte for byte, so "PNG" matches no row. A new row needs no other change
   here, because the count below follows the array's size. */
const NoltThemeBgSpec nolt_theme_bg_specs[] = {
    {"bin", NoltThemeFileTypeImage},
    {"png", NoltThemeFileTypeImage},
    {"anim", NoltThemeFileTypeAnim},
};
/* Exported because the header declares the array without a size, so other files cannot apply
   sizeof to it. */
const size_t nolt_theme_bg_specs_count = sizeof(nolt_theme_bg_specs) / sizeof(nolt_theme_bg_specs[0]);

NoltTheme* nolt_theme_alloc(void) {
    NoltTheme* theme = malloc(sizeof(NoltTheme));
    theme->name = kelo_string_alloc();
    theme->bg_path = kelo_string_alloc();
    theme->bg_type = NoltThemeFileTypeMax;
    return theme;
}

NoltTheme* nolt_theme_alloc_default(void) {
    NoltTheme* theme = nolt_theme_alloc();
    nolt_theme_set_default(theme);
    return theme;
}

NoltTheme* nolt_theme_alloc_set(const NoltTheme* other) {
    kelo_check(other);
    NoltTheme* theme = nolt_theme_alloc();
    nolt_theme_set(theme, other);
    return theme;
}

void nolt_theme_free(NoltTheme* theme) {
    kelo_check(theme);
    kelo_string_free(theme->name);
    kelo_string_free(theme->bg_path);
    free(theme);
}

void nolt_theme_set(NoltTheme* theme, const NoltTheme* other) {
    kelo_check(theme && other);
    /* Copying a theme onto itself would set each string from itself. */
    if(theme == other) return;
    kelo_string_set(theme->name, other->name);
    kelo_string_set(theme->bg_path, other->bg_path);
    theme->bg_type = other->bg_type;
}

void nolt_theme_set_default(NoltTheme* theme) {
    kelo_check(theme);
    kelo_string_set_str(theme->name, NOLT_THEME_DEFAULT_NAME);
    kelo_string_set_str(theme->bg_path, NOLT_THEME_DEFAULT_BG_PATH);
    /* Set by hand, since the default path is not parsed here; it has to agree with the extension
       of NOLT_THEME_DEFAULT_BG_PATH. */
    theme->bg_type = NoltThemeFileTypeAnim;
}

/* The name comes from the stored profile, which the phone and the cloud write: it must stay one
 * directory inside the themes folder. */
static bool nolt_theme_name_is_plain(const char* name) {
    /* These three contain no separator, so the search below would let them through. A name such as
       "..x" is accepted, being an ordinary directory name. */
    if(name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strpbrk(name, "/\\") == NULL;
}

/* The type by the extension of the path's file name; false for none or an unknown one. */
static bool nolt_theme_parse_type(const char* path, NoltThemeFileType* type) {
    /* The directories are cut off first, so that a dot in one of them is not taken for an
       extension: "/ext/a.b/file" has none. */
    const char* file_name = strrchr(path, '/');
    file_name = file_name ? file_name + 1 : path;
    const char* dot = strrchr(file_name, '.');
    /* A leading dot is part of the name, so ".png" counts as having no extension. */
    if(dot == NULL || dot == file_name) return false;
    for(size_t i = 0; i < nolt_theme_bg_specs_count; i++) {
        if(strcmp(dot + 1, nolt_theme_bg_specs[i].extension) == 0) {
            *type = nolt_theme_bg_specs[i].type;
            return true;
        }
    }
    return false;
}

/* The "bg_path" of the file, read without writing anything back: a theme folder is the user's. */
static bool nolt_theme_read_bg_path(Storage* storage, const char* config_path, KeloString* bg_path) {
    if(!storage_file_exists(storage, config_path)) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Failed to open config file: %s", config_path);
        return false;
    }
    JsonConfig* config = json_config_alloc();
    bool found = false;
    /* A status other than Error goes on to the read, which must then return Ok. */
    if(json_config_open(config, config_path) == JsonConfigStatusError) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Failed to open config file: %s", config_path);
    } else if(json_config_read_str(config, "bg_path", bg_path, NULL) != JsonConfigStatusOk) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Failed to read %s key", "bg_path");
    } else {
        found = true;
    }
    /* Reached after a failed open or read as well, so the config is released on each path. */
    json_config_discard(config);
    return found;
}

bool nolt_theme_read(NoltTheme* theme, const char* name) {
    kelo_check(theme && name);
    /* Comes before any storage access, so a directory called "nolt" inside the themes folder is
       not looked at. */
    if(strcmp(name, NOLT_THEME_DEFAULT_NAME) == 0) {
        nolt_theme_set_default(theme);
        return true;
    }
    if(!nolt_theme_name_is_plain(name)) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Invalid theme name %s", name);
        return false;
    }

    Storage* storage = kelo_record_open(RECORD_STORAGE);
    /* For the name "sea" this is "/ext/apps_assets/nolt/themes/sea/theme.json". */
    KeloString* config_path = kelo_string_alloc_printf("%s/%s/%s", NOLT_THEMES_PATH, name, NOLT_THEME_CONFIG_NAME);
    KeloString* bg_path = kelo_string_alloc();
    NoltThemeFileType type = NoltThemeFileTypeMax;
    /* From here ok carries the result: a failed stage skips the later ones, but the strings and
       the storage record are still released below. */
    bool ok = nolt_theme_read_bg_path(storage, kelo_string_get_cstr(config_path), bg_path);
    if(ok && !nolt_theme_parse_type(kelo_string_get_cstr(bg_path), &type)) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Failed to parse file type from path %s",
                              kelo_string_get_cstr(bg_path));
        ok = false;
    }
    if(ok && !storage_file_exists(storage, kelo_string_get_cstr(bg_path))) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Failed to find file %s", kelo_string_get_cstr(bg_path));
        ok = false;
    }
    if(ok) {
        /* The move hands the local string over to the theme, which is why the other branch alone
           frees it. */
        kelo_string_move(theme->bg_path, bg_path);
        kelo_string_set_str(theme->name, name);
        theme->bg_type = type;
    } else {
        kelo_string_free(bg_path);
    }
    kelo_string_free(config_path);
    kelo_record_close(RECORD_STORAGE);
    return ok;
}

NoltThemeInfo nolt_theme_get_info(const NoltTheme* theme) {
    kelo_check(theme);
    NoltThemeInfo info = {
        .name = kelo_string_get_cstr(theme->name),
        .bg_path = kelo_string_get_cstr(theme->bg_path),
        .bg_type = theme->bg_type,
    };
    return info;
}

const char* nolt_theme_get_name(const NoltTheme* theme) {
    kelo_check(theme);
    return kelo_string_get_cstr(theme->name);
}

bool nolt_theme_is_default(const NoltTheme* theme) {
    kelo_check(theme);
    return kelo_string_equal_str(theme->name, NOLT_THEME_DEFAULT_NAME);
}

/* Path and type are not compared: a theme read again after its theme.json changed still equals the
   earlier copy. */
bool nolt_theme_is_equal(const NoltTheme* theme, const NoltTheme* other) {
    kelo_check(theme && other);
    return kelo_string_equal(theme->name, other->name);
}
