/*
 * Gathers key and value texts from fixed-size intercom frames into a growing array and then serves
 * them to other threads without a lock. The start-up hook publishes the record and opens the
 * channel, whose receive routine appends one item per frame until a frame marks the final one. The
 * is_ready flag is the handover: the receive routine writes the array only while it is false, and
 * the lookups read it only once it is true.
 */
#include "sl_info.h"
#include "sl_info_i.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"

#define TAG "SlInfo"
#define SL_INFO_TEXT_MAX (SL_INFO_TEXT_SIZE - 1U)

typedef struct {
    char* key;
    char* value;
} SlInfoItem;

struct SlInfo {
    SlInfoItem* items;
    size_t count;
    size_t capacity;
    /* Set after the last append: readers look at the items only once they see it. */
    atomic_bool is_ready;
    /* Atomic because the receive routine counts here while other threads may read the number. */
    atomic_uint dropped_frames;
};

SlInfo* sl_info_alloc(void) {
    return malloc(sizeof(SlInfo));
}

void sl_info_free(SlInfo* sl_info) {
    kelo_check(sl_info);
    for(size_t i = 0; i < sl_info->count; i++) {
        free(sl_info->items[i].key);
        free(sl_info->items[i].value);
    }
    free(sl_info->items);
    free(sl_info);
}

/* A copy of the text up to its NUL, at most 128 characters even when the NUL is missing. */
static char* sl_info_copy_text(const uint8_t* text) {
    size_t length = strnlen((const char*)text, SL_INFO_TEXT_MAX);
    char* copy = malloc(length + 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static void sl_info_drop(SlInfo* sl_info, const char* why, size_t size) {
    atomic_fetch_add(&sl_info->dropped_frames, 1);
    kelo_log_print_format(KeloLogLevelError, TAG, "Frame dropped (%s, %u bytes)", why, (unsigned)size);
}

void sl_info_rx(const void* data, size_t size, void* context) {
    SlInfo* sl_info = context;
    kelo_check(sl_info);
    /* Checked before the array is touched: once ready, readers walk it without a lock, and a
       realloc could move it under them. */
    if(atomic_load(&sl_info->is_ready)) {
        sl_info_drop(sl_info, "after the last property", size);
        return;
    }
    if(size != SL_INFO_FRAME_SIZE) {
        sl_info_drop(sl_info, "wrong size", size);
        return;
    }
    const uint8_t* frame = data;
    if(sl_info->count == sl_info->capacity) {
        /* Capacity goes 8, 16, 32, so the ninth property moves the array to 16 places. */
        sl_info->capacity = sl_info->capacity ? 2 * sl_info->capacity : 8;
        sl_info->items = realloc(sl_info->items, sl_info->capacity * sizeof(SlInfoItem));
    }
    /* Taken after the possible realloc, which may have moved the array. */
    SlInfoItem* item = &sl_info->items[sl_info->count];
    item->key = sl_info_copy_text(frame);
    item->value = sl_info_copy_text(frame + SL_INFO_TEXT_SIZE);
    sl_info->count++;
    /* The flag is the last byte of the frame, at offset 2 * 129 = 258. */
    if(frame[2 * SL_INFO_TEXT_SIZE]) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Data ready");
        atomic_store(&sl_info->is_ready, true);
    }
}

SlInfoStatus sl_info_get_value(SlInfo* sl_info, const char* key, const char** value) {
    kelo_check(sl_info);
    kelo_check(key);
    kelo_check(value);
    if(!atomic_load(&sl_info->is_ready)) return SlInfoStatusNotReady;
    /* With duplicate keys the earliest arrival wins. */
    for(size_t i = 0; i < sl_info->count; i++) {
        if(strcmp(sl_info->items[i].key, key) == 0) {
            *value = sl_info->items[i].value;
            return SlInfoStatusOk;
        }
    }
    return SlInfoStatusNotFound;
}

SlInfoStatus sl_info_get_values(SlInfo* sl_info, PropertyValueCallback callback, void* context) {
    kelo_check(sl_info);
    kelo_check(callback);
    if(!atomic_load(&sl_info->is_ready)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < sl_info->count; i++) {
        /* A ready list holds at least one item, so the final call with is_last set does come. */
        callback(sl_info->items[i].key, sl_info->items[i].value, i + 1 == sl_info->count, context);
    }
    return SlInfoStatusOk;
}

uint32_t sl_info_get_dropped_frames(SlInfo* sl_info) {
    kelo_check(sl_info);
    return atomic_load(&sl_info->dropped_frames);
}

void sl_info_on_system_start(void) {
    SlInfo* sl_info = sl_info_alloc();
    kelo_record_create(SL_INFO_RECORD, sl_info);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Waiting for data...");
    Intercom* intercom = kelo_record_open(INTERCOM_RECORD);
    /* Opened after the record exists, so that clients can already get NotReady while this waits. */
    intercom_channel_open(intercom, IntercomChannelIdSlInfo, sl_info_rx, sl_info);
}
