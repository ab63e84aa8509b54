// Graphics layer: animations, run by one layer timer.
#include <string.h>

#include <utility>

#include "gfx_private.h"

using gfx::g;

namespace {

// List entry holding the layer's own copy of an animation. Entries sit in start order, and
// callbacks get a pointer into the copy, so an entry must outlive the callback that is running on
// it.
struct AnimNode {
    lv_anim_t a;
    uint32_t last_tick;
    // Set when the entry is finished or deleted during a timer run; the loop and the lookups skip
    // it until the run's end frees it.
    bool deleted;
    bool fresh;  // started during the current timer run: its first step comes at the next run
    AnimNode* next;
};

AnimNode* anim_head;
// True while anim_timer_cb walks the list. Entries are then only marked, since freeing one would
// pull it from under the loop or a callback.
bool anim_running;
bool anim_list_dirty;

// Stores the new value before calling out, so a callback can read it from current_value. A custom
// callback takes precedence over exec_cb, and a null path falls back to linear.
void anim_apply(lv_anim_t* a) {
    int32_t v = a->path_cb != nullptr ? a->path_cb(a) : lv_anim_path_linear(a);
    a->current_value = v;
    if (a->custom_exec_cb != nullptr) {
        a->custom_exec_cb(a, v);
    } else if (a->exec_cb != nullptr) {
        a->exec_cb(a->var, v);
    }
}

void anim_free_node(AnimNode* node) {
    for (AnimNode** p = &anim_head; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            lv_free(node);
            return;
        }
    }
}

void anim_mark_deleted(AnimNode* node) {
    if (anim_running) {
        node->deleted = true;
        anim_list_dirty = true;
    } else {
        anim_free_node(node);
    }
}

// One way of the animation is done: turn back, repeat or finish.
void anim_way_done(AnimNode* node) {
    lv_anim_t* a = &node->a;
    if (a->playback_duration > 0 && !a->playback_now) {
        a->playback_now = 1;
        // Playback is a normal way with swapped ends, so the path runs from the old end value. The
        // swap is undone before the next repeat.
        std::swap(a->start_value, a->end_value);
        a->duration = static_cast<int32_t>(a->playback_duration);
        a->act_time = -static_cast<int32_t>(a->playback_delay);
        return;
    }
    if (a->repeat_cnt > 1 || a->repeat_cnt == LV_ANIM_REPEAT_INFINITE) {
        if (a->repeat_cnt != LV_ANIM_REPEAT_INFINITE) a->repeat_cnt--;
        if (a->playback_now) {
            a->playback_now = 0;
            std::swap(a->start_value, a->end_value);
        }
        a->duration = static_cast<int32_t>(a->forward_duration);
        a->act_time = -static_cast<int32_t>(a->repeat_delay);
        return;
    }
    // Marked before the callback, so completed_cb can start an animation on the same variable
    // without lv_anim_delete matching this finished one.
    node->deleted = true;
    anim_list_dirty = true;
    if (a->completed_cb != nullptr) a->completed_cb(a);
}

void anim_timer_cb(lv_timer_t*) {
    anim_running = true;
    for (AnimNode* node = anim_head; node != nullptr; node = node->next) {
        if (node->deleted) continue;
        if (node->fresh) {
            // last_tick keeps the start time, so the next run also counts the time passed until
            // then.
            node->fresh = false;
            continue;
        }
        uint32_t now = lv_tick_get();
        // Unsigned subtraction stays right when the tick counter wraps.
        uint32_t elapsed = now - node->last_tick;
        node->last_tick = now;
        lv_anim_t* a = &node->a;
        a->act_time += static_cast<int32_t>(elapsed);
        // Negative time is a delay still running: nothing is applied, yet last_tick has moved on,
        // so the delay counts down.
        if (a->act_time < 0) continue;
        if (!a->start_cb_called) {
            // Reset only in lv_anim_start, so start_cb comes once, after the first delay, and not
            // again for playback or repeats.
            a->start_cb_called = 1;
            if (a->start_cb != nullptr) a->start_cb(a);
            // The callback may have deleted this very animation; its memory is still valid because
            // freeing waits for the end of the run.
            if (node->deleted) continue;
        }
        // Clamping makes the last step land on the end of the path, however late the timer runs.
        if (a->act_time > a->duration) a->act_time = a->duration;
        anim_apply(a);
        if (node->deleted) continue;
        if (a->act_time >= a->duration) anim_way_done(node);
    }
    anim_running = false;
    if (anim_list_dirty) {
        anim_list_dirty = false;
        gfx::list_free_deleted(&anim_head);
    }
    // With nothing left to animate the timer sleeps until lv_anim_start resumes it.
    if (anim_head == nullptr) lv_timer_pause(g.anim_timer);
}

}  // namespace

namespace gfx {

void anim_core_init() {
    anim_head = nullptr;
    anim_running = false;
    anim_list_dirty = false;
    g.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    lv_timer_pause(g.anim_timer);
}

// Frees every entry without calling completed_cb.
void anim_core_deinit() {
    while (anim_head != nullptr) {
        AnimNode* next = anim_head->next;
        lv_free(anim_head);
        anim_head = next;
    }
}

}  // namespace gfx

// Call it before the setters, as it wipes the whole descriptor. The defaults are one linear run
// from 0 to 100 in 500 ms.
void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
}

void lv_anim_set_var(lv_anim_t* a, void* var) { a->var = var; }
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) { a->exec_cb = exec_cb; }
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) { a->custom_exec_cb = exec_cb; }
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    a->current_value = start;
    a->end_value = end;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) { a->duration = static_cast<int32_t>(duration); }
// A delay is stored as negative elapsed time: 300 gives act_time -300, and the first value follows
// once it reaches 0.
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) { a->act_time = -static_cast<int32_t>(delay); }
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) { a->playback_duration = duration; }
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) { a->playback_delay = delay; }
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t count) { a->repeat_cnt = count; }
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) { a->repeat_delay = delay; }
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) { a->start_cb = start_cb; }
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) { a->completed_cb = completed_cb; }
void lv_anim_set_early_apply(lv_anim_t* a, bool en) { a->early_apply = en ? 1 : 0; }
void lv_anim_set_user_data(lv_anim_t* a, void* user_data) { a->user_data = user_data; }
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) { a->path_cb = path_cb; }
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->bezier3 = lv_anim_bezier3_para_t{x1, y1, x2, y2};
}
// The delay still to run, so on a started animation it shrinks: 100 ms into a delay of 300 it
// gives 200.
uint32_t lv_anim_get_delay(const lv_anim_t* a) { return a->act_time < 0 ? static_cast<uint32_t>(-a->act_time) : 0; }
void* lv_anim_get_user_data(const lv_anim_t* a) { return a->user_data; }

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // One animation per variable and exec_cb: the new one replaces the old. Without an exec_cb
    // this is skipped, because a null callback would match every animation of the variable.
    if (a->exec_cb != nullptr) lv_anim_delete(a->var, a->exec_cb);
    // lv_malloc zero-fills, which leaves deleted false and next null.
    auto* node = static_cast<AnimNode*>(lv_malloc(sizeof(AnimNode)));
    node->a = *a;
    node->a.forward_duration = static_cast<uint32_t>(a->duration);
    node->a.playback_now = 0;
    node->a.start_cb_called = 0;
    node->last_tick = lv_tick_get();
    node->fresh = anim_running;
    AnimNode** tail = &anim_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    if (node->a.early_apply) {
        lv_anim_t* na = &node->a;
        int32_t saved = na->act_time;
        // Shows the start value at once, even during a delay; the saved time is then put back so
        // the delay still runs in full.
        na->act_time = 0;
        anim_apply(na);
        na->act_time = saved;
    }
    lv_timer_resume(g.anim_timer);
    // Points into the list entry, so it is valid only until the animation ends or is deleted.
    return &node->a;
}

// A null exec_cb matches all animations of the variable. completed_cb is not called for deleted
// ones.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool any = false;
    AnimNode* node = anim_head;
    while (node != nullptr) {
        // Read first, because outside a timer run the entry is freed at once.
        AnimNode* next = node->next;
        if (!node->deleted && node->a.var == var && (exec_cb == nullptr || node->a.exec_cb == exec_cb)) {
            anim_mark_deleted(node);
            any = true;
        }
        node = next;
    }
    return any;
}

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (AnimNode* node = anim_head; node != nullptr; node = node->next) {
        if (!node->deleted && node->a.var == var && (exec_cb == nullptr || node->a.exec_cb == exec_cb)) {
            return &node->a;
        }
    }
    return nullptr;
}

// Includes animations still waiting out their delay.
uint32_t lv_anim_count_running(void) {
    uint32_t n = 0;
    for (AnimNode* node = anim_head; node != nullptr; node = node->next) {
        if (!node->deleted) n++;
    }
    return n;
}

// ---- paths ----

namespace {

// Progress of the current way on the 1024 scale.
int32_t anim_progress(const lv_anim_t* a) {
    // Avoids dividing by zero; an animation without duration jumps straight to its end value.
    if (a->duration <= 0) return LV_BEZIER_VAL_MAX;
    // For example, 125 ms of 500 gives 125 * 1024 / 500 = 256.
    int64_t t = static_cast<int64_t>(a->act_time) * LV_BEZIER_VAL_MAX / a->duration;
    return static_cast<int32_t>(t < 0 ? 0 : (t > LV_BEZIER_VAL_MAX ? LV_BEZIER_VAL_MAX : t));
}

int32_t anim_value_at(const lv_anim_t* a, int32_t step) {
    int64_t diff = static_cast<int64_t>(a->end_value) - a->start_value;
    // Adding half the scale rounds to the nearest value: from 0 to 200 at step 256 gives (51200 +
    // 512) >> 10 = 50. The 64-bit product keeps wide ranges from overflowing.
    int64_t v = (diff * step + (LV_BEZIER_VAL_MAX / 2)) >> LV_BEZIER_VAL_SHIFT;
    return static_cast<int32_t>(a->start_value + v);
}

// One coordinate of a cubic Bezier whose end points are 0 and 1: the first term vanishes and the
// last is plain s cubed.
float bezier_axis(float s, float p1, float p2) {
    float u = 1.0f - s;
    return 3.0f * u * u * s * p1 + 3.0f * u * s * s * p2 + s * s * s;
}

}  // namespace

// Finds the curve parameter whose x equals t, then returns y there, all on the 1024 scale. y1 and
// y2 may lie outside 0..1024, so the result can overshoot.
int32_t lv_cubic_bezier(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if (t <= 0) return 0;
    if (t >= LV_BEZIER_VAL_MAX) return LV_BEZIER_VAL_MAX;
    const float scale = static_cast<float>(LV_BEZIER_VAL_MAX);
    float x = static_cast<float>(t) / scale;
    float px1 = static_cast<float>(x1) / scale, px2 = static_cast<float>(x2) / scale;
    // x(s) rises monotonically for control points inside 0..1: bisection finds the curve parameter.
    float lo = 0.0f, hi = 1.0f, s = x;
    for (int i = 0; i < 32; i++) {
        s = (lo + hi) * 0.5f;
        if (bezier_axis(s, px1, px2) < x) {
            lo = s;
        } else {
            hi = s;
        }
    }
    float y = bezier_axis(s, static_cast<float>(y1) / scale, static_cast<float>(y2) / scale);
    float v = y * scale;
    // The cast truncates toward zero, so negative values need -0.5 to round to the nearest.
    return static_cast<int32_t>(v >= 0 ? v + 0.5f : v - 0.5f);
}

int32_t lv_anim_path_linear(const lv_anim_t* a) { return anim_value_at(a, anim_progress(a)); }

// The usual easing curves as cubic Beziers (control points of the common CSS definitions).
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    // 430 / 1024 is about 0.42, and the 594 used below about 0.58.
    return anim_value_at(a, lv_cubic_bezier(anim_progress(a), 430, 0, 1024, 1024));
}

int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    return anim_value_at(a, lv_cubic_bezier(anim_progress(a), 0, 0, 594, 1024));
}

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    return anim_value_at(a, lv_cubic_bezier(anim_progress(a), 430, 0, 594, 1024));
}

int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
    const lv_anim_bezier3_para_t& p = a->bezier3;
    return anim_value_at(a, lv_cubic_bezier(anim_progress(a), p.x1, p.y1, p.x2, p.y2));
}
