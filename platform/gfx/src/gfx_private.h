// Graphics layer: state and helpers shared by the layer's sources (not part of its interface).
#pragma once

#include "gfx/lv.h"
#include "gfx/lv_image.h"

struct lv_timer_t {
    lv_timer_cb_t timer_cb;
    void* user_data;
    uint32_t period;
    uint32_t last_run;
    int32_t repeat_count;
    bool paused;
    bool deleted;
    lv_timer_t* next;
};

struct lv_group_t {
    lv_obj_t** objs;
    uint32_t count;
    lv_obj_t* focused;
    bool wrap;
};

struct lv_display_t {
    int32_t hor_res;
    int32_t ver_res;
    lv_obj_t* bottom_layer;
    lv_obj_t* act_scr;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_theme_t* theme;
    void* user_data;
    lv_display_flush_cb_t flush_cb;
    lv_color_format_t color_format;
    lv_draw_buf_t buf;  // the frame buffer (caller's memory)
    bool has_buf;
    volatile bool flushing;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_count;
    bool inv_all;
    bool layout_dirty;
    lv_timer_t* refr_timer;
    lv_event_list_t events;
    lv_display_t* next;
};

struct lv_draw_task_t;

namespace gfx {

struct State {
    bool initialized;
    lv_mutex_t lock;
    lv_tick_get_cb_t tick_cb;
    lv_delay_cb_t delay_cb;
    lv_log_print_g_cb_t log_cb;

    lv_timer_t* timer_head;
    bool timer_handler_running;
    bool timer_list_dirty;     // a timer was deleted while the handler ran
    bool timer_run_requested;  // a timer became due before the delay the handler returned
    uint32_t periodic_last;
    uint32_t periodic_delay;

    lv_timer_t* anim_timer;
    uint32_t anim_last_tick;

    lv_display_t* display_head;
    lv_display_t* default_display;
    lv_display_t* refreshing;

    lv_fs_drv_t* fs_drivers[8];
    uint32_t fs_driver_count;

    // Every task takes the general per-pixel path of its kind (tests compare the fast paths with it).
    bool draw_reference;
};

extern State g;

// ---- areas ----
bool area_intersect(lv_area_t* out, const lv_area_t* a, const lv_area_t* b);
bool area_is_in(const lv_area_t* inner, const lv_area_t* outer);
bool area_is_on(const lv_area_t* a, const lv_area_t* b);
void area_join(lv_area_t* out, const lv_area_t* a, const lv_area_t* b);
void area_move(lv_area_t* a, int32_t dx, int32_t dy);

// ---- timers and animations ----
// Unlinks and frees the nodes marked deleted (lists whose nodes have `deleted` and `next`).
template <typename Node>
void list_free_deleted(Node** head) {
    while (*head != nullptr) {
        if ((*head)->deleted) {
            Node* dead = *head;
            *head = dead->next;
            lv_free(dead);
        } else {
            head = &(*head)->next;
        }
    }
}
void anim_core_init();
void anim_core_deinit();
void timer_core_deinit();

// ---- objects ----
// A widget class: derives from base, neither editable nor in a group by default. The theme sees its
// objects as this class only, not as their base (a label is no plain object to it), so what the
// theme gives the base class, such as the text colour of the plain object, does not shadow what a
// label inherits from its parent. size_def is the default width and height (0: the base class's).
constexpr lv_obj_class_t widget_class(const char* name, const lv_obj_class_t* base,
                                      void (*constructor_cb)(const lv_obj_class_t*, lv_obj_t*),
                                      void (*destructor_cb)(const lv_obj_class_t*, lv_obj_t*),
                                      void (*event_cb)(const lv_obj_class_t*, lv_event_t*), uint32_t instance_size,
                                      int32_t size_def) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = constructor_cb,
        .destructor_cb = destructor_cb,
        .event_cb = event_cb,
        .user_data = nullptr,
        .name = name,
        .width_def = size_def,
        .height_def = size_def,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}
// Creates an object of the class under parent and runs its constructors.
lv_obj_t* obj_create(const lv_obj_class_t* class_p, lv_obj_t* parent);
// Sends an event of the code to obj: the class chain first, then the object's own handlers.
lv_result_t obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param, lv_layer_t* layer);
void obj_mark_layout_dirty(lv_obj_t* obj);
void obj_refresh_style(lv_obj_t* obj);
void obj_style_free_all(lv_obj_t* obj);
lv_display_t* obj_display(const lv_obj_t* obj);
void theme_apply(lv_obj_t* obj);
void event_list_free(lv_event_list_t* list);
lv_event_dsc_t* event_list_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
uint32_t event_list_remove(lv_event_list_t* list, lv_event_cb_t cb, void* user_data, bool match_user_data,
                           bool first_only);
void event_list_send(lv_event_list_t* list, lv_event_t* e);
// Every event in flight is on a stack, so that deleting its target can mark it.
void event_push(lv_event_t* e);
void event_pop();
void events_mark_deleted(const lv_obj_t* obj);
int32_t obj_pad(const lv_obj_t* obj, lv_style_prop_t prop);
// values[k] = lv_obj_get_style_prop(obj, part, props[k]) for n (at most 32) properties, in one walk
// over the styles of the object (and of its ancestors for inherited ones).
void obj_get_style_props(const lv_obj_t* obj, lv_part_t part, const lv_style_prop_t* props, uint32_t n,
                         lv_style_value_t* values);

// ---- layout ----
void layout_update_display(lv_display_t* disp);
// A deleted object leaves the events the running layout passes still have to send.
void layout_forget(const lv_obj_t* obj);
int32_t obj_scroll_max_y(const lv_obj_t* obj);
bool obj_scroll_anim_running(const lv_obj_t* obj);
bool obj_scrollbar_active(const lv_obj_t* obj);  // an ACTIVE scrollbar shows

// ---- images ----
// Reads an image file (ours or PNG) through lv_fs_*; the pixels (to lv_free) or NULL on any fault.
uint8_t* image_decode_file(const char* path, lv_image_dsc_t* dsc);
void image_cache_deinit();

// ---- groups ----
void group_on_obj_delete(lv_obj_t* obj);

// ---- display ----
void display_invalidate_obj_area(lv_display_t* disp, const lv_area_t* area);
void display_remove_screen(lv_obj_t* screen);

// ---- drawing ----
void draw_sw_init();
void draw_sw_deinit();
void draw_obj_tree(lv_layer_t* layer, lv_obj_t* obj);
void draw_layer_dispatch(lv_layer_t* layer);  // runs every queued task and frees the temporary layers
lv_layer_t* draw_layer_create_child(lv_layer_t* parent, const lv_area_t* area);
void draw_layer_composite(lv_layer_t* parent, lv_layer_t* child, lv_opa_t opa, lv_blend_mode_t mode,
                          const lv_area_t* mask_area, int32_t mask_radius);
void draw_clear(lv_layer_t* layer, const lv_area_t* area);
// The refresh's memory: tasks and texts in an arena reset after each refresh; layer buffers from a
// pool within LV_DRAW_LAYER_BUDGET (create_child gives NULL past it: the subtree is drawn directly).
void draw_refresh_begin();
void draw_refresh_end();
void draw_release_memory();
void obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc);
// The object's area inside its padding and border.
void obj_content_box(const lv_obj_t* obj, lv_area_t* out);

// ---- text ----
// Where recolour markup stands between lines and letters.
struct TextState {
    bool in_span;
    bool escaped;  // the first '#' of "##" was skipped: the next one is drawn
    lv_color_t color;
};
// Bytes of recolour markup at text[i] (before end), 0 when none; updates the state.
uint32_t text_markup(const char* text, uint32_t i, uint32_t end, TextState* state);
// Width of len bytes of one line (flags: LV_TEXT_FLAG_RECOLOR), markup left out.
int32_t text_width(const char* text, uint32_t len, const lv_font_t* font, int32_t letter_space, uint32_t flags,
                   TextState* state);
// Splits off the next line starting at text[start]; returns the number of bytes of the line to draw and
// sets *next to where the following line starts. The state moves past the line.
uint32_t text_next_line(const char* text, uint32_t start, const lv_font_t* font, int32_t letter_space,
                        int32_t max_width, uint32_t* next, uint32_t flags = 0, TextState* state = nullptr);

}  // namespace gfx

// RAII holder of the global lock, for the layer's own entry points.
struct GfxLockGuard {
    GfxLockGuard() { lv_lock(); }
    ~GfxLockGuard() { lv_unlock(); }
    GfxLockGuard(const GfxLockGuard&) = delete;
    GfxLockGuard& operator=(const GfxLockGuard&) = delete;
};
