/*
 * Runs the serial link to the co-processor, cutting channel data into checked frames of one fixed
 * size. The status drives it: a change raises an event on the loop, which first resets and
 * synchronises the peer, then starts the receive and heartbeat threads, and on an error suspends
 * itself. A sender takes the transmitter semaphore and fills the shared frame; the loop sends it
 * and gives the semaphore back on completion. The receive thread validates frames and calls the
 * channel's callback. A pause keeps the semaphore and parks the receiver until a resume has
 * synchronised the peer again.
 */
#include "intercom.h"
#include "intercom_i.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal_power.h"
#include "kelo_hal_serial.h"
#include "kelo_hal_serial_control.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_state.h"
#include "kelo_string.h"
#include "kelo_thread.h"
#include "version.h"

#define TAG "Intercom"
#define TAG_SYNC "IntercomSync"
#define TAG_META "IntercomMeta"
#define TAG_CHANNEL "IntercomChannel"

#define INTERCOM_BAUD_RATE 11250000U
/* One budget for the presence wait and the handshake together, counted from the end of the reset
   call. */
#define INTERCOM_SYNC_BUDGET_MS 2000U
#define INTERCOM_TX_WATCHDOG_MS 1000U
#define INTERCOM_HEARTBEAT_PERIOD_MS 5000U
#define INTERCOM_PAUSE_POLL_MS 100U
#define INTERCOM_RX_STACK 2048U
#define INTERCOM_HEARTBEAT_STACK 768U
/* Only the start of a corrupt frame goes to the log: payloads may carry key material. */
#define INTERCOM_DUMP_BYTES 32U

/* Set when the peer announces the channel. intercom_tx waits for it without clearing it, so one
   announcement lets later sends through until a resume clears it. */
#define INTERCOM_CHANNEL_FLAG_READY 1U

#define INTERCOM_RX_FLAG_FRAME 1U
#define INTERCOM_RX_FLAG_LINK_DOWN 2U
#define INTERCOM_RX_FLAG_PAUSE 4U
#define INTERCOM_RX_FLAG_RESUME 8U

typedef enum {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
    IntercomCustomEventPause = 8,
    IntercomCustomEventResume = 16,
} IntercomCustomEvent;

struct IntercomChannel {
    Intercom* owner;
    KeloEventFlag* flags;
    IntercomRxCallback rx_callback;
    void* rx_callback_context;
};

struct Intercom {
    KeloEventLoop* event_loop;
    /* Stands for the right to write tx_frame. It is taken by the sender and given back by the
       loop; it starts at 0 and so blocks senders until the link is up. */
    KeloSemaphore* tx_semaphore;
    KeloEventLoopTimer* tx_timer;
    KeloHalSerialHandle* serial;
    KeloState* state;
    IntercomChannel channels[IntercomChannelIdMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    KeloThread* rx_thread;
    KeloThread* heartbeat_thread;
    atomic_uint dropped_frames;
    bool channel_opened[IntercomChannelIdMax];
    /* The pause, on the link's thread: the transmitter kept, and a frame filled meanwhile kept back. */
    bool paused;
    bool tx_held;
    bool tx_deferred;
    /* Written before pause_done is released and read after it is acquired, which orders the two
       threads. */
    bool pause_result;
    KeloSemaphore* pause_done; /* a pause (once quiet) or a resume carried out */
    KeloSemaphore* rx_parked;  /* the receive thread stopped receiving */
};

const char* const intercom_channel_names[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug",
};

/* ---- frames ---- */

uint16_t intercom_crc16(const void* data, size_t size) {
    const uint8_t* bytes = data;
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        /* CRC with polynomial 0x0007 and start value 0, a byte at a time without a table: byte 01
           gives t = 1 and 1 ^ 2 ^ 4 = 0x0007, and a following 02 gives 0x0700 ^ 0x000E = 0x070E. */
        uint8_t t = (uint8_t)(bytes[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ t ^ (t << 1) ^ (t << 2));
    }
    return crc;
}

/* The check covers the channel byte, both size bytes and exactly data_size payload bytes. */
static uint16_t intercom_frame_check(const IntercomFrame* frame) {
    return intercom_crc16(frame, 3U + frame->data_size);
}

void intercom_frame_fill(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size) {
    kelo_check(frame);
    kelo_check(data_size <= INTERCOM_FRAME_DATA_MAX);
    kelo_check(data || data_size == 0);
    frame->channel_id = channel_id;
    frame->data_size = (uint16_t)data_size;
    if(data_size) memcpy(frame->data, data, data_size);
    frame->check = intercom_frame_check(frame);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    kelo_check(frame);
    /* The size is tested first: the check runs over data_size bytes, and a corrupt size of up to
       65535 would lead it past the end of the frame. */
    return frame->data_size <= INTERCOM_FRAME_DATA_MAX && frame->check == intercom_frame_check(frame);
}

/* ---- status ---- */

static IntercomStatus intercom_status_get(Intercom* intercom) {
    uint8_t status;
    kelo_state_get(intercom->state, &status);
    return (IntercomStatus)status;
}

static void intercom_status_set(Intercom* intercom, IntercomStatus status) {
    uint8_t value = (uint8_t)status;
    kelo_state_set(intercom->state, &value);
}

KeloState* intercom_get_state(Intercom* intercom) {
    kelo_check(intercom);
    return intercom->state;
}

uint32_t intercom_get_dropped_frames(Intercom* intercom) {
    kelo_check(intercom);
    return atomic_load(&intercom->dropped_frames);
}

/* ---- transmit ---- */

/* Ticks left until the deadline, 0 once it has passed; KeloWaitForever stays unbounded. */
static uint32_t intercom_ticks_left(bool bounded, uint32_t deadline) {
    if(!bounded) return KeloWaitForever;
    /* The signed difference survives the tick counter's wrap: deadline 5 at tick 0xFFFFFFFB leaves
       10, while deadline 100 at tick 130 gives -30 and so 0. */
    int32_t left = (int32_t)(deadline - kelo_get_tick());
    return left > 0 ? (uint32_t)left : 0;
}

/* Chunks of up to 1019 bytes, each taking the transmitter; returns the bytes taken. */
static size_t intercom_send(Intercom* intercom, uint8_t channel_id, const uint8_t* data, size_t data_size, bool bounded,
                            uint32_t deadline) {
    size_t taken = 0;
    while(taken < data_size) {
        /* A failed wait ends the send with what has been taken so far: of 2500 bytes, cut into
           1019, 1019 and 462, a timeout at the third chunk returns 2038. */
        if(kelo_semaphore_acquire(intercom->tx_semaphore, intercom_ticks_left(bounded, deadline)) != KeloStatusOk) {
            break;
        }
        size_t chunk = data_size - taken;
        if(chunk > INTERCOM_FRAME_DATA_MAX) chunk = INTERCOM_FRAME_DATA_MAX;
        /* The payload is copied, so the caller's buffer is free on return, though the frame may
           not have left yet. The semaphore is not released here: the loop does that when the frame
           is sent. */
        intercom_frame_fill(&intercom->tx_frame, channel_id, data + taken, chunk);
        taken += chunk;
        kelo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    }
    return taken;
}

/* Waits without limit for the transmitter, so callers block until the link is up. It must not run
   on the loop's thread, which is the one that releases the semaphore. */
static void intercom_send_meta(Intercom* intercom, IntercomMetaFrameType type, uint8_t channel_id) {
    IntercomMetaFrame meta = {.type = (uint8_t)type, .channel_id = channel_id};
    size_t sent = intercom_send(intercom, IntercomChannelIdMax, (const uint8_t*)&meta, sizeof(meta), false, 0);
    kelo_check(sent == sizeof(meta));
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    kelo_check(channel);
    kelo_check(data);
    kelo_check(data_size);
    Intercom* intercom = channel->owner;
    bool bounded = timeout_ms != KeloWaitForever;
    uint32_t ticks = bounded ? kelo_ms_to_ticks(timeout_ms) : KeloWaitForever;
    /* One deadline spans the wait for the peer's channel and all chunks: of 100 ms, 60 spent on
       the first leave 40 for the second. With KeloWaitForever the value is not used. */
    uint32_t deadline = kelo_get_tick() + ticks;

    uint32_t flags =
        kelo_event_flag_wait(channel->flags, INTERCOM_CHANNEL_FLAG_READY, KeloFlagWaitAny | KeloFlagNoClear, ticks);
    if(flags & KeloFlagError) return 0;

    /* The position in the array is the id, so channel has to be a pointer that
       intercom_channel_open returned. */
    uint8_t channel_id = (uint8_t)(channel - intercom->channels);
    return intercom_send(intercom, channel_id, data, data_size, bounded, deadline);
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback rx_callback,
                                       void* context) {
    kelo_check(intercom);
    kelo_check(channel_id < IntercomChannelIdMax);
    IntercomChannel* channel = &intercom->channels[channel_id];
    /* The receive thread reads the pair: never let it see a callback with another one's context. */
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    channel->rx_callback = rx_callback;
    channel->rx_callback_context = context;
    intercom->channel_opened[channel_id] = true;
    __kelo_critical_exit(__kelo_critical_info);

    /* Announced after the callback is in place, since the peer may send as soon as it learns of
       the channel. */
    intercom_send_meta(intercom, IntercomMetaFrameTypeChannelReady, (uint8_t)channel_id);
    kelo_log_print_format(KeloLogLevelDebug, TAG_META, "THIS side ready: %s", intercom_channel_names[channel_id]);
    return channel;
}

/* ---- receive ---- */

static void intercom_rx_serial_callback(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context) {
    (void)handle;
    if(event & KeloHalSerialRxEventData) kelo_thread_flags_set((KeloThreadId)context, INTERCOM_RX_FLAG_FRAME);
}

static void intercom_rx_state_callback(const void* value, void* context) {
    if(*(const uint8_t*)value != IntercomStatusOk) {
        kelo_thread_flags_set((KeloThreadId)context, INTERCOM_RX_FLAG_LINK_DOWN);
    }
}

/* For frames that pass the check but cannot be used: they are counted and the link goes on,
   whereas a corrupt frame ends it. */
static void intercom_drop(Intercom* intercom, const char* tag, const char* what, unsigned value) {
    atomic_fetch_add(&intercom->dropped_frames, 1);
    kelo_log_print_format(KeloLogLevelError, tag, "%s %u, frame dropped", what, value);
}

static void intercom_rx_meta(Intercom* intercom, const IntercomFrame* frame) {
    if(frame->data_size != sizeof(IntercomMetaFrame)) {
        intercom_drop(intercom, TAG_META, "Meta frame of size", frame->data_size);
        return;
    }
    IntercomMetaFrame meta;
    memcpy(&meta, frame->data, sizeof(meta));
    if(meta.type == IntercomMetaFrameTypeChannelReady) {
        if(meta.channel_id >= IntercomChannelIdMax) {
            intercom_drop(intercom, TAG_META, "ChannelReady for channel", meta.channel_id);
            return;
        }
        kelo_event_flag_set(intercom->channels[meta.channel_id].flags, INTERCOM_CHANNEL_FLAG_READY);
        kelo_log_print_format(KeloLogLevelDebug, TAG_META, "OTHER side ready: %s",
                              intercom_channel_names[meta.channel_id]);
    } else if(meta.type != IntercomMetaFrameTypeHeartbeat) {
        intercom_drop(intercom, TAG_META, "Meta frame of type", meta.type);
    }
    /* The peer's heartbeats are accepted; no watch is kept on them. */
}

static void intercom_rx_dispatch(Intercom* intercom, const IntercomFrame* frame) {
    if(frame->channel_id == IntercomChannelIdMax) {
        intercom_rx_meta(intercom, frame);
        return;
    }
    /* The id just above the last channel is the meta channel, handled above; anything higher must
       not index channels. */
    if(frame->channel_id > IntercomChannelIdMax) {
        intercom_drop(intercom, TAG_CHANNEL, "Frame for channel", frame->channel_id);
        return;
    }
    IntercomChannel* channel = &intercom->channels[frame->channel_id];
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    IntercomRxCallback callback = channel->rx_callback;
    void* context = channel->rx_callback_context;
    __kelo_critical_exit(__kelo_critical_info);
    if(callback) {
        /* Called outside the critical section, on the receive thread. The data lies in rx_frame,
           which the next receive overwrites, so the callback has to copy what it keeps; while it
           runs, no further frame is handled. */
        callback(frame->data, frame->data_size, context);
    } else {
        kelo_log_print_format(KeloLogLevelWarn, TAG_CHANNEL,
                              "Receive callback is NOT set, but other side is sending data");
    }
}

static void intercom_frame_dump(const IntercomFrame* frame) {
    KeloString* dump =
        kelo_string_alloc_printf("chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id, frame->data_size);
    /* A fixed count, because the data_size of a corrupt frame cannot be relied on. */
    for(size_t i = 0; i < INTERCOM_DUMP_BYTES; i++) kelo_string_cat_printf(dump, "%02X ", frame->data[i]);
    kelo_string_cat_printf(dump, "...\r\ncheck: 0x%04X\r\n", frame->check);
    kelo_log_puts(kelo_string_get_cstr(dump));
    kelo_string_free(dump);
}

static void intercom_suspend_self(void) {
    kelo_thread_suspend(kelo_thread_get_current_id());
    kelo_crash("Intercom thread resumed after a link error");
}

static int32_t intercom_rx_thread(void* context) {
    Intercom* intercom = context;
    KeloThreadId self = kelo_thread_get_current_id();
    kelo_hal_serial_set_rx_callback(intercom->serial, intercom_rx_serial_callback, self);
    for(;;) {
        /* Armed anew on each round, after the previous frame has been handled, because both use
           rx_frame. */
        kelo_hal_serial_dma_rx_start(intercom->serial, (uint8_t*)&intercom->rx_frame, sizeof(intercom->rx_frame));
        uint32_t flags =
            kelo_thread_flags_wait(INTERCOM_RX_FLAG_FRAME | INTERCOM_RX_FLAG_LINK_DOWN | INTERCOM_RX_FLAG_PAUSE,
                                   KeloFlagWaitAny, KeloWaitForever);
        kelo_check(!(flags & KeloFlagError));
        /* Tested first: once the link has failed, a frame that came in at the same time is not
           passed on. */
        if(flags & INTERCOM_RX_FLAG_LINK_DOWN) intercom_suspend_self();
        if(flags & INTERCOM_RX_FLAG_FRAME) {
            if(!intercom_frame_is_valid(&intercom->rx_frame)) {
                /* The status goes out before the thread suspends itself, as it is what stops the
                   loop and with it the transmitter. */
                intercom_status_set(intercom, IntercomStatusErrorFraming);
                intercom_frame_dump(&intercom->rx_frame);
                intercom_suspend_self();
            }
            intercom_rx_dispatch(intercom, &intercom->rx_frame);
        }
        /* Looked at after the frame, so one that arrived together with the pause is still
           delivered. */
        if(flags & INTERCOM_RX_FLAG_PAUSE) {
            /* The handshake of the resume reads the line byte by byte: no block receive may hold it. */
            kelo_hal_serial_dma_rx_stop(intercom->serial);
            /* Takes back a frame flag raised before the stop, without waiting; left set, it would
               pass for a new frame after the resume. */
            kelo_thread_flags_wait(INTERCOM_RX_FLAG_FRAME, KeloFlagWaitAny, 0);
            kelo_semaphore_release(intercom->rx_parked);
            flags = kelo_thread_flags_wait(INTERCOM_RX_FLAG_RESUME | INTERCOM_RX_FLAG_LINK_DOWN, KeloFlagWaitAny,
                                           KeloWaitForever);
            kelo_check(!(flags & KeloFlagError));
            if(flags & INTERCOM_RX_FLAG_LINK_DOWN) intercom_suspend_self();
        }
    }
    return 0;
}

static int32_t intercom_heartbeat_thread(void* context) {
    Intercom* intercom = context;
    for(;;) {
        /* Blocks while a pause holds the transmitter; the 5000 ms run from the moment a heartbeat
           was handed over. */
        intercom_send_meta(intercom, IntercomMetaFrameTypeHeartbeat, 0);
        kelo_delay_ms(INTERCOM_HEARTBEAT_PERIOD_MS);
    }
    return 0;
}

/* ---- start-up ---- */

static uint32_t intercom_sync_left(uint32_t start) {
    /* Unsigned subtraction gives the right elapsed time across a wrap of the tick counter. With a
       budget of 2000 ticks, 1500 elapsed leave 500, and 2000 or more leave 0. */
    uint32_t elapsed = kelo_get_tick() - start;
    uint32_t budget = kelo_ms_to_ticks(INTERCOM_SYNC_BUDGET_MS);
    return elapsed < budget ? budget - elapsed : 0;
}

int32_t intercom_presence_step(int32_t count, bool cts_high) {
    /* Low, low, high, low count 1, 2, 1, 2. The floor of 0 means that a long high phase before the
       peer is up does not have to be made good later. */
    count += cts_high ? -1 : 1;
    return count < 0 ? 0 : count;
}

/* The peer holds CTS low once it is up: a net count of 10 low samples, 1 ms apart. */
static bool intercom_presence(Intercom* intercom, uint32_t start) {
    int32_t count = 0;
    for(;;) {
        if(intercom_sync_left(start) == 0) return false;
        count = intercom_presence_step(count, kelo_hal_serial_get_pin_state(intercom->serial, KeloHalSerialPinCts));
        if(count >= INTERCOM_PRESENCE_COUNT) return true;
        kelo_delay_ms(1);
    }
}

/* Each character of the commit hash must come back; other bytes received meanwhile are discarded. */
static bool intercom_handshake(Intercom* intercom, uint32_t start) {
    const char* control = version_get_githash(version_get());
    for(const char* c = control; *c; c++) {
        uint32_t left = intercom_sync_left(start);
        if(left == 0) return false;
        if(kelo_hal_serial_tx(intercom->serial, (const uint8_t*)c, 1, left) != 1) return false;
        if(!kelo_hal_serial_tx_wait_complete(intercom->serial, intercom_sync_left(start))) return false;
        /* A wrong character is not an immediate failure: it is skipped, and a peer that does not
           return the expected one is noticed when the budget runs out. */
        for(;;) {
            if(intercom_sync_left(start) == 0) return false;
            if(!kelo_hal_serial_rx_available(intercom->serial)) {
                kelo_delay_ms(1);
                continue;
            }
            if(kelo_hal_serial_rx(intercom->serial) == (uint8_t)*c) break;
        }
    }
    return true;
}

/* Resets the co-processor into its firmware and waits for its presence and handshake. */
static bool intercom_synchronise(Intercom* intercom) {
    kelo_hal_power_reset_917(false);
    uint32_t start = kelo_get_tick();
    if(!intercom_presence(intercom, start)) {
        kelo_log_print_format(KeloLogLevelError, TAG_SYNC, "No presence signal from the other side");
        return false;
    }
    if(!intercom_handshake(intercom, start)) {
        kelo_log_print_format(KeloLogLevelError, TAG_SYNC, "Handshake failure, possible version mismatch");
        return false;
    }
    return true;
}

static void intercom_start_up(Intercom* intercom) {
    /* The result becomes the status, and that change raises the next event: Ok leads to
       intercom_begin, ErrorSync to the suspension. */
    intercom_status_set(intercom, intercom_synchronise(intercom) ? IntercomStatusOk : IntercomStatusErrorSync);
}

static void intercom_tx_serial_callback(KeloHalSerialHandle* handle, KeloHalSerialTxEvent event, void* context) {
    (void)handle;
    Intercom* intercom = context;
    if(event & KeloHalSerialTxEventComplete) {
        kelo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
    }
}

/* Runs when the status becomes Ok. A successful resume leaves the status alone, so it creates no
   second pair of threads. */
static void intercom_begin(Intercom* intercom) {
    kelo_hal_serial_set_tx_callback(intercom->serial, intercom_tx_serial_callback, intercom);
    kelo_hal_serial_dma_init(intercom->serial);

    intercom->rx_thread = kelo_thread_alloc_service("IntercomRxSrv", INTERCOM_RX_STACK, intercom_rx_thread, intercom);
    kelo_thread_start(intercom->rx_thread);
    kelo_state_subscribe(intercom->state, intercom_rx_state_callback, kelo_thread_get_id(intercom->rx_thread));

    intercom->heartbeat_thread = kelo_thread_alloc_service("IntercomHeartbeatSrv", INTERCOM_HEARTBEAT_STACK,
                                                           intercom_heartbeat_thread, intercom);
    kelo_thread_start(intercom->heartbeat_thread);

    /* Last step: this first release lets waiting senders in, and the callback, DMA and receive
       thread they count on are in place by now. */
    kelo_check(kelo_semaphore_release(intercom->tx_semaphore) == KeloStatusOk);
}

static void intercom_unrecoverable(void) {
    kelo_log_print_format(KeloLogLevelError, TAG, "Unrecoverable error encountered. Suspending service...");
    intercom_suspend_self();
}

static void intercom_start_frame(Intercom* intercom) {
    kelo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_WATCHDOG_MS);
    /* The whole record goes out however small the payload, just as this side's receiver waits for
       a whole one. */
    kelo_hal_serial_dma_tx(intercom->serial, (const uint8_t*)&intercom->tx_frame, sizeof(intercom->tx_frame));
}

/* The line is quiet once the pause holds the transmitter. */
static void intercom_hold_transmitter(Intercom* intercom) {
    intercom->tx_held = true;
    kelo_semaphore_release(intercom->pause_done);
}

static void intercom_pause_begin(Intercom* intercom) {
    /* The status alone is not enough: it is already Ok before intercom_begin has made the receive
       thread, and the pause event is handled ahead of StatusChanged. */
    intercom->pause_result = intercom_status_get(intercom) == IntercomStatusOk && intercom->rx_thread;
    if(!intercom->pause_result) {
        kelo_semaphore_release(intercom->pause_done);
        return;
    }
    kelo_check(!intercom->paused);
    intercom->paused = true;
    kelo_thread_flags_set(kelo_thread_get_id(intercom->rx_thread), INTERCOM_RX_FLAG_PAUSE);
    /* Otherwise a frame is on its way, and its sent or filled event completes the pause. */
    if(kelo_semaphore_acquire(intercom->tx_semaphore, 0) == KeloStatusOk) intercom_hold_transmitter(intercom);
}

static void intercom_pause_end(Intercom* intercom) {
    kelo_check(intercom->paused && intercom->tx_held);
    /* The handshake may start only when the receive thread has stopped its DMA, which would
       otherwise swallow the echoed characters. */
    kelo_check(kelo_semaphore_acquire(intercom->rx_parked, KeloWaitForever) == KeloStatusOk);
    /* The peer forgets its channels with its restart and announces them again. */
    for(size_t i = 0; i < IntercomChannelIdMax; i++) {
        kelo_event_flag_clear(intercom->channels[i].flags, INTERCOM_CHANNEL_FLAG_READY);
    }
    if(!intercom_synchronise(intercom)) {
        /* The pause stays in force and the transmitter held. The new status then suspends this
           thread, so the waiting intercom_resume has to be released here. */
        intercom_status_set(intercom, IntercomStatusErrorSync);
        kelo_semaphore_release(intercom->pause_done);
        return;
    }
    /* Both fields change before a frame starts, so that its completion releases the semaphore in
       the normal way. */
    intercom->paused = false;
    intercom->tx_held = false;
    kelo_thread_flags_set(kelo_thread_get_id(intercom->rx_thread), INTERCOM_RX_FLAG_RESUME);
    if(intercom->tx_deferred) {
        /* The deferred frame still owns the semaphore its sender took, so it is started without a
           release; FrameSent gives it back. */
        intercom->tx_deferred = false;
        intercom_start_frame(intercom);
    } else {
        kelo_semaphore_release(intercom->tx_semaphore);
    }
    kelo_semaphore_release(intercom->pause_done);
}

static void intercom_custom_event(uint32_t events, void* context) {
    Intercom* intercom = context;
    /* Pause comes before the transmit events: a FrameSent or DataAvailable bit in the same call
       then finds paused set and completes the pause. */
    if(events & IntercomCustomEventPause) intercom_pause_begin(intercom);
    if(events & IntercomCustomEventResume) intercom_pause_end(intercom);
    if(events & IntercomCustomEventStatusChanged) {
        IntercomStatus status = intercom_status_get(intercom);
        switch(status) {
        case IntercomStatusUnknown:
            intercom_start_up(intercom);
            break;
        case IntercomStatusOk:
            intercom_begin(intercom);
            break;
        case IntercomStatusErrorSync:
            kelo_log_print_format(KeloLogLevelError, TAG, "Failed to sync with the other side");
            intercom_unrecoverable();
            break;
        case IntercomStatusErrorFraming:
            kelo_log_print_format(KeloLogLevelError, TAG, "Corrupt frame received");
            intercom_unrecoverable();
            break;
        case IntercomStatusErrorTimeout:
            kelo_log_print_format(KeloLogLevelError, TAG, "Other side is not responding");
            intercom_unrecoverable();
            break;
        default:
            kelo_crash("Invalid IntercomStatus value");
        }
    }
    if(events & IntercomCustomEventFrameSent) {
        kelo_event_loop_timer_stop(intercom->tx_timer);
        /* The first completion after the pause began keeps the semaphore for the pause instead of
           giving it to the next sender. */
        if(intercom->paused && !intercom->tx_held) {
            intercom_hold_transmitter(intercom);
        } else {
            kelo_semaphore_release(intercom->tx_semaphore);
        }
    }
    if(events & IntercomCustomEventDataAvailable) {
        if(intercom->paused) {
            /* Into a co-processor in reset it would stall and time out: it goes at the resume. */
            intercom->tx_deferred = true;
            if(!intercom->tx_held) intercom_hold_transmitter(intercom);
        } else {
            intercom_start_frame(intercom);
        }
    }
}

static void intercom_tx_watchdog(void* context) {
    /* Only the status is set. The StatusChanged event it raises does the logging and the
       suspension, and the receive thread is told through its own subscription. */
    intercom_status_set(context, IntercomStatusErrorTimeout);
}

static void intercom_own_state_callback(const void* value, void* context) {
    (void)value;
    Intercom* intercom = context;
    kelo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventStatusChanged);
}

static Intercom* intercom_alloc(void) {
    Intercom* intercom = malloc(sizeof(Intercom));
    intercom->event_loop = kelo_event_loop_alloc();
    /* All three semaphores start empty: there is nothing to take until the link, a pause or the
       receive thread releases them. */
    intercom->tx_semaphore = kelo_semaphore_alloc(1, 0);
    intercom->pause_done = kelo_semaphore_alloc(1, 0);
    intercom->rx_parked = kelo_semaphore_alloc(1, 0);
    intercom->tx_timer =
        kelo_event_loop_timer_alloc(intercom->event_loop, intercom_tx_watchdog, KeloEventLoopTimerTypeOnce, intercom);

    intercom->serial = kelo_hal_serial_control_acquire(KeloHalSerialIdUsart1);
    kelo_check(intercom->serial);
    kelo_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event, intercom);
    kelo_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
    kelo_hal_serial_set_hw_flow_control(intercom->serial, KeloHalSerialHwFlowControlRtsCts);

    for(size_t i = 0; i < IntercomChannelIdMax; i++) {
        intercom->channels[i].owner = intercom;
        intercom->channels[i].flags = kelo_event_flag_alloc();
    }

    intercom->state = kelo_state_alloc(sizeof(uint8_t));
    intercom_status_set(intercom, IntercomStatusUnknown);
    kelo_state_subscribe(intercom->state, intercom_own_state_callback, intercom);
    /* Published last, when channels, flags and state exist. Channels can be opened from here on,
       but their announcement waits until the link is up. */
    kelo_record_create(INTERCOM_RECORD, intercom);
    return intercom;
}

/* Returns true once the receive thread has been told to park and no frame is on its way out;
   senders then block until intercom_resume. A second pause before the resume crashes. */
bool intercom_pause(Intercom* intercom) {
    kelo_check(intercom);
    if(intercom_status_get(intercom) != IntercomStatusOk) return false;
    kelo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventPause);
    while(kelo_semaphore_acquire(intercom->pause_done, INTERCOM_PAUSE_POLL_MS) != KeloStatusOk) {
        /* A link that failed meanwhile has stopped its thread, which answers nothing more. */
        if(intercom_status_get(intercom) != IntercomStatusOk) return false;
    }
    if(intercom->pause_result) kelo_log_print_format(KeloLogLevelInfo, TAG, "Link paused");
    return intercom->pause_result;
}

void intercom_resume(Intercom* intercom) {
    kelo_check(intercom);
    /* Needs an earlier pause that returned true, which intercom_pause_end checks. */
    kelo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventResume);
    kelo_check(kelo_semaphore_acquire(intercom->pause_done, KeloWaitForever) == KeloStatusOk);
    if(intercom_status_get(intercom) != IntercomStatusOk) return;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Link resumed");
    for(size_t i = 0; i < IntercomChannelIdMax; i++) {
        /* Sent from the caller's thread, because the loop has to stay free to release the
           transmitter between the frames. */
        if(intercom->channel_opened[i]) intercom_send_meta(intercom, IntercomMetaFrameTypeChannelReady, (uint8_t)i);
    }
}

int32_t intercom_srv(void* context) {
    (void)context;
    Intercom* intercom = intercom_alloc();
    kelo_event_loop_run(intercom->event_loop);
    kelo_crash("Intercom event loop returned");
    return 0;
}
