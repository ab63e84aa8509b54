/*
 * Turns the Matter service's commissioning reports into application events through a table indexed
 * by the status, and tells the caller by its result whether there is an event to post.
 */
#include "matter_settings_events.h"

#include "kelo_check.h"

static const uint32_t matter_settings_commissioning_events[] = {
    [MatterCommissioningStatusNeverStarted] = AppEventAboutToExit,
    [MatterCommissioningStatusStarted] = AppEventMatterCommStart,
    [MatterCommissioningStatusComplete] = AppEventMatterCommComplete,
    [MatterCommissioningStatusFailed] = AppEventMatterCommFail,
};

bool matter_settings_app_event(const MatterEvent* event, uint32_t* app_event) {
    kelo_check(event && app_event);
    if(event->type != MatterEventTypeCommissioning) return false;
    uint8_t status = event->commissioning.status;
    /* Checked before indexing; an unknown status leaves *app_event unwritten. */
    if(status >= sizeof(matter_settings_commissioning_events) / sizeof(matter_settings_commissioning_events[0])) {
        return false;
    }
    *app_event = matter_settings_commissioning_events[status];
    return true;
}
