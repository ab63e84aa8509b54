/* The "ble" module: advertising, status and pairing. */
#include "api_ble.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "api_module.h"
#include "kelo_check.h"
#include "kelo_record.h"

/* Index: BleServiceStatus. Ready means initialised but not advertising. */
static const char* const ble_status_names[] = {
    "reset", "initialization", "disabled", "enabled", "connectable", "connected", "internal error",
};

/* A status past the end of the table, 7 or more with the seven names above, gives NULL instead of
   a read beyond it. The status handler answers 503 for that NULL. */
const char* api_ble_status_name(uint8_t status) {
    return status < sizeof(ble_status_names) / sizeof(ble_status_names[0]) ? ble_status_names[status] : NULL;
}

/* One call into the service, then 200 OK or 503 with the text. */
static bool api_ble_action(KeloString* rest, struct mg_connection* c, bool (*action)(Ble*), const char* failure) {
    /* False means that no reply was sent. Past this check a reply goes out whether the action
       worked or not, and the result is true. */
    if(!kelo_string_empty(rest)) return false;
    Ble* ble = kelo_record_open(RECORD_BLE);
    /* The outcome is kept in a local so that the record is closed before either reply is sent. */
    bool done = action(ble);
    kelo_record_close(RECORD_BLE);
    if(done) {
        api_module_reply_ok(c);
    } else {
        api_module_reply_error(c, 503, failure);
    }
    return true;
}

static bool api_ble_enable_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    return api_ble_action(rest, c, ble_start, "Unable to start BLE");
}

static bool api_ble_disable_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    return api_ble_action(rest, c, ble_stop, "Unable to stop BLE");
}

static bool api_ble_pairing_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    return api_ble_action(rest, c, ble_forget, "Unable to remove pairing");
}

static bool api_ble_status_request(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    (void)method;
    (void)hm;
    (void)context;
    if(!kelo_string_empty(rest)) return false;
    /* Zeroed because the name is looked up before the result of ble_get_state is tested, so status
       needs a defined value even if the read fills nothing in. */
    BleState state = {0};
    Ble* ble = kelo_record_open(RECORD_BLE);
    bool read = ble_get_state(ble, &state);
    kelo_record_close(RECORD_BLE);
    const char* name = api_ble_status_name(state.status);
    /* Both tests are needed: after a failed read a zero status would still find the name "reset". */
    if(!read || !name) {
        api_module_reply_error(c, 503, "Unable to get BLE status");
        return true;
    }
    cJSON* document = cJSON_CreateObject();
    kelo_check(document);
    cJSON_AddStringToObject(document, "status", name);
    if(state.status == BleServiceStatusConnected) {
        /* The copy below takes exactly BLE_REMOTE_DEVICE_ADDRESS_SIZE bytes and adds no
           terminator. The extra zeroed byte ends the string for cJSON. */
        char address[BLE_REMOTE_DEVICE_ADDRESS_SIZE + 1] = {0};
        memcpy(address, state.remote_device_address, BLE_REMOTE_DEVICE_ADDRESS_SIZE);
        cJSON_AddStringToObject(document, "address", address);
    }
    /* A radio in the error state still gets the JSON document, with "internal error" as its
       status, but under code 503. */
    api_module_reply_document(c, state.status == BleServiceStatusError ? 503 : 200, document);
    return true;
}

/* Each row allows a single method, which is why the handlers can ignore their method argument. A
   row with two methods would need a handler that tells them apart. */
static const HttpHandler api_ble_rows[] = {
    {.uri = "enable", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_ble_enable_request},
    {.uri = "disable", .method = HttpMethodPost, .type = HttpHandlerCustom, .on_request = api_ble_disable_request},
    {.uri = "status", .method = HttpMethodGet, .type = HttpHandlerCustom, .on_request = api_ble_status_request},
    {.uri = "pairing", .method = HttpMethodDelete, .type = HttpHandlerCustom, .on_request = api_ble_pairing_request},
};

void* api_ble_alloc(void) {
    return api_module_alloc(api_ble_rows, sizeof(api_ble_rows) / sizeof(api_ble_rows[0]));
}
