/* The "update" module: the updater over the HTTP API and the bundle upload. */
#include "api_update.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_module.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_state.h"
#include "strint.h"
#include "web_server.h"

#define TAG API_UPDATE_LOG_TAG

/* Works on real arrays only. On a pointer parameter it would divide the pointer's size, which is
   why api_update_name takes the count separately. */
#define API_UPDATE_COUNT(table) (sizeof(table) / sizeof((table)[0]))

/* The position of a text is the numeric value it stands for: 3 reads "action_done". The order has
   to follow the updater's event values, and a text put in the middle would rename all that come
   after it in the status report. */
static const char* const update_event_strings[] = {
    "session_start", "session_stop", "action_begin", "action_done", "detail_change", "action_progress", "none",
};
/* Indexed by the action's value in the same way: 2 reads "unpack". */
static const char* const update_action_strings[] = {
    "download", "sha_verification", "unpack", "prepare", "apply", "none",
};
/* Indexed by the updater's status value: 0 reads "ok", 2 "busy" and 14 "unknown_failure". A value
   of 15 is past the end and reads "unknown", which is a different text from the last entry. */
static const char* const update_status_strings[] = {
    "ok",
    "battery_low",
    "busy",
    "download_failure",
    "download_abort",
    "sha_mismatch",
    "unpack_staging_dir_failure",
    "unpack_archive_open_failure",
    "unpack_archive_unpack_failure",
    "install_manifest_not_found",
    "install_manifest_invalid",
    "install_security_mismatch",
    "install_session_config_failure",
    "install_pointer_setup_failure",
    "unknown_failure",
};
/* The check has its own two tables, for its event and for its result. Both end in "none", at index
   2 and index 3. */
static const char* const check_event_strings[] = {"start", "stop", "none"};
static const char* const check_result_strings[] = {"available", "not_available", "failure", "none"};

/* The value is unsigned, so a negative enum value arrives as a very large number and fails the
   same bound test. With the seven event names, 6 reads "none" and 7 reads "unknown". */
static const char* api_update_name(const char* const* table, size_t count, unsigned value) {
    return value < count ? table[value] : "unknown";
}

const char* api_update_event_name(unsigned event) {
    return api_update_name(update_event_strings, API_UPDATE_COUNT(update_event_strings), event);
}

const char* api_update_action_name(unsigned action) {
    return api_update_name(update_action_strings, API_UPDATE_COUNT(update_action_strings), action);
}

const char* api_update_status_name(unsigned status) {
    return api_update_name(update_status_strings, API_UPDATE_COUNT(update_status_strings), status);
}

const char* api_update_check_event_name(unsigned event) {
    return api_update_name(check_event_strings, API_UPDATE_COUNT(check_event_strings), event);
}

const char* api_update_check_result_name(unsigned result) {
    return api_update_name(check_result_strings, API_UPDATE_COUNT(check_result_strings), result);
}

/* ---- replies ---- */

static void api_update_reply_error(struct mg_connection* c, int status, const char* text) {
    api_module_reply_error(c, status, text);
}

/* A formatted document and a line end; every text in it goes out escaped. */
static void api_update_reply_document(struct mg_connection* c, cJSON* document) {
    /* The printed text is a separate allocation that has to be released as well as the document.
       This function owns both from here on, so callers must not touch the document after the call. */
    char* text = cJSON_Print(document);
    kelo_check(text);
    /* The text is passed as an argument and not as the format, so a percent sign inside a
       changelog or a detail is sent as it is. */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "%s\n", text);
    cJSON_free(text);
    cJSON_Delete(document);
}

/* A refused updater call: 409 while busy, 503 for the battery (when the caller says so), else 500. */
static void api_update_reply_status(struct mg_connection* c, UpdaterStatus status, bool battery_is_503) {
    int code = 500;
    /* The battery case needs the caller's consent: a low battery gives 503 for an install but
       stays 500 for a check. Any other failure also keeps 500. */
    if(status == UpdaterStatusBusy) code = 409;
    if(battery_is_503 && status == UpdaterStatusBatteryLow) code = 503;
    api_update_reply_error(c, code, updater_get_status_string(status));
}

/* ---- check, status, changelog, install, abort ---- */

static bool api_update_check(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                             void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The reply says only whether the updater accepted the check. What the check found is read
       through "status", and "changelog" and "install" test against it. */
    UpdaterStatus status = updater_check_for_update(kelo_record_open(RECORD_UPDATER));
    kelo_record_close(RECORD_UPDATER);
    if(status == UpdaterStatusOk) {
        api_module_reply_ok(c);
    } else {
        api_update_reply_status(c, status, false);
    }
    return true;
}

/* The updater writes into these strings, so they must exist before api_update_read_check runs.
   Each caller pairs this with api_update_check_info_free on its single way out. */
static UpdateCheckInfo api_update_check_info_alloc(void) {
    return (UpdateCheckInfo){
        .version = kelo_string_alloc(),
        .url = kelo_string_alloc(),
        .id = kelo_string_alloc(),
        .sha256 = kelo_string_alloc(),
        .changelog = kelo_string_alloc(),
    };
}

/* Frees the five strings but not the struct, which lives on the caller's stack. */
static void api_update_check_info_free(UpdateCheckInfo* info) {
    kelo_string_free(info->version);
    kelo_string_free(info->url);
    kelo_string_free(info->id);
    kelo_string_free(info->sha256);
    kelo_string_free(info->changelog);
}

/* The check state and what the last check found. */
static void api_update_read_check(Updater* updater, UpdaterCheckState* state, UpdateCheckInfo* info) {
    /* The state tells whether the strings mean anything: callers look at the result before they
       use the version. */
    kelo_state_get(updater_get_check_state(updater), state);
    updater_get_check_info(updater, info);
}

static bool api_update_status(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                              void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    UpdaterStatus allowance = updater_get_allowance_status(updater);
    UpdaterUpdateState update;
    kelo_state_get(updater_get_update_state(updater), &update);
    /* The detail is a fixed array that is handed on as a C string below. Forcing the last byte to
       zero keeps the read inside the array even when the text fills it. */
    update.detail[sizeof(update.detail) - 1] = '\0';
    UpdaterCheckState check;
    UpdateCheckInfo info = api_update_check_info_alloc();
    api_update_read_check(updater, &check, &info);
    /* Everything needed is now in locals, so the record is not held while the document is built. */
    kelo_record_close(RECORD_UPDATER);

    cJSON* document = cJSON_CreateObject();
    kelo_check(document);
    /* The install part describes the updater's current or last activity, and is_allowed tells
       whether its allowance status is Ok at this moment. The numeric event, action and status
       become names through the tables above. */
    cJSON* install = cJSON_AddObjectToObject(document, "install");
    cJSON_AddBoolToObject(install, "is_allowed", allowance == UpdaterStatusOk);
    cJSON_AddStringToObject(install, "event", api_update_event_name(update.event));
    cJSON_AddStringToObject(install, "action", api_update_action_name(update.action));
    cJSON_AddStringToObject(install, "status", api_update_status_name(update.status));
    cJSON_AddStringToObject(install, "detail", update.detail);
    cJSON* download = cJSON_AddObjectToObject(install, "download");
    /* JSON numbers are doubles in cJSON, hence the casts. Byte counts stay exact up to 2 to the
       power of 53. */
    cJSON_AddNumberToObject(download, "speed_bytes_per_sec", (double)update.as_download.speed_bytes_per_sec);
    cJSON_AddNumberToObject(download, "received_bytes", (double)update.as_download.received_size);
    cJSON_AddNumberToObject(download, "total_bytes", (double)update.as_download.total_size);
    cJSON* check_object = cJSON_AddObjectToObject(document, "check");
    /* The version is shown only for the result "available". In the other cases the member is still
       present but empty, so a client can rely on the key. */
    cJSON_AddStringToObject(check_object, "available_version",
                            check.result == UpdaterCheckResultAvailable ? kelo_string_get_cstr(info.version) : "");
    cJSON_AddStringToObject(check_object, "event", api_update_check_event_name(check.event));
    cJSON_AddStringToObject(check_object, "status", api_update_check_result_name(check.result));
    /* cJSON copied the version when it was added, so the strings can be freed before the document
       is printed. */
    api_update_check_info_free(&info);
    api_update_reply_document(c, document);
    return true;
}

/* The version variable against the last check: NULL when it matches, else the refusal's text. */
static const char* api_update_match_version(struct mg_http_message* hm, const UpdaterCheckState* check,
                                            const UpdateCheckInfo* info, const char* not_available) {
    char version[API_UPDATE_VERSION_VAR_SIZE];
    /* An empty value counts as missing, so "version=" gets the same text as no variable at all. */
    if(!api_module_query_var(hm, "version", version, sizeof(version)) || version[0] == '\0') {
        return "Version parameter missing";
    }
    /* Availability is tested before the comparison, so a client asking with no update on offer
       gets the caller's own text and not "Version mismatch". With "1.2.0" found, a request for
       "1.1.0" passes this line and fails the next. The returned texts are not allocated here and
       need no free. */
    if(check->result != UpdaterCheckResultAvailable || kelo_string_empty(info->version)) return not_available;
    if(!kelo_string_equal_str(info->version, version)) return "Version mismatch";
    return NULL;
}

static bool api_update_changelog(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    UpdaterCheckState check;
    UpdateCheckInfo info = api_update_check_info_alloc();
    api_update_read_check(kelo_record_open(RECORD_UPDATER), &check, &info);
    kelo_record_close(RECORD_UPDATER);
    /* The client has to name the version it was shown. If a later check found another one, it gets
       a refusal and not the changelog of a different version. */
    const char* refusal = api_update_match_version(hm, &check, &info, "Changelog not available");
    if(refusal) {
        api_update_reply_error(c, 400, refusal);
    } else {
        cJSON* document = cJSON_CreateObject();
        kelo_check(document);
        cJSON_AddStringToObject(document, "changelog", kelo_string_get_cstr(info.changelog));
        api_update_reply_document(c, document);
    }
    /* Reached on both branches, after the changelog text was copied into the document or the
       refusal was sent. */
    api_update_check_info_free(&info);
    return true;
}

static bool api_update_install(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    UpdaterCheckState check;
    UpdateCheckInfo info = api_update_check_info_alloc();
    /* The version test and the install below use this one copy, so the url and the hash come from
       the same read as the version the client confirmed. */
    api_update_read_check(updater, &check, &info);
    const char* refusal = api_update_match_version(hm, &check, &info, "Update not available");
    if(refusal) {
        api_update_reply_error(c, 400, refusal);
    } else {
        /* The session is started before the install call. A refused start sends an error and
           leaves no session of this request to stop; here a low battery is answered with 503. */
        UpdaterStatus status = updater_session_start(updater);
        if(status == UpdaterStatusOk) {
            updater_install_from_url(updater, kelo_string_get_cstr(info.url), kelo_string_get_cstr(info.sha256));
            /* OK means that the session was started, not that the install is done. Its progress is
               read through "status". */
            api_module_reply_ok(c);
        } else {
            api_update_reply_status(c, status, true);
        }
    }
    api_update_check_info_free(&info);
    kelo_record_close(RECORD_UPDATER);
    return true;
}

static bool api_update_abort_download(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                      struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The abort call reports nothing back, so the reply is OK whether or not a download was
       running. */
    updater_abort_download(kelo_record_open(RECORD_UPDATER));
    kelo_record_close(RECORD_UPDATER);
    api_module_reply_ok(c);
    return true;
}

/* ---- autoupdate ---- */

/* What "%d:%d" reads, with a number beyond 32 bits refused instead of wrapped into the range. */
int api_update_parse_time(const char* text) {
    kelo_check(text);
    /* Both parts start at -1, outside the accepted range. */
    int32_t hours = -1;
    int32_t minutes = -1;
    char* end = NULL;
    /* The parser leaves end at the first character it did not use. It must be the colon here and
       the terminator on the next line, so "7" and "7:05x" both give -1. The status is tested
       first, so end is looked at only after a successful parse. */
    if(strint_to_int32(text, &end, &hours, 10) != StrintParseNoError || *end != ':') return -1;
    if(strint_to_int32(end + 1, &end, &minutes, 10) != StrintParseNoError || *end != '\0') return -1;
    /* "23:59" is the largest accepted time and "24:00" is refused. */
    if(hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return -1;
    /* The result lies between 0 and 1439: "7:05" gives 7 * 60 + 5 = 425. One digit is enough in
       either part, so "7:5" gives 425 too. */
    return (int)(hours * 60 + minutes);
}

/* A time member: absent leaves out untouched; true unless present and bad. */
static bool api_update_parse_time_member(const cJSON* root, const char* name, int32_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if(!item) return true;
    /* Checked before the text is used, since valuestring is meaningful for string items only; a
       number or null in this place makes the whole body bad. */
    if(!cJSON_IsString(item)) return false;
    int minute = api_update_parse_time(item->valuestring);
    if(minute < 0) return false;
    *out = minute;
    return true;
}

bool api_update_parse_autoupdate_body(struct mg_str body, UpdaterSettings* settings) {
    kelo_check(settings);
    /* The length goes along because a request body is a slice of the receive buffer, not a
       terminated string. */
    cJSON* root = json_limit_parse(body.buf, body.len);
    /* A failed parse gives NULL, which is not an object either, so broken JSON and a top-level
       array share one refusal. Deleting the NULL root later does nothing. */
    bool ok = cJSON_IsObject(root);
    /* Members are applied to a copy that replaces the settings only at the end. For
       {"is_enabled":true,"interval_end":"25:00"} the flag is already changed in the copy when the
       time fails, and the caller's settings keep the old flag. */
    UpdaterSettings changed = *settings;
    if(ok) {
        const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(root, "is_enabled");
        if(enabled && !cJSON_IsBool(enabled)) ok = false;
        if(ok && enabled) changed.autoupdate_enabled = cJSON_IsTrue(enabled);
        /* The leading ok skips the remaining members after the first bad one. The two ends are not
           compared with each other, so a start of "22:00" (1320) and an end of "06:00" (360) are
           accepted. */
        ok = ok && api_update_parse_time_member(root, "interval_start", &changed.autoupdate_interval_start);
        ok = ok && api_update_parse_time_member(root, "interval_end", &changed.autoupdate_interval_end);
    }
    cJSON_Delete(root);
    if(ok) *settings = changed;
    return ok;
}

static void api_update_add_time(cJSON* document, const char* name, int32_t minute) {
    char text[16];
    /* The reverse of api_update_parse_time, with two digits in each part: 425 becomes 425 / 60 = 7
       and 425 % 60 = 5, printed as "07:05". */
    snprintf(text, sizeof(text), "%02d:%02d", (int)(minute / 60), (int)(minute % 60));
    cJSON_AddStringToObject(document, name, text);
}

static bool api_update_autoupdate(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    UpdaterSettings settings;
    /* The stored settings are loaded for both methods. POST lays the body's members over them, so
       a member left out of the body keeps its stored value. */
    updater_get_settings(updater, &settings);
    if(method == HttpMethodGet) {
        cJSON* document = cJSON_CreateObject();
        kelo_check(document);
        cJSON_AddBoolToObject(document, "is_enabled", settings.autoupdate_enabled);
        api_update_add_time(document, "interval_start", settings.autoupdate_interval_start);
        api_update_add_time(document, "interval_end", settings.autoupdate_interval_end);
        api_update_reply_document(c, document);
    } else if(!api_update_parse_autoupdate_body(hm->body, &settings)) {
        /* A bad body is the client's error and gives 400. Settings that parsed but that the
           updater did not take give 500. */
        api_update_reply_error(c, 400, "Bad Request");
    } else if(!updater_set_settings(updater, &settings)) {
        api_update_reply_error(c, 500, "Failed to apply updater settings");
    } else {
        api_module_reply_ok(c);
    }
    kelo_record_close(RECORD_UPDATER);
    return true;
}

/* ---- the bundle upload ---- */

/* The upload that holds "/ext/update/bundle.tar", or NULL. */
static HttpUpdateHandlerCtx* api_update_upload;

/* The accepted bundle's apply: once its connection closes, or when the timer runs out first. */
static struct {
    Updater* updater; /* open record, kept: the device restarts */
    /* Set while the one-shot timer is waiting. It goes back to NULL when the timer has run or the
       closing connection has freed it, so a finished timer is not freed again. */
    struct mg_timer* timer;
    /* True from the accepted reply until the apply call begins. It also makes the head handler
       refuse a new upload, which would overwrite the bundle file. */
    bool pending;
} api_update_apply;

/* Both the timer and the closing connection end up here. The flag is cleared before the call, so
   whichever comes second finds nothing to do. */
static void api_update_apply_now(void) {
    if(!api_update_apply.pending) return;
    api_update_apply.pending = false;
    updater_installation_apply(api_update_apply.updater, true);
}

static void api_update_apply_timer(void* arg) {
    (void)arg;
    api_update_apply.timer = NULL; /* a one-shot timer is reclaimed after it ran */
    kelo_log_print_format(KeloLogLevelWarn, TAG, "Reply not drained after %u ms, applying anyway",
                          (unsigned)API_UPDATE_APPLY_DELAY_MS);
    api_update_apply_now();
}

/* Ends the writing of the bundle file. With keep the file stays for the updater, without it the
   partial file is removed, which needs the saver and so comes before the free. The NULL left in
   file_save makes a second call do nothing and tells api_update_on_data to discard what still
   arrives. */
static void api_update_close_saver(HttpUpdateHandlerCtx* ctx, bool keep) {
    if(!ctx->file_save) return;
    if(!keep) fetch_file_save_remove(ctx->file_save);
    fetch_file_save_free(ctx->file_save);
    ctx->file_save = NULL;
}

/* The single place where an upload's context is torn down, for accepted, refused and broken
   uploads alike. The error paths therefore only reply and drain, and leave the cleanup to the
   close. */
static void api_update_on_close(struct mg_connection* c) {
    ConnectionContext* context = web_srv_connection_context(c);
    HttpUpdateHandlerCtx* ctx = context->context;
    if(ctx) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "on_close");
        /* The priority belongs to the server thread and not to this connection, so it has to be
           put back here or the whole server would stay at low priority. */
        if(ctx->priority_lowered) kelo_thread_set_current_priority(ctx->original_thread_priority);
        /* A writer still open means the body never arrived whole. */
        api_update_close_saver(ctx, false);
        /* The reply has left or the peer is gone, so there is nothing more to wait for. A timer
           still waiting is freed first; if it already ran, its pointer is NULL and the apply call
           below does nothing. */
        if(ctx->apply_pending) {
            if(api_update_apply.timer) mg_timer_free(c->mgr, api_update_apply.timer);
            api_update_apply.timer = NULL;
            api_update_apply_now();
        }
        /* Balances the two records opened in api_update_bundle_headers. The open made for the
           apply is a separate one and is not closed here. */
        kelo_record_close(RECORD_UPDATER);
        kelo_record_close(RECORD_STORAGE);
        /* A context refused for its size never took the slot, and another upload may hold it by
           now. The comparison keeps that one's claim in place. */
        if(api_update_upload == ctx) api_update_upload = NULL;
        free(ctx);
    }
    /* The context is freed, so the hooks that would use it are cleared as well. */
    context->raw.on_data = NULL;
    context->on_close = NULL;
    context->context = NULL;
}

/* Throws away the received bytes and marks the connection as draining: the reply already queued is
   still sent, then the connection closes and api_update_on_close cleans up. */
static void api_update_discard(struct mg_connection* c, struct mg_iobuf* recv) {
    mg_iobuf_del(recv, 0, recv->len);
    c->is_draining = true;
}

/* Session, unpack and prepare of the received bundle; true when it is ready to apply. */
static bool api_update_process(struct mg_connection* c, HttpUpdateHandlerCtx* ctx) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "File upload complete. Processing update package.");
    /* Holds the failure text for both the log and the reply; snprintf cuts a longer one to fit. */
    char text[160];
    /* A refused start returns at once, with no session to stop. Failures after this point have to
       stop the session. */
    UpdaterStatus status = updater_session_start(ctx->updater);
    if(status != UpdaterStatusOk) {
        snprintf(text, sizeof(text), "Update not allowed: %s", updater_get_status_string(status));
        kelo_log_print_format(KeloLogLevelError, TAG, "%s", text);
        api_update_reply_error(c, 400, text);
        return false;
    }
    status = updater_unpack(ctx->updater, NULL, NULL, NULL, true);
    if(status != UpdaterStatusOk) {
        snprintf(text, sizeof(text), "Update bundle unpack failed: %s", updater_get_status_string(status));
    } else {
        /* Prepare runs only after a good unpack. Its status replaces the earlier one, so the
           single test below covers both steps with the text of the one that failed. */
        status = updater_installation_prepare(ctx->updater, NULL, true);
        if(status != UpdaterStatusOk) {
            snprintf(text, sizeof(text), "Update installation preparation failed: %s",
                     updater_get_status_string(status));
        }
    }
    if(status != UpdaterStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "%s", text);
        api_update_reply_error(c, 400, text);
        /* Ends the session started above, so that a failed bundle does not leave it open. On
           success it stays open, because the apply is still to come. */
        updater_session_stop(ctx->updater);
        return false;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Device will reboot...");
    /* This only queues the reply. It can leave because the apply waits for the connection to close
       or for the timer. */
    mg_http_reply(c, 200, WEB_SERVER_HEADERS,
                  "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
    return true;
}

/* Takes each piece of the body as it arrives. It is called first by api_update_bundle_headers,
   with whatever came along with the head, and then as the connection's data hook. Each piece is
   written and dropped from the buffer, so the bundle is never held in memory as a whole. */
static void api_update_on_data(struct mg_connection* c, struct mg_iobuf* recv) {
    HttpUpdateHandlerCtx* ctx = web_srv_connection_context(c)->context;
    /* Covers an upload whose saver was closed by an earlier error, and one refused for its size,
       whose context never had a saver. */
    if(!ctx || !ctx->file_save) {
        /* Once per connection: a refused upload's body may still be arriving. */
        if(!c->is_draining) {
            kelo_log_print_format(KeloLogLevelError, TAG, "on_data: Context or file saver invalid/closed. Draining.");
        }
        api_update_discard(c, recv);
        return;
    }
    size_t length = recv->len;
    kelo_log_print_format(KeloLogLevelTrace, TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", length,
                          ctx->received_file_size + length, ctx->total_file_size);
    /* The received size never exceeds the total, so the subtraction cannot wrap. With 900 of 1000
       bytes stored, a piece of 150 is more than the 100 left: it is refused before anything of it
       is written, and the log says 50 more. */
    if(length > ctx->total_file_size - ctx->received_file_size) {
        kelo_log_print_format(KeloLogLevelError, TAG,
                              "on_data: Received more data than expected. Expected %zu, got %zu more.",
                              ctx->total_file_size, ctx->received_file_size + length - ctx->total_file_size);
        api_update_close_saver(ctx, false);
        api_update_reply_error(c, 413, "Payload Too Large");
        api_update_discard(c, recv);
        return;
    }
    /* The first call may come with an empty buffer, when the head arrived alone. There is nothing
       to write then, and that is no error. */
    if(length > 0 && !fetch_file_save_write(ctx->file_save, recv->buf, length)) {
        kelo_log_print_format(KeloLogLevelError, TAG,
                              "on_data: Failed to write data to temp TAR file. Wrote %zu bytes.",
                              ctx->received_file_size);
        api_update_close_saver(ctx, false);
        api_update_reply_error(c, 500, "Failed to save update package (write error).");
        api_update_discard(c, recv);
        return;
    }
    ctx->received_file_size += length;
    /* The bytes are dropped only after they were written and counted. */
    mg_iobuf_del(recv, 0, recv->len);
    /* More of the body is still to come. The total is above zero, so an empty first call also
       returns here. */
    if(ctx->received_file_size < ctx->total_file_size) return;

    kelo_log_print_format(KeloLogLevelInfo, TAG, "on_data: All data received (%zu bytes)", ctx->received_file_size);
    ctx->file_fully_received = true;
    /* The saver is closed before the updater works on the bundle. Since file_save is NULL from now
       on, the closing connection does not delete the finished file. */
    api_update_close_saver(ctx, true);
    if(api_update_process(c, ctx)) {
        /* Set only after a good prepare. From here two events can start the apply, and the flag in
           the context is what makes the close one of them. */
        ctx->apply_pending = true;
        api_update_apply.updater = kelo_record_open(RECORD_UPDATER);
        api_update_apply.pending = true;
        api_update_apply.timer =
            mg_timer_add(c->mgr, API_UPDATE_APPLY_DELAY_MS, MG_TIMER_ONCE, api_update_apply_timer, NULL);
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "on_data: package handling failed.");
    }
    /* Wanted in both outcomes: after a failure it ends the upload, after a success the close that
       follows the drained reply starts the apply. */
    c->is_draining = true;
}

/* Runs when the request head is complete and before the body is collected, so a bundle can be
   refused early or streamed to the card. The tests go from cheap to costly: method, length, busy,
   then size. Nothing is allocated or opened for the first three, so those refusals need no
   cleanup. */
static bool api_update_bundle_headers(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                      struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "on_headers: Received update request for URI: %.*s", (int)hm->uri.len,
                          hm->uri.buf);
    if(method != HttpMethodPost) {
        http_reply_405_method_not_allowed(c, HttpMethodPost);
        http_request_consume(c, hm);
        return true;
    }
    long long length = mg_http_content_length(hm);
    /* The end of the body is found by counting, so a length is required. A missing or unreadable
       one is refused together with zero. */
    if(length <= 0) {
        kelo_log_print_format(KeloLogLevelWarn, TAG,
                              "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        api_update_reply_error(c, 400, "Bad Request");
        http_request_consume(c, hm);
        return true;
    }
    /* Both would write the same bundle file, and the first one's close would delete it. */
    if(api_update_upload || api_update_apply.pending) {
        api_update_reply_status(c, UpdaterStatusBusy, false);
        http_request_consume(c, hm);
        return true;
    }

    /* The zeroed memory matters: file_save is NULL and the flags are false, so api_update_on_close
       works for a context that got no further than the size test. */
    HttpUpdateHandlerCtx* ctx = calloc(1, sizeof(HttpUpdateHandlerCtx));
    kelo_check(ctx);
    ctx->storage = kelo_record_open(RECORD_STORAGE);
    ctx->updater = kelo_record_open(RECORD_UPDATER);
    /* Read before the priority is lowered further down, as this is the value the close puts back. */
    ctx->original_thread_priority = kelo_thread_get_current_priority();
    ConnectionContext* connection = web_srv_connection_context(c);
    /* The hooks are set before the tests that can still fail. From here on each refusal just
       replies and returns, and the close frees the context and its records. */
    connection->raw.on_data = api_update_on_data;
    connection->on_close = api_update_on_close;
    connection->context = ctx;

    /* Compared in the wide type before the value is narrowed. With a 32-bit size_t, 4294967297
       would become 1 and pass. A bundle of exactly 104857600 bytes is accepted, one byte more is
       not. */
    if((unsigned long long)length > API_UPDATE_MAX_BUNDLE_SIZE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "on_headers: File size %zu exceeds max %u.", (size_t)length,
                              (unsigned)API_UPDATE_MAX_BUNDLE_SIZE);
        api_update_reply_error(c, 413, "Payload Too Large");
        http_request_consume(c, hm);
        return true;
    }
    ctx->total_file_size = (size_t)length;
    /* The slot is taken only after the size test, so an oversized request does not block others
       while its connection lives. It is given back in api_update_on_close. */
    api_update_upload = ctx;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "on_headers: Expecting file of size: %zu bytes", ctx->total_file_size);
    ctx->file_save = fetch_file_save_alloc(API_UPDATE_BUNDLE_PATH);
    /* The card writes of a long upload must not starve the other services. */
    kelo_thread_set_current_priority(KeloThreadPriorityLow);
    /* Tells the close to restore the priority. It is set before the saver is checked, so the
       failure path below is covered too. */
    ctx->priority_lowered = true;
    if(!ctx->file_save) {
        kelo_log_print_format(KeloLogLevelError, TAG, "on_headers: Failed to initialize file saver for: %s",
                              API_UPDATE_BUNDLE_PATH);
        api_update_reply_error(c, 500, "Failed to save update package (file init error).");
        http_request_consume(c, hm);
        return true;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "on_headers: Initialized file saver for: %s", API_UPDATE_BUNDLE_PATH);
    /* Removes the head only. If 1460 bytes arrived with a head of 300, the 1160 bytes of body move
       to the front and are the first piece to store. The texts in hm point into this buffer, so hm
       must not be read after this line. */
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    web_srv_take_over(c);
    /* Body bytes that came with the head will not be announced again, so they are handed over
       directly. A small bundle can be complete already, in which case it is unpacked and prepared
       inside this call. */
    api_update_on_data(c, &c->recv);
    return true;
}

/* Whatever reaches the last row at message time: a path under /api/update that no row took. */
static bool api_update_bad_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    (void)rest;
    (void)method;
    (void)hm;
    (void)context;
    api_update_reply_error(c, 400, "Bad Request");
    return true;
}

/* The row with the empty uri stays last, because its request handler answers 400 to whatever it is
   given. It is also the only row with a head handler: uploads to the module's own path are taken
   there, before the body is collected. */
static const HttpHandler handlers_update[] = {
    {.uri = "check", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_update_check},
    {.uri = "status", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_update_status},
    {.uri = "changelog", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_update_changelog},
    {.uri = "install", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_update_install},
    {.uri = "abort_download",
     .method = HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_update_abort_download},
    {.uri = "autoupdate",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_update_autoupdate},
    {.uri = "",
     .method = HttpMethodAny,
     .type = HttpHandlerCustom,
     .on_request = api_update_bad_request,
     .on_headers = api_update_bundle_headers},
};

/* The rows are static, so the pointer given to the module stays valid, and the count follows the
   array. */
void* api_update_alloc(void) {
    return api_module_alloc(handlers_update, API_UPDATE_COUNT(handlers_update));
}
