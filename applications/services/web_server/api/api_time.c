/* The "time" module: clock, time zone and zone list. */
#include "api_time.h"

#include "api_module.h"
#include "datetime.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "time_service.h"
#include "tzutil.h"
#include "web_server.h"

/* Three of the four rows report a zone or the time and close record "time", if they opened it,
   before replying. A handler returns false without replying when path text is left in rest, and
   true once it has sent a reply, be that reply an error or not. */
#define TAG "HttpTime"

#define API_TIME_TIMESTAMP_VAR_SIZE 27
#define API_TIME_ZONE_VAR_SIZE 48
#define API_TIME_ABBR_SIZE 8

static void api_time_reply_bad_request(struct mg_connection* c) {
    api_module_reply_error(c, 400, "Bad Request");
}

/* {"name":…,"offset":"+hh:mm","abbr":…} of a zone of the tables. */
static void api_time_cat_zone(KeloString* out, const TzutilTzInfo* info) {
    /* Both texts are built in local buffers sized by their own constants and copied into out, so
       nothing here outlives the call. The zone name and the abbreviation go in unescaped, which
       relies on table texts without quotes or backslashes. */
    char offset[DATETIME_OFFSET_TEXT_SIZE];
    datetime_format_offset(&info->offset, offset);
    char abbr[API_TIME_ABBR_SIZE];
    tzutil_get_abbr(info, abbr, sizeof(abbr));
    kelo_string_cat_printf(out, "{\"name\":\"%s\",\"offset\":\"%s\",\"abbr\":\"%s\"}", info->name, offset, abbr);
}

static bool api_time_now_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The row is registered for any method, so the method is checked here. The 405 counts as an
       answer, hence true. */
    if(method != HttpMethodGet) {
        http_reply_405_method_not_allowed(c, HttpMethodGet);
        return true;
    }
    /* The local time is returned by value, so the record can be closed before the text is
       formatted. */
    Time* time = kelo_record_open(RECORD_TIME);
    LocalTime local = time_get_local_time(time);
    kelo_record_close(RECORD_TIME);
    char text[DATETIME_TIMESTAMP_TEXT_SIZE];
    datetime_format_timestamp(&local, text);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"timestamp\":\"%s\"}\n", text);
    return true;
}

static bool api_time_timestamp_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                       struct mg_http_message* hm, void* context) {
    (void)method;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    char text[API_TIME_TIMESTAMP_VAR_SIZE];
    if(!api_module_query_var(hm, "timestamp", text, sizeof(text))) {
        api_time_reply_bad_request(c);
        return true;
    }
    /* The parser gets only the dt part, so millis stays 0 and the clock is set to a whole second. */
    DateTimeMs utc = {.millis = 0};
    if(!datetime_parse_timestamp(text, &utc.dt)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Error parsing timestamp: %s", text);
        api_time_reply_bad_request(c);
        return true;
    }
    /* The clock holds fewer years than the text may name: a refused date is no success. */
    if(!kelo_hal_rtc_set_datetime(&utc)) {
        api_time_reply_bad_request(c);
        return true;
    }
    api_module_reply_ok(c);
    return true;
}

static bool api_time_zone_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* The zone's offset depends on the date, so the current RTC time goes into the lookup together
       with the name. */
    const DateTime now = kelo_hal_rtc_get_datetime().dt;
    /* Both methods need the stored settings. GET looks up the zone name in them, while POST
       replaces only the timezone member and writes the whole struct back, which keeps the other
       settings as they were. */
    TimeSettings settings;
    Time* time = kelo_record_open(RECORD_TIME);
    time_get_settings(time, &settings);
    if(method == HttpMethodGet) {
        kelo_record_close(RECORD_TIME);
        TzutilTzInfo info;
        /* A missing name is tested first, so the lookup is not called with NULL. */
        if(!settings.timezone.name || !tzutil_get_info_by_name(settings.timezone.name, &now, &info)) {
            api_time_reply_bad_request(c);
            return true;
        }
        KeloString* body = kelo_string_alloc();
        api_time_cat_zone(body, &info);
        api_module_reply_text(c, 200, kelo_string_get_cstr(body));
        kelo_string_free(body);
        return true;
    }
    char name[API_TIME_ZONE_VAR_SIZE];
    /* The steps are chained: the zone is looked up only when the variable was read, and the
       settings are stored only when the zone is known. A failure at any step ends in the same 400. */
    bool saved = api_module_query_var(hm, "timezone", name, sizeof(name)) &&
                 utz_get_zone_by_name(name, &settings.timezone);
    if(saved) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Set timezone %s", name);
        saved = time_set_settings(time, &settings);
    }
    /* The record stays open until here because the store above still uses it. */
    kelo_record_close(RECORD_TIME);
    if(saved) {
        api_module_reply_ok(c);
    } else {
        api_time_reply_bad_request(c);
    }
    return true;
}

static bool api_time_list_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* One reading of the clock serves the whole list, so all offsets refer to the same moment. */
    const DateTime now = kelo_hal_rtc_get_datetime().dt;
    TzutilTzInfoList list = tzutil_compile_zone_list(&now);
    KeloString* body = kelo_string_alloc_set_str("{\"list\":[");
    for(size_t i = 0; i < list.count; i++) {
        /* The comma goes before each entry but the first. Two zones give {"list":[{…},{…}]} and an
           empty list gives {"list":[]}, both valid JSON. */
        if(i) kelo_string_push_back(body, ',');
        api_time_cat_zone(body, &list.entries[i]);
    }
    kelo_string_cat_str(body, "]}");
    /* The entries' texts are already copied into body, so the list can go before the reply is
       sent. */
    tzutil_info_list_free(&list);
    api_module_reply_text(c, 200, kelo_string_get_cstr(body));
    kelo_string_free(body);
    return true;
}

/* The row for "timezone" combines two method bits, and its handler tells them apart itself. The
   table is static because the module is handed a pointer to it. */
static const HttpHandler api_time_rows[] = {
    {.uri = "", .method = HttpMethodAny, .type = HttpHandlerCustom, .on_request = api_time_now_request},
    {.uri = "timestamp", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_time_timestamp_request},
    {.uri = "timezone",
     .method = HttpMethodGet | HttpMethodPost,
     .type = HttpHandlerCustom,
     .on_request = api_time_zone_request},
    {.uri = "tzlist", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_time_list_request},
};

/* The row count is derived from the array, so a new row needs no second edit. */
void* api_time_alloc(void) {
    return api_module_alloc(api_time_rows, sizeof(api_time_rows) / sizeof(api_time_rows[0]));
}
