/* The Download scene: the received share of the bundle, and Back to abort. */
#include <stdio.h>

#include "color.h"
#include "kelo_check.h"
#include "update_ui_i.h"

/* Shows a bundle's download percentage on both displays and decides what comes next. Entering
   builds the widgets, subscribes to update-state events and evaluates the state once. An event
   only says that something changed, so each one makes download_evaluate read the latest state
   again. From that it redraws the percentage, moves on to Prepare or Failure, or stops the event
   loop. Back only asks the updater to abort, and the screen closes when the abort shows up as a
   status. Leaving drops the subscription and frees the widgets. */
#define DOWNLOAD_IMAGE "/ext/apps_assets/update_ui/images/download_back_12x12.image"
#define ARROW_IMAGE "/ext/apps_assets/update_ui/images/arrow_back_11x11.image"

/* Takes no lock itself: both builders call it while download_enter holds the GUI lock. A caller
   may ignore the result when the text stays fixed, as with the back title. */
static Label* download_label_alloc(Widget* parent, const char* font, const char* text) {
    Label* label = label_alloc(parent);
    label_set_font(label, font);
    label_set_text(label, text);
    return label;
}

/* Under the GUI lock. */
static void download_build_front(UpdateUi* ui, UpdateUiSceneDownload* data) {
    data->front_layout = flex_layout_alloc(ui->front_scene_window, FlexLayoutTypeColumn);
    flex_layout_set_spacing(data->front_layout, 1);
    Widget* layout = flex_layout_get_base(data->front_layout);

    FlexLayout* row = flex_layout_alloc(layout, FlexLayoutTypeRow);
    widget_set_height(flex_layout_get_base(row), 9);
    Label* title = download_label_alloc(flex_layout_get_base(row), UPDATE_UI_FONT_FRONT, "Downloading");
    /* The title grows into the row's spare width while the percentage keeps the width of its text,
       which pushes the number to the row's far end. */
    flex_layout_set_child_widget_grow(row, label_get_base(title), 1);
    data->front_percent_label = download_label_alloc(flex_layout_get_base(row), UPDATE_UI_FONT_FRONT, "0%");
    widget_set_width_content(label_get_base(data->front_percent_label));
    flex_layout_set_child_widget_grow(row, label_get_base(data->front_percent_label), 0);

    data->front_progress_bar = progress_bar_alloc(layout);
    widget_set_height(progress_bar_get_base(data->front_progress_bar), 4);
}

/* Under the GUI lock. */
static void download_build_back(UpdateUi* ui, UpdateUiSceneDownload* data) {
    data->back_layout = flex_layout_alloc(ui->back_scene_window, FlexLayoutTypeColumn);
    flex_layout_set_align(data->back_layout, FlexLayoutAlignEnd, FlexLayoutAlignStart, FlexLayoutAlignCenter);
    Widget* layout = flex_layout_get_base(data->back_layout);
    widget_set_padding(layout, 2, 2, 0, 0);

    FlexBox* title_row = flex_box_alloc(layout);
    flex_box_set_flow(title_row, FlexBoxFlowRow);
    flex_box_set_align(title_row, FlexBoxAlignStart, FlexBoxAlignEnd);
    flex_box_set_spacing(title_row, 4);
    Widget* title_base = flex_box_get_base(title_row);
    widget_set_margin(title_base, 0, 0, 0, 7);
    Image* icon = image_alloc(title_base);
    image_set_source(icon, DOWNLOAD_IMAGE);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 1);
    download_label_alloc(title_base, UPDATE_UI_FONT_BACK, "Downloading");
    data->back_percent_label = download_label_alloc(title_base, UPDATE_UI_FONT_BACK, "0%");
    /* Taken out of the row's flow and pinned to the right edge, so the icon and title do not shift
       when the text grows from "0%" to "100%". */
    widget_set_ignore_layout(label_get_base(data->back_percent_label), true);
    widget_set_align(label_get_base(data->back_percent_label), AlignRightMid);

    data->back_progress_bar = progress_bar_alloc(layout);
    Widget* bar = progress_bar_get_base(data->back_progress_bar);
    widget_set_height(bar, 6);
    widget_set_margin(bar, 0, 0, 0, 14);

    FlexBox* hint_row = flex_box_alloc(layout);
    flex_box_set_flow(hint_row, FlexBoxFlowRow);
    flex_box_set_align(hint_row, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(hint_row, 3);
    Widget* hint_base = flex_box_get_base(hint_row);
    widget_set_padding(hint_base, 0, 0, 0, 8);
    data->back_detail_label = download_label_alloc(hint_base, UPDATE_UI_FONT_BACK_SMALL, "To cancel update press");
    label_set_text_color(data->back_detail_label, color_hex_to_rgb(UPDATE_UI_GREY));
    Image* arrow = image_alloc(hint_base);
    image_set_source(arrow, ARROW_IMAGE);
}

/* Takes the GUI lock itself and changes all four widgets under one hold, so no other holder of the
   lock sees the two displays disagree. A percent of 42 becomes "42%" on the labels and 42 on the
   bars. */
static void download_show_percent(UpdateUi* ui, UpdateUiSceneDownload* data, uint8_t percent) {
    gui_lock(ui->gui);
    label_set_text_fmt(data->front_percent_label, "%hhu%%", percent);
    label_set_text_fmt(data->back_percent_label, "%hhu%%", percent);
    progress_bar_set_value(data->front_progress_bar, percent);
    progress_bar_set_value(data->back_progress_bar, percent);
    gui_unlock(ui->gui);
}

/* Status is tested before action and event, so a failed or aborted download is not taken for
   progress or an ordinary stop. Any action other than Download leads to Prepare, which evaluates
   the state again on entry and so handles later failures and the session's end. as_download is
   read only in the last branch, where the action is known to be Download: 5242880 of 10485760
   bytes shows 50%. */
static void download_evaluate(UpdateUi* ui) {
    UpdateUiSceneDownload* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxDownload);
    UpdaterUpdateState state;
    update_ui_get_update_state(ui, &state);
    if(state.status == UpdaterStatusDownloadAbort) {
        kelo_event_loop_stop(ui->event_loop);
    } else if(state.status == UpdaterStatusDownloadFailure) {
        update_ui_show_failure(ui, "Download failed", "Download failed", "Cannot download file");
    } else if(state.action != UpdaterUpdateActionDownload) {
        scene_manager_replace_current_scene(ui->scene_manager, UpdateUiSceneIdxPrepare);
    } else if(state.event == UpdaterUpdateEventSessionStop) {
        /* A session that only downloaded: nothing more will come to show. */
        kelo_event_loop_stop(ui->event_loop);
    } else if(state.event == UpdaterUpdateEventActionProgress) {
        download_show_percent(ui, data,
                              update_ui_download_percent(state.as_download.received_size, state.as_download.total_size));
    }
}

static void download_enter(void* context) {
    UpdateUi* ui = context;
    UpdateUiSceneDownload* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxDownload);
    gui_lock(ui->gui);
    download_build_front(ui, data);
    download_build_back(ui, data);
    gui_unlock(ui->gui);
    /* Subscribing comes before the first evaluation, so a change that follows the read still posts
       an event. The flag is set first as well, because download_evaluate may already replace this
       scene and download_exit relies on the flag. */
    update_ui_subscribe_update_state(ui, true);
    data->update_state_subscription = true;
    download_evaluate(ui);
}

static bool download_event(SceneManagerEvent* event, void* context) {
    UpdateUi* ui = context;
    if(event->type == SceneManagerEventTypeBack) {
        updater_abort_download(ui->updater);
        return true;
    }
    if(event->type == SceneManagerEventTypeCustom && event->event == UPDATE_UI_EVENT_UPDATE_STATE) {
        download_evaluate(ui);
        return true;
    }
    return false;
}

static void download_exit(void* context) {
    UpdateUi* ui = context;
    UpdateUiSceneDownload* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxDownload);
    if(data->update_state_subscription) update_ui_subscribe_update_state(ui, false);
    data->update_state_subscription = false;
    gui_lock(ui->gui);
    /* Only the two root layouts are freed by name. The labels and bars were allocated beneath
       them, and the reset below clears the pointers to those too. */
    flex_layout_free(data->front_layout);
    flex_layout_free(data->back_layout);
    gui_unlock(ui->gui);
    *data = (UpdateUiSceneDownload){0};
}

const Scene update_ui_scene_download = {
    .enter_callback = download_enter,
    .exit_callback = download_exit,
    .event_callback = download_event,
    .data_size = sizeof(UpdateUiSceneDownload),
};
