// Graphics layer: displays, invalidation and the refresh (direct mode).
#include <string.h>

#include "gfx_private.h"

using gfx::g;

namespace {

// Keeps a list of dirty areas for each display and redraws just those into one full-frame buffer.
// Invalidation clips and stores areas; a timer owned by the display later calls
// lv_display_refresh, which updates the layout, merges the areas, draws four layers from bottom to
// system, and flushes. When the list overflows, or the buffer or colour format changes, the whole
// screen counts as dirty. Nothing is drawn until lv_display_set_buffers has supplied a buffer, but
// dirty areas are kept until then.
void refr_timer_cb(lv_timer_t* timer) { lv_display_refresh(static_cast<lv_display_t*>(lv_timer_get_user_data(timer))); }

lv_obj_t* create_layer_screen(bool transparent) {
    lv_obj_t* scr = lv_obj_create(nullptr);
    // A layer above the active screen must not hide it, so its styles go, and scrolling is
    // switched off as well.
    if (transparent) {
        lv_obj_remove_style_all(scr);
        lv_obj_set_scrollbar_mode(scr, LV_SCROLLBAR_MODE_OFF);
        lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
    }
    return scr;
}

// Overlapping areas are drawn once.
void join_areas(lv_display_t* disp) {
    bool joined = true;
    while (joined) {
        joined = false;
        for (uint32_t i = 0; i < disp->inv_count && !joined; i++) {
            for (uint32_t j = i + 1; j < disp->inv_count; j++) {
                if (!gfx::area_is_on(&disp->inv_areas[i], &disp->inv_areas[j])) continue;
                gfx::area_join(&disp->inv_areas[i], &disp->inv_areas[i], &disp->inv_areas[j]);
                // The last entry fills the gap; the order of the areas does not matter.
                disp->inv_areas[j] = disp->inv_areas[--disp->inv_count];
                joined = true;
                break;
            }
        }
    }
}

}  // namespace

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    LV_ASSERT_MSG(g.initialized, "lv_init first");
    auto* disp = static_cast<lv_display_t*>(lv_malloc(sizeof(lv_display_t)));
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->color_format = LV_COLOR_FORMAT_RGB888;
    lv_display_t** tail = &g.display_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = disp;

    lv_display_t* saved_default = g.default_display;
    g.default_display = disp;  // the layers below are screens of this display
    disp->bottom_layer = create_layer_screen(true);
    disp->act_scr = create_layer_screen(false);
    disp->top_layer = create_layer_screen(true);
    disp->sys_layer = create_layer_screen(true);
    // The first display stays the default when further ones are created.
    g.default_display = saved_default != nullptr ? saved_default : disp;

    disp->refr_timer = lv_timer_create(refr_timer_cb, LV_DEF_REFR_PERIOD, disp);
    // The first refresh has to paint the whole buffer, whatever the layers invalidated while being
    // built.
    disp->inv_all = true;
    return disp;
}

void lv_display_delete(lv_display_t* disp) {
    LV_ASSERT_NULL(disp);
    // The pointers are copied up front, because display_remove_screen clears the matching fields
    // of the display.
    lv_obj_t* screens[] = {disp->sys_layer, disp->top_layer, disp->act_scr, disp->bottom_layer};
    for (lv_obj_t* scr : screens) {
        if (scr != nullptr) lv_obj_delete(scr);
    }
    // If this happens inside a timer callback, the timer is only marked, and the handler skips
    // marked timers, so the refresh is not started later with a freed display.
    lv_timer_delete(disp->refr_timer);
    gfx::event_list_free(&disp->events);
    for (lv_display_t** p = &g.display_head; *p != nullptr; p = &(*p)->next) {
        if (*p == disp) {
            *p = disp->next;
            break;
        }
    }
    // Falls back to the oldest remaining display, or to null after the last one.
    if (g.default_display == disp) g.default_display = g.display_head;
    if (g.refreshing == disp) g.refreshing = nullptr;
    lv_free(disp);
    gfx::draw_release_memory();  // the next refresh builds its memory again
}

lv_display_t* lv_display_get_default(void) { return g.default_display; }

namespace gfx {
// A cleared layer is skipped by the refresh and by lv_display_delete. A screen without a display
// is ignored.
void display_remove_screen(lv_obj_t* screen) {
    lv_display_t* disp = screen->display;
    if (disp == nullptr) return;
    if (disp->bottom_layer == screen) disp->bottom_layer = nullptr;
    if (disp->act_scr == screen) disp->act_scr = nullptr;
    if (disp->top_layer == screen) disp->top_layer = nullptr;
    if (disp->sys_layer == screen) disp->sys_layer = nullptr;
}

void display_invalidate_obj_area(lv_display_t* disp, const lv_area_t* area) { lv_display_invalidate_area(disp, area); }
}  // namespace gfx

// Does nothing for a null display, for an area wholly off screen or when everything is dirty
// already.
void lv_display_invalidate_area(lv_display_t* disp, const lv_area_t* area) {
    if (disp == nullptr || disp->inv_all) return;
    lv_area_t screen{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_area_t a;
    if (!gfx::area_intersect(&a, area, &screen)) return;
    for (uint32_t i = 0; i < disp->inv_count; i++) {
        // Only a new area inside a stored one is dropped. A new one that covers stored areas is
        // added and merged by join_areas.
        if (gfx::area_is_in(&a, &disp->inv_areas[i])) return;
    }
    // A full list gives up on detail and redraws the whole screen, so no change is lost.
    if (disp->inv_count == LV_INV_BUF_SIZE) {
        disp->inv_all = true;
        return;
    }
    disp->inv_areas[disp->inv_count++] = a;
}

void lv_display_set_user_data(lv_display_t* disp, void* user_data) { disp->user_data = user_data; }
void* lv_display_get_user_data(lv_display_t* disp) { return disp->user_data; }
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) { disp->flush_cb = flush_cb; }
void lv_display_flush_ready(lv_display_t* disp) { disp->flushing = false; }

void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
    LV_ASSERT_MSG(color_format == LV_COLOR_FORMAT_RGB888 || color_format == LV_COLOR_FORMAT_L8,
                  "displays are RGB888 or L8");
    disp->color_format = color_format;
    if (disp->has_buf) disp->buf.cf = color_format;
    // Pixels already in the buffer are in the former format, so none can be kept.
    disp->inv_all = true;
}

lv_color_format_t lv_display_get_color_format(lv_display_t* disp) { return disp->color_format; }

void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode) {
    LV_ASSERT_MSG(buf1 != nullptr && buf2 == nullptr && render_mode == LV_DISPLAY_RENDER_MODE_DIRECT,
                  "one buffer in direct mode");
    // The stride follows from the colour format in force at this call.
    uint32_t stride = lv_draw_buf_width_to_stride(static_cast<uint32_t>(disp->hor_res), disp->color_format);
    LV_ASSERT_MSG(buf_size >= stride * static_cast<uint32_t>(disp->ver_res), "the buffer holds the whole frame");
    lv_draw_buf_init(&disp->buf, static_cast<uint32_t>(disp->hor_res), static_cast<uint32_t>(disp->ver_res),
                     disp->color_format, stride, buf1, buf_size);
    disp->has_buf = true;
    disp->inv_all = true;
}

// Returns null until lv_display_set_buffers has been called.
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp) { return disp->has_buf ? &disp->buf : nullptr; }

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* theme) {
    disp->theme = theme;
    // Only an active screen without children is restyled, which also drops styles set on it by
    // hand. A screen that already has widgets keeps its look.
    if (disp->act_scr != nullptr && disp->act_scr->child_cnt == 0) {
        lv_obj_remove_style_all(disp->act_scr);
        gfx::theme_apply(disp->act_scr);
    }
}

lv_theme_t* lv_display_get_theme(lv_display_t* disp) { return disp->theme; }
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) { return disp->bottom_layer; }
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) { return disp->act_scr; }
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) { return disp->top_layer; }
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) { return disp->sys_layer; }
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) { return disp->hor_res; }
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) { return disp->ver_res; }
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) { return disp->refr_timer; }

lv_event_dsc_t* lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter,
                                        void* user_data) {
    return gfx::event_list_add(&disp->events, event_cb, filter, user_data);
}

uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t event_cb, void* user_data) {
    return gfx::event_list_remove(&disp->events, event_cb, user_data, true, false);
}

lv_display_t* lv_refr_get_disp_refreshing(void) { return g.refreshing; }
void lv_refr_set_disp_refreshing(lv_display_t* disp) { g.refreshing = disp; }

void lv_display_refresh(lv_display_t* disp) {
    LV_ASSERT_NULL(disp);
    // Layout comes before the check for dirty areas, since moving objects can add some.
    gfx::layout_update_display(disp);
    // With nothing to redraw, there is neither a flush nor an LV_EVENT_REFR_READY event.
    if (!disp->has_buf || (disp->inv_count == 0 && !disp->inv_all)) return;

    lv_area_t screen{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    if (disp->inv_all) {
        disp->inv_areas[0] = screen;
        disp->inv_count = 1;
        disp->inv_all = false;
    }
    join_areas(disp);

    // Restored after drawing, so a refresh started within another one leaves the outer display in
    // place.
    lv_display_t* saved = g.refreshing;
    g.refreshing = disp;
    lv_layer_t layer;
    lv_layer_init(&layer, &disp->buf);
    layer.in_arena = true;
    gfx::draw_refresh_begin();
    uint32_t count = disp->inv_count;
    disp->inv_count = 0;  // drawing may invalidate again: that belongs to the next refresh
    lv_area_t areas[LV_INV_BUF_SIZE];
    // A copy is needed because an invalidation during drawing writes to inv_areas from index 0
    // again.
    memcpy(areas, disp->inv_areas, count * sizeof(lv_area_t));
    for (uint32_t i = 0; i < count; i++) {
        layer.clip_area = areas[i];
        // Pixels no layer covers are dark.
        gfx::draw_clear(&layer, &areas[i]);
        // Back to front: later layers are painted over earlier ones.
        lv_obj_t* order[] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
        for (lv_obj_t* scr : order) {
            if (scr != nullptr) gfx::draw_obj_tree(&layer, scr);
        }
        // Dispatched once per area, before clip_area moves on to the next.
        gfx::draw_layer_dispatch(&layer);
    }
    gfx::draw_refresh_end();
    g.refreshing = saved;

    if (disp->flush_cb != nullptr) {
        // Set before the callback, which may call lv_display_flush_ready before it returns.
        // Setting it afterwards would undo that and the wait below would not end.
        disp->flushing = true;
        // Passes the whole screen even if only a small part was redrawn, as the buffer holds the
        // complete frame.
        disp->flush_cb(disp, &screen, disp->buf.data);
        while (disp->flushing) lv_delay_ms(1);
    }

    // Sent once the flush has been confirmed, so listeners can count on the frame having been
    // handed over.
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.code = LV_EVENT_REFR_READY;
    e.current_target = disp;
    e.original_target = disp;
    gfx::event_list_send(&disp->events, &e);
}
