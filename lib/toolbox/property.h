/*
 * Key/value property emitter: builds a key from parts joined by a separator and a value from a
 * format, and hands both to a callback. Lists such as the device information use it so that one
 * producer serves outputs with different key shapes ("u5_firmware_target", "u5.firmware.target").
 */
#pragma once

#include <stdbool.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pair; last is true for the final pair of a list. */
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    KeloString* key;   /* scratch for the joined key */
    KeloString* value; /* scratch for the formatted value */
    PropertyValueCallback out;
    char sep;  /* key part separator */
    bool last; /* handed to out */
    void* context;
} PropertyValueContext;

/* The first nparts variadic arguments are C strings joined with ctx->sep into the key. With fmt, the
 * remaining arguments are formatted with it into the value; without, the next argument is the value
 * text. Then ctx->out(key, value, ctx->last, ctx->context). A NULL context, scratch or callback is a
 * broken contract. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...);

#ifdef __cplusplus
}
#endif
