/* The screen streamer: frame copies, run-length coding, change detection and the outputs' cadence. */
#include "screen_streamer.h"

#include <stdlib.h>
#include <string.h>

#include "crc32_calc.h"
#include "kelo_base.h"
#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_thread.h"
#include "rle.h"
#include "screen_streamer_i.h"

#define SCREEN_STREAMER_THREAD_NAME "ScreenStreamer"
#define SCREEN_STREAMER_STACK_SIZE 1024u
#define SCREEN_STREAMER_QUEUE_SIZE 2u
#define SCREEN_STREAMER_HASH_SEED 0x12345678u

#define SCREEN_STREAMER_FRONT_W 72u
#define SCREEN_STREAMER_FRONT_H 16u
#define SCREEN_STREAMER_BACK_W 160u
#define SCREEN_STREAMER_BACK_H 80u

enum {
    MSG_STOP = 0,
    MSG_OUTPUTS_CHANGED = 1,
};

/* State of one consumer of frames, read and written under the outputs mutex. */
typedef struct {
    bool is_valid;
    uint32_t frame_interval_ms;
    uint64_t last_frame_timestamp_ms;
    uint32_t last_hash;
    /* The last due pass found the picture unchanged, so the next change need not wait for the
       interval. */
    bool last_frame_skipped;
} Output;

struct ScreenStreamer {
    Gui* gui;
    KeloThread* thread;
    KeloMessageQueue* thread_command_queue;
    GuiDisplayId display_id;
    Output outputs[SCREEN_STREAMER_OUTPUT_COUNT];
    KeloMutex* outputs_mutex;
    /* Kernel milliseconds widened to 64 bits, counted from 2^32 so that the zeroed stamp of a newly
     * enabled output always lies a whole interval back. Under the outputs mutex. */
    uint64_t clock_ms;
    /* Raw kernel tick at the last reading of the clock; the next reading adds the difference to
       clock_ms. */
    uint32_t clock_tick;
    ScreenStreamerPixelFormat pixel_format;
    uint32_t image_w;
    uint32_t image_h;
    /* Bytes compared as one run-length unit: 3 are one front pixel, 2 are four back pixels. */
    size_t block_size;
    size_t conversion_buf_size;
    uint8_t* conversion_buf;
    size_t compression_buf_size;
    uint8_t* compression_buf;
    ScreenStreamerFrameCb cb;
    void* cb_context;
};

static size_t screen_streamer_frame_size(GuiDisplayId display) {
    if(display == GuiDisplayIdFront) return SCREEN_STREAMER_FRONT_FRAME_SIZE;
    kelo_check(display == GuiDisplayIdBack);
    return SCREEN_STREAMER_BACK_FRAME_SIZE;
}

size_t screen_streamer_read_display(Gui* gui, GuiDisplayId display, uint8_t* buffer, size_t size) {
    kelo_check(gui && buffer);
    size_t frame_size = screen_streamer_frame_size(display);
    kelo_check(size >= frame_size);
    gui_lock(gui);
    const uint8_t* source = gui_display_get_frame_buffer(gui, display);
    if(display == GuiDisplayIdFront) {
        memcpy(buffer, source, frame_size);
    } else {
        for(size_t i = 0; i < frame_size; i++) {
            /* The back frame buffer holds one byte per pixel, of which the high nibble is kept.
               The pair 0xA0, 0x50 becomes 0x5A: left pixel A in the low nibble, right pixel 5 in
               the high one. So 12800 source bytes shrink to 6400. */
            buffer[i] = (uint8_t)((source[2 * i] >> 4) | (source[2 * i + 1] & 0xF0u));
        }
    }
    gui_unlock(gui);
    return frame_size;
}

/* The frame returned points into one of the streamer's two buffers, so the next call overwrites
   its data. Only one thread may take frames from a streamer. */
void screen_streamer_take_frame(ScreenStreamer* streamer, ScreenStreamerFrame* frame) {
    kelo_check(streamer && frame);
    size_t size = screen_streamer_read_display(streamer->gui, streamer->display_id, streamer->conversion_buf,
                                               streamer->conversion_buf_size);
    size_t compressed = 0;
    bool shorter = rle_compress(streamer->conversion_buf, size, streamer->compression_buf,
                                streamer->compression_buf_size, streamer->block_size, &compressed);
    frame->width = streamer->image_w;
    frame->height = streamer->image_h;
    frame->pixel_format = streamer->pixel_format;
    frame->compression = shorter ? ScreenStreamerCompressionRLE : ScreenStreamerCompressionPlain;
    frame->data = shorter ? streamer->compression_buf : streamer->conversion_buf;
    frame->data_size = shorter ? compressed : size;
}

/* Must be called with the outputs mutex held. The unsigned 32-bit difference survives a wrap of
   the tick: from 0xFFFFFFF0 to 0x10 it is 32 ms. This holds while two readings are less than 2^32
   ms apart. */
static uint64_t screen_streamer_now_ms(ScreenStreamer* streamer) {
    uint32_t tick = kelo_get_tick();
    streamer->clock_ms += (uint32_t)(tick - streamer->clock_tick);
    streamer->clock_tick = tick;
    return streamer->clock_ms;
}

uint32_t screen_streamer_dispatch(ScreenStreamer* streamer, const ScreenStreamerFrame* frame) {
    kelo_check(streamer);
    /* Hashed before the mutex is taken, so enable and disable calls do not wait for the CRC.
       Without a frame the hash stays unused. */
    uint32_t hash = frame ? crc32_calc_buffer(SCREEN_STREAMER_HASH_SEED, frame->data, frame->data_size) : 0;
    uint8_t flags = 0;
    bool any_enabled = false;
    uint64_t wait = UINT64_MAX;

    kelo_check(kelo_mutex_acquire(streamer->outputs_mutex, KeloWaitForever) == KeloStatusOk);
    uint64_t now = screen_streamer_now_ms(streamer);
    for(uint8_t i = 0; i < SCREEN_STREAMER_OUTPUT_COUNT; i++) {
        Output* output = &streamer->outputs[i];
        if(!output->is_valid) continue;
        any_enabled = true;
        if(frame) {
            /* A freshly enabled output has stamp 0 while the clock starts at 2^32, so the
               difference exceeds any 32-bit interval and the output is due. */
            bool due = now - output->last_frame_timestamp_ms >= output->frame_interval_ms;
            if(hash == output->last_hash) {
                if(due) {
                    /* An unchanged picture uses up the due moment without being sent. With an
                       interval of 100 and a frame sent at 1000, an unchanged pass at 1100 moves
                       the stamp to 1100. If another output's deadline causes a pass at 1150 and
                       the picture has changed by then, it goes out at 1150, not at 1200. */
                    output->last_frame_skipped = true;
                    output->last_frame_timestamp_ms = now;
                }
            } else if(due || output->last_frame_skipped) {
                flags |= (uint8_t)(1u << i);
                output->last_frame_skipped = false;
                output->last_hash = hash;
                output->last_frame_timestamp_ms = now;
            }
        }
        /* Computed after the stamps above are updated, so an output just served counts from now.
           One whose picture changed too early keeps its old stamp and is looked at again at its
           deadline. */
        uint64_t deadline = output->last_frame_timestamp_ms + output->frame_interval_ms;
        uint64_t until = deadline > now ? deadline - now : 0;
        /* The thread sleeps until the earliest deadline of the enabled outputs. */
        if(until < wait) wait = until;
    }
    kelo_check(kelo_mutex_release(streamer->outputs_mutex) == KeloStatusOk);

    /* Called after the mutex is released, since the callback may block. Were it held, a callback
       waiting for room in another thread's queue would hang if that thread were itself waiting to
       enable or disable an output. */
    if(flags) streamer->cb(streamer->display_id, frame, flags, streamer->cb_context);
    /* Without outputs there is nothing to time; only a command wakes the thread. */
    if(!any_enabled) return KeloWaitForever;
    /* The longest interval must not read as waiting forever. */
    return wait < KeloWaitForever ? (uint32_t)wait : KeloWaitForever - 1u;
}

/* Alternates between sleeping until a deadline and taking a frame. The first pass has no frame and
   only works out the wait, so the display is not copied while no output is enabled. */
static int32_t screen_streamer_thread(void* context) {
    ScreenStreamer* streamer = context;
    bool frame_needed = false;
    for(;;) {
        uint32_t wait;
        if(frame_needed) {
            ScreenStreamerFrame frame;
            screen_streamer_take_frame(streamer, &frame);
            wait = screen_streamer_dispatch(streamer, &frame);
        } else {
            wait = screen_streamer_dispatch(streamer, NULL);
        }
        uint8_t command;
        KeloStatus status = kelo_message_queue_get(streamer->thread_command_queue, &command, wait);
        /* Both results mean that the wait ran out without a command: with a wait of 0 an empty
           queue answers with the resource error instead of a time-out. */
        if(status == KeloStatusErrorTimeout || (status == KeloStatusErrorResource && wait == 0)) {
            frame_needed = true;
        } else {
            kelo_check(status == KeloStatusOk);
            if(command == MSG_STOP) break;
            kelo_check(command == MSG_OUTPUTS_CHANGED);
            /* The outputs may differ now, so the next pass only recomputes the wait. An output
               that is due gives 0, and the frame follows straight after. */
            frame_needed = false;
        }
    }
    return 0;
}

ScreenStreamer* screen_streamer_alloc(GuiDisplayId display, Gui* gui, ScreenStreamerFrameCb cb, void* context) {
    kelo_check(gui && cb);
    size_t frame_size = screen_streamer_frame_size(display);
    /* Zeroed memory leaves each output disabled, with stamp, hash and skip flag cleared. */
    ScreenStreamer* streamer = calloc(1, sizeof(ScreenStreamer));
    kelo_check(streamer);
    streamer->gui = gui;
    streamer->display_id = display;
    streamer->cb = cb;
    streamer->cb_context = context;
    if(display == GuiDisplayIdFront) {
        streamer->pixel_format = ScreenStreamerPixelFormatR8G8B8;
        streamer->image_w = SCREEN_STREAMER_FRONT_W;
        streamer->image_h = SCREEN_STREAMER_FRONT_H;
        streamer->block_size = 3;
    } else {
        streamer->pixel_format = ScreenStreamerPixelFormatL4;
        streamer->image_w = SCREEN_STREAMER_BACK_W;
        streamer->image_h = SCREEN_STREAMER_BACK_H;
        streamer->block_size = 2;
    }
    streamer->conversion_buf_size = frame_size;
    streamer->conversion_buf = malloc(frame_size);
    /* As large as the plain frame: coded data is used only when shorter, so it never needs more
       room. */
    streamer->compression_buf_size = frame_size;
    streamer->compression_buf = malloc(frame_size);
    kelo_check(streamer->conversion_buf && streamer->compression_buf);
    streamer->clock_ms = (uint64_t)1 << 32;
    streamer->clock_tick = kelo_get_tick();
    streamer->outputs_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    streamer->thread_command_queue = kelo_message_queue_alloc(SCREEN_STREAMER_QUEUE_SIZE, sizeof(uint8_t));
    streamer->thread =
        kelo_thread_alloc_ex(SCREEN_STREAMER_THREAD_NAME, SCREEN_STREAMER_STACK_SIZE, screen_streamer_thread, streamer);
    return streamer;
}

/* Waits while both queue places are taken. Only the streamer thread empties the queue, so callers
   first check that it runs. */
static void screen_streamer_post(ScreenStreamer* streamer, uint8_t command) {
    kelo_check(kelo_message_queue_put(streamer->thread_command_queue, &command, KeloWaitForever) == KeloStatusOk);
}

void screen_streamer_free(ScreenStreamer* streamer) {
    kelo_check(streamer);
    /* A thread that was never started would not take the stop command, and the join has nothing to
       wait for. After the join nobody uses the queue, the mutex or the buffers any more. */
    if(kelo_thread_get_state(streamer->thread) != KeloThreadStateStopped) {
        screen_streamer_post(streamer, MSG_STOP);
        kelo_check(kelo_thread_join(streamer->thread));
    }
    kelo_thread_free(streamer->thread);
    kelo_message_queue_free(streamer->thread_command_queue);
    kelo_mutex_free(streamer->outputs_mutex);
    free(streamer->conversion_buf);
    free(streamer->compression_buf);
    free(streamer);
}

void screen_streamer_start(ScreenStreamer* streamer) {
    kelo_check(streamer);
    kelo_thread_start(streamer->thread);
}

void screen_streamer_enable_output(ScreenStreamer* streamer, uint8_t output, uint32_t frame_interval_ms) {
    kelo_check(streamer && output < SCREEN_STREAMER_OUTPUT_COUNT);
    kelo_check(kelo_mutex_acquire(streamer->outputs_mutex, KeloWaitForever) == KeloStatusOk);
    Output* o = &streamer->outputs[output];
    /* An output enabled at 100 ms stays at 100 when 200 is asked for and drops to 50 when 50 is
       asked for. A longer interval takes effect only after a disable. */
    if(!o->is_valid || frame_interval_ms < o->frame_interval_ms) o->frame_interval_ms = frame_interval_ms;
    o->is_valid = true;
    /* Clearing the stamp makes the output due, and clearing the hash forgets the picture it was
       last sent, so a new consumer does not have to wait for a change. */
    o->last_frame_timestamp_ms = 0;
    o->last_hash = 0;
    o->last_frame_skipped = false;
    kelo_check(kelo_mutex_release(streamer->outputs_mutex) == KeloStatusOk);
    /* Posted after the mutex is released: the thread needs that mutex in its pass before it can
       empty a full queue. Before the start no command is needed, because the first pass reads the
       outputs anyway. */
    if(kelo_thread_get_state(streamer->thread) == KeloThreadStateRunning) {
        screen_streamer_post(streamer, MSG_OUTPUTS_CHANGED);
    }
}

void screen_streamer_disable_output(ScreenStreamer* streamer, uint8_t output) {
    kelo_check(streamer && output < SCREEN_STREAMER_OUTPUT_COUNT);
    kelo_check(kelo_mutex_acquire(streamer->outputs_mutex, KeloWaitForever) == KeloStatusOk);
    /* Remembered so that disabling an output that is already off does not wake the thread. */
    bool was_enabled = streamer->outputs[output].is_valid;
    streamer->outputs[output].is_valid = false;
    kelo_check(kelo_mutex_release(streamer->outputs_mutex) == KeloStatusOk);
    if(was_enabled && kelo_thread_get_state(streamer->thread) == KeloThreadStateRunning) {
        screen_streamer_post(streamer, MSG_OUTPUTS_CHANGED);
    }
}
