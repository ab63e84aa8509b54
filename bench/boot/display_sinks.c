/*
 * Takes frames and settings meant for the two displays and throws the frames, contrast and sleep
 * requests away. Front brightness and blanking are the only state kept, because they can be read
 * back. Both service entry points hand a zeroed instance and a record name to one shared run
 * function, which creates the record and then enters its event loop.
 */
#include "display_sinks.h"

#include <stdlib.h>

#include "back_display.h"
#include "front_display.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_record.h"

struct FrontDisplaySrv {
    uint8_t brightness;
    bool is_blanked;
};

struct BackDisplaySrv {
    uint8_t unused;
};

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    kelo_check(instance);
    kelo_check(frame_buffer);
}

void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness) {
    kelo_check(instance);
    instance->brightness = brightness.val;
}

void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    kelo_check(instance);
    instance->is_blanked = is_blanked;
}

uint8_t front_display_get_brightness(const FrontDisplaySrv* instance) {
    kelo_check(instance);
    /* Blanking hides the stored level without changing it: after a set to 200, this gives 0 while
       blanked and 200 again once unblanked. */
    return instance->is_blanked ? 0 : instance->brightness;
}

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    kelo_check(instance);
    kelo_check(data);
}

void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast) {
    kelo_check(instance);
    (void)contrast;
}

void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep) {
    kelo_check(instance);
    (void)sleep;
}

uint32_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint32_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

/* A service thread that creates its record and then waits for ever, as a service's idle loop does. */
static int32_t display_sink_run(const char* record, void* instance) {
    KeloEventLoop* loop = kelo_event_loop_alloc();
    /* Must come before the loop runs, since the record would otherwise not exist while the service
       waits. */
    kelo_record_create(record, instance);
    kelo_event_loop_run(loop);
    return 0;
}

int32_t front_display_sink_srv(void* context) {
    (void)context;
    return display_sink_run(RECORD_FRONT_DISPLAY, calloc(1, sizeof(FrontDisplaySrv)));
}

int32_t back_display_sink_srv(void* context) {
    (void)context;
    return display_sink_run(RECORD_BACK_DISPLAY, calloc(1, sizeof(BackDisplaySrv)));
}
