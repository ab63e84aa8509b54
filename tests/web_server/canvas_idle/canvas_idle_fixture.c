/*
 * Runs an event loop with no handlers until stopped, then returns 0.
 */
#include "canvas_idle_fixture.h"

#include "kelo_event_loop.h"

int32_t canvas_idle_fixture_app(void* args) {
    (void)args;
    KeloEventLoop* loop = kelo_event_loop_alloc();
    kelo_event_loop_run(loop);
    kelo_event_loop_free(loop);
    return 0;
}
