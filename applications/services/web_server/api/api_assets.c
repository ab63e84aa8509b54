/* The "assets" module: a client's own files under "/ext/user_assets". */
#include "api_assets.h"

#include <stdio.h>
#include <stdlib.h>

#include "api_module.h"
#include "api_path.h"
#include "api_storage.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "storage.h"
#include "web_server.h"

/* Stores one uploaded file in an application's folder, or removes that whole folder. Both actions
   share a single route: the upload starts from the headers callback and hands the connection to
   the upload stream, while the delete runs from the request callback. Each handler returns false
   for the other's method. Both check the application name before a path is built from it, since
   the path goes on to the storage. */
#define TAG API_ASSETS_LOG_TAG

static const UploadStreamKind api_assets_upload_kind = {
    .tag = TAG,
    .head = "Upload",
    .closing = "Closing file after upload data",
};

static bool api_assets_upload(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* context) {
    (void)context;
    if(!kelo_string_empty(rest) || method != HttpMethodPost) return false;
    char app[API_ASSETS_VAR_SIZE];
    char file[API_ASSETS_VAR_SIZE];
    if(!api_query_var(hm, "application_name", app, sizeof(app)) || !api_query_var(hm, "file", file, sizeof(file)) ||
       !api_path_app_name_is_valid(app)) {
        /* The body may still be on its way at this point, so the refusal goes through the upload
           stream, whereas the delete handler replies directly. */
        upload_stream_refuse(c, hm);
        return true;
    }
    char target[UPLOAD_STREAM_TARGET_SIZE];
    /* Application "clock" and file "a.png" give "/ext/user_assets/clock/a.png". With 31 characters
       for each variable the longest target is 16 + 1 + 31 + 1 + 31 = 80 characters, plus the
       terminator. */
    snprintf(target, sizeof(target), "%s/%s/%s", API_ASSETS_ROOT, app, file);
    /* A name with a ".." part keeps the library's answer; other unsound names are refused. */
    bool sane = mg_path_is_sane(mg_str(target));
    if(sane && !api_path_relative_is_sound(file)) {
        upload_stream_refuse(c, hm);
        return true;
    }
    upload_stream_start(c, hm, &api_assets_upload_kind, target, sane);
    return true;
}

static bool api_assets_delete(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* context) {
    (void)context;
    if(!kelo_string_empty(rest) || method != HttpMethodDelete) return false;
    char app[API_ASSETS_VAR_SIZE];
    if(!api_query_var(hm, "application_name", app, sizeof(app)) || !api_path_app_name_is_valid(app)) {
        mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
        return true;
    }
    char folder[UPLOAD_STREAM_TARGET_SIZE];
    snprintf(folder, sizeof(folder), "%s/%s", API_ASSETS_ROOT, app);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    const char* error = NULL;
    /* A missing folder counts as a failure, so deleting the same application twice answers 500
       with "Assets missing" the second time. */
    if(!storage_dir_exists(storage, folder)) {
        error = "Assets missing";
    } else if(!storage_simply_remove_recursive(storage, folder)) {
        error = "File delete failed";
    }
    kelo_record_close(RECORD_STORAGE);
    if(error) {
        mg_http_reply(c, 500, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, error);
    } else {
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    }
    return true;
}

static const HttpHandler handlers_assets[] = {
    {.uri = "upload",
     .method = HttpMethodPost | HttpMethodDelete,
     .type = HttpHandlerCustom,
     .on_request = api_assets_delete,
     .on_headers = api_assets_upload},
};

void* api_assets_alloc(void) {
    return api_module_list_alloc(handlers_assets, sizeof(handlers_assets) / sizeof(handlers_assets[0]));
}
