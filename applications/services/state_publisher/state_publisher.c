/* The state publisher's core: transports, their pending updates, the send pass and the rate limiter. */
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_thread.h"
#include "state_publisher_i.h"

#define TAG STATE_MESSAGE_LOG_TAG

/* One slot of the transport table, guarded by the transports mutex. While valid is false the slot
   is free, but seq_updates may still hold memory for the next user. */
struct StatePublisherTransport {
    bool valid;
    uint8_t flags; /* StreamFlag of its class */
    uint32_t frame_interval_ms;
    RateLimiter limiter;
    /* Input events in arrival order, at most 128. */
    SharedUpdate** seq_updates;
    /* Entries in use; each holds one reference to its update. */
    size_t seq_count;
    size_t seq_capacity;
    /* The newest update of each kind, by oneof number. */
    SharedUpdate* state_updates[STATE_PUBLISHER_KIND_SLOTS];
    StatePublisherPublishCb cb;
    void* cb_context;
    /* Set for the send pass: the pass's wall-clock time stamp. */
    uint64_t timestamp_ms;
};

/* ---- rate limiter ---- */

uint32_t rate_limiter_send_if_allowed(RateLimiter* limiter, int64_t now, RateLimiterSendCb send, void* transport,
                                      bool heartbeat) {
    /* Counts packets in a window that opens with the first attempt after the previous one ran out.
       With a period of 1000 and at most 2 packets, sends at 5000 and 5100 fill the window, a try
       at 5300 returns 700, and a try at 6000 opens a new window. A period of 0 opens one on each
       call and so limits nothing. */
    kelo_check(limiter && send);
    /* No wait is reported, since time alone does not end a pause. Updates gather in the
       transport's lists until the resume message starts a pass. */
    if(limiter->paused) return STATE_PUBLISHER_NO_WAIT;
    if(now - limiter->last_tick_ms < (int64_t)limiter->limit.period_ms) {
        if(limiter->sent_since_last_tick >= limiter->limit.max_packet_count) {
            int64_t wait = limiter->last_tick_ms + (int64_t)limiter->limit.period_ms - now;
            /* Never as long as "no wait", which would keep the timer off. */
            return wait < (int64_t)STATE_PUBLISHER_NO_WAIT ? (uint32_t)wait : STATE_PUBLISHER_NO_WAIT - 1u;
        }
    } else {
        limiter->last_tick_ms = now;
        limiter->sent_since_last_tick = 0;
    }
    /* A pass that found nothing to send returns false and does not use up the allowance. */
    if(send(transport, heartbeat)) limiter->sent_since_last_tick++;
    return STATE_PUBLISHER_NO_WAIT;
}

/* ---- transports ---- */

static void state_publisher_lock(StatePublisher* publisher) {
    kelo_check(kelo_mutex_acquire(publisher->transports_mutex, KeloWaitForever) == KeloStatusOk);
}

static void state_publisher_unlock(StatePublisher* publisher) {
    kelo_check(kelo_mutex_release(publisher->transports_mutex) == KeloStatusOk);
}

/* A handle out of range or of a deleted transport crashes. Call it with the lock held and use the
   result only while it is held, because the slot may be given to another transport afterwards. */
static StatePublisherTransport* state_publisher_get_transport(StatePublisher* publisher,
                                                              StatePublisherTransportHandle handle) {
    kelo_check(handle >= 0 && handle < (StatePublisherTransportHandle)STATE_PUBLISHER_TRANSPORT_COUNT);
    StatePublisherTransport* transport = &publisher->transports[handle];
    kelo_check(transport->valid);
    return transport;
}

/* Gives back the references of unsent updates and drops them. The array behind seq_updates is kept
   for reuse and is freed with the publisher. */
static void state_publisher_transport_clear(StatePublisherTransport* transport) {
    for(size_t i = 0; i < transport->seq_count; i++) shared_update_release(transport->seq_updates[i]);
    transport->seq_count = 0;
    for(size_t kind = 0; kind < STATE_PUBLISHER_KIND_SLOTS; kind++) {
        if(transport->state_updates[kind]) shared_update_release(transport->state_updates[kind]);
        transport->state_updates[kind] = NULL;
    }
}

static void state_publisher_transport_append_seq(StatePublisherTransport* transport, SharedUpdate* update) {
    /* When the list is full, the whole backlog goes, not just its oldest entry: after the 129th
       input the list holds that input alone. */
    if(transport->seq_count >= STATE_PUBLISHER_SEQ_UPDATES_MAX) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Sequential updates full, dropping");
        for(size_t i = 0; i < transport->seq_count; i++) shared_update_release(transport->seq_updates[i]);
        transport->seq_count = 0;
    }
    if(transport->seq_count == transport->seq_capacity) {
        /* Grows 8, 16, 32, 64, 128 and stops there, because the check above empties a full list
           first. */
        size_t capacity = transport->seq_capacity ? transport->seq_capacity * 2 : 8;
        SharedUpdate** grown = realloc(transport->seq_updates, capacity * sizeof(SharedUpdate*));
        kelo_check(grown);
        transport->seq_updates = grown;
        transport->seq_capacity = capacity;
    }
    /* Each transport takes its own reference, so one transport can send and release the update
       while another still holds it. */
    transport->seq_updates[transport->seq_count++] = shared_update_acquire(update);
}

/* For each class, the smallest frame interval of its transports, or the output off. */
static void state_publisher_update_streamer_outputs(StatePublisher* publisher) {
    /* Call with the transports locked. Output number c of the streamer stands for flag bit c, and
       a transport carries exactly one bit, hence the comparison for equality. */
    for(uint8_t c = 0; c < SCREEN_STREAMER_OUTPUT_COUNT; c++) {
        bool any = false;
        uint32_t interval = UINT32_MAX;
        for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT; i++) {
            const StatePublisherTransport* transport = &publisher->transports[i];
            if(!transport->valid || transport->flags != (1u << c)) continue;
            any = true;
            if(transport->frame_interval_ms < interval) interval = transport->frame_interval_ms;
        }
        if(any) {
            screen_streamer_enable_output(publisher->screen_streamer, c, interval);
        } else {
            screen_streamer_disable_output(publisher->screen_streamer, c);
        }
    }
}

StatePublisherTransportHandle state_publisher_add_transport(StatePublisher* publisher,
                                                            StatePublisherTransportClass transport_class,
                                                            uint32_t frame_interval_ms, RateLimiterLimit limit,
                                                            StatePublisherPublishCb cb, void* context) {
    /* The cast to unsigned turns a negative class into a large number, so one comparison rejects
       both ends. */
    kelo_check(publisher && cb && (unsigned)transport_class < SCREEN_STREAMER_OUTPUT_COUNT);
    state_publisher_lock(publisher);
    StatePublisherTransportHandle handle = -1;
    /* The lowest free slot is taken, so the handle of a deleted transport may come back for a new
       one. */
    for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT; i++) {
        if(!publisher->transports[i].valid) {
            handle = (StatePublisherTransportHandle)i;
            break;
        }
    }
    /* The transports together never register more than the slots hold. */
    kelo_check(handle >= 0);
    StatePublisherTransport* transport = &publisher->transports[handle];
    transport->valid = true;
    transport->flags = (uint8_t)(1u << transport_class);
    transport->frame_interval_ms = frame_interval_ms;
    /* Also clears the pause, the count and the window start. The clock starts at 2^32, so the
       first send always finds the old window expired. */
    transport->limiter = (RateLimiter){.limit = limit};
    transport->cb = cb;
    transport->cb_context = context;
    state_publisher_update_streamer_outputs(publisher);
    state_publisher_unlock(publisher);
    return handle;
}

void state_publisher_del_transport(StatePublisher* publisher, StatePublisherTransportHandle handle) {
    kelo_check(publisher);
    state_publisher_lock(publisher);
    StatePublisherTransport* transport = state_publisher_get_transport(publisher, handle);
    /* Updates not yet sent are lost with the transport, and their references are returned before
       the slot is free. */
    state_publisher_transport_clear(transport);
    transport->valid = false;
    /* The send pass calls callbacks under this same lock, so this one is not called again once the
       function returns. */
    transport->cb = NULL;
    transport->cb_context = NULL;
    state_publisher_update_streamer_outputs(publisher);
    state_publisher_unlock(publisher);
}

void state_publisher_set_rate_limit(StatePublisher* publisher, StatePublisherTransportHandle handle, uint32_t period_ms,
                                    uint32_t max_packet_count) {
    kelo_check(publisher);
    state_publisher_lock(publisher);
    StatePublisherTransport* transport = state_publisher_get_transport(publisher, handle);
    /* The current window and its packet count stay as they are; the new limit is applied to them
       at the next pass. */
    transport->limiter.limit = (RateLimiterLimit){.period_ms = period_ms, .max_packet_count = max_packet_count};
    state_publisher_unlock(publisher);
}

void state_publisher_set_paused(StatePublisher* publisher, StatePublisherTransportHandle handle, bool paused) {
    kelo_check(publisher);
    state_publisher_lock(publisher);
    StatePublisherTransport* transport = state_publisher_get_transport(publisher, handle);
    /* Only the change from paused to running needs a message, to send what has gathered. A pause
       simply takes effect at the next pass. */
    bool resumed = transport->limiter.paused && !paused;
    transport->limiter.paused = paused;
    state_publisher_unlock(publisher);
    if(resumed) {
        /* Sent after the unlock: with a full queue the put waits for the publisher thread, which
           may itself need the lock before it can take the next message. */
        Message message = {.type = MessageTypeTransportResumed, .stream_flags = StreamFlagAll};
        state_publisher_send_message(publisher, &message);
    }
}

bool state_publisher_has_transports(StatePublisher* publisher) {
    kelo_check(publisher);
    state_publisher_lock(publisher);
    bool any = false;
    for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT && !any; i++) any = publisher->transports[i].valid;
    state_publisher_unlock(publisher);
    return any;
}

/* ---- the send pass ---- */

static int64_t state_publisher_now_ms(StatePublisher* publisher) {
    uint32_t tick = kelo_get_tick();
    publisher->clock_ms += (uint32_t)(tick - publisher->clock_tick);
    publisher->clock_tick = tick;
    return publisher->clock_ms;
}

/* Inputs first in arrival order, then one update per kind in oneof order; the transport's lists are
 * left empty. */
static bool state_publisher_send_to_transport(void* context, bool heartbeat) {
    StatePublisherTransport* transport = context;
    /* Room for the worst case: a full input list plus one update of each kind. */
    SharedUpdate* taken[STATE_PUBLISHER_SEQ_UPDATES_MAX + STATE_PUBLISHER_KIND_SLOTS];
    size_t count = 0;
    for(size_t i = 0; i < transport->seq_count; i++) taken[count++] = transport->seq_updates[i];
    /* The references move from the transport to taken. The lists are empty before the callback
       runs, so a nested pass started from it cannot send the same updates again. */
    transport->seq_count = 0;
    for(size_t kind = 0; kind < STATE_PUBLISHER_KIND_SLOTS; kind++) {
        if(!transport->state_updates[kind]) continue;
        taken[count++] = transport->state_updates[kind];
        transport->state_updates[kind] = NULL;
    }
    /* With nothing pending an ordinary pass sends nothing, while a heartbeat still sends a message
       that carries only the time stamp. */
    if(count == 0 && !heartbeat) return false;

    const TVK_State_StateUpdate* records[STATE_PUBLISHER_SEQ_UPDATES_MAX + STATE_PUBLISHER_KIND_SLOTS];
    /* These pointers are borrowed from the updates, so the references in taken are given back only
       after the encoding. */
    for(size_t i = 0; i < count; i++) records[i] = shared_update_get_record(taken[i]);
    StateMessageUpdates updates = {.items = records, .count = count};
    TVK_State_State state = TVK_State_State_init_zero;
    state.timestamp = transport->timestamp_ms;
    state_message_set_updates(&state, &updates);

    SharedByteArray_t message = shared_byte_array_alloc();
    if(state_message_encode(shared_byte_array_get_bytes(message), &state)) {
        transport->cb(message, transport->cb_context);
    } else {
        /* The updates are released below in this case as well, so a message that cannot be encoded
           is not tried again, and it still counts as a packet for the limiter. */
        kelo_log_print_format(KeloLogLevelError, TAG, "cannot encode");
    }
    /* The pass gives up its reference right after the callback; a callback that passes the message
       on for later use needs one of its own. */
    shared_byte_array_release(message);
    for(size_t i = 0; i < count; i++) shared_update_release(taken[i]);
    return true;
}

/* Offers a send to each valid transport whose class is in stream_flags. Returns the shortest time
   until one held back by its limit may send again, or STATE_PUBLISHER_NO_WAIT when none is held
   back. Transport callbacks run inside this call, with the lock held. */
static uint32_t state_publisher_send_pass(StatePublisher* publisher, uint8_t stream_flags, bool heartbeat) {
    uint32_t wait = STATE_PUBLISHER_NO_WAIT;
    state_publisher_lock(publisher);
    /* Two clocks: the monotonic one drives the rate limits, so setting the wall clock does not
       disturb them, and the wall clock only stamps the messages. Both are read once, so the
       transports of one pass share the same times. */
    int64_t now = state_publisher_now_ms(publisher);
    uint64_t timestamp = (uint64_t)time_get_timestamp_ms(publisher->time);
    for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT; i++) {
        StatePublisherTransport* transport = &publisher->transports[i];
        if(!transport->valid || !(transport->flags & stream_flags)) continue;
        transport->timestamp_ms = timestamp;
        uint32_t transport_wait = rate_limiter_send_if_allowed(&transport->limiter, now,
                                                               state_publisher_send_to_transport, transport, heartbeat);
        /* The largest value means no wait, so a plain minimum also gives the right answer when no
           transport is held back. */
        if(transport_wait < wait) wait = transport_wait;
    }
    state_publisher_unlock(publisher);
    return wait;
}

static void state_publisher_set_rate_limit_timer(StatePublisher* publisher, uint32_t wait) {
    if(wait == STATE_PUBLISHER_NO_WAIT) {
        kelo_event_loop_timer_stop(publisher->rate_limit_timer);
    } else {
        kelo_event_loop_timer_start(publisher->rate_limit_timer, wait);
    }
}

/* ---- messages ---- */

void state_publisher_handle_publish_update(StatePublisher* publisher, const Message* message) {
    SharedUpdate* update = message->update;
    /* A message without an update is the heartbeat. It goes to all classes and also carries
       whatever is pending. */
    if(!update) {
        state_publisher_set_rate_limit_timer(publisher, state_publisher_send_pass(publisher, StreamFlagAll, true));
        return;
    }
    /* The oneof number serves directly as index into state_updates, so each kind must be below
       STATE_PUBLISHER_KIND_SLOTS. */
    pb_size_t kind = shared_update_get_record(update)->which_state;
    state_publisher_lock(publisher);
    for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT; i++) {
        StatePublisherTransport* transport = &publisher->transports[i];
        if(!transport->valid || !(transport->flags & message->stream_flags)) continue;
        /* Inputs are events of which each one counts, so they queue up. The other kinds describe a
           state, where a newer update makes the waiting one pointless: three brightness-like
           changes within one closed window leave only the third. */
        if(kind == TVK_State_StateUpdate_input_tag) {
            state_publisher_transport_append_seq(transport, update);
        } else {
            if(transport->state_updates[kind]) shared_update_release(transport->state_updates[kind]);
            transport->state_updates[kind] = shared_update_acquire(update);
        }
    }
    state_publisher_unlock(publisher);
    /* Gives back the reference that came with the message. Each interested transport has its own
       by now, and without one the update ends here. */
    shared_update_release(update);
    state_publisher_set_rate_limit_timer(publisher, state_publisher_send_pass(publisher, message->stream_flags, false));
}

void state_publisher_handle_transport_resumed(StatePublisher* publisher, const Message* message) {
    (void)message;
    state_publisher_send_pass(publisher, StreamFlagAll, false);
}

/* Until the sources are subscribed only these two arrive. */
static const StatePublisherHandler state_publisher_core_handlers[MessageTypeCount] = {
    [MessageTypePublishUpdate] = state_publisher_handle_publish_update,
    [MessageTypeTransportResumed] = state_publisher_handle_transport_resumed,
};

static void state_publisher_handle(StatePublisher* publisher, const Message* message) {
    /* A type without a handler in the current table crashes instead of being ignored. */
    kelo_check(message->type < MessageTypeCount && publisher->handlers[message->type]);
    publisher->handlers[message->type](publisher, message);
}

void state_publisher_send_message(StatePublisher* publisher, const Message* message) {
    kelo_check(publisher && message);
    /* The publisher thread is the one that empties the queue, so waiting there for a free place
       would hang it for good. It handles its own messages at once instead, which means they
       overtake those still queued. */
    if(kelo_thread_get_current_id() == publisher->thread_id) {
        state_publisher_handle(publisher, message);
    } else {
        kelo_check(kelo_message_queue_put(publisher->queue, message, KeloWaitForever) == KeloStatusOk);
    }
}

/* The caller's reference to the update passes to the message and is released by the handler, so
   the caller must not use the update afterwards unless it holds another one. A NULL update asks
   for a heartbeat. */
void state_publisher_schedule_state_update(StatePublisher* publisher, SharedUpdate* update, uint8_t stream_flags) {
    kelo_check(publisher);
    Message message = {.type = MessageTypePublishUpdate, .update = update, .stream_flags = stream_flags};
    state_publisher_send_message(publisher, &message);
}

static void state_publisher_queue_callback(KeloEventLoopObject* object, void* context) {
    (void)object;
    StatePublisher* publisher = context;
    Message message;
    /* The loop reports that a message is there, so a time-out of 0 is enough. One message is taken
       per call. */
    kelo_check(kelo_message_queue_get(publisher->queue, &message, 0) == KeloStatusOk);
    state_publisher_handle(publisher, &message);
}

static void state_publisher_heartbeat_callback(void* context) {
    /* The timer runs in the publisher's event loop, so the message is normally handled directly,
       without passing through the queue. */
    state_publisher_schedule_state_update(context, NULL, StreamFlagAll);
}

static void state_publisher_rate_limit_callback(void* context) {
    StatePublisher* publisher = context;
    /* The timer fires once per start, so the callback arms it again for as long as the pass still
       finds a transport held back. */
    state_publisher_set_rate_limit_timer(publisher, state_publisher_send_pass(publisher, StreamFlagAll, false));
}

/* ---- frames ---- */

SharedUpdate* state_publisher_convert_frame(GuiDisplayId display, const ScreenStreamerFrame* frame) {
    /* The plain frames, 3456 bytes for the front and 6400 for the back, are well below this limit,
       and a coded frame is shorter still. */
    kelo_check(frame && frame->data_size <= UINT16_MAX);
    SharedUpdate* update = shared_update_alloc(TVK_State_StateUpdate_frame_tag);
    TVK_Frame_Frame* out = &shared_update_get_record(update)->state.frame;
    out->screen = display == GuiDisplayIdFront ? TVK_Frame_Screen_FRONT : TVK_Frame_Screen_BACK;
    out->width = frame->width;
    out->height = frame->height;
    out->pixel_format = frame->pixel_format == ScreenStreamerPixelFormatR8G8B8 ? TVK_Frame_PixelFormat_RGB888
                        : frame->pixel_format == ScreenStreamerPixelFormatL8   ? TVK_Frame_PixelFormat_L8
                                                                               : TVK_Frame_PixelFormat_L4;
    out->encoding =
        frame->compression == ScreenStreamerCompressionRLE ? TVK_Frame_Encoding_RUN_LENGTH : TVK_Frame_Encoding_PLAIN;
    shared_update_set_data(update, frame->data, frame->data_size);
    return update;
}

/* Runs in the streamer thread, so the new update reaches the publisher through the queue, and a
   full queue holds the streamer up. The reference from the conversion goes along with the message. */
static void screen_streamer_callback(GuiDisplayId display, const ScreenStreamerFrame* frame, uint8_t stream_flags,
                                     void* context) {
    state_publisher_schedule_state_update(context, state_publisher_convert_frame(display, frame), stream_flags);
}

/* ---- life cycle ---- */

StatePublisher* state_publisher_alloc_core(Gui* gui) {
    kelo_check(gui);
    StatePublisher* publisher = calloc(1, sizeof(StatePublisher));
    kelo_check(publisher);
    /* Set before anything can post, since each message is dispatched through this table. */
    publisher->handlers = state_publisher_core_handlers;
    publisher->event_loop = kelo_event_loop_alloc();
    publisher->queue = kelo_message_queue_alloc(STATE_PUBLISHER_QUEUE_SIZE, sizeof(Message));
    kelo_event_loop_subscribe_message_queue(publisher->event_loop, publisher->queue, KeloEventLoopEventIn,
                                            state_publisher_queue_callback, publisher);
    /* The thread that allocates the publisher must also run its event loop:
       state_publisher_send_message compares against this id to decide between a direct call and
       the queue. */
    publisher->thread_id = kelo_thread_get_current_id();
    publisher->heartbeat_timer = kelo_event_loop_timer_alloc(publisher->event_loop, state_publisher_heartbeat_callback,
                                                             KeloEventLoopTimerTypePeriodic, publisher);
    publisher->rate_limit_timer = kelo_event_loop_timer_alloc(
        publisher->event_loop, state_publisher_rate_limit_callback, KeloEventLoopTimerTypeOnce, publisher);
    publisher->gui = gui;
    publisher->screen_streamer = screen_streamer_alloc(GuiDisplayIdFront, gui, screen_streamer_callback, publisher);
    /* Recursive because transport callbacks run with the lock held and may call functions of the
       publisher that take it again. */
    publisher->transports_mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    /* Starting at 2^32 puts the zeroed window start of a new limiter further back than any 32-bit
       period. */
    publisher->clock_ms = (int64_t)1 << 32;
    publisher->clock_tick = kelo_get_tick();
    publisher->transports = calloc(STATE_PUBLISHER_TRANSPORT_COUNT, sizeof(StatePublisherTransport));
    kelo_check(publisher->transports);
    return publisher;
}

void state_publisher_start(StatePublisher* publisher) {
    kelo_check(publisher);
    /* Transports may be added before this point: the streamer keeps their outputs and acts on them
       once its thread runs. */
    screen_streamer_start(publisher->screen_streamer);
    kelo_event_loop_timer_start(publisher->heartbeat_timer, STATE_PUBLISHER_HEARTBEAT_MS);
}

void state_publisher_free(StatePublisher* publisher) {
    kelo_check(publisher);
    for(size_t i = 0; i < STATE_PUBLISHER_TRANSPORT_COUNT; i++) {
        /* Transports must be deleted first, which also returns the references in their lists; here
           only the array memory is left. */
        kelo_check(!publisher->transports[i].valid);
        free(publisher->transports[i].seq_updates);
    }
    /* The streamer goes first, because its thread posts frames to the queue. After it has stopped,
       the streamer adds nothing behind the drain below. */
    screen_streamer_free(publisher->screen_streamer);
    kelo_event_loop_timer_free(publisher->heartbeat_timer);
    kelo_event_loop_timer_free(publisher->rate_limit_timer);
    Message message;
    /* Each queued update message still owns a reference that no handler will release any more. */
    while(kelo_message_queue_get(publisher->queue, &message, 0) == KeloStatusOk) {
        if(message.type == MessageTypePublishUpdate && message.update) shared_update_release(message.update);
    }
    /* The queue is detached from the loop before either of them is freed, so the loop is left with
       no subscription to a dead queue. */
    kelo_event_loop_unsubscribe(publisher->event_loop, (KeloEventLoopObject*)publisher->queue);
    kelo_event_loop_free(publisher->event_loop);
    kelo_message_queue_free(publisher->queue);
    kelo_mutex_free(publisher->transports_mutex);
    free(publisher->transports);
    free(publisher);
}
