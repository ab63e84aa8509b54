#include "status_view.h"

#include <string.h>

#include <anim_player.h>
#include <kelo_check.h>
#include <widget_classes.h>

#include <gfx/lv.h>

/* One way of a text's scroll when it is wider than the room right of its place: short enough that
 * "Restarting device..." shows its end before the restart 2.5 s later. */
#define STATUS_VIEW_SCROLL_MS 2000U

struct StatusView {
    Widget base;
    lv_obj_t* icon_static;
    AnimPlayer* icon_animated;
    lv_obj_t* icon_cont;
    lv_obj_t* header;
    lv_obj_t* additional_text;
};

/* A text keeps to the view, from its place to the right edge (the front's texts start at x 10), and
 * scrolls through that room when it is wider; one that fits sits as the theme places it. */
static void status_view_text_setup(lv_obj_t* text) {
    lv_label_set_long_mode(text, LV_LABEL_LONG_SCROLL);
    lv_obj_set_style_anim_duration(text, STATUS_VIEW_SCROLL_MS, LV_PART_MAIN);
    /* Empty until set: a view without a second text showed the library's placeholder over the header. */
    lv_label_set_text(text, "");
}

static void status_view_fit_text(const StatusView* view, lv_obj_t* text) {
    int32_t room = lv_obj_get_content_width(&view->base.base) - lv_obj_get_style_x(text, LV_PART_MAIN);
    lv_obj_set_style_max_width(text, room > 0 ? room : 0, LV_PART_MAIN);
}

static void status_view_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(&status_view_lvgl_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
    StatusView* view = lv_event_get_current_target(e);
    status_view_fit_text(view, view->header);
    status_view_fit_text(view, view->additional_text);
}

static void status_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    StatusView* view = (StatusView*)obj;
    view->icon_cont = widget_create_obj(&status_view_icon_lvgl_class, obj);
    view->icon_static = lv_image_create(view->icon_cont);
    view->icon_animated = anim_player_alloc((Widget*)view->icon_cont);
    widget_set_visible(anim_player_get_base(view->icon_animated), false);
    view->header = widget_create_obj(&status_view_header_lvgl_class, obj);
    view->additional_text = widget_create_obj(&status_view_additional_text_lvgl_class, obj);
    status_view_text_setup(view->header);
    status_view_text_setup(view->additional_text);
}

static const WidgetClassBehaviour status_view_behaviour = {
    .constructor_cb = status_view_constructor,
    .event_cb = status_view_event,
    .instance_size = sizeof(StatusView),
};

StatusView* status_view_alloc(Widget* parent) {
    kelo_check(parent);
    widget_class_set_behaviour(&status_view_lvgl_class, &status_view_behaviour);
    return (StatusView*)widget_create_obj(&status_view_lvgl_class, &parent->base);
}

void status_view_free(StatusView* view) {
    kelo_check(view);
    lv_obj_delete(&view->base.base);
}

Widget* status_view_get_base(StatusView* view) {
    kelo_check(view);
    return &view->base;
}

static bool status_view_is_animation(const char* path) {
    static const char suffix[] = ".anim";
    size_t length = strlen(path);
    return length >= sizeof(suffix) - 1 && strcmp(path + length - (sizeof(suffix) - 1), suffix) == 0;
}

void status_view_set_icon(StatusView* view, const char* path) {
    kelo_check(view && path);
    Widget* player = anim_player_get_base(view->icon_animated);
    if(status_view_is_animation(path)) {
        widget_obj_set_hidden(view->icon_static, true);
        anim_player_set_source(view->icon_animated, path);
        widget_set_visible(player, true);
    } else {
        anim_player_pause(view->icon_animated);
        widget_set_visible(player, false);
        lv_image_set_src(view->icon_static, NULL);
        lv_image_set_src(view->icon_static, path);
        widget_obj_set_hidden(view->icon_static, false);
    }
}

void status_view_set_header(StatusView* view, const char* text) {
    kelo_check(view && text);
    lv_label_set_text(view->header, text);
}

void status_view_set_additional_text(StatusView* view, const char* text) {
    kelo_check(view && text);
    lv_label_set_text(view->additional_text, text);
}
