#include "message_app.h"

#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_record.h"
#include "label.h"

#define MESSAGE_APP_DEFAULT_TEXT "Hello There"
#define MESSAGE_APP_SCROLL_MS 3000U /* one way of a text wider than the display */

typedef struct {
    KeloEventLoop* event_loop;
    Gui* gui;
    Label* label;
} MessageApp;

/* GUI thread: a short Back ends the application; every other key is left to the layers below. */
static bool message_app_input_callback(const InputEvent* event, void* context) {
    MessageApp* app = context;
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    kelo_event_loop_stop(app->event_loop);
    return true;
}

int32_t message_app(void* arg) {
    const char* text = arg ? arg : MESSAGE_APP_DEFAULT_TEXT;
    MessageApp app = {.event_loop = kelo_event_loop_alloc()}; /* its default handler stops it on Exit */
    app.gui = kelo_record_open(RECORD_GUI);

    gui_lock(app.gui);
    GuiLayer* layer = gui_get_layer(app.gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, message_app_input_callback, &app);
    app.label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    label_set_text(app.label, text);
    /* The display's width: a longer text (the loader's errors) scrolls through it instead of being cut. */
    lv_obj_set_width(&label_get_base(app.label)->base, LV_PCT(100));
    label_set_long_content_mode(app.label, LabelLongContentModeScroll, MESSAGE_APP_SCROLL_MS);
    gui_unlock(app.gui);

    kelo_event_loop_run(app.event_loop);

    gui_lock(app.gui);
    gui_layer_remove_input_callback(layer, message_app_input_callback);
    label_free(app.label);
    gui_unlock(app.gui);
    kelo_record_close(RECORD_GUI);
    kelo_event_loop_free(app.event_loop);
    return 0;
}
