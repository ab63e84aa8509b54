/* The "storage" module: routes of the main partition's files. */
#include "api_storage.h"

#include <stdlib.h>
#include <string.h>

#include "api_module.h"
#include "api_path.h"
#include "api_storage_list.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "net_glue.h"
#include "storage.h"
#include "web_server.h"

#define TAG API_STORAGE_LOG_TAG

static const UploadStreamKind api_storage_write_kind = {
    .tag = TAG,
    .head = "Write",
    .closing = "Closing file after write data",
};

/* The path variable by the storage rule; root_allowed false also refuses "/ext" itself. */
static bool api_storage_path(struct mg_http_message* hm, const char* name, char out[API_STORAGE_PATH_VAR_SIZE],
                             bool root_allowed) {
    /* The variable is decoded into out first and then normalized in place, so callers go on with
       the normalized path and must not use out after false. "/ext" passes for mkdir and list and
       fails for the other routes. */
    if(!api_module_query_var(hm, name, out, API_STORAGE_PATH_VAR_SIZE)) return false;
    if(!api_path_storage_normalize(out)) return false;
    return root_allowed || !api_path_is_storage_root(out);
}

static void api_storage_reply_bad_request(struct mg_connection* c) {
    mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
}

static void api_storage_reply_result(struct mg_connection* c, bool ok) {
    if(ok) {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    } else {
        api_storage_reply_bad_request(c);
    }
}

/* Hooked to on_headers, so it decides from the query and leaves the body to the upload stream. A
   bad path goes to upload_stream_refuse instead of the plain 400 reply, as body bytes may still be
   coming. */
static bool api_storage_write(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* context) {
    (void)method;
    (void)context;
    /* A non-empty rest, as in "write/x", is not this route: false passes it on without a reply.
       The other handlers do the same. */
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    if(!api_storage_path(hm, "path", path, false)) {
        upload_stream_refuse(c, hm);
    } else {
        upload_stream_start(c, hm, &api_storage_write_kind, path, true);
    }
    return true;
}

static bool api_storage_read(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    FileInfo info;
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    /* Runs before the stat, so the check below sees the storage as the recovery left it. */
    upload_stream_recover(storage);
    /* The order of the tests is needed: path is usable only once api_storage_path has passed, and
       info only once the stat has succeeded. Folders and missing files both end in the 400 reply. */
    bool file = api_storage_path(hm, "path", path, false) && storage_common_stat(storage, path, &info) == FSE_OK &&
                !file_info_is_dir(&info);
    kelo_record_close(RECORD_STORAGE);
    if(!file) {
        api_storage_reply_bad_request(c);
        return true;
    }
    KeloString* headers = kelo_string_alloc();
    /* The name offered for the download is the part after the last slash: "/ext/logs/a.txt" gives
       "a.txt". The path must hold a slash for this pointer to be valid. */
    kelo_string_printf(headers, WEB_SERVER_HEADERS_CORS "Content-Disposition: attachment; filename=\"%s\"\r\n",
                       strrchr(path, '/') + 1);
    /* The options borrow the header text, so the string is freed only after mg_http_serve_file has
       returned. */
    struct mg_http_serve_opts opts = {
        .mime_types = "*=application/octet-stream",
        .extra_headers = kelo_string_get_cstr(headers),
        .fs = http_fs_get(),
    };
    mg_http_serve_file(c, hm, path, &opts);
    kelo_string_free(headers);
    return true;
}

static bool api_storage_remove(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    bool ok = api_storage_path(hm, "path", path, false);
    /* The record is opened only for an accepted path, so open and close stay paired inside this
       branch. */
    if(ok) {
        ok = storage_simply_remove_recursive(kelo_record_open(RECORD_STORAGE), path);
        kelo_record_close(RECORD_STORAGE);
    }
    api_storage_reply_result(c, ok);
    return true;
}

static bool api_storage_mkdir(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    /* The root is let through here, unlike in write or remove. The storage then decides, and any
       status but FSE_OK becomes a 400. */
    bool ok = api_storage_path(hm, "path", path, true);
    if(ok) {
        ok = storage_common_mkdir(kelo_record_open(RECORD_STORAGE), path) == FSE_OK;
        kelo_record_close(RECORD_STORAGE);
    }
    api_storage_reply_result(c, ok);
    return true;
}

static bool api_storage_rename(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    char new_path[API_STORAGE_PATH_VAR_SIZE];
    /* Both names are checked before the storage is touched, so neither end of the rename can be
       the root. */
    bool ok = api_storage_path(hm, "path", path, false) && api_storage_path(hm, "new_path", new_path, false);
    if(ok) {
        ok = storage_common_rename(kelo_record_open(RECORD_STORAGE), path, new_path) == FSE_OK;
        kelo_record_close(RECORD_STORAGE);
    }
    api_storage_reply_result(c, ok);
    return true;
}

static bool api_storage_list(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char path[API_STORAGE_PATH_VAR_SIZE];
    if(!api_storage_path(hm, "path", path, true)) {
        api_storage_reply_bad_request(c);
        return true;
    }
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* dir = storage_file_alloc(storage);
    bool opened = storage_dir_open(dir, path);
    /* The whole list is built before replying, because the status code depends on whether the
       folder opened. A folder without entries gives {"list":[]}. */
    KeloString* entries = kelo_string_alloc();
    if(opened) {
        FileInfo info;
        char name[API_STORAGE_PATH_VAR_SIZE];
        for(size_t count = 0; storage_dir_read(dir, &info, name, sizeof(name)); count++) {
            /* Tested after a successful read, so the cut is logged only when an entry is really
               left out: a folder of exactly 1000 ends normally, one of 1001 stops here with 1000
               written. */
            if(count == API_STORAGE_LIST_MAX) {
                kelo_log_print_format(KeloLogLevelWarn, TAG, "Listing of %s cut at %u entries", path,
                                      (unsigned)API_STORAGE_LIST_MAX);
                break;
            }
            api_storage_list_entry_cat(entries, name, file_info_is_dir(&info), info.size);
        }
    }
    /* Closed and freed whether or not the folder opened; the reply needs only the text in entries. */
    storage_dir_close(dir);
    storage_file_free(dir);
    kelo_record_close(RECORD_STORAGE);
    if(opened) {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"list\":[%s]}\n", kelo_string_get_cstr(entries));
    } else {
        api_storage_reply_bad_request(c);
    }
    kelo_string_free(entries);
    return true;
}

static bool api_storage_status(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    uint64_t total = 0;
    uint64_t free_bytes = 0;
    FS_Error error = storage_common_fs_info(kelo_record_open(RECORD_STORAGE), "/ext", &total, &free_bytes, NULL);
    kelo_record_close(RECORD_STORAGE);
    if(error != FSE_OK) {
        api_storage_reply_bad_request(c);
        return true;
    }
    /* Used space is derived: a total of 1000 and 400 free give 600. The casts match %llu whatever
       type uint64_t is on the platform. */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"used_bytes\":%llu,\"free_bytes\":%llu,\"total_bytes\":%llu}\n",
                  (unsigned long long)(total - free_bytes), (unsigned long long)free_bytes, (unsigned long long)total);
    return true;
}

/* Only write uses on_headers; the other rows answer in on_request. The method is fixed per row,
   which is why the handlers ignore their method argument. */
static const HttpHandler handlers_storage[] = {
    {.uri = "write", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_headers = api_storage_write},
    {.uri = "read", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_storage_read},
    {.uri = "remove", .method = HttpMethodDelete, .type = HttpHandlerCustom, .on_request = api_storage_remove},
    {.uri = "mkdir", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_storage_mkdir},
    {.uri = "rename", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_storage_rename},
    {.uri = "list", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_storage_list},
    {.uri = "status", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_storage_status},
};

void* api_storage_alloc(void) {
    /* The count is taken from the table, so a new row needs no change here. */
    return api_module_alloc(handlers_storage, sizeof(handlers_storage) / sizeof(handlers_storage[0]));
}
