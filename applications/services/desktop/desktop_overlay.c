/*
 * Keeps two full-size widgets, a black one and a mask animation, built once and hidden until a
 * transition needs them. Showing makes the black widget visible and lets LVGL animate its opacity;
 * hiding cancels that animation, hides the widget and plays a section of the mask, whose frame
 * callback hides it again at the end. Allocating, showing and hiding hold the GUI lock around
 * their widget work. With the type None, showing changes no picture but still sets the flag that
 * can be queried.
 */
#include "desktop_overlay.h"

#include <stdlib.h>

#include "anim_player.h"
#include "gfx/lv.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "widget.h"

#define TAG "Desktop"

#define DESKTOP_OVERLAY_FADE_MS 100U
#define DESKTOP_OVERLAY_MASK_PATH "/ext/apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim"

/* mask_configured is settled once at allocation. show_requested tells what was asked for, not what
   is visible: it is already true while the fade is still running. */
struct DesktopOverlay {
    Gui* gui;
    Widget* fade_out_widget;
    AnimPlayer* mask_anim;
    bool mask_configured;
    volatile bool show_requested;
};

static void desktop_overlay_fade_step(void* var, int32_t value) {
    lv_obj_set_style_bg_opa((lv_obj_t*)var, (lv_opa_t)value, 0);
}

/* GUI thread: the mask hides itself once its section has played. */
static void desktop_overlay_mask_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    (void)context;
    if(frame->flags & AnimFileFrameFlagFinished) widget_set_visible(anim_player_get_base(player), false);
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

    overlay->mask_anim = anim_player_alloc(root);
    Widget* mask = anim_player_get_base(overlay->mask_anim);
    desktop_overlay_fill(mask, root);
    overlay->mask_configured = anim_player_set_source(overlay->mask_anim, DESKTOP_OVERLAY_MASK_PATH);
    if(overlay->mask_configured) {
        anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, "default");
        anim_player_pause(overlay->mask_anim);
        /* Multiplying leaves the picture below unchanged where the mask is white and turns it
           black where the mask is black. */
        widget_set_blend_mode(mask, WidgetBlendModeMultiply);
        anim_player_set_frame_callback(overlay->mask_anim, desktop_overlay_mask_frame, overlay);
    } else {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No transition mask: %s", DESKTOP_OVERLAY_MASK_PATH);
        anim_player_set_source(overlay->mask_anim, NULL);
    }
    gui_unlock(gui);
    return overlay;
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    kelo_check(overlay);
    /* The cast turns a negative value into a huge one, so one comparison rejects both ends: -1
       becomes 4294967295, far above 2. */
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
        /* Applies the transparent start value at once; after an earlier full fade the widget still
           has full opacity and could otherwise flash black before the first step. */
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
    /* Hiding may come before the 100 ms are over. LVGL finds the animation by its variable and
       step function, so both must match those it was started with. */
    lv_anim_delete(overlay->fade_out_widget, desktop_overlay_fade_step);
    widget_set_visible(overlay->fade_out_widget, false);
    if(type != DesktopOverlayTransitionTypeNone && overlay->mask_configured) {
        widget_set_visible(anim_player_get_base(overlay->mask_anim), true);
        const char* section = type == DesktopOverlayTransitionTypeUp ? "right_to_left" : "left_to_right";
        if(anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, section)) {
            anim_player_start(overlay->mask_anim);
        }
    }
    gui_unlock(overlay->gui);
    overlay->show_requested = false;
}

bool desktop_overlay_is_shown(const DesktopOverlay* overlay) {
    kelo_check(overlay);
    return overlay->show_requested;
}
