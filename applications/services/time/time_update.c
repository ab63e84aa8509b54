/* The update thread: one SNTP exchange, the clock set from its answer, the result back to the service. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "mg_net.h"
#include "network.h"
#include "time_i.h"

/* Performs one clock update in a short-lived thread: it copies the settings from the service, asks
   the SNTP server and polls the connection until that closes. The handler runs inside the poll and
   leaves its outcome in the shared TimeUpdate, which needs no lock for that reason. When the
   thread has stopped, its state callback frees thread and TimeUpdate and posts the outcome to the
   service's loop. The service must be back in its loop for the thread to get its settings. */
#define TAG "TimeUpdate"
#define TIME_UPDATE_STACK_SIZE 2048U

/* Only Success is reported as a success. None remains when the connection closes without an answer
   or error, and counts as a failure like the rest. */
typedef enum {
    TimeUpdateResultNone,
    TimeUpdateResultSuccess,
    TimeUpdateResultFailure,
    TimeUpdateResultTimeout,
} TimeUpdateResult;

typedef struct {
    Time* time;
    TimeUpdateResult result;
    bool in_progress; /* the connection lives */
} TimeUpdate;

static bool time_update_set_clock(uint64_t unix_ms) {
    if(!time_answer_is_plausible((int64_t)unix_ms)) return false;
    /* The old time has to be read before the clock is set, or the logged adjustment would be about
       zero. */
    int64_t old_ms = kelo_hal_rtc_get_timestamp_ms();
    DateTimeMs dt = datetime_timestamp_ms_to_datetime((time_t)unix_ms);
    if(!kelo_hal_rtc_set_datetime(&dt)) return false;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Exact UTC time: %04hu-%02hhu-%02hhu %02hhu:%02hhu:%02hhu.%03hu",
                          dt.dt.year, dt.dt.month, dt.dt.dayofmonth, dt.dt.hour, dt.dt.minute, dt.dt.second, dt.millis);
    /* The line takes at most 51 characters and its terminator. A clock moved from 5000 ms to 3750
       ms gives "RTC time adjusted by -1.250 seconds". */
    char line[64];
    time_format_adjustment(old_ms, (int64_t)unix_ms, line, sizeof(line));
    kelo_log_print_format(KeloLogLevelInfo, TAG, "%s", line);
    return true;
}

static void time_update_handler(struct mg_connection* c, int ev, void* ev_data) {
    TimeUpdate* update = c->fn_data;
    if(ev == MG_EV_SNTP_TIME) {
        if(time_update_set_clock(*(uint64_t*)ev_data)) {
            update->result = TimeUpdateResultSuccess;
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "TIME error: %s", "invalid SNTP answer");
            update->result = TimeUpdateResultFailure;
        }
    } else if(ev == MG_EV_ERROR) {
        kelo_log_print_format(KeloLogLevelError, TAG, "TIME error: %s", (const char*)ev_data);
        update->result = TimeUpdateResultFailure;
    } else if(ev == MG_EV_CLOSE) {
        /* Only the close ends the polling loop; an answer or an error merely records the result,
           and a later event may replace it. */
        update->in_progress = false;
    }
}

static int32_t time_update_thread(void* context) {
    TimeUpdate* update = context;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Thread started");
    TimeSettings settings;
    time_get_settings(update->time, &settings);
    update->result = TimeUpdateResultNone;
    update->in_progress = true;

    Network* network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = mg_sntp_connect(&mgr, settings.server_address, time_update_handler, update);
    if(!c) {
        kelo_log_print_format(KeloLogLevelError, TAG, "TIME error: %s", "invalid server address");
        update->result = TimeUpdateResultFailure;
        /* No connection means no close event, so the flag is cleared by hand. This also keeps the
           loop, which uses c, from being entered with NULL. */
        update->in_progress = false;
    }
    uint32_t start = kelo_get_tick();
    uint32_t timeout_ticks = kelo_ms_to_ticks(TIME_UPDATE_TIMEOUT_MS);
    bool timeout_checked = false;
    while(update->in_progress) {
        /* Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
           32 ticks. */
        uint32_t elapsed = kelo_get_tick() - start;
        uint32_t step_ms = TIME_UPDATE_POLL_MS;
        if(!timeout_checked) {
            if(elapsed >= timeout_ticks) {
                kelo_log_print_format(KeloLogLevelWarn, TAG, "SNTP time update timeout");
                /* Marks the connection for closing; the next poll, with no wait, then delivers the
                   close event that ends the loop. From then on timeout_checked keeps the loop away
                   from c, which the poll may have freed. */
                c->is_closing = true;
                update->result = TimeUpdateResultTimeout;
                timeout_checked = true;
                step_ms = 0;
            } else {
                uint32_t left_ms = (timeout_ticks - elapsed) * 1000U / kelo_kernel_get_tick_frequency();
                /* Shortens the last wait to meet the deadline: with 600 ms left it polls for 600
                   instead of 1000. A remainder that rounds down to 0 becomes 1, so the loop does
                   not spin. */
                if(left_ms < step_ms) step_ms = left_ms ? left_ms : 1;
            }
        }
        mg_mgr_poll(&mgr, (int)step_ms);
    }
    mg_mgr_free(&mgr);
    network_deinit_current_thread(network);
    kelo_record_close(RECORD_NETWORK);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Stopping thread...");
    return 0;
}

/* Runs once the thread has ended, so the next update thread never meets this one. */
static void time_update_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    if(state != KeloThreadStateStopped) return;
    TimeUpdate* update = context;
    Time* time = update->time;
    /* The outcome and the service pointer are taken out before the TimeUpdate is freed; the event
       goes last, as it allows the next update to start. */
    bool success = update->result == TimeUpdateResultSuccess;
    kelo_thread_free(thread);
    free(update);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Thread stopped");
    kelo_event_loop_set_custom_event(time->event_loop, success ? TIME_EVENT_UPDATE_SUCCESS : TIME_EVENT_UPDATE_FAILURE);
}

/* Ownership of the TimeUpdate and the thread passes to the state callback, so nothing here may
   touch them after the start. */
void time_update_start(Time* time) {
    kelo_check(time);
    TimeUpdate* update = calloc(1, sizeof(TimeUpdate));
    update->time = time;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Starting thread...");
    KeloThread* thread = kelo_thread_alloc_ex("TimeUpdate", TIME_UPDATE_STACK_SIZE, time_update_thread, update);
    kelo_thread_set_state_callback(thread, time_update_thread_state);
    kelo_thread_set_state_context(thread, update);
    kelo_thread_start(thread);
}
