/* The update directory's reader. */
#include "update_parser.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "sl_info.h"
#include "storage.h"

#define TAG "UpdateParser"
#define UPDATE_PARSER_SHA256_LENGTH 64U

/* Accepts exactly 64 lowercase hex digits; uppercase digits, other lengths and NULL are refused.
   The length test comes first and keeps the loop inside the text. */
bool update_parser_is_sha256_text(const char* text) {
    if(!text || strlen(text) != UPDATE_PARSER_SHA256_LENGTH) return false;
    for(size_t i = 0; i < UPDATE_PARSER_SHA256_LENGTH; i++) {
        char c = text[i];
        if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

/* Picks the kind of bundle this device looks for from its "sl_m4_signature" value. Anything but a
   readable "true", including a failed lookup, selects the unsigned type. The comparison is done
   before the record is closed, so value is not used afterwards. */
const char* update_parser_get_file_type(void) {
    SlInfo* sl_info = kelo_record_open(SL_INFO_RECORD);
    const char* value = NULL;
    bool is_signed =
        sl_info_get_value(sl_info, "sl_m4_signature", &value) == SlInfoStatusOk && value && strcmp(value, "true") == 0;
    kelo_record_close(SL_INFO_RECORD);
    return is_signed ? UPDATE_PARSER_FILE_TYPE_SIGNED : UPDATE_PARSER_FILE_TYPE;
}

/* Gives NULL for a missing key as well as for a value that is not a string, so callers need one
   test. The text belongs to the JSON tree and is valid until the tree is deleted. */
static const char* update_parser_string(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

/* A caller that does not want a field leaves it NULL in the metadata, and it is skipped. */
static void update_parser_copy(KeloString* out, const char* text) {
    if(out) kelo_string_set_str(out, text);
}

/* The first file of a version for this device, or NULL. */
static const cJSON* update_parser_find_file(const cJSON* files, const char* target, const char* file_type) {
    const cJSON* file = NULL;
    cJSON_ArrayForEach(file, files) {
        if(!cJSON_IsObject(file)) continue;
        const char* file_target = update_parser_string(file, "target");
        const char* type = update_parser_string(file, "type");
        const char* url = update_parser_string(file, "url");
        const char* sha256 = update_parser_string(file, "sha256");
        /* All four fields are needed. An incomplete entry is passed over instead of making the
           whole directory invalid. */
        if(!file_target || !type || !url || !sha256) continue;
        if(strcmp(file_target, target) != 0 || strcmp(type, file_type) != 0) continue;
        /* A digest that can never match would let a bundle through unchecked or never. */
        if(!update_parser_is_sha256_text(sha256)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Skipping file with invalid SHA256: %s", url);
            continue;
        }
        return file;
    }
    return NULL;
}

bool parse_update_json(const cJSON* root, const char* channel_id, const char* file_type, UpdaterCheckerInfo* metadata) {
    kelo_check(channel_id);
    kelo_check(file_type);
    kelo_check(metadata);
    if(!cJSON_IsObject(root)) return false;
    const cJSON* channels = cJSON_GetObjectItemCaseSensitive(root, "channels");
    if(!cJSON_IsArray(channels)) return false;

    const cJSON* channel = NULL;
    cJSON_ArrayForEach(channel, channels) {
        if(!cJSON_IsObject(channel)) continue;
        const char* id = update_parser_string(channel, "id");
        /* Leaving the loop here keeps channel on the match. When the list runs out, the cJSON
           macro leaves it NULL, which the test below relies on. */
        if(id && strcmp(id, channel_id) == 0) break;
    }
    if(!channel) return false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Found update channel: %s", channel_id);
    const cJSON* versions = cJSON_GetObjectItemCaseSensitive(channel, "versions");
    if(!cJSON_IsArray(versions)) return false;

    char target[8];
    /* Builds the name that files are matched against: hardware target 7 becomes "f7". */
    snprintf(target, sizeof(target), "f%u", (unsigned)kelo_hal_version_get_hw_target());
    bool found = false;
    const cJSON* version = NULL;
    /* The loop does not stop at a match, so the last version in the list with a suitable file
       wins. If 1.0 and 1.1 both have one, 1.1 is returned; if only 1.0 has one, its values stay.
       The metadata is written only for a complete version and is untouched when the result is
       false. */
    cJSON_ArrayForEach(version, versions) {
        if(!cJSON_IsObject(version)) continue;
        const char* version_text = update_parser_string(version, "version");
        const char* changelog = update_parser_string(version, "changelog");
        const cJSON* files = cJSON_GetObjectItemCaseSensitive(version, "files");
        if(!version_text || !changelog || !cJSON_IsArray(files)) continue;
        const cJSON* file = update_parser_find_file(files, target, file_type);
        if(!file) continue;
        const char* url = update_parser_string(file, "url");
        const char* sha256 = update_parser_string(file, "sha256");
        update_parser_copy(metadata->id, channel_id);
        update_parser_copy(metadata->version, version_text);
        update_parser_copy(metadata->url, url);
        update_parser_copy(metadata->sha256, sha256);
        update_parser_copy(metadata->changelog, changelog);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Found update ID: %s", channel_id);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Found update version: %s", version_text);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Found update URL: %s", url);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Found update SHA256: %s", sha256);
        found = true;
    }
    return found;
}

bool update_parser_metadata_parse(const char* file_path, const char* channel_id, UpdaterCheckerInfo* metadata) {
    kelo_check(file_path);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    char* text = NULL;
    bool read = false;
    if(!storage_file_open(file, file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file: %s", file_path);
    } else {
        uint64_t size = storage_file_size(file);
        /* The limit is checked before the allocation, so an oversized file costs no memory. An
           empty file takes neither branch, leaves read false and ends as a failure. */
        if(size > UPDATE_PARSER_MAX_FILE_SIZE) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Directory file too large: %s", file_path);
        } else if(size > 0) {
            text = malloc((size_t)size + 1);
            /* A short read counts as a failure, so a truncated text is never parsed. The extra
               byte allocated above holds the terminator that strlen needs. */
            read = storage_file_read(file, text, (size_t)size) == size;
            text[size] = '\0';
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    if(!read) {
        free(text);
        return false;
    }

    cjson_heap_install();
    cJSON* root = json_limit_parse(text, strlen(text));
    /* The text can go right after the parse, because a cJSON tree keeps its own copies of the
       strings. */
    free(text);
    const char* file_type = update_parser_get_file_type();
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Using update file type: %s", file_type);
    bool found = root && parse_update_json(root, channel_id, file_type, metadata);
    /* Deleted only after parse_update_json has finished with the strings that point into the tree.
       cJSON accepts NULL here, so a failed parse needs no separate path. */
    cJSON_Delete(root);
    return found;
}
