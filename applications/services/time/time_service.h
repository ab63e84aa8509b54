/*
 * Time service ("TimeSrv", record "time"): keeps the real-time clock (always UTC) right by SNTP and holds
 * the time settings, published as a shared state.
 *
 * It synchronises boot_delay seconds after boot, whenever Wi-Fi connects (also with automatic
 * synchronisation off), background_sync_interval seconds after a success and retry_sync_interval seconds
 * after a failure. A synchronisation runs in a thread "TimeUpdate" of its own, one at a time; a trigger
 * while one runs is ignored.
 *
 * Settings live in "/data/settings.json" of the service's folder. The calls that take settings or give
 * local time go through the service thread and wait for it without limit; a NULL record or settings is
 * a broken contract.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "datetime.h"
#include "kelo_state.h"
#include "utz.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_TIME "time"

#define TIME_SERVER_ADDRESS_SIZE 64U
/* A name of our own that no public resolver answers: a network maps it with its DNS table. */
#define TIME_DEFAULT_SERVER_ADDRESS "udp://time.vantrel.test:123"

typedef enum {
    TimeSettingTimeFormat24h = 0,
    TimeSettingTimeFormat12h = 1,
} TimeSettingTimeFormat;

typedef struct {
    bool is_enabled; /* automatic synchronisation */
    char server_address[TIME_SERVER_ADDRESS_SIZE];
    utz_zone_t timezone;
    int32_t boot_delay; /* seconds */
    int32_t background_sync_interval;
    int32_t retry_sync_interval;
    uint8_t time_format; /* TimeSettingTimeFormat */
} TimeSettingsV1;

typedef TimeSettingsV1 TimeSettings;

typedef enum {
    TimeStatusBoot = 0,   /* no synchronisation finished yet */
    TimeStatusInSync = 1, /* the last one succeeded */
    TimeStatusRetry = 2,  /* the last one failed */
} TimeStatus;

typedef struct Time Time;

/* Service thread entry. */
int32_t time_srv(void* context);

void time_get_settings(Time* time, TimeSettings* settings);
/* Saves, then takes over: false and nothing changed when the file could not be written. With
 * is_enabled a synchronisation starts at once (unless one runs), without it the timer stops. */
bool time_set_settings(Time* time, const TimeSettings* settings);
/* The clock in the configured zone, with the zone's offset at that moment. */
LocalTime time_get_local_time(Time* time);
/* The clock's Unix time in milliseconds, read directly; the record is not used. */
time_t time_get_timestamp_ms(Time* time);
/* Holds TimeSettings; subscribers are called at subscription and on every change. */
KeloState* time_get_settings_state(Time* time);

#ifdef __cplusplus
}
#endif
