/* A download's target file. */
#include "fetch_file_save.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_string.h"
#include "path.h"
#include "storage.h"

/* The tag is the one fetch_loader.c does not share, so a failure to make the file can be told from
   a failure of the transfer in the log. */
#define TAG "FetchFileSave"

/* The path is kept next to the handle because fetch_file_save_remove deletes by name after the
   handle has been closed. */
struct FetchFileSave {
    Storage* storage;
    File* file_handle;
    KeloString* file_path;
};

/* Frees the File before closing the storage record it was allocated from. It does not close an
   open file itself: fetch_file_save_free does so first, and a failed alloc has none open. */
static void fetch_file_save_release(FetchFileSave* saver) {
    storage_file_free(saver->file_handle);
    kelo_string_free(saver->file_path);
    kelo_record_close(RECORD_STORAGE);
    free(saver);
}

/* The folder is checked before the storage is touched, so a refused path creates no folder and
   deletes no file. Each failure logs its own line and returns false; releasing the saver is left
   to the caller. */
static bool fetch_file_save_open(FetchFileSave* saver, const char* path, KeloString* dir) {
    if(!kelo_string_start_with_str(dir, "/ext") && !kelo_string_start_with_str(dir, "/bkp")) {
        kelo_log_print_format(KeloLogLevelError, TAG, "File path must be within %s or %s: %s", "/ext", "/bkp",
                              kelo_string_get_cstr(dir));
        return false;
    }
    if(path_recursive_create_dir(saver->storage, dir) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to create directory: %s", kelo_string_get_cstr(dir));
        return false;
    }
    /* The file table's writes append, so a new download starts from no file at all. */
    if(storage_file_exists(saver->storage, path) && storage_common_remove(saver->storage, path) != FSE_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to remove existing temporary file: %s", path);
        return false;
    }
    if(!storage_file_open(saver->file_handle, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        storage_file_close(saver->file_handle);
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to open file for writing: %s", path);
        return false;
    }
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Created file at: %s", path);
    return true;
}

FetchFileSave* fetch_file_save_alloc(const char* path) {
    kelo_check(path);
    FetchFileSave* saver = calloc(1, sizeof(FetchFileSave));
    saver->storage = kelo_record_open(RECORD_STORAGE);
    saver->file_path = kelo_string_alloc_set_str(path);
    saver->file_handle = storage_file_alloc(saver->storage);
    /* Holds the folder part alone, so "/ext/apps/a.bin" gives "/ext/apps". It is needed only while
       opening and is freed on both outcomes. */
    KeloString* dir = kelo_string_alloc();
    path_extract_dirname(path, dir);
    bool opened = fetch_file_save_open(saver, path, dir);
    kelo_string_free(dir);
    if(!opened) {
        fetch_file_save_release(saver);
        return NULL;
    }
    return saver;
}

/* A zero size is a broken contract, so callers must filter out empty pieces. After a short write
   the file stays open with whatever was written; deleting it is a separate call. */
bool fetch_file_save_write(FetchFileSave* saver, const uint8_t* data, size_t size) {
    kelo_check(saver);
    kelo_check(data);
    kelo_check(size);
    if(!storage_file_is_open(saver->file_handle)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "File is not open for writing");
        return false;
    }
    size_t written = storage_file_write(saver->file_handle, data, size);
    if(written != size) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to write all data to file. Wrote %zu of %zu", written,
                              size);
        return false;
    }
    return true;
}

/* The saver itself stays allocated, so fetch_file_save_free must still follow. A write after this
   returns false because the handle is closed, and a failed deletion shows only in the log. */
void fetch_file_save_remove(FetchFileSave* saver) {
    kelo_check(saver);
    if(storage_file_is_open(saver->file_handle)) storage_file_close(saver->file_handle);
    const char* path = kelo_string_get_cstr(saver->file_path);
    if(storage_file_exists(saver->storage, path)) {
        if(storage_common_remove(saver->storage, path) == FSE_OK) {
            kelo_log_print_format(KeloLogLevelDebug, TAG, "Removed file: %s", path);
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to remove file: %s", path);
        }
    }
}

/* Closes without deleting: the file stays on the storage unless fetch_file_save_remove was called
   before. */
void fetch_file_save_free(FetchFileSave* saver) {
    kelo_check(saver);
    if(storage_file_is_open(saver->file_handle)) storage_file_close(saver->file_handle);
    fetch_file_save_release(saver);
}
