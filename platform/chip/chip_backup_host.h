/*
 * Host side of the backup domain (RTC, TAMP backup registers, backup SRAM, the backup-domain bits of
 * the clock tree): persistence in the virtual device's state folder. Only sim/ and tests/ include it.
 *
 * - The domain is kept in one file of the state folder ("backup_domain.bin"), written on every change
 *   the firmware makes and at process exit. The RTC is stored as its calendar value together with the
 *   host's wall-clock time, so after a restart it has moved on by the time the device was off.
 * - A folder without the file is a factory-new device: clock not selected, RTC not set, backup
 *   registers and SRAM zero.
 * - Power cycle: the domain survives the time off only if the backup supply held (see
 *   chip_backup_host_set_backup_supply; the battery model sets it), and the backup SRAM only if its
 *   retention was on. A system reset (chip_host_reset_models) keeps the domain in any case.
 * Calls come from the main thread or the simulated CPU, not from other host threads.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the domain from the folder (a power-on of the device) and saves into it from then on. NULL
 * keeps the domain in memory only, factory-new. */
void chip_backup_host_set_state_dir(const char* path);

/* A power cycle without the process ending: the domain is read back from the state folder (or,
 * without one, kept in memory) and its registers come up as after power-on. The other chip models
 * are not touched; call chip_host_reset_models first for a whole-device power cycle. */
void chip_backup_host_reload(void);

/* Whether the backup supply (VBAT) keeps the domain alive while the device is off. Default true. */
void chip_backup_host_set_backup_supply(bool holds);

/* Writes the domain file now (also done on every change and at exit). */
void chip_backup_host_save(void);

#ifdef __cplusplus
}
#endif
