/*
 * Covers the start-up of the device and, until a marker file exists, shows a welcome that ends in
 * normal use or in transport mode. One thread runs the whole course and waits on its thread flags;
 * the timer, the key callback and the signal callback do their part by raising such a flag. The
 * start-up flag is waited for first, then the marker decides whether the welcome runs at all.
 * Objects on the displays are created and freed under the GUI lock, and teardown happens on the
 * same thread.
 */
#include "power_on_app.h"

#include <stdbool.h>
#include <stdlib.h>

#include "anim_player.h"
#include "back_display.h"
#include "front_display.h"
#include "gui.h"
#include "input.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "kelo_timer.h"
#include "label.h"
#include "power.h"
#include "storage.h"

#define TAG "PowerON"

/* 15 minutes, counted from the application's start, so waiting for the device to come up uses part
   of it. */
#define POWER_ON_TRANSPORT_MODE_TIMEOUT_MS 900000U
#define POWER_ON_STARTING_DELAY_MS 500U
/* Its presence is what counts: the file is created empty and its content is not read here. */
#define POWER_ON_DONE_FLAG_PATH "/data/done.txt"
#define POWER_ON_ANIMATIONS "/bkp/recovery/resources/power_on/animations/"
#define POWER_ON_FRONT_ANIMATION POWER_ON_ANIMATIONS "front_power_on_72x16.anim"
#define POWER_ON_BACK_ANIMATION POWER_ON_ANIMATIONS "back_power_on_148x80.anim"
#define POWER_ON_LOOP_SECTION "loop"

/* Lives from power_on_app_alloc to power_on_app_free on the application's thread. The arrays are
   indexed by GuiDisplayId and touched under the GUI lock. */
struct PowerOnApp {
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Power* power;
    Storage* storage;
    KeloThread* thread;
    KeloTimer* back_to_transport_timer;
    Label* starting_labels[GuiDisplayIdMax];
    AnimPlayer* players[GuiDisplayIdMax];
};

/* The timer and key callbacks use this to wake the application, which keeps screen changes and
   teardown on its own thread. */
static void power_on_raise(PowerOnApp* app, PowerOnAppThreadFlag flag) {
    kelo_thread_flags_set(kelo_thread_get_id(app->thread), flag);
}

static void power_on_transport_timer_callback(void* context) {
    power_on_raise(context, PowerOnAppThreadFlagExitToTransportMode);
}

/* The desktop ends the start-up application with Exit once the first regular one can start. The
 * context is the thread, not the record: an Exit may come while the application is freeing it. */
static bool power_on_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    if(signal != KeloSignalExit) return false;
    KeloThread* thread = context;
    /* Past its body the thread ends anyway, and its task may be gone already. */
    if(kelo_thread_get_state(thread) == KeloThreadStateRunning) {
        kelo_thread_flags_set(kelo_thread_get_id(thread), PowerOnAppThreadFlagDeviceStarted);
    }
    return true;
}

/* Keys whose short press leaves the welcome for normal use. Back is not among them, so a short
   Back changes nothing here and is passed on. */
static bool power_on_is_mode_key(InputKey key) {
    switch(key) {
    case InputKeyOk:
    case InputKeyStart:
    case InputKeyNolt:
    case InputKeyCustom:
    case InputKeyOff:
    case InputKeyApps:
    case InputKeySettings:
        return true;
    default:
        return false;
    }
}

/* GUI thread, lock held. */
static bool power_on_input_callback(const InputEvent* event, void* context) {
    PowerOnApp* app = context;
    /* Long presses of all keys are consumed, though Back alone has an effect; otherwise a held OK,
       for example, would be passed on. */
    if(event->type == InputTypeLong) {
        if(event->key == InputKeyBack) power_on_raise(app, PowerOnAppThreadFlagExitToTransportMode);
        return true;
    }
    if(event->type == InputTypeShort && power_on_is_mode_key((InputKey)event->key)) {
        power_on_raise(app, PowerOnAppThreadFlagExitToMenu);
        return true;
    }
    return false;
}

static Widget* power_on_root(PowerOnApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

static void power_on_show_starting(PowerOnApp* app) {
    gui_lock(app->gui);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(power_on_root(app, (GuiDisplayId)display));
        label_set_text_align(label, TextAlignCenter);
        widget_set_align(label_get_base(label), AlignCenter);
        label_set_text(label, "Starting...");
        app->starting_labels[display] = label;
    }
    gui_unlock(app->gui);
}

/* Lock held. */
static void power_on_free_starting(PowerOnApp* app) {
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        if(app->starting_labels[display]) label_free(app->starting_labels[display]);
        /* Cleared because this runs twice when the welcome was shown: once before the animations
           and again in power_on_app_free. */
        app->starting_labels[display] = NULL;
    }
}

static void power_on_show_welcome(PowerOnApp* app) {
    static const char* const paths[GuiDisplayIdMax] = {
        [GuiDisplayIdFront] = POWER_ON_FRONT_ANIMATION,
        [GuiDisplayIdBack] = POWER_ON_BACK_ANIMATION,
    };
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_on_input_callback, app);
    /* The Starting labels go and the animations come within one locked section, so code that takes
       the lock never sees the state between. */
    power_on_free_starting(app);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        AnimPlayer* player = anim_player_alloc(power_on_root(app, (GuiDisplayId)display));
        /* A missing file leaves the display empty; the keys and the timer still apply. */
        if(anim_player_set_source(player, paths[display])) {
            anim_player_set_section(player, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop,
                                    POWER_ON_LOOP_SECTION);
        }
        app->players[display] = player;
    }
    gui_unlock(app->gui);
}

/* Marks the welcome as finished. A failed create is logged and no more, so the welcome then comes
   again at the next start. */
void power_on_done_flag_create(PowerOnApp* app) {
    kelo_check(app);
    File* file = storage_file_alloc(app->storage);
    if(!storage_file_open(file, POWER_ON_DONE_FLAG_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Failed to create file");
    } else {
        storage_file_close(file);
    }
    storage_file_free(file);
}

/* The welcome ends in transport mode: off, unless USB power keeps the device on. */
static void power_on_enter_transport_mode(PowerOnApp* app) {
    if(!power_off(app->power)) {
        /* The marker stays unwritten, so the welcome shows again at the next power-on. */
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Power off refused: USB power is connected");
    }
}

static PowerOnApp* power_on_app_alloc(void) {
    PowerOnApp* app = malloc(sizeof(PowerOnApp));
    app->gui = kelo_record_open(RECORD_GUI);
    app->front_display = kelo_record_open(RECORD_FRONT_DISPLAY);
    app->back_display = kelo_record_open(RECORD_BACK_DISPLAY);
    app->power = kelo_record_open(RECORD_POWER);
    app->storage = kelo_record_open(RECORD_STORAGE);
    app->thread = kelo_thread_get_current();
    app->back_to_transport_timer = kelo_timer_alloc(power_on_transport_timer_callback, KeloTimerTypeOnce, app);
    return app;
}

static void power_on_app_free(PowerOnApp* app) {
    gui_lock(app->gui);
    /* The callback holds app as its context, so it goes first; the lock keeps it from running
       meanwhile. */
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_on_input_callback);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        if(app->players[display]) anim_player_free(app->players[display]);
    }
    power_on_free_starting(app);
    gui_unlock(app->gui);
    kelo_record_close(RECORD_STORAGE);
    kelo_record_close(RECORD_POWER);
    kelo_record_close(RECORD_BACK_DISPLAY);
    kelo_record_close(RECORD_FRONT_DISPLAY);
    kelo_record_close(RECORD_GUI);
    /* Freed ahead of app, which the timer passes to its callback. */
    kelo_timer_free(app->back_to_transport_timer);
    free(app);
}

int32_t power_on_app(void* arg) {
    (void)arg;
    PowerOnApp* app = power_on_app_alloc();
    kelo_check(kelo_timer_start(app->back_to_transport_timer, POWER_ON_TRANSPORT_MODE_TIMEOUT_MS) == KeloStatusOk);
    kelo_thread_set_signal_callback(app->thread, power_on_signal_callback, app->thread);

    /* Waits in two steps: the short one avoids flashing Starting on a quick start, the second has
       no limit. */
    uint32_t flags =
        kelo_thread_flags_wait(PowerOnAppThreadFlagDeviceStarted, KeloFlagWaitAny, POWER_ON_STARTING_DELAY_MS);
    if(flags == KeloFlagErrorTimeout) {
        power_on_show_starting(app);
        flags = kelo_thread_flags_wait(PowerOnAppThreadFlagDeviceStarted, KeloFlagWaitAny, KeloWaitForever);
    }
    kelo_check(!(flags & KeloFlagError));

    /* With the marker present the application ends without a welcome, and the running timer is
       freed with the rest. */
    if(!storage_file_exists(app->storage, POWER_ON_DONE_FLAG_PATH)) {
        power_on_show_welcome(app);
        flags = kelo_thread_flags_wait(PowerOnAppThreadFlagExitToMenu | PowerOnAppThreadFlagExitToTransportMode,
                                       KeloFlagWaitAny, KeloWaitForever);
        kelo_check(!(flags & KeloFlagError));
        /* Tested first, so transport mode wins if both flags are set, as when the time runs out
           just as a key is pressed. */
        if(flags & PowerOnAppThreadFlagExitToTransportMode) {
            power_on_enter_transport_mode(app);
        } else {
            kelo_timer_stop(app->back_to_transport_timer);
            power_on_done_flag_create(app);
        }
    }

    power_on_app_free(app);
    return 0;
}
