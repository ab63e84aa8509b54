/*
 * Path rules of the API endpoints that name files from client text (storage, assets, audio play).
 * Paths are checked by component, so "..", "." and empty components, and characters the file system
 * or a shell could read apart ("\\", ":", control characters), never pass: a client cannot reach
 * outside the folder its route names, whatever the text looks like.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The storage routes' rule: one trailing "/" is removed in place, then the path must be "/ext" or
 * "/ext/" followed by sound components (api_path_relative_is_sound). */
bool api_path_storage_normalize(char* path);
/* The path is the main partition's root itself ("/ext"): remove and rename refuse it. */
bool api_path_is_storage_root(const char* path);
/* One or more components joined by single "/", without a leading or trailing "/": none empty, none
 * "." or "..", no "\\", ":" or control character. */
bool api_path_relative_is_sound(const char* path);
/* A client's folder name under "/ext/user_assets": one component of letters, digits, ".", "_" and
 * "-", not "." or "..". */
bool api_path_app_name_is_valid(const char* name);

#ifdef __cplusplus
}
#endif
