/*
 * Counts key presses and encoder steps and shows them on the back display. The input callback runs
 * in the GUI thread and just turns an event into a small queue message; the event loop on the app
 * thread takes the messages, updates the model and redraws under the GUI lock. The model therefore
 * needs no lock of its own, as the app thread alone touches it. The desktop is pinned from set-up
 * until the loop has ended.
 */
#include "input_test.h"

#include <stdbool.h>
#include <stdlib.h>

#include "desktop.h"
#include "gui.h"
#include "input.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_record.h"
#include "label.h"

/* Room for presses that arrive while the app thread is drawing; the input callback does not wait
   when it is full. */
#define INPUT_TEST_QUEUE_SIZE 16U
#define INPUT_TEST_FRONT_WIDTH 72

typedef enum {
    InputTestEventTypeExit = 0,
    InputTestEventTypeInput = 1,
} InputTestEventType;

typedef struct {
    uint8_t type; /* InputTestEventType */
    /* An InputKey stored in one byte and cast back when the message is handled. It has no meaning
       in an Exit message. */
    uint8_t input_key;
} InputTestEvent;

typedef struct {
    uint32_t ok;
    uint32_t start;
    int32_t encoder;
    int32_t switch_pos; /* the last switch key, -1 for none */
} InputTestModel;

typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    Gui* gui;
    Desktop* desktop;
    Label* front_label;
    Widget* back_window;
    Label* header_label;
    Label* content_label;
    Label* footer_label;
    InputTestModel input_model;
} InputTestApp;

/* The members not named in the literal become zero, so this clears the counters as well as setting
   the switch to none. */
static void input_test_model_reset(InputTestModel* model) {
    *model = (InputTestModel){.switch_pos = -1};
}

/* Lock held. */
static void input_test_show(InputTestApp* app) {
    const InputTestModel* model = &app->input_model;
    /* The sign is tested before the cast, because -1 is no key and must not reach
       input_get_key_name. */
    label_set_text_fmt(app->content_label, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s", (unsigned long)model->ok,
                       (unsigned long)model->start, (long)model->encoder,
                       model->switch_pos < 0 ? "--" : input_get_key_name((InputKey)model->switch_pos));
}

/* GUI thread, lock held: never waits for room. */
static bool input_test_input_callback(const InputEvent* event, void* context) {
    InputTestApp* app = context;
    InputTestEvent app_event = {.input_key = event->key};
    /* Back has two uses: held it ends the test, short it travels on as an ordinary key and resets
       the counters. Long presses of other keys and the remaining event types are left unconsumed. */
    if(event->type == InputTypeLong && event->key == InputKeyBack) {
        app_event.type = InputTestEventTypeExit;
    } else if(event->type == InputTypeShort) {
        app_event.type = InputTestEventTypeInput;
    } else {
        return false;
    }
    kelo_message_queue_put(app->event_queue, &app_event, 0);
    return true;
}

/* Runs on the app thread for each short press. Up, Up, Down leaves the encoder at 1, and it goes
   below zero when Down outnumbers Up. */
static void input_test_handle_key(InputTestApp* app, InputKey key) {
    InputTestModel* model = &app->input_model;
    switch(key) {
    case InputKeyUp:
        model->encoder++;
        break;
    case InputKeyDown:
        model->encoder--;
        break;
    case InputKeyOk:
        model->ok++;
        break;
    case InputKeyStart:
        model->start++;
        break;
    case InputKeyBack:
        /* Also forgets the switch position: the display shows "--" until the switch is moved
           again. */
        input_test_model_reset(model);
        break;
    default:
        /* Relies on the switch keys lying together in InputKey, from InputKeyNolt to
           InputKeySettings. A key outside that range changes nothing, though the text is still
           redrawn. */
        if(key >= InputKeyNolt && key <= InputKeySettings) model->switch_pos = (int32_t)key;
        break;
    }
    gui_lock(app->gui);
    input_test_show(app);
    gui_unlock(app->gui);
}

static void input_test_queue_callback(KeloEventLoopObject* object, void* context) {
    InputTestApp* app = context;
    InputTestEvent event;
    /* Empties the queue with a zero timeout. Stopping the loop does not leave this one, so
       messages queued behind an Exit are still handled while the app is intact. */
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        if(event.type == InputTestEventTypeExit) {
            kelo_event_loop_stop(app->event_loop);
        } else {
            input_test_handle_key(app, (InputKey)event.input_key);
        }
    }
}

/* The label takes the size of its text, and the alignment then places that box in the parent. Lock
   held. */
static Label* input_test_label(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    widget_set_size_content(label_get_base(label));
    widget_set_align(label_get_base(label), align);
    label_set_text(label, text);
    return label;
}

static InputTestApp* input_test_alloc(void) {
    InputTestApp* app = calloc(1, sizeof(InputTestApp));
    kelo_check(app);
    input_test_model_reset(&app->input_model);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(INPUT_TEST_QUEUE_SIZE, sizeof(InputTestEvent));
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            input_test_queue_callback, app);
    app->gui = kelo_record_open(RECORD_GUI);
    app->desktop = kelo_record_open(RECORD_DESKTOP);
    /* The switch is one of the inputs under test: its moves must not replace the test. */
    desktop_pin_current_app(app->desktop, true);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->front_label =
        input_test_label(gui_layer_get_root_widget(main_layer, GuiDisplayIdFront), "Look at back display", AlignCenter);
    /* Wider than the matrix in one line: two centred lines instead. */
    widget_set_width(label_get_base(app->front_label), INPUT_TEST_FRONT_WIDTH);
    label_set_text_align(app->front_label, TextAlignCenter);
    app->back_window = widget_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack));
    app->header_label = input_test_label(app->back_window, "Input Test", AlignTopMid);
    app->content_label = input_test_label(app->back_window, "", AlignLeftMid);
    label_set_line_spacing(app->content_label, 2);
    app->footer_label = input_test_label(app->back_window, "Hold 'Back' to exit", AlignBottomRight);
    /* Draws the starting zeros and "--" before the input callback is in place, so the back is not
       blank until the first key. */
    input_test_show(app);
    gui_layer_add_input_callback(main_layer, input_test_input_callback, app);
    gui_unlock(app->gui);
    return app;
}

static void input_test_free(InputTestApp* app) {
    desktop_pin_current_app(app->desktop, false);
    /* The loop lets go of the queue before either is freed. */
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->event_queue);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_test_input_callback);
    /* The three back labels are children of the back window, so they are freed before it. */
    label_free(app->front_label);
    label_free(app->header_label);
    label_free(app->content_label);
    label_free(app->footer_label);
    widget_free(app->back_window);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_DESKTOP);
    kelo_record_close(RECORD_GUI);
    /* Freed only after the input callback is gone, since that callback puts into this queue. */
    kelo_message_queue_free(app->event_queue);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t input_test_app(void* arg) {
    (void)arg;
    InputTestApp* app = input_test_alloc();
    kelo_event_loop_run(app->event_loop);
    input_test_free(app);
    return 0;
}
