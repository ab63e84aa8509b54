/*
 * Prompt overlay: the invitation wave ("/ext/shared/animations/wave_invitation_72x16.anim", added
 * on top of what lies below) that runs every 3 seconds, with a target widget that bobs with the wave.
 * Holding Start presses the target down by 2 px and freezes the wave until release. Built on the
 * animation player. Under the GUI lock; every function crashes on a NULL overlay.
 */
#pragma once

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROMPT_OVERLAY_WAVE_PATH "/ext/shared/animations/wave_invitation_72x16.anim"

typedef struct PromptOverlay PromptOverlay;

/* Once per prompt cycle, in the GUI thread. */
typedef void (*PromptOverlayCallback)(void* context);

extern const lv_obj_class_t prompt_overlay_lvgl_class;

PromptOverlay* prompt_overlay_alloc(Widget* parent);
void prompt_overlay_free(PromptOverlay* overlay);
Widget* prompt_overlay_get_base(PromptOverlay* overlay);

/* The widget that moves with the wave (NULL: none); it must outlive the overlay or be unset. */
void prompt_overlay_set_animation_target(PromptOverlay* overlay, Widget* widget);
void prompt_overlay_set_callback(PromptOverlay* overlay, PromptOverlayCallback callback, void* context);

#ifdef __cplusplus
}
#endif
