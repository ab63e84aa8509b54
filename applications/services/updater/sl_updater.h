/*
 * The co-processor firmware updater: drives the co-processor's serial boot loader on USART2 (its text
 * menu, a faster rate, the image kind and slot) and sends an RPS image with Kermit, then waits for the
 * install verdict. A run holds the port and the co-processor for its whole length on the calling
 * thread, inside a private event loop; at its end the co-processor is reset into its firmware and the
 * port released, whatever the outcome. Nothing is retried here: callers retry whole runs, usually at a
 * lower throttle.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SlUpdater SlUpdater;

typedef enum {
    SlUpdaterProgressPhaseUploading = 0,
    SlUpdaterProgressPhaseAwaitingInstall = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

/* Rows of the transfer rate table; a throttle picks one. */
#define SL_UPDATER_BAUD_THROTTLE_MAX 5U

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);

/* Installs the image: a radio stack (network-processor) image or an application (M4) image. True only
 * when the boot loader reported a successful install. baud_throttle 0..5. */
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
                    uint8_t baud_throttle);

/* Reads the boot loader's version text into version_out; true when it was captured. */
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, KeloString* version_out);

#ifdef __cplusplus
}
#endif
