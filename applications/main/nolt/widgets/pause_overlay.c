/*
 * Builds a hidden stack of frozen display picture, mask animation and a row of icon and text, then
 * shows or fades it on request. Each call to show first drops the running animations, then takes
 * one of two paths. Showing captures the display, starts the blink and the slide, and undoes what
 * an earlier fade left behind. Hiding fades the whole overlay, and the end of that fade sets the
 * hidden flag.
 */
#include "pause_overlay.h"

#include <anim_player.h>
#include <flex_box.h>
#include <image.h>
#include <kelo_check.h>
#include <label.h>
#include <snap_image.h>

/* Offsets from the centre of the overlay: the text row rests at -1 and slides in from -4. */
#define PAUSE_OVERLAY_LAYOUT_Y (-1)
#define PAUSE_OVERLAY_LAYOUT_FROM_Y (-4)

struct PauseOverlay {
    Widget base;
    SnapImage* snap;
    AnimPlayer* mask;
    FlexBox* layout;
    Image* pause_img;
    Label* label;
};

static void pause_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    PauseOverlay* overlay = (PauseOverlay*)obj;
    /* Creation order is the stacking order: frozen picture, mask, text. */
    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, 160);

    overlay->mask = anim_player_alloc(&overlay->base);
    anim_player_set_source(overlay->mask, PAUSE_OVERLAY_MASK_PATH);
    /* Held still until the overlay is shown, which selects the section and starts it. */
    anim_player_pause(overlay->mask);
    /* Additive blending adds the mask's light to the frozen picture, so black parts of the mask
       leave the picture as it is. */
    widget_set_blend_mode(anim_player_get_base(overlay->mask), WidgetBlendModeAdditive);

    overlay->layout = flex_box_alloc(&overlay->base);
    flex_box_set_flow(overlay->layout, FlexBoxFlowRow);
    flex_box_set_align(overlay->layout, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(overlay->layout, 4);
    lv_obj_align(&flex_box_get_base(overlay->layout)->base, LV_ALIGN_CENTER, 0, PAUSE_OVERLAY_LAYOUT_Y);
    overlay->pause_img = image_alloc(flex_box_get_base(overlay->layout));
    image_set_source(overlay->pause_img, PAUSE_OVERLAY_IMAGE_PATH);
    overlay->label = label_alloc(flex_box_get_base(overlay->layout));
    label_set_text(overlay->label, "PAUSED");
    label_set_text_color(overlay->label, (Color){0xFF, 0xFF, 0xFF, 0xFF});

    widget_set_visible(&overlay->base, false);
}

/* No destructor is needed: the animations run on the overlay, the icon and the row, which are
   objects, and the library removes an object's animations when it is deleted. */
const lv_obj_class_t pause_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = pause_overlay_constructor,
    .name = "widget-pause-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(PauseOverlay),
};

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    kelo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&pause_overlay_lvgl_class, &parent->base);
    /* Runs the constructor, so the children exist before the pointer is returned. */
    lv_obj_class_init_obj(obj);
    return (PauseOverlay*)obj;
}

void pause_overlay_free(PauseOverlay* overlay) {
    kelo_check(overlay);
    lv_obj_delete(&overlay->base.base);
}

Widget* pause_overlay_get_base(PauseOverlay* overlay) {
    kelo_check(overlay);
    return &overlay->base;
}

/* Shared by the icon's blink and the overlay's fade. On the overlay it reaches the children too,
   since the library combines a parent's opacity with theirs. */
static void pause_overlay_opacity_step(void* var, int32_t opa) {
    lv_obj_set_style_opa(var, (lv_opa_t)opa, LV_PART_MAIN);
}

static void pause_overlay_slide_step(void* var, int32_t y) {
    lv_obj_set_y(var, y);
}

/* Called when the slide's delay has passed, so the row appears at the moment it starts to move. */
static void pause_overlay_slide_started(lv_anim_t* a) {
    lv_obj_remove_flag(a->var, LV_OBJ_FLAG_HIDDEN);
}

/* Runs when the fade completes. A fade deleted by a new show does not complete, so it cannot hide
   the overlay again. */
static void pause_overlay_hidden(lv_anim_t* a) {
    lv_obj_add_flag(a->var, LV_OBJ_FLAG_HIDDEN);
}

static void pause_overlay_show_in(PauseOverlay* overlay) {
    lv_obj_t* layout = &flex_box_get_base(overlay->layout)->base;
    /* Comes before the overlay is made visible, so that an overlay which was hidden does not end
       up in its own frozen picture. */
    snap_image_capture_display(overlay->snap);

    lv_anim_t blink;
    lv_anim_init(&blink);
    lv_anim_set_var(&blink, overlay->pause_img);
    lv_anim_set_exec_cb(&blink, pause_overlay_opacity_step);
    lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
    /* The blink starts as the slide ends, 83 + 333 = 416 ms. One cycle out and back lasts 1332 ms. */
    lv_anim_set_delay(&blink, 416);
    lv_anim_set_duration(&blink, 666);
    lv_anim_set_playback_duration(&blink, 666);
    lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
    lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&blink);

    lv_anim_t slide;
    lv_anim_init(&slide);
    lv_anim_set_var(&slide, layout);
    lv_anim_set_exec_cb(&slide, pause_overlay_slide_step);
    lv_anim_set_values(&slide, PAUSE_OVERLAY_LAYOUT_FROM_Y, PAUSE_OVERLAY_LAYOUT_Y);
    lv_anim_set_delay(&slide, 83);
    lv_anim_set_duration(&slide, 333);
    lv_anim_set_path_cb(&slide, lv_anim_path_custom_bezier3);
    /* In units of 1024 the second control point has a height of 3, so the curve overshoots: at its
       peak it is about 1.69 of the way, which takes the row from -4 to about 1 before it settles
       at -1. */
    lv_anim_set_bezier3_param(&slide, 614, 0, 307, 3072);
    lv_anim_set_start_cb(&slide, pause_overlay_slide_started);
    lv_anim_start(&slide);

    /* An earlier fade left the overlay transparent, and a deleted blink may have left the icon at
       any opacity. */
    lv_obj_set_style_opa(&overlay->base.base, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_opa(&image_get_base(overlay->pause_img)->base, LV_OPA_COVER, LV_PART_MAIN);
    anim_player_set_section(overlay->mask, AnimFilePlayFlagNone, "default");
    anim_player_start(overlay->mask);
    /* The row may still be visible from an earlier show; it stays hidden until the slide's start
       callback. */
    lv_obj_add_flag(layout, LV_OBJ_FLAG_HIDDEN);
    widget_set_visible(&overlay->base, true);
}

static void pause_overlay_fade_out(PauseOverlay* overlay) {
    lv_anim_t fade;
    lv_anim_init(&fade);
    lv_anim_set_var(&fade, overlay);
    lv_anim_set_exec_cb(&fade, pause_overlay_opacity_step);
    lv_anim_set_values(&fade, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_duration(&fade, 200);
    lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&fade, pause_overlay_hidden);
    lv_anim_start(&fade);
}

void pause_overlay_show(PauseOverlay* overlay, bool show) {
    kelo_check(overlay);
    /* Both directions clear the old animations first. Otherwise a fade in progress would go on
       dimming a newly shown overlay, and the endless blink would outlive a hide. */
    lv_anim_delete(overlay, NULL);
    lv_anim_delete(overlay->pause_img, NULL);
    lv_anim_delete(flex_box_get_base(overlay->layout), NULL);
    if(show) {
        pause_overlay_show_in(overlay);
    } else {
        pause_overlay_fade_out(overlay);
    }
}
