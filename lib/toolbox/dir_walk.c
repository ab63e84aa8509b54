#include "dir_walk.h"

#include <stdlib.h>

#include "kelo_check.h"

struct DirWalk {
    File* file;
    KeloString* path;
    uint32_t* index_list; /* entry index of each parent level, innermost last */
    size_t index_count;
    size_t index_capacity;
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
};

DirWalk* dir_walk_alloc(Storage* storage) {
    kelo_check(storage);
    DirWalk* walk = malloc(sizeof(DirWalk));
    walk->file = storage_file_alloc(storage);
    walk->path = kelo_string_alloc();
    walk->recursive = true;
    return walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    kelo_check(dir_walk);
    dir_walk_close(dir_walk);
    storage_file_free(dir_walk->file);
    kelo_string_free(dir_walk->path);
    free(dir_walk->index_list);
    free(dir_walk);
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    kelo_check(dir_walk);
    dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    kelo_check(dir_walk);
    dir_walk->filter_cb = cb;
    dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    kelo_check(dir_walk);
    kelo_check(path);
    kelo_string_set_str(dir_walk->path, path);
    dir_walk->current_index = 0;
    dir_walk->index_count = 0;
    return storage_dir_open(dir_walk->file, path);
}

static void dir_walk_push(DirWalk* walk, uint32_t index) {
    if(walk->index_count == walk->index_capacity) {
        walk->index_capacity = walk->index_capacity ? walk->index_capacity * 2 : 8;
        walk->index_list = realloc(walk->index_list, walk->index_capacity * sizeof(uint32_t));
    }
    walk->index_list[walk->index_count++] = index;
}

/* Back to the parent, positioned after the saved number of entries. */
static bool dir_walk_climb(DirWalk* walk) {
    walk->current_index = walk->index_list[--walk->index_count];
    storage_dir_close(walk->file);
    size_t slash = kelo_string_search_rchar(walk->path, '/', 0);
    if(slash != KELO_STRING_FAILURE) kelo_string_left(walk->path, slash);
    if(!storage_dir_open(walk->file, kelo_string_get_cstr(walk->path))) return false;
    for(uint32_t i = 0; i < walk->current_index; i++) {
        if(!storage_dir_read(walk->file, NULL, NULL, 0)) return false;
    }
    return true;
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, KeloString* path_out, FileInfo* info_out) {
    kelo_check(dir_walk);
    char* name = malloc(STORAGE_NAME_LENGTH + 1);
    DirWalkResult result;
    while(true) {
        FileInfo info;
        if(!storage_dir_read(dir_walk->file, &info, name, STORAGE_NAME_LENGTH + 1)) {
            if(storage_file_get_error(dir_walk->file) != FSE_NOT_EXIST) {
                result = DirWalkError;
                break;
            }
            if(dir_walk->index_count == 0) {
                result = DirWalkLast;
                break;
            }
            if(!dir_walk_climb(dir_walk)) {
                result = DirWalkError;
                break;
            }
            continue;
        }
        dir_walk->current_index++;

        const bool pass = !dir_walk->filter_cb || dir_walk->filter_cb(name, &info, dir_walk->filter_context);
        if(pass) {
            if(path_out) kelo_string_printf(path_out, "%s/%s", kelo_string_get_cstr(dir_walk->path), name);
            if(info_out) *info_out = info;
        }
        if(file_info_is_dir(&info) && dir_walk->recursive) {
            dir_walk_push(dir_walk, dir_walk->current_index);
            dir_walk->current_index = 0;
            storage_dir_close(dir_walk->file);
            kelo_string_push_back(dir_walk->path, '/');
            kelo_string_cat_str(dir_walk->path, name);
            if(!storage_dir_open(dir_walk->file, kelo_string_get_cstr(dir_walk->path))) {
                result = DirWalkError;
                break;
            }
        }
        if(pass) {
            result = DirWalkOK;
            break;
        }
    }
    free(name);
    return result;
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    kelo_check(dir_walk);
    return storage_file_get_error(dir_walk->file);
}

void dir_walk_close(DirWalk* dir_walk) {
    kelo_check(dir_walk);
    if(storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
    dir_walk->index_count = 0;
    kelo_string_reset(dir_walk->path);
    dir_walk->current_index = 0;
}
