/* The registry's record, shared by the registry and its command. */
#pragma once

#include <stddef.h>

#include "font_registry.h"
#include "kelo_mutex.h"
#include "storage.h"

typedef struct {
    lv_font_t* loaded_data;
    size_t references;
    size_t last_access;           /* the access counter at the latest load or hit */
    size_t estimated_memory_size; /* the file's size, 0 when it could not be read */
} FontRegistryLoadedFont;

/* One entry of the string-keyed map; the map owns its copy of the key. */
typedef struct {
    char* key;
    FontRegistryLoadedFont value;
} FontRegistryEntry;

struct FontRegistry {
    Storage* storage;
    KeloMutex* mutex;
    FontRegistryEntry* loaded_fonts;
    size_t access_counter;
};

/* At this many cached fonts or more, each load or unload evicts one unreferenced font. */
#define FONT_REGISTRY_CACHE_LIMIT 8U

void font_registry_lock(FontRegistry* registry);
void font_registry_unlock(FontRegistry* registry);
