/*
 * Information of the network co-processor (record "sl_info"): named text properties (firmware
 * version, MAC addresses, security settings) that the co-processor sends once after the link comes
 * up, as 259-byte frames on the link channel SlInfo: key (129 bytes, NUL-terminated, at most 128
 * characters), value (likewise), is_last (1 on the final property).
 *
 * The list is kept for the life of the system and never changes once complete; lookups before that
 * answer NotReady. Any thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_RECORD "sl_info"

typedef enum {
    SlInfoStatusOk = 0,
    SlInfoStatusNotReady = 1,
    SlInfoStatusNotFound = 2,
} SlInfoStatus;

typedef struct SlInfo SlInfo;

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool is_last, void* context);

/* The start-up hook: creates the record and opens the channel (waiting until the link is up). */
void sl_info_on_system_start(void);

/* The value of the first property with the key; valid for the life of the system. */
SlInfoStatus sl_info_get_value(SlInfo* sl_info, const char* key, const char** value);

/* Calls callback for every property in arrival order, is_last on the final one. */
SlInfoStatus sl_info_get_values(SlInfo* sl_info, PropertyValueCallback callback, void* context);

/* Frames on the channel that were not properties (a wrong size, or anything after the last). */
uint32_t sl_info_get_dropped_frames(SlInfo* sl_info);

#ifdef __cplusplus
}
#endif
