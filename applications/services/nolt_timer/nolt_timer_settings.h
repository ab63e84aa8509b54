/*
 * The timer's three files in its data folder: one per profile ("/data/settings_nolt.json",
 * "/data/settings_custom.json") and the saved state ("/data/state.json"), and the built-in profiles.
 * Service thread only (the paths resolve with its application id). A profile id other than 0 or 1,
 * or a NULL record, is a broken contract.
 */
#pragma once

#include <stdbool.h>

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The built-in profile of the id, whole. */
const NoltTimerSettings* nolt_timer_settings_v1_get_defaults(NoltTimerProfileId id);
/* Replaces the whole record by the built-in profile when it has no timer mode, no theme or no card id
 * (a partly configured profile is not repaired); true when it did. */
bool nolt_timer_settings_v1_apply_defaults(NoltTimerSettings* settings, NoltTimerProfileId id);

/* Loads the profile file of the id; applies the built-in profile when the file lacks a timer mode, a
 * theme or a card id, and then writes it back at once. */
void nolt_timer_settings_load(NoltTimerSettings* settings, NoltTimerProfileId id);
/* Writes the whole record to the profile file of the id; false when it could not. */
bool nolt_timer_settings_save(const NoltTimerSettings* settings, NoltTimerProfileId id);
/* The saved state; a snapshot that is not valid falls back to NotStarted at time 0. */
void nolt_timer_saved_state_load(NoltTimerSavedState* saved_state);
bool nolt_timer_saved_state_save(const NoltTimerSavedState* saved_state);

#define NOLT_TIMER_SETTINGS_VERSION 1

#ifdef __cplusplus
}
#endif
