/*
 * Pause overlay: a blurred, dimmed freeze of the front display with a mask animation and a blinking
 * "PAUSED" that slides in. Hidden at start. Under the GUI lock; every function crashes on a NULL
 * overlay.
 */
#pragma once

#include <stdbool.h>

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAUSE_OVERLAY_MASK_PATH "/ext/apps_assets/nolt/animations/transition_pause_72x16.anim"
#define PAUSE_OVERLAY_IMAGE_PATH "/ext/apps_assets/nolt/images/pause_5x5.image"

typedef struct PauseOverlay PauseOverlay;

PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
Widget* pause_overlay_get_base(PauseOverlay* overlay);
/* Show: freezes what the display shows now and plays the overlay in. Hide: fades it out (200 ms). */
void pause_overlay_show(PauseOverlay* overlay, bool show);

#ifdef __cplusplus
}
#endif
