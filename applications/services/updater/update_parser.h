/*
 * The update directory: a JSON document of release channels, each with its versions and their
 * downloadable files.
 *
 * The first channel whose "id" equals the wanted one is the only one read. Within it every version
 * with a file for this device (target "f%u" of the hardware target number, the file type, a "url"
 * and a "sha256" of 64 lower-case hex digits) replaces what an earlier one gave, so the last matching
 * version of the array wins. Elements of the wrong JSON type are skipped.
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cJSON cJSON;

#define UPDATE_PARSER_FILE_TYPE "update_tgz"
#define UPDATE_PARSER_FILE_TYPE_SIGNED "update_signed_tgz"
/* A larger directory file is refused rather than read whole into the heap. */
#define UPDATE_PARSER_MAX_FILE_SIZE 65536U

/* What a check found. A NULL member is not filled. */
typedef struct {
    KeloString* url;
    KeloString* id;
    KeloString* version;
    KeloString* sha256;
    KeloString* changelog;
} UpdaterCheckerInfo;

/* "update_signed_tgz" when the co-processor reports "sl_m4_signature" as "true", else "update_tgz".
 * Opens the record "sl_info". */
const char* update_parser_get_file_type(void);

/* Reads and parses the directory file at file_path; false when it cannot be read, is empty, larger
 * than UPDATE_PARSER_MAX_FILE_SIZE, not JSON, or names no version for this device. */
bool update_parser_metadata_parse(const char* file_path, const char* channel_id, UpdaterCheckerInfo* metadata);

/* The walk over a parsed document; true when at least one version matched. */
bool parse_update_json(const cJSON* root, const char* channel_id, const char* file_type, UpdaterCheckerInfo* metadata);

/* 64 lower-case hexadecimal digits: the only form a bundle's digest can be checked against. */
bool update_parser_is_sha256_text(const char* text);

#ifdef __cplusplus
}
#endif
