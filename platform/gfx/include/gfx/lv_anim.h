/*
 * Graphics layer: animations. An animation moves a value from start to end over its duration along a
 * path and hands every step to its exec callback; it runs on the layer's timers. lv_anim_start copies
 * the description, so it can live on the caller's stack. A second animation of the same variable and
 * exec callback replaces the first.
 *
 * Phases: delay, forward (duration), then optionally playback delay and the way back (playback
 * duration), then repeat delay and again, repeat_count times in all (LV_ANIM_REPEAT_INFINITE for ever).
 * The exec callback sees the exact end value at the end of each way. The start callback runs when the
 * delay is over, the completed callback once after the last way.
 */
#pragma once

#include "gfx/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_ANIM_REPEAT_INFINITE 0xFFFFFFFFu
#define LV_BEZIER_VAL_SHIFT 10
#define LV_BEZIER_VAL_MAX (1 << LV_BEZIER_VAL_SHIFT) /* 1024: the scale of times and values */

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t* a);
typedef void (*lv_anim_exec_xcb_t)(void* var, int32_t value);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t* a, int32_t value);
typedef void (*lv_anim_start_cb_t)(lv_anim_t* a);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t* a);

typedef struct {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
} lv_anim_bezier3_para_t;

struct lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_path_cb_t path_cb;
    void* user_data;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration;
    int32_t act_time; /* negative while a delay runs */
    uint32_t playback_delay;
    uint32_t playback_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    lv_anim_bezier3_para_t bezier3;
    uint8_t early_apply : 1;
    uint8_t playback_now : 1;
    uint8_t start_cb_called : 1;
    uint32_t forward_duration; /* kept for the repeats after a playback */
};

void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t count);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
/* Apply the start value at once instead of after the delay. */
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
/* Control points of lv_anim_path_custom_bezier3 on the 1024 scale; y may leave 0..1024 (overshoot). */
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
uint32_t lv_anim_get_delay(const lv_anim_t* a);
void* lv_anim_get_user_data(const lv_anim_t* a);

/* Returns the running copy. */
lv_anim_t* lv_anim_start(const lv_anim_t* a);
/* Deletes the animations of var with that exec callback (NULL: all of var); true when any was. */
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint32_t lv_anim_count_running(void);

int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);

/* The cubic Bezier timing curve through (0,0), (x1,y1), (x2,y2), (1024,1024): the value at time t
 * (0..1024), on the 1024 scale. */
int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

#ifdef __cplusplus
}
#endif
