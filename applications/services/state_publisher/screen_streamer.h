/*
 * Screen streamer: copies what one display shows into compact frames and hands a frame on only when
 * the picture changed and an output is due. Thread "ScreenStreamer".
 *
 * Frames, row by row from the top-left pixel:
 * - front: 72 x 16, R8G8B8, three bytes per pixel as the frame buffer holds them (blue, green, red),
 *   3456 bytes; run-length blocks of 3 bytes;
 * - back: 160 x 80, L4, two pixels per byte (left pixel in the low nibble), 6400 bytes; run-length
 *   blocks of 2 bytes.
 * A frame is run-length coded (lib/toolbox/rle.h) only when that is shorter than the plain copy.
 *
 * Outputs: one per transport class (the index is the state publisher's transport class), each with its
 * frame interval. An unchanged picture (same CRC-32 as the last frame sent) is never sent again; a
 * changed one goes out when the output's interval has passed since its last frame, or at once when
 * the last due pass was skipped for an unchanged picture. Deadlines are kept on the kernel's
 * monotonic milliseconds, so setting the wall clock changes nothing.
 *
 * The frame callback runs in the streamer thread; frame->data is valid during the call only.
 * enable/disable may be called from any thread. A NULL streamer, an unknown display or an output index
 * out of range crash.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gui.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCREEN_STREAMER_OUTPUT_COUNT 3u
#define SCREEN_STREAMER_FRONT_FRAME_SIZE (72u * 16u * 3u)
#define SCREEN_STREAMER_BACK_FRAME_SIZE (160u * 80u / 2u)
#define SCREEN_STREAMER_FRAME_SIZE_MAX SCREEN_STREAMER_BACK_FRAME_SIZE

typedef enum {
    ScreenStreamerPixelFormatR8G8B8 = 0,
    ScreenStreamerPixelFormatL8 = 1,
    ScreenStreamerPixelFormatL4 = 2,
} ScreenStreamerPixelFormat;

typedef enum {
    ScreenStreamerCompressionPlain = 0,
    ScreenStreamerCompressionRLE = 1,
} ScreenStreamerCompression;

typedef struct {
    uint32_t width;
    uint32_t height;
    ScreenStreamerPixelFormat pixel_format;
    ScreenStreamerCompression compression;
    const uint8_t* data;
    size_t data_size;
} ScreenStreamerFrame;

/* stream_flags: bit c set for each output c the frame is for. */
typedef void (*ScreenStreamerFrameCb)(GuiDisplayId display, const ScreenStreamerFrame* frame, uint8_t stream_flags,
                                      void* context);

typedef struct ScreenStreamer ScreenStreamer;

/* The thread, its queue, the outputs' mutex and both buffers; every output disabled. */
ScreenStreamer* screen_streamer_alloc(GuiDisplayId display, Gui* gui, ScreenStreamerFrameCb cb, void* context);
/* Stops the thread if it runs, then frees everything. */
void screen_streamer_free(ScreenStreamer* streamer);
void screen_streamer_start(ScreenStreamer* streamer);
/* An enabled output keeps the smaller interval; either way it is due at once. */
void screen_streamer_enable_output(ScreenStreamer* streamer, uint8_t output, uint32_t frame_interval_ms);
void screen_streamer_disable_output(ScreenStreamer* streamer, uint8_t output);

/* The display's raw frame as described above, copied under the GUI lock into buffer (at least the
 * display's frame size). Returns the number of bytes. */
size_t screen_streamer_read_display(Gui* gui, GuiDisplayId display, uint8_t* buffer, size_t size);

#ifdef __cplusplus
}
#endif
