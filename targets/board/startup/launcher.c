/* The launcher: starts the rows of the generated service and start-up hook tables. */
#include <stddef.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_thread.h"
#include "vantrel_startup.h"

#define STARTUP_TAG "SvcStartup"

void run_all_services(void) {
    kelo_log_print_format(KeloLogLevelInfo, STARTUP_TAG, "Starting %d services", (int)VANTREL_SERVICES_COUNT);
    for(size_t i = 0; i < VANTREL_SERVICES_COUNT; i++) run_service(&VANTREL_SERVICES[i]);
}

/* Creates the service's thread from its table row and starts it. The handle is not kept, and no
   state callback is set as it is for a hook's thread. */
void run_service(const VantrelInternalApplication* row) {
    kelo_log_print_format(KeloLogLevelDebug, STARTUP_TAG, "Starting service %s", row->name);
    KeloThread* thread = kelo_thread_alloc_service(row->name, row->stack_size, row->app, NULL);
    /* Before the start, so the service's first code already runs under its own appid. */
    kelo_thread_set_appid(thread, row->appid);
    kelo_thread_start(thread);
}

static int32_t startup_hook_thread_callback(void* context) {
    const VantrelInternalOnStartHook* row = context;
    row->callback();
    return 0;
}

/* The one place where a hook's thread is freed: run_startup_hook keeps no handle, and nothing
   waits for a hook to end. States other than stopped are ignored. */
static void startup_hook_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    (void)context;
    kelo_assert(thread);
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

void run_all_startup_hooks(void) {
    kelo_log_print_format(KeloLogLevelInfo, STARTUP_TAG, "Running %d startup hooks",
                          (int)VANTREL_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < VANTREL_ON_SYSTEM_START_COUNT; i++) run_startup_hook(&VANTREL_ON_SYSTEM_START[i]);
}

void run_startup_hook(const VantrelInternalOnStartHook* row) {
    /* The row itself is the context, so it must outlive the thread; table rows do. The cast drops
       const, but the callback only reads. */
    KeloThread* thread = kelo_thread_alloc_ex("Hook thread", row->stack_size, startup_hook_thread_callback, (void*)row);
    /* Set before the start, so that even a hook that returns at once is freed. */
    kelo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    kelo_thread_start(thread);
}
