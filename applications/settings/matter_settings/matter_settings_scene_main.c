/* The first page: "Pair device", and "Forget all pairings" once the device has a pairing. */
#include "kelo_log.h"
#include "matter_settings_i.h"

/* The same numbers serve as the submenu item index, as the value kept in menu_idx and as the cases
   of the event callback. */
enum {
    MatterMainItemPair = 0,
    MatterMainItemForget = 1,
};

static MatterScene* matter_scene_main_data(MatterSettings* app) {
    return scene_manager_get_scene_data(app->frame.scene_manager, SceneIdMain);
}

/* GUI thread. */
static void matter_scene_main_item_callback(uint32_t index, void* context) {
    MatterSettings* app = context;
    /* Stored before the event is posted, so the application thread finds this choice when the
       event reaches it. */
    atomic_store(&matter_scene_main_data(app)->menu_idx, index);
    settings_app_frame_post_event_from_gui(&app->frame, AppEventSceneEventsStart);
}

static void matter_scene_main_enter(void* context) {
    MatterSettings* app = context;
    MatterScene* data = matter_scene_main_data(app);
    /* Stays false on the early return below, which tells the exit callback that there are no
       submenus to free. */
    data->ui_initialized = false;
    MatterCommissionedFabrics fabrics;
    /* Asked before the GUI lock is taken, so the lock is not held during the query; the count
       decides which items the menus get. */
    MatterStatus status = matter_get_commissioned_fabrics(app->matter, &fabrics);
    if(status != MatterStatusOk) {
        matter_settings_abort(app, "Commissioned fabrics query", status);
        return;
    }
    gui_lock(app->frame.gui);
    widget_set_visible(nav_bar_get_base(app->frame.back_nav_bar), true);
    data->submenus[0] = submenu_alloc(app->frame.front_scene_window);
    data->submenus[1] = submenu_alloc(app->frame.back_scene_window);
    /* Side 0 is the front, side 1 the back. Both lists hold the same items, but only the back one
       has a callback, so a choice is posted from one list and not from both. */
    for(size_t side = 0; side < 2; side++) {
        SubmenuItemCallback callback = side == 1 ? matter_scene_main_item_callback : NULL;
        submenu_add_item(data->submenus[side], "Pair device", MatterMainItemPair, callback, app);
        if(fabrics.count > 0) {
            submenu_add_item(data->submenus[side], "Forget all pairings", MatterMainItemForget, callback, app);
        }
        submenu_set_selected_item_index(data->submenus[side], MatterMainItemPair);
    }
    gui_unlock(app->frame.gui);
    data->ui_initialized = true;
}

/* Back is left unhandled after the settings menu has been asked for. A choice arrives as one
   custom event whatever the item, and menu_idx tells which: 0 opens the pairing scene, 1 resets
   the stack and goes on to the restart. */
static bool matter_scene_main_event(SceneManagerEvent* event, void* context) {
    MatterSettings* app = context;
    if(event->type == SceneManagerEventTypeBack) {
        matter_settings_exit_if_last(app);
        return false; /* the stack runs empty */
    }
    if(event->type != SceneManagerEventTypeCustom || event->event != AppEventSceneEventsStart) return false;
    switch(atomic_load(&matter_scene_main_data(app)->menu_idx)) {
    case MatterMainItemPair:
        scene_manager_next_scene(app->frame.scene_manager, SceneIdPairing);
        return true;
    case MatterMainItemForget: {
        /* The device restarts all the same: a stack that missed the reset keeps its pairings. */
        MatterStatus status = matter_factory_reset(app->matter);
        if(status != MatterStatusOk) {
            kelo_log_print_format(KeloLogLevelError, MATTER_SETTINGS_TAG, "Matter factory reset failed: %s",
                                  matter_settings_status_text(status));
        }
        scene_manager_next_scene(app->frame.scene_manager, SceneIdReboot);
        return true;
    }
    default:
        return false;
    }
}

static void matter_scene_main_exit(void* context) {
    MatterSettings* app = context;
    MatterScene* data = matter_scene_main_data(app);
    /* An enter that gave up on the fabrics query built nothing, so there is nothing to free. */
    if(!data->ui_initialized) return;
    gui_lock(app->frame.gui);
    submenu_free(data->submenus[0]);
    submenu_free(data->submenus[1]);
    gui_unlock(app->frame.gui);
    data->submenus[0] = NULL;
    data->submenus[1] = NULL;
    data->ui_initialized = false;
}

const Scene matter_scene_main = {
    .enter_callback = matter_scene_main_enter,
    .exit_callback = matter_scene_main_exit,
    .event_callback = matter_scene_main_event,
    .data_size = sizeof(MatterScene),
};
