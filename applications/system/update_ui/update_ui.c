/* The start-up hook, the UI thread's life and the helpers the scenes share. */
#include "update_ui.h"

#include <stdlib.h>

#include "color.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "update_ui_i.h"

#define UPDATE_UI_THREAD_STACK_SIZE 2048U
#define UPDATE_UI_QUEUE_DEPTH 8U
/* How long a put into either queue may wait for a free slot; after that the item is dropped and an
   error logged. */
#define UPDATE_UI_PUT_TIMEOUT_MS 3000U
#define UPDATE_UI_JOIN_TIMEOUT_MS 3000U
#define UPDATE_UI_BACKGROUND 0x000000U

/* Indexed by the scene enumeration, which is also how startup_scene_idx picks the first scene, so
   each new scene index needs an entry here. */
static const Scene* const update_ui_internal_scenes[UpdateUiSceneIdxCount] = {
    [UpdateUiSceneIdxDownload] = &update_ui_scene_download,
    [UpdateUiSceneIdxPrepare] = &update_ui_scene_prepare,
    [UpdateUiSceneIdxFailure] = &update_ui_scene_failure,
};

/* ---- helpers of the scenes ---- */

uint8_t update_ui_download_percent(size_t received, size_t total) {
    /* With no total known the figure stays at 0, which also keeps the division below from dividing
       by zero. */
    if(total == 0U) return 0U;
    /* A server that sends more than it announced must not wrap the figure or overrun the bar. */
    if(received >= total) return 100U;
    /* Multiplied in 64 bits because a 32-bit size_t would overflow above about 42.9 million bytes.
       For 50,000,000 of 80,000,000 the product is 5,000,000,000 and the result 62, rounded down. */
    return (uint8_t)((uint64_t)received * 100U / total);
}

void update_ui_fire_event(UpdateUi* ui, uint32_t event) {
    kelo_check(ui);
    if(kelo_message_queue_put(ui->event_queue, &event, kelo_ms_to_ticks(UPDATE_UI_PUT_TIMEOUT_MS)) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, UPDATE_UI_TAG, "Failed to put an item into event queue.");
    }
}

/* Takes ui_mutex because the state callback reads this flag under it on another thread. Once a
   call with false returns, no further state event is queued, though one queued earlier may still
   arrive. */
void update_ui_subscribe_update_state(UpdateUi* ui, bool subscribe) {
    kelo_check(ui);
    kelo_check(kelo_mutex_acquire(ui->startup->ui_mutex, KeloWaitForever) == KeloStatusOk);
    ui->update_state_subscribed = subscribe;
    kelo_check(kelo_mutex_release(ui->startup->ui_mutex) == KeloStatusOk);
}

/* Copies the whole structure under the lock, so the caller never sees a half-written state. It may
   be newer than the event that prompted the call, as each change overwrites the copy. */
void update_ui_get_update_state(UpdateUi* ui, UpdaterUpdateState* state) {
    kelo_check(ui && state);
    kelo_check(kelo_mutex_acquire(ui->startup->state_mutex, KeloWaitForever) == KeloStatusOk);
    *state = ui->startup->update_state;
    kelo_check(kelo_mutex_release(ui->startup->state_mutex) == KeloStatusOk);
}

/* The texts are stored before the switch so that they are in place when the failure scene comes
   up. */
void update_ui_show_failure(UpdateUi* ui, const char* front, const char* back_primary, const char* back_detail) {
    kelo_string_set_str(ui->front_text, front);
    kelo_string_set_str(ui->back_primary_text, back_primary);
    kelo_string_set_str(ui->back_detail_text, back_detail);
    scene_manager_replace_current_scene(ui->scene_manager, UpdateUiSceneIdxFailure);
}

/* ---- the UI thread ---- */

/* GUI thread, GUI lock held. Every key is taken, so nothing under the screens sees it. */
static bool update_ui_input_callback(const InputEvent* event, void* context) {
    UpdateUi* ui = context;
    /* The event is only handed over here; the scenes react to it later on the UI thread, from
       update_ui_input_queue_callback. */
    if(kelo_message_queue_put(ui->input_queue, event, kelo_ms_to_ticks(UPDATE_UI_PUT_TIMEOUT_MS)) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, UPDATE_UI_TAG, "Failed to put an item into input queue.");
    }
    return true;
}

static void update_ui_input_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    UpdateUi* ui = context;
    InputEvent event;
    /* Drains the queue without waiting, since several events may have gathered before the loop
       woke up. Only a short press of Back has an effect; the other events are taken out and
       dropped. */
    while(kelo_message_queue_get(ui->input_queue, &event, 0) == KeloStatusOk) {
        if(event.key == InputKeyBack && event.type == InputTypeShort) {
            scene_manager_handle_back_event(ui->scene_manager);
        }
    }
}

static void update_ui_event_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    UpdateUi* ui = context;
    uint32_t event;
    while(kelo_message_queue_get(ui->event_queue, &event, 0) == KeloStatusOk) {
        scene_manager_handle_custom_event(ui->scene_manager, event);
    }
}

static void update_ui_exit_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    UpdateUi* ui = context;
    /* Stopping the loop makes kelo_event_loop_run return in update_ui_thread, which then frees the
       UI. The semaphore is not taken here; the next thread's update_ui_alloc clears it. */
    kelo_event_loop_stop(ui->event_loop);
}

static Widget* update_ui_root_alloc(GuiLayer* layer, GuiDisplayId display) {
    Widget* root = widget_alloc(gui_layer_get_root_widget(layer, display));
    widget_set_background_color(root, color_hex_to_rgb(UPDATE_UI_BACKGROUND));
    return root;
}

static UpdateUi* update_ui_alloc(UpdateUiStartup* startup) {
    /* Zeroed memory leaves update_state_subscribed false, so no state events are queued until a
       scene asks for them. */
    UpdateUi* ui = calloc(1, sizeof(UpdateUi));
    kelo_check(ui);
    ui->startup = startup;
    ui->gui = kelo_record_open(RECORD_GUI);
    ui->updater = kelo_record_open(RECORD_UPDATER);
    ui->scene_manager = scene_manager_alloc(update_ui_internal_scenes, UpdateUiSceneIdxCount, ui);
    ui->event_loop = kelo_event_loop_alloc();
    ui->input_queue = kelo_message_queue_alloc(UPDATE_UI_QUEUE_DEPTH, sizeof(InputEvent));
    ui->event_queue = kelo_message_queue_alloc(UPDATE_UI_QUEUE_DEPTH, sizeof(uint32_t));
    ui->front_text = kelo_string_alloc();
    ui->back_primary_text = kelo_string_alloc();
    ui->back_detail_text = kelo_string_alloc();

    gui_lock(ui->gui);
    GuiLayer* layer = gui_get_layer(ui->gui, GuiLayerIdSystem);
    gui_layer_add_input_callback(layer, update_ui_input_callback, ui);
    ui->front_scene_window = update_ui_root_alloc(layer, GuiDisplayIdFront);
    ui->back_scene_window = update_ui_root_alloc(layer, GuiDisplayIdBack);
    gui_unlock(ui->gui);

    kelo_event_loop_subscribe_message_queue(ui->event_loop, ui->input_queue, KeloEventLoopEventIn,
                                            update_ui_input_queue_callback, ui);
    kelo_event_loop_subscribe_message_queue(ui->event_loop, ui->event_queue, KeloEventLoopEventIn,
                                            update_ui_event_queue_callback, ui);
    kelo_event_loop_subscribe_semaphore(ui->event_loop, startup->exit_thread_semaphore, KeloEventLoopEventIn,
                                        update_ui_exit_callback, ui);
    /* The give that ended the previous UI thread is not meant for this one. */
    kelo_semaphore_acquire(startup->exit_thread_semaphore, 0);

    kelo_check(kelo_mutex_acquire(startup->ui_mutex, KeloWaitForever) == KeloStatusOk);
    /* From here on the state callback can reach this UI from another thread, so the queues and the
       strings must exist already. The first scene is entered only afterwards. */
    startup->ui = ui;
    kelo_check(kelo_mutex_release(startup->ui_mutex) == KeloStatusOk);
    scene_manager_next_scene(ui->scene_manager, startup->startup_scene_idx);
    return ui;
}

static void update_ui_free(UpdateUi* ui) {
    UpdateUiStartup* startup = ui->startup;
    kelo_event_loop_unsubscribe(ui->event_loop, (KeloEventLoopObject*)startup->exit_thread_semaphore);
    kelo_event_loop_unsubscribe(ui->event_loop, (KeloEventLoopObject*)ui->input_queue);
    kelo_event_loop_unsubscribe(ui->event_loop, (KeloEventLoopObject*)ui->event_queue);
    kelo_check(kelo_mutex_acquire(startup->ui_mutex, KeloWaitForever) == KeloStatusOk);
    /* Cleared before anything is freed, so the state callback can no longer post to this UI. If
       that callback is just waiting on a full event queue, the acquire above waits with it, up to
       the 3-second put timeout, because the loop no longer drains the queue. */
    startup->ui = NULL;
    kelo_check(kelo_mutex_release(startup->ui_mutex) == KeloStatusOk);

    /* The scenes go first, while the windows, strings and queues they share still exist. */
    scene_manager_free(ui->scene_manager);

    gui_lock(ui->gui);
    /* Removed under the GUI lock, under which the callback also runs, so no key can be put into
       the input queue once that is freed below. */
    gui_layer_remove_input_callback(gui_get_layer(ui->gui, GuiLayerIdSystem), update_ui_input_callback);
    widget_free(ui->front_scene_window);
    widget_free(ui->back_scene_window);
    gui_unlock(ui->gui);

    kelo_string_free(ui->front_text);
    kelo_string_free(ui->back_primary_text);
    kelo_string_free(ui->back_detail_text);
    kelo_message_queue_free(ui->input_queue);
    kelo_message_queue_free(ui->event_queue);
    kelo_event_loop_free(ui->event_loop);
    kelo_record_close(RECORD_UPDATER);
    kelo_record_close(RECORD_GUI);
    free(ui);
}

static int32_t update_ui_thread(void* context) {
    kelo_log_print_format(KeloLogLevelInfo, UPDATE_UI_TAG, "UI thread is running...");
    UpdateUi* ui = update_ui_alloc(context);
    kelo_event_loop_run(ui->event_loop);
    update_ui_free(ui);
    kelo_log_print_format(KeloLogLevelInfo, UPDATE_UI_TAG, "UI thread is exiting...");
    return 0;
}

/* Acts only on the final state. It frees the thread object and then gives join_thread_semaphore,
   which update_ui_startup_state_callback waits for before it starts a successor. */
static void update_ui_thread_state_callback(KeloThread* thread, KeloThreadState state, void* context) {
    UpdateUiStartup* startup = context;
    if(state != KeloThreadStateStopped) return;
    kelo_thread_free(thread);
    kelo_semaphore_release(startup->join_thread_semaphore);
}

/* ---- the hook ---- */

/* On the thread that changed the update state (normally the updater's), with the state's lock held. */
static void update_ui_startup_state_callback(const void* value, void* context) {
    UpdateUiStartup* startup = context;
    const UpdaterUpdateState* state = value;

    kelo_check(kelo_mutex_acquire(startup->state_mutex, KeloWaitForever) == KeloStatusOk);
    /* Stored before the event is fired, so a UI that wakes on the event reads this state or a
       newer one. */
    startup->update_state = *state;
    kelo_check(kelo_mutex_release(startup->state_mutex) == KeloStatusOk);
    /* The UI reads the copy without this lock, so a full queue here never holds up its draining. */
    kelo_check(kelo_mutex_acquire(startup->ui_mutex, KeloWaitForever) == KeloStatusOk);
    if(startup->ui && startup->ui->update_state_subscribed) {
        update_ui_fire_event(startup->ui, UPDATE_UI_EVENT_UPDATE_STATE);
    }
    kelo_check(kelo_mutex_release(startup->ui_mutex) == KeloStatusOk);

    if(state->event == UpdaterUpdateEventSessionStop) {
        /* Only the flag is cleared, so this function leaves the UI thread and its last screen
           alone. The thread is told to exit when a later session needs a new one. */
        startup->is_updater_session_active = false;
        return;
    }
    /* One UI thread serves a whole session. For a download followed by an unpack, the download's
       begin starts the thread and the unpack's begin returns here. */
    if(state->event != UpdaterUpdateEventActionBegin || startup->is_updater_session_active) return;

    UpdateUiSceneIdx scene;
    if(state->action == UpdaterUpdateActionDownload) {
        scene = UpdateUiSceneIdxDownload;
    } else if(state->action == UpdaterUpdateActionShaVerification || state->action == UpdaterUpdateActionUnpack) {
        scene = UpdateUiSceneIdxPrepare;
    } else {
        /* Other actions return without marking the session active, so a later download,
           verification or unpack in it can still bring up the UI. */
        return;
    }

    kelo_log_print_format(KeloLogLevelTrace, UPDATE_UI_TAG, "Preparing to spawn UI thread...");
    /* Asks a previous UI thread to exit and then waits up to 3 seconds for it. With none running,
       the join semaphore is already available and the wait ends at once. This must stay after the
       release of ui_mutex, which the old thread needs in update_ui_free. */
    kelo_semaphore_release(startup->exit_thread_semaphore);
    if(kelo_semaphore_acquire(startup->join_thread_semaphore, kelo_ms_to_ticks(UPDATE_UI_JOIN_TIMEOUT_MS)) !=
       KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, UPDATE_UI_TAG, "Failed to join running UI thread.");
        /* The session flag is still false, so the next fitting action tries again. */
        return;
    }
    startup->is_updater_session_active = true;
    /* Written only after the join, when no earlier UI thread is left to read it, and before the
       start of the thread that will. */
    startup->startup_scene_idx = scene;
    kelo_log_print_format(KeloLogLevelInfo, UPDATE_UI_TAG, "Spawning UI thread...");
    KeloThread* thread = kelo_thread_alloc_ex("UpdateUi", UPDATE_UI_THREAD_STACK_SIZE, update_ui_thread, startup);
    /* Attached before the start, so that even a thread that ends quickly gives the join semaphore
       back. */
    kelo_thread_set_state_callback(thread, update_ui_thread_state_callback);
    kelo_thread_set_state_context(thread, startup);
    kelo_thread_start(thread);
}

void update_ui_startup(void) {
    UpdateUiStartup* startup = calloc(1, sizeof(UpdateUiStartup));
    kelo_check(startup);
    startup->exit_thread_semaphore = kelo_semaphore_alloc(1, 0);
    /* Starts out available, meaning that no UI thread exists, so the first spawn does not wait.
       The exit semaphore above starts empty. */
    startup->join_thread_semaphore = kelo_semaphore_alloc(1, 1);
    startup->state_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    startup->ui_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    Updater* updater = kelo_record_open(RECORD_UPDATER);
    /* Subscribed last, because the callback may run on another thread straight away and uses the
       semaphores and mutexes made above. The startup structure is its context and is therefore not
       freed. */
    kelo_state_subscribe(updater_get_update_state(updater), update_ui_startup_state_callback, startup);
    /* The subscription lasts for the life of the system, and so does the record it came from. */
}
