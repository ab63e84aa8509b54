/*
 * GUI service: owns the graphics library and both displays. Record "gui"; thread "Gui".
 *
 * The front LED matrix (72 x 16, RGB888) and the back OLED (160 x 80, L8) are each rendered in direct
 * mode into one whole-frame buffer, redrawn at most every 16 ms and only when something was
 * invalidated, and every frame goes to the front or back display service.
 *
 * Four layers span both displays, drawn Bottom, Main, Top, System from the back to the front. Input
 * goes the other way: each event of "input_events" is offered to System, Top, Main, Bottom in turn;
 * within a layer first to the top-level widgets of the front display's root, then of the back display's
 * root (every visible one gets it), then, when no widget consumed it, to every input callback of the
 * layer, newest first. The first layer that consumes the event ends the dispatch.
 *
 * Locking: the GUI lock is the library's global lock (not recursive). The GUI thread holds it while it
 * runs the library's timers and while it dispatches input, so input callbacks and widget callbacks run
 * with it held and must not take it again. Every other thread holds it around every widget or library
 * call and around adding and removing input callbacks.
 *
 * Calling order of an application: open "gui"; gui_lock; gui_get_layer;
 * gui_layer_add_input_callback; gui_layer_get_root_widget; widgets under the root; gui_unlock.
 * Teardown: gui_lock; gui_layer_remove_input_callback; free the widgets; gui_unlock; close "gui".
 *
 * A NULL Gui or GuiLayer, a NULL callback and an identifier out of range crash.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "input.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} __attribute__((packed)) GuiDisplayId;

typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} __attribute__((packed)) GuiLayerId;

/* The back display's Main root leaves out this column on the right (the status bar's). */
#define GUI_BACK_STATUS_BAR_WIDTH 12

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;

/* True when the callback consumed the event. Runs in the GUI thread with the GUI lock held. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
/* The layer's root on that display, as the parent of new widgets. The root itself is a plain library
 * object, not a Widget: use it only as a parent. */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);

/* Adds the callback at the head of the layer's list. The same function twice on one layer (whatever
 * the contexts) crashes with "Gui: Callback already registered". */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
/* Removes the first item with that function; a function that is not on the list is ignored. */
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/* The display's draw buffer: front 3456 bytes RGB888, back 12800 bytes L8. It holds a complete frame
 * whenever the GUI lock is free. */
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

/* Thread entry of "Gui": builds the service and runs its event loop for ever. */
int32_t gui_srv(void* arg);

#ifdef __cplusplus
}
#endif
