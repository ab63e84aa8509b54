/*
 * Inside the storage service: the service record, the request records that travel through its queue
 * and the backend operation table. Only the service, its client and its backend include this.
 */
#pragma once

#include "kelo_event_flag.h"
#include "kelo_message_queue.h"
#include "kelo_thread.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A caller's one-shot completion flag: the service sets bit 0 when the request is done. */
typedef KeloEventFlag* KeloApiLock;
#define STORAGE_API_LOCK_DONE 1u

/* internal_error_id of an open refused with FSE_ALREADY_OPEN because a handle of the calling thread
 * itself holds the path: waiting for a close would wait for ever. */
#define STORAGE_CONFLICT_OWN_THREAD (-1)

/* One read or write request moves at most this many bytes (the width of its count). */
#define STORAGE_IO_PIECE_MAX 65535u

/* "/bkp" larger than this (513 MiB less one byte) is an old partition table. */
#define STORAGE_BACKUP_SIZE_MAX 537919487ull

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

const char* storage_data_status_text(uint8_t status);

/* A lost card is mounted again at most this often, at the first request after the wait. */
#define STORAGE_CARD_RETRY_MS 1000u

/* Mounts the card as at start-up: "/bkp", its size check, then "/ext". True when both mounted. With
 * quiet, a card that does not answer at all is not logged (it was, when it was lost). */
bool storage_mount_card(Storage* app, bool quiet);
/* Between requests: unmounts both storages once the card no longer answers even to a new
 * initialisation, and, while it is lost, tries to mount it again after the back-off (or at once with
 * retry_now: a mount request). */
void storage_card_watch(Storage* app, bool retry_now);

typedef struct StorageFile StorageFile;
struct StorageFile {
    File* file;
    void* file_data;       /* the backend's object */
    KeloString* path;      /* after alias resolution */
    KeloString* canonical; /* the path as the open rule compares it */
    uint8_t access_mode;   /* FS_AccessMode; 0 for a directory */
    KeloThreadId owner;    /* the thread that opened it */
    StorageFile* next;
};

typedef struct StorageData StorageData;
typedef struct FS_Api FS_Api;

struct StorageData {
    const FS_Api* fs_api;
    void* data;     /* SDData */
    uint8_t status; /* StorageStatus */
    StorageFile* files;
    uint32_t timestamp;
    bool read_only;
};

typedef struct {
    bool (*open)(StorageData* ctx, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
    bool (*close)(StorageData* ctx, File* file);
    uint32_t (*read)(StorageData* ctx, File* file, void* buff, uint32_t bytes);
    uint32_t (*write)(StorageData* ctx, File* file, const void* buff, uint32_t bytes);
    bool (*seek)(StorageData* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(StorageData* ctx, File* file);
    bool (*truncate)(StorageData* ctx, File* file);
    uint64_t (*size)(StorageData* ctx, File* file);
    bool (*sync)(StorageData* ctx, File* file);
    bool (*eof)(StorageData* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(StorageData* ctx, File* file, const char* path);
    bool (*close)(StorageData* ctx, File* file);
    bool (*read)(StorageData* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(StorageData* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*stat)(StorageData* ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*remove)(StorageData* ctx, const char* path);
    FS_Error (*mkdir)(StorageData* ctx, const char* path);
    FS_Error (*fs_info)(StorageData* ctx, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    bool (*equivalent_path)(const char* path1, const char* path2);
    /* A file to a name that does not exist, on the same storage. */
    FS_Error (*rename)(StorageData* ctx, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(StorageData* ctx);
    FS_Error (*unmount)(StorageData* ctx);
    FS_Error (*format)(StorageData* ctx);
    FS_Error (*info)(StorageData* ctx, SDInfo* info);
    const char* (*prefix)(StorageData* ctx);
} FS_Storage_Api;

struct FS_Api {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
};

struct Storage {
    KeloMessageQueue* message_queue;
    KeloEventFlag* shutdown_gate; /* bit 0 set while requests are taken */
    StorageData storage[ST_MAX];
    KeloPubSub* pubsub;
    KeloString* path_aliased;
    KeloString* path_storage;
    struct {
        bool lost;         /* the card stopped answering while mounted: both storages are unmounted */
        uint32_t retry_at; /* tick from which the next request tries to mount it again */
    } card;
};

#define STORAGE_GATE_OPEN 1u
#define STORAGE_QUEUE_LENGTH 8u
#define STORAGE_WORK_BUFFER 256u

typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
    StorageCommandCommonRename = 29,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    uint8_t access_mode;
    uint8_t open_mode;
    KeloThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    KeloThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    KeloThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    KeloThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    KeloThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    KeloString* path;
    KeloThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    KeloThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    const char* old_path;
    const char* new_path;
    KeloThreadId thread_id;
} SADataCRename;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    KeloThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    KeloThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataCRename crename;
    SADataFile file;
    SADataPath path;
    SAInfo sdinfo;
    SAReadOnly readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    KeloApiLock lock;
    uint8_t command; /* StorageCommand */
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

/* The service. */
int32_t storage_srv(void* p);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);
void storage_power_pubsub_callback(const void* message, void* context);

/* Finds the storage of a path: ST_BKP, ST_EXT or ST_MAX (none). */
StorageType storage_get_type_by_path(const char* path);

/* The FAT backend. */
extern const FS_Api fs_api;
void storage_ext_init(StorageData* storage, size_t logical_unit_number);
FS_Error storage_ext_init_bsp(void);
/* True when the card answers, after initialising it again if a transfer had failed. */
bool storage_ext_card_alive(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons(void);
FS_Error storage_ext_parse_error(int result);

/* The open-file record of a handle on this storage, or NULL. */
StorageFile* storage_get_file(StorageData* storage, const File* file);
/* The backend object of a handle's record; a handle without a record is a broken contract. */
void* storage_get_storage_file_data(const File* file, StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);

/* The POSIX descriptor table over this service. */
void storage_posix_api_init(Storage* storage);

#ifdef __cplusplus
}
#endif
