/* The service thread: settings, triggers, timer, results and the callers' messages. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "time_i.h"
#include "vantrel_app_tables.h"

/* Keeps the clock synchronised from one event loop. The timer, a new Wi-Fi connection and newly
   saved settings lead to time_trigger, which lets one update run at a time; the update's result
   returns as a custom event that arms the next timer. Calls for settings or local time travel
   through the queue as messages, and time_request holds the caller until a handler has answered.
   Once the loop runs, the settings and the ongoing flag change only on its thread, so a call that
   waits for an answer must come from another thread. */
#define TAG "TimeSvc"

#define TIME_QUEUE_SIZE 4U
#define TIME_ANSWERED 1U

typedef enum {
    TimeMessageTypeGetSettings = 0,
    TimeMessageTypeSetSettings = 1,
    TimeMessageTypeGetLocalTime = 2,
    TimeMessageTypeCount = 3,
} TimeMessageType;

/* One request, queued by value. Its pointers lead into the caller's own variables, which stay
   alive because time_request does not return before the answer. The type decides which union
   member is valid. */
typedef struct {
    TimeMessageType type;
    KeloEventFlag* lock;
    bool* is_success; /* may be NULL */
    union {
        TimeSettings* get_settings;
        const TimeSettings* set_settings;
        LocalTime* local_time;
    };
} TimeMessage;

/* ---- triggers and results ---- */

static void time_start_timer(Time* time, int32_t seconds) {
    /* The product stays within 32 bits for the intervals the settings file accepts: the longest,
       172800 s, gives 172,800,000 ms. */
    kelo_event_loop_timer_start(time->timer, kelo_ms_to_ticks((uint32_t)seconds * 1000U));
}

static void time_trigger(Time* time) {
    /* The flag is set here and cleared only when a result event arrives, so each started update
       must report exactly one result or synchronisation stops for good. */
    if(time->is_time_update_ongoing) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "update already running");
        return;
    }
    time->is_time_update_ongoing = true;
    time_update_start(time);
}

static void time_timer_callback(void* context) {
    kelo_log_print_format(KeloLogLevelTrace, TAG, "updating: background timer fired");
    time_trigger(context);
}

/* The events are bits and may arrive together, so each is tested on its own. The order matters:
   with 5 (success and Wi-Fi connected) the success first clears the ongoing flag, and the
   connection then starts a new update. Tested the other way round, the connection would be ignored
   as a trigger during a running update. */
static void time_custom_event_callback(uint32_t events, void* context) {
    Time* time = context;
    if(events & TIME_EVENT_UPDATE_SUCCESS) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "SNTP time update successful");
        time->is_time_update_ongoing = false;
        /* With automatic synchronisation off, a finished update arms no timer and leaves the
           status as it was. The timer fires once per start, so this is where the chain of
           background updates goes on or ends. */
        if(time->settings.is_enabled) {
            time_start_timer(time, time->settings.background_sync_interval);
            time->status = TimeStatusInSync;
        }
    }
    if(events & TIME_EVENT_UPDATE_FAILURE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "SNTP time update failed");
        time->is_time_update_ongoing = false;
        if(time->settings.is_enabled) {
            time_start_timer(time, time->settings.retry_sync_interval);
            time->status = TimeStatusRetry;
        }
    }
    if(events & TIME_EVENT_WIFI_CONNECTED) time_trigger(time);
}

/* Wi-Fi thread: only a change to Connected raises the event. */
static void time_wifi_state_callback(const void* value, void* context) {
    const WifiInfo* info = value;
    Time* time = context;
    /* The previous state is kept so that repeated reports of Connected, for instance when another
       part of the info changes, do not each start an update. */
    WifiState previous = time->wifi_state;
    time->wifi_state = info->state;
    if(info->state == WifiStateConnected && previous != WifiStateConnected) {
        kelo_log_print_format(KeloLogLevelTrace, TAG, "updating: wi-fi connected");
        kelo_event_loop_set_custom_event(time->event_loop, TIME_EVENT_WIFI_CONNECTED);
    }
}

/* ---- messages ---- */

static bool time_handle_get_settings(Time* time, TimeMessage* message) {
    *message->get_settings = time->settings;
    return true;
}

static bool time_handle_set_settings(Time* time, TimeMessage* message) {
    /* Writing the file comes first: if it fails, the running settings, the published state and the
       timer are all untouched. The new intervals take effect when the next result arms the timer. */
    if(!time_settings_save(message->set_settings)) return false;
    time->settings = *message->set_settings;
    kelo_state_set(time->settings_state, &time->settings);
    if(time->settings.is_enabled) {
        time_trigger(time);
    } else {
        kelo_event_loop_timer_stop(time->timer);
    }
    return true;
}

static bool time_handle_get_local_time(Time* time, TimeMessage* message) {
    /* One clock reading serves both the offset and the sum, so a change of daylight saving between
       two readings cannot pair a time with the wrong offset. */
    DateTime utc = kelo_hal_rtc_get_datetime().dt;
    LocalTime local = {0};
    utz_get_current_offset(&time->settings.timezone, &utc, &local.offset);
    local.dt = utz_udatetime_add(&utc, &local.offset);
    *message->local_time = local;
    return true;
}

typedef bool (*TimeHandler)(Time* time, TimeMessage* message);

/* Indexed by message type. A new type needs its entry here, since the range check in
   time_queue_callback would let an empty slot through to the call. */
static const TimeHandler time_handlers[TimeMessageTypeCount] = {
    [TimeMessageTypeGetSettings] = time_handle_get_settings,
    [TimeMessageTypeSetSettings] = time_handle_set_settings,
    [TimeMessageTypeGetLocalTime] = time_handle_get_local_time,
};

static void time_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Time* time = context;
    TimeMessage message;
    if(kelo_message_queue_get(time->queue, &message, 0) != KeloStatusOk) return;
    kelo_check(message.type < TimeMessageTypeCount);
    bool success = time_handlers[message.type](time, &message);
    /* The success value goes out before the flag is set: once woken, the caller may return, and
       the variable this points to is gone. */
    if(message.is_success) *message.is_success = success;
    kelo_event_flag_set(message.lock, TIME_ANSWERED);
}

/* Sends the message and sleeps until it is answered. Called on the service thread, it would wait
   for ever, as the loop that answers could not run. */
static void time_request(Time* time, TimeMessage* message) {
    kelo_check(time);
    message->lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(time->queue, message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message->lock, TIME_ANSWERED, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
}

/* ---- calls ---- */

void time_get_settings(Time* time, TimeSettings* settings) {
    kelo_check(settings);
    TimeMessage message = {.type = TimeMessageTypeGetSettings, .get_settings = settings};
    time_request(time, &message);
}

bool time_set_settings(Time* time, const TimeSettings* settings) {
    kelo_check(settings);
    bool success = false;
    TimeMessage message = {.type = TimeMessageTypeSetSettings, .is_success = &success, .set_settings = settings};
    time_request(time, &message);
    return success;
}

LocalTime time_get_local_time(Time* time) {
    LocalTime local;
    TimeMessage message = {.type = TimeMessageTypeGetLocalTime, .local_time = &local};
    time_request(time, &message);
    return local;
}

time_t time_get_timestamp_ms(Time* time) {
    (void)time;
    return kelo_hal_rtc_get_timestamp_ms();
}

KeloState* time_get_settings_state(Time* time) {
    kelo_check(time);
    return time->settings_state;
}

/* Read directly, without a message, so it does not wait for the service thread. */
TimeStatus time_get_status(Time* time) {
    kelo_check(time);
    return time->status;
}

/* ---- start ---- */

Time* time_alloc(void) {
    Time* time = calloc(1, sizeof(Time));
    time->event_loop = kelo_event_loop_alloc();
    time->queue = kelo_message_queue_alloc(TIME_QUEUE_SIZE, sizeof(TimeMessage));
    time->timer = kelo_event_loop_timer_alloc(time->event_loop, time_timer_callback, KeloEventLoopTimerTypeOnce, time);
    /* The settings must be loaded before they are published below and before is_enabled decides on
       the boot timer. */
    time_settings_load(&time->settings);
    time->settings_state = kelo_state_alloc(sizeof(TimeSettings));
    kelo_state_set(time->settings_state, &time->settings);
    time->status = TimeStatusBoot;
    kelo_event_loop_subscribe_message_queue(time->event_loop, time->queue, KeloEventLoopEventIn, time_queue_callback,
                                            time);
    kelo_event_loop_set_custom_event_callback(time->event_loop, time_custom_event_callback, time);
    if(time->settings.is_enabled) time_start_timer(time, time->settings.boot_delay);
    return time;
}

void time_subscribe_wifi(Time* time, Wifi* wifi) {
    kelo_check(time && wifi);
    time->wifi = wifi;
    /* The callback raises events on the loop, so the record must already have come from
       time_alloc. */
    kelo_state_subscribe(wifi_get_state(wifi), time_wifi_state_callback, time);
}

int32_t time_srv(void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Service starting...");
    Time* time = time_alloc();
    /* Opening a record no service of this build creates would wait for ever. */
    if(vantrel_service_in_table(RECORD_WIFI)) time_subscribe_wifi(time, kelo_record_open(RECORD_WIFI));
    /* From here other threads can find the record. Requests sent before the loop starts wait in
       the queue. */
    kelo_record_create(RECORD_TIME, time);
    kelo_event_loop_run(time->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
