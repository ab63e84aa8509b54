/* The clock application: record, queues, the tick, start-up and exit. */
#include "clock_app.h"

#include <stdlib.h>
#include <string.h>

#include "clock_app_i.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"

#define TAG CLOCK_APP_TAG

#define CLOCK_APP_NAV_BAR_HEADER_IMAGE "/ext/shared/images/apps_menu_back_12x12.image"
#define CLOCK_APP_NAV_BAR_LOCATION "CLOCK"
#define CLOCK_APP_NAV_BAR_HEIGHT 14
#define CLOCK_APP_BACK_APP "apps_menu"

/* ---- operations of the scenes ---- */

bool clock_send_event(Clock* clock, uint32_t event) {
    kelo_check(clock);
    uint32_t timeout =
        kelo_thread_get_current_id() == clock->thread_id ? 0 : kelo_ms_to_ticks(CLOCK_APP_PUT_TIMEOUT_MS);
    /* The queue holds eight events. With all eight waiting, a ninth sent by the tick is refused at
       once, since its timeout is 0 on the application thread, while one from the GUI thread may
       still find room within 3 seconds. */
    if(kelo_message_queue_put(clock->event_queue, &event, timeout) == KeloStatusOk) return true;
    kelo_log_print_format(KeloLogLevelError, TAG, "Failed to put an item into event queue.");
    return false;
}

void clock_set_nav_bar_visible(Clock* clock, bool visible) {
    kelo_check(clock);
    widget_set_visible(nav_bar_get_base(clock->nav_bar), visible);
}

/* ---- input, tick and custom events ---- */

/* GUI thread, GUI lock held: takes short Back presses only; everything else passes on. */
static bool clock_input_callback(const InputEvent* event, void* context) {
    Clock* clock = context;
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    if(kelo_message_queue_put(clock->input_queue, event, kelo_ms_to_ticks(CLOCK_APP_PUT_TIMEOUT_MS)) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to put an item into input queue.");
    }
    /* The press counts as handled even when the queue had no room, so it does not go on to the
       widgets. */
    return true;
}

/* Takes the Back press over from the GUI thread. Scene changes run here, on the application
   thread, because the scenes' callbacks take the GUI lock themselves. */
static void clock_input_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Clock* clock = context;
    InputEvent event;
    /* The loop calls this when the queue has an item and nothing else reads it, so a get without
       waiting must succeed. */
    kelo_check(kelo_message_queue_get(clock->input_queue, &event, 0) == KeloStatusOk);
    /* False means Back was not used, as in the start menu, whose event callback accepts custom
       events only. The desktop then puts the applications menu in this application's place. */
    if(!scene_manager_handle_back_event(clock->scene_manager)) {
        desktop_replace_current_app(clock->desktop, CLOCK_APP_BACK_APP, CLOCK_APP_TAG);
    }
}

static void clock_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    Clock* clock = context;
    uint32_t event;
    kelo_check(kelo_message_queue_get(clock->event_queue, &event, 0) == KeloStatusOk);
    /* The number has no meaning of its own beyond 0 for the tick: 1 is Start in the Main scene and
       a changed setting in Setup, so the scene that receives it decides. */
    scene_manager_handle_custom_event(clock->scene_manager, event);
}

/* Queued rather than handled here, so ticks and scene events reach the scenes through one path and
   in the order they were sent. At 100 ms a tick, the shown time follows the clock closely. */
static void clock_tick_callback(void* context) {
    clock_send_event(context, ClockEventTimerUpdate);
}

/* ---- start-up and exit ---- */

static void clock_parse_arguments(ClockArguments* arguments, const char* args) {
    memset(arguments, 0, sizeof(*arguments));
    if(!args) return;
    const char* word = args;
    while(*word) {
        while(*word == ' ') word++;
        /* Trailing spaces end here. Without this break they would give an empty word and a warning
           for it. */
        if(!*word) break;
        size_t length = strcspn(word, " ");
        /* The length is compared first, so only whole words match: "-s" has length 2 and is taken,
           while "-sx" has length 3 and is logged as unknown. For "-s  foo" the flag is set, both
           spaces are skipped and "foo" is logged. */
        if((length == 2 && strncmp(word, "-s", length) == 0) ||
           (length == 11 && strncmp(word, "--skip-menu", length) == 0)) {
            arguments->do_skip_menu = true;
        } else {
            /* The word ends at a space, not at a terminator, so the precision keeps the rest of
               the text out of the line. */
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Unknown argument: %.*s.", (int)length, word);
        }
        word += length;
    }
}

/* Builds the frame that outlives the scenes: a window on each display, the overlay and the
   navigation bar. The input queue must exist already, as Back presses can arrive once the callback
   is added. */
static void clock_build_windows(Clock* clock) {
    gui_lock(clock->gui);
    GuiLayer* layer = gui_get_layer(clock->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, clock_input_callback, clock);

    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    clock->front_window = widget_alloc(front_root);
    /* Comes after the front window because LVGL draws later siblings on top, and the overlay has
       to cover the scenes' widgets. */
    clock->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(clock->transition_overlay, clock->front_window);

    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    clock->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    Widget* container = flex_layout_get_base(clock->back_container);

    clock->nav_bar = nav_bar_alloc(container);
    Widget* nav_bar = nav_bar_get_base(clock->nav_bar);
    nav_bar_set_header_image(clock->nav_bar, CLOCK_APP_NAV_BAR_HEADER_IMAGE);
    nav_bar_push_location(clock->nav_bar, CLOCK_APP_NAV_BAR_LOCATION);
    widget_set_height(nav_bar, CLOCK_APP_NAV_BAR_HEIGHT);
    widget_set_margin(nav_bar, 1, 0, 0, 2);
    flex_layout_set_child_widget_grow(clock->back_container, nav_bar, 0);

    clock->back_window = widget_alloc(container);
    /* The bar keeps its height of 14 with grow 0, and this window takes the rest of the column
       with grow 1. */
    flex_layout_set_child_widget_grow(clock->back_container, clock->back_window, 1);
    gui_unlock(clock->gui);
}

static Clock* clock_alloc(const char* args) {
    Clock* clock = calloc(1, sizeof(Clock));
    kelo_check(clock);
    /* Set before the timer or a scene can send an event, because clock_send_event compares against
       it to choose its timeout. */
    clock->thread_id = kelo_thread_get_current_id();
    clock_parse_arguments(&clock->arguments, args);

    clock->event_loop = kelo_event_loop_alloc();
    clock->input_queue = kelo_message_queue_alloc(CLOCK_APP_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    clock->event_queue = kelo_message_queue_alloc(CLOCK_APP_EVENT_QUEUE_SIZE, sizeof(uint32_t));
    clock->scene_manager = scene_manager_alloc(clock_scenes, ClockSceneIdxMax, clock);
    clock->gui = kelo_record_open(RECORD_GUI);
    clock->time = kelo_record_open(RECORD_TIME);
    clock->desktop = kelo_record_open(RECORD_DESKTOP);
    clock->updater = kelo_record_open(RECORD_UPDATER);
    clock->tick_timer =
        kelo_event_loop_timer_alloc(clock->event_loop, clock_tick_callback, KeloEventLoopTimerTypePeriodic, clock);
    /* The result can be ignored: every field is filled even when rewriting the file failed. It has
       to precede the first scene, which may read the settings. */
    clock_settings_load(&clock->settings);
    updater_pause_autoupdates(clock->updater);

    clock_build_windows(clock);

    /* Presses that came since the input callback was added wait in the queue until the loop runs. */
    kelo_event_loop_subscribe_message_queue(clock->event_loop, clock->input_queue, KeloEventLoopEventIn,
                                            clock_input_queue_callback, clock);
    kelo_event_loop_subscribe_message_queue(clock->event_loop, clock->event_queue, KeloEventLoopEventIn,
                                            clock_event_queue_callback, clock);
    kelo_event_loop_timer_start(clock->tick_timer, kelo_ms_to_ticks(CLOCK_APP_TICK_MS));

    /* Entering the clock directly skips the menu's Start step, so the bar that step would hide is
       hidden here. The lock is released before the scene is entered, as its enter callback takes
       it again. */
    if(clock->arguments.do_skip_menu) {
        gui_lock(clock->gui);
        clock_set_nav_bar_visible(clock, false);
        gui_unlock(clock->gui);
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxClock);
    } else {
        scene_manager_next_scene(clock->scene_manager, ClockSceneIdxMain);
    }
    return clock;
}

static void clock_free(Clock* clock) {
    /* The scenes go first, because their exit callbacks still need the GUI record, the windows and
       the other scene state in the clock. */
    scene_manager_free(clock->scene_manager);

    gui_lock(clock->gui);
    /* Removed under the GUI lock and before the queues are freed, so no later press can be put
       into a freed queue. */
    gui_layer_remove_input_callback(gui_get_layer(clock->gui, GuiLayerIdMain), clock_input_callback);
    transition_overlay_free(clock->transition_overlay);
    widget_free(clock->front_window);
    /* Deletes the navigation bar and the back window too, as both are its children. */
    flex_layout_free(clock->back_container);
    gui_unlock(clock->gui);

    updater_resume_autoupdates(clock->updater);
    kelo_record_close(RECORD_GUI);
    kelo_record_close(RECORD_TIME);
    kelo_record_close(RECORD_DESKTOP);
    kelo_record_close(RECORD_UPDATER);

    /* The loop must let go of the queues before they are freed, and the timer goes before the loop
       it was allocated on. */
    kelo_event_loop_unsubscribe(clock->event_loop, clock->input_queue);
    kelo_event_loop_unsubscribe(clock->event_loop, clock->event_queue);
    kelo_message_queue_free(clock->input_queue);
    kelo_message_queue_free(clock->event_queue);
    kelo_event_loop_timer_free(clock->tick_timer);
    kelo_event_loop_free(clock->event_loop);
    free(clock);
}

int32_t clock_entry(void* args) {
    Clock* clock = clock_alloc(args);
    /* Blocks for the application's whole life. Queue and timer callbacks run inside it, so none of
       them can see a half-built clock. */
    kelo_event_loop_run(clock->event_loop);
    clock_free(clock);
    return 0;
}
