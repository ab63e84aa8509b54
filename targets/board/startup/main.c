#include <stdbool.h>
#include <stddef.h>

#include "boot_update.h"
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
#define STARTUP_TAG "SvcStartup"
#define INIT_THREAD_STACK_SIZE 4096U
#define UPDATE_BOOT_DELAY_MS 200U

int main(void) {
    kelo_init();
    kelo_hal_init_early();

    KeloThread* init = kelo_thread_alloc_ex("Init", INIT_THREAD_STACK_SIZE, init_task, NULL);
    kelo_thread_set_priority(init, KeloThreadPriorityInit);

    if(kelo_hal_nvm_get_boot_mode() == KeloHalNvmBootModeUpdate) {
        kelo_delay_ms(UPDATE_BOOT_DELAY_MS);
        /* Normal first, so the next start is a normal one whatever the update does. */
        kelo_hal_nvm_set_boot_mode(KeloHalNvmBootModeNormal);
        platform_boot_to_update();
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
    if(!version) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "No build info for %s", target);
        return;
    }
    kelo_log_print_format(
        KeloLogLevelInfo,
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
        target,
        version_get_version(version),
        version_get_builddate(version),
        version_get_githash(version),
        version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "",
        version_get_gitbranch(version));
}

void vantrel_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void run_all_services(void) {
    kelo_log_print_format(KeloLogLevelInfo, STARTUP_TAG, "Starting %d services", (int)VANTREL_SERVICES_COUNT);
    for(size_t i = 0; i < VANTREL_SERVICES_COUNT; i++) run_service(&VANTREL_SERVICES[i]);
}

void run_service(const VantrelInternalApplication* row) {
    kelo_log_print_format(KeloLogLevelDebug, STARTUP_TAG, "Starting service %s", row->name);
    KeloThread* thread = kelo_thread_alloc_service(row->name, row->stack_size, row->app, NULL);
    kelo_thread_set_appid(thread, row->appid);
    kelo_thread_start(thread);
}

static int32_t startup_hook_thread_callback(void* context) {
    const VantrelInternalOnStartHook* row = context;
    row->callback();
    return 0;
}

static void startup_hook_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    kelo_assert(thread);
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

void run_all_startup_hooks(void) {
    kelo_log_print_format(
        KeloLogLevelInfo, STARTUP_TAG, "Running %d startup hooks", (int)VANTREL_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < VANTREL_ON_SYSTEM_START_COUNT; i++) run_startup_hook(&VANTREL_ON_SYSTEM_START[i]);
}

void run_startup_hook(const VantrelInternalOnStartHook* row) {
    KeloThread* thread =
        kelo_thread_alloc_ex("Hook thread", row->stack_size, startup_hook_thread_callback, (void*)row);
    kelo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    kelo_thread_start(thread);
}
