/*
 * JsonConfig: a small flat JSON object in a file, read and written key by key with defaults.
 *
 * Open reads the whole document (a missing file is created empty); reading a missing key with a
 * default writes the default into the document; the document goes back to the file only when the
 * handle is freed, and only when something was written. The one-call family opens, reads or writes
 * one key and frees in one call.
 *
 * Paths such as "/data/audio.json" resolve with the calling thread's application id on each call, so
 * open and free must run in threads of the same application. A handle belongs to one thread.
 *
 * A file that cannot be read back as a JSON object (missing, empty, larger than 64 KiB, not JSON)
 * opens as an empty document with Missing and is replaced at free. The file is rewritten through a
 * temporary beside it (safe_file.h), so a power cut leaves the old or the new content; open takes a
 * complete temporary when the file itself is missing or invalid.
 *
 * Broken contracts (crash): NULL handles, paths, keys or outputs; open on an opened handle; a read or
 * write on a handle without a document (a failed open allows only the free).
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1, /* key missing or of another type; file empty or not JSON */
    JsonConfigStatusError = 2,   /* the file could not be opened, read or written */
} JsonConfigStatus;

JsonConfig* json_config_alloc(void);
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
/* Writes the document when it changed; Error if that write failed (the handle is freed anyway). */
JsonConfigStatus json_config_free(JsonConfig* inst);
/* Frees the handle without writing anything back, for readers that must leave the file (even an
 * invalid one) as they found it. */
void json_config_discard(JsonConfig* inst);

/* Ok with the stored value, or Missing: then the default (if not NULL) is written into the document
 * and returned in val, and without a default val stays as it was. */
JsonConfigStatus json_config_read_int(JsonConfig* inst, const char* key, int* val, const int* val_default);
JsonConfigStatus json_config_read_number(JsonConfig* inst, const char* key, float* val, const float* val_default);
JsonConfigStatus json_config_read_str(JsonConfig* inst, const char* key, KeloString* val, const char* val_default);

/* Replace the key (it moves to the end of the object); always Ok. */
JsonConfigStatus json_config_write_int(JsonConfig* inst, const char* key, int val);
JsonConfigStatus json_config_write_number(JsonConfig* inst, const char* key, float val);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);
JsonConfigStatus json_config_write_str(JsonConfig* inst, const char* key, const char* val);

/* On an open Error the default (if given) is copied into val and Error returned; otherwise the
 * read's status (the closing write's status is not reported). */
JsonConfigStatus json_config_read_single_number(const char* file_path, const char* key, float* val,
                                                const float* val_default);
/* The status of the write of the file. */
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int val);
JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val);
JsonConfigStatus json_config_write_single_str(const char* file_path, const char* key, const char* val);

#ifdef __cplusplus
}
#endif
