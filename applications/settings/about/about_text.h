/*
 * The texts of the About pages, in the label's inline colour markup: grey field names, values as they
 * come. Pure functions of their inputs; any thread. NULL arguments crash, except the two co-processor
 * addresses, whose lines are left out while they are NULL.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;       /* the device name, shown literally */
    const uint8_t* uid;     /* the chip's unique id */
    size_t uid_size;
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
    const char* wifi_mac;   /* NULL: not known (yet) */
    const char* ble_mac;    /* NULL: not known (yet) */
    const uint8_t* usb_mac; /* 6 bytes */
    uint32_t front_width, front_height, back_width, back_height;
} AboutGeneralInfo;

typedef struct {
    const char* version;
    const char* branch;
    const char* commit;
    const char* api_version;
    const char* build_date;
    uint32_t uptime_seconds;
} AboutFirmwareInfo;

/* Appends the text with every "#" doubled, so that the markup shows it as it stands. */
void about_text_cat_literal(KeloString* out, const char* text);
/* "Dd HHh MMm". */
void about_text_format_uptime(KeloString* out, uint32_t seconds);
void about_text_general(KeloString* out, const AboutGeneralInfo* info);
void about_text_firmware(KeloString* out, const AboutFirmwareInfo* info);

#ifdef __cplusplus
}
#endif
