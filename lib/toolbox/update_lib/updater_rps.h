/*
 * The version fields of an RPS image (the co-processor vendor's firmware image format) and the text
 * form in which the co-processor reports its running network-processor firmware ("sl_nwp_firmware").
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"
#include "storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At byte offset 12 of the image. */
typedef struct {
    uint8_t build;
    uint8_t security;
    uint8_t minor;
    uint8_t major;
} UpdaterRpsFwVersion;

/* At byte offset 44 of the image. */
typedef struct {
    uint8_t patch;
    uint8_t customer_id;
    uint8_t rom_id;
    uint8_t chip_id;
} UpdaterRpsExtFwVersion;

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

/* Reads both fields of an open image; false on a failed seek or a short read. */
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version);

/* The version made of both fields. */
SlRpsNwpVersion sl_rps_nwp_version_make(const UpdaterRpsFwVersion* version, const UpdaterRpsExtFwVersion* ext_version);

/* "%x%x.%u.%u.%u.%u.%u.%u": chip and ROM id in hexadecimal, then major, minor, security, patch,
 * customer id and build. */
void sl_rps_format_nwp_version(KeloString* out, const SlRpsNwpVersion* version);

#ifdef __cplusplus
}
#endif
