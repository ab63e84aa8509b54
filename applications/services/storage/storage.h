/*
 * Storage: the only way to the memory card.
 *
 * Record "storage" (RECORD_STORAGE). Every call below turns into requests of the storage service
 * thread ("StorageSrv"), which executes them one at a time in arrival order, and blocks the caller
 * until its request has been executed. Paths begin with "/ext" (main partition) or "/bkp" (backup
 * partition, read-only after start-up); "/data" and "/assets" are the calling thread's application
 * folders "/ext/apps_data/<appid>" and "/ext/apps_assets/<appid>".
 *
 * Broken contracts (crash): a NULL storage, handle, or (where marked) path or buffer; a call from an
 * interrupt, from the storage thread itself or from a StorageEvent subscriber. After the power
 * service's Shutdown event every call blocks until the reset that follows.
 *
 * An open handle must be closed or freed by its owner even when the open failed.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

/* The longest name a directory read hands out, without its terminator. */
#define STORAGE_NAME_LENGTH 255u

typedef struct Storage Storage;

typedef enum {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum {
    FSOM_OPEN_EXISTING = 1,
    FSOM_OPEN_ALWAYS = 2,
    FSOM_OPEN_APPEND = 4,
    FSOM_CREATE_NEW = 8,
    FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode;

typedef enum {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

/* A file or directory handle. Fields are written by the storage service while the owner waits. */
typedef struct {
    uint32_t file_id;          /* identity of the open-file record, 0 while none */
    uint8_t type;              /* FileType */
    uint8_t error_id;          /* FS_Error of the last operation */
    int32_t internal_error_id; /* the backend's own result of the last operation */
    Storage* storage;
} File;

#define FSF_DIRECTORY 1u

typedef struct {
    uint8_t flags; /* FSF_DIRECTORY */
    uint64_t size; /* bytes */
} FileInfo;

/* Bit 0 of flags; NULL is a broken contract. */
bool file_info_is_dir(const FileInfo* info);

typedef enum {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef struct {
    uint8_t fs_type; /* SDFsType */
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors per cluster */
    uint16_t sector_size;  /* bytes */
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[7]; /* six characters and the terminator */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

const char* sd_api_get_fs_type_text(uint8_t fs_type);

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    uint8_t type; /* StorageEventType */
} StorageEvent;

/* Handles. */
File* storage_file_alloc(Storage* storage);
/* Closes the handle first when it is open. */
void storage_file_free(File* file);
/* True from an open request (also a failed one) until the close. */
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
const char* storage_error_get_desc(FS_Error error);
/* The same texts. */
const char* filesystem_api_error_get_desc(FS_Error error);

/* Files. The open waits while another handle holds the path in a conflicting way; a conflict with a
 * handle of the calling thread itself answers FSE_ALREADY_OPEN at once. path must not be NULL. */
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
/* The same without waiting: a path in use elsewhere fails at once with FSE_ALREADY_OPEN. */
bool storage_file_open_nowait(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
/* Any length, in requests of at most 65,535 bytes; stops at an error or a short piece. */
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
/* From the start, or forward from the current position. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
/* Cuts the file at the current position. */
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
/* Writes what the file system still holds of the file to the card. */
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);

/* Directories. */
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
/* The next entry; fileinfo and name may be NULL; name is cut to name_length with its terminator.
 * False at the end (FSE_NOT_EXIST) or on an error. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

/* Paths. */
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
/* Unix time of the last change of the storage that holds the path (not of the file). */
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
/* A file or an empty directory. */
FS_Error storage_common_remove(Storage* storage, const char* path);
/* One level. */
FS_Error storage_common_mkdir(Storage* storage, const char* path);
/* Bytes of the storage that holds the path; every output may be NULL. */
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
/* Rewrites path by the alias rules and creates the caller's data folder for a "/data" path. */
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, KeloString* path);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
/* Same entry of one storage (FAT names compare without regard to case). */
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);

/* Volumes. */
FS_Error storage_sd_format(Storage* storage, const char* path);
/* Re-partitions and formats the whole card; the path must be "/". */
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
/* FSE_OK when the storage of the path is mounted. */
FS_Error storage_sd_status(Storage* storage, const char* path);
void storage_backup_set_readonly(Storage* storage, bool readonly);
/* Syncs every file open for writing; the service takes no request afterwards. */
void storage_common_shutdown(Storage* storage);
/* Channel of StorageEvent; subscribers run on the storage thread and must not call the storage. */
KeloPubSub* storage_get_pubsub(Storage* storage);

/* Conveniences. */
/* True when the path is gone (removed or never there). */
bool storage_simply_remove(Storage* storage, const char* path);
/* True when the directory is there (created or already there). */
bool storage_simply_mkdir(Storage* storage, const char* path);
/* A file or a whole tree; true when nothing is left. */
bool storage_simply_remove_recursive(Storage* storage, const char* path);
/* At most buf_sz - 1 bytes into a zero-filled buffer; 0 when the file cannot be opened. */
size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz);
/* Creates or empties the file and writes the buffer; true only when every byte was written. */
bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length);
/* The first free name in dirname: filename, or filename followed by the smallest free number (up to
 * max_len characters); without directory and extension. */
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               KeloString* nextfilename, uint8_t max_len);

#ifdef __cplusplus
}
#endif
