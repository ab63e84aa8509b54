/*
 * Wi-Fi adaptive test (name "WiFi Adaptive Test", application id "wifi_adaptive_test"): while Wi-Fi is
 * connected, a worker sends 977-byte UDP datagrams without pause to port 5000 of the device's own
 * address with the last octet 50, and the back display shows both addresses. A short Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t wifi_adaptive_test_app(void* args);

#ifdef __cplusplus
}
#endif
