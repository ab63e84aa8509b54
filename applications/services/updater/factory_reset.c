/*
 * Wipes the device's pairings and user storage, then installs the recovery firmware, reporting
 * progress on stdout. The recovery manifest is validated first, then BLE and Matter are reset,
 * "/ext" is formatted, and the update is prepared and applied. Only an invalid manifest or a
 * failed preparation ends the sequence early; a skipped or failed BLE reset, a skipped Matter
 * reset or a formatting error is printed and the next step follows.
 */
#include "factory_reset.h"

#include <stdio.h>

#include "ble.h"
#include "kelo_check.h"
#include "kelo_hal_nvm.h"
#include "kelo_record.h"
#include "matter.h"
#include "storage.h"
#include "update_config.h"

static void factory_reset_ble(void) {
    puts("Resetting BLE pairing...\r");
    /* A missing service does not stop the reset: the step is reported as skipped and the caller
       goes on. */
    if(!kelo_record_exists(RECORD_BLE)) {
        puts("BLE not ready, skipping\r");
        return;
    }
    Ble* ble = kelo_record_open(RECORD_BLE);
    bool forgotten = ble_forget(ble);
    kelo_record_close(RECORD_BLE);
    /* A co-processor that kept its bonds is not reported as reset. */
    puts(forgotten ? "BLE pairing reset done\r" : "BLE pairing reset failed\r");
}

static void factory_reset_matter(void) {
    puts("Resetting Matter pairing...\r");
    if(!kelo_record_exists(RECORD_MATTER)) {
        puts("Matter not ready, skipping\r");
        return;
    }
    Matter* matter = kelo_record_open(RECORD_MATTER);
    matter_factory_reset(matter);
    kelo_record_close(RECORD_MATTER);
    puts("Matter pairing reset done\r");
}

/* The recovery bundle is checked before anything is wiped: a damaged one would lose the user's data
 * and reset nothing. */
static bool factory_reset_recovery_is_valid(void) {
    /* This config serves the check alone and is freed again; the later preparation gets the
       manifest path, not this object. */
    UpdateConfig* config = update_config_alloc();
    bool valid = update_config_load(config, FACTORY_RESET_RECOVERY_MANIFEST) == UpdateConfigValidationOK;
    update_config_free(config);
    return valid;
}

void factory_reset_perform(Updater* updater, bool shipping_mode) {
    kelo_check(updater);
    puts("Performing factory reset...\r");
    if(!factory_reset_recovery_is_valid()) {
        printf("Factory reset prepare install failed: %s\r\n",
               updater_get_status_string(UpdaterStatusInstallationPrepareManifestInvalid));
        return;
    }
    factory_reset_ble();
    factory_reset_matter();

    puts("Formatting EMMC...\r");
    /* Pushes out buffered text so that the message shows before the formatting starts. */
    fflush(stdout);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    /* The recovery manifest is needed again after this step, so it must not lie on "/ext". */
    FS_Error error = storage_sd_format(storage, "/ext");
    kelo_record_close(RECORD_STORAGE);
    if(error != FSE_OK) {
        printf("EMMC formatting error: %s", storage_error_get_desc(error));
    } else {
        puts("EMMC was successfully formatted\r");
    }

    /* Set before the update is applied, because the device is expected to reboot from there. A
       flag that is already set is not written again. */
    if(shipping_mode && !kelo_hal_nvm_is_flag_set(KeloHalNvmFlagRebootIntoShippingMode)) {
        kelo_hal_nvm_set_flag(KeloHalNvmFlagRebootIntoShippingMode);
    }

    puts("Resetting firmware to factory default...\r");
    fflush(stdout);
    UpdaterStatus status = updater_installation_prepare(updater, FACTORY_RESET_RECOVERY_MANIFEST, true);
    if(status != UpdaterStatusOk) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        return;
    }
    puts("Preparation for the installation is complete, device will reboot...\r");
    /* Text still buffered at the reboot would be lost. */
    fflush(stdout);
    updater_installation_apply(updater, false);
}
