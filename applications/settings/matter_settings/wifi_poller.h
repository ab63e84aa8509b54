/*
 * Wi-Fi poller: a thread ("SettingsWifiPoller") that reads the Wi-Fi service's state every 2000 ms and
 * keeps whether the device has a link. The smart-home settings ask it before pairing, which needs the
 * network. The state is shared with the caller under the poller's mutex.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    WifiPollerStateNoLink = 0,
    WifiPollerStateLinkUp = 1,
} WifiPollerState;

typedef struct WifiPoller WifiPoller;

/* Creates the poller and starts its thread, which reads the state at once. */
WifiPoller* wifi_poller_alloc(void);
/* Only asks the thread to stop: the poller is released once the thread has ended, so it must not be
 * used after this call. */
void wifi_poller_free(WifiPoller* poller);
/* The state of the last good read (no link before the first); no link when the mutex is not had
 * within 1000 ms. */
WifiPollerState wifi_poller_get_state(WifiPoller* poller);

#ifdef __cplusplus
}
#endif
