/*
 * Turns the JSON text of a bundle manifest into a record of numbers and strings, and hands the
 * fields out through getters. The file entry point reads the text into a temporary buffer and
 * passes it to the memory one, where two helpers fetch a value by key or fall back to its default.
 * The caller then tests the paths for ".." and puts a folder in front of them. That test belongs
 * before the prefixing, since afterwards it would judge the prefix too.
 */
#include "update_manifest.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"

/* Sizes the path array and the key table alike; it has to match the values of UpdateManifestPath,
   which serve as indices into both. */
#define UPDATE_MANIFEST_PATH_COUNT 5U

struct UpdateManifest {
    uint32_t version;
    uint32_t updater_stage_crc32;
    KeloString* paths[UPDATE_MANIFEST_PATH_COUNT]; /* by UpdateManifestPath */
    KeloString* update_name;
    uint32_t security_flags;
    uint8_t target;
};

/* The JSON keys of the paths, by UpdateManifestPath. */
static const char* const update_manifest_path_keys[UPDATE_MANIFEST_PATH_COUNT] = {
    "updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu",
};

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = malloc(sizeof(UpdateManifest));
    /* These string objects stay for the manifest's whole life: parsing and prefixing change their
       contents but do not replace them, so a pointer from a getter outlives a second parse. */
    for(size_t i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) manifest->paths[i] = kelo_string_alloc();
    manifest->update_name = kelo_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if(!manifest) return;
    for(size_t i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) kelo_string_free(manifest->paths[i]);
    kelo_string_free(manifest->update_name);
    free(manifest);
}

/* The number truncated towards zero in 64 bits; values beyond the range take its end, NaN is 0.
 * A plain cast of such a value is undefined. */
static int64_t update_manifest_number(const cJSON* object, const char* key) {
    /* cJSON answers a NULL object with NULL, and the type test below is false for NULL, so a
       missing key needs no branch of its own. */
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if(!cJSON_IsNumber(item)) return 0;
    /* valuedouble rather than valueint, which cJSON clamps to the int range: a CRC such as
       4294967295 would be lost. */
    double value = item->valuedouble;
    if(isnan(value)) return 0;
    /* The limit is 2^63, which a double holds exactly; INT64_MAX itself has no exact double, hence
       ">=" against the next number up. */
    if(value >= 9223372036854775808.0) return INT64_MAX;
    if(value <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)value;
}

static void update_manifest_string(const cJSON* object, const char* key, KeloString* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    kelo_string_set_str(out, cJSON_IsString(item) ? item->valuestring : "");
}

/* All early returns come before the first write, so a failed parse leaves the previous contents in
   place. */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size) {
    kelo_check(manifest);
    if(!json || size == 0) return false;
    cjson_heap_install();
    cJSON* root = json_limit_parse(json, size);
    if(!root) return false;
    /* A value that is not an object has no members: every lookup below gives the default. */
    const cJSON* object = cJSON_IsObject(root) ? root : NULL;
    manifest->version = (uint32_t)update_manifest_number(object, "version");
    /* The casts keep the low bits: a target of 257 becomes 1, and -1 becomes 255. */
    manifest->target = (uint8_t)update_manifest_number(object, "target");
    manifest->updater_stage_crc32 = (uint32_t)update_manifest_number(object, "updater_stage_crc32");
    manifest->security_flags = (uint32_t)update_manifest_number(object, "security_flags");
    for(size_t i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) {
        update_manifest_string(object, update_manifest_path_keys[i], manifest->paths[i]);
    }
    update_manifest_string(object, "update_name", manifest->update_name);
    /* The items found above belong to this tree, so it is deleted after the last lookup. */
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* open_file) {
    kelo_check(manifest);
    kelo_check(open_file);
    uint64_t size = storage_file_size(open_file);
    /* Checked before allocating, which bounds the buffer and makes the casts to size_t lossless;
       exactly 10240 bytes still pass. */
    if(size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return false;
    char* text = malloc((size_t)size + 1);
    bool read = storage_file_read(open_file, text, (size_t)size) == size;
    text[size] = '\0';
    /* A short read skips the parse, so a truncated text cannot alter the manifest. */
    bool parsed = read && updater_manifest_init_from_memory(manifest, text, (size_t)size);
    free(text);
    return parsed;
}

/* Walks the path component by component. For "fw/../x" it meets "fw", then "..", and returns
   false. */
static bool update_manifest_path_stays_inside(const KeloString* path) {
    const char* text = kelo_string_get_cstr(path);
    while(*text) {
        size_t length = strcspn(text, "/");
        /* Both length and characters must match: "..." and "a..b" are ordinary names and pass. */
        if(length == 2 && text[0] == '.' && text[1] == '.') return false;
        text += length;
        if(*text == '/') text++;
    }
    return true;
}

bool updater_manifest_paths_stay_inside(const UpdateManifest* manifest) {
    kelo_check(manifest);
    for(size_t i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) {
        if(!update_manifest_path_stays_inside(manifest->paths[i])) return false;
    }
    return true;
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    kelo_check(manifest);
    kelo_check(prefix);
    KeloString* joined = kelo_string_alloc();
    for(size_t i = 0; i < UPDATE_MANIFEST_PATH_COUNT; i++) {
        /* An empty path means that the bundle names no such file; prefixed, it would become
           "prefix/" and no longer look empty. */
        if(kelo_string_empty(manifest->paths[i])) continue;
        /* Built in a separate string because the source text is read while the result is written.
           A second call would add the prefix again. */
        kelo_string_printf(joined, "%s/%s", prefix, kelo_string_get_cstr(manifest->paths[i]));
        kelo_string_set(manifest->paths[i], joined);
    }
    kelo_string_free(joined);
}

KeloString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path) {
    kelo_check(manifest);
    /* As unsigned, a negative value turns into a huge one, so a single comparison covers both
       ends. */
    if((unsigned)path >= UPDATE_MANIFEST_PATH_COUNT) return NULL;
    /* The manifest keeps ownership; the pointer is good until updater_manifest_free. */
    return manifest->paths[path];
}

const KeloString* updater_manifest_get_update_name(const UpdateManifest* manifest) {
    kelo_check(manifest);
    return manifest->update_name;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    kelo_check(manifest);
    return manifest->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    kelo_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    kelo_check(manifest);
    return manifest->updater_stage_crc32;
}

uint32_t updater_manifest_get_security_flags(const UpdateManifest* manifest) {
    kelo_check(manifest);
    /* A bit set of UpdateManifestSecurityFlag values, 3 being both signed flags; bits without a
       name are passed on unmasked. */
    return manifest->security_flags;
}
