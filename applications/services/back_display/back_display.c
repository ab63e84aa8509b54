/*
 * Hands grey frames and panel settings from callers' threads to one service thread that talks to
 * the panel. A draw packs the frame into one of two buffers under a mutex and raises an event; the
 * loop then swaps the buffers and sends the frame when the panel's frame signal rises. Contrast
 * and sleep requests take a similar path: the value is stored under a second mutex, then an event
 * makes the loop apply it.
 */
#include "back_display.h"

#include <kelo_hal_gpio.h>
#include <kelo_hal_resources.h>
#include <ssd1320.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_thread.h"

#define TAG "BackDisplaySrv"

#define BACK_DISPLAY_INITIAL_CONTRAST 25U

typedef enum {
    BackDisplayEventDraw = 1U << 0,
    BackDisplayEventTearing = 1U << 1,
    BackDisplayEventUpdateContrast = 1U << 2,
    BackDisplayEventUpdateSleep = 1U << 4,
} BackDisplayEvent;

struct BackDisplaySrv {
    KeloEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_PACKED_SIZE];
    KeloMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool dirty;
    KeloMutex* property_mutex;
    uint8_t sensor_contrast;
    size_t sleep_holders;
};

static void back_display_lock(KeloMutex* mutex) {
    kelo_check(kelo_mutex_acquire(mutex, KeloWaitForever) == KeloStatusOk);
}

static void back_display_unlock(KeloMutex* mutex) {
    kelo_check(kelo_mutex_release(mutex) == KeloStatusOk);
}

_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the packing reads pixels in little-endian words");

/* Eight pixels as one 64-bit word: each pair becomes a 16-bit lane whose low byte is the packed byte
 * (the right pixel's high nibble over the left pixel's), then the four low bytes are gathered. */
static uint64_t back_display_pack_word(const uint8_t* grey) {
    uint64_t word;
    memcpy(&word, grey, sizeof(word));
    /* For a left pixel 0xAB and a right pixel 0xCD the lane holds 0xCDAB; the first term gives
       0xC0, the second 0x0A, and the packed byte is 0xCA. */
    uint64_t lanes = ((word & 0xF000F000F000F000ULL) >> 8) | ((word >> 4) & 0x000F000F000F000FULL);
    /* With packed bytes p0..p3 in the four lanes, this step joins p0 with p1 and p2 with p3, one
       pair in each 32-bit half, and the next moves the upper pair down beside the lower. */
    lanes = (lanes | (lanes >> 8)) & 0x0000FFFF0000FFFFULL;
    return (lanes | (lanes >> 16)) & 0xFFFFFFFFULL;
}

/* Sixteen pixels a step, the rest pair by pair. */
void back_display_pack_l4(uint8_t* packed, const uint8_t* grey, uint32_t pixels) {
    /* An odd last pixel is dropped. A full frame of 12800 pixels gives 6400 bytes, which are 800
       steps of the first loop and nothing for the second. */
    uint32_t bytes = pixels / 2;
    uint32_t i = 0;
    for(; i + 8 <= bytes; i += 8) {
        /* The shift binds tighter than the OR, so the second word lands in the upper four bytes,
           which are the later ones in memory. */
        uint64_t eight = back_display_pack_word(grey + 2 * i) | back_display_pack_word(grey + 2 * i + 8) << 32;
        memcpy(packed + i, &eight, sizeof(eight));
    }
    for(; i < bytes; i++) {
        packed[i] = (uint8_t)((grey[2 * i + 1] & 0xF0U) | (grey[2 * i] >> 4));
    }
}

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    kelo_check(instance);
    kelo_check(data);
    back_display_lock(instance->buffers_mutex);
    back_display_pack_l4(instance->draw_buffer, data, BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
    back_display_unlock(instance->buffers_mutex);
    /* Raised after the mutex is released, so the loop does not wake just to wait for it. */
    kelo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventDraw);
}

void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast) {
    kelo_check(instance);
    back_display_lock(instance->property_mutex);
    instance->sensor_contrast = contrast.val;
    back_display_unlock(instance->property_mutex);
    kelo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep) {
    kelo_check(instance);
    bool refused = false;
    back_display_lock(instance->property_mutex);
    if(sleep) {
        instance->sleep_holders++;
    } else if(instance->sleep_holders > 0) {
        /* The test above keeps the unsigned count from wrapping below 0. */
        instance->sleep_holders--;
    } else {
        refused = true;
    }
    back_display_unlock(instance->property_mutex);
    if(refused) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Wake without a sleep request refused");
        return;
    }
    kelo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateSleep);
}

uint32_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint32_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

static void back_display_tearing_callback(void* context) {
    kelo_check(context);
    BackDisplaySrv* instance = context;
    kelo_event_loop_set_custom_event(instance->event_loop, BackDisplayEventTearing);
}

static void back_display_custom_event_callback(uint32_t events, void* context) {
    BackDisplaySrv* instance = context;
    /* Handled before the frame signal, so when both bits arrive together the new frame goes out at
       this edge and not the next. */
    if(events & BackDisplayEventDraw) {
        back_display_lock(instance->buffers_mutex);
        /* The pointers are swapped under the mutex, so no caller is packing into a buffer while it
           changes roles. */
        uint8_t* swap = instance->send_buffer;
        instance->send_buffer = instance->draw_buffer;
        instance->draw_buffer = swap;
        instance->dirty = true;
        back_display_unlock(instance->buffers_mutex);
    }
    if((events & BackDisplayEventTearing) && instance->dirty) {
        /* Sent without the mutex: callers write to draw_buffer, and send_buffer is changed by this
           thread alone. */
        ssd1320_draw(instance->send_buffer);
        instance->dirty = false;
    }
    back_display_lock(instance->property_mutex);
    if(events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(instance->sensor_contrast);
    /* Taken from the count as it is now, so a sleep and a wake handled in one pass leave the panel
       as the remaining requests want it. */
    if(events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(instance->sleep_holders != 0);
    back_display_unlock(instance->property_mutex);
}

static BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* instance = malloc(sizeof(BackDisplaySrv));
    instance->event_loop = kelo_event_loop_alloc();
    instance->buffers_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    instance->property_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    instance->send_buffer = instance->data[0];
    instance->draw_buffer = instance->data[1];
    instance->sensor_contrast = BACK_DISPLAY_INITIAL_CONTRAST;
    kelo_event_loop_set_custom_event_callback(instance->event_loop, back_display_custom_event_callback, instance);
    ssd1320_init();
    ssd1320_set_contrast(instance->sensor_contrast);
    kelo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    kelo_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, instance);
    kelo_thread_set_current_priority(KeloThreadPriorityHigh);
    /* Created last, so callers who find the record meet buffers, mutexes and a panel that are set
       up. */
    kelo_record_create(RECORD_BACK_DISPLAY, instance);
    return instance;
}

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* instance = back_display_alloc();
    kelo_event_loop_run(instance->event_loop);
    return 0;
}
