/*
 * The timer's snapshot and profile as JSON documents, and the validity rules the service applies
 * before it adopts one. Readers return false on the first missing or mistyped key and leave the
 * record partly written (callers discard it); they do not validate. Numbers out of a field's range
 * are saturated, so the validity rules see them as out of range.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

bool nolt_timer_common_is_valid_card_id(const char* card_id);
bool nolt_timer_common_is_valid_simple_config(const NoltTimerSimpleConfig* config);
bool nolt_timer_common_is_valid_interval_config(const NoltTimerIntervalConfig* config);
bool nolt_timer_snapshot_is_valid(const NoltTimerSnapshot* snapshot);
bool nolt_timer_profile_is_valid(const NoltTimerProfile* profile);

#ifdef __cplusplus
}
#endif
