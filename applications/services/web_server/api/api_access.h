/*
 * The access settings of the HTTP API, which the command line over TCP obeys as well: the mode and the
 * key kept in "/ext/apps_data/web_server/access.json" (the web server's own "/data/access.json"), the
 * key rule and the key comparison. One reader for both, so the two never disagree about the file.
 *
 * The web server owns the file: its load creates a missing file and writes a missing mode back as 0.
 * Everyone else reads it as it is and never writes it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_ACCESS_PATH "/ext/apps_data/web_server/access.json"
/* The same file as the web server's threads name it (this form creates its folder when missing). */
#define API_ACCESS_OWN_PATH "/data/access.json"
#define API_ACCESS_KEY_MAX 10
/* The interfaces whose peers may pass without the key: the USB network's and the loop interface. */
#define API_ACCESS_USB_NETIF_NAME "EX"
#define API_ACCESS_LOOP_NETIF_NAME "lo"

typedef enum {
    ApiAccessModeDisabled = 0, /* only USB-network clients and 127.0.0.1 */
    ApiAccessModeEnabled = 1,  /* every client */
    ApiAccessModeKey = 2,      /* other clients present the key */
} ApiAccessMode;

typedef struct {
    uint8_t mode;
    char key[API_ACCESS_KEY_MAX + 1]; /* empty when absent */
} ApiAccessSettings;

/* Where a connection came from, told by the two letters of the interface it arrived on (net_arrival.h)
 * and its IPv4 address in network order. The cable is whatever arrives over the USB interface; the
 * device itself is 127.0.0.1 over the loop interface. The same addresses over any other interface are
 * Wi-Fi peers. */
bool api_access_over_cable(const char netif[2]);
bool api_access_is_self(const char netif[2], uint32_t address);

/* 4 to 10 decimal digits. */
bool api_access_key_is_valid(const char* key);

/* The answer must equal the stored key exactly; an empty stored key matches nothing. Every byte is
 * compared, so the time taken does not tell how much of the answer was right. */
bool api_access_key_matches(const char* stored, const char* answer, size_t length);

/* Mode 0 and no key when the file cannot be opened; mode 2 with an invalid key is mode 0 (the file
 * keeps its values). owner: the web server's load from one of its threads (API_ACCESS_OWN_PATH; a
 * missing file is created, a missing mode written as 0); otherwise API_ACCESS_PATH is only read, and a
 * missing file stays missing. Opens record "storage". */
void api_access_settings_load(ApiAccessSettings* settings, bool owner);

#ifdef __cplusplus
}
#endif
