/* The time service's parts, for its own sources and its tests. */
#pragma once

#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_message_queue.h"
#include "time_service.h"
#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_SETTINGS_PATH "/data/settings.json"
#define TIME_SETTINGS_VERSION 1

#define TIME_EVENT_UPDATE_SUCCESS 1U
#define TIME_EVENT_UPDATE_FAILURE 2U
#define TIME_EVENT_WIFI_CONNECTED 4U

#define TIME_UPDATE_TIMEOUT_MS 30000U
#define TIME_UPDATE_POLL_MS 1000U

struct Time {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* timer; /* next synchronisation */
    KeloMessageQueue* queue;
    KeloState* settings_state;
    TimeSettings settings;
    TimeStatus status;
    bool is_time_update_ongoing;
    Wifi* wifi;
    WifiState wifi_state; /* the last one seen, in the Wi-Fi thread */
};

/* The settings file (from the thread whose folder holds it). Defaults where values are missing or
 * invalid; the save is false when the file was not written. */
void time_settings_load(TimeSettings* settings);
bool time_settings_save(const TimeSettings* settings);
/* Every setting at its default. */
void time_settings_default(TimeSettings* settings);

/* The service record with its loop, queue, timer and shared state, settings loaded, the first timer
 * started; no record created, Wi-Fi not yet subscribed. */
Time* time_alloc(void);
/* Subscribes the Wi-Fi record's state (its changes raise TIME_EVENT_WIFI_CONNECTED). */
void time_subscribe_wifi(Time* time, Wifi* wifi);
TimeStatus time_get_status(Time* time);

/* The update thread's checks and lines. An answer earlier than the build date cannot be right. */
bool time_answer_is_plausible(int64_t unix_ms);
/* "RTC time adjusted by %c%llu.%03llu seconds" for a clock moved from old_ms to new_ms. */
void time_format_adjustment(int64_t old_ms, int64_t new_ms, char* buf, size_t size);
/* Starts the update thread; its result comes back as a custom event of the service's loop. */
void time_update_start(Time* time);

#ifdef __cplusplus
}
#endif
