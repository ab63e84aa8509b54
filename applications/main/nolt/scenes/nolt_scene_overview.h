/*
 * The Overview scene's plan: the Start scene hands over the preset it read at its entry, so choosing
 * Start makes no blocking request to the timer service (which may at that instant be waiting on the
 * application, adopting a run from outside).
 */
#pragma once

#include "nolt_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Application thread, before entering the Overview scene; a mode other than Interval crashes there. */
void nolt_scene_overview_set_preset(const NoltTimerPreset* preset);

#ifdef __cplusplus
}
#endif
