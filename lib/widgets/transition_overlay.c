/*
 * Covers a change of screen with a frozen picture and a colour or mask, and holds a separate
 * gradient widget for the edge of a target. For the overlay, a preset is set first,
 * transition_overlay_show captures the picture, the caller builds the new screen, and
 * transition_overlay_start launches LVGL animations. Their step callbacks hide the picture at the
 * peak, and the completed callback hides the overlay. The fader shares no state with it: it aligns
 * itself at once and again after the next layout change around its target.
 */
#include "transition_overlay.h"

#include "anim_player_i.h"
#include "snap_image.h"
#include "widgets_i.h"

struct TransitionOverlay {
    Widget base;
    SnapImage* snap;
    AnimPlayer* mask;
    lv_obj_t* color;
    /* Borrowed, may be NULL. It has to stay alive while set, because the reset and the press step
       move it. */
    Widget* press_widget;
    /* A copy of the caller's struct; for a mask just the file_path pointer is copied, not its
       text. */
    TransitionOverlayPreset preset;
};

static void transition_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    TransitionOverlay* overlay = (TransitionOverlay*)obj;
    /* Creation order is the stacking order: picture, colour, mask. */
    overlay->snap = snap_image_alloc(&overlay->base);
    overlay->color = lv_obj_create(obj);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    overlay->mask = anim_player_alloc(&overlay->base);
    /* Stays hidden until transition_overlay_show, since transition_overlay_start returns at once
       on a hidden overlay. */
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

const lv_obj_class_t transition_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = transition_overlay_constructor,
    .name = "widget-transition-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(TransitionOverlay),
};

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    kelo_check(parent);
    /* Runs before the create call, whose constructor already allocates an AnimPlayer. */
    anim_player_class_prepare();
    return (TransitionOverlay*)widgets_create(&transition_overlay_lvgl_class, &parent->base);
}

void transition_overlay_free(TransitionOverlay* overlay) {
    kelo_check(overlay);
    lv_obj_delete(&overlay->base.base);
}

Widget* transition_overlay_get_base(TransitionOverlay* overlay) {
    kelo_check(overlay);
    return &overlay->base;
}

void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset) {
    kelo_check(overlay && preset && preset->type < TransitionOverlayTypeMax);
    /* Blend mode, timings and effect are read from this copy in transition_overlay_start, so an
       unknown blend mode crashes there and not here. */
    overlay->preset = *preset;
    if(preset->type == TransitionOverlayTypeColor) {
        lv_obj_set_style_bg_color(overlay->color, widgets_lv_color(preset->mask.color), LV_PART_MAIN);
    } else {
        anim_player_set_source(overlay->mask, preset->mask.file_path);
        anim_player_pause(overlay->mask);
    }
}

void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
    kelo_check(overlay);
    overlay->press_widget = widget;
}

static void transition_overlay_reset(TransitionOverlay* overlay) {
    /* NULL as callback matches each animation whose variable is the overlay, so the fade or mask
       timer and the press movement stop together. */
    lv_anim_delete(overlay, NULL);
    anim_player_pause(overlay->mask);
    anim_player_set_section(overlay->mask, AnimFilePlayFlagNone, "default");
    /* A press cut short leaves an offset behind. Positions are written as absolute values, so the
       pressed widget has to be one whose resting position is 0, 0. */
    if(overlay->press_widget) lv_obj_set_pos(&overlay->press_widget->base, 0, 0);
    lv_obj_set_pos(&snap_image_get_base(overlay->snap)->base, 0, 0);
}

void transition_overlay_show(TransitionOverlay* overlay) {
    kelo_check(overlay);
    transition_overlay_reset(overlay);
    /* Captured before the overlay becomes visible, so the first frame that draws it already has
       the picture. */
    snap_image_capture_display(overlay->snap);
    /* Colour and mask stay hidden until the start, leaving the frozen picture alone on view. */
    widgets_set_hidden(overlay->color, true);
    widget_set_visible(&overlay->mask->base, false);
    widget_set_visible(&overlay->base, true);
}

/* At the peak the frozen picture goes: the new screen shows under the fading colour or mask. */
static void transition_overlay_peak_reached(TransitionOverlay* overlay) {
    widget_set_visible(snap_image_get_base(overlay->snap), false);
}

static void transition_overlay_color_step(void* var, int32_t value) {
    TransitionOverlay* overlay = var;
    lv_obj_set_style_bg_opa(overlay->color, (lv_opa_t)value, LV_PART_MAIN);
    /* The value runs 0, 255, 0, and 255 is the moment when the colour is at its strongest and the
       picture can go. */
    if(value == LV_OPA_COVER) transition_overlay_peak_reached(overlay);
}

/* Serves as a timer: on the linear path from 0 to 1 the integer stays 0 until in_ms has passed, so
   with in_ms 200 the picture goes at 200 ms. The mask player runs by itself, so the timings have
   to suit the file. */
static void transition_overlay_mask_step(void* var, int32_t value) {
    if(value == 1) transition_overlay_peak_reached(var);
}

/* LVGL calls this after the way back has ended too, at in_ms + out_ms. The picture hidden at the
   peak is made visible again inside the overlay, ready for the next show. */
static void transition_overlay_completed(lv_anim_t* a) {
    TransitionOverlay* overlay = a->var;
    widget_set_visible(snap_image_get_base(overlay->snap), true);
    widget_set_visible(&overlay->base, false);
}

static void transition_overlay_press_step(void* var, int32_t value) {
    TransitionOverlay* overlay = var;
    lv_obj_set_y(&snap_image_get_base(overlay->snap)->base, value);
    if(overlay->press_widget) lv_obj_set_y(&overlay->press_widget->base, value);
}

/* Animates from 0 to peak in in_ms and back to 0 in out_ms. The overlay is the animation's
   variable, which lets transition_overlay_reset find it; lv_anim_start copies the descriptor, so a
   local one is enough. */
static void transition_overlay_run(TransitionOverlay* overlay, lv_anim_exec_xcb_t step, int32_t peak,
                                   lv_anim_path_cb_t path, uint32_t in_ms, uint32_t out_ms, bool completes) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, step);
    lv_anim_set_values(&a, 0, peak);
    lv_anim_set_duration(&a, in_ms);
    lv_anim_set_playback_duration(&a, out_ms);
    lv_anim_set_path_cb(&a, path);
    if(completes) lv_anim_set_completed_cb(&a, transition_overlay_completed);
    lv_anim_start(&a);
}

/* Masks pass normal_allowed as false, so Normal crashes for them, as does a value outside the
   three modes. */
static lv_blend_mode_t transition_overlay_blend_mode(TransitionOverlayBlendMode mode, bool normal_allowed) {
    switch(mode) {
    case TransitionOverlayBlendModeNormal:
        kelo_check(normal_allowed);
        return LV_BLEND_MODE_NORMAL;
    case TransitionOverlayBlendModeMultiply:
        return LV_BLEND_MODE_MULTIPLY;
    case TransitionOverlayBlendModeAdd:
        return LV_BLEND_MODE_ADDITIVE;
    default:
        kelo_crash("TransitionOverlay: unknown blend mode");
    }
}

void transition_overlay_start(TransitionOverlay* overlay) {
    kelo_check(overlay);
    if(!widget_is_visible(&overlay->base)) return;
    const TransitionOverlayPreset* preset = &overlay->preset;
    if(preset->type == TransitionOverlayTypeColor) {
        lv_obj_set_style_blend_mode(overlay->color, transition_overlay_blend_mode(preset->blend_mode, true),
                                    LV_PART_MAIN);
        /* Made transparent before it is unhidden, so that the colour cannot flash up with an
           earlier opacity. */
        lv_obj_set_style_bg_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
        transition_overlay_run(overlay, transition_overlay_color_step, LV_OPA_COVER, lv_anim_path_ease_in_out,
                               preset->timings.in_ms, preset->timings.out_ms, true);
        widgets_set_hidden(overlay->color, false);
    } else {
        lv_obj_set_style_blend_mode(&overlay->mask->base.base, transition_overlay_blend_mode(preset->blend_mode, false),
                                    LV_PART_MAIN);
        transition_overlay_run(overlay, transition_overlay_mask_step, 1, lv_anim_path_linear, preset->timings.in_ms,
                               preset->timings.out_ms, true);
        anim_player_start(overlay->mask);
        widget_set_visible(&overlay->mask->base, true);
    }
    if(preset->effect == TransitionOverlayEffectPress) {
        /* Sinks by 3 pixels and rises again, both in in_ms. It must not complete the overlay: with
           in_ms 100 and out_ms 300 the press ends at 200 ms, the fade at 400 ms. */
        transition_overlay_run(overlay, transition_overlay_press_step, 3, lv_anim_path_ease_in, preset->timings.in_ms,
                               preset->timings.in_ms, false);
    }
}

/* ---- overlap fader ---- */

struct OverlapFader {
    Widget base;
    /* Borrowed; has to live until the layout callback has run or the fader is aligned to something
       else. */
    lv_obj_t* target;
    /* Ancestor that carries the layout callback, or NULL while nothing is watched. */
    lv_obj_t* layout_parent;
    /* Kept in the instance because the style stores a pointer to the gradient, not a copy. */
    lv_grad_dsc_t gradient_dscriptor;
    lv_align_t alignment;
};

/* start_opa belongs to the left or top edge, end_opa to the right or bottom. A fader left of the
   target touches it with its right edge, so it runs from transparent to opaque. */
typedef struct {
    lv_align_t alignment;
    lv_grad_dir_t direction;
    lv_opa_t start_opa;
    lv_opa_t end_opa;
} OverlapFaderSideConfiguration;

/* The opaque end lies against the target. */
static const OverlapFaderSideConfiguration side_configurations[OverlapFaderSidesCount] = {
    [OverlapFaderSideLeft] = {LV_ALIGN_OUT_LEFT_MID, LV_GRAD_DIR_HOR, LV_OPA_TRANSP, LV_OPA_COVER},
    [OverlapFaderSideRight] = {LV_ALIGN_OUT_RIGHT_MID, LV_GRAD_DIR_HOR, LV_OPA_COVER, LV_OPA_TRANSP},
    [OverlapFaderSideTop] = {LV_ALIGN_OUT_TOP_MID, LV_GRAD_DIR_VER, LV_OPA_TRANSP, LV_OPA_COVER},
    [OverlapFaderSideBottom] = {LV_ALIGN_OUT_BOTTOM_MID, LV_GRAD_DIR_VER, LV_OPA_COVER, LV_OPA_TRANSP},
};

static void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    /* A floating object is left out of its parent's layout, which would otherwise override the
       aligned position. */
    lv_obj_add_flag(obj, LV_OBJ_FLAG_FLOATING);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
}

static void overlap_fader_layout_changed(lv_event_t* e);

static void overlap_fader_stop_watching(OverlapFader* fader) {
    if(fader->layout_parent == NULL) return;
    /* Matched by user data, because several faders may watch the same ancestor with the same
       callback. */
    lv_obj_remove_event_cb_with_user_data(fader->layout_parent, overlap_fader_layout_changed, fader);
    fader->layout_parent = NULL;
}

/* The target has its final place once the layout around it ran: follow it once. */
static void overlap_fader_layout_changed(lv_event_t* e) {
    OverlapFader* fader = lv_event_get_user_data(e);
    lv_obj_align_to(&fader->base.base, fader->target, fader->alignment, 0, 0);
    overlap_fader_stop_watching(fader);
}

static void overlap_fader_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    /* Otherwise the ancestor would later call back with a freed fader. */
    overlap_fader_stop_watching((OverlapFader*)obj);
}

const lv_obj_class_t overlap_fader_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = overlap_fader_constructor,
    .destructor_cb = overlap_fader_destructor,
    .name = "overlap-fader",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(OverlapFader),
};

OverlapFader* overlap_fader_alloc(Widget* parent) {
    kelo_check(parent);
    return (OverlapFader*)widgets_create(&overlap_fader_lvgl_class, &parent->base);
}

void overlap_fader_free(OverlapFader* fader) {
    kelo_check(fader);
    lv_obj_delete(&fader->base.base);
}

Widget* overlap_fader_get_base(OverlapFader* fader) {
    kelo_check(fader);
    return &fader->base;
}

void overlap_fader_align_to(OverlapFader* fader, Widget* target, OverlapFaderSide side) {
    kelo_check(fader && target && side < OverlapFaderSidesCount);
    /* Drops a watch left from an earlier target, so at most one ancestor is watched. */
    overlap_fader_stop_watching(fader);
    fader->target = &target->base;
    const OverlapFaderSideConfiguration* row = &side_configurations[side];
    fader->alignment = row->alignment;
    fader->gradient_dscriptor = (lv_grad_dsc_t){
        .stops = {{.color = lv_color_black(), .opa = row->start_opa, .frac = 0},
                  {.color = lv_color_black(), .opa = row->end_opa, .frac = 255}},
        .stops_count = 2,
        .dir = row->direction,
    };
    lv_obj_set_style_bg_grad(&fader->base.base, &fader->gradient_dscriptor, LV_PART_MAIN);
    /* Uses the target's present coordinates; they may still change if a layout is pending, hence
       the watch below. */
    lv_obj_align_to(&fader->base.base, fader->target, fader->alignment, 0, 0);
    /* Takes the nearest ancestor with a layout, starting at the target's parent. If there is none,
       the alignment above is final. */
    for(lv_obj_t* ancestor = lv_obj_get_parent(fader->target); ancestor; ancestor = lv_obj_get_parent(ancestor)) {
        if(lv_obj_get_style_layout(ancestor, LV_PART_MAIN) != LV_LAYOUT_NONE) {
            lv_obj_add_event_cb(ancestor, overlap_fader_layout_changed, LV_EVENT_LAYOUT_CHANGED, fader);
            fader->layout_parent = ancestor;
            break;
        }
    }
}
