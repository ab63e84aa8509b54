#include "desktop_overlay.h"

#include <stdlib.h>

#include "gfx/lv.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "widget.h"

#define TAG "Desktop"

#define DESKTOP_OVERLAY_FADE_MS 100U

struct DesktopOverlay {
    Gui* gui;
    Widget* fade_out_widget;
    volatile bool show_requested;
};

static void desktop_overlay_fade_step(void* var, int32_t value) {
    lv_obj_set_style_bg_opa((lv_obj_t*)var, (lv_opa_t)value, 0);
}

static void desktop_overlay_fill(Widget* widget, Widget* root) {
    widget_set_width(widget, widget_get_width(root));
    widget_set_height(widget, widget_get_height(root));
    widget_set_align(widget, AlignTopLeft);
    widget_set_visible(widget, false);
}

DesktopOverlay* desktop_overlay_alloc(Gui* gui) {
    kelo_check(gui);
    DesktopOverlay* overlay = malloc(sizeof(DesktopOverlay));
    overlay->gui = gui;
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront);

    overlay->fade_out_widget = widget_alloc(root);
    desktop_overlay_fill(overlay->fade_out_widget, root);
    widget_set_background_color(overlay->fade_out_widget, (Color){.b = 0, .g = 0, .r = 0, .a = 0});

    gui_unlock(gui);
    return overlay;
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    kelo_check(overlay);
    kelo_check((unsigned)type <= DesktopOverlayTransitionTypeNone);
    if(type != DesktopOverlayTransitionTypeNone) {
        gui_lock(overlay->gui);
        lv_obj_t* fade = (lv_obj_t*)overlay->fade_out_widget;
        widget_set_visible(overlay->fade_out_widget, true);
        lv_anim_t anim;
        lv_anim_init(&anim);
        lv_anim_set_var(&anim, fade);
        lv_anim_set_exec_cb(&anim, desktop_overlay_fade_step);
        lv_anim_set_values(&anim, LV_OPA_TRANSP, LV_OPA_COVER);
        lv_anim_set_duration(&anim, DESKTOP_OVERLAY_FADE_MS);
        lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
        lv_anim_set_early_apply(&anim, true);
        lv_anim_start(&anim);
        gui_unlock(overlay->gui);
    }
    overlay->show_requested = true;
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    kelo_check(overlay);
    kelo_check((unsigned)type <= DesktopOverlayTransitionTypeNone);
    gui_lock(overlay->gui);
    lv_anim_delete(overlay->fade_out_widget, desktop_overlay_fade_step);
    widget_set_visible(overlay->fade_out_widget, false);
    gui_unlock(overlay->gui);
    overlay->show_requested = false;
}

bool desktop_overlay_is_shown(const DesktopOverlay* overlay) {
    kelo_check(overlay);
    return overlay->show_requested;
}
