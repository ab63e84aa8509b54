/*
 * Graphics layer: start-up, the global lock, time and timers.
 *
 * - lv_init creates the global lock and the renderer's worker thread (through the OS hooks); call it
 *   once before anything else. lv_deinit undoes it (tests).
 * - The global lock is the GUI lock. lv_timer_handler holds it for its whole run; every other caller
 *   of the layer holds it around its calls. It is not recursive.
 * - Timers run in the thread calling lv_timer_handler, in creation order, each when its period has
 *   passed since its last run. lv_timer_handler returns the milliseconds until the next one is due
 *   (LV_NO_TIMER_READY when none runs).
 */
#pragma once

#include "gfx/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_NO_TIMER_READY 0xFFFFFFFFu

void lv_init(void);
void lv_deinit(void);
bool lv_is_initialized(void);

void lv_lock(void);
/* Gives up after timeout_ms; LV_RESULT_OK when the lock was taken. */
lv_result_t lv_lock_timeout(uint32_t timeout_ms);
void lv_unlock(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);
uint32_t lv_tick_get(void);
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_ms(uint32_t ms);

typedef void (*lv_timer_cb_t)(lv_timer_t* timer);

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_cb, uint32_t period, void* user_data);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
/* Makes the timer due at the next handler run. */
void lv_timer_ready(lv_timer_t* timer);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
/* -1 repeats for ever; the timer is deleted after its last run. */
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void* lv_timer_get_user_data(lv_timer_t* timer);

uint32_t lv_timer_handler(void);
/* Call it often (every few ms): it runs lv_timer_handler once the delay that the last run returned
 * has passed. */
void lv_timer_periodic_handler(void);

#ifdef __cplusplus
}
#endif
