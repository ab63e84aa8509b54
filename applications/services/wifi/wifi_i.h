/*
 * Inside the Wi-Fi service: the wire records, the service record and the parts the tests drive one at a
 * time (admission, state machine, settings, the host-name option, response handling).
 */
#pragma once

#include <stdbool.h>

#include "intercom.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_message_queue.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "lwip/netif.h"
#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_TAG "WifiSrv"
#define WIFI_REQUEST_SIZE 100U
#define WIFI_RESPONSE_SIZE 1016U
#define WIFI_MTU 1005U /* 14-byte Ethernet header + 1005 = 1019, one link payload */
#define WIFI_HOST_NAME_OPTION_SIZE 64U

/* The payload sent on WifiControl. */
typedef struct __attribute__((packed)) {
    uint8_t type; /* WifiRequestType */
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    uint8_t security_mode;
} WifiRequest;

typedef struct __attribute__((packed)) {
    WifiScanResult data[WIFI_SCAN_RECORDS_MAX];
    uint8_t count; /* how many the co-processor found; may exceed the records */
} WifiScanResults;

typedef enum {
    WifiBackendStateNotConnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2, /* lost, being re-established by the co-processor */
} WifiBackendState;

typedef struct __attribute__((packed)) {
    uint8_t state; /* WifiBackendState */
    uint8_t bssid[6];
    uint8_t padding;
    int32_t rssi;
    uint16_t channel;
} WifiBackendInfo;

/* The payload received on WifiControl. */
typedef struct __attribute__((packed)) {
    uint8_t type;   /* the request answered; 4 for unsolicited backend information */
    uint8_t status; /* WifiStatus */
    uint8_t padding[2];
    union {
        uint8_t hw_address[6];
        WifiScanResults scan;
        WifiBackendInfo backend;
        uint8_t raw[WIFI_RESPONSE_SIZE - 4];
    };
} WifiResponse;

#ifdef __cplusplus
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "100-byte request");
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "1016-byte response");
static_assert(sizeof(WifiScanResult) == 36, "36-byte scan record");
static_assert(sizeof(WifiCredentials) == 99, "99-byte credentials");
#else
_Static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "100-byte request");
_Static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "1016-byte response");
_Static_assert(sizeof(WifiScanResult) == 36, "36-byte scan record");
_Static_assert(sizeof(WifiCredentials) == 99, "99-byte credentials");
#endif

/* An API request inside the service. status and lock are NULL for scheduled requests. */
typedef struct {
    WifiRequestType request_type;
    WifiStatus* status;
    union {
        struct {
            WifiCredentials credentials;
            WifiIpConfig ip_config;
        } connect;
        struct {
            WifiScanResult* results;
            size_t* count;
            uint8_t max_count;
        } scan;
    };
    KeloEventFlag* lock;
} WifiMessage;

/* What the settings file holds. */
typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettings;

struct Wifi {
    KeloEventLoop* event_loop;
    KeloMessageQueue* response_queue;   /* 3 WifiResponse */
    KeloMessageQueue* backend_overflow; /* 1 WifiResponse: the newest report that found the queue full */
    KeloMessageQueue* override_queue;   /* 1 WifiMessage */
    KeloSemaphore* api_semaphore;       /* held by the call in the service */
    KeloSemaphore* dhcp_semaphore;
    KeloState* state; /* WifiInfo */
    Intercom* intercom;
    IntercomChannel* control_channel;
    IntercomChannel* data_channel;
    KeloString* dhcp_host_name;
    char host_name_option[WIFI_HOST_NAME_OPTION_SIZE];
    struct netif netif;
    bool netif_added;
    bool wait_for_usb_network; /* the USB network service is in this build */
    WifiMessage current;
    bool awaiting_answer; /* the current request went out and its response has not come */
    WifiRequest request;
    WifiResponse response;           /* the service thread's buffer */
    uint8_t tx_frame[WIFI_MTU + 16]; /* the IP stack thread's gather buffer */
};

/* The service record with its loop, queues and state, subscribed to the link; opens "intercom",
 * "power" and "network" (waiting for each) and builds the DHCP host name from device_name. The caller
 * runs the loop. */
Wifi* wifi_alloc(const char* device_name);

/* WifiStatusOk when the request is admitted in the state, else the status it is refused with. */
WifiStatus wifi_admission(WifiRequestType type, WifiState state);

/* The state machine: the change of info for a transition, or a crash for one not in the table.
 * credentials for Disconnected -> Connecting, ip_config for -> Connected. */
void wifi_info_transition(WifiInfo* info, WifiState to, const WifiCredentials* credentials,
                          const WifiIpConfig* ip_config);
void wifi_info_reset(WifiInfo* info);

/* The DHCP host name as a host-name option may carry it: every character outside letters, digits and
 * "-" replaced by "-", at most 63 characters. */
void wifi_host_name_option(const char* host_name, char* out, size_t size);

/* The settings file; a load gives the defaults for anything missing or invalid. */
void wifi_settings_load(WifiSettings* settings);
bool wifi_settings_save(const WifiSettings* settings);
bool wifi_settings_reset(void);

/* The response receiver of WifiControl, as the link calls it. */
void wifi_control_receive(const void* data, size_t size, void* context);
/* Takes and handles every response waiting (service thread). */
void wifi_handle_responses(Wifi* wifi);

/* The IP interface "WL" (wifi_net.c). */
void wifi_net_add(Wifi* wifi, const uint8_t mac[6]);
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* wifi);
void wifi_net_read_config(Wifi* wifi, WifiIpConfig* out);

#ifdef __cplusplus
}
#endif
