/* The Wi-Fi service's requests, state machine and responses. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "mbedtls/platform_util.h"
#include "network.h"
#include "power.h"
#include "wifi_i.h"

/* Runs radio requests one at a time through a single slot, wifi->current, which the api semaphore
   reserves until wifi_end_call gives it up. A caller fills the slot, raises a custom event on the
   event loop and sleeps on an event flag. The loop checks the request against the connection state
   and, where the co-processor is needed, sends it and leaves the slot occupied. The answer returns
   through a response queue, moves the shared WifiInfo on and ends the call. Backend reports use
   the same queue but belong to no call, while link errors enter by an override queue and evict
   whatever holds the slot. */
#define WIFI_EVENT_REQUEST 1U
#define WIFI_CALL_DONE 1U
#define WIFI_API_TIMEOUT_MS 5000U
#define WIFI_OVERRIDE_TIMEOUT_MS 5000U
#define WIFI_TX_TIMEOUT_MS 5000U
#define WIFI_RESPONSE_POST_BOUND_MS 100U
#define WIFI_RSSI_NONE (-99)
#define WIFI_HOST_NAME_BASE "DAVO Dav"

/* ---- admission and state machine ---- */

WifiStatus wifi_admission(WifiRequestType type, WifiState state) {
    /* The refusal status follows the request type, not the exact state: a Connect in Unknown or
       Connecting is also answered with AlreadyConnected, and a Disconnect in Unknown or
       Disconnecting with AlreadyDisconnected. */
    switch(type) {
    case WifiRequestTypeInit:
        return state == WifiStateUnknown ? WifiStatusOk : WifiStatusError;
    case WifiRequestTypeScan:
        return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusScanNotPossible;
    case WifiRequestTypeConnect:
        return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusAlreadyConnected;
    case WifiRequestTypeDisconnect:
        return (state == WifiStateConnected || state == WifiStateConnecting || state == WifiStateReconnecting)
                   ? WifiStatusOk
                   : WifiStatusAlreadyDisconnected;
    case WifiRequestTypeBackendInfo:
        return (state == WifiStateConnected || state == WifiStateReconnecting) ? WifiStatusOk : WifiStatusError;
    case WifiRequestTypeForget:
        return state == WifiStateDisconnected ? WifiStatusOk : WifiStatusError;
    case WifiRequestTypeDeinit:
        return state != WifiStateUnknown ? WifiStatusOk : WifiStatusError;
    }
    kelo_crash("Invalid WifiRequestType value");
}

/* An all-zero WifiInfo is also WifiStateUnknown, so a reset drops the state too. That is why
   wifi_info_transition stores the new state after the reset and not before. */
void wifi_info_reset(WifiInfo* info) {
    memset(info, 0, sizeof(*info));
    info->rssi = WIFI_RSSI_NONE;
}

static void wifi_info_take_ip_config(WifiInfo* info, const WifiIpConfig* ip_config) {
    kelo_check(ip_config);
    info->ip_config = *ip_config;
}

/* The whole transition table; a step outside it crashes. The credentials are read only from
   Disconnected to Connecting and ip_config only on entry to Connected, so both may be NULL for the
   other steps. */
void wifi_info_transition(WifiInfo* info, WifiState to, const WifiCredentials* credentials,
                          const WifiIpConfig* ip_config) {
    if(info->state > WifiStateReconnecting || to > WifiStateReconnecting) kelo_crash("Invalid WifiState value");
    /* Unknown can be reached from every other state, and needs no assignment because the reset
       already leaves the state at 0. */
    if(to == WifiStateUnknown) {
        if(info->state == WifiStateUnknown) kelo_crash("Invalid transition to WifiStateUnknown");
        wifi_info_reset(info);
        return;
    }
    switch(info->state) {
    case WifiStateUnknown:
        if(to != WifiStateDisconnected) kelo_crash("Invalid transition from WifiStateUnknown");
        wifi_info_reset(info);
        break;
    case WifiStateDisconnected:
        if(to != WifiStateConnecting) kelo_crash("Invalid transition from WifiStateDisconnected");
        kelo_check(credentials);
        /* Cleared first so that no tail of a longer earlier SSID remains. At most 33 of the 34
           bytes are then copied, which keeps the last one NUL. */
        memset(info->ssid, 0, sizeof(info->ssid));
        memcpy(info->ssid, credentials->ssid, strnlen(credentials->ssid, sizeof(info->ssid) - 1));
        info->security_mode = (WifiSecurityMode)credentials->security_mode;
        break;
    /* Going from here to Disconnected does not reset the info, so after a refused connect the SSID
       and security mode stay readable until the next connect or reset. */
    case WifiStateConnecting:
        if(to == WifiStateConnected) {
            wifi_info_take_ip_config(info, ip_config);
        } else if(to != WifiStateDisconnected && to != WifiStateDisconnecting) {
            kelo_crash("Invalid transition from WifiStateConnecting");
        }
        break;
    /* Nothing is cleared on the way to Reconnecting: wifi_handle_backend_info brings the network
       up again from the ip_config kept here. */
    case WifiStateConnected:
        if(to != WifiStateDisconnecting && to != WifiStateReconnecting) {
            kelo_crash("Invalid transition from WifiStateConnected");
        }
        break;
    case WifiStateDisconnecting:
        if(to != WifiStateDisconnected) kelo_crash("Invalid transition from WifiStateDisconnecting");
        wifi_info_reset(info);
        break;
    case WifiStateReconnecting:
        if(to == WifiStateDisconnected) {
            wifi_info_reset(info);
        } else if(to == WifiStateConnected) {
            wifi_info_take_ip_config(info, ip_config);
        } else if(to != WifiStateDisconnecting) {
            kelo_crash("Invalid transition from WifiStateReconnecting");
        }
        break;
    }
    info->state = to;
}

static WifiState wifi_current_state(Wifi* wifi) {
    WifiInfo* info = kelo_state_acquire(wifi->state);
    WifiState state = info->state;
    kelo_state_release(wifi->state);
    return state;
}

/* Under the state's lock; the release notifies the subscribers. */
static void wifi_move(Wifi* wifi, WifiState to, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    WifiInfo* info = kelo_state_acquire(wifi->state);
    wifi_info_transition(info, to, credentials, ip_config);
    kelo_state_release(wifi->state);
}

/* ---- callers' side ---- */

static WifiStatus wifi_blocking_call(Wifi* wifi, WifiMessage* message) {
    /* Must not run on the service thread, which would then be waiting for an answer that only its
       own event loop can produce. */
    kelo_check(wifi);
    /* WifiStatusMax means "not set yet"; wifi_end_call writes only over this value. */
    WifiStatus status = WifiStatusMax;
    message->status = &status;
    message->lock = kelo_event_flag_alloc();
    /* On a timeout the message has not been stored in wifi->current, so the service has no pointer
       into this stack frame and the flag can be freed here. */
    if(kelo_semaphore_acquire(wifi->api_semaphore, WIFI_API_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Request timed out");
        kelo_event_flag_free(message->lock);
        return WifiStatusTimeout;
    }
    wifi->current = *message;
    kelo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    /* The wait has no limit because the slot points at this frame's status and flag until
       wifi_end_call is done with them. */
    kelo_event_flag_wait(message->lock, WIFI_CALL_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
    return status;
}

/* Dropped silently while another call holds the service. */
static void wifi_schedule(Wifi* wifi, const WifiMessage* message) {
    /* No waiting here: the service thread itself calls this, and it would block on a semaphore
       that it has to release. */
    if(kelo_semaphore_acquire(wifi->api_semaphore, 0) != KeloStatusOk) return;
    wifi->current = *message;
    /* With neither status nor lock, wifi_end_call frees the slot without reporting to anybody. */
    wifi->current.status = NULL;
    wifi->current.lock = NULL;
    kelo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
}

KeloState* wifi_get_state(Wifi* wifi) {
    kelo_check(wifi);
    return wifi->state;
}

WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    kelo_check(wifi);
    kelo_check(info);
    kelo_state_get(wifi->state, info);
    return WifiStatusOk;
}

WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, uint8_t max_count) {
    kelo_check(results);
    kelo_check(count);
    kelo_check(max_count >= 1);
    /* The service writes the records and the count straight into the caller's memory, which stays
       valid because the caller is blocked until the call has ended. */
    WifiMessage message = {.request_type = WifiRequestTypeScan, .scan = {results, count, max_count}};
    return wifi_blocking_call(wifi, &message);
}

WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    kelo_check(credentials);
    kelo_check(ip_config);
    WifiMessage message = {.request_type = WifiRequestTypeConnect};
    message.connect.credentials = *credentials;
    /* Forces a terminator into the copies: an unterminated SSID is cut to 33 characters and a
       passphrase to 63. */
    message.connect.credentials.ssid[WIFI_SSID_SIZE - 1] = '\0';
    message.connect.credentials.passphrase[WIFI_PASSPHRASE_SIZE - 1] = '\0';
    message.connect.ip_config = *ip_config;
    WifiStatus status = wifi_blocking_call(wifi, &message);
    /* The passphrase's copies on the stack: a memset before they go out of scope is dropped. */
    mbedtls_platform_zeroize(&message.connect.credentials, sizeof(message.connect.credentials));
    return status;
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    WifiMessage message = {.request_type = WifiRequestTypeDisconnect};
    return wifi_blocking_call(wifi, &message);
}

WifiStatus wifi_forget(Wifi* wifi) {
    WifiMessage message = {.request_type = WifiRequestTypeForget};
    return wifi_blocking_call(wifi, &message);
}

const char* wifi_status_get_text(WifiStatus status) {
    /* Indexed by the status value, so the order must follow WifiStatus from 0 to 8; WifiStatusMax
       (9) and above give "Unknown". */
    static const char* const texts[] = {"Ok",
                                        "Error",
                                        "Timeout",
                                        "AlreadyConnected",
                                        "AlreadyDisconnected",
                                        "ScanNotPossible",
                                        "AccessPointNotFound",
                                        "AuthenticationFailed",
                                        "ConfigurationFailed"};
    return status < WifiStatusMax ? texts[status] : "Unknown";
}

/* ---- the call in the service ---- */

static void wifi_log_failed(WifiRequestType type, int status) {
    /* The status is an int so that a raw response status outside WifiStatus can be logged as well. */
    kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Request type: %d failed with status: %d", (int)type,
                          (int)status);
}

/* Writes the status unless one is set already, wakes the caller and frees the service for the next. */
static void wifi_end_call(Wifi* wifi, WifiStatus status, bool release) {
    WifiMessage* current = &wifi->current;
    if(current->status && *current->status == WifiStatusMax) *current->status = status;
    /* Kept in a local because the slot may already hold the next caller's message once the
       semaphore is released. */
    KeloEventFlag* lock = current->lock;
    wifi->awaiting_answer = false;
    /* The slot is wiped before the release, since afterwards it belongs to the next caller. */
    memset(&current->connect.credentials, 0, sizeof(current->connect.credentials));
    current->lock = NULL;
    current->status = NULL;
    if(release) kelo_semaphore_release(wifi->api_semaphore);
    /* Comes last: the woken caller frees the flag and returns, so neither its flag nor its status
       may be touched after this. */
    if(lock) kelo_event_flag_set(lock, WIFI_CALL_DONE);
}

static void wifi_send(Wifi* wifi, WifiRequestType type) {
    /* Only the type is filled in here; a Connect must have put its other fields into wifi->request
       beforehand. A short transmit ends the call at once, while a complete one leaves it open
       until wifi_handle_answer sees a response of the same type. */
    wifi->request.type = (uint8_t)type;
    size_t sent = intercom_tx(wifi->control_channel, &wifi->request, sizeof(wifi->request), WIFI_TX_TIMEOUT_MS);
    /* The passphrase goes out once, with its Connect, and is not kept in the buffer. */
    memset(&wifi->request, 0, sizeof(wifi->request));
    if(sent != sizeof(wifi->request)) {
        wifi_log_failed(type, WifiStatusTimeout);
        wifi_end_call(wifi, WifiStatusTimeout, true);
        return;
    }
    wifi->awaiting_answer = true;
}

static void wifi_start_disconnect(Wifi* wifi) {
    kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Disconnecting");
    /* Needed when a connect failed in its IP setup: the slot still says Connect then, and the
       answer to the Disconnect would be dropped as a mismatch. */
    wifi->current.request_type = WifiRequestTypeDisconnect;
    wifi_move(wifi, WifiStateDisconnecting, NULL, NULL);
    wifi_send(wifi, WifiRequestTypeDisconnect);
}

static void wifi_process_request(Wifi* wifi) {
    WifiMessage* current = &wifi->current;
    WifiRequestType type = current->request_type;
    /* Judged here and not in the caller's thread, because the state can change while a request
       waits for the semaphore. */
    WifiStatus admission = wifi_admission(type, wifi_current_state(wifi));
    if(admission != WifiStatusOk) {
        wifi_log_failed(type, admission);
        wifi_end_call(wifi, admission, true);
        return;
    }
    switch(type) {
    case WifiRequestTypeInit:
        kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Initializing");
        /* The channel has to be open before the request can go through it. The state stays Unknown
           until the co-processor has answered. */
        wifi->control_channel =
            intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, wifi_control_receive, wifi);
        wifi_send(wifi, type);
        break;
    case WifiRequestTypeScan:
        wifi_send(wifi, type);
        break;
    case WifiRequestTypeConnect:
        memset(&wifi->request, 0, sizeof(wifi->request));
        memcpy(wifi->request.ssid, current->connect.credentials.ssid, WIFI_SSID_SIZE);
        memcpy(wifi->request.passphrase, current->connect.credentials.passphrase, WIFI_PASSPHRASE_SIZE);
        wifi->request.security_mode = current->connect.credentials.security_mode;
        /* The move comes before the send so that the answer finds the state Connecting; a step
           from Disconnected to Connected would crash. */
        wifi_move(wifi, WifiStateConnecting, &current->connect.credentials, NULL);
        kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Connecting to \"%s\"", current->connect.credentials.ssid);
        wifi_send(wifi, type);
        break;
    case WifiRequestTypeDisconnect:
        wifi_start_disconnect(wifi);
        break;
    case WifiRequestTypeForget:
        kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Forgetting saved network");
        /* Concerns only the saved settings, so the call ends without involving the co-processor. */
        wifi_settings_reset();
        wifi_end_call(wifi, WifiStatusOk, true);
        break;
    case WifiRequestTypeDeinit:
        kelo_log_print_format(KeloLogLevelWarn, WIFI_TAG, "Deinitializing due to error");
        /* Nothing is sent and no answer is awaited, so the slot is free again for the Init that
           follows when the link next reports Ok. */
        wifi_net_down(wifi);
        wifi_move(wifi, WifiStateUnknown, NULL, NULL);
        wifi_end_call(wifi, WifiStatusOk, true);
        break;
    case WifiRequestTypeBackendInfo:
        kelo_crash("BackendInfo is never requested");
    }
}

static void wifi_custom_event(uint32_t events, void* context) {
    Wifi* wifi = context;
    /* The event is one flag bit without data. The request itself is in wifi->current, which must
       be filled before the bit is set. */
    if(events != WIFI_EVENT_REQUEST) kelo_crash("Multiple Wifi events");
    wifi_process_request(wifi);
}

/* A link error takes over whatever the service was doing. */
static void wifi_override_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Wifi* wifi = context;
    WifiMessage message;
    if(kelo_message_queue_get(wifi->override_queue, &message, 0) != KeloStatusOk) return;
    if(kelo_semaphore_acquire(wifi->api_semaphore, 0) != KeloStatusOk) {
        /* The semaphore passes straight from the call in progress to the override. */
        wifi_end_call(wifi, WifiStatusError, false);
    }
    /* Responses still queued date from before the link error and would otherwise be handled
       against the state that follows it. */
    kelo_message_queue_reset(wifi->response_queue);
    kelo_message_queue_reset(wifi->backend_overflow);
    /* The Deinit passes through admission like any request. If the link failed during Init, the
       state is still Unknown and the Deinit is refused, but the pending Init has been ended above
       and the refusal releases the semaphore. */
    wifi->current = message;
    kelo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
}

/* ---- responses ---- */

void wifi_control_receive(const void* data, size_t size, void* context) {
    Wifi* wifi = context;
    /* The queue takes a whole WifiResponse from data, so a payload of another size cannot be
       passed on. */
    if(size != WIFI_RESPONSE_SIZE) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Dropped a WifiControl payload of %u bytes", (unsigned)size);
        return;
    }
    const WifiResponse* response = data;
    /* The service thread may sit 30 s in a DHCP wait: the link's receive thread never waits on it
     * without a bound. */
    while(kelo_message_queue_put(wifi->response_queue, response, WIFI_RESPONSE_POST_BOUND_MS) != KeloStatusOk) {
        /* A report answers no waiting call, so after one 100 ms try at the three-slot queue it
           moves to the one-slot overflow queue instead of being tried again. */
        if(response->type == WifiRequestTypeBackendInfo) {
            /* Only the newest report that found the queue full is kept. */
            if(kelo_message_queue_put(wifi->backend_overflow, response, 0) != KeloStatusOk) {
                kelo_message_queue_reset(wifi->backend_overflow);
                kelo_message_queue_put(wifi->backend_overflow, response, 0);
                kelo_log_print_format(KeloLogLevelWarn, WIFI_TAG, "Dropped a backend report: queue full");
            }
            return;
        }
    }
}

static void wifi_connection_lines(const WifiInfo* info) {
    const uint8_t* a = info->ip_config.ip4.address.bytes;
    kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG,
                          "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu", info->ssid,
                          a[0], a[1], a[2], a[3]);
}

static void wifi_schedule_connect_from_settings(void* context) {
    Wifi* wifi = context;
    WifiSettings settings;
    wifi_settings_load(&settings);
    /* An empty SSID means that no network is saved; the service then stays Disconnected. */
    if(settings.credentials.ssid[0] == '\0') {
        kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "No SSID specified");
    } else {
        WifiMessage message = {.request_type = WifiRequestTypeConnect};
        message.connect.credentials = settings.credentials;
        message.connect.ip_config = settings.ip_config;
        wifi_schedule(wifi, &message);
        mbedtls_platform_zeroize(&message.connect.credentials, sizeof(message.connect.credentials));
    }
    mbedtls_platform_zeroize(&settings, sizeof(settings));
}

static void wifi_handle_connect_answer(Wifi* wifi) {
    const WifiIpConfig* requested = &wifi->current.connect.ip_config;
    if(!wifi_net_up(wifi, requested)) {
        /* Set now so that it survives the disconnect: when that is answered, wifi_end_call finds
           the status no longer WifiStatusMax and the caller gets ConfigurationFailed, not Ok. */
        if(wifi->current.status) *wifi->current.status = WifiStatusConfigurationFailed;
        wifi_start_disconnect(wifi);
        return;
    }
    WifiIpConfig applied;
    wifi_net_read_config(wifi, &applied);
    wifi_move(wifi, WifiStateConnected, NULL, &applied);
    /* Must precede wifi_end_call, which wipes the credentials in the slot. The requested
       configuration is saved, not the applied one, so a request for DHCP is not replaced by the
       addresses of one lease. */
    WifiSettings settings = {.credentials = wifi->current.connect.credentials, .ip_config = *requested};
    /* A failed save is only logged; the connect still counts as successful. */
    if(!wifi_settings_save(&settings)) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Failed to save the network settings");
    }
    mbedtls_platform_zeroize(&settings, sizeof(settings));
    WifiInfo info;
    kelo_state_get(wifi->state, &info);
    wifi_connection_lines(&info);
    wifi_end_call(wifi, WifiStatusOk, true);
}

static void wifi_handle_answer(Wifi* wifi, const WifiResponse* response) {
    WifiRequestType type = wifi->current.request_type;
    /* A late answer is dropped here when its call has already ended, for instance through an
       override or a failed send. */
    if(!wifi->awaiting_answer || response->type != type) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Dropped a response of type %d: no such request pending",
                              (int)response->type);
        return;
    }
    if(response->status != WifiStatusOk) {
        wifi_log_failed(type, response->status);
        /* These two moved the state to Connecting or Disconnecting before sending, so a failure
           has to settle it at Disconnected. Init and Scan changed no state. */
        if(type == WifiRequestTypeConnect || type == WifiRequestTypeDisconnect) {
            wifi_net_down(wifi);
            wifi_move(wifi, WifiStateDisconnected, NULL, NULL);
        }
        /* A status the co-processor sends beyond the known ones is an error to the caller, never "not set". */
        wifi_end_call(wifi, response->status < WifiStatusMax ? (WifiStatus)response->status : WifiStatusError, true);
        return;
    }
    /* Cleared before the switch because a connect that fails in its IP setup sends a Disconnect
       from inside it and sets the flag again. Clearing it afterwards would make that answer look
       unexpected. */
    wifi->awaiting_answer = false;
    switch(type) {
    case WifiRequestTypeInit:
        wifi_net_add(wifi, response->hw_address);
        wifi_move(wifi, WifiStateDisconnected, NULL, NULL);
        /* Deferred because Init still holds the semaphore at this point, and wifi_schedule would
           silently drop the connect. */
        kelo_event_loop_pend_callback(wifi->event_loop, wifi_schedule_connect_from_settings, wifi);
        wifi_end_call(wifi, WifiStatusOk, true);
        break;
    case WifiRequestTypeScan: {
        /* The smallest of the caller's room, the reported count and 28 wins: room for 40 with 35
           reported gives 28, room for 10 with 12 reported gives 10. */
        size_t count = wifi->current.scan.max_count;
        if(response->scan.count < count) count = response->scan.count;
        if(count > WIFI_SCAN_RECORDS_MAX) count = WIFI_SCAN_RECORDS_MAX;
        memcpy(wifi->current.scan.results, response->scan.data, count * sizeof(WifiScanResult));
        *wifi->current.scan.count = count;
        wifi_end_call(wifi, WifiStatusOk, true);
        break;
    }
    case WifiRequestTypeConnect:
        wifi_handle_connect_answer(wifi);
        break;
    case WifiRequestTypeDisconnect:
        wifi_net_down(wifi);
        wifi_move(wifi, WifiStateDisconnected, NULL, NULL);
        wifi_end_call(wifi, WifiStatusOk, true);
        break;
    default:
        kelo_crash("Invalid WifiRequestType value");
    }
}

static void wifi_handle_backend_info(Wifi* wifi, const WifiBackendInfo* backend) {
    WifiInfo info;
    /* A copy, so the lock is not held while the network goes up or down, and the SSID and
       ip_config from before the transition stay at hand. */
    kelo_state_get(wifi->state, &info);
    /* Only three pairs of current and reported state cause a transition. During Connecting or
       Disconnecting a report just refreshes the radio fields, and the pending answer decides the
       outcome. */
    if(info.state == WifiStateConnected && backend->state == WifiBackendStateReconnecting) {
        kelo_log_print_format(KeloLogLevelWarn, WIFI_TAG, "Disconnected from \"%s\", trying to reconnect", info.ssid);
        wifi_net_down(wifi);
        wifi_move(wifi, WifiStateReconnecting, NULL, NULL);
    } else if(info.state == WifiStateReconnecting && backend->state == WifiBackendStateConnected) {
        kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Reconnected to \"%s\"", info.ssid);
        if(wifi_net_up(wifi, &info.ip_config)) {
            WifiIpConfig applied;
            wifi_net_read_config(wifi, &applied);
            wifi_move(wifi, WifiStateConnected, NULL, &applied);
            kelo_state_get(wifi->state, &info);
            wifi_connection_lines(&info);
        } else {
            /* Scheduled because wifi_disconnect would block the service thread on itself. The
               state remains Reconnecting, from which a Disconnect is admitted. */
            WifiMessage message = {.request_type = WifiRequestTypeDisconnect};
            wifi_schedule(wifi, &message);
        }
    } else if(info.state == WifiStateReconnecting && backend->state == WifiBackendStateNotConnected) {
        wifi_net_down(wifi);
        wifi_move(wifi, WifiStateDisconnected, NULL, NULL);
    }
    /* Follows the transitions, as the reset on the way from Reconnecting to Disconnected would
       clear these fields again. */
    WifiInfo* value = kelo_state_acquire(wifi->state);
    memcpy(value->bssid, backend->bssid, sizeof(value->bssid));
    value->rssi = backend->rssi;
    value->channel = backend->channel;
    kelo_state_release(wifi->state);
}

static void wifi_handle_response(Wifi* wifi, const WifiResponse* response) {
    if(response->type == WifiRequestTypeBackendInfo) {
        wifi_handle_backend_info(wifi, &response->backend);
    } else {
        wifi_handle_answer(wifi, response);
    }
}

void wifi_handle_responses(Wifi* wifi) {
    /* Both queues are read into the one wifi->response buffer, so a handler must be finished with
       it before the next get. */
    while(kelo_message_queue_get(wifi->response_queue, &wifi->response, 0) == KeloStatusOk) {
        wifi_handle_response(wifi, &wifi->response);
    }
    /* Read after the main queue because a report lands here only when that queue was full, which
       makes it newer than the entries it found there. The queue has one slot, so one get empties
       it. */
    if(kelo_message_queue_get(wifi->backend_overflow, &wifi->response, 0) == KeloStatusOk) {
        wifi_handle_response(wifi, &wifi->response);
    }
}

static void wifi_responses_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    wifi_handle_responses(context);
}

/* ---- link and power ---- */

/* Whatever the service was doing, the co-processor's side of it is gone. */
static void wifi_override_deinit(Wifi* wifi) {
    WifiMessage message = {.request_type = WifiRequestTypeDeinit};
    if(kelo_message_queue_put(wifi->override_queue, &message, WIFI_OVERRIDE_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Failed to override current request: timeout");
    }
}

/* Runs in the thread that set the link state. */
static void wifi_link_state_callback(const void* value, void* context) {
    Wifi* wifi = context;
    /* Ok starts the radio, Unknown is ignored, and every other link state is treated as an error
       that tears the service down. */
    switch(*(const uint8_t*)value) {
    case IntercomStatusOk: {
        WifiMessage message = {.request_type = WifiRequestTypeInit};
        wifi_schedule(wifi, &message);
        break;
    }
    case IntercomStatusUnknown:
        break;
    default:
        wifi_override_deinit(wifi);
        break;
    }
}

void wifi_link_restarted(Wifi* wifi) {
    kelo_check(wifi);
    /* In Unknown there is no association or network to take down. */
    if(wifi_current_state(wifi) != WifiStateUnknown) wifi_override_deinit(wifi);
}

/* In the power service's thread: blocks it until the disconnect is answered (at most the call's
 * 5000 ms wait for the service, then the co-processor's answer). */
static void wifi_power_callback(const void* message, void* context) {
    /* The result is ignored; without a connection the call simply comes back with
       AlreadyDisconnected. */
    if(((const PowerEvent*)message)->type == PowerEventShutdown) wifi_disconnect(context);
}

Wifi* wifi_alloc(const char* device_name) {
    kelo_check(device_name);
    Wifi* wifi = malloc(sizeof(Wifi));
    wifi->event_loop = kelo_event_loop_alloc();
    wifi->override_queue = kelo_message_queue_alloc(1, sizeof(WifiMessage));
    wifi->response_queue = kelo_message_queue_alloc(3, sizeof(WifiResponse));
    wifi->backend_overflow = kelo_message_queue_alloc(1, sizeof(WifiResponse));
    /* Starts available, so the first request gets in at once, whereas the DHCP semaphore starts
       empty and a wait on it lasts until it is released. */
    wifi->api_semaphore = kelo_semaphore_alloc(1, 1);
    wifi->dhcp_semaphore = kelo_semaphore_alloc(1, 0);
    wifi->state = kelo_state_alloc(sizeof(WifiInfo));
    wifi->intercom = kelo_record_open(INTERCOM_RECORD);
    kelo_pubsub_subscribe(power_get_pubsub(kelo_record_open(RECORD_POWER)), wifi_power_callback, wifi);
    wifi->dhcp_host_name = kelo_string_alloc_set_str(WIFI_HOST_NAME_BASE);
    /* A device name equal to the base is not appended, so the base does not appear twice. */
    if(strcmp(device_name, WIFI_HOST_NAME_BASE) != 0) kelo_string_cat_printf(wifi->dhcp_host_name, " %s", device_name);
    wifi_host_name_option(kelo_string_get_cstr(wifi->dhcp_host_name), wifi->host_name_option,
                          sizeof(wifi->host_name_option));
    kelo_record_open(RECORD_NETWORK);
    kelo_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event, wifi);
    kelo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->override_queue, KeloEventLoopEventIn,
                                            wifi_override_callback, wifi);
    kelo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->response_queue, KeloEventLoopEventIn,
                                            wifi_responses_callback, wifi);
    /* Shares the callback of the response queue, so an event on either one drains both in the same
       order. */
    kelo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->backend_overflow, KeloEventLoopEventIn,
                                            wifi_responses_callback, wifi);
    /* Subscribed last, since the callback relies on the semaphore, the override queue and the
       event loop with its handlers being in place. */
    kelo_state_subscribe(intercom_get_state(wifi->intercom), wifi_link_state_callback, wifi);
    return wifi;
}
