/*
 * Device name service ("DeviceNameSrv", record "device_name"): the user-given name of the device.
 *
 * The name is at most 20 characters of ASCII letters, digits, space and 31 symbols (see
 * device_name_validate), not only spaces; it lives in "/data/settings.json" of the service's folder
 * (default "DAVO Dav"). Reads and changes run on the service thread; callers block until it has
 * answered. Every accepted change is announced on the pubsub, in the service thread. With the MQTT
 * service in the build the name goes to the cloud as {"name": ...} on its "state" topic at every link
 * and every accepted change (dropped by the MQTT service while not linked).
 *
 * A NULL record, name or string is a broken contract.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_pubsub.h"
#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_NAME "device_name"
#define DEVICE_NAME_DEFAULT "DAVO Dav"
#define DEVICE_NAME_MAX_LENGTH 20U

typedef enum {
    DeviceNameErrorNone = 0,
    DeviceNameErrorEmpty = 1,
    DeviceNameErrorTooLong = 2,
    DeviceNameErrorIllegalChar = 3,
    DeviceNameErrorOnlySpaces = 4,
    DeviceNameErrorSaveFailed = 5,
} DeviceNameError;

typedef enum {
    DeviceNameEventTypeNameChanged = 0,
} DeviceNameEventType;

typedef struct {
    DeviceNameEventType type;
    union {
        struct {
            const char* name; /* the service's text, valid while the callback runs */
        } name_changed;
    };
} DeviceNameEvent;

typedef struct DeviceName DeviceName;

/* The service entry of the service table. Never returns. */
int32_t device_name_srv(void* context);

/* Copies the current name into name. */
void device_name_get(DeviceName* device_name, KeloString* name);

/* Validates, stores and announces a new name. SaveFailed: the name is in effect but not stored. */
DeviceNameError device_name_set(DeviceName* device_name, const char* name);

/* The channel of DeviceNameEvent. */
KeloPubSub* device_name_get_pubsub(DeviceName* device_name);

/* None when the name is acceptable; the first rule it breaks otherwise (length, then characters from
 * the first on, then only spaces). */
DeviceNameError device_name_validate(const char* name);

#ifdef __cplusplus
}
#endif
