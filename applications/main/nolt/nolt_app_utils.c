/*
 * Gives scenes two ways to act over time, a bouncing vertical move driven by the graphics
 * library's animations and a delayed call driven by a one-shot event loop timer.
 */
#include "nolt_app_utils.h"

#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

#define ANIMATE_POS_Y_DELAY_MS 10U
/* Control values on the library's 1024 scale: 0.5, 0, 0.5, 2.5 overshoots before it settles. */
#define ANIMATE_POS_Y_X1 512
#define ANIMATE_POS_Y_Y1 0
#define ANIMATE_POS_Y_X2 512
/* With these values the curve peaks at about 1.48 times the distance, some 72% into the time: a
   move from 0 to 100 reaches about 147 before it comes back to 100. */
#define ANIMATE_POS_Y_Y2 2560

static void animate_pos_y_step(void* var, int32_t value) {
    /* Relies on a Widget being an lv_obj_t, as animate_pos_y passes the widget as var. */
    lv_obj_set_y((lv_obj_t*)var, value);
}

void animate_pos_y(Widget* widget, int32_t from, int32_t to, uint32_t time_ms) {
    kelo_check(widget);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, widget);
    lv_anim_set_exec_cb(&anim, animate_pos_y_step);
    lv_anim_set_values(&anim, from, to);
    lv_anim_set_delay(&anim, ANIMATE_POS_Y_DELAY_MS);
    lv_anim_set_early_apply(&anim, true); /* at `from` during the delay, not where it was */
    lv_anim_set_duration(&anim, time_ms);
    lv_anim_set_path_cb(&anim, lv_anim_path_custom_bezier3);
    lv_anim_set_bezier3_param(&anim, ANIMATE_POS_Y_X1, ANIMATE_POS_Y_Y1, ANIMATE_POS_Y_X2, ANIMATE_POS_Y_Y2);
    /* The library copies anim, so the local may go out of scope here. */
    lv_anim_start(&anim);
}

/* Does not free the RunLater, so its owner must still call run_later_cancel after it has fired. */
static void run_later_fire(void* context) {
    RunLater* later = context;
    later->callback(later->callback_context);
}

RunLater* run_later(KeloEventLoop* event_loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    kelo_check(event_loop);
    kelo_check(callback);
    RunLater* later = malloc(sizeof(RunLater));
    kelo_check(later);
    later->callback = callback;
    later->callback_context = context;
    later->timer = kelo_event_loop_timer_alloc(event_loop, run_later_fire, KeloEventLoopTimerTypeOnce, later);
    kelo_event_loop_timer_start(later->timer, kelo_ms_to_ticks(delay_ms));
    return later;
}

/* Call it exactly once for each run_later; the pointer is dead afterwards. */
void run_later_cancel(RunLater* later) {
    kelo_check(later);
    kelo_event_loop_timer_stop(later->timer);
    kelo_event_loop_timer_free(later->timer);
    free(later);
}
