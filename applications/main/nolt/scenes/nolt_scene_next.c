/* Placeholder until the scene is built: it only logs. */
#include "kelo_log.h"
#include "nolt_app_i.h"

#define TAG "NoltSceneNext"

static void nolt_scene_next_on_enter(void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Enter");
}

static bool nolt_scene_next_on_event(SceneManagerEvent* event, void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Event %u %lu", (unsigned)event->type, (unsigned long)event->event);
    return false;
}

static void nolt_scene_next_on_exit(void* context) {
    (void)context;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Exit");
}

const Scene nolt_scene_next = {
    .enter_callback = nolt_scene_next_on_enter,
    .exit_callback = nolt_scene_next_on_exit,
    .event_callback = nolt_scene_next_on_event,
    .data_size = 0,
};
