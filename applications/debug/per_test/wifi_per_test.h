/*
 * "WiFi PER Test": the co-processor's Wi-Fi radio test program ("wifi_rf_test") driven from the back
 * display's settings list. Every stop ends the program; leaving does not reboot.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* mode_work;
    uint8_t mode; /* 0 Tx, 1 Rx */
    uint8_t channel;
    const char* rate;
    uint8_t tx_power;
} WifiPerCliSettings;

/* The argument is not used. */
int32_t wifi_per_test_app(void* arg);

#ifdef __cplusplus
}
#endif
