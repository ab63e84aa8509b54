/*
 * Runs an event loop that keeps a list of on-screen elements by id and changes it for clients in
 * other threads. A client's call becomes a queued request with its own copies, and the caller
 * sleeps on a one-shot flag until the loop has answered. An update finds or creates the widget of
 * each id, draws it under the GUI lock and arms a timer on the same loop, which later removes it.
 * Requests, expiries and teardown run on the application's thread, so the list has no lock of its
 * own. After the loop stops, teardown answers false until the record can be destroyed.
 */
#include "canvas_app.h"

#include <stdlib.h>
#include <string.h>

#include "anim_player.h"
#include "canvas.h"
#include "display_mirror.h"
#include "image.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_rtc.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "label.h"
#include "loader.h"

#define TAG "Canvas"

// Further requests wait in canvas_request, which puts without a time limit, until the loop or
// canvas_drain_queue makes room.
#define CANVAS_APP_QUEUE_SIZE 8U
// The pause between two attempts to destroy the record, which gives a caller that was just
// answered time to leave.
#define CANVAS_APP_FREE_RETRY_MS 1U
#define CANVAS_APP_ANSWER_BIT 1U
/* The longest interval an element's timer is armed for: a wait of KeloWaitForever (2^32 - 1) would
 * never end, so a longer lifetime is armed again piece by piece until it has passed. */
#define CANVAS_APP_TIMER_MAX_INTERVAL_MS 0x7FFFFFFFU

typedef enum {
    CanvasAppEventUpdate = 0,
    CanvasAppEventClear = 1,
} CanvasAppEventType;

// One request as it lies in the queue, copied by value. lock, result and priority belong to the
// waiting caller and hold good only until the flag is set; app_id and elements are heap copies
// that canvas_answer frees.
typedef struct {
    CanvasAppEventType type;
    KeloEventFlag* lock;           /* the caller's one-shot flag: bit 0 once answered */
    bool* result;                  /* the caller's */
    char* app_id;                  /* heap copy or NULL */
    const uint32_t* priority;      /* the caller's; Update only */
    CanvasElementsArray* elements; /* deep copy; Update only */
} CanvasAppQueueEvent;

// What an expiring timer needs to find its element again. It carries an id instead of an index or
// an entry pointer, because canvas_widgets_remove_at moves entries and canvas_widgets_add may
// reallocate them. The id is a separate copy, freed in canvas_widget_free.
typedef struct {
    CanvasApp* canvas;
    char* id;
} CanvasTimeoutContext;

// One element on a display. The view pointers share their storage, so a test of view answers for
// whichever type is in use. The type is set at creation and stays the same for the widget's life.
typedef struct {
    KeloEventLoopTimer* timeout_timer; /* NULL: no lifetime */
    CanvasTimeoutContext* timeout_context;
    uint64_t lifetime_left_ms; /* of the lifetime after the interval the timer is armed for */
    CanvasElementType type;
    GuiDisplayId display;
    union {
        Image* image;
        AnimPlayer* anim_player;
        Label* label;
        Countdown* countdown;
        void* view; /* NULL until created */
    };
} CanvasWidget;

typedef struct {
    char* id; /* the dictionary's copy */
    CanvasWidget* widget;
} CanvasWidgetsEntry;

/* Few elements at a time: a list searched by id. */
typedef struct {
    CanvasWidgetsEntry* entries;
    size_t count;
    size_t capacity;
} CanvasWidgets;

struct CanvasApp {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    Gui* gui;
    CanvasWidgets widgets;
    DisplayMirror* display_mirror;
    Loader* loader;
    char* app_id; /* the owner; NULL before the first update */
    uint32_t priority;
};

/* ---- the id dictionary ---- */

#define CANVAS_WIDGETS_NONE SIZE_MAX

// Ids are compared by content. The index holds only until the next removal, which may move the
// last entry into another slot.
static size_t canvas_widgets_find(const CanvasWidgets* widgets, const char* id) {
    for(size_t i = 0; i < widgets->count; i++) {
        if(strcmp(widgets->entries[i].id, id) == 0) return i;
    }
    return CANVAS_WIDGETS_NONE;
}

// Takes over the widget and copies the id. It does not look for duplicates: canvas_element_update
// calls it only when canvas_widgets_find has found none. The capacity goes 4, 8, 16 and so on, so
// the fifth entry makes the array grow to eight.
static void canvas_widgets_add(CanvasWidgets* widgets, const char* id, CanvasWidget* widget) {
    if(widgets->count == widgets->capacity) {
        size_t capacity = widgets->capacity ? widgets->capacity * 2U : 4U;
        widgets->entries = realloc(widgets->entries, capacity * sizeof(CanvasWidgetsEntry));
        kelo_check(widgets->entries);
        widgets->capacity = capacity;
    }
    widgets->entries[widgets->count++] = (CanvasWidgetsEntry){.id = strdup(id), .widget = widget};
}

// Frees the id but not the widget, which the callers free beforehand. The last entry fills the
// gap: removing index 1 of four puts the entry from index 3 there and leaves three, so the order
// is not kept.
static void canvas_widgets_remove_at(CanvasWidgets* widgets, size_t index) {
    free(widgets->entries[index].id);
    widgets->entries[index] = widgets->entries[--widgets->count];
}

/* ---- widgets ---- */

static Widget* canvas_widget_base(const CanvasWidget* widget) {
    switch(widget->type) {
    case CanvasElementTypeImage:
        return image_get_base(widget->image);
    case CanvasElementTypeAnimPlayer:
        return anim_player_get_base(widget->anim_player);
    case CanvasElementTypeText:
        return label_get_base(widget->label);
    case CanvasElementTypeCountdown:
        return countdown_get_base(widget->countdown);
    case CanvasElementTypeMax:
        break;
    }
    kelo_crash("Canvas: unknown element type");
}

/* Under the GUI lock. */
static void canvas_widget_view_free(CanvasWidget* widget) {
    // A widget without a view, or one whose view was already freed, passes through unharmed.
    if(!widget->view) return;
    switch(widget->type) {
    case CanvasElementTypeImage:
        image_free(widget->image);
        break;
    case CanvasElementTypeAnimPlayer:
        anim_player_free(widget->anim_player);
        break;
    case CanvasElementTypeText:
        label_free(widget->label);
        break;
    case CanvasElementTypeCountdown:
        countdown_free(widget->countdown);
        break;
    case CanvasElementTypeMax:
        kelo_crash("Canvas: unknown element type");
    }
    // Lets canvas_widget_draw create a fresh view when the widget itself lives on, as in a move to
    // the other display.
    widget->view = NULL;
}

/* Its timer, its context and its view; under the GUI lock. */
static void canvas_widget_free(CanvasWidget* widget) {
    // The timer goes before the context, because its callback is given that context.
    if(widget->timeout_timer) kelo_event_loop_timer_free(widget->timeout_timer);
    if(widget->timeout_context) {
        free(widget->timeout_context->id);
        free(widget->timeout_context);
    }
    canvas_widget_view_free(widget);
    free(widget);
}

/* Every widget and the dictionary's ids; under the GUI lock. */
static void canvas_widgets_clear(CanvasApp* app) {
    for(size_t i = 0; i < app->widgets.count; i++) {
        canvas_widget_free(app->widgets.entries[i].widget);
        free(app->widgets.entries[i].id);
    }
    // The storage and its capacity stay for the next elements; canvas_app_free releases them.
    app->widgets.count = 0;
}

/* The back display shows the front's mirror exactly when none of its own elements is there. */
static void canvas_update_mirror(CanvasApp* app) {
    // Takes the GUI lock itself, so the callers drop theirs first. It has to follow a change of
    // the list, since an element that came, moved or expired may change the answer.
    bool back_used = false;
    for(size_t i = 0; i < app->widgets.count; i++) {
        if(app->widgets.entries[i].widget->display == GuiDisplayIdBack) back_used = true;
    }
    gui_lock(app->gui);
    widget_set_visible(display_mirror_get_base(app->display_mirror), !back_used);
    gui_unlock(app->gui);
}

static void canvas_set_priority(CanvasApp* app, uint32_t priority) {
    app->priority = priority;
    loader_set_priority(app->loader, priority);
}

/* ---- placement ---- */

typedef struct {
    const char* font_path;
    int8_t bottom;
    int8_t ver_center;
    int8_t top;
} CanvasTextCorrection;

/* The fonts' ink sits at different heights in their boxes; this puts it where a client expects. */
// clang-format off
static const CanvasTextCorrection canvas_text_corrections[] = {
    {CANVAS_FONT_REGULAR_5,   0, -1, -2},
    {CANVAS_FONT_REGULAR_7,   0, -1, -2},
    {CANVAS_FONT_CONDENSED_7, 0, -1, -2},
    {CANVAS_FONT_BOLD_10,     2,  0, -2},
};
// clang-format on

static const CanvasTextCorrection* canvas_text_correction_find(const char* font_path) {
    // Compares the path's text and not its address, since the element carries a heap copy of it.
    for(size_t i = 0; i < sizeof(canvas_text_corrections) / sizeof(canvas_text_corrections[0]); i++) {
        if(strcmp(canvas_text_corrections[i].font_path, font_path) == 0) return &canvas_text_corrections[i];
    }
    return NULL;
}

/* (x, y) is where the element's alignment point lies on the display; the library wants the offset
 * from the parent's own point of that alignment. */
static void canvas_widget_place(Widget* base, Widget* parent, const CanvasElement* element) {
    // An axis with neither the centre bit nor the right or bottom one counts from 0. On a parent
    // 100 wide and 16 high, a text at (60, 16) with the HorCenter and Bottom bits has its anchor
    // at (50, 16), which gives the offset (10, 0); in CANVAS_FONT_BOLD_10 the correction of 2
    // makes it (10, 2).
    const uint32_t bits = widget_align_to_bitmask(element->align);
    const int32_t width = widget_get_width(parent);
    const int32_t height = widget_get_height(parent);
    const int32_t anchor_x = (bits & AlignBitmaskHorCenter) ? width / 2 : (bits & AlignBitmaskRight) ? width : 0;
    const int32_t anchor_y = (bits & AlignBitmaskVerCenter) ? height / 2 : (bits & AlignBitmaskBottom) ? height : 0;
    int32_t correction = 0;
    if(element->type == CanvasElementTypeText) {
        const CanvasTextCorrection* row = canvas_text_correction_find(element->text.font_path);
        correction = (bits & AlignBitmaskBottom)      ? row->bottom
                     : (bits & AlignBitmaskVerCenter) ? row->ver_center
                                                      : row->top;
    }
    widget_set_align(base, element->align);
    widget_set_pos(base, element->x - anchor_x, element->y - anchor_y + correction);
}

/* ---- one element ---- */

static void canvas_timeout_callback(void* context);

/* Arms the timer for the next piece of the lifetime. */
static void canvas_widget_arm(CanvasWidget* widget, uint64_t lifetime_ms) {
    // Splits a long lifetime into what the timer takes now and what is left. Thirty days are
    // 2592000000 ms: the timer gets 2147483647 and lifetime_left_ms the other 444516353. A
    // lifetime that fits leaves 0, which tells canvas_timeout_callback that the element is due.
    const uint32_t interval =
        lifetime_ms > CANVAS_APP_TIMER_MAX_INTERVAL_MS ? CANVAS_APP_TIMER_MAX_INTERVAL_MS : (uint32_t)lifetime_ms;
    widget->lifetime_left_ms = lifetime_ms - interval;
    kelo_event_loop_timer_start(widget->timeout_timer, interval);
}

/* Broken contracts of an element crash: the drawing endpoints never produce them. */
static void canvas_element_check(const CanvasElement* element) {
    kelo_check(element->id);
    // The type also indexes canvas_element_type_names, so it has to be in range before anything
    // else uses it.
    kelo_check(element->type < CanvasElementTypeMax);
    kelo_check(element->display < GuiDisplayIdMax);
    kelo_check(element->align <= AlignCenter);
    // At most one kind of lifetime may be given: a timeout of 30 with a display_until of 0 passes,
    // a timeout of 30 with a date crashes.
    kelo_check(element->timeout == 0 || element->display_until < 1);
    switch(element->type) {
    case CanvasElementTypeImage:
        kelo_check(element->image.file_path);
        break;
    case CanvasElementTypeAnimPlayer:
        kelo_check(element->anim_player.file_path && element->anim_player.section);
        break;
    case CanvasElementTypeText:
        kelo_check(element->text.text_str && element->text.font_path);
        // canvas_widget_place uses the font's row without a test for NULL and relies on this
        // check.
        if(!canvas_text_correction_find(element->text.font_path)) kelo_crash("Canvas: unknown text font");
        break;
    case CanvasElementTypeCountdown:
        kelo_check(element->countdown.direction < CountdownDirectionMAX);
        kelo_check(element->countdown.hours < CountdownShowHourMAX);
        break;
    case CanvasElementTypeMax:
        break;
    }
}

/* Under the GUI lock: creates the view when needed and gives it the element's content. */
static void canvas_widget_draw(CanvasWidget* widget, Widget* parent, const CanvasElement* element) {
    // The widget has either no view or one of the element's type, as canvas_element_update refuses
    // a change of type. A file that does not load is only logged: the element keeps its place in
    // the list and its update still counts as applied.
    switch(element->type) {
    case CanvasElementTypeImage:
        if(!widget->image) widget->image = image_alloc(parent);
        /* Clients upload a new file under the same name: read it again every time. */
        if(!image_set_source_no_cache(widget->image, element->image.file_path)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Element '%s': image %s not loaded", element->id,
                                  element->image.file_path);
        }
        break;
    case CanvasElementTypeAnimPlayer:
        if(!widget->anim_player) widget->anim_player = anim_player_alloc(parent);
        // The section is looked for in the loaded file, so it is chosen only after the source was
        // accepted.
        if(anim_player_set_source(widget->anim_player, element->anim_player.file_path)) {
            anim_player_set_section(widget->anim_player, element->anim_player.flags, element->anim_player.section);
        } else {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Element '%s': animation %s not loaded", element->id,
                                  element->anim_player.file_path);
        }
        break;
    case CanvasElementTypeText: {
        if(!widget->label) widget->label = label_alloc(parent);
        Label* label = widget->label;
        Widget* base = label_get_base(label);
        label_set_text(label, element->text.text_str);
        label_set_font(label, element->text.font_path);
        label_set_text_color(label, element->text.color);
        // The label is reused from one update to the next. Both branches therefore set the width,
        // and both branches below set the long-content mode; otherwise a fixed width or the
        // scrolling of an earlier update would remain.
        if(element->text.width) {
            widget_set_width(base, (int32_t)element->text.width);
        } else {
            widget_set_width_content(base);
        }
        if(element->text.scroll_rate_cpm) {
            // The duration is worked out on the label itself, once its text, font and width are in
            // place.
            label_set_long_content_mode(label, LabelLongContentModeScrollCircular,
                                        label_calculate_scroll_duration(label, element->text.scroll_rate_cpm));
        } else {
            label_set_long_content_mode(label, LabelLongContentModeClip, 0);
        }
        break;
    }
    case CanvasElementTypeCountdown:
        if(!widget->countdown) widget->countdown = countdown_alloc(parent);
        countdown_set_text_color(widget->countdown, element->countdown.color);
        countdown_begin(widget->countdown, (time_t)element->countdown.timestamp, element->countdown.direction,
                        element->countdown.hours);
        break;
    case CanvasElementTypeMax:
        kelo_crash("Canvas: unknown element type");
    }
    // Done on each update, so a new x, y or alignment takes effect without re-creating the view.
    canvas_widget_place(canvas_widget_base(widget), parent, element);
}

static const char* const canvas_element_type_names[CanvasElementTypeMax] = {
    [CanvasElementTypeImage] = "an image",
    [CanvasElementTypeAnimPlayer] = "an animation",
    [CanvasElementTypeText] = "a text",
    [CanvasElementTypeCountdown] = "a countdown",
};

// Adds, changes or removes the element of one id. True also covers an element whose time had
// already passed; false means that the id belongs to a widget of another type, which is then left
// as it was. An id repeated within one request updates the widget that the earlier entry made.
static bool canvas_element_update(CanvasApp* app, const CanvasElement* element) {
    canvas_element_check(element);
    const size_t index = canvas_widgets_find(&app->widgets, element->id);
    CanvasWidget* widget = index == CANVAS_WIDGETS_NONE ? NULL : app->widgets.entries[index].widget;
    if(widget && widget->type != element->type) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Element '%s' is %s, not %s", element->id,
                              canvas_element_type_names[widget->type], canvas_element_type_names[element->type]);
        return false;
    }

    /* Seconds as 64 bits: a date years ahead is far beyond 2^32 milliseconds, and beyond 2^31 s. */
    bool has_lifetime = true;
    uint64_t lifetime_s = 0;
    // A timeout counts from now, while display_until is turned into the seconds left. With the
    // clock at 1000, a display_until of 1090 gives 90 s, later armed as 90000 ms; 1000 or 900
    // gives 0.
    if(element->timeout) {
        lifetime_s = element->timeout;
    } else if(element->display_until >= 1) {
        const int64_t now = (int64_t)kelo_hal_rtc_get_timestamp();
        lifetime_s = element->display_until > now ? (uint64_t)(element->display_until - now) : 0U;
    } else {
        // Kept apart from a lifetime of 0 seconds, which means the opposite: already expired
        // instead of staying.
        has_lifetime = false;
    }

    if(has_lifetime && lifetime_s == 0) {
        /* Its time has passed: nothing is drawn, and an element of that id goes. */
        if(widget) {
            gui_lock(app->gui);
            canvas_widget_free(widget);
            gui_unlock(app->gui);
            canvas_widgets_remove_at(&app->widgets, index);
        }
        // If this emptied the list, canvas_handle_update stops the loop after the request's last
        // element.
        return true;
    }

    const bool is_new = widget == NULL;
    if(is_new) {
        // Zeroed memory makes the view, the timer and the context start as NULL, which the
        // creation steps below test for.
        widget = calloc(1, sizeof(CanvasWidget));
        kelo_check(widget);
        widget->type = element->type;
        widget->display = element->display;
    }

    gui_lock(app->gui);
    /* A view stays a child of the display it was made on: a move re-creates it on the new one. */
    if(widget->display != element->display) canvas_widget_view_free(widget);
    widget->display = element->display;
    Widget* parent = gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), element->display);
    canvas_widget_draw(widget, parent, element);
    gui_unlock(app->gui);

    if(has_lifetime) {
        // The context and the timer are made when first needed and then reused; a later timed
        // update arms the same timer, and the new lifetime replaces what was left of the old one.
        if(!widget->timeout_context) {
            widget->timeout_context = malloc(sizeof(CanvasTimeoutContext));
            kelo_check(widget->timeout_context);
            widget->timeout_context->canvas = app;
            // The request's own id is freed in canvas_answer, long before the timer fires.
            widget->timeout_context->id = strdup(element->id);
        }
        if(!widget->timeout_timer) {
            widget->timeout_timer = kelo_event_loop_timer_alloc(app->event_loop, canvas_timeout_callback,
                                                                KeloEventLoopTimerTypeOnce, widget->timeout_context);
        }
        // Stops at the largest value instead of wrapping round to a short lifetime: more than
        // 18446744073709551 seconds are armed as UINT64_MAX milliseconds.
        const uint64_t lifetime_ms = lifetime_s > UINT64_MAX / 1000U ? UINT64_MAX : lifetime_s * 1000U;
        canvas_widget_arm(widget, lifetime_ms);
    } else if(widget->timeout_timer) {
        /* It stays until it is replaced or cleared. */
        kelo_event_loop_timer_free(widget->timeout_timer);
        // NULL makes a later timed update allocate a timer again; the context is kept for it.
        widget->timeout_timer = NULL;
    }

    // Listed only now, with its view and timer ready. The timer cannot miss its entry, because its
    // callback runs on this loop, which is busy with the request until this returns.
    if(is_new) canvas_widgets_add(&app->widgets, element->id, widget);
    return true;
}

static void canvas_timeout_callback(void* context) {
    CanvasTimeoutContext* timeout = context;
    CanvasApp* app = timeout->canvas;
    const size_t index = canvas_widgets_find(&app->widgets, timeout->id);
    // canvas_widget_free takes the timer along with the widget, so an expiry without an entry
    // would mean a broken list.
    kelo_check(index != CANVAS_WIDGETS_NONE);
    CanvasWidget* widget = app->widgets.entries[index].widget;
    // Only a piece of the lifetime has passed. In the case of thirty days, the first firing arms
    // the remaining 444516353 ms and the second removes the element.
    if(widget->lifetime_left_ms > 0) {
        canvas_widget_arm(widget, widget->lifetime_left_ms);
        return;
    }

    // Freed and cleared here so that canvas_widget_free does not free it again. That call also
    // frees the context behind timeout, so the later steps use app and index instead.
    kelo_event_loop_timer_free(widget->timeout_timer);
    widget->timeout_timer = NULL;
    gui_lock(app->gui);
    canvas_widget_free(widget);
    gui_unlock(app->gui);
    canvas_widgets_remove_at(&app->widgets, index);
    canvas_update_mirror(app);
    // With nothing left to show, the loop ends and canvas_app goes on to the teardown.
    if(app->widgets.count == 0) kelo_event_loop_stop(app->event_loop);
}

/* ---- requests ---- */

static bool canvas_handle_update(CanvasApp* app, const CanvasAppQueueEvent* event) {
    kelo_check(event->app_id && event->priority && event->elements);
    if(app->app_id && strcmp(app->app_id, event->app_id) != 0) {
        /* A new owner starts on an empty canvas. */
        gui_lock(app->gui);
        canvas_widgets_clear(app);
        gui_unlock(app->gui);
        free(app->app_id);
        app->app_id = NULL;
    }
    if(!app->app_id) app->app_id = strdup(event->app_id);
    // Set before the elements are drawn, and kept even when one of them fails.
    canvas_set_priority(app, *event->priority);

    bool applied = true;
    // Nothing is rolled back. With three elements and a type clash in the second, the first stays
    // on display, the third is not tried and the answer is false.
    for(size_t i = 0; i < canvas_elements_array_size(event->elements); i++) {
        if(!canvas_element_update(app, canvas_elements_array_get(event->elements, i))) {
            applied = false;
            break;
        }
    }
    canvas_update_mirror(app);
    // An empty list can come from elements that had all expired, or from a new owner with an empty
    // array. An empty array from the present owner leaves its elements alone, and the loop runs
    // on.
    if(app->widgets.count == 0) kelo_event_loop_stop(app->event_loop);
    return applied;
}

static bool canvas_handle_clear(CanvasApp* app, const CanvasAppQueueEvent* event) {
    if(event->app_id && app->app_id && strcmp(event->app_id, app->app_id) != 0) return false;
    gui_lock(app->gui);
    canvas_widgets_clear(app);
    gui_unlock(app->gui);
    canvas_update_mirror(app);
    // Back to the priority that canvas_app_alloc started with.
    canvas_set_priority(app, 0);
    // The stop does not cut this request short: canvas_queue_callback still sends its answer once
    // this returns.
    kelo_event_loop_stop(app->event_loop);
    return true;
}

// Ends a request: the result is written before the flag, so the woken caller reads a finished
// value, and then the heap copies are freed. It must run exactly once for each request taken from
// the queue; without it the caller would wait forever, and a second run would free the copies
// twice.
static void canvas_answer(CanvasAppQueueEvent* event, bool result) {
    char* app_id = event->app_id;
    CanvasElementsArray* elements = event->elements;
    *event->result = result;
    /* The caller's flag, result and priority may be gone from here on. */
    kelo_event_flag_set(event->lock, CANVAS_APP_ANSWER_BIT);
    free(app_id);
    if(elements) {
        canvas_elements_array_clear(elements);
        free(elements);
    }
}

static void canvas_queue_callback(KeloEventLoopObject* object, void* context) {
    CanvasApp* app = context;
    CanvasAppQueueEvent event;
    // A wait of 0 keeps the loop from blocking should the queue turn out to be empty.
    if(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) != KeloStatusOk) return;
    bool result = false;
    switch(event.type) {
    case CanvasAppEventUpdate:
        result = canvas_handle_update(app, &event);
        break;
    case CanvasAppEventClear:
        result = canvas_handle_clear(app, &event);
        break;
    default:
        // An unknown type still reaches the answer below, with false, so its caller is not left
        // waiting.
        kelo_log_print_format(KeloLogLevelError, TAG, "Unknown request %d", (int)event.type);
        break;
    }
    canvas_answer(&event, result);
}

/* Answers false to every request still queued: the loop no longer runs. */
static void canvas_drain_queue(CanvasApp* app) {
    // Emptying the queue also makes room for callers still blocked in the put of canvas_request; a
    // later pass takes what arrives after this one.
    CanvasAppQueueEvent event;
    while(kelo_message_queue_get(app->event_queue, &event, 0) == KeloStatusOk) canvas_answer(&event, false);
}

// Turns a call into a queued request and blocks until it is answered, which keeps the result and
// priority on the callers' stacks valid. It must not run on the canvas's own thread, which would
// wait for itself, nor with the GUI lock held, which the handlers need.
static bool canvas_request(CanvasApp* app, CanvasAppEventType type, const char* app_id, const uint32_t* priority,
                           const CanvasElementsArray* elements) {
    bool result = false;
    CanvasAppQueueEvent event = {
        .type = type,
        .lock = kelo_event_flag_alloc(),
        .result = &result,
        .app_id = app_id ? strdup(app_id) : NULL,
        .priority = priority,
        .elements = NULL,
    };
    if(elements) {
        event.elements = malloc(sizeof(CanvasElementsArray));
        kelo_check(event.elements);
        // canvas_elements_array_copy first clears its destination, so the fresh memory needs valid
        // zero fields before it.
        canvas_elements_array_init(event.elements);
        canvas_elements_array_copy(event.elements, elements);
    }
    kelo_check(kelo_message_queue_put(app->event_queue, &event, KeloWaitForever) == KeloStatusOk);
    const uint32_t flags = kelo_event_flag_wait(event.lock, CANVAS_APP_ANSWER_BIT, KeloFlagWaitAny, KeloWaitForever);
    kelo_check(!(flags & KeloFlagError));
    // The application does not touch the flag after setting it, so the caller can free it here.
    kelo_event_flag_free(event.lock);
    return result;
}

bool canvas_show_elements(CanvasApp* canvas, const char* app_id, uint32_t priority,
                          const CanvasElementsArray* elements) {
    kelo_check(canvas && app_id && elements);
    return canvas_request(canvas, CanvasAppEventUpdate, app_id, &priority, elements);
}

bool canvas_delete_elements(CanvasApp* canvas, const char* app_id) {
    kelo_check(canvas);
    return canvas_request(canvas, CanvasAppEventClear, app_id, NULL, NULL);
}

/* ---- the application ---- */

/* GUI thread, lock held. A short Back ends the canvas; the event still goes on to the layers below. */
static bool canvas_input_callback(const InputEvent* event, void* context) {
    CanvasApp* app = context;
    // Only asks the loop to stop. The teardown takes the GUI lock itself and is left to the
    // application's thread.
    if(event->key == InputKeyBack && event->type == InputTypeShort) kelo_event_loop_stop(app->event_loop);
    return false;
}

static CanvasApp* canvas_app_alloc(void) {
    CanvasApp* app = calloc(1, sizeof(CanvasApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(CANVAS_APP_QUEUE_SIZE, sizeof(CanvasAppQueueEvent));
    app->gui = kelo_record_open(RECORD_GUI);
    app->loader = kelo_record_open(RECORD_LOADER);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, canvas_input_callback, app);
    app->display_mirror = display_mirror_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    gui_unlock(app->gui);
    canvas_set_priority(app, 0);

    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            canvas_queue_callback, app);
    return app;
}

static void canvas_app_free(CanvasApp* app) {
    // The elements go while the event loop still exists, because their timers were allocated on
    // it. The input callback is removed before app is freed, since app is its context.
    gui_lock(app->gui);
    canvas_widgets_clear(app);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), canvas_input_callback);
    display_mirror_free(app->display_mirror);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_record_close(RECORD_LOADER);
    free(app->widgets.entries);

    // From here on requests are no longer carried out, only answered false by the drains below.
    kelo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    /* A client inside a call holds the record: answer what it queued until it has left. */
    while(!kelo_record_destroy(RECORD_CANVAS)) {
        canvas_drain_queue(app);
        kelo_delay_ms(CANVAS_APP_FREE_RETRY_MS);
    }
    // With the record gone no new client can find the canvas, so this last pass leaves the queue
    // empty before it is freed.
    canvas_drain_queue(app);

    kelo_message_queue_free(app->event_queue);
    kelo_event_loop_free(app->event_loop);
    free(app->app_id);
    free(app);
}

int32_t canvas_app(void* args) {
    (void)args;
    CanvasApp* app = canvas_app_alloc();
    // Published only after the queue is subscribed and the mirror exists, so a client that opens
    // the record finds a complete canvas.
    kelo_record_create(RECORD_CANVAS, app);
    kelo_event_loop_run(app->event_loop);
    canvas_app_free(app);
    return 0;
}
