/*
 * Snap image: a frozen copy of its display's frame, optionally blurred and dimmed (front display:
 * the effects need RGB888). Under the GUI lock; every function crashes on a NULL snap image.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapImage SnapImage;

typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
    SnapImageEffectMax = 2,
} __attribute__((packed)) SnapImageEffect;

extern const lv_obj_class_t snap_image_lvgl_class;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap);
Widget* snap_image_get_base(SnapImage* snap);
/* Strength of one effect; 0 switches it off. Blur runs strength / 127 times, dim darkens by it. */
void snap_image_set_effect(SnapImage* snap, SnapImageEffect effect, uint8_t strength);
/* Copies the display's frame, applies the effects (blur first) and redraws. */
void snap_image_capture_display(SnapImage* snap);

#ifdef __cplusplus
}
#endif
