/* The "name" module: the device name. */
#include "api_name.h"

#include <stdlib.h>

#include "api_module.h"
#include "kelo_record.h"
#include "web_server.h"

/* Index: DeviceNameError. */
static const char* const device_name_error_message[] = {
    "Ok",
    "Name is empty",
    "Name is too long",
    "Name contains disallowed character",
    "Name consists of only spaces",
    "Failed to save name",
};

/* The error is the index into the table. A value past the end, or a negative one made huge by the
   cast, gives "Bad Request" instead of a read outside the array. */
const char* api_name_error_message(DeviceNameError error) {
    if(error == DeviceNameErrorNone) return NULL;
    if((size_t)error < sizeof(device_name_error_message) / sizeof(device_name_error_message[0])) {
        return device_name_error_message[error];
    }
    return "Bad Request";
}

static void api_name_read(struct mg_connection* c) {
    KeloString* name = kelo_string_alloc();
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    device_name_get(device_name, name);
    kelo_record_close(RECORD_DEVICE_NAME);
    mg_http_reply(c, 200, WEB_SERVER_HEADERS, "{\"name\":%m}\n", kelo_string_get_cstr(name));
    kelo_string_free(name);
}

/* A body without a string at $.name is refused before the record is opened, so that early return
   has nothing to close or free. Otherwise name is a heap copy owned here; it can go before the
   reply, which needs only the error code. */
static void api_name_change(struct mg_connection* c, struct mg_http_message* hm) {
    char* name = mg_json_get_str(hm->body, "$.name");
    if(!name) {
        api_module_reply_error(c, 400, "Bad Request");
        return;
    }
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    DeviceNameError error = device_name_set(device_name, name);
    kelo_record_close(RECORD_DEVICE_NAME);
    free(name);
    if(error == DeviceNameErrorNone) {
        api_module_reply_ok(c);
    } else {
        api_module_reply_error(c, 400, api_name_error_message(error));
    }
}

bool api_name_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                      void* context) {
    (void)context;
    /* A longer path, such as name/x, is declined with false and gets no reply here. */
    if(!kelo_string_empty(rest)) return false;
    if(method == HttpMethodGet) {
        api_name_read(c);
    } else {
        /* Every method but GET lands here, so the module's row must let through only GET and POST. */
        api_name_change(c, hm);
    }
    return true;
}
