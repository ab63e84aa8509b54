/* Wi-Fi settings ("Wifi settings", appid "wifi_settings"): the network's state, its IP address, and
 * forgetting it. A network is never entered on the device. */
#pragma once

#include <stdint.h>

int32_t wifi_settings_entry(void* arg);
