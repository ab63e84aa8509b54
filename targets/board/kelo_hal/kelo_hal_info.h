/*
 * Device information: the firmware's version record and the unit's identity as a list of key/value
 * pairs, for the command line and the BLE device-information service.
 */
#pragma once

#include <stdint.h>

#include "property.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls out(key, value, last, context) once per pair, 31 pairs in a fixed order; last only on the
 * final one. Keys are parts joined by sep ("u5_firmware_target" with '_'; with '.' the first two keys
 * take a fourth part: "u5.firmware.commit.hash", "u5.firmware.branch.name"). Nothing is emitted
 * without a version record. */
void kelo_hal_info_get(PropertyValueCallback out, char sep, void* context);

/* The information format's version: 0.0. */
void kelo_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

#ifdef __cplusplus
}
#endif
