/* The timer's snapshot and profiles over the HTTP API. */
#include "api_nolt.h"

#include <string.h>

#include <cjson/cJSON.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "nolt_timer_json.h"
#include "web_server.h"

/* The slot lookup compares the path with each entry up to NoltTimerProfileIdMax, so a new profile
   id needs its name here; a gap would be a null pointer. */
const char* const api_nolt_profile_path_table[NoltTimerProfileIdMax] = {
    [NoltTimerProfileIdNolt] = "nolt",
    [NoltTimerProfileIdCustom] = "custom",
};

/* The serializer's text is the whole body, sent as it is (never as a format). */
static void api_nolt_reply_document(struct mg_connection* c, char* text) {
    /* A serializer that returned no text is stopped here, before "%s" would read a null pointer. */
    kelo_check(text);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "%s", text);
    cJSON_free(text);
}

/* WEB_SERVER_BODY_ERROR is the format and message its argument, so a percent sign in the message
   would do no harm. */
static void api_nolt_reply_error(struct mg_connection* c, const char* message) {
    mg_http_reply(c, 400, WEB_SERVER_HEADERS, WEB_SERVER_BODY_ERROR, message);
}

/* A PUT body is parsed into a local snapshot and handed to the timer only if the whole parse
   succeeds, so a bad body gets 400 and leaves the timer as it was. */
static bool api_nolt_snapshot_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                      struct mg_http_message* hm, void* context) {
    (void)rest;
    (void)context;
    NoltTimer* timer = kelo_record_open(RECORD_NOLT_TIMER);
    NoltTimerSnapshot snapshot;
    /* Zeroed first, so that a field the parser does not fill is 0 and not leftover stack content. */
    memset(&snapshot, 0, sizeof(snapshot));
    if(method == HttpMethodGet) {
        nolt_timer_get_snapshot(timer, &snapshot);
        api_nolt_reply_document(c, nolt_timer_snapshot_serialize(&snapshot));
    } else if(nolt_timer_snapshot_deserialize(&snapshot, hm->body.buf, hm->body.len)) {
        nolt_timer_set_snapshot(timer, &snapshot);
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    } else {
        api_nolt_reply_error(c, "Failed to parse snapshot");
    }
    kelo_record_close(RECORD_NOLT_TIMER);
    return true;
}

/* NoltTimerProfileIdMax when the rest names no slot. */
static NoltTimerProfileId api_nolt_profile_slot(const KeloString* rest) {
    for(size_t i = 0; i < NoltTimerProfileIdMax; i++) {
        if(kelo_string_equal_str(rest, api_nolt_profile_path_table[i])) return (NoltTimerProfileId)i;
    }
    return NoltTimerProfileIdMax;
}

static bool api_nolt_profiles_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                      struct mg_http_message* hm, void* context) {
    (void)context;
    NoltTimerProfileId id = api_nolt_profile_slot(rest);
    /* The slot is settled before the record is opened, so this return has nothing to close. It
       returns true because the 400 has already answered the request; id must not reach the timer
       calls with this value. */
    if(id == NoltTimerProfileIdMax) {
        api_nolt_reply_error(c, "Invalid profile slot name");
        return true;
    }
    NoltTimer* timer = kelo_record_open(RECORD_NOLT_TIMER);
    NoltTimerProfile profile;
    memset(&profile, 0, sizeof(profile));
    if(method == HttpMethodGet) {
        nolt_timer_get_profile(timer, id, &profile);
        api_nolt_reply_document(c, nolt_timer_profile_serialize(&profile));
    } else if(nolt_timer_profile_deserialize(&profile, hm->body.buf, hm->body.len)) {
        nolt_timer_set_profile(timer, id, &profile);
        mg_http_reply(c, 200, WEB_SERVER_HEADERS, WEB_SERVER_BODY_OK);
    } else {
        api_nolt_reply_error(c, "Failed to parse profile");
    }
    kelo_record_close(RECORD_NOLT_TIMER);
    return true;
}

/* Both callbacks treat whatever is not GET as a replacement, so a further method in a row's mask
   would need its own branch there first. */
const HttpHandler handlers_api_nolt[] = {
    {.uri = "snapshot",
     .method = HttpMethodGet | HttpMethodPut,
     .type = HttpHandlerCustom,
     .on_request = api_nolt_snapshot_request},
    {.uri = "profiles",
     .method = HttpMethodGet | HttpMethodPut,
     .type = HttpHandlerCustom,
     .on_request = api_nolt_profiles_request},
};
const size_t handlers_api_nolt_count = sizeof(handlers_api_nolt) / sizeof(handlers_api_nolt[0]);

void* api_nolt_alloc(void) {
    return api_module_alloc(handlers_api_nolt, handlers_api_nolt_count);
}
