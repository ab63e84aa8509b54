/*
 * Wi-Fi service ("WifiSrv", record "wifi"): the radio on the network co-processor, driven over link
 * channels WifiControl (1: 100-byte requests, 1016-byte responses, some unsolicited) and WifiData (2:
 * one Ethernet frame per link frame), and turned into the IP interface "WL".
 *
 * The connection state is a shared state of WifiInfo; its subscribers are called on every change, in
 * the service thread. Scan, connect, disconnect and forget block the caller until the service has an
 * answer; one call is in the service at a time, and a caller that cannot get in within 5000 ms gets
 * WifiStatusTimeout. After the link comes up the service initialises the radio and connects to the
 * saved network; a successful connection is saved in "/data/settings.json" (the passphrase protected
 * with a key that never leaves the chip). On the power service's Shutdown it disconnects.
 *
 * A NULL record or a NULL required pointer is a broken contract.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

typedef enum __attribute__((packed)) {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4, /* only ever received */
    WifiRequestTypeForget = 5,      /* handled on this side, never sent */
    WifiRequestTypeDeinit = 6,      /* handled on this side, never sent */
} WifiRequestType;

typedef enum __attribute__((packed)) {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9, /* not yet set, inside a pending call */
} WifiStatus;

typedef enum __attribute__((packed)) {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
} WifiState;

typedef enum __attribute__((packed)) {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

typedef enum __attribute__((packed)) {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1, /* DHCP */
} WifiIpManagement;

typedef enum __attribute__((packed)) {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

#define WIFI_SSID_SIZE 34U
#define WIFI_PASSPHRASE_SIZE 64U
#define WIFI_SCAN_RECORDS_MAX 28U

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE]; /* NUL-terminated, at most 33 characters */
    char passphrase[WIFI_PASSPHRASE_SIZE];
    uint8_t security_mode; /* WifiSecurityMode */
} WifiCredentials;

/* First byte = first octet (network order). */
typedef struct {
    uint8_t bytes[4];
} WifiIpv4;

typedef struct {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

/* Eight 16-bit words in network order. */
typedef struct {
    uint8_t bytes[16];
} WifiIpv6;

typedef struct {
    WifiIpv6 local;
    WifiIpv6 global;
    WifiIpv6 gateway;
} WifiIpv6Settings;

/* IPv6 is carried but never applied. */
typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    uint8_t security_mode;
    uint8_t rssi; /* as the co-processor reports it */
} WifiScanResult;

/* The value of the service's shared state. Reset form: all zero with rssi -99. */
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[6];
    int32_t rssi;
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;

typedef struct Wifi Wifi;

/* The service entry of the service table. Never returns. */
int32_t wifi_srv(void* context);

/* The shared state of WifiInfo. */
KeloState* wifi_get_state(Wifi* wifi);
/* Copies the current WifiInfo; WifiStatusOk. */
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
/* Disconnected only. On success *count = min(max_count, the access points found, 28) records;
 * max_count at least 1. */
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, uint8_t max_count);
/* Disconnected only; returns once the IP configuration is in place or has failed. */
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
/* Connected, Connecting and Reconnecting only. */
WifiStatus wifi_disconnect(Wifi* wifi);
/* Disconnected only: the saved network and IP settings back to their defaults. */
WifiStatus wifi_forget(Wifi* wifi);
/* The co-processor restarted behind a link that stayed up (its firmware flashed): its association
 * is gone, so the service takes the network down and goes to Unknown, as at a link error, until the
 * next start. Does not wait. */
void wifi_link_restarted(Wifi* wifi);

/* The status's name ("Ok", "Timeout", ...). */
const char* wifi_status_get_text(WifiStatus status);

/* "02:91:70:00:00:01": six bytes as upper-case hex pairs joined by colons. */
void wifi_format_bssid(const uint8_t bssid[6], char* out, size_t size);
/* "10.0.2.15" from the four bytes in memory order. */
void wifi_format_ipv4(const WifiIpv4* address, char* out, size_t size);
/* Lower-case hex words; the first longest run of two or more zero words becomes "::". */
void wifi_format_ipv6(const WifiIpv6* address, char* out, size_t size);

#ifdef __cplusplus
}
#endif
