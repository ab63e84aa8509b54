/*
 * Recursive directory walk in pre-order (a directory comes before its contents), with one directory
 * handle open at a time: climbing back re-reads the parent up to the saved position.
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum {
    DirWalkOK = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

/* Whether an entry is returned; a directory that is filtered out is still walked into. */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* info, void* context);

/* Recursive, no filter. */
DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
/* The next entry: path_out (may be NULL) gets its full path, info_out (may be NULL) its info. */
DirWalkResult dir_walk_read(DirWalk* dir_walk, KeloString* path_out, FileInfo* info_out);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
