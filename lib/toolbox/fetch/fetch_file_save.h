/*
 * Writes a download into a fresh file under "/ext" or "/bkp" (aliases such as "/data" are refused, not
 * resolved): the parent folders are created and an existing file is deleted first.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FetchFileSave FetchFileSave;

/* NULL (with an Error line under "FetchFileSave") when the file cannot be made. */
FetchFileSave* fetch_file_save_alloc(const char* path);
/* False when the file is not open or not every byte was written. */
bool fetch_file_save_write(FetchFileSave* saver, const uint8_t* data, size_t size);
/* Closes the file and deletes it. */
void fetch_file_save_remove(FetchFileSave* saver);
void fetch_file_save_free(FetchFileSave* saver);

#ifdef __cplusplus
}
#endif
