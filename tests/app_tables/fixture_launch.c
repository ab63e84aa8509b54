/*
 * A service that publishes its thread's application id before waiting, and a hook that counts its
 * calls; both leave their results in globals.
 */
#include "fixture_launch.h"

#include "kelo_event_flag.h"
#include "kelo_kernel.h"
#include "kelo_thread.h"

const char* fixture_launch_srv_appid;
int fixture_launch_hook_calls;

int32_t fixture_launch_srv(void* context) {
    (void)context;
    fixture_launch_srv_appid = kelo_thread_get_appid(kelo_thread_get_current_id());
    for(;;) {
        /* A wait that ends because the flag was set only leads to the next one, so the thread
           never returns. */
        kelo_thread_flags_wait(1U, KeloFlagWaitAny, KeloWaitForever);
    }
}

void fixture_launch_hook(void) {
    fixture_launch_hook_calls++;
}
