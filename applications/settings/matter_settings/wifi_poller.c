/*
 * Keeps a recent answer to whether Wi-Fi is connected, so callers need not ask the service
 * themselves. A thread reads the service, stores the result under the mutex and sleeps until the
 * next round or a stop flag. Freeing only raises that flag; the memory goes in the thread's state
 * callback, after the loop has ended.
 */
#include "wifi_poller.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "wifi.h"

#define TAG "WifiPoller"

#define WIFI_POLLER_STACK_SIZE 2048U
#define WIFI_POLLER_PERIOD_MS 2000U
#define WIFI_POLLER_MUTEX_TIMEOUT_MS 1000U

enum {
    WifiPollerFlagStop = 1U << 0,
};

struct WifiPoller {
    KeloThread* thread;
    KeloMutex* mutex; /* guards state */
    WifiPollerState state;
};

static void wifi_poller_read(WifiPoller* poller, Wifi* wifi) {
    WifiInfo info;
    WifiStatus status = wifi_get_info(wifi, &info);
    if(status != WifiStatusOk) {
        /* The last good state stays. */
        kelo_log_print_format(KeloLogLevelError, TAG, "wifi_get_info_failed: %d", (int)status);
        return;
    }
    /* If the mutex is not had in time, this reading is dropped and the next round tries again. */
    if(kelo_mutex_acquire(poller->mutex, kelo_ms_to_ticks(WIFI_POLLER_MUTEX_TIMEOUT_MS)) != KeloStatusOk) return;
    /* Any state other than connected counts as no link. */
    poller->state = info.state == WifiStateConnected ? WifiPollerStateLinkUp : WifiPollerStateNoLink;
    kelo_mutex_release(poller->mutex);
}

static int32_t wifi_poller_thread(void* context) {
    WifiPoller* poller = context;
    Wifi* wifi = kelo_record_open(RECORD_WIFI);
    for(;;) {
        wifi_poller_read(poller, wifi);
        /* The wait is both the polling period and the stop signal, so a stop does not have to sit
           out the rest of the 2000 ms. */
        uint32_t flags =
            kelo_thread_flags_wait(WifiPollerFlagStop, KeloFlagWaitAny, kelo_ms_to_ticks(WIFI_POLLER_PERIOD_MS));
        /* The error bit is tested first, because an error value could also have the stop bit set;
           a timeout just leads to the next read. */
        if(!(flags & KeloFlagError) && (flags & WifiPollerFlagStop)) break;
    }
    kelo_record_close(RECORD_WIFI);
    return 0;
}

/* The background thread, once the poller's thread has been deleted: nobody else holds the poller. */
static void wifi_poller_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    WifiPoller* poller = context;
    if(state != KeloThreadStateStopped) return;
    kelo_thread_free(thread);
    kelo_mutex_free(poller->mutex);
    free(poller);
}

WifiPoller* wifi_poller_alloc(void) {
    WifiPoller* poller = calloc(1, sizeof(WifiPoller));
    kelo_check(poller);
    poller->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    poller->state = WifiPollerStateNoLink;
    poller->thread = kelo_thread_alloc_ex("SettingsWifiPoller", WIFI_POLLER_STACK_SIZE, wifi_poller_thread, poller);
    /* Callback and context are set before the start, so the stopped state cannot be reached
       without them and the poller is released. */
    kelo_thread_set_state_callback(poller->thread, wifi_poller_thread_state);
    kelo_thread_set_state_context(poller->thread, poller);
    kelo_thread_start(poller->thread);
    return poller;
}

void wifi_poller_free(WifiPoller* poller) {
    kelo_check(poller);
    kelo_thread_flags_set(kelo_thread_get_id(poller->thread), WifiPollerFlagStop);
}

WifiPollerState wifi_poller_get_state(WifiPoller* poller) {
    kelo_check(poller);
    if(kelo_mutex_acquire(poller->mutex, kelo_ms_to_ticks(WIFI_POLLER_MUTEX_TIMEOUT_MS)) != KeloStatusOk) {
        return WifiPollerStateNoLink;
    }
    WifiPollerState state = poller->state;
    kelo_mutex_release(poller->mutex);
    return state;
}
