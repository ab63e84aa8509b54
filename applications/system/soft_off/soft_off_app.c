/*
 * Runs as a single thread that sets up the screens, starts an animation and then blocks on a
 * thread flag until the exit signal's callback raises it. It then undoes the setup and returns 0.
 */
#include "soft_off_app.h"

#include <stdbool.h>

#include "anim_player.h"
#include "back_display.h"
#include "gui.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "kelo_thread.h"
#include "loader.h"

#define SOFT_OFF_ANIMATION "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"
#define SOFT_OFF_THREAD_FLAG_EXIT 1U

static bool soft_off_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    /* Other signals are reported as not handled, so only the exit signal raises the flag. */
    if(signal != KeloSignalExit) return false;
    kelo_thread_flags_set(kelo_thread_get_id(context), SOFT_OFF_THREAD_FLAG_EXIT);
    return true;
}

int32_t soft_off_app(void* arg) {
    (void)arg;
    /* The lowest priority: a drawing client of any priority may take the screen. */
    Loader* loader = kelo_record_open(RECORD_LOADER);
    loader_set_priority(loader, 0);
    kelo_record_close(RECORD_LOADER);

    Gui* gui = kelo_record_open(RECORD_GUI);
    BackDisplaySrv* back_display = kelo_record_open(RECORD_BACK_DISPLAY);
    back_display_sleep_mode(back_display, true);

    KeloThread* thread = kelo_thread_get_current();
    /* The thread passes itself as the context, which tells the callback whose flag to set.
       Registering before the GUI work lets an exit request that comes during the setup find the
       callback in place. */
    kelo_thread_set_signal_callback(thread, soft_off_signal_callback, thread);

    gui_lock(gui);
    AnimPlayer* player =
        anim_player_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    /* Played once: the last frame stays. */
    if(anim_player_set_source(player, SOFT_OFF_ANIMATION)) {
        anim_player_set_section(player, AnimFilePlayFlagNone, "default");
    }
    gui_unlock(gui);

    uint32_t flags = kelo_thread_flags_wait(SOFT_OFF_THREAD_FLAG_EXIT, KeloFlagWaitAny, KeloWaitForever);
    kelo_check(!(flags & KeloFlagError));

    kelo_thread_set_signal_callback(thread, NULL, NULL);
    /* The player was built below the front display's root widget, so it is taken down under the
       same GUI lock. */
    gui_lock(gui);
    anim_player_free(player);
    gui_unlock(gui);
    back_display_sleep_mode(back_display, false);
    kelo_record_close(RECORD_BACK_DISPLAY);
    kelo_record_close(RECORD_GUI);
    return 0;
}
