/*
 * The timer's snapshot and profile as JSON documents, and the validity rules the service applies
 * before it adopts one. Readers return false on the first missing or mistyped key and leave the
 * record partly written (callers discard it); they do not validate. Numbers out of a field's range
 * are saturated, so the validity rules see them as out of range.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <cjson/cJSON.h>

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New unformatted texts (keys in their fixed order); the caller frees them with cJSON_free. A snapshot
 * type above 3 or a timer mode above 2 is a broken contract. */
char* nolt_timer_snapshot_serialize(const NoltTimerSnapshot* snapshot);
char* nolt_timer_profile_serialize(const NoltTimerProfile* profile);
/* The text need not be NUL-terminated. */
bool nolt_timer_snapshot_deserialize(NoltTimerSnapshot* snapshot, const char* text, size_t length);
bool nolt_timer_profile_deserialize(NoltTimerProfile* profile, const char* text, size_t length);

/* "snapshot" and "snapshot_timestamp_ms" added to, or read from, an existing object (read from a
 * tree of json_limit_parse_keeping_numbers: the timestamp is taken from its text). */
void nolt_timer_snapshot_serialize_raw(const NoltTimerSnapshot* snapshot, cJSON* object);
bool nolt_timer_snapshot_deserialize_raw(NoltTimerSnapshot* snapshot, const cJSON* object);

/* Pieces: the app-config object under "nolt_bar_settings", the "type" key, the keys of each mode. */
void nolt_timer_common_serialize_app_config(cJSON* object, const NoltAppConfig* config);
bool nolt_timer_common_deserialize_app_config(const cJSON* app_config, NoltAppConfig* config);
void nolt_timer_common_serialize_timer_mode(cJSON* object, NoltTimerMode mode);
bool nolt_timer_common_deserialize_timer_mode(const cJSON* object, NoltTimerMode* mode);
void nolt_timer_common_serialize_infinite_config(cJSON* object);
void nolt_timer_common_serialize_simple_config(cJSON* object, const NoltTimerSimpleConfig* config);
void nolt_timer_common_serialize_interval_config(cJSON* object, const NoltTimerIntervalConfig* config);
bool nolt_timer_common_deserialize_simple_config(const cJSON* object, NoltTimerSimpleConfig* config);
bool nolt_timer_common_deserialize_interval_config(const cJSON* object, NoltTimerIntervalConfig* config);
/* A timer-config object ("type" first, then the mode's keys), written and read whole. */
void nolt_timer_common_serialize_timer_config(cJSON* object, const NoltTimerConfig* config);
bool nolt_timer_common_deserialize_timer_config(const cJSON* object, NoltTimerConfig* config);

bool nolt_timer_common_is_valid_card_id(const char* card_id);
bool nolt_timer_common_is_valid_simple_config(const NoltTimerSimpleConfig* config);
bool nolt_timer_common_is_valid_interval_config(const NoltTimerIntervalConfig* config);
bool nolt_timer_snapshot_is_valid(const NoltTimerSnapshot* snapshot);
bool nolt_timer_profile_is_valid(const NoltTimerProfile* profile);

#ifdef __cplusplus
}
#endif
