/*
 * The desktop's transition overlay on the front display's System layer: a black fade that covers the
 * running application while it exits, and a mask animation that reveals the next one.
 * Desktop thread only; each call takes the GUI lock itself.
 */
#pragma once

#include <stdbool.h>

#include "gui.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
} DesktopOverlayTransitionType;

typedef struct DesktopOverlay DesktopOverlay;

DesktopOverlay* desktop_overlay_alloc(Gui* gui);
/* Up and Down fade to black in 100 ms; None only marks the overlay as shown. */
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
/* Removes the fade; Up and Down then play the mask's "right_to_left" or "left_to_right" section. */
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
bool desktop_overlay_is_shown(const DesktopOverlay* overlay);

#ifdef __cplusplus
}
#endif
