/*
 * Factory reset: forgets the BLE and Matter pairings, formats "/ext" and installs the recovery bundle
 * kept on "/bkp", so the device reboots into the firmware it left the factory with.
 *
 * Runs on the caller's thread and prints its progress to the caller's standard output. The caller
 * holds an update session (updater_session_start) and stops it when the call returns, which it does
 * only when the installation could not be prepared. A recovery bundle that does not pass its checks
 * stops the reset before anything is touched.
 */
#pragma once

#include <stdbool.h>

#include "updater.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FACTORY_RESET_RECOVERY_MANIFEST "/bkp/recovery/update.json"

/* With shipping_mode the device enters shipping mode after the reset. */
void factory_reset_perform(Updater* updater, bool shipping_mode);

#ifdef __cplusplus
}
#endif
