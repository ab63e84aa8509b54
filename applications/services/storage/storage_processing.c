/* The storage service's request execution: storage lookup, aliases, the open rule and every command. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"
#include "storage_i.h"

#define TAG "StorageProcessing"

/* Both prefixes, "/ext" and "/bkp", have this length, so storage_backend_path can skip either one
   without asking which it was. The rest keeps its leading slash: "/ext/a.txt" leaves "/a.txt". */
#define STORAGE_PREFIX_LENGTH 4u
#define STORAGE_DATA_ALIAS "/data"
#define STORAGE_ASSETS_ALIAS "/assets"
#define STORAGE_APPS_DATA "/ext/apps_data"
#define STORAGE_APPS_ASSETS "/ext/apps_assets"

/* Identities of open-file records; never reused while the system runs. */
static uint32_t storage_file_id_last = 0;

/* Tests the one bit, so a mode that combines reading and writing counts as writing. The mode 0
   that directory opens use does not. */
static bool storage_access_writes(uint8_t access_mode) {
    return (access_mode & FSAM_WRITE) != 0;
}

/* The stamp belongs to the whole storage, not to a file: a change anywhere on it replaces the
   single value that the timestamp command returns for every path there. */
static void storage_stamp(StorageData* storage) {
    storage->timestamp = (uint32_t)kelo_hal_rtc_get_timestamp();
}

StorageType storage_get_type_by_path(const char* path) {
    /* The fifth character must end the prefix, so "/external" is refused here although its first
       four characters match. "/ext" alone has no fifth character and passes, and a shorter text
       such as "/ex" fails both comparisons below. Letter case counts. */
    if(strlen(path) >= 5 && path[4] != '/') return ST_MAX;
    if(strncmp(path, "/ext", 4) == 0) return ST_EXT;
    if(strncmp(path, "/bkp", 4) == 0) return ST_BKP;
    return ST_MAX;
}

/* The storage of a path, or the error that refuses it. */
static FS_Error storage_get_data_by_path(Storage* app, const char* path, StorageData** storage) {
    StorageType type = storage_get_type_by_path(path);
    /* ST_MAX is no index into app->storage, so it must be turned away before the next line. In
       that case *storage stays untouched, while a storage that is not ready is still handed out
       along with its error. */
    if(type == ST_MAX) return FSE_INVALID_NAME;
    *storage = &app->storage[type];
    return (*storage)->status == StorageStatusOK ? FSE_OK : FSE_NOT_READY;
}

/* The backend's form of a path: its drive path and the rest after "/ext" or "/bkp". */
static const char* storage_backend_path(Storage* app, StorageData* storage, const char* path) {
    /* The result lives in app->path_storage and lasts until the next call, so a caller that needs
       two backend paths at once has to copy the first, as storage_process_rename does. The path
       must have passed storage_get_data_by_path, because its first four characters are skipped
       unchecked. "/ext" alone yields just the drive path. */
    kelo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    kelo_string_cat_str(app->path_storage, path + STORAGE_PREFIX_LENGTH);
    return kelo_string_get_cstr(app->path_storage);
}

/* True when text begins with prefix followed by '/' or its end: "/database" is no "/data" path. */
static bool storage_path_has_prefix(const char* text, const char* prefix) {
    size_t length = strlen(prefix);
    /* The comparison has to come first: only when it succeeds is text known to be at least length
       characters long, which makes reading text[length] valid. */
    return strncmp(text, prefix, length) == 0 && (text[length] == '/' || text[length] == '\0');
}

/* Creates /ext/apps_data and the application's folder under it when they are missing, with the
 * service's own checks: an unready or read-only "/ext" simply makes it fail. */
static void storage_ensure_app_directory(Storage* app, const char* appid) {
    StorageData* ext = &app->storage[ST_EXT];
    if(ext->status != StorageStatusOK || ext->read_only) return;
    KeloString* folder = kelo_string_alloc_printf(STORAGE_APPS_DATA "/%s", appid);
    /* Asks only whether the folder exists, hence no place for file information. When it does,
       nothing is created and the storage keeps its timestamp. */
    if(ext->fs_api->common.stat(ext, storage_backend_path(app, ext, kelo_string_get_cstr(folder)), NULL) != FSE_OK) {
        storage_stamp(ext);
        /* The parent goes first because the second mkdir needs it. Its result is not looked at, as
           the parent usually exists already and only the application's folder is missing. Each
           backend path is used up before the next call overwrites the shared buffer. */
        ext->fs_api->common.mkdir(ext, storage_backend_path(app, ext, STORAGE_APPS_DATA));
        ext->fs_api->common.mkdir(ext, storage_backend_path(app, ext, kelo_string_get_cstr(folder)));
    }
    kelo_string_free(folder);
}

/* Resolves "/data" and "/assets" with the application id of the requesting thread into out; path
 * may be out's own text. */
static void storage_process_alias(Storage* app, KeloString* out, const char* path, KeloThreadId thread_id,
                                  bool create) {
    /* Relative to the requesting thread, so the same alias text leads to different folders for
       different applications. The service thread must therefore pass on the client's id, not its
       own. */
    const char* appid = kelo_thread_get_appid(thread_id);
    const char* folder = NULL;
    size_t skip = 0;
    const bool data = storage_path_has_prefix(path, STORAGE_DATA_ALIAS);
    if(data) {
        folder = STORAGE_APPS_DATA;
        skip = strlen(STORAGE_DATA_ALIAS);
    } else if(storage_path_has_prefix(path, STORAGE_ASSETS_ALIAS)) {
        folder = STORAGE_APPS_ASSETS;
        skip = strlen(STORAGE_ASSETS_ALIAS);
    }
    if(folder) {
        /* Built in a separate string because path may point into out, which must stay intact until
           the new text is complete. For the application id "demo", "/data/save.bin" skips 5
           characters and becomes "/ext/apps_data/demo/save.bin"; a bare "/data" becomes
           "/ext/apps_data/demo". */
        KeloString* resolved = kelo_string_alloc_printf("%s/%s%s", folder, appid, path + skip);
        kelo_string_set(out, resolved);
        kelo_string_free(resolved);
        /* Only the data folder is made on demand. An "/assets" path is merely translated, whatever
           create says. */
        if(create && data) storage_ensure_app_directory(app, appid);
    } else if(kelo_string_get_cstr(out) != path) {
        kelo_string_set_str(out, path);
    }
}

/* Returns text inside app->path_aliased, good until the next resolve or the end of the message. It
   does not share a buffer with storage_backend_path, so a resolved path and its backend form can
   be used together. */
static const char* storage_resolve(Storage* app, const char* path, KeloThreadId thread_id, bool create) {
    kelo_check(path);
    storage_process_alias(app, app->path_aliased, path, thread_id, create);
    return kelo_string_get_cstr(app->path_aliased);
}

/* The form in which the FAT file system tells paths apart: one separator between names (either
 * slash), no trailing separator, ASCII letters folded. Texts that differ only in these name one
 * entry. */
static KeloString* storage_canonical_path(const char* path) {
    /* The caller owns the returned string. Example: "/ext//Foo\Bar/" loses its second slash, has
       the backslash turned and the capitals folded, and ends as "/ext/foo/bar". */
    KeloString* canonical = kelo_string_alloc();
    kelo_string_reserve(canonical, strlen(path) + 1);
    for(const char* p = path; *p; p++) {
        char c = *p == '\\' ? '/' : *p;
        if(c == '/' && kelo_string_size(canonical) > 0 &&
           kelo_string_get_char(canonical, kelo_string_size(canonical) - 1) == '/') {
            continue;
        }
        /* Only A to Z are folded; bytes outside ASCII pass through unchanged, so names that differ
           in the case of such letters stay different here. */
        if(c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        kelo_string_push_back(canonical, c);
    }
    size_t size = kelo_string_size(canonical);
    /* Runs of separators were already reduced to one, so a single cut is enough. The size test
       keeps a lone "/" from becoming an empty text. */
    if(size > 1 && kelo_string_get_char(canonical, size - 1) == '/') kelo_string_left(canonical, size - 1);
    return canonical;
}

/* The open rule: readers share a path; anything else excludes every other open of it. */
static StorageFile* storage_path_already_open(StorageData* storage, const KeloString* canonical, uint8_t access_mode) {
    for(StorageFile* record = storage->files; record; record = record->next) {
        if(!kelo_string_equal(record->canonical, canonical)) continue;
        /* Both sides must be exactly FSAM_READ to share; a mode with further bits is no mere
           reader. Two plain readers of one file pass, while a reader meeting a writer, or the
           reverse, gets the existing record back as the conflict. */
        if(access_mode == FSAM_READ && record->access_mode == FSAM_READ) continue;
        return record;
    }
    return NULL;
}

StorageFile* storage_get_file(StorageData* storage, const File* file) {
    /* Id 0 marks a handle without a record: storage_open_prepare sets it before its checks and
       storage_do_close sets it again at the end. */
    if(file->file_id == 0) return NULL;
    for(StorageFile* record = storage->files; record; record = record->next) {
        if(record->file == file && record->file->file_id == file->file_id) return record;
    }
    return NULL;
}

/* For the backends, which keep their own object for an open file here. A record must exist, and it
   does from before the backend's open runs until after its close has returned; file_data is NULL
   until it is set. */
void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* record = storage_get_file(storage, file);
    kelo_check(record);
    return record->file_data;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* record = storage_get_file(storage, file);
    kelo_check(record);
    record->file_data = file_data;
}

/* A handle does not say which storage it belongs to, so each list is searched. NULL means that the
   handle is not open, and the callers turn that into FSE_INVALID_PARAMETER. */
static StorageData* storage_get_data_by_file(Storage* app, const File* file) {
    for(size_t i = 0; i < ST_MAX; i++) {
        if(storage_get_file(&app->storage[i], file)) return &app->storage[i];
    }
    return NULL;
}

static void storage_file_record_remove(StorageData* storage, const File* file) {
    /* Walks the links rather than the records, so removing the first record needs no special case.
       The loop must end right after the free, since its step would read the freed record.
       file_data is not released here. */
    for(StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* record = *link;
        if(record->file == file && record->file->file_id == file->file_id) {
            *link = record->next;
            kelo_string_free(record->path);
            kelo_string_free(record->canonical);
            free(record);
            return;
        }
    }
}

/* Checks and record keeping shared by file and directory opens; false with error_id set on a
 * refusal. A refusal by a handle of the same thread is marked so the client does not wait for
 * itself. */
static bool storage_open_prepare(Storage* app, File* file, const char* path, uint8_t access_mode,
                                 KeloThreadId thread_id, StorageData** out) {
    StorageData* storage = NULL;
    /* Clears what an earlier use of the handle left behind, so that after a refusal it has no id
       and shows no old conflict mark. */
    file->file_id = 0;
    file->internal_error_id = 0;
    FS_Error error = storage_get_data_by_path(app, path, &storage);
    if(error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    KeloString* canonical = storage_canonical_path(path);
    StorageFile* conflict = storage_path_already_open(storage, canonical, access_mode);
    /* Until the record is made, canonical belongs to this function and each refusal has to free
       it. The conflict is tested before write protection, so a write to a path already open on a
       read-only storage reports FSE_ALREADY_OPEN, not FSE_DENIED. */
    if(conflict) {
        kelo_string_free(canonical);
        file->error_id = FSE_ALREADY_OPEN;
        if(conflict->owner == thread_id) file->internal_error_id = STORAGE_CONFLICT_OWN_THREAD;
        return false;
    }
    if(storage_access_writes(access_mode)) {
        if(storage->read_only) {
            kelo_string_free(canonical);
            file->error_id = FSE_DENIED;
            return false;
        }
        /* Opening for writing already counts as a change, before any byte is written and whether
           or not the backend's open succeeds. */
        storage_stamp(storage);
    }
    StorageFile* record = malloc(sizeof(StorageFile));
    /* The record keeps the client's own File pointer, so that object must stay alive at the same
       address until the handle is closed. */
    record->file = file;
    record->file_data = NULL;
    record->path = kelo_string_alloc_set_str(path);
    /* Ownership passes to the record; storage_file_record_remove frees it together with the path. */
    record->canonical = canonical;
    record->access_mode = access_mode;
    record->owner = thread_id;
    record->next = storage->files;
    storage->files = record;
    /* Counting up before use makes the first id 1 and leaves 0 to mean "not open". The check below
       refuses to go on if the 32-bit counter ever wraps round to 0. */
    file->file_id = ++storage_file_id_last;
    kelo_check(file->file_id != 0);
    *out = storage;
    return true;
}

/* The record from storage_open_prepare stays listed even when the backend's open returns false.
   Until storage_do_close takes it off, the path counts as open, so a client closes its handle
   after a failed open too. */
static bool storage_process_file_open(Storage* app, SADataFOpen* request) {
    File* file = request->file;
    const char* path = storage_resolve(app, request->path, request->thread_id, true);
    StorageData* storage;
    if(!storage_open_prepare(app, file, path, request->access_mode, request->thread_id, &storage)) return false;
    return storage->fs_api->file.open(storage, file, storage_backend_path(app, storage, path), request->access_mode,
                                      request->open_mode);
}

static bool storage_process_dir_open(Storage* app, SADataDOpen* request) {
    File* file = request->file;
    const char* path = storage_resolve(app, request->path, request->thread_id, true);
    StorageData* storage;
    /* Mode 0 is not plain reading, so an open directory excludes every other open of the same
       path, a second listing included. It is not writing either, so it works on a read-only
       storage and leaves the timestamp alone. */
    if(!storage_open_prepare(app, file, path, 0, request->thread_id, &storage)) return false;
    return storage->fs_api->dir.open(storage, file, storage_backend_path(app, storage, path));
}

static bool storage_do_close(Storage* app, File* file) {
    StorageData* storage = storage_get_data_by_file(app, file);
    if(!storage) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    bool result;
    StorageEvent event;
    if(file->type == FileTypeOpenDir) {
        result = storage->fs_api->dir.close(storage, file);
        event.type = StorageEventTypeDirClose;
    } else if(file->type == FileTypeOpenFile) {
        result = storage->fs_api->file.close(storage, file);
        event.type = StorageEventTypeFileClose;
    } else {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    /* Must follow the backend's close, which can reach its file data only through the record. The
       record goes even if that close failed, so the path becomes free in any case and the failure
       shows only in the result. */
    storage_file_record_remove(storage, file);
    file->file_id = 0;
    /* Published once the record is gone, so a listener that reacts by opening the path again is no
       longer refused because of this handle. */
    kelo_pubsub_publish(app->pubsub, &event);
    file->type = FileTypeClosed;
    return result;
}

/* The storage that holds a handle, or NULL with error_id set. */
static StorageData* storage_handle_storage(Storage* app, File* file) {
    kelo_check(file);
    StorageData* storage = storage_get_data_by_file(app, file);
    if(!storage) file->error_id = FSE_INVALID_PARAMETER;
    return storage;
}

/* Writable handle commands: the handle's storage, refused on a read-only one, stamped otherwise. */
static StorageData* storage_handle_storage_writable(Storage* app, File* file) {
    StorageData* storage = storage_handle_storage(app, file);
    if(!storage) return NULL;
    /* Tested for each command and not just at the open, because StorageCommandBackupReadOnly can
       protect the storage while handles are open for writing. */
    if(storage->read_only) {
        file->error_id = FSE_DENIED;
        return NULL;
    }
    storage_stamp(storage);
    return storage;
}

/* A path command's storage after alias resolution; the error that refuses it otherwise. */
static FS_Error storage_path_storage(Storage* app, const char* path, KeloThreadId thread_id, bool create,
                                     StorageData** storage, const char** resolved) {
    *resolved = storage_resolve(app, path, thread_id, create);
    return storage_get_data_by_path(app, *resolved, storage);
}

static FS_Error storage_writable(StorageData* storage) {
    return storage->read_only ? FSE_DENIED : FSE_OK;
}

/* Asks with mode 0, which no open handle may share, so even a plain reader makes the path count as
   open. Remove and rename rely on this. */
static bool storage_path_is_open(StorageData* storage, const char* path) {
    KeloString* canonical = storage_canonical_path(path);
    bool open = storage_path_already_open(storage, canonical, 0) != NULL;
    kelo_string_free(canonical);
    return open;
}

/* Equivalence of two paths after aliases; with check_subdir, whether path2 lies in path1 or is it. */
static bool storage_process_equivalent_path(Storage* app, SADataCEquivPath* request) {
    KeloString* path1 = kelo_string_alloc();
    KeloString* path2 = kelo_string_alloc();
    /* Both sides go into strings of their own, because app->path_aliased holds just one path. The
       create flag is false: a comparison must not make folders. */
    storage_process_alias(app, path1, request->path1, request->thread_id, false);
    storage_process_alias(app, path2, request->path2, request->thread_id, false);
    KeloString* canonical1 = storage_canonical_path(kelo_string_get_cstr(path1));
    KeloString* canonical2 = storage_canonical_path(kelo_string_get_cstr(path2));
    kelo_string_free(path1);
    kelo_string_free(path2);

    bool result = false;
    StorageType type1 = storage_get_type_by_path(kelo_string_get_cstr(canonical1));
    StorageType type2 = storage_get_type_by_path(kelo_string_get_cstr(canonical2));
    /* ST_MAX has to be excluded before it is used as an index. Paths on different storages, on
       none, or on one that is not ready are simply not equivalent. */
    if(type1 != ST_MAX && type1 == type2 && app->storage[type1].status == StorageStatusOK) {
        if(request->check_subdir) {
            /* The added slash keeps the cut on a name boundary. With path1 "/ext/a/" (7
               characters), "/ext/a/b/" is cut to "/ext/a/" and matches, whereas "/ext/ab/c/" is
               cut to "/ext/ab" and does not. A path2 that is not longer stays whole. */
            kelo_string_push_back(canonical1, '/');
            kelo_string_push_back(canonical2, '/');
            if(kelo_string_size(canonical2) > kelo_string_size(canonical1)) {
                kelo_string_left(canonical2, kelo_string_size(canonical1));
            }
        }
        StorageData* storage = &app->storage[type1];
        result =
            storage->fs_api->common.equivalent_path(kelo_string_get_cstr(canonical1), kelo_string_get_cstr(canonical2));
    }
    kelo_string_free(canonical1);
    kelo_string_free(canonical2);
    return result;
}

/* A file renamed in the file system of its storage: no copy, so the content never exists half. */
static FS_Error storage_process_rename(Storage* app, SADataCRename* request) {
    StorageData* storage = NULL;
    StorageData* new_storage = NULL;
    const char* path = NULL;
    FS_Error error = storage_path_storage(app, request->old_path, request->thread_id, false, &storage, &path);
    if(error != FSE_OK) return error;
    /* The next resolve overwrites app->path_aliased, to which path points, so the old name is
       copied first. */
    KeloString* old_path = kelo_string_alloc_set_str(path);
    error = storage_path_storage(app, request->new_path, request->thread_id, false, &new_storage, &path);
    /* path is valid even if the line above reported an error, since storage_path_storage resolves
       the text before it checks the storage. That lets all later exits free both strings alike. */
    KeloString* new_path = kelo_string_alloc_set_str(path);
    if(error == FSE_OK && new_storage != storage) error = FSE_NOT_IMPLEMENTED;
    if(error == FSE_OK && !storage->fs_api->common.rename) error = FSE_NOT_IMPLEMENTED;
    /* The target is tested as well: a rename must not touch an entry that someone holds open under
       either name. */
    if(error == FSE_OK && (storage_path_is_open(storage, kelo_string_get_cstr(old_path)) ||
                           storage_path_is_open(storage, kelo_string_get_cstr(new_path)))) {
        error = FSE_ALREADY_OPEN;
    }
    if(error == FSE_OK) error = storage_writable(storage);
    if(error == FSE_OK) {
        storage_stamp(storage);
        /* Both backend paths would share app->path_storage, so the old one needs its own copy
           before the new one is built. */
        KeloString* backend_old =
            kelo_string_alloc_set_str(storage_backend_path(app, storage, kelo_string_get_cstr(old_path)));
        error = storage->fs_api->common.rename(storage, kelo_string_get_cstr(backend_old),
                                               storage_backend_path(app, storage, kelo_string_get_cstr(new_path)));
        kelo_string_free(backend_old);
    }
    kelo_string_free(old_path);
    kelo_string_free(new_path);
    return error;
}

static void storage_process_shutdown(Storage* app) {
    for(size_t i = 0; i < ST_MAX; i++) {
        StorageData* storage = &app->storage[i];
        if(storage->read_only) continue;
        for(StorageFile* record = storage->files; record; record = record->next) {
            /* Readers have nothing to flush, and directory records, with mode 0, must not reach
               the file sync call. */
            if(!storage_access_writes(record->access_mode)) continue;
            storage_stamp(storage);
            storage->fs_api->file.sync(storage, record->file);
        }
    }
    /* Comes after the last sync, so the gate closes only when the open writers have been flushed.
       The files themselves stay open. */
    kelo_event_flag_clear(app->shutdown_gate, STORAGE_GATE_OPEN);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Storage shutdown done");
}

static FS_Error storage_process_make_partitions(Storage* app, const char* path) {
    /* The operation spans both storages, so the root is the only path accepted and either storage
       being read-only refuses it. No alias is resolved here. */
    if(strcmp(path, "/") != 0) return FSE_INVALID_NAME;
    if(app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) return FSE_DENIED;
    FS_Error error = storage_ext_mk_partititons();
    storage_stamp(&app->storage[ST_BKP]);
    storage_stamp(&app->storage[ST_EXT]);
    return error;
}

void storage_process_message(Storage* app, StorageMessage* message) {
    kelo_check(app);
    kelo_check(message);
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    StorageData* storage = NULL;
    const char* path = NULL;
    FS_Error error;
    /* Shutdown leaves the card alone, both before and after the command. */
    bool watch = message->command != StorageCommandCommonShutdown;
    /* Asked to mount: a lost card is tried now, not after the back-off. */
    if(watch) storage_card_watch(app, message->command == StorageCommandSDMount);

    switch(message->command) {
    case StorageCommandFileOpen:
        ret->bool_value = storage_process_file_open(app, &data->fopen);
        break;
    case StorageCommandFileClose:
    case StorageCommandDirClose:
        ret->bool_value = storage_do_close(app, data->file.file);
        break;
    case StorageCommandFileRead:
        storage = storage_handle_storage(app, data->fread.file);
        ret->uint16_value = storage ? (uint16_t)storage->fs_api->file.read(storage, data->fread.file, data->fread.buff,
                                                                           data->fread.bytes_to_read)
                                    : 0;
        break;
    case StorageCommandFileWrite:
        /* The writable lookup supplies the refusal for read-only storages; a refused write reports
           0 bytes and the reason stands in the handle's error_id. */
        storage = storage_handle_storage_writable(app, data->fwrite.file);
        ret->uint16_value = storage ? (uint16_t)storage->fs_api->file.write(
                                          storage, data->fwrite.file, data->fwrite.buff, data->fwrite.bytes_to_write)
                                    : 0;
        break;
    case StorageCommandFileSeek:
        storage = storage_handle_storage(app, data->fseek.file);
        ret->bool_value =
            storage ? storage->fs_api->file.seek(storage, data->fseek.file, data->fseek.offset, data->fseek.from_start)
                    : false;
        break;
    case StorageCommandFileTell:
        storage = storage_handle_storage(app, data->file.file);
        ret->uint64_value = storage ? storage->fs_api->file.tell(storage, data->file.file) : 0;
        break;
    case StorageCommandFileTruncate:
        storage = storage_handle_storage_writable(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.truncate(storage, data->file.file) : false;
        break;
    case StorageCommandFileSize:
        storage = storage_handle_storage(app, data->file.file);
        ret->uint64_value = storage ? storage->fs_api->file.size(storage, data->file.file) : 0;
        break;
    case StorageCommandFileSync:
        storage = storage_handle_storage_writable(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.sync(storage, data->file.file) : false;
        break;
    case StorageCommandFileEof:
        storage = storage_handle_storage(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.eof(storage, data->file.file) : false;
        break;
    case StorageCommandDirOpen:
        ret->bool_value = storage_process_dir_open(app, &data->dopen);
        break;
    case StorageCommandDirRead:
        storage = storage_handle_storage(app, data->dread.file);
        ret->bool_value = storage ? storage->fs_api->dir.read(storage, data->dread.file, data->dread.fileinfo,
                                                              data->dread.name, data->dread.name_length)
                                  : false;
        break;
    case StorageCommandDirRewind:
        storage = storage_handle_storage(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->dir.rewind(storage, data->file.file) : false;
        break;
    case StorageCommandCommonTimestamp:
        error = storage_path_storage(app, data->ctimestamp.path, data->ctimestamp.thread_id, false, &storage, &path);
        /* Written only on success, so the client's variable keeps its value when the path is
           refused. */
        if(error == FSE_OK) *data->ctimestamp.timestamp = storage->timestamp;
        ret->error_value = error;
        break;
    case StorageCommandCommonStat:
        error = storage_path_storage(app, data->cstat.path, data->cstat.thread_id, false, &storage, &path);
        if(error == FSE_OK) {
            error =
                storage->fs_api->common.stat(storage, storage_backend_path(app, storage, path), data->cstat.fileinfo);
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonRemove:
        error = storage_path_storage(app, data->path.path, data->path.thread_id, false, &storage, &path);
        if(error == FSE_OK && storage_path_is_open(storage, path)) error = FSE_ALREADY_OPEN;
        if(error == FSE_OK) error = storage_writable(storage);
        if(error == FSE_OK) {
            storage_stamp(storage);
            error = storage->fs_api->common.remove(storage, storage_backend_path(app, storage, path));
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonRename:
        ret->error_value = storage_process_rename(app, &data->crename);
        break;
    case StorageCommandCommonMkDir:
        /* Unlike stat or remove, mkdir passes create as true, so the application's own folder is
           there before a folder inside "/data" is made. */
        error = storage_path_storage(app, data->path.path, data->path.thread_id, true, &storage, &path);
        if(error == FSE_OK) error = storage_writable(storage);
        if(error == FSE_OK) {
            storage_stamp(storage);
            error = storage->fs_api->common.mkdir(storage, storage_backend_path(app, storage, path));
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonFSInfo:
        error = storage_path_storage(app, data->cfsinfo.fs_path, data->cfsinfo.thread_id, false, &storage, &path);
        if(error == FSE_OK) {
            /* The flag is optional and filled in before the backend is asked, so it holds even if
               the space query fails. */
            if(data->cfsinfo.is_read_only) *data->cfsinfo.is_read_only = storage->read_only;
            error = storage->fs_api->common.fs_info(storage, storage_backend_path(app, storage, path),
                                                    data->cfsinfo.total_space, data->cfsinfo.free_space);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDFormat:
        error = storage_path_storage(app, data->path.path, data->path.thread_id, false, &storage, &path);
        if(error == FSE_OK) error = storage_writable(storage);
        if(error == FSE_OK) {
            error = storage->fs_api->storage.format(storage);
            storage_stamp(storage);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDMakePartitions:
        ret->error_value = storage_process_make_partitions(app, data->path.path);
        break;
    case StorageCommandSDUnmount:
    case StorageCommandSDMount:
        /* The readiness test applies to a mount as well. A card that storage_card_watch could not
           bring back at the top of this function answers FSE_NOT_READY here, without reaching the
           backend's mount. */
        error = storage_path_storage(app, data->path.path, data->path.thread_id, false, &storage, &path);
        if(error == FSE_OK) error = storage_writable(storage);
        if(error == FSE_OK) {
            error = message->command == StorageCommandSDMount ? storage->fs_api->storage.mount(storage)
                                                              : storage->fs_api->storage.unmount(storage);
            storage_stamp(storage);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDInfo:
        error = storage_path_storage(app, data->sdinfo.path, data->sdinfo.thread_id, false, &storage, &path);
        if(error == FSE_OK) {
            error = storage->fs_api->storage.info(storage, data->sdinfo.info);
            storage_stamp(storage);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDStatus:
        ret->error_value = storage_path_storage(app, data->path.path, data->path.thread_id, false, &storage, &path);
        break;
    case StorageCommandCommonResolvePath:
        kelo_check(data->cresolvepath.path);
        /* Resolves in place: the same string is source and target, which storage_process_alias
           allows for. Nothing is put into the reply. */
        storage_process_alias(app, data->cresolvepath.path, kelo_string_get_cstr(data->cresolvepath.path),
                              data->cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = storage_process_equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        app->storage[ST_BKP].read_only = data->readonly.readonly;
        ret->bool_value = true;
        break;
    case StorageCommandCommonShutdown:
        storage_process_shutdown(app);
        break;
    default:
        kelo_crash("unknown storage command");
    }

    if(watch) storage_card_watch(app, false);
    /* Empties the shared path buffers for the next message; path, which may point into the first,
       must not be used from here on. */
    kelo_string_left(app->path_aliased, 0);
    kelo_string_left(app->path_storage, 0);
    /* Has to be the last step. The flag tells the waiting client that the reply is complete, after
       which the message and its data may be gone. */
    kelo_event_flag_set(message->lock, STORAGE_API_LOCK_DONE);
}
