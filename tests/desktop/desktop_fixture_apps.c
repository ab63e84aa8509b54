/*
 * Small applications that paint the front display in one solid colour with a white text, so that a
 * test can tell from the pixels which one runs. Three of them go through fixture_run, which shows
 * the label, blocks in an event loop and then releases everything. The stubborn one shares only
 * fixture_show and never reaches a release.
 */
#include "desktop_fixture_apps.h"

#include <string.h>

#include "gui.h"
#include "kelo_event_loop.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "label.h"
#include "loader.h"
#include "widget.h"

/* The label is made as large as the root widget, so its background covers the display. The caller
   owns the returned label; fixture_hide frees it under the same lock. */
static Label* fixture_show(Gui* gui, Color background, const char* text) {
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
    Label* label = label_alloc(root);
    Widget* widget = label_get_base(label);
    widget_set_width(widget, widget_get_width(root));
    widget_set_height(widget, widget_get_height(root));
    widget_set_background_color(widget, background);
    label_set_text_color(label, (Color){.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF});
    label_set_text(label, text);
    gui_unlock(gui);
    return label;
}

static void fixture_hide(Gui* gui, Label* label) {
    gui_lock(gui);
    label_free(label);
    gui_unlock(gui);
}

/* Shows the text until the loader's Exit stops the loop. */
static int32_t fixture_run(Color background, const char* text) {
    Gui* gui = kelo_record_open(RECORD_GUI);
    KeloEventLoop* loop = kelo_event_loop_alloc();
    Label* label = fixture_show(gui, background, text);
    kelo_event_loop_run(loop);
    /* The label goes first, while the GUI record that supplied the pointer is still open. */
    fixture_hide(gui, label);
    kelo_event_loop_free(loop);
    kelo_record_close(RECORD_GUI);
    return 0;
}

int32_t desktop_fixture_power_on(void* args) {
    (void)args;
    return fixture_run((Color){.b = 0x40, .g = 0, .r = 0, .a = 0xFF}, "ON");
}

int32_t desktop_fixture_app(void* args) {
    if(args) kelo_log_print_format(KeloLogLevelInfo, "FixtureApp", "args: %s", (const char*)args);
    /* Position 1 gives "custom": the application then asks for another one through the command. */
    if(args && strcmp(args, "custom") == 0) {
        /* The new instance gets "-x", which differs from "custom", so it does not issue the
           command again. The desktop test expects the log to end right after "-x", without the
           blank that precedes the line break here. */
        KeloString* command = kelo_string_alloc_set_str("open \"Fixture App\" -x \r\n");
        loader_cli_command(NULL, command, NULL);
        kelo_string_free(command);
    }
    return fixture_run((Color){.b = 0, .g = 0xFF, .r = 0, .a = 0xFF},
                       kelo_thread_get_appid(kelo_thread_get_current_id()));
}

int32_t desktop_fixture_message(void* args) {
    return fixture_run((Color){.b = 0, .g = 0, .r = 0xFF, .a = 0xFF}, args ? args : "");
}

/* False reports the signal as not handled, so a request to exit has no effect. */
static bool fixture_refuse(uint32_t signal, void* argument, void* context) {
    (void)signal;
    (void)argument;
    (void)context;
    return false;
}

int32_t desktop_fixture_stubborn(void* args) {
    (void)args;
    Gui* gui = kelo_record_open(RECORD_GUI);
    kelo_thread_set_signal_callback(kelo_thread_get_current(), fixture_refuse, NULL);
    fixture_show(gui, (Color){.b = 0xFF, .g = 0, .r = 0, .a = 0xFF}, "NO");
    /* A flag that arrives only wakes the thread for another wait, so the label and the record stay
       held. */
    for(;;) {
        kelo_thread_flags_wait(1U, KeloFlagWaitAny, KeloWaitForever);
    }
}
