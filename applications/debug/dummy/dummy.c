/*
 * Shows one message on every display and reacts to two keys until it is told to stop. The input
 * callback on the GUI thread turns short presses into event bits on the event loop. The loop's own
 * callback then plays the sound or ends the run, which keeps audio work off the GUI thread.
 */
#include "dummy.h"

#include <stdbool.h>
#include <stdlib.h>

#include "audio.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "label.h"

#define TAG "Dummy"

#define DUMMY_DEFAULT_MESSAGE "Hello There"
#define DUMMY_SOUND "/ext/audio/test.snd"

/* One bit per event, because the loop hands them over as a mask in which both may be set at once. */
typedef enum {
    DummyEventBack = 1U << 0,
    DummyEventStart = 1U << 1,
} DummyEvent;

typedef struct {
    KeloEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    Label* labels[GuiDisplayIdMax];
    /* True when no message was given; with a message, Back does not end the run. */
    bool exit_on_back;
} Dummy;

static void dummy_custom_event_callback(uint32_t events, void* context) {
    Dummy* dummy = context;
    /* Back wins when both bits are set: the return skips the sound. With a message given, the
       check falls through to Start. */
    if((events & DummyEventBack) && dummy->exit_on_back) {
        kelo_event_loop_stop(dummy->event_loop);
        return;
    }
    if((events & DummyEventStart) && !audio_play_file(dummy->audio, DUMMY_SOUND)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Cannot play %s", DUMMY_SOUND);
    }
}

/* GUI thread, lock held. */
static bool dummy_input_callback(const InputEvent* event, void* context) {
    Dummy* dummy = context;
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyBack) {
        /* Claimed even when a message disables the exit; the decision is made later, in the event
           callback. */
        kelo_event_loop_set_custom_event(dummy->event_loop, DummyEventBack);
        return true;
    }
    if(event->key == InputKeyStart) {
        kelo_event_loop_set_custom_event(dummy->event_loop, DummyEventStart);
        return true;
    }
    return false;
}

static Dummy* dummy_alloc(const char* message) {
    Dummy* dummy = calloc(1, sizeof(Dummy));
    kelo_check(dummy);
    /* Tests for null alone, so the caller turns an empty message into null first. */
    dummy->exit_on_back = message == NULL;
    dummy->event_loop = kelo_event_loop_alloc();
    kelo_event_loop_set_custom_event_callback(dummy->event_loop, dummy_custom_event_callback, dummy);
    dummy->audio = kelo_record_open(RECORD_AUDIO);
    /* Playing needs an enable: the dummy holds its own for its run. */
    audio_enable(dummy->audio);
    dummy->gui = kelo_record_open(RECORD_GUI);

    gui_lock(dummy->gui);
    GuiLayer* main_layer = gui_get_layer(dummy->gui, GuiLayerIdMain);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(gui_layer_get_root_widget(main_layer, (GuiDisplayId)display));
        widget_set_size_content(label_get_base(label));
        widget_set_align(label_get_base(label), AlignCenter);
        label_set_text_align(label, TextAlignCenter);
        label_set_text(label, message ? message : DUMMY_DEFAULT_MESSAGE);
        /* Kept by display number so that teardown can free the same set. */
        dummy->labels[display] = label;
    }
    gui_layer_add_input_callback(main_layer, dummy_input_callback, dummy);
    gui_unlock(dummy->gui);
    return dummy;
}

static void dummy_free(Dummy* dummy) {
    gui_lock(dummy->gui);
    /* Removed before the event loop is freed, since the callback sets events on it. */
    gui_layer_remove_input_callback(gui_get_layer(dummy->gui, GuiLayerIdMain), dummy_input_callback);
    for(int display = 0; display < GuiDisplayIdMax; display++) label_free(dummy->labels[display]);
    gui_unlock(dummy->gui);
    kelo_record_close(RECORD_GUI);
    /* Pairs with the enable made at setup, while the record is still open. */
    audio_disable(dummy->audio);
    kelo_record_close(RECORD_AUDIO);
    kelo_event_loop_free(dummy->event_loop);
    free(dummy);
}

int32_t dummy_app(void* arg) {
    const char* message = arg;
    Dummy* dummy = dummy_alloc(message && message[0] ? message : NULL);
    kelo_event_loop_run(dummy->event_loop);
    dummy_free(dummy);
    return 0;
}
