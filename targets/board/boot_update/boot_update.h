/*
 * The boot-time update hook: called by the entry point before the scheduler when the boot mode is
 * Update (and has been set back to Normal). It returns when no update stage could be started; the
 * caller then resets the chip.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif
