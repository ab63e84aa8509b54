/*
 * Sets up LVGL with two displays and four layers and serves them from one event loop, fed by an
 * input queue and a periodic tick. Input events are queued by a pubsub callback, then dispatched
 * on the GUI thread under the library lock, layer by layer until one consumes them. The tick
 * drives LVGL's timers, which render into a display's buffer, and the flush callback passes that
 * buffer to the display's service. The record is created last, when displays, layer roots and
 * input are ready.
 */
#include "gui.h"

#include <stdlib.h>
#include <string.h>

#include "gui_i.h"
#include "kelo_check.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "lv_kelo_storage.h"
#include "lv_theme_nolt.h"
#include "power.h"

#define TAG "Gui"

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    kelo_check(gui);
    kelo_check(layer_id < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    kelo_check(layer);
    kelo_check(display_id < GuiDisplayIdMax);
    return (Widget*)layer->root_objs[display_id];
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    kelo_check(layer);
    kelo_check(callback);
    // Only the function is compared, because removal finds an item by its function alone.
    for(GuiInputItem* item = layer->input_list; item != NULL; item = item->next) {
        if(item->callback == callback) kelo_crash("Gui: Callback already registered");
    }
    GuiInputItem* item = malloc(sizeof(GuiInputItem));
    item->callback = callback;
    item->context = context;
    // Adding at the head means that a callback added by another callback of this layer is not
    // reached in the pass under way.
    item->next = layer->input_list;
    layer->input_list = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    kelo_check(layer);
    kelo_check(callback);
    // Walks the links rather than the items, so removing the head needs no special case.
    for(GuiInputItem** link = &layer->input_list; *link != NULL; link = &(*link)->next) {
        if((*link)->callback == callback) {
            GuiInputItem* item = *link;
            *link = item->next;
            free(item);
            return;
        }
    }
}

/* ---- input ---- */

static bool gui_layer_widget_pass(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        lv_obj_t* root = layer->root_objs[d];
        // The count is read on every step: a widget's input may delete a sibling.
        for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
            lv_obj_t* child = lv_obj_get_child(root, (int32_t)i);
            // The class test keeps plain library objects under the root from being cast to Widget.
            // The |= has no short cut: later widgets get the event even after one has consumed it.
            if(lv_obj_has_class(child, &widget_lvgl_class)) consumed |= widget_input((Widget*)child, event);
        }
    }
    return consumed;
}

static bool gui_layer_callback_pass(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    GuiInputItem* item = layer->input_list;
    while(item != NULL) {
        // Taken first: a callback may remove itself.
        GuiInputItem* next = item->next;
        consumed |= item->callback(event, item->context);
        item = next;
    }
    return consumed;
}

static void gui_dispatch(Gui* gui, const InputEvent* event) {
    // The GuiLayerId values are the input priority, so renumbering them changes who is offered an
    // event first.
    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        if(gui_layer_widget_pass(layer, event)) return;
        if(gui_layer_callback_pass(layer, event)) return;
    }
}

// Only queues the event and takes no GUI lock. A full queue makes it wait, so no event is dropped.
static void gui_input_events_callback(const void* message, void* context) {
    Gui* gui = context;
    kelo_check(kelo_message_queue_put(gui->input_queue, message, KeloWaitForever) == KeloStatusOk);
}

static void gui_input_queue_callback(KeloEventLoopObject* object, void* context) {
    Gui* gui = context;
    kelo_check(object == gui->input_queue);
    // Held until the queue is empty, across every widget and callback called, so a slow one keeps
    // other threads waiting for the lock.
    lv_lock();
    InputEvent event;
    while(kelo_message_queue_get(gui->input_queue, &event, 0) == KeloStatusOk) {
        gui_dispatch(gui, &event);
    }
    lv_unlock();
}

/* ---- rendering ---- */

static void gui_tick_callback(void* context) {
    (void)context;
    // LVGL takes its own lock inside its timer handler, so taking the non-recursive lock around
    // this call would block the GUI thread on itself.
    lv_timer_periodic_handler();
}

// The area is ignored because the buffer holds the whole frame. front_display_draw returns after
// the frame is copied or dropped, so the buffer can be given back to LVGL at once. The GUI thread
// waits here meanwhile, for 100 ms or more if the front display is being power-cycled.
static void gui_flush_front(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* display = lv_display_get_user_data(disp);
    kelo_check(px_map == display->draw_buffer);
    front_display_draw(display->driver, px_map);
    lv_display_flush_ready(disp);
}

static void gui_flush_back(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* display = lv_display_get_user_data(disp);
    // Direct mode renders into the one buffer given in gui_display_init; another address here
    // would mean that set-up had changed.
    kelo_check(px_map == display->draw_buffer);
    back_display_draw(display->driver, px_map);
    lv_display_flush_ready(disp);
}

static void gui_log_print(lv_log_level_t level, const char* buf) {
    // Every library line ends in a newline; the log adds its own line end.
    size_t length = strlen(buf);
    if(length > 0 && buf[length - 1] == '\n') length--;
    KeloLogLevel log_level;
    switch(level) {
    case LV_LOG_LEVEL_INFO:
        log_level = KeloLogLevelInfo;
        break;
    case LV_LOG_LEVEL_WARN:
        log_level = KeloLogLevelWarn;
        break;
    case LV_LOG_LEVEL_ERROR:
        log_level = KeloLogLevelError;
        break;
    // Trace and user messages end up here, as debug lines.
    default:
        log_level = KeloLogLevelDebug;
        break;
    }
    // The precision cuts off the newline without writing to the library's buffer: "abc\n" prints 3
    // characters.
    kelo_log_print_format(log_level, TAG, "%.*s", (int)length, buf);
}

// What differs between the two displays. It is read only during gui_display_init, so the table can
// live on the stack of gui_alloc.
typedef struct {
    int32_t width;
    int32_t height;
    lv_color_format_t color_format;
    const char* driver_record;
    lv_display_flush_cb_t flush;
    lv_theme_t* (*theme_alloc)(lv_display_t* display);
} GuiDisplayConfig;

static void gui_display_init(GuiDisplay* display, const GuiDisplayConfig* config) {
    // Bytes of one whole frame: 72 * 16 * 3 = 3456 for the front, 160 * 80 * 1 = 12800 for the
    // back.
    const uint32_t size = (uint32_t)(config->width * config->height) * lv_color_format_get_size(config->color_format);
    display->draw_buffer = malloc(size);
    display->lv_display = lv_display_create(config->width, config->height);
    display->driver = kelo_record_open(config->driver_record);
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, config->flush);
    // Must come before the buffers are set, because LVGL works out the length of a buffer row from
    // the colour format.
    lv_display_set_color_format(display->lv_display, config->color_format);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, NULL, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display, config->theme_alloc(display->lv_display));
}

// Picks the object that serves as a layer's root. All are LVGL's own layers or screens, except
// Main on the back display, which gets a new object under the active screen.
static lv_obj_t* gui_layer_root(Gui* gui, GuiLayerId layer_id, GuiDisplayId display_id) {
    lv_display_t* disp = gui->displays[display_id].lv_display;
    switch(layer_id) {
    case GuiLayerIdSystem:
        return lv_display_get_layer_sys(disp);
    case GuiLayerIdTop:
        return lv_display_get_layer_top(disp);
    case GuiLayerIdMain:
        if(display_id == GuiDisplayIdFront) return lv_display_get_screen_active(disp);
        {
            // The back display's right-hand column stays for the status bar on the System layer.
            lv_obj_t* screen = lv_display_get_screen_active(disp);
            lv_obj_t* root = lv_obj_create(screen);
            lv_obj_set_pos(root, 0, 0);
            // On the 160 pixel wide back display this leaves 160 - 12 = 148 pixels.
            lv_obj_set_size(root, lv_display_get_horizontal_resolution(disp) - GUI_BACK_STATUS_BAR_WIDTH,
                            lv_display_get_vertical_resolution(disp));
            return root;
        }
    default:
        return lv_display_get_layer_bottom(disp);
    }
}

Gui* gui_alloc(void) {
    Gui* gui = malloc(sizeof(Gui));
    gui->power = kelo_record_open(RECORD_POWER);

    gui->event_loop = kelo_event_loop_alloc();
    gui->input_queue = kelo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    kelo_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, KeloEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    kelo_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, gui_tick_callback, gui);

    // Has to precede every other LVGL call below, the display set-up included.
    lv_init();
    lv_storage_driver_init();
    // LVGL reads this clock in milliseconds for its timers and animations.
    lv_tick_set_cb(kelo_get_tick);
    lv_delay_set_cb(kelo_delay_ms);
    lv_log_register_print_cb(gui_log_print);

    // clang-format off
    const GuiDisplayConfig configs[GuiDisplayIdMax] = {
        [GuiDisplayIdFront] = {GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, LV_COLOR_FORMAT_RGB888,
                               RECORD_FRONT_DISPLAY, gui_flush_front, lv_theme_front_alloc},
        [GuiDisplayIdBack] = {(int32_t)back_display_get_width(), (int32_t)back_display_get_height(),
                              LV_COLOR_FORMAT_L8, RECORD_BACK_DISPLAY, gui_flush_back, lv_theme_back_alloc},
    };
    // clang-format on
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        gui_display_init(&gui->displays[d], &configs[d]);
    }

    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            kelo_check(layer->root_objs[d] == NULL);
            layer->root_objs[d] = gui_layer_root(gui, (GuiLayerId)l, (GuiDisplayId)d);
            // LVGL objects scroll by default; without this, a widget reaching past the edge could
            // make the whole layer scrollable.
            lv_obj_remove_flag(layer->root_objs[d], LV_OBJ_FLAG_SCROLLABLE);
        }
        layer->input_list = NULL;
    }

    // Subscribed after the layers are complete. Events arriving before the loop runs wait in the
    // queue.
    kelo_pubsub_subscribe(kelo_record_open(RECORD_INPUT_EVENTS), gui_input_events_callback, gui);
    // Other threads can reach the Gui from here on, so set-up that must not race with them belongs
    // above.
    kelo_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* arg) {
    (void)arg;
    Gui* gui = gui_alloc();
    kelo_event_loop_run(gui->event_loop);
    // Reached only if the event loop ends, which counts as a fatal error.
    kelo_crash("Service threads MUST NOT return");
}
