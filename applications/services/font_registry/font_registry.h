/*
 * Font registry: a reference-counted cache of the fonts on the card, keyed by path.
 *
 * Record "font_registry" (RECORD_FONT_REGISTRY), created by the start-up hook. Every call runs in the
 * caller's thread under the registry's mutex. A load never fails: the built-in 5-pixel font is served
 * for its own path without touching the card, and also when a file cannot be loaded. Every load is
 * paired with one unload by its user; fonts nobody uses stay cached until eight or more are cached,
 * then each load or unload evicts the least recently used unreferenced one.
 */
#pragma once

#include "gfx/lv_draw.h"
#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"

/* The built-in font's path: served from the firmware, never from the card. */
#define FONT_REGISTRY_BUILTIN_PATH "/ext/shared/fonts/nolt_regular_5.font"

typedef struct FontRegistry FontRegistry;

/* The font of the file at path (never NULL): cached, newly loaded, or the built-in font. */
const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* path);

/* Returns one reference. Built-in fonts are ignored; a font this registry did not hand out is a
 * broken contract. */
void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font);

/* The start-up hook: creates and publishes the record. */
void font_registry_startup(void);

/* The "fontstat" command. */
void fontstat_cli_command_entry(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
