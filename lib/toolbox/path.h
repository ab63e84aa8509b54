/*
 * Path text helpers, and creation of a directory with its parents.
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Trims white space at both ends, then removes every trailing "/". */
void path_cleanup(KeloString* path);
/* Cleans path, then appends "/" and suffix with white space and "/" trimmed from its ends: exactly
 * one "/" between the two. */
void path_append(KeloString* path, const char* suffix);
/* out = path, then path_append(out, suffix). */
void path_concat(const char* path, const char* suffix, KeloString* out);
/* The cleaned path up to (without) its last "/"; a path without "/" stays whole. */
void path_extract_dirname(const char* path, KeloString* dirname);
/* What follows the last "/" (the whole path without one); with trim_ext cut at the last "." unless
 * that dot starts the name. A path whose only "/" is its first character leaves name as it was. */
void path_extract_filename(KeloString* path, KeloString* name, bool trim_ext);
/* The part after the last "/" and before the last "."; a name that starts with its only dot gives the
 * empty text. */
void path_extract_filename_no_ext(const char* path, KeloString* filename);
/* Creates the directory and every missing parent ("/ext" and "/bkp" are never created). */
FS_Error path_recursive_create_dir(Storage* storage, KeloString* path);

#ifdef __cplusplus
}
#endif
