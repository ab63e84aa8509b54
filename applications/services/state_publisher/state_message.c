/* The state message encoder and its growable output. */
#include "state_message.h"

#include <pb_encode.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_rtc.h"
#include "kelo_log.h"

#define STATE_BYTE_ARRAY_MIN_CAPACITY 64u

/* Invariant: size is at most capacity, and data stays NULL with capacity 0 until the first
   non-empty append. */
struct StateByteArray {
    uint8_t* data;
    size_t size;
    size_t capacity;
};

StateByteArray* state_byte_array_alloc(void) {
    StateByteArray* array = calloc(1, sizeof(StateByteArray));
    kelo_check(array);
    return array;
}

void state_byte_array_free(StateByteArray* array) {
    kelo_check(array);
    free(array->data);
    free(array);
}

void state_byte_array_append(StateByteArray* array, const uint8_t* data, size_t size) {
    kelo_check(array && (data || size == 0));
    if(size == 0) return;
    /* Keeps the sums below from wrapping around. */
    kelo_check(size <= SIZE_MAX - array->size);
    if(array->size + size > array->capacity) {
        /* Doubles from 64 until the data fits: 100 bytes into an empty array give 128, and 200
           more need 300 and give 512. */
        size_t capacity = array->capacity ? array->capacity : STATE_BYTE_ARRAY_MIN_CAPACITY;
        while(capacity < array->size + size) capacity = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
        uint8_t* grown = realloc(array->data, capacity);
        kelo_check(grown);
        array->data = grown;
        array->capacity = capacity;
    }
    memcpy(array->data + array->size, data, size);
    array->size += size;
}

void state_byte_array_reset(StateByteArray* array) {
    kelo_check(array);
    /* The memory is kept, so an array that is used again seldom has to grow. */
    array->size = 0;
}

const uint8_t* state_byte_array_get_data(const StateByteArray* array) {
    kelo_check(array);
    /* Valid until the next append, which may move the data; NULL if nothing was ever appended. */
    return array->data;
}

size_t state_byte_array_get_size(const StateByteArray* array) {
    kelo_check(array);
    return array->size;
}

static bool state_message_encode_updates(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const StateMessageUpdates* updates = *arg;
    for(size_t i = 0; i < updates->count; i++) {
        /* In a repeated field each submessage carries its own tag. */
        if(!pb_encode_tag_for_field(stream, field)) return false;
        if(!pb_encode_submessage(stream, TVK_State_StateUpdate_fields, updates->items[i])) return false;
    }
    return true;
}

/* nanopb encodes a submessage twice, first to learn its size and then to write it. The callback
   therefore only reads its argument, so that both runs give the same bytes. */
static bool state_message_encode_bytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const StateMessageBytes* bytes = *arg;
    /* An empty value writes no tag either, so the field is absent from the message. */
    if(bytes->size == 0) return true;
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, bytes->data, bytes->size);
}

void state_message_set_updates(TVK_State_State* state, const StateMessageUpdates* updates) {
    kelo_check(state && updates && (updates->items || updates->count == 0));
    state->updates.funcs.encode = state_message_encode_updates;
    /* Only the pointer is stored: the list and its records must live until the encoding is done. */
    state->updates.arg = (void*)updates;
}

void state_message_set_bytes(pb_callback_t* field, const StateMessageBytes* bytes) {
    kelo_check(field && bytes && (bytes->data || bytes->size == 0));
    field->funcs.encode = state_message_encode_bytes;
    /* Here too the descriptor and its data are read only during encoding. */
    field->arg = (void*)bytes;
}

static bool state_message_write(pb_ostream_t* stream, const pb_byte_t* buffer, size_t count) {
    /* Running out of memory crashes inside the append, so the stream itself reports no write
       error. */
    state_byte_array_append(stream->state, buffer, count);
    return true;
}

bool state_message_encode(StateByteArray* array, const TVK_State_State* state) {
    kelo_check(array && state);
    /* Appends behind what the array already holds; a caller that wants a single message resets it
       first. */
    pb_ostream_t stream = {.callback = state_message_write, .state = array, .max_size = SIZE_MAX};
    return pb_encode(&stream, TVK_State_State_fields, state);
}

bool state_publisher_serialize_error_message(StateByteArray* array, TVK_Error_Severity severity,
                                             TVK_Error_Cause cause) {
    kelo_check(array);
    TVK_State_State state = TVK_State_State_init_zero;
    state.timestamp = (uint64_t)kelo_hal_rtc_get_timestamp_ms();
    state.has_error = true;
    state.error.cause = cause;
    state.error.severity = severity;
    state_byte_array_reset(array);
    if(!state_message_encode(array, &state)) {
        kelo_log_print_format(KeloLogLevelError, STATE_MESSAGE_LOG_TAG, "cannot encode");
        /* A failed encoding may have written part of the message, so that part is discarded. */
        state_byte_array_reset(array);
        return false;
    }
    return true;
}
