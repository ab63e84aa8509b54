/* The Matter switch and its commissioning over the HTTP API. */
#include "api_smart_home.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_record.h"
#include "web_server.h"

/* The names are also what a client's "startup" text is compared with, so each mode below the
   maximum needs an entry; strcmp on a gap would read a null pointer. */
const char* const switch_startup_modes[MatterSwitchStartupModeMax] = {
    [MatterSwitchStartupModeOff] = "off",
    [MatterSwitchStartupModeOn] = "on",
    [MatterSwitchStartupModeToggle] = "toggle",
    [MatterSwitchStartupModeLast] = "last",
};

/* Commissioning status names, index = MatterCommissioningStatus. */
static const char* const status_string[] = {
    [MatterCommissioningStatusNeverStarted] = "never_started",
    [MatterCommissioningStatusStarted] = "started",
    [MatterCommissioningStatusComplete] = "completed_successfully",
    [MatterCommissioningStatusFailed] = "failed",
};

static void api_smart_home_reply_unavailable(struct mg_connection* c) {
    mg_http_reply(c, 503, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Smart home unavailable");
}

static void api_smart_home_reply_ok(struct mg_connection* c) {
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
}

/* The document unformatted, as the whole body; the object is freed. */
static void api_smart_home_reply_json(struct mg_connection* c, cJSON* root) {
    char* text = cJSON_PrintUnformatted(root);
    /* Printing can fail for lack of memory; the check stops that before "%s" gets a null pointer. */
    kelo_check(text);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "%s", text);
    cJSON_free(text);
    cJSON_Delete(root);
}

static void api_smart_home_switch_read(Matter* matter, struct mg_connection* c) {
    /* Starts as unknown, and only a clear on or off is reported. Any other value gives 503 rather
       than being shown to the client as "off". */
    uint8_t state = MatterSwitchStateUnknown;
    kelo_state_get(matter_get_switch_state(matter), &state);
    if(state != MatterSwitchStateOn && state != MatterSwitchStateOff) {
        api_smart_home_reply_unavailable(c);
        return;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "state", state == MatterSwitchStateOn);
    api_smart_home_reply_json(c, root);
}

/* A text that names no mode counts as "off". */
static MatterSwitchStartupMode api_smart_home_startup_mode(const char* text) {
    for(size_t i = 0; i < MatterSwitchStartupModeMax; i++) {
        /* The match is exact and case-sensitive: "toggle" finds its mode, while "Toggle" falls
           through to off. */
        if(strcmp(text, switch_startup_modes[i]) == 0) return (MatterSwitchStartupMode)i;
    }
    return MatterSwitchStartupModeOff;
}

/* Either field may come alone. With both, the state is set first and the start-up mode only if
   that worked; if the second step fails, the client gets 503 although the switch has already
   changed. */
static void api_smart_home_switch_change(Matter* matter, struct mg_connection* c, struct mg_http_message* hm) {
    bool state = false;
    /* The return value tells a missing field from a false one: {"state": false} gives has_state
       true and state false, and so switches off. */
    bool has_state = mg_json_get_bool(hm->body, "$.state", &state);
    char* startup = mg_json_get_str(hm->body, "$.startup");
    /* startup is null on this path, so there is nothing to free before returning. */
    if(!has_state && !startup) {
        mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, "Bad Request");
        return;
    }
    bool ok = true;
    if(has_state) {
        ok = matter_set_switch_state(matter, state ? MatterSwitchStateOn : MatterSwitchStateOff) == MatterStatusOk;
    }
    if(ok && startup) {
        ok = matter_set_switch_startup_mode(matter, api_smart_home_startup_mode(startup)) == MatterStatusOk;
    }
    /* Also reached with a null startup when only the state was sent; free ignores null. */
    free(startup);
    if(ok) {
        api_smart_home_reply_ok(c);
    } else {
        api_smart_home_reply_unavailable(c);
    }
}

static bool api_smart_home_switch_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                          struct mg_http_message* hm, void* context) {
    (void)context;
    /* Declined before the record is opened, so the early return needs no close. Past this point
       both branches come back here for the one close below. */
    if(!kelo_string_empty(rest)) return false;
    Matter* matter = kelo_record_open(RECORD_MATTER);
    if(method == HttpMethodGet) {
        api_smart_home_switch_read(matter, c);
    } else {
        api_smart_home_switch_change(matter, c, hm);
    }
    kelo_record_close(RECORD_MATTER);
    return true;
}

/* Reports the number of fabrics and the outcome of the latest commissioning. The inner object
   belongs to root once added, so deleting root frees both. */
static void api_smart_home_pairing_read(Matter* matter, struct mg_connection* c) {
    MatterCommissionedFabrics fabrics;
    memset(&fabrics, 0, sizeof(fabrics));
    if(matter_get_commissioned_fabrics(matter, &fabrics) != MatterStatusOk) {
        api_smart_home_reply_unavailable(c);
        return;
    }
    /* The status is used as an array index below, so a value beyond the table must stop here. */
    kelo_check(fabrics.last_status < sizeof(status_string) / sizeof(status_string[0]));
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "fabric_count", (double)fabrics.count);
    cJSON* latest = cJSON_AddObjectToObject(root, "latest_pairing_status");
    cJSON_AddStringToObject(latest, "value", status_string[fabrics.last_status]);
    /* A time of 0 leaves the "timestamp" member out altogether. Otherwise the integer division
       drops the remainder: 1700000000999 goes out as 1700000000. */
    if(fabrics.last_status_at != 0) {
        cJSON_AddNumberToObject(latest, "timestamp", (double)(fabrics.last_status_at / 1000));
    }
    api_smart_home_reply_json(c, root);
}

/* Opens the commissioning window first and builds the reply from what that call filled in, so a
   failure sends 503 and no codes. */
static void api_smart_home_pairing_open(Matter* matter, struct mg_connection* c) {
    MatterCommissioningInfo info;
    memset(&info, 0, sizeof(info));
    if(matter_enable_commissioning(matter, &info) != MatterStatusOk) {
        api_smart_home_reply_unavailable(c);
        return;
    }
    char until[24];
    /* The end is the clock in milliseconds plus the window in seconds times 1000: a window of 900
       s adds 900000. It is sent as a JSON string, not a number. The 24 bytes hold the longest
       64-bit value, 20 digits, and the terminator. */
    snprintf(until, sizeof(until), "%llu",
             (unsigned long long)kelo_hal_rtc_get_timestamp_ms() +
                 (unsigned long long)info.window_duration_s * 1000ull);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "available_until", until);
    cJSON_AddStringToObject(root, "qr_code", info.qr_code);
    cJSON_AddStringToObject(root, "manual_code", info.manual_code);
    api_smart_home_reply_json(c, root);
}

static bool api_smart_home_pairing_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                           struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    Matter* matter = kelo_record_open(RECORD_MATTER);
    if(method == HttpMethodGet) {
        api_smart_home_pairing_read(matter, c);
    } else if(method == HttpMethodPost) {
        api_smart_home_pairing_open(matter, c);
    } else if(matter_factory_reset(matter) == MatterStatusOk) {
        api_smart_home_reply_ok(c);
    } else {
        api_smart_home_reply_unavailable(c);
    }
    kelo_record_close(RECORD_MATTER);
    return true;
}

/* The masks are part of the callbacks' logic: the switch callback takes everything but GET as a
   change, and the pairing callback everything but GET and POST as a reset. */
const HttpHandler handlers_api_smart_home[] = {
    {.uri = "pairing",
     .method = HttpMethodGet | HttpMethodPost | HttpMethodDelete,
     .type = HttpHandlerCustom,
     .on_request = api_smart_home_pairing_request},
    {.uri = "switch",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_smart_home_switch_request},
};
const size_t handlers_api_smart_home_count = sizeof(handlers_api_smart_home) / sizeof(handlers_api_smart_home[0]);

void* api_smart_home_alloc(void) {
    return api_module_alloc(handlers_api_smart_home, handlers_api_smart_home_count);
}
