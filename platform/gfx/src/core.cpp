// Graphics layer: memory, log, time, the global lock, start-up and timers.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gfx_private.h"

namespace gfx {
// Holds the shared state of the graphics layer and the services that run on it: allocation,
// logging, ticks, the lock and the timers. lv_init must come before locking, and the log, tick and
// delay callbacks may be registered earlier because it carries them over. Timers form a linked
// list that lv_timer_handler walks, and lv_timer_periodic_handler decides when such a walk is due.
// Deleting a timer during a walk only marks it, so the walk can still follow its next pointer.
State g;
}
using gfx::g;

// ---- memory: plain C allocation, which the firmware image routes to its heap ----

static uint32_t alloc_count;
uint32_t lv_mem_get_alloc_count(void) { return alloc_count; }

// Returns zeroed memory, and callers depend on it: new timers and displays do not set all of their
// fields. A size of 0 still yields a real block.
void* lv_malloc(size_t size) {
    if (size == 0) size = 1;
    alloc_count++;
    void* p = malloc(size);
    LV_ASSERT_MALLOC(p);
    memset(p, 0, size);
    return p;
}

void* lv_calloc(size_t count, size_t size) {
    alloc_count++;
    void* p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    LV_ASSERT_MALLOC(p);
    return p;
}

// Unlike lv_malloc, the bytes gained by growing are not cleared.
void* lv_realloc(void* data, size_t new_size) {
    if (new_size == 0) new_size = 1;
    alloc_count++;
    void* p = realloc(data, new_size);
    LV_ASSERT_MALLOC(p);
    return p;
}

void lv_free(void* data) { free(data); }

char* lv_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    alloc_count++;
    char* copy = static_cast<char*>(malloc(n));
    LV_ASSERT_MALLOC(copy);
    memcpy(copy, text, n);
    return copy;
}

// ---- log ----

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { g.log_cb = print_cb; }

void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) {
    if (g.log_cb == nullptr) return;
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char line[192];
    int n = snprintf(line, sizeof(line), "[%s] %s: ", level <= LV_LOG_LEVEL_USER ? names[level] : "?", func);
    if (n < 0) return;
    // snprintf reports the length it wanted, not what fitted. Capping it at 190 of 192 bytes
    // leaves room for the newline and the terminator.
    if (n > static_cast<int>(sizeof(line)) - 2) n = sizeof(line) - 2;
    va_list args;
    va_start(args, format);
    // One byte less than the space left is offered, so the newline still fits after a message that
    // was cut off.
    int m = vsnprintf(line + n, sizeof(line) - n - 1, format, args);
    va_end(args);
    if (m < 0) m = 0;
    size_t end = strlen(line);
    line[end] = '\n';
    line[end + 1] = '\0';
    g.log_cb(level, line);
}

// ---- time ----

void lv_tick_set_cb(lv_tick_get_cb_t cb) { g.tick_cb = cb; }

void lv_delay_set_cb(lv_delay_cb_t cb) { g.delay_cb = cb; }

uint32_t lv_tick_get(void) { return g.tick_cb != nullptr ? g.tick_cb() : 0; }

// Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) {
    return lv_tick_get() - prev_tick;  // wraps correctly
}

void lv_delay_ms(uint32_t ms) {
    if (g.delay_cb != nullptr) {
        g.delay_cb(ms);
        return;
    }
    // Without a delay callback this spins, which relies on a tick callback that keeps counting.
    uint32_t start = lv_tick_get();
    while (lv_tick_elaps(start) < ms) {
    }
}

// ---- start-up and the global lock ----

void lv_init(void) {
    LV_ASSERT_MSG(!g.initialized, "lv_init called twice");
    lv_log_print_g_cb_t log_cb = g.log_cb;
    lv_tick_get_cb_t tick_cb = g.tick_cb;
    lv_delay_cb_t delay_cb = g.delay_cb;
    g = gfx::State{};
    g.log_cb = log_cb;
    g.tick_cb = tick_cb;
    g.delay_cb = delay_cb;
    LV_ASSERT(lv_mutex_init(&g.lock) == LV_RESULT_OK);
    g.initialized = true;
    gfx::anim_core_init();
    gfx::draw_sw_init();
}

void lv_deinit(void) {
    if (!g.initialized) return;
    while (g.display_head != nullptr) lv_display_delete(g.display_head);
    gfx::image_cache_deinit();
    gfx::anim_core_deinit();
    gfx::timer_core_deinit();
    gfx::draw_sw_deinit();
    lv_mutex_delete(&g.lock);
    g.initialized = false;
}

bool lv_is_initialized(void) { return g.initialized; }

void lv_lock(void) {
    LV_ASSERT_MSG(g.initialized, "lv_init first");
    LV_ASSERT(lv_mutex_lock(&g.lock) == LV_RESULT_OK);
}

lv_result_t lv_lock_timeout(uint32_t timeout_ms) {
    LV_ASSERT_MSG(g.initialized, "lv_init first");
    return lv_mutex_lock_timeout(&g.lock, timeout_ms);
}

void lv_unlock(void) { LV_ASSERT(lv_mutex_unlock(&g.lock) == LV_RESULT_OK); }

// ---- timers ----

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_cb, uint32_t period, void* user_data) {
    // The zeroed block leaves next null and both paused and deleted false.
    auto* t = static_cast<lv_timer_t*>(lv_malloc(sizeof(lv_timer_t)));
    t->timer_cb = timer_cb;
    t->user_data = user_data;
    t->period = period;
    t->last_run = lv_tick_get();
    t->repeat_count = -1;
    lv_timer_t** tail = &g.timer_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = t;
    // Makes the periodic handler run at its next call instead of sitting out a delay computed
    // before this timer existed.
    g.timer_run_requested = true;
    return t;
}

static void timer_unlink_free(lv_timer_t* timer) {
    for (lv_timer_t** p = &g.timer_head; *p != nullptr; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            lv_free(timer);
            return;
        }
    }
}

void lv_timer_delete(lv_timer_t* timer) {
    if (timer == nullptr || timer->deleted) return;
    if (g.timer_handler_running) {
        // The handler may be walking the list right now: free it when the run is over.
        timer->deleted = true;
        g.timer_list_dirty = true;
    } else {
        timer_unlink_free(timer);
    }
}

void lv_timer_pause(lv_timer_t* timer) { timer->paused = true; }

void lv_timer_resume(lv_timer_t* timer) {
    timer->paused = false;
    g.timer_run_requested = true;
}

void lv_timer_ready(lv_timer_t* timer) {
    // Backdates the last run so that the elapsed time is period + 1, which counts as due.
    timer->last_run = lv_tick_get() - timer->period - 1;
    g.timer_run_requested = true;
}

void lv_timer_set_period(lv_timer_t* timer, uint32_t period) {
    timer->period = period;
    g.timer_run_requested = true;
}

void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }

void* lv_timer_get_user_data(lv_timer_t* timer) { return timer->user_data; }

namespace gfx {
void timer_core_deinit() {
    while (g.timer_head != nullptr) {
        lv_timer_t* next = g.timer_head->next;
        lv_free(g.timer_head);
        g.timer_head = next;
    }
}
}  // namespace gfx

uint32_t lv_timer_handler(void) {
    GfxLockGuard guard;
    // A nested walk would run callbacks inside callbacks and could free entries the outer walk
    // still holds.
    if (g.timer_handler_running) return 1;  // called from a timer callback
    g.timer_handler_running = true;
    // Cleared before the callbacks run, so a request made by one of them survives for the next
    // call.
    g.timer_run_requested = false;

    // Timers created by a callback join at the tail and are reached in this same walk, but run
    // only if their period has already passed.
    for (lv_timer_t* t = g.timer_head; t != nullptr; t = t->next) {
        if (t->deleted || t->paused) continue;
        if (lv_tick_elaps(t->last_run) < t->period) continue;
        t->last_run = lv_tick_get();
        // Counted down before the callback, which may therefore set a new count and keep the timer
        // alive. A count of 1 runs once more; -1 stays untouched and repeats without end.
        if (t->repeat_count > 0) t->repeat_count--;
        if (t->timer_cb != nullptr) t->timer_cb(t);
        if (t->repeat_count == 0 && !t->deleted) {
            t->deleted = true;
            g.timer_list_dirty = true;
        }
    }

    // Computed in a second walk because callbacks may have added, paused or changed timers. With
    // period 30 and 12 elapsed, 18 remain. If no timer is active, LV_NO_TIMER_READY is returned.
    uint32_t until_next = LV_NO_TIMER_READY;
    for (lv_timer_t* t = g.timer_head; t != nullptr; t = t->next) {
        if (t->deleted || t->paused) continue;
        uint32_t elapsed = lv_tick_elaps(t->last_run);
        uint32_t remaining = elapsed >= t->period ? 0 : t->period - elapsed;
        if (remaining < until_next) until_next = remaining;
    }

    // Only now does no loop hold a pointer into the list, so marked timers can be released.
    if (g.timer_list_dirty) {
        g.timer_list_dirty = false;
        gfx::list_free_deleted(&g.timer_head);
    }
    g.timer_handler_running = false;
    return until_next;
}

void lv_timer_periodic_handler(void) {
    if (g.timer_run_requested || lv_tick_elaps(g.periodic_last) >= g.periodic_delay) {
        g.periodic_delay = lv_timer_handler();
        g.periodic_last = lv_tick_get();
    }
}
