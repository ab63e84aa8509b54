/* The Prepare scene: a spinner while the bundle is verified, unpacked and prepared. */
#include "kelo_check.h"
#include "update_ui_i.h"

/* Shows a spinner and a fixed text on both displays while the update is prepared, without any
   percentage. Entering builds one box per display, subscribes to update-state events and evaluates
   the state at once; later events repeat that evaluation. A bad status leads to the Failure scene,
   a session that stops well ends the event loop, and anything else leaves the spinner running. */
#define SPINNER_FRONT "/ext/shared/animations/spinner_front_8x8.anim"
#define SPINNER_BACK "/ext/shared/animations/spinner_back_16x16.anim"

/* Builds either display's box, under the caller's GUI lock. A row packs the spinner and text from
   its start, as on the front; a column centres them, as on the back. The player and label are
   allocated beneath the returned box, so the caller keeps just that pointer. */
static FlexBox* prepare_box_alloc(Widget* parent, FlexBoxFlow flow, int32_t spacing, Align align,
                                  const char* spinner, const char* font, const char* text) {
    FlexBox* box = flex_box_alloc(parent);
    flex_box_set_flow(box, flow);
    flex_box_set_align(box, flow == FlexBoxFlowRow ? FlexBoxAlignStart : FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(box, spacing);
    widget_set_align(flex_box_get_base(box), align);
    AnimPlayer* player = anim_player_alloc(flex_box_get_base(box));
    anim_player_set_source(player, spinner);
    Label* label = label_alloc(flex_box_get_base(box));
    label_set_font(label, font);
    label_set_text(label, text);
    return box;
}

static void prepare_evaluate(UpdateUi* ui) {
    UpdaterUpdateState state;
    update_ui_get_update_state(ui, &state);
    /* Only Ok and Busy count as healthy, so any other status is shown as a failure with its status
       text. This test precedes the one for the session's end: a session that stops with a bad
       status still shows its message instead of closing silently. */
    if(state.status != UpdaterStatusOk && state.status != UpdaterStatusBusy) {
        update_ui_show_failure(ui, "Update failed", "Update failed",
                               updater_get_status_string((UpdaterStatus)state.status));
    } else if(state.event == UpdaterUpdateEventSessionStop) {
        /* The session ended well without a reboot into the update: the spinner would stand for ever
         * and keep every key from the device. */
        kelo_event_loop_stop(ui->event_loop);
    }
}

static void prepare_enter(void* context) {
    UpdateUi* ui = context;
    UpdateUiScenePrepare* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxPrepare);
    gui_lock(ui->gui);
    data->front_box = prepare_box_alloc(ui->front_scene_window, FlexBoxFlowRow, 2, AlignLeftMid, SPINNER_FRONT,
                                        UPDATE_UI_FONT_FRONT, "Preparing update");
    data->back_box = prepare_box_alloc(ui->back_scene_window, FlexBoxFlowColumn, 7, AlignCenter, SPINNER_BACK,
                                       UPDATE_UI_FONT_BACK, "Preparing update...");
    gui_unlock(ui->gui);
    /* The subscription precedes the evaluation so that a change after the read is still announced.
       The flag must be set by then, since prepare_evaluate can leave the scene straight away. */
    update_ui_subscribe_update_state(ui, true);
    data->update_state_subscription = true;
    prepare_evaluate(ui);
}

static bool prepare_event(SceneManagerEvent* event, void* context) {
    UpdateUi* ui = context;
    if(event->type == SceneManagerEventTypeBack) return true; /* an unpack cannot be stopped */
    if(event->type == SceneManagerEventTypeCustom && event->event == UPDATE_UI_EVENT_UPDATE_STATE) {
        prepare_evaluate(ui);
        return true;
    }
    return false;
}

static void prepare_exit(void* context) {
    UpdateUi* ui = context;
    UpdateUiScenePrepare* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxPrepare);
    /* Events are switched off before the boxes go, and only if prepare_enter got as far as
       subscribing. */
    if(data->update_state_subscription) update_ui_subscribe_update_state(ui, false);
    gui_lock(ui->gui);
    flex_box_free(data->front_box);
    flex_box_free(data->back_box);
    gui_unlock(ui->gui);
    *data = (UpdateUiScenePrepare){0};
}

const Scene update_ui_scene_prepare = {
    .enter_callback = prepare_enter,
    .exit_callback = prepare_exit,
    .event_callback = prepare_event,
    .data_size = sizeof(UpdateUiScenePrepare),
};
