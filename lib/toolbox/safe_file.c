#include "safe_file.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "SafeFile"

void safe_file_temp_path(const char* path, KeloString* out) {
    kelo_check(path);
    kelo_check(out);
    kelo_string_printf(out, "%s%s", path, SAFE_FILE_TEMP_SUFFIX);
}

SafeFileStatus safe_file_read(Storage* storage, const char* path, char** text, size_t* size) {
    return safe_file_read_bounded(storage, path, SAFE_FILE_SIZE_MAX, text, size);
}

SafeFileStatus safe_file_read_bounded(Storage* storage, const char* path, size_t size_max, char** text, size_t* size) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(text);
    kelo_check(size);
    *text = NULL;
    *size = 0;
    File* file = storage_file_alloc(storage);
    SafeFileStatus status = SafeFileOk;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        status = SafeFileOpenFailed;
    } else {
        uint64_t file_size = storage_file_size(file);
        if(file_size == 0) {
            status = SafeFileEmpty;
        } else if(file_size > size_max) {
            status = SafeFileTooLarge;
        } else {
            char* buffer = malloc((size_t)file_size + 1);
            if(storage_file_read(file, buffer, (size_t)file_size) != file_size) {
                free(buffer);
                status = SafeFileShortRead;
            } else {
                buffer[file_size] = '\0';
                *text = buffer;
                *size = (size_t)file_size;
            }
        }
    }
    storage_file_free(file);
    return status;
}

void* safe_file_recover(Storage* storage, const char* path, void* document, SafeFileLoad load, void* context,
                        bool* from_temporary) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(load);
    kelo_check(from_temporary);
    *from_temporary = false;
    KeloString* temp = kelo_string_alloc();
    safe_file_temp_path(path, temp);
    if(storage_file_exists(storage, kelo_string_get_cstr(temp))) {
        if(!document) {
            document = load(storage, kelo_string_get_cstr(temp), context);
            if(document) {
                kelo_log_print_format(KeloLogLevelWarn, TAG, "Taking the unfinished rewrite of \"%s\"", path);
                *from_temporary = true;
            }
        }
        storage_common_remove(storage, kelo_string_get_cstr(temp));
    }
    kelo_string_free(temp);
    return document;
}

static SafeFileStatus safe_file_write_temp(Storage* storage, const char* temp, const void* data, size_t size) {
    File* file = storage_file_alloc(storage);
    SafeFileStatus status = SafeFileOk;
    if(!storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        status = SafeFileOpenFailed;
    } else if(storage_file_write(file, data, size) != size || !storage_file_sync(file)) {
        status = SafeFileShortWrite;
    }
    storage_file_free(file);
    return status;
}

SafeFileStatus safe_file_write(Storage* storage, const char* path, const void* data, size_t size) {
    kelo_check(storage);
    kelo_check(path);
    kelo_check(data || size == 0);
    KeloString* temp = kelo_string_alloc();
    safe_file_temp_path(path, temp);
    SafeFileStatus status = safe_file_write_temp(storage, kelo_string_get_cstr(temp), data, size);
    if(status == SafeFileOk) {
        if(storage_common_rename(storage, kelo_string_get_cstr(temp), path) != FSE_OK) status = SafeFileReplaceFailed;
    } else {
        /* A half-written temporary must not be taken for a finished one. */
        storage_common_remove(storage, kelo_string_get_cstr(temp));
    }
    kelo_string_free(temp);
    return status;
}
