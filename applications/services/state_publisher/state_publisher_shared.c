/* Reference-counted state updates and encoded messages, shared by every transport that holds them. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "state_publisher_i.h"

/* Gives state updates and encoded messages a lifetime that several holders can share: an object
   starts with one reference, acquire adds one, and the release that drops the last one frees the
   object with what it owns. An update is allocated for its kind, filled in through its record and,
   for a frame or timer, given a copy of its payload. All of that must happen before a second
   holder sees it, because only the count is atomic. */
struct SharedUpdate {
    atomic_uint refs;
    TVK_State_StateUpdate update;
    uint8_t* data;
    StateMessageBytes bytes;
};

struct SharedByteArray {
    atomic_uint refs;
    StateByteArray* bytes;
};

SharedUpdate* shared_update_alloc(pb_size_t kind) {
    kelo_check(kind >= 1 && kind < STATE_PUBLISHER_KIND_SLOTS);
    SharedUpdate* update = calloc(1, sizeof(SharedUpdate));
    kelo_check(update);
    atomic_init(&update->refs, 1);
    update->update.which_state = kind;
    return update;
}

/* The record's field is given the address of the update's own bytes member, so it stays valid as
   long as the update does. A second payload crashes instead of leaking the first; size 0 leaves a
   NULL pointer with length 0. */
void shared_update_set_data(SharedUpdate* update, const uint8_t* data, size_t size) {
    kelo_check(update && !update->data && (data || size == 0));
    pb_callback_t* field;
    if(update->update.which_state == TVK_State_StateUpdate_frame_tag) {
        field = &update->update.state.frame.data;
    } else {
        kelo_check(update->update.which_state == TVK_State_StateUpdate_timer_tag);
        update->update.state.timer.has_json = true;
        field = &update->update.state.timer.json.data;
    }
    if(size) {
        update->data = malloc(size);
        kelo_check(update->data);
        memcpy(update->data, data, size);
    }
    update->bytes.data = update->data;
    update->bytes.size = size;
    state_message_set_bytes(field, &update->bytes);
}

TVK_State_StateUpdate* shared_update_get_record(SharedUpdate* update) {
    kelo_check(update);
    return &update->update;
}

SharedUpdate* shared_update_acquire(SharedUpdate* update) {
    kelo_check(update);
    atomic_fetch_add(&update->refs, 1);
    return update;
}

void shared_update_release(SharedUpdate* update) {
    kelo_check(update);
    /* The subtraction returns the count before it: 1 means this was the last reference, while 0
       means one release too many and crashes before anything is freed twice. */
    unsigned before = atomic_fetch_sub(&update->refs, 1);
    kelo_check(before > 0);
    if(before > 1) return;
    free(update->data);
    free(update);
}

SharedByteArray_t shared_byte_array_alloc(void) {
    SharedByteArray_t array = calloc(1, sizeof(struct SharedByteArray));
    kelo_check(array);
    atomic_init(&array->refs, 1);
    array->bytes = state_byte_array_alloc();
    return array;
}

StateByteArray* shared_byte_array_get_bytes(SharedByteArray_t array) {
    kelo_check(array);
    return array->bytes;
}

SharedByteArray_t shared_byte_array_acquire(SharedByteArray_t array) {
    kelo_check(array);
    atomic_fetch_add(&array->refs, 1);
    return array;
}

void shared_byte_array_release(SharedByteArray_t array) {
    kelo_check(array);
    unsigned before = atomic_fetch_sub(&array->refs, 1);
    kelo_check(before > 0);
    if(before > 1) return;
    state_byte_array_free(array->bytes);
    free(array);
}

const uint8_t* shared_byte_array_get_data(SharedByteArray_t array) {
    kelo_check(array);
    return state_byte_array_get_data(array->bytes);
}

size_t shared_byte_array_get_size(SharedByteArray_t array) {
    kelo_check(array);
    return state_byte_array_get_size(array->bytes);
}
