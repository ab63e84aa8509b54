/*
 * Shows a looping animation on one display and a short text on the other until Back is pressed.
 * The input callback runs on the GUI thread and does no more than post a one-byte event to a
 * queue. The event loop, run by the application's own thread, drains that queue and stops itself
 * on the exit event. Control then returns from the run call, and the teardown undoes the setup.
 */
#include "animation_player.h"

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "anim_player.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "label.h"

#define TAG "AnimationPlayer"

#define ANIMATION_PLAYER_QUEUE_SIZE 16U
#define ANIMATION_PLAYER_BACK_PREFIX "back:"

typedef enum {
    AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    Gui* gui;
    AnimPlayer* anim_player;
    Label* label;
} AnimationPlayerApp;

/* GUI thread, lock held: never waits for room. */
static bool animation_player_input_callback(const InputEvent* event, void* context) {
    AnimationPlayerApp* app = context;
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    uint8_t app_event = AnimationPlayerAppEventExit;
    /* The zero timeout means a full queue loses the press instead of stalling the GUI thread. */
    kelo_message_queue_put(app->event_queue, &app_event, 0);
    return true;
}

static void animation_player_queue_callback(KeloEventLoopObject* object, void* context) {
    AnimationPlayerApp* app = context;
    uint8_t event;
    /* Empties the queue in one go; the loop ends at the first read that returns no event. */
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        if(event == AnimationPlayerAppEventExit) kelo_event_loop_stop(app->event_loop);
    }
}

static AnimationPlayerApp* animation_player_alloc(const char* argument) {
    /* "PREFIX:PATH" takes the path after the first colon; only "back:" chooses the back display. */
    const char* colon = strchr(argument, ':');
    /* "back:/a.anim" gives "/a.anim" on the back display, "x:/a.anim" gives the same path on the
       front, and "/a.anim" is taken whole. */
    const char* path = colon ? colon + 1 : argument;
    /* The compared prefix includes its colon, so "background:/a.anim" does not count as "back:". */
    const bool on_back =
        colon && strncmp(argument, ANIMATION_PLAYER_BACK_PREFIX, strlen(ANIMATION_PLAYER_BACK_PREFIX)) == 0;
    const GuiDisplayId anim_display = on_back ? GuiDisplayIdBack : GuiDisplayIdFront;
    const GuiDisplayId label_display = on_back ? GuiDisplayIdFront : GuiDisplayIdBack;

    AnimationPlayerApp* app = calloc(1, sizeof(AnimationPlayerApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(ANIMATION_PLAYER_QUEUE_SIZE, sizeof(uint8_t));
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            animation_player_queue_callback, app);
    app->gui = kelo_record_open(RECORD_GUI);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    /* Registered before the label and player exist, which works because input arrives with the GUI
       lock held and the callback needs just the queue, created above. */
    gui_layer_add_input_callback(main_layer, animation_player_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(main_layer, label_display));
    widget_set_size_content(label_get_base(app->label));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text_align(app->label, TextAlignCenter);
    app->anim_player = anim_player_alloc(gui_layer_get_root_widget(main_layer, anim_display));
    /* A failed load does not end the application: the label reports it and Back still works. */
    if(anim_player_set_source(app->anim_player, path)) {
        label_set_text(app->label, "Look at other\nscreen");
    } else {
        label_set_text(app->label, "Failed to load animation");
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to load animation");
    }
    gui_unlock(app->gui);
    return app;
}

static void animation_player_free(AnimationPlayerApp* app) {
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->event_queue);
    gui_lock(app->gui);
    /* Must come before the queue is freed, since the callback posts to it; holding the lock keeps
       a call from being in progress. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), animation_player_input_callback);
    anim_player_free(app->anim_player);
    label_free(app->label);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_message_queue_free(app->event_queue);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t animation_player_app(void* arg) {
    /* A null argument becomes an empty string because the parsing calls strchr on it. */
    AnimationPlayerApp* app = animation_player_alloc(arg ? (const char*)arg : "");
    kelo_event_loop_run(app->event_loop);
    animation_player_free(app);
    return 0;
}
