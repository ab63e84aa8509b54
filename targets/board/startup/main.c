/*
 * Takes the device from the first kernel call to running services. main sets up the kernel and the
 * early hardware, prepares the Init thread, then either goes to the update or starts that thread
 * and the kernel. The Init thread brings up the rest of the hardware, logs the version and the
 * boot mode, starts the services and then the hooks, and ends in kelo_background.
 */
#include <stdbool.h>
#include <stddef.h>

#include "boot_update.h"
#include "cjson_heap.h"
#include "kelo.h"
#include "kelo_check.h"
#include "kelo_hal.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_power.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_thread.h"
#include "vantrel_startup.h"

#define TAG "Vantrel"
#define INIT_THREAD_STACK_SIZE 4096U
#define UPDATE_BOOT_DELAY_MS 200U

int main(void) {
    kelo_init();
    cjson_heap_install();
    kelo_hal_init_early();

    KeloThread* init = kelo_thread_alloc_ex("Init", INIT_THREAD_STACK_SIZE, init_task, NULL);
    kelo_thread_set_priority(init, KeloThreadPriorityInit);

    /* Decided before kelo_run, so no service or hook has been started when the update is entered. */
    if(kelo_hal_nvm_get_boot_mode() == KeloHalNvmBootModeUpdate) {
        kelo_delay_ms(UPDATE_BOOT_DELAY_MS);
        /* Normal first, so the next start is a normal one whatever the update does. */
        kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeNormal);
        platform_boot_to_update();
        /* Reached if the update call returns: the reset then starts in the normal mode stored
           above. */
        kelo_hal_power_reset();
    }

    kelo_thread_start(init);
    kelo_run();
    kelo_crash("Kernel is Dead");
}

int32_t init_task(void* context) {
    (void)context;
    kelo_hal_init();
    vantrel_init();
    /* Raised only once the services and hooks have been started; until then the thread runs at the
       Init priority. */
    kelo_thread_set_current_priority(KeloThreadPriorityHighest);
    kelo_background();
    return 0;
}

void vantrel_init(void) {
    vantrel_print_version("Firmware", version_get());
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Boot mode %d", (int)kelo_hal_nvm_get_boot_mode());
    vantrel_init_services();
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Startup complete");
}

void vantrel_print_version(const char* target, const Version* version) {
    /* Without build information only the target's name is logged, and the getters below are not
       called. */
    if(!version) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "No build info for %s", target);
        return;
    }
    kelo_log_print_format(
        KeloLogLevelInfo, TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s", target,
        version_get_version(version), version_get_builddate(version), version_get_githash(version),
        version_get_gitbranchnum(version), version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void vantrel_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}
