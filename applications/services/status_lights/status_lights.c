/*
 * Carries calls from other threads into one event loop, which alone talks to the intercom channel.
 * A caller takes the semaphore, copies its message into the single slot, raises an event and
 * sleeps on its own event flag. The loop runs the handler for the message type, writes the status
 * through the caller's pointer, empties the slot, gives the semaphore back and wakes the caller.
 * Changes of the link state reach the same loop as events, so opening and dropping the channel
 * never overlaps with a send.
 */
#include "status_lights.h"

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"

#define TAG "StatusLights"

#define STATUS_LIGHTS_REQUEST_TIMEOUT_MS 5000U
#define STATUS_LIGHTS_TX_TIMEOUT_MS 5000U
#define STATUS_LIGHTS_BRIGHTNESS_MAX 100U

/* Bit values, because several events can be pending and reach the callback together in one mask. */
typedef enum {
    StatusLightsEventInit = 1,
    StatusLightsEventDeinit = 2,
    StatusLightsEventRequest = 4,
} StatusLightsEvent;

typedef enum {
    StatusLightsApiMessageTypeSetBrightness = 0,
    StatusLightsApiMessageTypeGetBrightness = 1,
    StatusLightsApiMessageTypeRunPreset = 2,
    StatusLightsApiMessageTypeCount = 3,
} StatusLightsApiMessageType;

/* Copied by value into the service's slot, but status, lock and brightness_out still point at the
   caller's memory. They hold only because the caller blocks until it is answered. The type tells
   which union member is valid. */
typedef struct {
    StatusLightsApiMessageType type;
    StatusLightsStatus* status;
    KeloEventFlag* lock; /* NULL: the slot is empty */
    union {
        StatusLightsBrightness brightness;
        StatusLightsBrightness* brightness_out;
        struct {
            StatusLightsPreset preset;
            Color color;
        } run_preset;
    };
} StatusLightsApiMessage;

struct StatusLights {
    KeloEventLoop* event_loop;
    /* One token, standing for an empty slot in a service that is ready to answer. */
    KeloSemaphore* api_semaphore;
    Intercom* intercom;
    IntercomChannel* intercom_ch; /* NULL while the link is not usable */
    StatusLightsApiMessage api_message;
    StatusLightsBrightness brightness;
    /* Set once the first token has been handed out. */
    bool api_available;
};

/* ---- callers' side ---- */

static StatusLightsStatus status_lights_request(StatusLights* instance, StatusLightsApiMessage* message) {
    kelo_check(instance);
    StatusLightsStatus status = StatusLightsStatusError;
    message->status = &status;
    message->lock = kelo_event_flag_alloc();
    /* The timeout covers only the wait for the slot. The token taken here is given back by the
       service in status_lights_answer, not by this function. */
    if(kelo_semaphore_acquire(instance->api_semaphore, STATUS_LIGHTS_REQUEST_TIMEOUT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Request timed out");
        kelo_event_flag_free(message->lock);
        return StatusLightsStatusTimeout;
    }
    /* The slot must be filled before the event is raised, or the loop could find it empty and skip
       the request. */
    instance->api_message = *message;
    kelo_event_loop_set_custom_event(instance->event_loop, StatusLightsEventRequest);
    /* No timeout here: returning early would leave the service with pointers into a dead stack
       frame. If the link dropped in the meantime, the flag may already be set, and the wait ends
       at once. */
    kelo_event_flag_wait(message->lock, 1U, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message->lock);
    return status;
}

StatusLightsStatus status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    kelo_check(preset < StatusLightsPresetsCount);
    StatusLightsApiMessage message = {.type = StatusLightsApiMessageTypeRunPreset};
    message.run_preset.preset = preset;
    message.run_preset.color = color;
    return status_lights_request(instance, &message);
}

StatusLightsStatus status_lights_set_brightness(StatusLights* instance, StatusLightsBrightness brightness) {
    StatusLightsApiMessage message = {.type = StatusLightsApiMessageTypeSetBrightness, .brightness = brightness};
    return status_lights_request(instance, &message);
}

StatusLightsStatus status_lights_get_brightness(StatusLights* instance, StatusLightsBrightness* out) {
    kelo_check(out);
    StatusLightsApiMessage message = {.type = StatusLightsApiMessageTypeGetBrightness, .brightness_out = out};
    return status_lights_request(instance, &message);
}

const char* status_lights_status_get_text(StatusLightsStatus status) {
    switch(status) {
    case StatusLightsStatusOk:
        return "Ok";
    case StatusLightsStatusTimeout:
        return "Timeout";
    case StatusLightsStatusError:
        return "Error";
    }
    return "Unknown";
}

/* ---- service side ---- */

static StatusLightsStatus status_lights_send(StatusLights* instance, const StatusLightsCommand* command) {
    if(!instance->intercom_ch) return StatusLightsStatusError;
    /* Anything short of the whole record counts as a timeout. */
    size_t sent = intercom_tx(instance->intercom_ch, command, sizeof(*command), STATUS_LIGHTS_TX_TIMEOUT_MS);
    return sent == sizeof(*command) ? StatusLightsStatusOk : StatusLightsStatusTimeout;
}

static StatusLightsStatus status_lights_handle_set_brightness(StatusLights* instance, StatusLightsApiMessage* message) {
    uint8_t level = message->brightness.val;
    if(level > STATUS_LIGHTS_BRIGHTNESS_MAX) level = STATUS_LIGHTS_BRIGHTNESS_MAX;
    instance->brightness.val = level;
    /* The initialiser also zeroes the bytes behind the level: level 40 goes out as 1, 40, 0, 0, 0,
       0. */
    StatusLightsCommand command = {.id = StatusLightsCommandIdSetBrightness};
    command.set_brightness.brightness = level;
    return status_lights_send(instance, &command);
}

static StatusLightsStatus status_lights_handle_get_brightness(StatusLights* instance, StatusLightsApiMessage* message) {
    *message->brightness_out = instance->brightness;
    return StatusLightsStatusOk;
}

static StatusLightsStatus status_lights_handle_run_preset(StatusLights* instance, StatusLightsApiMessage* message) {
    /* Static pure red at full alpha goes out as 0, 1, 0, 0, 255, 255: id, preset, then blue,
       green, red, alpha. */
    StatusLightsCommand command = {.id = StatusLightsCommandIdRunPreset};
    command.run_preset.preset = (uint8_t)message->run_preset.preset;
    command.run_preset.color = message->run_preset.color;
    return status_lights_send(instance, &command);
}

typedef StatusLightsStatus (*StatusLightsApiHandler)(StatusLights* instance, StatusLightsApiMessage* message);

/* Indexed by message type. A new type needs an entry here and a higher Count, or the call would go
   through a NULL pointer. */
static const StatusLightsApiHandler api_message_handlers[StatusLightsApiMessageTypeCount] = {
    [StatusLightsApiMessageTypeSetBrightness] = status_lights_handle_set_brightness,
    [StatusLightsApiMessageTypeGetBrightness] = status_lights_handle_get_brightness,
    [StatusLightsApiMessageTypeRunPreset] = status_lights_handle_run_preset,
};

/* Exactly once per request: the caller may free its flag as soon as it is set. */
static void status_lights_answer(StatusLights* instance, StatusLightsStatus status) {
    /* Taken out first, since the slot is cleared next and may belong to another caller once the
       semaphore is released. */
    KeloEventFlag* lock = instance->api_message.lock;
    *instance->api_message.status = status;
    /* Clears lock, which marks the slot empty. This has to precede the release, or it could wipe
       the next caller's message. */
    memset(&instance->api_message, 0, sizeof(instance->api_message));
    kelo_semaphore_release(instance->api_semaphore);
    kelo_event_flag_set(lock, 1U);
}

/* Hands out the first token, on the first Ok or the first link error, whichever comes sooner.
   Later calls must do nothing: a second token would let two callers write the slot at once. */
static void status_lights_make_available(StatusLights* instance) {
    if(instance->api_available) return;
    instance->api_available = true;
    kelo_semaphore_release(instance->api_semaphore);
}

/* The order of the blocks matters when events arrive together. With all three set, Deinit drops
   the channel and answers the waiting request with Error, Request then finds the slot empty, and
   Init opens a new channel. */
static void status_lights_custom_event(uint32_t events, void* context) {
    StatusLights* instance = context;
    if(events & StatusLightsEventDeinit) {
        instance->intercom_ch = NULL;
        if(instance->api_message.lock) status_lights_answer(instance, StatusLightsStatusError);
        status_lights_make_available(instance);
    }
    /* The slot can be empty here, when Deinit answered the request before its own event was
       handled. */
    if((events & StatusLightsEventRequest) && instance->api_message.lock) {
        kelo_check(instance->api_message.type < StatusLightsApiMessageTypeCount);
        StatusLightsStatus status = api_message_handlers[instance->api_message.type](instance, &instance->api_message);
        status_lights_answer(instance, status);
    }
    if(events & StatusLightsEventInit) {
        /* Two Init events need a Deinit between them. */
        kelo_check(!instance->intercom_ch);
        instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdStatusLights, NULL, NULL);
        status_lights_make_available(instance);
    }
}

/* Runs in the thread that set the link state: only raise events. */
static void status_lights_link_state_callback(const void* value, void* context) {
    StatusLights* instance = context;
    switch(*(const uint8_t*)value) {
    case IntercomStatusOk:
        kelo_event_loop_set_custom_event(instance->event_loop, StatusLightsEventInit);
        break;
    /* Nothing is known yet, so callers stay waiting for the first token. */
    case IntercomStatusUnknown:
        break;
    default:
        kelo_event_loop_set_custom_event(instance->event_loop, StatusLightsEventDeinit);
        break;
    }
}

int32_t status_lights_srv(void* context) {
    (void)context;
    StatusLights* instance = malloc(sizeof(StatusLights));
    instance->event_loop = kelo_event_loop_alloc();
    /* Starts without a token, so early callers wait until the link state is known. */
    instance->api_semaphore = kelo_semaphore_alloc(1, 0);
    instance->brightness.val = STATUS_LIGHTS_BRIGHTNESS_MAX;
    kelo_event_loop_set_custom_event_callback(instance->event_loop, status_lights_custom_event, instance);
    /* Published after the event callback is set, so a caller's event finds its handler. The
       intercom may still be missing at this point, as the semaphore holds callers back. */
    kelo_record_create(RECORD_STATUS_LIGHTS, instance);

    instance->intercom = kelo_record_open(INTERCOM_RECORD);
    /* Comes after the intercom is stored, because the Init event raised from this callback leads
       to its use. */
    kelo_state_subscribe(intercom_get_state(instance->intercom), status_lights_link_state_callback, instance);
    kelo_event_loop_run(instance->event_loop);
    kelo_crash("Service threads MUST NOT return");
}
