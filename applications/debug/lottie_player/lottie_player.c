/*
 * Plays a Lottie file on the front display and lets the keys shift one of its slots. The input
 * callback in the GUI thread translates short presses into one-byte events; the event loop on the
 * app thread takes them from the queue, changes the offset and hands the animation a new slot
 * override as JSON. The offset and the JSON buffer belong to the app thread, while calls on the
 * animation and the label need the GUI lock.
 */
#include "lottie_player.h"

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "label.h"
#include "lottie_animation.h"

#define TAG "LottiePlayer"

#define LOTTIE_PLAYER_QUEUE_SIZE 16U
#define LOTTIE_PLAYER_DEFAULT_PATH "/ext/apps_assets/lottie_player/wave.json"
#define LOTTIE_PLAYER_SLOT "wave_offset"
/* Added or taken off per press: three times Up gives about 0.6, and one Down from the start gives
   -0.2. */
#define LOTTIE_PLAYER_OFFSET_STEP 0.2f
/* The text takes 79 characters for an offset of 0.2. Even the largest float, printed by %f with 39
   digits before the point, stays below 128; a longer slot name or format eats into that room. */
#define LOTTIE_PLAYER_SLOT_LENGTH 128U
#define LOTTIE_PLAYER_SCROLL_MS 3000U /* one way of a path too long for the display */

/* Sent through the queue as a single uint8_t, so the values must fit in one byte. */
typedef enum {
    LottiePlayerEventExit = 0,
    LottiePlayerEventIncOffset = 1,
    LottiePlayerEventDecOffset = 2,
} LottiePlayerEvent;

typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    char slot_json[LOTTIE_PLAYER_SLOT_LENGTH];
    Gui* gui;
    LottieAnimation* lottie;
    Label* back_label;
    /* Starts at zero and is not applied until the first Up or Down; until then the file's own slot
       value stands. */
    float offset;
} LottiePlayer;

/* GUI thread, lock held: never waits for room. */
static bool lottie_player_input_callback(const InputEvent* event, void* context) {
    LottiePlayer* player = context;
    /* Long presses and the other event types stay unconsumed, as do short presses of keys not
       named below. */
    if(event->type != InputTypeShort) return false;
    uint8_t app_event;
    switch(event->key) {
    case InputKeyBack:
        app_event = LottiePlayerEventExit;
        break;
    case InputKeyUp:
        app_event = LottiePlayerEventIncOffset;
        break;
    case InputKeyDown:
        app_event = LottiePlayerEventDecOffset;
        break;
    default:
        return false;
    }
    kelo_message_queue_put(player->event_queue, &app_event, 0);
    return true;
}

/* The slot moves by the offset vertically; the offset has no bounds. */
static void lottie_player_apply_offset(LottiePlayer* player) {
    /* The first number, x, stays at 0 and the second, y, takes the offset: one Up gives "k": [
       0.000000, 0.200000 ]. The "a": 0 marks the value as not animated. */
    snprintf(player->slot_json, sizeof(player->slot_json),
             "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}", LOTTIE_PLAYER_SLOT, 0.0,
             (double)player->offset);
    /* The text is built before the lock and logged after it, so the GUI thread waits only for the
       override itself. */
    gui_lock(player->gui);
    bool applied = lottie_animation_override_slot(player->lottie, player->slot_json);
    gui_unlock(player->gui);
    if(applied) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Slot: %s", player->slot_json);
    } else {
        /* The offset keeps its new value after a failure, so the next press steps on from there. */
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to override slot");
    }
}

static void lottie_player_queue_callback(KeloEventLoopObject* object, void* context) {
    LottiePlayer* player = context;
    uint8_t event;
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        switch(event) {
        case LottiePlayerEventExit:
            kelo_event_loop_stop(player->event_loop);
            break;
        case LottiePlayerEventIncOffset:
            player->offset += LOTTIE_PLAYER_OFFSET_STEP;
            lottie_player_apply_offset(player);
            break;
        case LottiePlayerEventDecOffset:
            player->offset -= LOTTIE_PLAYER_OFFSET_STEP;
            lottie_player_apply_offset(player);
            break;
        default:
            /* Only the input callback fills the queue, so another value means the enum and this
               switch no longer match. */
            kelo_crash("Unknown event");
        }
    }
}

/* The path is used only during this call, for loading and for the label text. */
static LottiePlayer* lottie_player_alloc(const char* path) {
    LottiePlayer* player = calloc(1, sizeof(LottiePlayer));
    kelo_check(player);
    player->event_loop = kelo_event_loop_alloc();
    player->event_queue = kelo_message_queue_alloc(LOTTIE_PLAYER_QUEUE_SIZE, sizeof(uint8_t));
    kelo_event_loop_subscribe_message_queue(player->event_loop, player->event_queue, KeloEventLoopEventIn,
                                            lottie_player_queue_callback, player);
    player->gui = kelo_record_open(RECORD_GUI);

    gui_lock(player->gui);
    GuiLayer* main_layer = gui_get_layer(player->gui, GuiLayerIdMain);
    /* Registered before the animation exists, which is fine because the lock is held until
       everything is built. Events wait in the queue until the loop runs. */
    gui_layer_add_input_callback(main_layer, lottie_player_input_callback, player);
    player->lottie = lottie_animation_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront));
    player->back_label = label_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack));
    /* The display's width, and a path longer than that scrolls: centred and cut, its name never showed. */
    lv_obj_set_size(&label_get_base(player->back_label)->base, LV_PCT(100), LV_SIZE_CONTENT);
    widget_set_align(label_get_base(player->back_label), AlignCenter);
    label_set_text_align(player->back_label, TextAlignCenter);
    label_set_line_spacing(player->back_label, 4);
    /* A file that does not load is not fatal: the app stays up with the message on the back until
       a short Back. */
    if(lottie_animation_set_source(player->lottie, path)) {
        label_set_text_fmt(player->back_label, "Playing animation:\n%s", path);
    } else {
        label_set_text_fmt(player->back_label, "Failed to load:\n%s", path);
    }
    label_set_long_content_mode(player->back_label, LabelLongContentModeScroll, LOTTIE_PLAYER_SCROLL_MS);
    gui_unlock(player->gui);
    return player;
}

static void lottie_player_free(LottiePlayer* player) {
    kelo_event_loop_unsubscribe(player->event_loop, (KeloEventLoopObject*)player->event_queue);
    gui_lock(player->gui);
    /* After this no new events are queued, so the queue can be freed further down. */
    gui_layer_remove_input_callback(gui_get_layer(player->gui, GuiLayerIdMain), lottie_player_input_callback);
    lottie_animation_free(player->lottie);
    label_free(player->back_label);
    gui_unlock(player->gui);
    kelo_record_close(RECORD_GUI);
    kelo_message_queue_free(player->event_queue);
    kelo_event_loop_free(player->event_loop);
    free(player);
}

int32_t lottie_player_app(void* arg) {
    const char* path = arg;
    /* Both a null and an empty argument select the bundled file. */
    LottiePlayer* player = lottie_player_alloc(path && path[0] ? path : LOTTIE_PLAYER_DEFAULT_PATH);
    kelo_event_loop_run(player->event_loop);
    lottie_player_free(player);
    return 0;
}
