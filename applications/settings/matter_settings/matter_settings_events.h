/* The smart-home settings' application events and how the Matter service's events become them. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "matter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AppEventAboutToExit = 0,
    AppEventMatterCommStart = 1,
    AppEventMatterCommComplete = 2,
    AppEventMatterCommFail = 3,
    AppEventRequiredWifiNotAvailable = 4,
    AppEventSceneEventsStart = 5, /* a main-menu choice */
} AppEvent;

/* The application event of a commissioning status; false for fabric-count changes and for a status
 * the service does not define (nothing to post). */
bool matter_settings_app_event(const MatterEvent* event, uint32_t* app_event);

#ifdef __cplusplus
}
#endif
