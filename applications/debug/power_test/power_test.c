/*
 * Shows a power menu, a live readout of the power state and a full-white front display, as three
 * scenes of one application. Keys and menu choices are put into a queue by the GUI side; the event
 * loop takes them out and hands each to the current scene, which may switch to another. The white
 * canvas lies over the readout, whose labels and periodic refresh stay alive beneath it. Scene
 * changes run on the loop's thread and take the GUI lock around widget work.
 */
#include "power_test.h"

#include <stdlib.h>

#include "brightness_control.h"
#include "canvas.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "label.h"
#include "menu.h"
#include "power.h"
#include "power_test_readout.h"

#define TAG "PowerTest"

#define POWER_TEST_TICK_MS 500U
#define POWER_TEST_FULL_BRIGHTNESS 100

/* Off, Reboot and Info double as the submenu's item indexes. PowerTestTick has to stay the highest
   value, because the queue callback rejects anything above it. */
typedef enum {
    PowerTestBack = 0,
    PowerTestOK = 1,
    PowerTestInfo = 2,
    PowerTestOff = 3,
    PowerTestReboot = 4,
    PowerTestTick = 5,
} PowerTestEvent;

typedef enum {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
} PowerTestScene;

/* The submenus exist only in the menu scene, the labels in the info and canvas scenes, the canvas
   only in its own; leaving a scene sets its pointers back to NULL. */
typedef struct {
    KeloEventLoop* event_loop;
    KeloMessageQueue* queue; /* one uint32_t PowerTestEvent */
    Gui* gui;
    Submenu* submenu_front;
    Submenu* submenu_back;
    Canvas* canvas_front;
    Label* label_front;
    Label* label_back;
    PowerTestScene scene;
} PowerTest;

/* GUI thread: a full queue drops the event (the key is simply pressed again). */
static void power_test_put(PowerTest* app, PowerTestEvent event) {
    const uint32_t value = event;
    kelo_message_queue_put(app->queue, &value, 0);
}

/* Back is consumed. Ok is queued but reported as not handled, so it is left to the widgets too;
   the menu scene ignores the queued event and acts on the submenu's choice instead. */
static bool power_test_input_callback(const InputEvent* event, void* context) {
    PowerTest* app = context;
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyBack) {
        power_test_put(app, PowerTestBack);
        return true;
    }
    if(event->key == InputKeyOk) power_test_put(app, PowerTestOK);
    return false;
}

static void power_test_submenu_callback(uint32_t index, void* context) {
    /* The items were added with event values as their indexes, so the index is the event. */
    power_test_put(context, (PowerTestEvent)index);
}

/* Called with the GUI lock held. */
static Widget* power_test_root(PowerTest* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

static Submenu* power_test_submenu(PowerTest* app, GuiDisplayId display, SubmenuItemCallback callback) {
    Submenu* submenu = submenu_alloc(power_test_root(app, display));
    submenu_add_item(submenu, "Off", PowerTestOff, callback, app);
    submenu_add_item(submenu, "Reboot", PowerTestReboot, callback, app);
    submenu_add_item(submenu, "Info", PowerTestInfo, callback, app);
    return submenu;
}

static void power_test_menu_enter(PowerTest* app) {
    gui_lock(app->gui);
    app->submenu_front = power_test_submenu(app, GuiDisplayIdFront, power_test_submenu_callback);
    /* The back only mirrors the list: choosing happens on the front. */
    app->submenu_back = power_test_submenu(app, GuiDisplayIdBack, NULL);
    gui_unlock(app->gui);
    app->scene = PowerTestSceneMenu;
}

static void power_test_menu_leave(PowerTest* app) {
    gui_lock(app->gui);
    submenu_free(app->submenu_front);
    submenu_free(app->submenu_back);
    gui_unlock(app->gui);
    app->submenu_front = NULL;
    app->submenu_back = NULL;
}

static void power_test_info_update(PowerTest* app) {
    PowerInfo info;
    Power* power = kelo_record_open(RECORD_POWER);
    /* The power state is read and turned into text before the GUI lock is taken, which keeps the
       lock short. */
    power_get_info(power, &info);
    kelo_record_close(RECORD_POWER);
    PowerTestReadout readout;
    power_test_readout_build(&info, &readout);
    /* One log line for each flag character; an empty string logs nothing. */
    for(const char* flag = readout.flags; *flag; flag++) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "%c", *flag);
    }
    gui_lock(app->gui);
    label_set_text(app->label_front, readout.front);
    label_set_text(app->label_back, readout.back);
    gui_unlock(app->gui);
}

/* The loop's own thread: it refreshes at once instead of queueing, since only this thread empties the
 * queue and a put into a full one would wait for ever. */
static void power_test_tick(void* context) {
    power_test_info_update(context);
}

/* The labels must exist before the first update writes to them. That update fills them at once, as
   the first tick comes only 500 ms later. */
static void power_test_info_enter(PowerTest* app) {
    gui_lock(app->gui);
    app->label_front = label_alloc(power_test_root(app, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->label_front), AlignLeftMid);
    app->label_back = label_alloc(power_test_root(app, GuiDisplayIdBack));
    gui_unlock(app->gui);
    app->scene = PowerTestSceneInfo;
    power_test_info_update(app);
    kelo_event_loop_tick_set(app->event_loop, kelo_ms_to_ticks(POWER_TEST_TICK_MS), power_test_tick, app);
}

static void power_test_info_leave(PowerTest* app) {
    /* The tick goes before the labels it writes to. Both run on the loop's thread, so no refresh
       can be half done here. */
    kelo_event_loop_tick_set(app->event_loop, 0, NULL, NULL);
    gui_lock(app->gui);
    label_free(app->label_front);
    label_free(app->label_back);
    gui_unlock(app->gui);
    app->label_front = NULL;
    app->label_back = NULL;
}

/* Each set on entering the canvas is paired with a reset on leaving it; without the reset the
   front display would stay at full brightness. */
static void power_test_brightness_override(bool set) {
    BrightnessControl* control = kelo_record_open(RECORD_BRIGHTNESS_CONTROL);
    if(set) {
        brightness_control_set_brightness_override(control, BrightnessControlModuleFrontDisplay,
                                                   POWER_TEST_FULL_BRIGHTNESS);
    } else {
        brightness_control_reset_brightness_override(control, BrightnessControlModuleFrontDisplay);
    }
    kelo_record_close(RECORD_BRIGHTNESS_CONTROL);
}

/* Entered from the info scene without leaving it, so the labels stay and the canvas, as large as
   the root, covers the front one. */
static void power_test_canvas_enter(PowerTest* app) {
    gui_lock(app->gui);
    Widget* root = power_test_root(app, GuiDisplayIdFront);
    app->canvas_front = canvas_alloc(root, widget_get_width(root), widget_get_height(root));
    canvas_set_fill_color(app->canvas_front, (Color){.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF});
    canvas_draw_begin(app->canvas_front);
    canvas_fill(app->canvas_front);
    canvas_draw_end(app->canvas_front);
    gui_unlock(app->gui);
    power_test_brightness_override(true);
    app->scene = PowerTestSceneCanvas;
}

static void power_test_canvas_leave(PowerTest* app) {
    gui_lock(app->gui);
    canvas_free(app->canvas_front);
    gui_unlock(app->gui);
    app->canvas_front = NULL;
    power_test_brightness_override(false);
}

static void power_test_menu_event(PowerTest* app, PowerTestEvent event) {
    switch(event) {
    case PowerTestBack:
        /* Only ends the loop; the menu itself is freed afterwards by power_test_free, which goes
           by the scene. */
        kelo_event_loop_stop(app->event_loop);
        break;
    case PowerTestInfo:
        /* The old scene is freed before the new one is built, so the two never share the display. */
        power_test_menu_leave(app);
        power_test_info_enter(app);
        break;
    case PowerTestOff: {
        Power* power = kelo_record_open(RECORD_POWER);
        power_off(power); /* refused while USB powers the device */
        kelo_record_close(RECORD_POWER);
        break;
    }
    case PowerTestReboot: {
        Power* power = kelo_record_open(RECORD_POWER);
        power_reboot(power, PowerRebootNormal);
        kelo_record_close(RECORD_POWER);
        break;
    }
    case PowerTestOK:
    case PowerTestTick:
        break;
    }
}

static void power_test_info_event(PowerTest* app, PowerTestEvent event) {
    switch(event) {
    case PowerTestBack:
        power_test_info_leave(app);
        power_test_menu_enter(app);
        break;
    case PowerTestOK:
        power_test_canvas_enter(app);
        break;
    case PowerTestTick:
        power_test_info_update(app);
        break;
    /* Menu choices have no meaning here; one still queued when the scene changed is dropped. */
    case PowerTestInfo:
    case PowerTestOff:
    case PowerTestReboot:
        break;
    }
}

static void power_test_canvas_event(PowerTest* app, PowerTestEvent event) {
    switch(event) {
    case PowerTestBack:
        power_test_canvas_leave(app);
        /* Set by hand and not through power_test_info_enter, which would allocate a second pair of
           labels and lose the first. */
        app->scene = PowerTestSceneInfo;
        break;
    case PowerTestTick:
        power_test_info_update(app);
        break;
    case PowerTestOK:
    case PowerTestInfo:
    case PowerTestOff:
    case PowerTestReboot:
        break;
    }
}

static void power_test_queue_callback(KeloEventLoopObject* object, void* context) {
    PowerTest* app = context;
    kelo_check((KeloMessageQueue*)object == app->queue);
    uint32_t value = 0;
    /* Takes exactly one event without waiting: the loop calls this when the queue has something,
       so an empty queue is a broken rule and stops the device. */
    kelo_check(kelo_message_queue_get(app->queue, &value, 0) == KeloStatusOk);
    if(value > PowerTestTick) kelo_crash("PowerTest: unknown event");
    const PowerTestEvent event = (PowerTestEvent)value;
    /* The scene is that of the moment the event is handled, not of the key press. */
    switch(app->scene) {
    case PowerTestSceneMenu:
        power_test_menu_event(app, event);
        break;
    case PowerTestSceneInfo:
        power_test_info_event(app, event);
        break;
    case PowerTestSceneCanvas:
        power_test_canvas_event(app, event);
        break;
    }
}

static PowerTest* power_test_alloc(void) {
    PowerTest* app = calloc(1, sizeof(PowerTest));
    kelo_check(app);
    app->event_loop = kelo_event_loop_alloc();
    /* Room for a single event: a key that comes before the loop has taken the last one is dropped. */
    app->queue = kelo_message_queue_alloc(1, sizeof(uint32_t));
    kelo_event_loop_subscribe_message_queue(app->event_loop, app->queue, KeloEventLoopEventIn,
                                            power_test_queue_callback, app);
    app->gui = kelo_record_open(RECORD_GUI);
    gui_lock(app->gui);
    /* Keys may arrive from here on; their events wait in the queue until the loop runs. */
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_test_input_callback, app);
    gui_unlock(app->gui);
    power_test_menu_enter(app);
    return app;
}

static void power_test_free(PowerTest* app) {
    /* The input callback goes first, so no key can put an event into a queue that is about to be
       freed. */
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_test_input_callback);
    gui_unlock(app->gui);
    switch(app->scene) {
    /* Two layers to undo: the canvas first, then the labels and the tick beneath it. */
    case PowerTestSceneCanvas:
        power_test_canvas_leave(app);
        power_test_info_leave(app);
        break;
    case PowerTestSceneInfo:
        power_test_info_leave(app);
        break;
    case PowerTestSceneMenu:
        power_test_menu_leave(app);
        break;
    }
    kelo_record_close(RECORD_GUI);
    /* The loop must let go of the queue before the queue is freed, and the loop itself goes last. */
    kelo_event_loop_unsubscribe(app->event_loop, (KeloEventLoopObject*)app->queue);
    kelo_message_queue_free(app->queue);
    kelo_event_loop_free(app->event_loop);
    free(app);
}

int32_t power_test_app(void* args) {
    (void)args;
    PowerTest* app = power_test_alloc();
    kelo_event_loop_run(app->event_loop);
    power_test_free(app);
    return 0;
}
