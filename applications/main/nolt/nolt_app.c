/* The timer application: record, queues, the API of the timer service, start-up and exit. */
#include "nolt_app.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "nolt_app_i.h"

#define TAG NOLT_APP_TAG

// Pause between two attempts of nolt_free to destroy the record, so that the thread still holding
// it gets time to run and let go.
#define NOLT_APP_FREE_RETRY_MS 1U
#define NOLT_APP_BACK_CONTAINER_SPACING 2
#define NOLT_APP_NAV_BAR_HEIGHT 20

// The preset id chosen at start-up picks the row. timer_profile_id then decides which stored
// profile every preset read and write of this application goes to, while the two paths only change
// the look.
const NoltAppGlobalPreset nolt_app_global_presets[NoltAppPresetIdMax] = {
    [NoltAppPresetIdNolt] =
        {
            .header_img_path = "/ext/apps_assets/nolt/images/header_nolt_41x16.image",
            .start_anim_path = "/ext/apps_assets/nolt/animations/start_logo_nolt_41x16.anim",
            .timer_profile_id = NoltTimerProfileIdNolt,
        },
    [NoltAppPresetIdCustom] =
        {
            .header_img_path = "/ext/apps_assets/nolt/images/header_custom_41x16.image",
            .start_anim_path = "/ext/apps_assets/nolt/animations/start_logo_custom_41x16.anim",
            .timer_profile_id = NoltTimerProfileIdCustom,
        },
};

// The blend and fx arguments are pasted onto the enum prefixes, so they must be bare suffixes.
// NOLT_MASK(Add, 100, 1000, Press, path) gives TransitionOverlayBlendModeAdd,
// TransitionOverlayEffectPress and timings {100, 1000}.
#define NOLT_MASK(blend, in, out, fx, path)                                                                           \
    {                                                                                                                 \
        .type = TransitionOverlayTypeMask, .blend_mode = TransitionOverlayBlendMode##blend, .timings = {(in), (out)}, \
        .effect = TransitionOverlayEffect##fx, .mask = {.file_path = (path)},                                         \
    }

// clang-format off
const TransitionOverlayPreset nolt_transitions[NoltTransitionTypeMax] = {
    [NoltTransitionTypeDefault] = {
        .type = TransitionOverlayTypeColor, .blend_mode = TransitionOverlayBlendModeNormal, .timings = {200, 200},
        .effect = TransitionOverlayEffectNone, .mask = {.color = {.b = 0, .g = 0, .r = 0, .a = 255}},
    },
    [NoltTransitionTypeAutomatic] = NOLT_MASK(Multiply, 340, 340, None, "/ext/apps_assets/nolt/animations/transition_oval_72x16.anim"),
    [NoltTransitionTypeSkip]      = NOLT_MASK(Add, 250, 250, None,      "/ext/apps_assets/nolt/animations/transition_skip_72x16.anim"),
    [NoltTransitionTypeSelect]    = NOLT_MASK(Add, 100, 1000, Press,    "/ext/shared/animations/transition_select_72x16.anim"),
    [NoltTransitionTypeWork]      = NOLT_MASK(Add, 100, 1000, Press,    "/ext/apps_assets/nolt/animations/transition_select_red_72x16.anim"),
    [NoltTransitionTypeRest]      = NOLT_MASK(Add, 100, 1000, Press,    "/ext/apps_assets/nolt/animations/transition_select_green_72x16.anim"),
    [NoltTransitionTypeWorkDone]  = NOLT_MASK(Add, 134, 500, None,      "/ext/apps_assets/nolt/animations/transition_done_nolt_72x16.anim"),
    [NoltTransitionTypeRestDone]  = NOLT_MASK(Add, 134, 500, None,      "/ext/apps_assets/nolt/animations/transition_done_rest_72x16.anim"),
    [NoltTransitionTypeEnding]    = NOLT_MASK(Add, 125, 125, None,      "/ext/apps_assets/nolt/animations/transition_flash_72x16.anim"),
};
// clang-format on

/* ---- operations of the scenes ---- */

bool nolt_send_custom_event(NoltApp* app, uint32_t event) {
    kelo_check(app);
    /* Only the application thread empties the queue, so it must not wait for room itself; another
     * thread waits a bounded time, as the application thread may be waiting on it. */
    uint32_t timeout =
        kelo_thread_get_current_id() == app->thread_id ? 0 : kelo_ms_to_ticks(NOLT_APP_EVENT_PUT_TIMEOUT_MS);
    // A timeout of 0 makes a full queue fail at once: with 8 events waiting, a ninth sent from a
    // scene handler is dropped and logged instead of stalling the loop that would have to empty
    // the queue.
    if(kelo_message_queue_put(app->event_queue, &event, timeout) == KeloStatusOk) return true;
    kelo_log_print_format(KeloLogLevelError, TAG, "Event queue full, custom event %lu dropped", (unsigned long)event);
    return false;
}

// Leaves the overlay visible but not yet playing. That lets a scene change its widgets in between,
// before nolt_start_transition runs the preset chosen here.
void nolt_prepare_transition(NoltApp* app, NoltTransitionType type) {
    kelo_check(app);
    // The type is used directly as an index into nolt_transitions, so Max itself must be refused
    // too.
    kelo_check(type < NoltTransitionTypeMax);
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &nolt_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void nolt_start_transition(NoltApp* app) {
    kelo_check(app);
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void nolt_set_priority(NoltApp* app, bool is_active) {
    kelo_check(app);
    loader_set_priority(app->loader, is_active ? NOLT_APP_PRIORITY_ACTIVE : NOLT_APP_PRIORITY_IDLE);
}

// The config can veto blanking but not unblanking. With is_show_work_only_enabled off, a call with
// true still passes false and so turns a blanked display back on.
void nolt_set_front_display_blanking(NoltApp* app, bool is_blanked) {
    kelo_check(app);
    front_display_set_blanked(app->front_display, app->config.is_show_work_only_enabled && is_blanked);
}

// The text has to outlive this call, so a literal suits it and a buffer on the caller's stack does
// not. Takes the GUI lock itself.
void nolt_push_location(NoltApp* app, const char* text) {
    kelo_check(app);
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, text);
    gui_unlock(app->gui);
}

void nolt_pop_location(NoltApp* app) {
    kelo_check(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

// All four changes happen under one lock, so nothing else that takes the GUI lock finds the bar
// and the card both visible or both hidden halfway through.
void nolt_show_timer_card(NoltApp* app) {
    kelo_check(app);
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    mirror_card_set_show_header(app->timer_card, false);
    mirror_card_set_show_footer(app->timer_card, false);
    widget_set_visible(mirror_card_get_base(app->timer_card), true);
    gui_unlock(app->gui);
}

// Runs on the GUI thread, so nolt_send_custom_event takes its bounded wait here rather than the
// timeout of 0. The key counts as taken even when the event was dropped.
static bool nolt_start_key_input(const InputEvent* event, void* context) {
    NoltApp* app = context;
    if(event->type != InputTypeShort || event->key != InputKeyStart) return false;
    nolt_send_custom_event(app, NoltCustomEventStartShortPressed);
    return true;
}

// Unlike the helpers above, this one does not take the GUI lock; the caller must already hold it.
// Each add needs a matching remove when the scene leaves, as the callback keeps app as its
// context.
void nolt_add_start_key_input(NoltApp* app) {
    kelo_check(app);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), nolt_start_key_input, app);
}

// The callback is found by its function alone, so the remove needs no context. The caller holds
// the GUI lock here as well.
void nolt_remove_start_key_input(NoltApp* app) {
    kelo_check(app);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), nolt_start_key_input);
}

bool nolt_return_to_start_scene(NoltApp* app) {
    kelo_check(app);
    // The current scene is tested on its own because the search below is for an earlier scene.
    // Being on Start already counts as success and changes nothing.
    if(scene_manager_get_current_scene_id(app->scene_manager) == NoltAppSceneIdStart) return true;
    return scene_manager_search_and_switch_to_previous_scene(app->scene_manager, NoltAppSceneIdStart);
}

bool nolt_is_leave_event(const SceneManagerEvent* event) {
    kelo_check(event);
    return event->type == SceneManagerEventTypeBack ||
           (event->type == SceneManagerEventTypeCustom && event->event == NoltCustomEventReturnToStart);
}

// The overlay is shown before the scenes change, so the switch happens behind it. When no Start
// scene is found, nolt_exit only stops the loop; the clean-up follows later in nolt_app.
void nolt_leave_to_start(NoltApp* app) {
    nolt_prepare_transition(app, NoltTransitionTypeDefault);
    if(!nolt_return_to_start_scene(app)) nolt_exit(app);
}

// Returns to the caller, which still runs to its end. The stop makes kelo_event_loop_run return in
// nolt_app, and only there is the application freed.
void nolt_exit(NoltApp* app) {
    kelo_check(app);
    kelo_event_loop_stop(app->event_loop);
}

// Acts on whatever app->config holds, so the config must be filled in first. The event goes out
// with the default theme as well, so scenes learn of a change in both cases.
void nolt_apply_app_config(NoltApp* app) {
    kelo_check(app);
    if(!nolt_theme_read(app->theme, app->config.theme_name)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Setting default theme");
        nolt_theme_set_default(app->theme);
    }
    nolt_send_custom_event(app, NoltCustomEventAppConfigChanged);
}

// The check guards the table index: only ids 0 and 1 have a row.
const NoltAppGlobalPreset* nolt_get_global_preset(NoltApp* app) {
    kelo_check(app);
    kelo_check(app->preset_id < NoltAppPresetIdMax);
    return &nolt_app_global_presets[app->preset_id];
}

// Goes through the preset table, so the bounds check of nolt_get_global_preset also covers every
// timer preset request.
NoltTimerProfileId nolt_get_profile_id(NoltApp* app) {
    return nolt_get_global_preset(app)->timer_profile_id;
}

void nolt_get_timer_preset(NoltApp* app, NoltTimerPreset* preset) {
    kelo_check(preset);
    nolt_timer_get_preset(app->nolt_timer, nolt_get_profile_id(app), preset);
}

void nolt_set_timer_preset(NoltApp* app, const NoltTimerPreset* preset) {
    kelo_check(preset);
    nolt_timer_set_preset(app->nolt_timer, nolt_get_profile_id(app), preset);
}

// The timer service hands out whole presets only, so one is fetched into a local and just its
// app_config part is kept. The theme is not reloaded and no event is sent; that takes a call of
// nolt_apply_app_config afterwards.
void nolt_load_app_config(NoltApp* app) {
    NoltTimerPreset preset;
    nolt_get_timer_preset(app, &preset);
    app->config = preset.app_config;
}

/* ---- the API of the timer service ---- */

static void nolt_app_handle_api_message(NoltApp* app, NoltApiMessage* message) {
    switch(message->type) {
    case NoltApiMessageTypeSetConfig:
        app->config = message->data.set_config.config;
        // The name comes from another thread's message and might fill the array to its last byte.
        // Ending it here keeps nolt_theme_read from running past the array; a name of full length
        // loses its last character.
        app->config.theme_name[sizeof(app->config.theme_name) - 1] = '\0';
        nolt_apply_app_config(app);
        break;
    case NoltApiMessageTypeShowTimer:
        // When the Timer scene is already current nothing is switched, yet the request is still
        // answered by nolt_app_api_callback.
        if(scene_manager_get_current_scene_id(app->scene_manager) != NoltAppSceneIdTimer) {
            /* Set before the scene change: the leaving scene must not ask the timer service, which
             * waits for this answer. */
            app->show_timer_requested = true;
            scene_manager_next_scene(app->scene_manager, NoltAppSceneIdShowTimer);
        }
        break;
    case NoltApiMessageTypeRequestExit:
        // Run mode Timer never entered a Start scene, so the only way out is to end the
        // application. In normal mode the request becomes a queued event, which the scene handles
        // on a later turn of the loop, after the service has got its answer.
        if(app->run_mode == NoltAppRunModeTimer) {
            nolt_exit(app);
        } else {
            nolt_send_custom_event(app, NoltCustomEventReturnToStart);
        }
        break;
    default:
        // An unknown type means that sender and receiver disagree about the message layout, so it
        // stops here rather than being answered as if it had been done.
        kelo_crash("Nolt: unknown API message");
    }
}

// Takes one message per call and handles it on the application thread, where scene changes belong.
// The sender is held up until done_bit is set, so every path through the handler has to come back
// here.
static void nolt_app_api_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    NoltApp* app = context;
    NoltApiMessage message;
    // Timeout 0 with a check: the loop calls this because a message is waiting, and no other
    // thread takes from the queue, so an empty queue here would be a broken rule and not a normal
    // case.
    kelo_check(kelo_message_queue_get(app->api.queue, &message, 0) == KeloStatusOk);
    nolt_app_handle_api_message(app, &message);
    /* After the handling: the caller resumes once the new scene is entered. */
    kelo_event_flag_set(message.lock, message.done_bit);
}

/* ---- input and custom events ---- */

/* GUI thread, GUI lock held: takes short Back presses only; everything else passes on. */
static bool nolt_app_input_callback(const InputEvent* event, void* context) {
    NoltApp* app = context;
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    // Must not wait. The GUI lock is held here, and the application thread, which empties this
    // queue, may itself be waiting for that lock in one of the nolt_ helpers. A dropped Back still
    // counts as taken, so it does not reach anyone else.
    if(kelo_message_queue_put(app->input_queue, event, 0) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Input queue full, Back dropped");
    }
    return true;
}

static void nolt_app_input_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    NoltApp* app = context;
    InputEvent event;
    kelo_check(kelo_message_queue_get(app->input_queue, &event, 0) == KeloStatusOk);
    // The event's content is not looked at, since nolt_app_input_callback lets nothing but short
    // Back presses into the queue.
    scene_manager_handle_back_event(app->scene_manager);
}

// Hands one custom event to the scene that is current now, which may be a different scene from the
// one that was current when the event was sent.
static void nolt_app_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    NoltApp* app = context;
    uint32_t event;
    kelo_check(kelo_message_queue_get(app->event_queue, &event, 0) == KeloStatusOk);
    scene_manager_handle_custom_event(app->scene_manager, event);
}

/* ---- start-up and exit ---- */

static void nolt_app_parse_args(NoltApp* app, const char* args) {
    // The defaults also serve a NULL argument. The two words are looked for separately and
    // anywhere in the text, so "timer custom" sets both run mode Timer and the custom preset.
    app->run_mode = NoltAppRunModeNormal;
    app->preset_id = NoltAppPresetIdNolt;
    if(!args) return;
    if(strstr(args, "timer")) app->run_mode = NoltAppRunModeTimer;
    if(strstr(args, "custom")) app->preset_id = NoltAppPresetIdCustom;
}

// Needs preset_id for the header image and both queues in place: once the lock is released, the
// GUI thread may call the input callback at any moment.
static void nolt_app_build_windows(NoltApp* app) {
    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, nolt_app_input_callback, app);

    Widget* front_root = gui_layer_get_root_widget(layer, GuiDisplayIdFront);
    // The scenes' front widgets go into front_window, while the overlay is given the root as its
    // parent, so it lies outside the widget it presses.
    app->front_window = widget_alloc(front_root);
    app->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    Widget* back_root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    app->back_container = flex_layout_alloc(back_root, FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, NOLT_APP_BACK_CONTAINER_SPACING);
    Widget* container = flex_layout_get_base(app->back_container);

    app->nav_bar = nav_bar_alloc(container);
    Widget* nav_bar = nav_bar_get_base(app->nav_bar);
    widget_set_height(nav_bar, NOLT_APP_NAV_BAR_HEIGHT);
    widget_set_padding(nav_bar, 2, 2, 0, 0);
    // With grow 0 the bar keeps its 20 pixels. back_window, added to the column after it with grow
    // 1, gets what is left once the bar and the spacing of 2 are taken off.
    flex_layout_set_child_widget_grow(app->back_container, nav_bar, 0);
    nav_bar_set_header_image(app->nav_bar, nolt_get_global_preset(app)->header_img_path);

    // The card's parent is the back root and not the column, so showing it does not push the
    // navigation bar or the back window around.
    app->timer_card = mirror_card_alloc(back_root);
    Widget* card = mirror_card_get_base(app->timer_card);
    mirror_card_set_header_text(app->timer_card, "ACTIVE");
    mirror_card_set_footer_secondary_text(app->timer_card, "LEFT");
    widget_set_align(card, AlignCenter);
    widget_set_margin(card, 0, 0, 2, 2);
    widget_set_visible(card, false);

    app->back_window = widget_alloc(container);
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
    gui_unlock(app->gui);
}

static NoltApp* nolt_alloc(const char* args) {
    // The zeroed memory is relied on: show_timer_requested starts as false and config as all zero
    // until it is loaded or set.
    NoltApp* app = calloc(1, sizeof(NoltApp));
    kelo_check(app);
    // Must be taken on the application thread, and before other threads can send events:
    // nolt_send_custom_event compares against it to decide whether it may wait.
    app->thread_id = kelo_thread_get_current_id();
    app->event_loop = kelo_event_loop_alloc();
    app->input_queue = kelo_message_queue_alloc(NOLT_APP_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    app->event_queue = kelo_message_queue_alloc(NOLT_APP_EVENT_QUEUE_SIZE, sizeof(uint32_t));
    app->api.queue = kelo_message_queue_alloc(1, sizeof(NoltApiMessage));
    app->scene_manager = scene_manager_alloc(nolt_scenes, NoltAppSceneIdMax, app);

    app->nolt_timer = kelo_record_open(RECORD_NOLT_TIMER);
    app->audio = kelo_record_open(RECORD_AUDIO);
    app->gui = kelo_record_open(RECORD_GUI);
    app->updater = kelo_record_open(RECORD_UPDATER);
    app->loader = kelo_record_open(RECORD_LOADER);
    app->front_display = kelo_record_open(RECORD_FRONT_DISPLAY);
    app->theme = nolt_theme_alloc();

    // Has to come before nolt_app_build_windows, which looks up the header image by preset_id.
    nolt_app_parse_args(app, args);
    // Set before nolt_app publishes the record, so the timer service finds the final value as soon
    // as it can open it.
    app->api.is_timer_mode = app->run_mode == NoltAppRunModeTimer;
    nolt_app_build_windows(app);

    // Subscribing only registers the callbacks. They run on this thread, from kelo_event_loop_run,
    // so the three of them never overlap each other.
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->input_queue, KeloEventLoopEventIn,
                                            nolt_app_input_queue_callback, app);
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            nolt_app_event_queue_callback, app);
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->api.queue, KeloEventLoopEventIn,
                                            nolt_app_api_callback, app);
    return app;
}

// Tells nolt_free whether a run was on display. It needs the scene stack, so it must be called
// before the scene manager is freed.
static bool nolt_app_shows_run(NoltApp* app) {
    // A new scene that shows a run must be added here, or leaving the application from it would
    // let the run go on.
    static const uint32_t run_scenes[] = {
        NoltAppSceneIdOverview, NoltAppSceneIdTimer,  NoltAppSceneIdNext,      NoltAppSceneIdProgress,
        NoltAppSceneIdEnding,   NoltAppSceneIdFinish, NoltAppSceneIdShowTimer,
    };
    uint32_t current = scene_manager_get_current_scene_id(app->scene_manager);
    for(size_t i = 0; i < sizeof(run_scenes) / sizeof(run_scenes[0]); i++) {
        // Looks at the stack as well as the current scene, so a run scene lying under some other
        // scene still counts.
        if(current == run_scenes[i] || scene_manager_has_previous_scene(app->scene_manager, run_scenes[i])) {
            return true;
        }
    }
    return false;
}

/* Answers every request waiting in the API queue without handling it: the loop no longer runs, and
 * the caller (the timer service thread, holding the record) must not wait on it. */
static void nolt_app_drain_api_queue(NoltApp* app) {
    NoltApiMessage message;
    // Timeout 0 makes the loop end as soon as the queue is empty, so this never blocks.
    while(kelo_message_queue_get(app->api.queue, &message, 0) == KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Request %u answered at exit", (unsigned)message.type);
        kelo_event_flag_set(message.lock, message.done_bit);
    }
}

static void nolt_free(NoltApp* app) {
    // Repeats until the record is really gone. Nothing of app may be released before that, because
    // a holder of the record can still reach the API queue through it.
    while(!kelo_record_destroy(RECORD_NOLT_APP)) {
        nolt_app_drain_api_queue(app);
        kelo_delay_ms(NOLT_APP_FREE_RETRY_MS);
    }
    /* A request put after the last look but before the record went away. */
    nolt_app_drain_api_queue(app);

    audio_disable(app->audio);
    /* Leaving the application ends the run it shows. An instance that never showed one leaves it
     * alone: at boot the desktop may replace such an instance by the one the timer service asked for
     * an adopted run. */
    if(nolt_app_shows_run(app)) nolt_timer_stop(app->nolt_timer);
    // Undoes whatever nolt_set_front_display_blanking left behind, since the display service lives
    // on after the application.
    front_display_set_blanked(app->front_display, false);
    // Comes before the windows are freed, as the scenes' widgets are their children, and outside
    // the GUI lock, which the helpers used by scenes take for themselves.
    scene_manager_free(app->scene_manager);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // The callback runs with the GUI lock held, so once it is removed under that lock no call is
    // in progress or can follow. That is what allows input_queue to be freed further down.
    gui_layer_remove_input_callback(layer, nolt_app_input_callback);
    // Goes before front_window, which it was given as its pressed widget.
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    mirror_card_free(app->timer_card);
    // Takes the navigation bar and back_window with it, as both are children of the column; they
    // have no free of their own here.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    // One close for each open in nolt_alloc; a record opened there in future needs its close here.
    // By now nothing below uses the services any more.
    kelo_record_close(RECORD_NOLT_TIMER);
    kelo_record_close(RECORD_AUDIO);
    kelo_record_close(RECORD_GUI);
    kelo_record_close(RECORD_UPDATER);
    kelo_record_close(RECORD_LOADER);
    kelo_record_close(RECORD_FRONT_DISPLAY);

    // The loop must let go of each queue before the queue is freed, and the loop itself goes after
    // all three.
    kelo_event_loop_unsubscribe(app->event_loop, app->input_queue);
    kelo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    kelo_event_loop_unsubscribe(app->event_loop, app->api.queue);
    kelo_message_queue_free(app->input_queue);
    kelo_message_queue_free(app->event_queue);
    kelo_message_queue_free(app->api.queue);
    kelo_event_loop_free(app->event_loop);
    nolt_theme_free(app->theme);
    free(app);
}

// Thread entry: everything is built, run and freed on this one thread, and the return value is 0
// on every path.
int32_t nolt_app(void* args) {
    NoltApp* app = nolt_alloc(args);
    /* In run mode Timer no scene shows until the timer service asks for the timer. */
    if(app->run_mode == NoltAppRunModeNormal) scene_manager_next_scene(app->scene_manager, NoltAppSceneIdStart);
    audio_enable(app->audio);
    // From here on the timer service can open the record and send requests, so this is the last
    // step before the loop. By then the Start scene, if there is one, has been entered.
    kelo_record_create(RECORD_NOLT_APP, app);
    // Blocks for the application's whole life, until nolt_exit stops the loop.
    kelo_event_loop_run(app->event_loop);
    nolt_free(app);
    return 0;
}
