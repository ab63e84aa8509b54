/*
 * Runs the front display from one thread, the only one that calls the driver, the scan engine and
 * the fade timer. Other threads' requests come in through a message queue; power changes and
 * finished transfers come in as event bits. Draws, brightness changes and fade steps update the
 * state and set need_update, and front_display_send_pending turns that into one transfer at a
 * time, so changes made during a transfer merge into one later send. The display starts and stops
 * with its power line, and each start sends the kept frame again.
 */
#include "front_display.h"

#include <kelo_hal_display_power.h>
#include <stdlib.h>
#include <string.h>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_pubsub.h"
#include "kelo_record.h"
#include "power.h"

#define TAG "FrontDisplaySrv"

#define FRONT_DISPLAY_QUEUE_SIZE 8U
#define FRONT_DISPLAY_FADE_PERIOD_MS 16U
#define FRONT_DISPLAY_FADE_STEPS 12U
#define FRONT_DISPLAY_POWER_SETTLE_MS 50U
#define FRONT_DISPLAY_START_SETTLE_MS 5U
#define FRONT_DISPLAY_API_DONE 2U

/* Interrupts and other threads' callbacks only raise these bits: they cannot overflow. */
typedef enum {
    FrontDisplayEventDrawEnd = 1U << 0,
    FrontDisplayEventPowerOn = 1U << 1,
    FrontDisplayEventPowerOff = 1U << 2,
    FrontDisplayEventBatteryPresent = 1U << 3,
} FrontDisplayEvent;

typedef enum {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
} FrontDisplayMessageType;

typedef struct {
    /* Filled in by a draw only. The brightness and blanking initialisers leave it out, which makes
       it NULL, so the handler signals nobody and those callers do not wait. */
    KeloEventFlag* api_lock;
    uint8_t type;
    union {
        /* Borrowed from the caller, who stays blocked in front_display_draw until the handler is
           done with it. It must hold at least FRONT_DISPLAY_FRAME_SIZE bytes. */
        const uint8_t* frame_buffer;
        uint8_t brightness;
        bool is_blanked;
    };
} FrontDisplayMessage;

struct FrontDisplaySrv {
    Power* power;
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* transition_timer;
    KeloMessageQueue* message_queue;
    bool enabled;          /* the display is meant to run (its power line is up) */
    bool running;          /* the driver and the scan engine are started */
    bool send_in_progress; /* a frame transfer is armed or running */
    /* Something changed since the last send. It stays set while the display is stopped or a
       transfer is busy. */
    bool need_update;
    bool is_blanked;
    /* Kept so that a brightness change, a fade step or a restart can send the picture again
       without a new draw. */
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    /* The brightness asked for and the target of a fade up; blanking leaves it alone. */
    uint8_t brightness_override;
    /* Position of the fade. A brightness message does not update it, so outside a fade it can
       differ from brightness_override. */
    uint8_t brightness_current;
};

/* Waits for room when the queue is full. The service thread must not post: it alone empties the
   queue and could wait for itself. */
static void front_display_post(FrontDisplaySrv* instance, const FrontDisplayMessage* message) {
    kelo_check(kelo_message_queue_put(instance->message_queue, message, KeloWaitForever) == KeloStatusOk);
}

/* Returns once the service has copied the frame, or ignored it because of blanking, not once it is
   visible. Called on the service thread it would wait for ever, as that thread has to answer. */
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    kelo_check(instance);
    kelo_check(frame_buffer);
    FrontDisplayMessage message = {
        .api_lock = kelo_event_flag_alloc(), .type = FrontDisplayMessageTypeDraw, .frame_buffer = frame_buffer};
    front_display_post(instance, &message);
    kelo_event_flag_wait(message.api_lock, FRONT_DISPLAY_API_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.api_lock);
}

/* Does not wait for the service, so front_display_get_brightness may still return the old value
   right afterwards. */
void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness) {
    kelo_check(instance);
    FrontDisplayMessage message = {.type = FrontDisplayMessageTypeBrightness, .brightness = brightness.val};
    front_display_post(instance, &message);
}

void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    kelo_check(instance);
    FrontDisplayMessage message = {.type = FrontDisplayMessageTypeBlanking, .is_blanked = is_blanked};
    front_display_post(instance, &message);
}

/* While blanked this is the fade's position, otherwise the brightness set, even if a fade up has
   not reached it. With 100 set, it returns 76 after three steps of a fade down, but 100 after
   three steps of a fade up. */
uint8_t front_display_get_brightness(const FrontDisplaySrv* instance) {
    kelo_check(instance);
    return instance->is_blanked ? instance->brightness_current : instance->brightness_override;
}

static void front_display_send_pending(FrontDisplaySrv* instance) {
    if(instance->running && !instance->send_in_progress && instance->need_update) {
        /* Cleared before the send, so a change made during the transfer sets it again and goes out
           after the draw-end event. Three draws during one transfer thus cost one further send,
           with the last picture. */
        instance->need_update = false;
        instance->send_in_progress = true;
        front_display_driver_send_frame(instance->last_frame);
    }
}

static void front_display_update_done_callback(void* context) {
    FrontDisplaySrv* instance = context;
    kelo_event_loop_set_custom_event(instance->event_loop, FrontDisplayEventDrawEnd);
}

static void front_display_start(FrontDisplaySrv* instance) {
    front_display_scan_init();
    /* The level comes from front_display_get_brightness, so a restart after a finished fade down
       comes up at 0 and not at the brightness set. */
    front_display_driver_init(front_display_get_brightness(instance));
    front_display_driver_set_update_callback(front_display_update_done_callback, instance);
    front_display_scan_start();
    front_display_driver_start();
    kelo_delay_ms(FRONT_DISPLAY_START_SETTLE_MS);
    instance->running = true;
    instance->send_in_progress = false;
    instance->need_update = true;
}

static void front_display_stop(FrontDisplaySrv* instance) {
    if(instance->running) {
        front_display_scan_deinit();
        front_display_driver_deinit();
    }
    instance->running = false;
    /* With enabled cleared, a battery event cannot restart the display after its power has gone;
       only a power-on event can. */
    instance->enabled = false;
    /* A transfer cut off here may never report its end, and a flag left set would hold back every
       later send. */
    instance->send_in_progress = false;
}

/* The pin interrupt is off around our own switching; otherwise the falling edge would come back as
   a power-off event and stop the display just started. Blocks the service thread for at least 100
   ms. */
static void front_display_power_cycle(void) {
    kelo_hal_display_power_pin_interrupt_disable();
    kelo_hal_display_power_disable();
    kelo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    kelo_hal_display_power_enable();
    kelo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);
    kelo_hal_display_power_pin_interrupt_enable();
}

/* Also covers a display that is enabled but still waiting for a battery: it is power-cycled and
   started without a battery check. */
static void front_display_handle_on(FrontDisplaySrv* instance) {
    if(instance->enabled && instance->running) return;
    if(instance->running) front_display_stop(instance);
    front_display_power_cycle();
    front_display_start(instance);
    instance->enabled = true;
}

static void front_display_handle_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    if(is_blanked == instance->is_blanked) return;
    instance->is_blanked = is_blanked;
    /* A running fade turns round on its next step. */
    if(kelo_event_loop_timer_is_running(instance->transition_timer)) return;
    /* Loads the fade's starting point afresh, since brightness_current may be out of date. With 60
       set, blanking starts from 60 and unblanking from 0. */
    instance->brightness_current = is_blanked ? instance->brightness_override : 0;
    kelo_event_loop_timer_start(instance->transition_timer, FRONT_DISPLAY_FADE_PERIOD_MS);
}

/* One fade step. With 100 set the step is 100 / 12 = 8: twelve steps reach 96 going up or 4 going
   down, the thirteenth is cut to 100 or 0, and the next tick only stops the timer. That is about
   13 * 16 = 208 ms. */
static void front_display_transition_tick(void* context) {
    FrontDisplaySrv* instance = context;
    int32_t target = instance->is_blanked ? 0 : instance->brightness_override;
    if(instance->brightness_current == target) {
        kelo_event_loop_timer_stop(instance->transition_timer);
        return;
    }
    int32_t step = instance->brightness_override / (int32_t)FRONT_DISPLAY_FADE_STEPS;
    /* Below 12 the division gives 0 and the fade would never move; with 5 set it takes five steps
       of 1. */
    if(step < 1) step = 1;
    if(instance->is_blanked) step = -step;
    /* Signed and wider than the stored byte, so 4 - 8 gives -4 and is cut to 0 instead of wrapping
       to 252. */
    int32_t value = instance->brightness_current + step;
    if(value < 0) value = 0;
    if(value > 100) value = 100;
    /* A fade up stops at the brightness set, not past it. */
    if(!instance->is_blanked && value > instance->brightness_override) value = instance->brightness_override;
    front_display_driver_set_brightness((uint8_t)value);
    instance->brightness_current = (uint8_t)value;
    instance->need_update = true;
    front_display_send_pending(instance);
}

static void front_display_message_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    FrontDisplaySrv* instance = context;
    FrontDisplayMessage message;
    if(kelo_message_queue_get(instance->message_queue, &message, 0) != KeloStatusOk) {
        kelo_crash("FrontDisplaySrv: Failed to get message from queue");
    }
    switch(message.type) {
    case FrontDisplayMessageTypeDraw:
        kelo_check(message.frame_buffer);
        /* A frame that arrives while blanked is dropped but its caller is still released, so a
           later fade up starts with the picture from before the blanking. */
        if(!instance->is_blanked) {
            memcpy(instance->last_frame, message.frame_buffer, FRONT_DISPLAY_FRAME_SIZE);
            instance->need_update = true;
        }
        break;
    case FrontDisplayMessageTypeBrightness:
        instance->brightness_override = message.brightness;
        /* A brightness set while blanked is only stored for the next fade up; the driver keeps the
           fade's present level. */
        front_display_driver_set_brightness(front_display_get_brightness(instance));
        instance->need_update = true;
        break;
    case FrontDisplayMessageTypeBlanking:
        front_display_handle_set_blanked(instance, message.is_blanked);
        break;
    default:
        kelo_crash("FrontDisplaySrv: unknown message");
    }
    /* From here the drawing thread may free the flag and reuse its buffer, so nothing below may
       touch either. */
    if(message.api_lock) kelo_event_flag_set(message.api_lock, FRONT_DISPLAY_API_DONE);
    front_display_send_pending(instance);
}

/* Several bits can arrive in one call, and their order matters: off comes before on, so a short
   power drop ends in a restart, and battery comes last, so it finds a display just started by
   power-on running and does nothing. */
static void front_display_custom_event_callback(uint32_t events, void* context) {
    FrontDisplaySrv* instance = context;
    if(events & FrontDisplayEventDrawEnd) instance->send_in_progress = false;
    if(events & FrontDisplayEventPowerOff) front_display_stop(instance);
    /* An off and on again in one wake-up power-cycles the display, unless the line has fallen again. */
    if((events & FrontDisplayEventPowerOn) && kelo_hal_display_power_pin_read()) front_display_handle_on(instance);
    if((events & FrontDisplayEventBatteryPresent) && instance->enabled && !instance->running) {
        front_display_start(instance);
    }
    front_display_send_pending(instance);
}

static void front_display_power_pin_callback(void* context) {
    FrontDisplaySrv* instance = context;
    /* Reports the level at the time of the call, not the edge that caused it, so a short pulse can
       raise the same bit twice. */
    kelo_event_loop_set_custom_event(
        instance->event_loop, kelo_hal_display_power_pin_read() ? FrontDisplayEventPowerOn : FrontDisplayEventPowerOff);
}

static void front_display_power_event_callback(const void* message, void* context) {
    const PowerEvent* event = message;
    FrontDisplaySrv* instance = context;
    if(event->type == PowerEventBatteryPresent) {
        kelo_event_loop_set_custom_event(instance->event_loop, FrontDisplayEventBatteryPresent);
    }
}

static FrontDisplaySrv* front_display_alloc(void) {
    FrontDisplaySrv* instance = malloc(sizeof(FrontDisplaySrv));
    instance->brightness_override = 100;
    instance->event_loop = kelo_event_loop_alloc();
    instance->transition_timer = kelo_event_loop_timer_alloc(instance->event_loop, front_display_transition_tick,
                                                             KeloEventLoopTimerTypePeriodic, instance);
    instance->message_queue = kelo_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    kelo_event_loop_subscribe_message_queue(instance->event_loop, instance->message_queue, KeloEventLoopEventIn,
                                            front_display_message_queue_callback, instance);
    kelo_event_loop_set_custom_event_callback(instance->event_loop, front_display_custom_event_callback, instance);
    instance->power = kelo_record_open(RECORD_POWER);
    kelo_pubsub_subscribe(power_get_pubsub(instance->power), front_display_power_event_callback, instance);

    kelo_hal_display_power_pin_init();
    kelo_hal_display_power_enable();
    /* The edge of our own switching on is not a power change: drop it before listening. */
    kelo_hal_display_power_pin_interrupt_disable();
    kelo_hal_display_power_pin_attach_callback(front_display_power_pin_callback, instance);
    kelo_delay_ms(FRONT_DISPLAY_POWER_SETTLE_MS);

    /* Set even if the start has to wait, because the battery event starts the display only when
       enabled is true. */
    instance->enabled = true;
    /* Without a battery the driver waits for the battery or a display power cycle; frames drawn
     * meanwhile are kept, the last one goes out once it runs. */
    if(power_is_battery_ready(instance->power)) front_display_start(instance);
    /* Created last, so whoever opens the record finds the queue ready. Messages posted before the
       event loop runs wait in it. */
    kelo_record_create(RECORD_FRONT_DISPLAY, instance);
    return instance;
}

int32_t front_display_srv(void* context) {
    (void)context;
    FrontDisplaySrv* instance = front_display_alloc();
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Front Display Service started");
    kelo_event_loop_run(instance->event_loop);
    return 0;
}
