/*
 * JSON from outside (HTTP bodies, MQTT payloads, files written through the API) parsed with a nesting
 * limit. cJSON parses recursively and allows 1000 levels, far more than a thread's stack holds: a
 * document nested deeper than JSON_LIMIT_MAX_DEPTH objects and arrays is refused before parsing, as a
 * document that does not parse. 16 levels take about 1.5 KB of host stack (some 90 bytes a level in the
 * parser), within the smallest stack that parses such text, the timer task's 2 KiB that reads the state
 * files at start-up; the web server's and MQTT's threads have 8 KiB.
 */
#pragma once

#include <cjson/cJSON.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSON_LIMIT_MAX_DEPTH 16

/* True when no object or array of text (length bytes, no terminator needed) lies deeper than max_depth
 * levels; brackets inside strings do not count. Says nothing about whether the rest is valid JSON. */
bool json_limit_depth_ok(const char* text, size_t length, size_t max_depth);

/* cJSON_ParseWithLength of text nested at most JSON_LIMIT_MAX_DEPTH deep; NULL for a deeper document or
 * one that does not parse. Free the result with cJSON_Delete. */
cJSON* json_limit_parse(const char* text, size_t length);

/* json_limit_parse where every number item also keeps its text, as the document wrote it, in
 * valuestring (cJSON_Delete frees it): cJSON holds numbers as doubles, exact only up to 2^53, and
 * some integers must be read exactly. NULL as json_limit_parse gives it, or when memory runs out. */
cJSON* json_limit_parse_keeping_numbers(const char* text, size_t length);

/* The value of a number item whose text (kept by json_limit_parse_keeping_numbers) is a JSON integer
 * within the signed 64-bit range: no fraction, no exponent. False for anything else. */
bool json_limit_get_int64(const cJSON* item, int64_t* out);

#ifdef __cplusplus
}
#endif
