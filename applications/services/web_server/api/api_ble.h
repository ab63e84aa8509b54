/*
 * The "ble" module of the HTTP API: start and stop advertising, the radio's status and forgetting the
 * bonded devices, over record "ble".
 */
#pragma once

#include "ble.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The API's name of a status; NULL outside the table. */
const char* api_ble_status_name(uint8_t status);

/* An ApiModuleCtx with the module's rows. */
void* api_ble_alloc(void);

#ifdef __cplusplus
}
#endif
