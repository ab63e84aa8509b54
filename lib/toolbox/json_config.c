/*
 * Keeps a JSON object in memory as a set of keyed settings backed by a file. Opening parses the
 * file, or falls back to a recovered temporary or a fresh object; reads and writes then work on
 * the tree alone. Changes, including defaults stored by reads, only mark the tree as pending, and
 * freeing the config is what writes it out, while discarding drops them. The single-value
 * functions wrap this whole cycle around one key.
 */
#include "json_config.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "cjson_heap.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "safe_file.h"
#include "storage.h"

#define TAG "JsonConfig"

/* The config owns both the path and the tree. The path is kept because the file is closed after
   opening and written again by name when the config is freed. */
struct JsonConfig {
    char* file_path;
    cJSON* root;
    bool write_pending;
};

JsonConfig* json_config_alloc(void) {
    cjson_heap_install();
    return malloc(sizeof(JsonConfig));
}

/* The document of a file's text, or NULL when the text is not a JSON object. */
static cJSON* json_config_parse_object(const char* text) {
    cJSON* root = json_limit_parse(text, strlen(text));
    /* Valid JSON such as "[1,2]" or "5" is turned down as well, because the reads and writes need
       an object to look up keys in. */
    if(root && !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = NULL;
    }
    return root;
}

/* Handed to safe_file_recover as the way to load a document from a path. Returns a tree that the
   receiver then owns, or NULL when the text cannot be read or is not an object. */
static void* json_config_load_text(Storage* storage, const char* path, void* context) {
    (void)context;
    char* text = NULL;
    size_t size = 0;
    if(safe_file_read(storage, path, &text, &size) != SafeFileOk) return NULL;
    cJSON* root = json_config_parse_object(text);
    free(text);
    return root;
}

/* Ok means the file held a usable object. Missing still leaves a working document, recovered or
   fresh, while Error leaves the root NULL, so later reads and writes are refused and only freeing
   or discarding remains. */
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    kelo_check(inst);
    kelo_check(file_path);
    kelo_check(!inst->file_path && !inst->root);
    inst->file_path = strdup(file_path);

    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusOk;
    char* text = NULL;
    if(!storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        status = JsonConfigStatusError;
    } else {
        uint64_t size = storage_file_size(file);
        /* An empty file counts as missing and not as an error, and so does one above the size
           limit, which is never loaded into memory. */
        if(size == 0 || size > SAFE_FILE_SIZE_MAX) {
            status = JsonConfigStatusMissing;
        } else {
            /* One byte more than the file for the null, since the parser's length comes from
               strlen; a 20-byte file takes 21 bytes. */
            text = malloc((size_t)size + 1);
            if(storage_file_read(file, text, (size_t)size) != size) {
                status = JsonConfigStatusError;
            } else {
                text[size] = '\0';
                inst->root = json_config_parse_object(text);
                if(!inst->root) status = JsonConfigStatusMissing;
            }
            free(text);
        }
    }
    storage_file_free(file);

    if(status != JsonConfigStatusError) {
        /* A taken temporary is rewritten as the file at free, as is a fresh document. */
        bool from_temporary = false;
        /* Decided before the recovery, because afterwards a document from the temporary or a fresh
           one could not be told from one loaded from the file. */
        if(!inst->root) inst->write_pending = true;
        inst->root = safe_file_recover(storage, file_path, inst->root, json_config_load_text, NULL, &from_temporary);
        if(!inst->root) inst->root = cJSON_CreateObject();
    }
    kelo_record_close(RECORD_STORAGE);
    return status;
}

/* Releases the config whatever the outcome, so after a failed write the changes are gone and the
   returned Error is the only sign for the caller. An unchanged document is not written. */
JsonConfigStatus json_config_free(JsonConfig* inst) {
    kelo_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    if(inst->write_pending && inst->root) {
        char* text = cJSON_Print(inst->root);
        if(text && text[0]) {
            Storage* storage = kelo_record_open(RECORD_STORAGE);
            SafeFileStatus written = safe_file_write(storage, inst->file_path, text, strlen(text));
            kelo_record_close(RECORD_STORAGE);
            if(written != SafeFileOk) {
                kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write \"%s\": %d", inst->file_path,
                                      (int)written);
                status = JsonConfigStatusError;
            }
        }
        /* The text was allocated by cJSON, so it goes back through cJSON's own release function
           and not through free. */
        cJSON_free(text);
    }
    cJSON_Delete(inst->root);
    free(inst->file_path);
    free(inst);
    return status;
}

/* Drops pending changes, including defaults that reads have stored; the file is not written. */
void json_config_discard(JsonConfig* inst) {
    kelo_check(inst);
    cJSON_Delete(inst->root);
    free(inst->file_path);
    free(inst);
}

/* Deleting first avoids two entries with the same key, of which a lookup would find the old one.
   The new item goes to the end, so setting "a" to 5 in {"a":1,"b":2} gives {"b":2,"a":5}. The tree
   takes ownership of item. */
static void json_config_replace(JsonConfig* inst, const char* key, cJSON* item) {
    cJSON_DeleteItemFromObject(inst->root, key);
    cJSON_AddItemToObject(inst->root, key, item);
    inst->write_pending = true;
}

/* Gives NULL for an absent key, which the cJSON type tests accept and answer with false, so
   callers treat absent and wrongly typed values alike. The lookup ignores case: "Volume" and
   "volume" are the same key. */
static cJSON* json_config_item(JsonConfig* inst, const char* key) {
    kelo_check(inst);
    kelo_check(inst->root);
    kelo_check(key);
    return cJSON_GetObjectItem(inst->root, key);
}

/* The body of a number read: *val takes the item's member as type when the key holds a number, else
 * the default (stored under the key) when one is given. */
#define JSON_CONFIG_READ_NUMBER(inst, key, val, val_default, type, member)      \
    do {                                                                        \
        kelo_check(val);                                                        \
        cJSON* item = json_config_item(inst, key);                              \
        if(cJSON_IsNumber(item)) {                                              \
            *(val) = (type)item->member;                                        \
            return JsonConfigStatusOk;                                          \
        }                                                                       \
        if(val_default) {                                                       \
            json_config_replace(inst, key, cJSON_CreateNumber(*(val_default))); \
            *(val) = *(val_default);                                            \
        }                                                                       \
        return JsonConfigStatusMissing;                                         \
    } while(0)

/* The macro returns on every path, so nothing may follow it. A stored 3.7 reads as 3, and values
   beyond the int range are limited to its ends by cJSON. */
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default) {
    JSON_CONFIG_READ_NUMBER(inst, key, val, val_default, int, valueint);
}

/* JSON numbers are kept as double, so a default of 0.1f is stored as about 0.10000000149; reading
   it back as float gives the same value again. */
JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* val, const float* val_default) {
    JSON_CONFIG_READ_NUMBER(inst, key, val, val_default, float, valuedouble);
}

/* A key holding another type, such as a number, counts as missing and is overwritten when a
   default is given. Without a default, neither val nor the document changes. */
JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, KeloString* val, const char* val_default) {
    kelo_check(val);
    cJSON* item = json_config_item(inst, key);
    if(cJSON_IsString(item)) {
        kelo_string_set_str(val, item->valuestring);
        return JsonConfigStatusOk;
    }
    if(val_default) {
        json_config_replace(inst, key, cJSON_CreateString(val_default));
        kelo_string_set_str(val, val_default);
    }
    return JsonConfigStatusMissing;
}

/* The lookup is called only for its checks on the config, the root and the key; its result is not
   needed. Writing marks the document as pending even when the value is the same as before. */
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val) {
    json_config_item(inst, key);
    json_config_replace(inst, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float val) {
    json_config_item(inst, key);
    json_config_replace(inst, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

/* Stored as a JSON true or false and not as a number, so json_config_read_int on this key reports
   Missing, and replaces the value if it is given a default. */
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    json_config_item(inst, key);
    json_config_replace(inst, key, cJSON_CreateBool(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* val) {
    kelo_check(val);
    json_config_item(inst, key);
    json_config_replace(inst, key, cJSON_CreateString(val));
    return JsonConfigStatusOk;
}

/* May write the file although it reads: a default stored for a missing key goes out when the
   config is freed. If the file cannot be opened or read, val takes the default but nothing is
   written, and without a default val stays untouched. */
JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
                                                const float* val_default) {
    kelo_check(val);
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    if(status == JsonConfigStatusError) {
        if(val_default) *val = *val_default;
    } else {
        status = json_config_read_number(config, key, val, val_default);
    }
    json_config_free(config);
    return status;
}

/* Opens, lets write set the key, and frees: the status of the file's write. */
#define JSON_CONFIG_WRITE_SINGLE(write, file_path, key, val)               \
    do {                                                                   \
        JsonConfig* config = json_config_alloc();                          \
        if(json_config_open(config, file_path) == JsonConfigStatusError) { \
            json_config_free(config);                                      \
            return JsonConfigStatusError;                                  \
        }                                                                  \
        write(config, key, val);                                           \
        return json_config_free(config);                                   \
    } while(0)

/* Parses and writes the whole file for one key, so setting several keys is cheaper with one open
   config. A Missing status from the open is no obstacle: the key then goes into the recovered or
   fresh document. */
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val) {
    JSON_CONFIG_WRITE_SINGLE(json_config_write_int, file_path, key, val);
}

JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val) {
    JSON_CONFIG_WRITE_SINGLE(json_config_write_number, file_path, key, val);
}

JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val) {
    JSON_CONFIG_WRITE_SINGLE(json_config_write_str, file_path, key, val);
}
