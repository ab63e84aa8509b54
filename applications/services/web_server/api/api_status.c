/* The "status" module: device identity, firmware, system and power. */
#include "api_status.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>

#include "api_module.h"
#include "hex.h"
#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_hal_version.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "power.h"
#include "sl_info.h"
#include "updater.h"
#include "version.h"
#include "web_server.h"

/* A writer appends one complete JSON object to out, with no newline, and must leave what is
   already there: the full document is built by calling all writers on the same string. */
typedef void (*ApiStatusWriter)(const ApiStatusCtx* ctx, KeloString* out);

/* text as a quoted JSON string: ordinary texts stand as they are, quotes and controls are escaped. */
static void api_status_cat_string(KeloString* out, const char* text) {
    cJSON* item = cJSON_CreateString(text);
    char* printed = item ? cJSON_PrintUnformatted(item) : NULL;
    kelo_check(printed);
    /* The printed text brings its own quotes, so callers write only the member name and the colon. */
    kelo_string_cat_str(out, printed);
    cJSON_free(printed);
    cJSON_Delete(item);
}

/* ",\"name\":\"value\"" when the co-processor told the value. */
static void api_status_cat_sl_info(KeloString* out, const char* name, const char* key) {
    SlInfo* sl_info = kelo_record_open(SL_INFO_RECORD);
    const char* value = NULL;
    bool known = sl_info_get_value(sl_info, key, &value) == SlInfoStatusOk && value;
    kelo_record_close(SL_INFO_RECORD);
    if(!known) return;
    kelo_string_cat_printf(out, ",\"%s\":", name);
    api_status_cat_string(out, value);
}

static void api_status_device(const ApiStatusCtx* ctx, KeloString* out) {
    (void)ctx;
    KeloString* serial = kelo_string_alloc();
    hex_bytes_to_string(kelo_hal_version_uid(), kelo_hal_version_uid_size(), serial);
    const uint8_t* mac = kelo_hal_version_get_usb_mac();
    /* Opens the object with two members, so every later part can start with a comma. Hex digits
       need no escaping and are printed directly. */
    kelo_string_cat_printf(out, "{\"serial_number\":\"%s\",\"usb_mac\":\"%02x:%02x:%02x:%02x:%02x:%02x\"",
                           kelo_string_get_cstr(serial), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    kelo_string_free(serial);
    api_status_cat_sl_info(out, "wifi_mac", "sl_wifi_mac");
    api_status_cat_sl_info(out, "ble_mac", "sl_ble_mac");
    /* One invalid block makes the whole result false. The model and the timestamp are then left
       out, and "otp_valid" alone tells the client why. */
    bool otp_valid = kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp1) &&
                     kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp2) &&
                     kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp3) &&
                     kelo_hal_version_is_otp_valid(KeloHalOtpBlockOtp4);
    kelo_string_cat_printf(out, ",\"otp_valid\":%s", otp_valid ? "true" : "false");
    if(otp_valid) {
        kelo_string_cat_str(out, ",\"otp_model\":");
        api_status_cat_string(out, kelo_hal_version_get_model_code());
        kelo_string_cat_printf(out, ",\"otp_timestamp\":%lu", (unsigned long)kelo_hal_version_get_hw_timestamp());
    }
    kelo_string_push_back(out, '}');
}

static void api_status_firmware(const ApiStatusCtx* ctx, KeloString* out) {
    (void)ctx;
    const Version* version = version_get();
    kelo_string_cat_str(out, "{\"version\":");
    api_status_cat_string(out, version_get_version(version));
    kelo_string_cat_printf(out, ",\"target\":%u,\"branch\":", (unsigned)version_get_target(version));
    api_status_cat_string(out, version_get_gitbranch(version));
    kelo_string_cat_str(out, ",\"build_date\":");
    api_status_cat_string(out, version_get_builddate(version));
    /* The suffix is joined before quoting, so that hash and mark form one JSON string: 1a2b3c from
       a dirty build becomes "1a2b3c-dirty". */
    KeloString* commit = kelo_string_alloc_printf("%s%s", version_get_githash(version),
                                                  version_get_dirty_flag(version) ? "-dirty" : "");
    kelo_string_cat_str(out, ",\"commit_hash\":");
    api_status_cat_string(out, kelo_string_get_cstr(commit));
    kelo_string_free(commit);
    api_status_cat_sl_info(out, "nwp_version", "sl_nwp_firmware");
    kelo_string_push_back(out, '}');
}

/* Days are not wrapped, while hours, minutes and seconds are taken modulo 24, 60 and 60. For 93784
   seconds: 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3 minutes and 4 seconds, so "01d 02h 03m 04s".
   The two digits are a minimum; the largest input gives 49710 days. */
void api_status_format_uptime(uint32_t seconds, char out[API_STATUS_UPTIME_SIZE]) {
    unsigned long s = seconds;
    snprintf(out, API_STATUS_UPTIME_SIZE, "%02lud %02luh %02lum %02lus", s / 86400ul, (s / 3600ul) % 24ul,
             (s / 60ul) % 60ul, s % 60ul);
}

static void api_status_system(const ApiStatusCtx* ctx, KeloString* out) {
    KeloString* api_version = kelo_string_alloc();
    web_server_get_api_version(api_version);
    char uptime[API_STATUS_UPTIME_SIZE];
    /* Integer division keeps whole seconds only: 2500 ticks at 1000 per second count as 2. */
    api_status_format_uptime(kelo_get_tick() / kelo_kernel_get_tick_frequency(), uptime);
    UpdaterSettings settings;
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    updater_get_settings(updater, &settings);
    kelo_record_close(RECORD_UPDATER);
    kelo_string_cat_printf(out, "{\"api_semver\":\"%s\",\"uptime\":\"%s\",\"boot_time\":%lld,\"auto_update_enabled\":%s}",
                           kelo_string_get_cstr(api_version), uptime, (long long)ctx->boot_time,
                           settings.autoupdate_enabled ? "true" : "false");
    kelo_string_free(api_version);
}

/* The power service fills a local struct, so the record can be closed before the text is made. The
   current is printed as signed, the two voltages as unsigned. */
static void api_status_power(const ApiStatusCtx* ctx, KeloString* out) {
    (void)ctx;
    PowerInfo info;
    Power* power = kelo_record_open(RECORD_POWER);
    power_get_info(power, &info);
    kelo_record_close(RECORD_POWER);
    kelo_string_cat_printf(out,
                           "{\"state\":\"%s\",\"battery_charge\":%u,\"battery_voltage\":%lu,"
                           "\"battery_current\":%ld,\"usb_voltage\":%lu}",
                           power_info_charge_state_name(&info), (unsigned)info.charge,
                           (unsigned long)info.voltage_battery, (long)info.current_battery,
                           (unsigned long)info.voltage_usb);
}

/* Each name serves both as the path after status/ and as the key in the full document, whose
   members follow the order of the rows. A new section needs only a writer and a row. */
static const struct {
    const char* name;
    ApiStatusWriter write;
} status_handlers[] = {
    {"device", api_status_device},
    {"firmware", api_status_firmware},
    {"system", api_status_system},
    {"power", api_status_power},
};
#define API_STATUS_SECTIONS (sizeof(status_handlers) / sizeof(status_handlers[0]))

/* Reads the clock once, when the context is made, and the value is never updated. So "boot_time"
   is the clock's reading at that moment, and setting the clock later does not change it. */
void* api_status_alloc(void) {
    ApiStatusCtx* ctx = calloc(1, sizeof(ApiStatusCtx));
    kelo_check(ctx);
    DateTimeMs now = kelo_hal_rtc_get_datetime();
    ctx->boot_time = datetime_datetime_to_timestamp(&now.dt);
    return ctx;
}

void api_status_free(void* context) {
    kelo_check(context);
    free(context);
}

/* An empty rest gives all sections in one object, a section name gives that section's object
   alone. Writers append to one string, which is sent only when complete. */
bool api_status_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                        void* context) {
    (void)hm;
    const ApiStatusCtx* ctx = context;
    kelo_check(ctx);
    /* Stays -1 for an empty rest, which selects the full document below; a rest that matches no
       name never gets that far. */
    int section = -1;
    if(!kelo_string_empty(rest)) {
        for(size_t i = 0; i < API_STATUS_SECTIONS && section < 0; i++) {
            if(kelo_string_equal_str(rest, status_handlers[i].name)) section = (int)i;
        }
        if(section < 0) return false; /* "ws" and the like belong to the routes behind */
    }
    /* Tested after the name, so an unknown path is passed on whatever its method, and only a path
       that belongs to this module is answered with 405. */
    if(method != HttpMethodGet) {
        http_reply_405_method_not_allowed(c, HttpMethodGet);
        return true;
    }
    KeloString* body = kelo_string_alloc();
    if(section >= 0) {
        status_handlers[section].write(ctx, body);
    } else {
        kelo_string_push_back(body, '{');
        for(size_t i = 0; i < API_STATUS_SECTIONS; i++) {
            /* The comma goes before each section except the first, so the result reads
               {"device":{...},"firmware":{...}} and so on, with none left over at the end. */
            kelo_string_cat_printf(body, "%s\"%s\":", i ? "," : "", status_handlers[i].name);
            status_handlers[i].write(ctx, body);
        }
        kelo_string_push_back(body, '}');
    }
    kelo_string_push_back(body, '\n');
    /* The text belongs to body, so the reply has to be made before body is freed. */
    api_module_reply_text(c, 200, kelo_string_get_cstr(body));
    kelo_string_free(body);
    return true;
}
