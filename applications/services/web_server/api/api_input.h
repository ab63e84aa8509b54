/*
 * The "input" module of the HTTP API: POST /api/input?key=NAME injects a press and a release of a key
 * into record "input", as if the key had been pressed. A name may be cut short: the first key in
 * api_input_keys whose name begins with the text wins ("s" is start).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "http_handler.h"
#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* name;
    InputKey key;
} ApiInputKey;

/* In match order. "up" and "down" are crossed on purpose: the clients' "up" walks down a list. */
extern const ApiInputKey api_input_keys[];
extern const size_t api_input_keys_count;

/* The key a (possibly shortened) name stands for; false for none or an empty text. */
bool api_input_key_find(const char* text, InputKey* key);

/* The on_request of the module's root row (POST). */
bool api_input_request(KeloString* rest, HttpMethod method, struct mg_connection* c, struct mg_http_message* hm,
                       void* context);

#ifdef __cplusplus
}
#endif
