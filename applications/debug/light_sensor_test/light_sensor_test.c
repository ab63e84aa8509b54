/*
 * Shows live light sensor readings on the back display. A periodic timer on the event loop reads
 * the raw channels and the lux values and redraws the labels, while the light level comes by
 * another way: a pubsub callback queues each change and the queue callback stores it for the next
 * redraw. Input goes through the same queue, where Exit stops the loop. The readings and the level
 * are thus written on the app thread alone, and the GUI lock is needed only for the widgets.
 */
#include "light_sensor_test.h"

#include <stdbool.h>
#include <stdlib.h>

#include "flex_box.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "label.h"
#include "light_sensor.h"

#define LIGHT_SENSOR_TEST_QUEUE_SIZE 16U
/* About 60 readings and redraws a second. */
#define LIGHT_SENSOR_TEST_READ_MS 16U

typedef enum {
    LightSensorTestEventTypeExit = 0,
    LightSensorTestEventTypeLevel = 1,
} LightSensorTestEventType;

/* One message type serves both senders, the pubsub callback and the input callback; the level is
   read only when the type is Level. */
typedef struct {
    uint8_t type; /* LightSensorTestEventType */
    LightSensorLevel level;
} LightSensorTestEvent;

typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue;
    KeloEventLoopTimer* timer;
    Gui* gui;
    KeloPubSub* light_sensor_events;
    KeloPubSubSubscription* light_sensor_subscription;
    FlexLayout* flex;
    Label* raw_600nm_label;
    Label* raw_840nm_label;
    Label* lux_instant_label;
    Label* lux_mean_label;
    Label* level_label;
    /* The last readings, kept between timer ticks. They start at zero, which is what the first
       drawing shows. */
    uint16_t raw_600nm;
    uint16_t raw_840nm;
    float lux_instant;
    float lux_mean;
    /* Read once at the start and then changed only by queued events. */
    LightSensorLevel level;
} LightSensorTestApp;

/* Lock held. */
static void light_sensor_test_show(LightSensorTestApp* app) {
    label_set_text_fmt(app->raw_600nm_label, "600nm: %d", app->raw_600nm);
    label_set_text_fmt(app->raw_840nm_label, "840nm: %d", app->raw_840nm);
    label_set_text_fmt(app->lux_instant_label, "Lux instant: %.2f", (double)app->lux_instant);
    label_set_text_fmt(app->lux_mean_label, "Lux mean: %.2f", (double)app->lux_mean);
    label_set_text_fmt(app->level_label, "Light level: %d", app->level);
}

static void light_sensor_test_timer_callback(void* context) {
    LightSensorTestApp* app = context;
    /* All readings are taken before the lock, so the GUI thread is not held up while the sensor is
       read. */
    app->lux_instant = light_sensor_get_lux_instant();
    app->lux_mean = light_sensor_get_lux();
    /* A failed read keeps the value shown before. */
    light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm);
    light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
    gui_lock(app->gui);
    light_sensor_test_show(app);
    gui_unlock(app->gui);
}

/* The publisher's thread: the queue has room for a burst of changes, a full one drops the newest. */
static void light_sensor_test_level_callback(const void* message, void* context) {
    LightSensorTestApp* app = context;
    const LightSensorEvent* event = message;
    /* Other events of the same pubsub do not carry a new level and are passed over. */
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    LightSensorTestEvent app_event = {.type = LightSensorTestEventTypeLevel, .level = event->light_level};
    kelo_message_queue_put(app->event_queue, &app_event, 0);
}

/* GUI thread, lock held: never waits for room. */
static bool light_sensor_test_input_callback(const InputEvent* event, void* context) {
    LightSensorTestApp* app = context;
    /* Every event but a short Back is left unconsumed. */
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    LightSensorTestEvent app_event = {.type = LightSensorTestEventTypeExit};
    kelo_message_queue_put(app->event_queue, &app_event, 0);
    return true;
}

static void light_sensor_test_queue_callback(KeloEventLoopObject* object, void* context) {
    LightSensorTestApp* app = context;
    LightSensorTestEvent event;
    /* Takes all waiting messages in one call. After several level changes the last one wins. */
    while(kelo_message_queue_get((KeloMessageQueue*)object, &event, 0) == KeloStatusOk) {
        if(event.type == LightSensorTestEventTypeExit) {
            kelo_event_loop_stop(app->event_loop);
        } else {
            /* Stored without drawing: the timer's next tick, some 16 ms later, puts it on the
               display, so a burst of changes costs no extra redraws. */
            app->level = event.level;
        }
    }
}

/* Adds a row to the flex column, so the order of the calls is the order on the display. Only the
   height follows the text. Lock held, and the column must exist. */
static Label* light_sensor_test_label(LightSensorTestApp* app) {
    Label* label = label_alloc(flex_layout_get_base(app->flex));
    widget_set_height_content(label_get_base(label));
    return label;
}

static LightSensorTestApp* light_sensor_test_alloc(void) {
    LightSensorTestApp* app = calloc(1, sizeof(LightSensorTestApp));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    app->event_queue = kelo_message_queue_alloc(LIGHT_SENSOR_TEST_QUEUE_SIZE, sizeof(LightSensorTestEvent));
    /* Allocated here but started only by the app function, once the labels it draws into exist. */
    app->timer = kelo_event_loop_timer_alloc(app->event_loop, light_sensor_test_timer_callback,
                                             KeloEventLoopTimerTypePeriodic, app);
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, KeloEventLoopEventIn,
                                            light_sensor_test_queue_callback, app);
    app->gui = kelo_record_open(RECORD_GUI);
    app->light_sensor_events = kelo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    /* The events report changes, so the level in force at the start has to be asked for; without
       this the display would show 0 until the first change. */
    app->level = light_sensor_get_light_level();
    app->light_sensor_subscription =
        kelo_pubsub_subscribe(app->light_sensor_events, light_sensor_test_level_callback, app);

    gui_lock(app->gui);
    GuiLayer* main_layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->flex = flex_layout_alloc(gui_layer_get_root_widget(main_layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->raw_600nm_label = light_sensor_test_label(app);
    app->raw_840nm_label = light_sensor_test_label(app);
    app->lux_instant_label = light_sensor_test_label(app);
    flex_layout_set_child_widget_grow(app->flex, label_get_base(app->lux_instant_label), 2);
    app->lux_mean_label = light_sensor_test_label(app);
    app->level_label = light_sensor_test_label(app);
    /* Fills the labels before the first tick, with zeros for the readings and the real light
       level. */
    light_sensor_test_show(app);
    gui_layer_add_input_callback(main_layer, light_sensor_test_input_callback, app);
    gui_unlock(app->gui);
    return app;
}

static void light_sensor_test_free(LightSensorTestApp* app) {
    /* The publisher goes first: its callback runs in another thread and puts into the queue, which
       must outlive it. */
    kelo_pubsub_unsubscribe(app->light_sensor_events, app->light_sensor_subscription);
    kelo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    /* Freed before the labels, because its callback writes to them, and before the loop it belongs
       to. */
    kelo_event_loop_timer_free(app->timer);
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->event_queue);
    gui_lock(app->gui);
    /* The second sender into the queue is removed under the lock, so it cannot be in the middle of
       a put when the queue is freed below. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), light_sensor_test_input_callback);
    /* The labels are children of the flex column and go before it. */
    label_free(app->raw_600nm_label);
    label_free(app->raw_840nm_label);
    label_free(app->lux_instant_label);
    label_free(app->lux_mean_label);
    label_free(app->level_label);
    flex_layout_free(app->flex);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_GUI);
    kelo_message_queue_free(app->event_queue);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t light_sensor_test_app(void* arg) {
    (void)arg;
    LightSensorTestApp* app = light_sensor_test_alloc();
    /* The period is given in ticks, hence the conversion from milliseconds. */
    kelo_event_loop_timer_start(app->timer, kelo_ms_to_ticks(LIGHT_SENSOR_TEST_READ_MS));
    kelo_event_loop_run(app->event_loop);
    light_sensor_test_free(app);
    return 0;
}
