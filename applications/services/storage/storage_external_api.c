/* The storage client: every call is one or more requests to the storage thread, and blocks until
 * each has been executed. */
#include <stdlib.h>
#include <string.h>

#include "dir_walk.h"
#include "file_stream.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "storage_i.h"

/* Packs the arguments of a call into an SAData on the caller's stack, queues it for the storage
   thread and sleeps until the SAReturn beside it has been filled in. Opens go through
   storage_open_waiting, which repeats a refused request after a close elsewhere. Long reads and
   writes are split into pieces, and copy, rename and recursive removal are built from many
   separate requests. Such a sequence is not atomic: other threads' requests can run between its
   steps. Simple state questions about a handle are answered from its fields without a request. */
#define TAG "StorageAPI"

/* storage_dir_read is told one byte less, 256, which holds the longest name of 255 characters and
   its terminator. */
#define STORAGE_REMOVE_NAME_BUFFER 257u

/* Posts one request and waits until the service has executed it. */
static void storage_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    kelo_check(storage);
    /* Waiting is impossible in an interrupt or with interrupts masked, so such a call stops here
       and not in a wait that cannot end. */
    kelo_check(!kelo_kernel_is_irq_or_masked());
    /* The message carries pointers to data and ret, which live on the caller's stack. That works
       only because this function does not return before the service has set the lock. Each request
       has its own lock, so threads waiting at the same time cannot wake each other. */
    StorageMessage message = {
        .lock = kelo_event_flag_alloc(),
        .command = (uint8_t)command,
        .data = data,
        .return_data = ret,
    };
    kelo_check(kelo_message_queue_put(storage->message_queue, &message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message.lock, STORAGE_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.lock);
}

static bool storage_file_request_bool(File* file, StorageCommand command) {
    kelo_check(file);
    SAData data = {.file = {.file = file}};
    /* Zeroed, so a command that leaves the result unwritten reads as false. */
    SAReturn ret = {0};
    storage_request(file->storage, command, &data, &ret);
    return ret.bool_value;
}

static uint64_t storage_file_request_uint64(File* file, StorageCommand command) {
    kelo_check(file);
    SAData data = {.file = {.file = file}};
    SAReturn ret = {0};
    storage_request(file->storage, command, &data, &ret);
    return ret.uint64_value;
}

static FS_Error storage_path_request(Storage* storage, StorageCommand command, const char* path) {
    kelo_check(path);
    /* The thread id has to be taken here, in the caller's context: the service runs on its own
       thread and needs it to tell whose folder "/data" or "/assets" means. */
    SAData data = {.path = {.path = path, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, command, &data, &ret);
    return ret.error_value;
}

/* Handles. */

bool file_info_is_dir(const FileInfo* info) {
    kelo_check(info);
    return (info->flags & FSF_DIRECTORY) != 0;
}

File* storage_file_alloc(Storage* storage) {
    kelo_check(storage);
    File* file = malloc(sizeof(File));
    /* storage_file_free goes by this field, so a handle that was never opened is freed without a
       close request. */
    file->type = FileTypeClosed;
    file->storage = storage;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "File/Dir %p alloc", (void*)file);
    return file;
}

void storage_file_free(File* file) {
    kelo_check(file);
    /* A directory and a file need different close commands. After a failed open the type still
       says open, so the close is sent then too and releases what the open attached. */
    if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    } else if(file->type != FileTypeClosed) {
        storage_file_close(file);
    }
    kelo_log_print_format(KeloLogLevelTrace, TAG, "File/Dir %p free", (void*)file);
    free(file);
}

bool storage_file_is_open(File* file) {
    kelo_check(file);
    /* Read straight from the handle without a request, as are the type and error questions below;
       they tell what the owner's last operation left. */
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    kelo_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    kelo_check(file);
    return (FS_Error)file->error_id;
}

const char* filesystem_api_error_get_desc(FS_Error error) {
    switch(error) {
    case FSE_OK:
        return "OK";
    case FSE_NOT_READY:
        return "filesystem not ready";
    case FSE_EXIST:
        return "file/dir already exist";
    case FSE_NOT_EXIST:
        return "file/dir not exist";
    case FSE_INVALID_PARAMETER:
        return "invalid parameter";
    case FSE_DENIED:
        return "access denied";
    case FSE_INVALID_NAME:
        return "invalid name/path";
    case FSE_INTERNAL:
        return "internal error";
    case FSE_NOT_IMPLEMENTED:
        return "function not implemented";
    case FSE_ALREADY_OPEN:
        return "file is already open";
    default:
        return "unknown error";
    }
}

const char* storage_error_get_desc(FS_Error error) {
    return filesystem_api_error_get_desc(error);
}

const char* storage_file_get_error_desc(File* file) {
    return storage_error_get_desc(storage_file_get_error(file));
}

/* The waiting open. */

static void storage_close_waiter_callback(const void* message, void* context) {
    /* Runs on the storage thread, where a storage request would wait for itself, so it does
       nothing but wake the waiter. */
    const StorageEvent* event = message;
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        kelo_event_flag_set(context, 1);
    }
}

/* Sends the open request until it is not refused for a path in use elsewhere; a close anywhere wakes
 * the waiter for another try. A path held by the calling thread itself is answered at once: no
 * close of it can come while this thread waits. */
static bool storage_open_waiting(File* file, StorageCommand command, SAData* data) {
    /* The subscription is made before the first request. If it came after a refusal, a close
       falling between the two would go unseen and the waiter could sleep for ever. */
    KeloEventFlag* closed = kelo_event_flag_alloc();
    KeloPubSubSubscription* subscription =
        kelo_pubsub_subscribe(file->storage->pubsub, storage_close_waiter_callback, closed);
    bool result;
    while(true) {
        /* Marked open before the request, so that a failed open still leaves a handle that
           storage_file_free will close. It is set again for each try. */
        file->type = command == StorageCommandDirOpen ? FileTypeOpenDir : FileTypeOpenFile;
        SAReturn ret = {0};
        storage_request(file->storage, command, data, &ret);
        result = ret.bool_value;
        /* Three ways out: the open worked, it failed for a reason that waiting cannot cure, or the
           calling thread itself holds the path. */
        if(result || file->error_id != FSE_ALREADY_OPEN || file->internal_error_id == STORAGE_CONFLICT_OWN_THREAD) {
            break;
        }
        /* The event does not say which path was closed, so waking only means that another try is
           worthwhile; the next request may be refused again. */
        kelo_event_flag_wait(closed, 1, KeloFlagWaitAny, KeloWaitForever);
    }
    /* Unsubscribed before the flag is freed, because the callback would otherwise set a flag that
       is gone. */
    kelo_pubsub_unsubscribe(file->storage->pubsub, subscription);
    kelo_event_flag_free(closed);
    return result;
}

/* The request of a file open by the calling thread. */
static SAData storage_file_open_data(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    kelo_check(file);
    kelo_check(path);
    /* The path is passed as a pointer and not copied here, so the caller's string must stay
       unchanged until the open returns. */
    return (SAData){.fopen = {.file = file,
                              .path = path,
                              .access_mode = (uint8_t)access_mode,
                              .open_mode = (uint8_t)open_mode,
                              .thread_id = kelo_thread_get_current_id()}};
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SAData data = storage_file_open_data(file, path, access_mode, open_mode);
    bool result = storage_open_waiting(file, StorageCommandFileOpen, &data);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "File %p - %p open (%s)", (void*)file,
                          (void*)(uintptr_t)file->file_id, path);
    return result;
}

bool storage_file_open_nowait(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    SAData data = storage_file_open_data(file, path, access_mode, open_mode);
    /* Sends a single request without a subscription. A path in use elsewhere comes back as false
       with FSE_ALREADY_OPEN in the handle, which still needs its close or free. */
    file->type = FileTypeOpenFile;
    SAReturn ret = {0};
    storage_request(file->storage, StorageCommandFileOpen, &data, &ret);
    return ret.bool_value;
}

bool storage_file_close(File* file) {
    kelo_check(file);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "File %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return storage_file_request_bool(file, StorageCommandFileClose);
}

/* Splits the transfer because a request counts its bytes in 16 bits. A read of 150,000 bytes
   becomes pieces of 65,535, 65,535 and 18,930. The pieces are separate requests, so other threads'
   work may run between them. A length of 0 sends nothing and leaves the handle's error as it was. */
size_t storage_file_read(File* file, void* buff, size_t to_read) {
    kelo_check(file);
    kelo_check(buff || to_read == 0);
    size_t total = 0;
    while(total < to_read) {
        const uint16_t piece =
            (uint16_t)(to_read - total < STORAGE_IO_PIECE_MAX ? to_read - total : STORAGE_IO_PIECE_MAX);
        SAData data = {.fread = {.file = file, .buff = (uint8_t*)buff + total, .bytes_to_read = piece}};
        SAReturn ret = {0};
        storage_request(file->storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        /* A short piece means the end of the file, so another request would bring nothing. The
           bytes already received still count in the total. */
        if(file->error_id != FSE_OK || ret.uint16_value < piece) break;
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t to_write) {
    kelo_check(file);
    kelo_check(buff || to_write == 0);
    size_t total = 0;
    while(total < to_write) {
        const uint16_t piece =
            (uint16_t)(to_write - total < STORAGE_IO_PIECE_MAX ? to_write - total : STORAGE_IO_PIECE_MAX);
        SAData data = {.fwrite = {.file = file, .buff = (const uint8_t*)buff + total, .bytes_to_write = piece}};
        SAReturn ret = {0};
        storage_request(file->storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        /* A short piece without an error is how a full card shows itself, so callers should
           compare the total with the length they asked for. */
        if(file->error_id != FSE_OK || ret.uint16_value < piece) break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    kelo_check(file);
    /* With from_start false the offset counts forward from the current position; going back needs
       from_start and an absolute offset. */
    SAData data = {.fseek = {.file = file, .offset = offset, .from_start = from_start}};
    SAReturn ret = {0};
    storage_request(file->storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return storage_file_request_uint64(file, StorageCommandFileTell);
}

bool storage_file_truncate(File* file) {
    return storage_file_request_bool(file, StorageCommandFileTruncate);
}

bool storage_file_sync(File* file) {
    return storage_file_request_bool(file, StorageCommandFileSync);
}

uint64_t storage_file_size(File* file) {
    return storage_file_request_uint64(file, StorageCommandFileSize);
}

bool storage_file_eof(File* file) {
    return storage_file_request_bool(file, StorageCommandFileEof);
}

/* Directories. */

bool storage_dir_open(File* file, const char* path) {
    kelo_check(file);
    kelo_check(path);
    /* Uses the same waiting loop as files: the command passed below is what marks the handle as a
       directory. */
    SAData data = {.dopen = {.file = file, .path = path, .thread_id = kelo_thread_get_current_id()}};
    bool result = storage_open_waiting(file, StorageCommandDirOpen, &data);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Dir %p - %p open (%s)", (void*)file, (void*)(uintptr_t)file->file_id,
                          path);
    return result;
}

bool storage_dir_close(File* file) {
    kelo_check(file);
    kelo_log_print_format(KeloLogLevelTrace, TAG, "Dir %p - %p closed", (void*)file, (void*)(uintptr_t)file->file_id);
    return storage_file_request_bool(file, StorageCommandDirClose);
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    kelo_check(file);
    /* The service writes straight into the caller's fileinfo and name, so both must stay valid
       during the call. */
    SAData data = {.dread = {.file = file, .fileinfo = fileinfo, .name = name, .name_length = name_length}};
    SAReturn ret = {0};
    storage_request(file->storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

/* Paths. */

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    kelo_check(path);
    /* fileinfo may be NULL, which storage_common_exists uses to ask for existence alone. */
    SAData data = {.cstat = {.path = path, .fileinfo = fileinfo, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    kelo_check(path);
    kelo_check(timestamp);
    SAData data = {.ctimestamp = {.path = path, .timestamp = timestamp, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
    kelo_check(fs_path);
    SAData data = {.cfsinfo = {.fs_path = fs_path,
                               .total_space = total_space,
                               .free_space = free_space,
                               .is_read_only = is_read_only,
                               .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, KeloString* path) {
    kelo_check(path);
    /* The service rewrites the caller's string in place while this thread waits, so pointers taken
       from it earlier may no longer be valid. */
    SAData data = {.cresolvepath = {.path = path, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonResolvePath, &data, &ret);
}

bool storage_common_exists(Storage* storage, const char* path) {
    /* Any failure reads as false, an unready card included, so false does not prove that the path
       is free. */
    return storage_common_stat(storage, path, NULL) == FSE_OK;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    /* The order matters: info is filled only when the stat succeeded, so the type is tested
       second. */
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

/* With check_subdir false this asks whether both paths name the same entry; with true it also
   guards copy and rename against a target inside the source. */
static bool storage_equivalent_request(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
    kelo_check(path1);
    kelo_check(path2);
    SAData data = {
        .cequivpath = {
            .path1 = path1, .path2 = path2, .check_subdir = check_subdir, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return storage_equivalent_request(storage, path1, path2, false);
}

/* One file through two file streams; the destination must not exist yet. */
static FS_Error storage_copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Stream* source = file_stream_alloc(storage);
    Stream* destination = file_stream_alloc(storage);
    /* The destination is created only once the source is open, so a missing source leaves no empty
       file behind. */
    if(file_stream_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if(file_stream_open(destination, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
            stream_copy_full(source, destination);
        }
    }
    /* The errors are read before the streams are freed, because the streams hold them. A failure
       of the source wins over one of the destination. */
    FS_Error error = file_stream_get_error(source);
    if(error == FSE_OK) error = file_stream_get_error(destination);
    stream_free(source);
    stream_free(destination);
    return error;
}

/* A tree: the new directory, then every entry of the old one in walk order. */
static FS_Error storage_copy_tree(Storage* storage, const char* old_path, const char* new_path) {
    /* An existing target directory ends the copy here with FSE_EXIST, so trees are never merged. */
    FS_Error error = storage_common_mkdir(storage, new_path);
    if(error != FSE_OK) return error;

    DirWalk* walk = dir_walk_alloc(storage);
    KeloString* entry = kelo_string_alloc();
    KeloString* target = kelo_string_alloc();
    const size_t old_length = strlen(old_path);
    if(!dir_walk_open(walk, old_path)) {
        error = dir_walk_get_error(walk);
    } else {
        while(true) {
            FileInfo info;
            DirWalkResult result = dir_walk_read(walk, entry, &info);
            if(result == DirWalkLast) break;
            if(result == DirWalkError) {
                error = dir_walk_get_error(walk);
                break;
            }
            /* Replaces the old root by the new one. With old_path "/ext/a" the length is 6, so
               entry "/ext/a/b/c.txt" and new_path "/ext/z" give "/ext/z/b/c.txt". This relies on
               entries beginning with old_path exactly as it was passed, and on a directory coming
               before its contents. */
            kelo_string_printf(target, "%s%s", new_path, kelo_string_get_cstr(entry) + old_length);
            if(file_info_is_dir(&info)) {
                error = storage_common_mkdir(storage, kelo_string_get_cstr(target));
            } else {
                error = storage_copy_file(storage, kelo_string_get_cstr(entry), kelo_string_get_cstr(target));
            }
            /* The first failure ends the walk; what has been copied until then stays in place. */
            if(error != FSE_OK) break;
        }
    }
    dir_walk_free(walk);
    kelo_string_free(entry);
    kelo_string_free(target);
    return error;
}

/* The source is examined first, because a directory and a file take different routes and need
   different guards against copying onto themselves. */
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    kelo_check(old_path);
    kelo_check(new_path);
    FileInfo info;
    FS_Error error = storage_common_stat(storage, old_path, &info);
    if(error != FSE_OK) return error;
    if(file_info_is_dir(&info)) {
        /* Into its own subtree the walk would meet its own copies for ever. */
        if(storage_equivalent_request(storage, old_path, new_path, true)) return FSE_INVALID_NAME;
        return storage_copy_tree(storage, old_path, new_path);
    }
    /* Onto itself: the file exists, and opening it twice would wait for itself. */
    if(storage_common_equivalent_path(storage, old_path, new_path)) return FSE_EXIST;
    return storage_copy_file(storage, old_path, new_path);
}

/* Moves a file with one request where the storage can, and otherwise copies and then removes the
   source. An existing file at the target of a file rename is replaced. Directories take the copy
   route even within one storage, so they need room for a second copy and time for the whole tree. */
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    kelo_check(old_path);
    kelo_check(new_path);
    FileInfo info;
    /* Whatever the stat reported, the caller sees FSE_INVALID_NAME for a source that cannot be
       examined. */
    if(storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
    if(file_info_is_dir(&info)) {
        /* A directory may not replace a file or move into itself: the copy would recurse, and the
           removal of the source would take the copy with it. */
        if(storage_file_exists(storage, new_path) || storage_equivalent_request(storage, old_path, new_path, true)) {
            return FSE_INVALID_NAME;
        }
    } else if(storage_common_equivalent_path(storage, old_path, new_path)) {
        /* Must return before the removal below, which would otherwise delete the source itself. On
           a FAT card "a.txt" and "A.txt" are the same entry, so a rename that changes only the
           case moves nothing. */
        return FSE_OK;
    }
    /* Takes effect for file sources only, since a directory source with a file at the target has
       already been refused. */
    if(storage_file_exists(storage, new_path)) storage_common_remove(storage, new_path);
    if(!file_info_is_dir(&info)) {
        /* The file system's own rename where the storage has one; a copy between storages. */
        SAData data = {
            .crename = {.old_path = old_path, .new_path = new_path, .thread_id = kelo_thread_get_current_id()}};
        SAReturn ret = {0};
        storage_request(storage, StorageCommandCommonRename, &data, &ret);
        /* Only FSE_NOT_IMPLEMENTED leads on to the copy; success and other errors are final. */
        if(ret.error_value != FSE_NOT_IMPLEMENTED) return ret.error_value;
    }
    /* The source is removed only after a copy that reported no error. If that removal fails, the
       result is FSE_INTERNAL, with the copy complete and part of the source possibly left. */
    FS_Error error = storage_common_copy(storage, old_path, new_path);
    if(error != FSE_OK) return error;
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

/* Volumes. */

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    kelo_check(path);
    kelo_check(info);
    SAData data = {.sdinfo = {.path = path, .info = info, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return storage_path_request(storage, StorageCommandSDStatus, path);
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
    /* Carries neither path nor thread id, as the switch concerns the backup partition as a whole. */
    SAData data = {.readonly = {.readonly = readonly}};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandBackupReadOnly, &data, &ret);
}

void storage_common_shutdown(Storage* storage) {
    /* Must be the last request: the waits in storage_request have no time limit, so a later call
       would not come back. */
    SAData data = {0};
    SAReturn ret = {0};
    storage_request(storage, StorageCommandCommonShutdown, &data, &ret);
}

KeloPubSub* storage_get_pubsub(Storage* storage) {
    kelo_check(storage);
    /* The channel belongs to the storage. Callers unsubscribe from it but must not free it. */
    return storage->pubsub;
}

/* Conveniences. */

bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error error = storage_common_remove(storage, path);
    /* An absent path counts as success, so the call can be repeated. */
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error error = storage_common_mkdir(storage, path);
    /* FSE_EXIST does not tell a directory from a file, so a file of that name also gives true. */
    return error == FSE_OK || error == FSE_EXIST;
}

/* Depth first with one handle: each directory is reopened from its first entry after a child has
 * gone, so no stack of positions is needed. */
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    kelo_check(path);
    /* Settles a file, an empty directory and an absent path at once; the walk is needed only when
       this fails. */
    if(storage_simply_remove(storage, path)) return true;

    File* dir = storage_file_alloc(storage);
    char* name = malloc(STORAGE_REMOVE_NAME_BUFFER);
    KeloString* current = kelo_string_alloc_set_str(path);
    KeloString* child = kelo_string_alloc();
    bool result = false;
    /* Each round works on the directory named by current. For "/ext/a" holding b/c.txt, the first
       round descends to "/ext/a/b", the second removes c.txt and b and cuts current back to
       "/ext/a", and the third finds it empty, removes it and ends with true. */
    while(true) {
        /* After a failed open the handle still counts as open, and storage_file_free below closes
           it. */
        if(!storage_dir_open(dir, kelo_string_get_cstr(current))) break;
        bool descend = false;
        bool failed = false;
        FileInfo info;
        /* Files are removed as they are met; the first subdirectory ends the reading. A read error
           looks like the end here, but then the removal of the directory fails if something is
           left in it. */
        while(storage_dir_read(dir, &info, name, STORAGE_REMOVE_NAME_BUFFER - 1)) {
            if(file_info_is_dir(&info)) {
                kelo_string_push_back(current, '/');
                kelo_string_cat_str(current, name);
                descend = true;
                break;
            }
            kelo_string_printf(child, "%s/%s", kelo_string_get_cstr(current), name);
            if(!storage_simply_remove(storage, kelo_string_get_cstr(child))) {
                failed = true;
                break;
            }
        }
        /* Closed before the next step in each case, because the same handle is opened again and
           the directory may be about to be removed. */
        storage_dir_close(dir);
        if(failed) break;
        if(descend) continue;
        if(!storage_simply_remove(storage, kelo_string_get_cstr(current))) break;
        /* The start path itself has gone, so the walk must not climb to its parent. */
        if(kelo_string_equal_str(current, path)) {
            result = true;
            break;
        }
        /* Cutting at the last slash gives the parent, whose reading starts afresh in the next
           round. */
        size_t slash = kelo_string_search_rchar(current, '/', 0);
        kelo_string_left(current, slash);
    }
    storage_file_free(dir);
    free(name);
    kelo_string_free(current);
    kelo_string_free(child);
    return result;
}

size_t storage_simply_read_entire_file(Storage* storage, const char* path, void* buffer, size_t buf_sz) {
    kelo_check(path);
    kelo_check(buffer);
    kelo_check(buf_sz >= 1);
    /* Together with the limit of buf_sz - 1 bytes this guarantees a terminator, so a text file can
       be used as a string directly. With buf_sz 1 nothing is read. */
    memset(buffer, 0, buf_sz);
    File* file = storage_file_alloc(storage);
    size_t got = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) got = storage_file_read(file, buffer, buf_sz - 1);
    storage_file_free(file);
    return got;
}

bool storage_simply_write_entire_file(Storage* storage, const char* path, const void* buffer, size_t length) {
    kelo_check(path);
    /* The buffer must not be NULL even for length 0, which just creates or empties the file. */
    kelo_check(buffer);
    File* file = storage_file_alloc(storage);
    bool result = false;
    if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        /* Both tests are needed: a full card can show as a short count without an error. */
        result = storage_file_write(file, buffer, length) == length && storage_file_get_error(file) == FSE_OK;
    }
    storage_file_free(file);
    return result;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               KeloString* nextfilename, uint8_t max_len) {
    kelo_check(dirname);
    kelo_check(filename);
    kelo_check(fileextension);
    kelo_check(nextfilename);
    /* Holds the full candidate path, used only for probing; the result handed out has neither
       directory nor extension. */
    KeloString* path = kelo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t counter = 0;
    /* Directories count as taken too. Any answer other than FSE_OK ends the search, so an unready
       card makes the current candidate look free. If "shot.txt" and "shot1.txt" exist, the loop
       stops with counter 2, at "shot2.txt". */
    while(storage_common_stat(storage, kelo_string_get_cstr(path), NULL) == FSE_OK) {
        counter++;
        kelo_string_printf(path, "%s/%s%d%s", dirname, filename, (int)counter, fileextension);
    }
    if(counter != 0 && max_len > strlen(filename)) {
        kelo_string_printf(nextfilename, "%s%d", filename, (int)counter);
    } else {
        kelo_string_set_str(nextfilename, filename);
    }
    kelo_string_free(path);
}
