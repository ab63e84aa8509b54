/*
 * Graphics layer: displays.
 *
 * - A display has four layers drawn in the order bottom, active screen, top, sys. The bottom, top and
 *   sys layers are transparent screens without theme styles.
 * - Direct render mode with one full-frame buffer: each refresh timer run (every LV_DEF_REFR_PERIOD ms)
 *   that finds invalidated areas redraws just those areas in place and then flushes the whole buffer
 *   once; the flush callback must call lv_display_flush_ready (refresh waits until it does).
 * - Rendering ends in the renderer's thread before lv_display_refresh returns, so the buffer holds a
 *   complete frame whenever the global lock is free (snapshots, mirrors and streams read it then).
 * - After every refresh that drew something the display sends LV_EVENT_REFR_READY to its callbacks.
 * - Timers run in creation order, so one lv_timer_handler run refreshes the displays in the order they
 *   were created (the front before the back): a mirror of the front drawn on the back shows the front
 *   frame of the same run or the one before.
 * - The first display created is the default one: lv_obj_create(NULL) makes a screen on it.
 */
#pragma once

#include "gfx/lv_draw.h"
#include "gfx/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL = 0, /* not offered */
    LV_DISPLAY_RENDER_MODE_DIRECT = 1,
    LV_DISPLAY_RENDER_MODE_FULL = 2, /* not offered */
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);

void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
void lv_display_flush_ready(lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* buf2 must be NULL and the mode DIRECT; buf_size must hold the whole frame. */
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp);

/* Applies the theme to the active screen while it is still empty. */
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);

lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);

lv_event_dsc_t* lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                                        void* user_data);
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data);

void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area);
/* Runs the display's refresh now (as its timer does). */
void lv_display_refresh(lv_display_t* disp);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);

/* The display being drawn. Drawing outside a refresh (a canvas) marks its display first. */
lv_display_t* lv_refr_get_disp_refreshing(void);
void lv_refr_set_disp_refreshing(lv_display_t* disp);

#ifdef __cplusplus
}
#endif
