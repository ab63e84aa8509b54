/*
 * Hands out fonts by path and counts their users. A load looks first in the table of compiled-in
 * fonts, then in the string-keyed map of fonts already read, and last reads the file and adds it
 * to the map; an unload finds the entry again by its font pointer and gives one reference back.
 * Eviction runs after an insert and after an unload, with the mutex still held, because inserts
 * and deletes can move map entries.
 */
#include "font_registry.h"

#include <string.h>

#include "font_registry_i.h"
#include "gfx/lv_binfont.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"

#define STB_DS_IMPLEMENTATION
#include <stb_ds.h>

#define TAG "FontRegistry"

typedef struct {
    const char* simulated_path;
    const lv_font_t* font;
} FontRegistryBaked;

static const FontRegistryBaked font_registry_baked[] = {
    {FONT_REGISTRY_BUILTIN_PATH, &lv_font_nolt_regular_5},
};

#define FONT_REGISTRY_BAKED_COUNT (sizeof(font_registry_baked) / sizeof(font_registry_baked[0]))

void font_registry_lock(FontRegistry* registry) {
    kelo_check(kelo_mutex_acquire(registry->mutex, KeloWaitForever) == KeloStatusOk);
}

void font_registry_unlock(FontRegistry* registry) {
    kelo_check(kelo_mutex_release(registry->mutex) == KeloStatusOk);
}

static const lv_font_t* font_registry_baked_by_path(const char* path) {
    for(size_t i = 0; i < FONT_REGISTRY_BAKED_COUNT; i++) {
        if(strcmp(font_registry_baked[i].simulated_path, path) == 0) return font_registry_baked[i].font;
    }
    return NULL;
}

/* Compares pointers, not paths, so the built-in font handed out in place of a file that failed to
   load is recognised here too. */
static bool font_registry_is_baked(const lv_font_t* font) {
    for(size_t i = 0; i < FONT_REGISTRY_BAKED_COUNT; i++) {
        if(font_registry_baked[i].font == font) return true;
    }
    return false;
}

/* With the lock held: drops the least recently used unreferenced font once the cache is full. */
static void font_registry_cache_evict(FontRegistry* registry) {
    size_t count = shlenu(registry->loaded_fonts);
    if(count < FONT_REGISTRY_CACHE_LIMIT) return;
    FontRegistryEntry* oldest = NULL;
    for(size_t i = 0; i < count; i++) {
        FontRegistryEntry* entry = &registry->loaded_fonts[i];
        /* Users hold the raw font pointer, so a font with references must not be destroyed. When
           nothing is unreferenced, the cache grows past the limit. */
        if(entry->value.references != 0) continue;
        if(oldest == NULL || entry->value.last_access < oldest->value.last_access) oldest = entry;
    }
    if(oldest == NULL) return;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Font \"%s\": evicting from cache", oldest->key);
    lv_binfont_destroy(oldest->value.loaded_data);
    /* The delete comes last: it frees the key and may move another entry into this slot, so oldest
       must not be used afterwards. */
    kelo_check(shdel(registry->loaded_fonts, oldest->key) == 1);
}

const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* path) {
    kelo_check(registry);
    kelo_check(path);
    font_registry_lock(registry);

    const lv_font_t* baked = font_registry_baked_by_path(path);
    if(baked) {
        kelo_log_print_format(KeloLogLevelTrace, TAG, "Font \"%s\": baked", path);
        font_registry_unlock(registry);
        return baked;
    }

    FontRegistryEntry* cached = shgetp_null(registry->loaded_fonts, path);
    if(cached) {
        cached->value.references++;
        cached->value.last_access = ++registry->access_counter;
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Font \"%s\": references=%zu (+1)", path,
                              cached->value.references);
        const lv_font_t* font = cached->value.loaded_data;
        font_registry_unlock(registry);
        return font;
    }

    /* The file is read with the mutex held, so two threads asking for the same new path cannot
       both load it; other callers wait meanwhile. */
    lv_font_t* loaded = lv_binfont_create(path);
    if(loaded == NULL) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Font \"%s\" failed to load, using default", path);
        font_registry_unlock(registry);
        /* The fallback is not entered in the map, so the next load of this path tries the file
           again. */
        return &lv_font_nolt_regular_5;
    }

    /* The size is taken before the entry goes into the map: an insert may move every entry, so no
     * pointer into the map outlives the lock. */
    FileInfo info = {0};
    size_t size = storage_common_stat(registry->storage, path, &info) == FSE_OK ? (size_t)info.size : 0;
    FontRegistryLoadedFont value = {
        .loaded_data = loaded,
        .references = 1,
        .last_access = ++registry->access_counter,
        .estimated_memory_size = size,
    };
    shput(registry->loaded_fonts, path, value);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Font \"%s\": references=1 (newly loaded)", path);
    /* The new entry has one reference and cannot be the victim. With seven cached before it the
       count is now 8, and the least recently used unreferenced older font goes. */
    font_registry_cache_evict(registry);
    font_registry_unlock(registry);
    return loaded;
}

void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font) {
    kelo_check(registry);
    kelo_check(font);
    if(font_registry_is_baked(font)) return;

    font_registry_lock(registry);
    FontRegistryEntry* found = NULL;
    for(size_t i = 0; i < shlenu(registry->loaded_fonts); i++) {
        if(registry->loaded_fonts[i].value.loaded_data == font) {
            found = &registry->loaded_fonts[i];
            break;
        }
    }
    if(found == NULL) kelo_crash("Font provided to `unload` is not loaded in this FontRegistry");
    kelo_check(found->value.references > 0);
    found->value.references--;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Font \"%s\": references=%zu (-1)", found->key,
                          found->value.references);
    /* Runs after the decrement, so the font just returned can itself be the victim; found may be
       stale from here on. */
    font_registry_cache_evict(registry);
    font_registry_unlock(registry);
}

void font_registry_startup(void) {
    FontRegistry* registry = malloc(sizeof(FontRegistry));
    registry->storage = kelo_record_open(RECORD_STORAGE);
    registry->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    /* The copying mode has to be set before the first insert; the caller's path then need not
       outlive the load. */
    sh_new_strdup(registry->loaded_fonts);
    kelo_record_create(RECORD_FONT_REGISTRY, registry);
}
