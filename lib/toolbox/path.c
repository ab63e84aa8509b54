/*
 * Edits path text in KeloString buffers and creates directories from the top down. path_append and
 * path_extract_dirname clean the path first, while the two filename functions take the text as it
 * stands. path_recursive_create_dir climbs with path_extract_dirname until a directory exists or
 * no parent is left, then creates on the way back.
 */
#include "path.h"

#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "Path"
#define PATH_WHITE_SPACE "  \n\r\t"

/* Drops every trailing c. */
static void path_trim_end(KeloString* path, char c) {
    size_t size = kelo_string_size(path);
    while(size > 0 && kelo_string_get_char(path, size - 1) == c) size--;
    kelo_string_left(path, size);
}

void path_cleanup(KeloString* path) {
    kelo_check(path);
    /* White space goes first because it can hide a slash: "/ext/ \n" becomes "/ext/" and then
       "/ext". */
    kelo_string_trim(path, PATH_WHITE_SPACE);
    path_trim_end(path, '/');
}

void path_append(KeloString* path, const char* suffix) {
    kelo_check(path);
    kelo_check(suffix);
    path_cleanup(path);
    /* Trimming needs a string it may change, hence the copy: "/ext/" and " /apps/ " give
       "/ext/apps", and an empty suffix gives "/ext/". */
    KeloString* part = kelo_string_alloc_set_str(suffix);
    kelo_string_trim(part, PATH_WHITE_SPACE);
    kelo_string_trim(part, "/");
    kelo_string_push_back(path, '/');
    kelo_string_cat(path, part);
    kelo_string_free(part);
}

void path_concat(const char* path, const char* suffix, KeloString* out) {
    kelo_check(path);
    kelo_check(out);
    /* out is overwritten before suffix is read, so suffix must not point into out's text. */
    kelo_string_set_str(out, path);
    path_append(out, suffix);
}

void path_extract_dirname(const char* path, KeloString* dirname) {
    kelo_check(path);
    kelo_check(dirname);
    kelo_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = kelo_string_search_rchar(dirname, '/', 0);
    if(slash != KELO_STRING_FAILURE) kelo_string_left(dirname, slash);
}

void path_extract_filename(KeloString* path, KeloString* name, bool trim_ext) {
    kelo_check(path);
    kelo_check(name);
    size_t slash = kelo_string_search_rchar(path, '/', 0);
    if(slash == KELO_STRING_FAILURE) {
        kelo_string_set(name, path);
    } else if(slash > 0) {
        /* For "/ext/a.txt" slash is 4 and the size 10, so 5 characters from index 5 are taken;
           "/ext/dir/" gives an empty name. */
        kelo_string_set_n(name, path, slash + 1, kelo_string_size(path) - slash - 1);
    } else {
        return;
    }
    if(trim_ext) {
        size_t dot = kelo_string_search_rchar(name, '.', 0);
        if(dot != KELO_STRING_FAILURE && dot > 0) kelo_string_left(name, dot);
    }
}

void path_extract_filename_no_ext(const char* path, KeloString* filename) {
    kelo_check(path);
    kelo_check(filename);
    const char* start = strrchr(path, '/');
    start = start ? start + 1 : path;
    const char* dot = strrchr(start, '.');
    size_t length = dot ? (size_t)(dot - start) : strlen(start);
    /* The copy is made before filename changes, so path may be filename's own text. */
    KeloString* whole = kelo_string_alloc_set_str(start);
    kelo_string_set_n(filename, whole, 0, length);
    kelo_string_free(whole);
}

FS_Error path_recursive_create_dir(Storage* storage, KeloString* path) {
    kelo_check(storage);
    kelo_check(path);
    const char* text = kelo_string_get_cstr(path);
    if(storage_dir_exists(storage, text)) return FSE_OK;

    KeloString* parent = kelo_string_alloc();
    path_extract_dirname(text, parent);
    FS_Error error = FSE_OK;
    /* An empty parent (from "/ext") or one equal to the text (from "ext") ends the climb; without
       the second test the recursion would not end. */
    if(!kelo_string_empty(parent) && !kelo_string_equal_str(parent, text)) {
        error = path_recursive_create_dir(storage, parent);
        if(error != FSE_OK) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to create directory: %s",
                                  kelo_string_get_cstr(parent));
        }
    }
    kelo_string_free(parent);
    if(error != FSE_OK) return error;

    /* Reached when the test above did not find the root; Ok here lets the caller one level down
       still try its own mkdir. */
    if(kelo_string_equal_str(path, "/ext") || kelo_string_equal_str(path, "/bkp")) return FSE_OK;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Created directory: %s", text);
    return storage_common_mkdir(storage, text);
}
