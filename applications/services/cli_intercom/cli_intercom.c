/*
 * Carries one shell session at a time between a local pipe and the co-processor's link channel.
 * The service thread runs an event loop that owns the session: it attaches the pipe, starts a
 * transmit thread for it and tears both down again. Spawn and join calls, link messages and link
 * errors all reach that loop as events in one queue, so session changes happen one after another.
 * Received data goes from the channel callback through a stream buffer into the pipe, while the
 * transmit thread turns pipe bytes into Data frames. Callers of spawn and join block on an event
 * flag until the loop answers.
 */
#include "cli_intercom.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "intercom.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_state.h"
#include "kelo_stream_buffer.h"
#include "kelo_thread.h"

#define TAG "CliIntercom"

#define CLI_INTERCOM_QUEUE_COUNT 4U
/* Room for the payload of 65 full Data frames (65 * 63 = 4095) while the pipe's reader lags
   behind. */
#define CLI_INTERCOM_RX_STREAM_SIZE 4096U
/* Payload of two full Data frames; sizes the stack buffers that empty the receive stream. */
#define CLI_INTERCOM_DRAIN_CHUNK 126U
#define CLI_INTERCOM_SPAWN_TIMEOUT_MS 100U
#define CLI_INTERCOM_DATA_TIMEOUT_MS 2000U
#define CLI_INTERCOM_DISCONNECT_TIMEOUT_MS 100U
/* Longest sleep of the transmit thread before it looks at the pipe and the shutdown flag again,
   even without a signal. */
#define CLI_INTERCOM_TX_POLL_MS 100U
#define CLI_INTERCOM_TX_STACK 1024U
/* The link's receive thread waits no longer than this for room: it carries every other channel too. */
#define CLI_INTERCOM_RX_WAIT_MS 100U
#define CLI_INTERCOM_LOCK_DONE 1U

#define CLI_RECORD "cli"

/* Protocol events stem from the link, Api events from blocked callers. The transmit thread also
   posts ProtocolDisconnect when its own send fails. */
typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
} CliIntercomInternalEventType;

/* api_lock and status belong to the calling thread, which stays blocked until api_lock is set; the
   service must not touch either after that. Events that are not Api calls leave the pointers NULL. */
typedef struct {
    CliIntercomInternalEventType type;
    KeloEventFlag* api_lock;
    PipeSide* pipe;
    CliIntercomSpawnStatus* status;
    bool close_pipe_on_detach;
} CliIntercomInternalEvent;

struct CliIntercom {
    IntercomChannel* channel;
    void* cli;
    KeloMessageQueue* queue;
    KeloStreamBuffer* intercom_rx_stream;
    KeloEventLoop* event_loop;
    /* Non-NULL means a session exists; attach and join both decide by it. Set and cleared on the
       service thread only. */
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    KeloThread* tx_thread;
    /* Holds at most one token, so several arrivals may merge into one wake-up; the transmit thread
       therefore empties the pipe each time. */
    KeloSemaphore* tx_data_available;
    atomic_bool tx_shutdown;
    /* Flag of a join caller waiting for the session's end, NULL when nobody waits. */
    KeloEventFlag* join_lock;
    /* Read by the link's receive thread: whether received data has somewhere to go. */
    atomic_bool attached;
    atomic_uint dropped_bytes;
    atomic_uint dropped_frames;
    /* Limits the drop warning to one per session; attach clears it, while the byte counter keeps
       running. */
    atomic_bool drop_logged;
};

/* ---- sending ---- */

static uint8_t cli_intercom_status_byte(CliIntercomMessageType type, size_t length) {
    kelo_check(type <= CliIntercomMessageTypeData);
    /* The length has six bits. A 64 would spill into the type bits and turn a Spawn into a
       Disconnect. */
    kelo_check(length <= CLI_INTERCOM_DATA_MAX);
    /* Data with 5 bytes gives 2 << 6 | 5 = 0x85. */
    return (uint8_t)((type << 6) | length);
}

/* True only when the link took every byte; timeout 0 waits without limit. */
static bool cli_intercom_send(CliIntercom* cli_intercom, CliIntercomMessageType type, const uint8_t* data,
                              size_t length, uint32_t timeout_ms) {
    uint8_t frame[1 + CLI_INTERCOM_DATA_MAX];
    frame[0] = cli_intercom_status_byte(type, length);
    /* Spawn and Disconnect pass NULL with length 0, and memcpy must not get a NULL pointer. */
    if(length) memcpy(&frame[1], data, length);
    uint32_t timeout = timeout_ms ? timeout_ms : KeloWaitForever;
    return intercom_tx(cli_intercom->channel, frame, 1 + length, timeout) == 1 + length;
}

/* ---- receiving (link receive thread) ---- */

static void cli_intercom_post_from_link(CliIntercom* cli_intercom, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {.type = type};
    /* Bounded wait, since the link's receive thread may stand here; after 100 ms the event is
       given up and logged. */
    if(kelo_message_queue_put(cli_intercom->queue, &event, CLI_INTERCOM_RX_WAIT_MS) != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Event queue full, event %d dropped", (int)type);
    }
}

static void cli_intercom_drop_bytes(CliIntercom* cli_intercom, size_t count, const char* why) {
    atomic_fetch_add(&cli_intercom->dropped_bytes, (unsigned)count);
    if(!atomic_exchange(&cli_intercom->drop_logged, true)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Dropping data from the co-processor: %s", why);
    }
}

static void cli_intercom_violation(CliIntercom* cli_intercom, uint8_t status, size_t size) {
    atomic_fetch_add(&cli_intercom->dropped_frames, 1);
    kelo_log_print_format(KeloLogLevelError, TAG, "Invalid frame dropped: status 0x%02X, size %u", status,
                          (unsigned)size);
}

/* Validates a whole frame before acting on it. Session state is not changed here: control messages
   become events for the service thread, and data goes into the stream buffer. */
static void cli_intercom_rx(const void* data, size_t size, void* context) {
    CliIntercom* cli_intercom = context;
    const uint8_t* bytes = data;
    /* Must come first, because the code below reads byte 0. */
    if(size == 0) {
        cli_intercom_violation(cli_intercom, 0, size);
        return;
    }
    uint8_t type = bytes[0] >> 6;
    size_t length = bytes[0] & 0x3FU;
    /* The length in the status byte must match the record exactly: 0x85 announces 5 bytes, so size
       has to be 6. */
    if(size != length + 1) {
        cli_intercom_violation(cli_intercom, bytes[0], size);
        return;
    }
    switch(type) {
    case CliIntercomMessageTypeDisconnect:
        if(length) {
            cli_intercom_violation(cli_intercom, bytes[0], size);
            return;
        }
        cli_intercom_post_from_link(cli_intercom, CliIntercomInternalEventTypeProtocolDisconnect);
        break;
    case CliIntercomMessageTypeData: {
        if(length == 0) {
            cli_intercom_violation(cli_intercom, bytes[0], size);
            return;
        }
        if(!atomic_load(&cli_intercom->attached)) {
            cli_intercom_drop_bytes(cli_intercom, length, "no remote shell");
            return;
        }
        size_t sent = kelo_stream_buffer_send(cli_intercom->intercom_rx_stream, &bytes[1], length,
                                              kelo_ms_to_ticks(CLI_INTERCOM_RX_WAIT_MS));
        /* A partial send keeps what fitted: with 20 of 63 bytes taken, 43 count as dropped. */
        if(sent < length) cli_intercom_drop_bytes(cli_intercom, length - sent, "the shell's reader is too slow");
        break;
    }
    case CliIntercomMessageTypeSpawn:
        if(length) {
            cli_intercom_violation(cli_intercom, bytes[0], size);
            return;
        }
        cli_intercom_post_from_link(cli_intercom, CliIntercomInternalEventTypeProtocolSpawn);
        break;
    /* Two bits allow a type 3, which no message uses. */
    default:
        cli_intercom_violation(cli_intercom, bytes[0], size);
        break;
    }
}

static void cli_intercom_link_state(const void* value, void* context) {
    CliIntercom* cli_intercom = context;
    if(*(const uint8_t*)value >= IntercomStatusErrorSync) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Intercom lost sync, signaling death");
        cli_intercom_post_from_link(cli_intercom, CliIntercomInternalEventTypeIntercomDesync);
    }
}

/* ---- transmit thread ---- */

static int32_t cli_intercom_tx_thread(void* context) {
    CliIntercom* cli_intercom = context;
    /* The local copy stays valid for the thread's whole life, since disconnect joins this thread
       before it detaches the pipe. */
    PipeSide* pipe = cli_intercom->own_pipe;
    uint8_t buffer[CLI_INTERCOM_DATA_MAX];
    while(!atomic_load(&cli_intercom->tx_shutdown)) {
        /* The result does not matter: a token and a timeout both lead to a fresh look at the pipe,
           so a merged signal delays data by one poll period at most. */
        kelo_semaphore_acquire(cli_intercom->tx_data_available, kelo_ms_to_ticks(CLI_INTERCOM_TX_POLL_MS));
        size_t waiting;
        while(!atomic_load(&cli_intercom->tx_shutdown) && (waiting = pipe_bytes_available(pipe)) > 0) {
            /* 150 waiting bytes leave as frames of 63, 63 and 24. */
            size_t length = waiting < sizeof(buffer) ? waiting : sizeof(buffer);
            length = pipe_receive(pipe, buffer, length);
            if(length == 0) break;
            if(!cli_intercom_send(cli_intercom, CliIntercomMessageTypeData, buffer, length,
                                  CLI_INTERCOM_DATA_TIMEOUT_MS)) {
                /* With shutdown set, the service thread is already disconnecting and waiting for
                   this thread, so it needs no event. */
                if(!atomic_load(&cli_intercom->tx_shutdown)) {
                    /* The link did not take the data, so no Disconnect is sent either. */
                    kelo_log_print_format(KeloLogLevelError, TAG, "TX failed, disconnecting");
                    CliIntercomInternalEvent event = {.type = CliIntercomInternalEventTypeProtocolDisconnect};
                    kelo_message_queue_put(cli_intercom->queue, &event, KeloWaitForever);
                }
                return 0;
            }
        }
    }
    /* Reached only through shutdown, so the co-processor gets a Disconnect even when it ended the
       session itself. Bytes still in the pipe are not sent. */
    cli_intercom_send(cli_intercom, CliIntercomMessageTypeDisconnect, NULL, 0, CLI_INTERCOM_DISCONNECT_TIMEOUT_MS);
    return 0;
}

/* ---- service thread ---- */

static void cli_intercom_drain(CliIntercom* cli_intercom) {
    uint8_t buffer[CLI_INTERCOM_DRAIN_CHUNK];
    while(cli_intercom->own_pipe) {
        size_t held = kelo_stream_buffer_bytes_available(cli_intercom->intercom_rx_stream);
        size_t space = pipe_spaces_available(cli_intercom->own_pipe);
        /* Takes no more from the stream than the pipe has room for; the rest stays in order until
           space is freed. With 300 held and 200 free, 126 and then 74 bytes move. */
        size_t length = held < space ? held : space;
        if(length > sizeof(buffer)) length = sizeof(buffer);
        if(length == 0) break;
        length = kelo_stream_buffer_receive(cli_intercom->intercom_rx_stream, buffer, length, 0);
        if(length == 0) break;
        pipe_send(cli_intercom->own_pipe, buffer, length);
    }
}

/* Ends the session from whatever state it is in. Each step checks its own field, so a second call,
   or one without a session, changes nothing. It blocks the service thread until a send in progress
   has finished or timed out. */
static void cli_intercom_disconnect(CliIntercom* cli_intercom) {
    if(cli_intercom->tx_thread) {
        atomic_store(&cli_intercom->tx_shutdown, true);
        /* Wakes the transmit thread at once instead of at its next poll. */
        kelo_semaphore_release(cli_intercom->tx_data_available);
        kelo_thread_join(cli_intercom->tx_thread);
        kelo_thread_free(cli_intercom->tx_thread);
        cli_intercom->tx_thread = NULL;
    }
    atomic_store(&cli_intercom->attached, false);
    if(cli_intercom->own_pipe) {
        pipe_detach_from_event_loop(cli_intercom->own_pipe);
        if(cli_intercom->close_pipe_on_detach) pipe_close(cli_intercom->own_pipe);
        cli_intercom->own_pipe = NULL;
    }
    uint8_t discard[CLI_INTERCOM_DRAIN_CHUNK];
    /* Output left from this session would otherwise show up in the next shell. */
    while(kelo_stream_buffer_receive(cli_intercom->intercom_rx_stream, discard, sizeof(discard), 0) > 0) {
    }
    /* Done last, so a join caller resumes only after the pipe has been let go. */
    if(cli_intercom->join_lock) {
        kelo_event_flag_set(cli_intercom->join_lock, CLI_INTERCOM_LOCK_DONE);
        cli_intercom->join_lock = NULL;
    }
}

static void cli_intercom_pipe_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* cli_intercom = context;
    kelo_semaphore_release(cli_intercom->tx_data_available);
}

static void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_intercom_drain(context);
}

static void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_intercom_disconnect(context);
}

/* Runs on the service thread. ChannelTaken leaves the caller's pipe untouched, whereas Timeout
   comes after a full disconnect, which has already closed the pipe if close_on_detach was set. */
static CliIntercomSpawnStatus cli_intercom_attach(CliIntercom* cli_intercom, PipeSide* pipe, bool close_on_detach) {
    if(cli_intercom->own_pipe) return CliIntercomSpawnStatusChannelTaken;
    cli_intercom->close_pipe_on_detach = close_on_detach;
    cli_intercom->own_pipe = pipe;
    atomic_store(&cli_intercom->drop_logged, false);
    /* Set before the Spawn goes out, so the remote shell's first output is not dropped. */
    atomic_store(&cli_intercom->attached, true);
    pipe_attach_to_event_loop(pipe, cli_intercom->event_loop);
    pipe_set_callback_context(pipe, cli_intercom);
    pipe_set_data_arrived_callback(pipe, cli_intercom_pipe_data_arrived, KeloEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, cli_intercom_pipe_space_freed, KeloEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, cli_intercom_pipe_broken, KeloEventLoopEventFlagEdge);

    /* The previous session left this true; the new thread would quit at once if it were not
       cleared before the start. */
    atomic_store(&cli_intercom->tx_shutdown, false);
    cli_intercom->tx_thread =
        kelo_thread_alloc_ex("CliIntercomTx", CLI_INTERCOM_TX_STACK, cli_intercom_tx_thread, cli_intercom);
    kelo_thread_start(cli_intercom->tx_thread);
    cli_intercom_drain(cli_intercom);
    /* The callbacks are edge-triggered, so bytes written before the attach may raise no event;
       this token makes the thread look for them. */
    kelo_semaphore_release(cli_intercom->tx_data_available);

    if(cli_intercom_send(cli_intercom, CliIntercomMessageTypeSpawn, NULL, 0, CLI_INTERCOM_SPAWN_TIMEOUT_MS)) {
        return CliIntercomSpawnStatusOk;
    }
    cli_intercom_disconnect(cli_intercom);
    return CliIntercomSpawnStatusTimeout;
}

static void cli_intercom_queue_ready(KeloEventLoopObject* object, void* context) {
    (void)object;
    CliIntercom* cli_intercom = context;
    CliIntercomInternalEvent event;
    /* Takes one event per call. The queue is subscribed without the edge flag, so the loop calls
       again while more events wait. */
    if(kelo_message_queue_get(cli_intercom->queue, &event, 0) != KeloStatusOk) return;
    switch(event.type) {
    case CliIntercomInternalEventTypeApiSpawn:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "ApiSpawn");
        *event.status = cli_intercom_attach(cli_intercom, event.pipe, event.close_pipe_on_detach);
        /* Comes after the status is written: the caller reads it, and its stack variable may
           vanish, as soon as the flag is set. */
        kelo_event_flag_set(event.api_lock, CLI_INTERCOM_LOCK_DONE);
        break;
    case CliIntercomInternalEventTypeApiJoin:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "ApiJoin");
        if(cli_intercom->own_pipe) {
            kelo_check(cli_intercom->join_lock == NULL); /* one waiter at a time */
            /* The caller stays blocked until disconnect sets this flag. */
            cli_intercom->join_lock = event.api_lock;
        } else {
            kelo_event_flag_set(event.api_lock, CLI_INTERCOM_LOCK_DONE);
        }
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        kelo_log_print_format(KeloLogLevelDebug, TAG, "ProtocolDisconnect");
        cli_intercom_disconnect(cli_intercom);
        break;
    case CliIntercomInternalEventTypeIntercomDesync:
        cli_intercom_disconnect(cli_intercom);
        break;
    case CliIntercomInternalEventTypeProtocolSpawn:
        /* The co-processor does not open shells towards this side. */
        kelo_log_print_format(KeloLogLevelDebug, TAG, "ProtocolSpawn");
        break;
    default:
        kelo_crash("CliIntercom: unknown event");
    }
}

static void cli_intercom_stream_ready(KeloEventLoopObject* object, void* context) {
    (void)object;
    cli_intercom_drain(context);
}

/* Queues the event and sleeps until the service sets the flag. Must not be called on the service
   thread, which would then wait for an answer only it can give. */
static void cli_intercom_api_call(CliIntercom* cli_intercom, CliIntercomInternalEvent* event) {
    event->api_lock = kelo_event_flag_alloc();
    kelo_check(kelo_message_queue_put(cli_intercom->queue, event, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(event->api_lock, CLI_INTERCOM_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(event->api_lock);
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach) {
    kelo_check(cli_intercom);
    kelo_check(pipe);
    /* Only a starting value; attach's result replaces it before the call returns. */
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomInternalEvent event = {
        .type = CliIntercomInternalEventTypeApiSpawn,
        .pipe = pipe,
        .status = &status,
        .close_pipe_on_detach = close_pipe_on_detach,
    };
    cli_intercom_api_call(cli_intercom, &event);
    return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
    kelo_check(cli_intercom);
    CliIntercomInternalEvent event = {.type = CliIntercomInternalEventTypeApiJoin};
    cli_intercom_api_call(cli_intercom, &event);
}

uint32_t cli_intercom_get_dropped_bytes(CliIntercom* cli_intercom) {
    kelo_check(cli_intercom);
    /* The counter is never reset and wraps around on overflow. */
    return atomic_load(&cli_intercom->dropped_bytes);
}

uint32_t cli_intercom_get_dropped_frames(CliIntercom* cli_intercom) {
    kelo_check(cli_intercom);
    return atomic_load(&cli_intercom->dropped_frames);
}

int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* cli_intercom = malloc(sizeof(CliIntercom));
    cli_intercom->cli = kelo_record_open(CLI_RECORD);
    Intercom* intercom = kelo_record_open(INTERCOM_RECORD);

    /* Everything the receive routine touches exists before the channel opens. */
    cli_intercom->event_loop = kelo_event_loop_alloc();
    cli_intercom->queue = kelo_message_queue_alloc(CLI_INTERCOM_QUEUE_COUNT, sizeof(CliIntercomInternalEvent));
    cli_intercom->intercom_rx_stream = kelo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    cli_intercom->tx_data_available = kelo_semaphore_alloc(1, 0);
    /* Subscribed without the edge flag, unlike the stream below, because the handler takes a
       single event per call. */
    kelo_event_loop_subscribe_message_queue(cli_intercom->event_loop, cli_intercom->queue, KeloEventLoopEventIn,
                                            cli_intercom_queue_ready, cli_intercom);
    kelo_event_loop_subscribe_stream_buffer(cli_intercom->event_loop, cli_intercom->intercom_rx_stream,
                                            KeloEventLoopEventIn | KeloEventLoopEventFlagEdge,
                                            cli_intercom_stream_ready, cli_intercom);

    cli_intercom->channel = intercom_channel_open(intercom, IntercomChannelIdCli, cli_intercom_rx, cli_intercom);
    kelo_state_subscribe(intercom_get_state(intercom), cli_intercom_link_state, cli_intercom);
    /* Published last, so whoever opens the record finds the queue and channel ready. Events queued
       before the loop starts wait for it. */
    kelo_record_create(CLI_INTERCOM_RECORD, cli_intercom);
    kelo_event_loop_run(cli_intercom->event_loop);
    kelo_crash("CliIntercom event loop returned");
    return 0;
}
