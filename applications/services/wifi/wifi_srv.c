/* The service's thread: the record after the device name and the IP stack, then the loop for ever. */
#include "device_name.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "wifi_i.h"

int32_t wifi_srv(void* context) {
    (void)context;
    DeviceName* device_name = kelo_record_open(RECORD_DEVICE_NAME);
    KeloString* name = kelo_string_alloc();
    device_name_get(device_name, name);
    Wifi* wifi = wifi_alloc(kelo_string_get_cstr(name));
    kelo_string_free(name);
    kelo_record_create(RECORD_WIFI, wifi);
    kelo_event_loop_run(wifi->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
