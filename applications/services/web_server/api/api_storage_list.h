/*
 * The entries of a storage listing as JSON: names come from the card (any bytes a file system
 * holds), so each is written as an escaped JSON string.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries a listing holds at most; the rest of a larger folder is left out. */
#define API_STORAGE_LIST_MAX 1000

/* text as a quoted JSON string: '"', '\\' and control bytes escaped, other bytes as they are. */
void api_storage_json_string_cat(KeloString* out, const char* text);
/* One entry, after a "," when out already holds one: {"type":"dir","name":...} or
 * {"type":"file","name":...,"size":N}. */
void api_storage_list_entry_cat(KeloString* out, const char* name, bool is_dir, uint64_t size);

#ifdef __cplusplus
}
#endif
