/*
 * Tar archives on the storage service: POSIX ustar (and GNU) archives, plain or compressed with
 * heatshrink or gzip, read entry by entry, unpacked into a directory, or packed from one.
 *
 * Reading is strictly forward; headers are verified (platform/tar, mtar.h), and a compressed archive is
 * read to its stream's end after the last entry, so a gzip trailer whose CRC-32 or length disagrees
 * fails the unpack. Unpacking is safe
 * against names from outside: a leading "/" and "." components are dropped, "./" (as `tar -C dir
 * -cf x.tar .` writes) is stripped, and a ".." component refuses the whole archive; missing parent
 * directories are created, the destination included. Each file receives exactly the size its header
 * announced. A target held open elsewhere is retried 10 times, 25 ms apart, without waiting behind
 * the holder. Compressed archives can only be read.
 *
 * Every operation reports failure by false and leaves the archive open; the caller frees it. Partial
 * results stay on the storage. An archive belongs to one thread. Broken contracts (crash): NULL
 * archive, storage or path prefix.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a', /* plain, gzip or heatshrink, by the file's first bytes */
} TarOpenMode;

/* The unpack filter: false skips the entry. The name is the entry's cleaned name ("./" stripped). */
typedef bool (*tar_unpack_file_cb)(const char* entry_name, bool is_directory, void* context);
/* May rewrite a regular file's name before it is joined to the destination. */
typedef void (*TarArchiveNameConverter)(KeloString* name);

TarArchive* tar_archive_alloc(Storage* storage);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_free(TarArchive* archive);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

/* Every entry into destination; true if all went well. Directories and regular files are made,
 * other entry types skipped with a warning. */
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

/* One file of file_size bytes (its size from the listing: a file that changed size meanwhile
 * fails), or a whole tree under path_prefix ("" for none). Finish with tar_archive_finalize. */
bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, uint64_t file_size);
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);

/* Single steps for writers. */
bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, uint64_t data_len);
/* True only if all len bytes were written (and the header announced them). */
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, int32_t len);
/* Pads the entry; false while announced data is missing. */
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_finalize(TarArchive* archive);

#ifdef __cplusplus
}
#endif
