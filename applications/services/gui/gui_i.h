/* The GUI service's record, for the service and its tests. */
#pragma once

#include <gfx/lv.h>

#include "back_display.h"
#include "front_display.h"
#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GUI_INPUT_QUEUE_SIZE 16U
#define GUI_TICK_MS 8U
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputItem* next;
    GuiInputCallback callback;
    void* context;
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver; /* FrontDisplaySrv* or BackDisplaySrv* */
} GuiDisplay;

struct GuiLayer {
    GuiInputItem* input_list; /* newest first */
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

struct Gui {
    void* power;
    KeloEventLoop* event_loop;
    KeloMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

/* Builds the service in the calling thread (steps of gui_srv before its loop runs). */
Gui* gui_alloc(void);

#ifdef __cplusplus
}
#endif
