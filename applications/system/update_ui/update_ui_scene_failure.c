/* The Failure scene: what went wrong, for 4 s or until Back. */
#include "color.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "update_ui_i.h"

/* Shows a failure message on both displays and ends the update UI after a fixed time or at Back.
   The texts are taken from the UI record, which update_ui_show_failure fills before it switches to
   this scene. Entering builds the widgets and starts a one-shot timer; the timer and Back both do
   no more than stop the event loop. The scene does not subscribe to update-state events, so later
   states do not replace the message. */
#define ERROR_FRONT "/ext/shared/images/error_front_8x8.image"
#define ERROR_BACK "/ext/shared/images/error_back_11x11.image"
#define FAILURE_SHOW_MS 4000U

/* Must be called under the GUI lock, which failure_enter holds around all the widget work. */
static Label* failure_label_alloc(Widget* parent, const char* font, const KeloString* text) {
    Label* label = label_alloc(parent);
    label_set_font(label, font);
    label_set_text(label, kelo_string_get_cstr(text));
    return label;
}

/* Runs from the UI's event loop and frees nothing: the timer and the widgets stay valid until
   failure_exit releases them. */
static void failure_timer_callback(void* context) {
    UpdateUi* ui = context;
    kelo_event_loop_stop(ui->event_loop);
}

static void failure_enter(void* context) {
    UpdateUi* ui = context;
    UpdateUiSceneFailure* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxFailure);
    gui_lock(ui->gui);
    data->front_box = flex_box_alloc(ui->front_scene_window);
    flex_box_set_flow(data->front_box, FlexBoxFlowRow);
    flex_box_set_align(data->front_box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(data->front_box, 2);
    Widget* front = flex_box_get_base(data->front_box);
    widget_set_align(front, AlignLeftMid);
    image_set_source(image_alloc(front), ERROR_FRONT);
    failure_label_alloc(front, UPDATE_UI_FONT_FRONT, ui->front_text);

    data->back_box = flex_box_alloc(ui->back_scene_window);
    flex_box_set_flow(data->back_box, FlexBoxFlowColumn);
    flex_box_set_align(data->back_box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    Widget* back = flex_box_get_base(data->back_box);
    widget_set_align(back, AlignCenter);
    Image* icon = image_alloc(back);
    image_set_source(icon, ERROR_BACK);
    widget_set_padding(image_get_base(icon), 2, 3, 2, 3);
    Label* primary = failure_label_alloc(back, UPDATE_UI_FONT_BACK, ui->back_primary_text);
    widget_set_margin(label_get_base(primary), 0, 0, 6, 0);
    /* Built without failure_label_alloc because this label also needs a colour, a fixed width and
       wrapping. The width is the back window's own, so the wrap follows the display's size. */
    Label* detail = label_alloc(back);
    label_set_font(detail, UPDATE_UI_FONT_BACK_SMALL);
    label_set_text_color(detail, color_hex_to_rgb(UPDATE_UI_GREY));
    widget_set_margin(label_get_base(detail), 0, 0, 2, 0);
    /* A status text can be wider than the display: wrapped within it, it stays readable. */
    widget_set_width(label_get_base(detail), widget_get_width(ui->back_scene_window));
    label_set_text_align(detail, TextAlignCenter);
    label_set_long_content_mode(detail, LabelLongContentModeWrap, 0);
    label_set_text(detail, kelo_string_get_cstr(ui->back_detail_text));
    gui_unlock(ui->gui);

    /* The timer fires once, and its period is given in ticks, hence the conversion from 4000 ms.
       It is started after the GUI lock is released, as it touches no widget. */
    data->exit_timer = kelo_event_loop_timer_alloc(ui->event_loop, failure_timer_callback, KeloEventLoopTimerTypeOnce, ui);
    kelo_event_loop_timer_start(data->exit_timer, kelo_ms_to_ticks(FAILURE_SHOW_MS));
}

static bool failure_event(SceneManagerEvent* event, void* context) {
    UpdateUi* ui = context;
    if(event->type == SceneManagerEventTypeBack) {
        kelo_event_loop_stop(ui->event_loop);
        return true;
    }
    return false;
}

static void failure_exit(void* context) {
    UpdateUi* ui = context;
    UpdateUiSceneFailure* data = scene_manager_get_scene_data(ui->scene_manager, UpdateUiSceneIdxFailure);
    /* The timer belongs to this visit of the scene and is freed even when Back ended the wait
       before it fired. */
    kelo_event_loop_timer_free(data->exit_timer);
    gui_lock(ui->gui);
    flex_box_free(data->front_box);
    flex_box_free(data->back_box);
    gui_unlock(ui->gui);
    *data = (UpdateUiSceneFailure){0};
}

const Scene update_ui_scene_failure = {
    .enter_callback = failure_enter,
    .exit_callback = failure_exit,
    .event_callback = failure_event,
    .data_size = sizeof(UpdateUiSceneFailure),
};
