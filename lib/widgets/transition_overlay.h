/*
 * Transition overlay: freezes the display's picture and plays a colour fade or an animated mask over
 * it while the next screen is built underneath, optionally with a small press movement. Overlap
 * fader: a black gradient strip against one side of a target that keeps its place when the layout
 * around the target changes. Under the GUI lock; every function crashes on a NULL instance.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TransitionOverlayTypeColor = 0, /* a solid colour fades in and out */
    TransitionOverlayTypeMask = 1,  /* an animation file plays as a mask */
    TransitionOverlayTypeMax = 2,
} __attribute__((packed)) TransitionOverlayType;

typedef enum {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
    TransitionOverlayBlendModeMax = 3,
} __attribute__((packed)) TransitionOverlayBlendMode;

typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;

typedef enum {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1,
    TransitionOverlayEffectMax = 2,
} __attribute__((packed)) TransitionOverlayEffect;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    union {
        Color color;           /* Color type */
        const char* file_path; /* Mask type: an ".anim" file (Multiply or Add blending) */
    } mask;
} TransitionOverlayPreset;

typedef struct TransitionOverlay TransitionOverlay;

extern const lv_obj_class_t transition_overlay_lvgl_class;

TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
Widget* transition_overlay_get_base(TransitionOverlay* overlay);
/* Copies the preset (a mask file is loaded and paused at once). */
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
/* A widget that sinks with the picture during the press effect, or NULL. */
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
/* Freezes the display's present picture and shows it. */
void transition_overlay_show(TransitionOverlay* overlay);
/* Plays the preset over the frozen picture: the new screen shows from the peak (after in_ms), the
 * overlay disappears after in_ms + out_ms. Does nothing unless shown. */
void transition_overlay_start(TransitionOverlay* overlay);

/* ---- overlap fader ---- */
typedef enum {
    OverlapFaderSideLeft = 0,
    OverlapFaderSideRight = 1,
    OverlapFaderSideTop = 2,
    OverlapFaderSideBottom = 3,
    OverlapFaderSidesCount = 4,
} OverlapFaderSide;

typedef struct OverlapFader OverlapFader;

extern const lv_obj_class_t overlap_fader_lvgl_class;

OverlapFader* overlap_fader_alloc(Widget* parent);
void overlap_fader_free(OverlapFader* fader);
Widget* overlap_fader_get_base(OverlapFader* fader);
/* Places the fader outside that side of the target, its opaque end against it. */
void overlap_fader_align_to(OverlapFader* fader, Widget* target, OverlapFaderSide side);

#ifdef __cplusplus
}
#endif
