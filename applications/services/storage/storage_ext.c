/* The FAT backend: the storage service's operations on the card's two partitions. Runs only on the
 * storage thread. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fat.h"
#include "kelo_check.h"
#include "kelo_hal_sd.h"
#include "kelo_hal_sd_disk.h"
#include "kelo_log.h"
#include "storage_i.h"

/* Carries out storage operations through the FatFs library and translates its results into
   FS_Error. The service reaches them through the fs_api table, which storage_ext_init attaches to
   a StorageData together with an SDData that holds the drive prefix and the FATFS object. Opening
   a file or directory allocates a FIL or DIR and attaches it to the handle; later operations fetch
   it from there, and the matching close frees it. Handle operations report through the two error
   fields of the File, path and volume operations through their return value. Mounting, unmounting
   and formatting also move storage->status. */
#define TAG "StorageExt"

#define STORAGE_EXT_LABEL "Vantrel SD"
/* Bytes lent to f_mkfs and f_fdisk, which need at least one sector; a larger area would only make
   formatting faster. */
#define STORAGE_EXT_WORK_AREA 512u
/* The backup partition of a new partition table: 256 MiB. */
#define STORAGE_EXT_BACKUP_SECTORS 0x80000u
/* Byte counts below multiply by this constant and not by a size read from the volume, so they hold
   only for sectors of 512 bytes. */
#define STORAGE_EXT_SECTOR 512u

typedef struct {
    /* FatFs keeps this pointer from f_mount until the drive is unregistered, so the object must
       outlive the mount. */
    FATFS* fs;
    /* Drive prefix of up to three characters and the terminator, such as "0:/". Its first
       character is also the drive digit that storage_ext_format puts before the label. */
    char path[4];
} SDData;

static SDData* storage_ext_data(StorageData* storage) {
    /* An operation that arrives before storage_ext_init has attached the data stops here instead
       of following a null pointer. */
    kelo_check(storage->data);
    return storage->data;
}

/* Several library codes fold into one FS_Error: a missing file, a missing folder and a partition
   without a file system all read as FSE_NOT_EXIST. Codes without a case, such as FR_DISK_ERR,
   become FSE_INTERNAL, so the exact cause survives only where the caller also keeps the raw
   result. */
FS_Error storage_ext_parse_error(int result) {
    switch(result) {
    case FR_OK:
        return FSE_OK;
    case FR_NOT_READY:
        return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM:
        return FSE_NOT_EXIST;
    case FR_INVALID_NAME:
        return FSE_INVALID_NAME;
    case FR_DENIED:
        return FSE_DENIED;
    case FR_EXIST:
        return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER:
        return FSE_INVALID_PARAMETER;
    default:
        return FSE_INTERNAL;
    }
}

/* Records the library's result in the handle; true on success. */
static bool storage_ext_result(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

/* Files. */

static bool storage_ext_file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                                  FS_OpenMode open_mode) {
    FIL* fil = malloc(sizeof(FIL));
    /* Attached before f_open runs, so that the close finds and frees the object even when the open
       failed. */
    storage_set_storage_file_data(file, fil, storage);
    BYTE mode = 0;
    if(access_mode & FSAM_READ) mode |= FA_READ;
    if(access_mode & FSAM_WRITE) mode |= FA_WRITE;
    /* FSOM_OPEN_EXISTING needs no line of its own, because FA_OPEN_EXISTING is zero in FatFs.
       Access 3 (FSAM_READ_WRITE) with FSOM_CREATE_ALWAYS gives FA_READ, FA_WRITE and
       FA_CREATE_ALWAYS together. */
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return storage_ext_result(file, f_open(fil, path, mode));
}

static bool storage_ext_file_close(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    bool result = storage_ext_result(file, f_close(fil));
    /* The object goes even when f_close reported an error, so a failed close cannot be repeated.
       Clearing the attached pointer afterwards keeps the freed object from being fetched again. */
    free(fil);
    storage_set_storage_file_data(file, NULL, storage);
    return result;
}

static uint32_t storage_ext_file_read(StorageData* storage, File* file, void* buff, uint32_t bytes) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    /* Stays 0 if the library refuses the read early. A count below the request with FSE_OK means
       the end of the file. */
    UINT done = 0;
    storage_ext_result(file, f_read(fil, buff, bytes, &done));
    return done;
}

static uint32_t storage_ext_file_write(StorageData* storage, File* file, const void* buff, uint32_t bytes) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    UINT done = 0;
    /* FatFs answers FR_OK on a full volume and merely counts fewer bytes, so the caller must
       compare the returned count with its request as well as look at the error. */
    storage_ext_result(file, f_write(fil, buff, bytes, &done));
    return done;
}

static bool storage_ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    /* offset is unsigned, so a relative seek can only go forward: from position 100, offset 20
       leads to 120, or to 20 with from_start. Past the end, f_lseek extends a file open for
       writing and stops at the end of one open for reading only. */
    const FSIZE_t target = from_start ? (FSIZE_t)offset : f_tell(fil) + (FSIZE_t)offset;
    return storage_ext_result(file, f_lseek(fil, target));
}

static uint64_t storage_ext_file_tell(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    /* f_tell reads a field of the FIL and cannot fail, so both error fields are reset by hand;
       otherwise the handle would still show the result of an earlier operation. The size and
       end-of-file queries do the same. */
    file->internal_error_id = FR_OK;
    file->error_id = FSE_OK;
    return f_tell(fil);
}

static bool storage_ext_file_truncate(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    /* Cuts at the current position, so the caller seeks first. A file opened without write access
       gives FSE_DENIED. */
    return storage_ext_result(file, f_truncate(fil));
}

static uint64_t storage_ext_file_size(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    file->internal_error_id = FR_OK;
    file->error_id = FSE_OK;
    return f_size(fil);
}

static bool storage_ext_file_sync(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    return storage_ext_result(file, f_sync(fil));
}

static bool storage_ext_file_eof(StorageData* storage, File* file) {
    FIL* fil = storage_get_storage_file_data(file, storage);
    file->internal_error_id = 0;
    file->error_id = FSE_OK;
    return f_eof(fil) != 0;
}

/* Directories. */

static bool storage_ext_dir_open(StorageData* storage, File* file, const char* path) {
    DIR* dir = malloc(sizeof(DIR));
    /* Attached before f_opendir for the same reason as in the file open: the close has to free the
       DIR after a failure too. */
    storage_set_storage_file_data(file, dir, storage);
    return storage_ext_result(file, f_opendir(dir, path));
}

static bool storage_ext_dir_close(StorageData* storage, File* file) {
    DIR* dir = storage_get_storage_file_data(file, storage);
    bool result = storage_ext_result(file, f_closedir(dir));
    free(dir);
    storage_set_storage_file_data(file, NULL, storage);
    return result;
}

static void storage_ext_fill_info(const FILINFO* entry, FileInfo* fileinfo) {
    if(!fileinfo) return;
    fileinfo->size = entry->fsize;
    fileinfo->flags = (entry->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

/* Reads one entry into a temporary FILINFO on the heap, which keeps its long name buffer off the
   stack of the storage thread. A name that does not fit is cut: with name_length 5, "photo.jpg"
   arrives as "phot". */
static bool storage_ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name,
                                 uint16_t name_length) {
    DIR* dir = storage_get_storage_file_data(file, storage);
    FILINFO* entry = malloc(sizeof(FILINFO));
    bool result = storage_ext_result(file, f_readdir(dir, entry));
    if(result) {
        storage_ext_fill_info(entry, fileinfo);
        if(name && name_length > 0) snprintf(name, name_length, "%s", entry->fname);
        /* FatFs marks the end of a directory with FR_OK and an empty name. This turns it into
           false with FSE_NOT_EXIST, while internal_error_id stays FR_OK and so tells the end from
           a real failure. */
        if(entry->fname[0] == '\0') {
            file->error_id = FSE_NOT_EXIST;
            result = false;
        }
    }
    free(entry);
    return result;
}

static bool storage_ext_dir_rewind(StorageData* storage, File* file) {
    DIR* dir = storage_get_storage_file_data(file, storage);
    /* A null entry pointer asks FatFs to go back to the first entry instead of reading one. */
    return storage_ext_result(file, f_readdir(dir, NULL));
}

/* Paths. */

static FS_Error storage_ext_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    (void)storage;
    FILINFO* entry = malloc(sizeof(FILINFO));
    FRESULT result = f_stat(path, entry);
    /* fileinfo is left untouched on failure and may be NULL when the caller only asks whether the
       path exists. */
    if(result == FR_OK) storage_ext_fill_info(entry, fileinfo);
    free(entry);
    return storage_ext_parse_error(result);
}

static FS_Error storage_ext_common_remove(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_unlink(path));
}

static FS_Error storage_ext_common_rename(StorageData* storage, const char* old_path, const char* new_path) {
    (void)storage;
    return storage_ext_parse_error(f_rename(old_path, new_path));
}

static FS_Error storage_ext_common_mkdir(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_mkdir(path));
}

static FS_Error storage_ext_common_fs_info(StorageData* storage, const char* fs_path, uint64_t* total_space,
                                           uint64_t* free_space) {
    (void)fs_path;
    SDData* data = storage_ext_data(storage);
    DWORD free_clusters = 0;
    FATFS* fs = NULL;
    FRESULT result = f_getfree(data->path, &free_clusters, &fs);
    if(result == FR_OK) {
        /* The FAT has two reserved entries, hence the subtraction. With n_fatent 1002 and 8
           sectors per cluster, 1000 * 8 * 512 gives 4,096,000 bytes. The cast comes first because
           a 32-bit product would wrap at 4 GiB. */
        if(total_space) *total_space = (uint64_t)(fs->n_fatent - 2) * fs->csize * STORAGE_EXT_SECTOR;
        if(free_space) *free_space = (uint64_t)free_clusters * fs->csize * STORAGE_EXT_SECTOR;
    }
    return storage_ext_parse_error(result);
}

/* Compares whole paths after folding only the ASCII letters, so "0:/A.txt" equals "0:/a.txt" while
   accented letters must match exactly. Separators count as ordinary characters: a trailing slash
   makes two paths differ. */
static bool storage_ext_common_equivalent_path(const char* path1, const char* path2) {
    for(;; path1++, path2++) {
        char a = *path1, b = *path2;
        if(a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if(b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
        if(a != b) return false;
        if(a == '\0') return true;
    }
}

/* Volumes. */

FS_Error storage_ext_mount(StorageData* storage) {
    SDData* data = storage_ext_data(storage);
    /* The last argument 1 makes FatFs read the volume now, so a missing file system shows up here
       and not at the first access. On failure the status keeps its former value. */
    FS_Error error = storage_ext_parse_error(f_mount(data->fs, data->path, 1));
    if(error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* data = storage_ext_data(storage);
    /* A null object unregisters the drive; data->fs itself stays allocated for the next mount. */
    FS_Error error = storage_ext_parse_error(f_mount(NULL, data->path, 0));
    if(error == FSE_OK) storage->status = StorageStatusNotReady;
    return error;
}

static FS_Error storage_ext_mount_proxy(StorageData* storage) {
    return storage_ext_mount(storage);
}

static FS_Error storage_ext_unmount_proxy(StorageData* storage) {
    return storage_ext_unmount(storage);
}

static FRESULT storage_ext_mkfs(const char* path, BYTE format) {
    /* Fields not named here are zero, which leaves cluster size, alignment and the like to the
       library's defaults. */
    MKFS_PARM parm = {.fmt = format};
    void* work = malloc(STORAGE_EXT_WORK_AREA);
    FRESULT result = f_mkfs(path, &parm, work, STORAGE_EXT_WORK_AREA);
    free(work);
    return result;
}

/* Formats one partition, passing through the states a failure leaves it in. */
static FS_Error storage_ext_format(StorageData* storage) {
    SDData* data = storage_ext_data(storage);
    FRESULT result = storage_ext_mkfs(data->path, FM_ANY);
    /* Set before the result is tested, because the early return must leave the status that
       describes this failure. The later steps follow the same pattern: NoFS if labelling fails,
       NotMounted if mounting fails. */
    storage->status = StorageStatusNotAccessible;
    if(result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNoFS;
    /* "N:label" puts the label on this drive. */
    char label[sizeof(STORAGE_EXT_LABEL) + 2];
    /* The label text takes 11 bytes with its terminator and the drive digit with its colon takes
       2, so the array is filled exactly. */
    snprintf(label, sizeof(label), "%c:%s", data->path[0], STORAGE_EXT_LABEL);
    result = f_setlabel(label);
    if(result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNotMounted;
    result = f_mount(data->fs, data->path, 1);
    if(result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusOK;
    return FSE_OK;
}

/* Works on physical drive 0 and touches no StorageData, so mounting and status are left to the
   caller. The card size is read first: if that fails, nothing has been written yet. */
FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors = 0;
    DRESULT disk = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if(disk != RES_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "disk_ioctl failed: %d", (int)disk);
        return FSE_INTERNAL;
    }
    /* The second partition asks for the whole card and is cut to what remains. */
    const LBA_t table[] = {STORAGE_EXT_BACKUP_SECTORS, sectors, 0};
    /* In the table above, f_fdisk takes values over 100 as sector counts and smaller ones as
       percentages; the zero ends the list. */
    void* work = malloc(STORAGE_EXT_WORK_AREA);
    FRESULT result = f_fdisk(0, table, work);
    free(work);
    if(result != FR_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "f_fdisk failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    result = storage_ext_mkfs("0:/", FM_EXFAT);
    if(result != FR_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "f_mkfs \"0:/\" failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    result = storage_ext_mkfs("1:/", FM_EXFAT);
    if(result != FR_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "f_mkfs \"1:/\" failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    return FSE_OK;
}

static uint8_t storage_ext_fs_type(BYTE fs_type) {
    switch(fs_type) {
    case FS_FAT12:
        return FST_FAT12;
    case FS_FAT16:
        return FST_FAT16;
    case FS_FAT32:
        return FST_FAT32;
    case FS_EXFAT:
        return FST_EXFAT;
    default:
        return FST_UNKNOWN;
    }
}

static FS_Error storage_ext_info(StorageData* storage, SDInfo* info) {
    kelo_check(info);
    SDData* data = storage_ext_data(storage);
    memset(info, 0, sizeof(SDInfo));
    FRESULT result = f_getlabel(data->path, info->label, NULL);
    if(result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        result = f_getfree(data->path, &free_clusters, &fs);
        if(result == FR_OK) {
            info->fs_type = storage_ext_fs_type(fs->fs_type);
            /* Two sectors make one KiB. Dividing by 1024 before multiplying by 512 rounds down to
               a multiple of 512 KiB: 1000 clusters of 64 sectors give 64,000 / 1024 = 62, then
               31,744. */
            info->kb_total = (uint32_t)((uint64_t)(fs->n_fatent - 2) * fs->csize / 1024 * 512);
            info->kb_free = (uint32_t)((uint64_t)free_clusters * fs->csize / 1024 * 512);
            info->cluster_size = (uint16_t)fs->csize;
            info->sector_size = STORAGE_EXT_SECTOR;
        }
    }
    /* The card's identity is filled in even when the file system could not be read; the return
       value speaks for the file system part alone. */
    KeloHalSdInfo card;
    kelo_hal_sdmmc_get_card_info(&card);
    info->manufacturer_id = card.manufacturer_id;
    memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
    memcpy(info->product_name, card.product_name, sizeof(info->product_name));
    info->product_revision_major = card.product_revision_major;
    info->product_revision_minor = card.product_revision_minor;
    info->product_serial_number = card.product_serial_number;
    info->manufacturing_month = card.manufacturing_month;
    info->manufacturing_year = card.manufacturing_year;
    return storage_ext_parse_error(result);
}

static const char* storage_ext_prefix(StorageData* storage) {
    return storage_ext_data(storage)->path;
}

/* One constant table serves each storage set up by storage_ext_init; what differs between
   partitions lives in storage->data. */
const FS_Api fs_api = {
    .file =
        {
            .open = storage_ext_file_open,
            .close = storage_ext_file_close,
            .read = storage_ext_file_read,
            .write = storage_ext_file_write,
            .seek = storage_ext_file_seek,
            .tell = storage_ext_file_tell,
            .truncate = storage_ext_file_truncate,
            .size = storage_ext_file_size,
            .sync = storage_ext_file_sync,
            .eof = storage_ext_file_eof,
        },
    .dir =
        {
            .open = storage_ext_dir_open,
            .close = storage_ext_dir_close,
            .read = storage_ext_dir_read,
            .rewind = storage_ext_dir_rewind,
        },
    .common =
        {
            .stat = storage_ext_common_stat,
            .remove = storage_ext_common_remove,
            .mkdir = storage_ext_common_mkdir,
            .fs_info = storage_ext_common_fs_info,
            .equivalent_path = storage_ext_common_equivalent_path,
            .rename = storage_ext_common_rename,
        },
    .storage =
        {
            .mount = storage_ext_mount_proxy,
            .unmount = storage_ext_unmount_proxy,
            .format = storage_ext_format,
            .info = storage_ext_info,
            .prefix = storage_ext_prefix,
        },
};

/* Must run before any operation of the table is used on this storage. It allocates the data
   without mounting, so the status is not changed here. */
void storage_ext_init(StorageData* storage, size_t logical_unit_number) {
    kelo_check(storage);
    SDData* data = malloc(sizeof(SDData));
    data->fs = malloc(sizeof(FATFS));
    storage->fs_api = &fs_api;
    storage->data = data;
    fatfs_init(data->path, logical_unit_number);
}

FS_Error storage_ext_init_bsp(void) {
    /* The 1 is FSE_NOT_READY. */
    return kelo_hal_sdmmc_init_card() ? FSE_OK : (FS_Error)1;
}

bool storage_ext_card_alive(void) {
    return kelo_hal_sd_ensure_alive();
}

const char* sd_api_get_fs_type_text(uint8_t fs_type) {
    switch(fs_type) {
    case FST_FAT12:
        return "FAT12";
    case FST_FAT16:
        return "FAT16";
    case FST_FAT32:
        return "FAT32";
    case FST_EXFAT:
        return "EXFAT";
    default:
        return "UNKNOWN";
    }
}
