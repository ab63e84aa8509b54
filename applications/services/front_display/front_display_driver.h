/*
 * The LED-matrix driver: turns a 72 x 16 x 3-byte frame into the serial stream of the LED driver
 * chips (grey data per colour channel, commands coded by the length of the latch pulse) and sends it
 * by DMA over OCTOSPI1 used as a two-line serial port; programs the chips' configuration registers.
 * Service thread only, except the two calls of the scan engine's interrupt.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72U
#define FRONT_DISPLAY_HEIGHT 16U
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3U)
#define FRONT_DISPLAY_TRANSFERS 384U
#define FRONT_DISPLAY_TRANSFER_SIZE 36U
#define FRONT_DISPLAY_STREAM_SIZE (FRONT_DISPLAY_TRANSFERS * FRONT_DISPLAY_TRANSFER_SIZE)
#define FRONT_DISPLAY_GAMMA 0.35f

typedef void (*FrontDisplayCallback)(void* context);

/* The number of clocks at the end of a word during which LE is high. */
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

/* Clears the driver, builds the tables for the brightness (percent), sets up OCTOSPI1 with its DMA
 * and writes the chips' configuration. */
void front_display_driver_init(uint8_t initial_brightness);
/* DMA released, OCTOSPI1 reset and its clock off, its pins back to inputs. */
void front_display_driver_deinit(void);
/* Sends empty frames until the eleventh has switched the row scan on. */
void front_display_driver_start(void);
/* Encodes the frame (FRONT_DISPLAY_FRAME_SIZE bytes, row-major, 3 bytes a pixel) and arms it for the
 * next frame sync point. */
void front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t brightness);
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);

/* From the scan engine's interrupt at the frame sync point. */
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

/* The tables, for the service's fade and for tests. */
void front_display_gamma_lut_generate(uint16_t table[256], uint8_t brightness, float gamma);
void front_display_index_lut_generate(uint16_t table[FRONT_DISPLAY_TRANSFERS * 3]);
/* Encodes a frame with the given gamma table into out (FRONT_DISPLAY_STREAM_SIZE bytes). */
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut);
/* The four stream bytes of a 16-bit word with LE high for the last `command` clocks. */
void led_driver_encode_cmd_16(uint8_t out[4], uint16_t word, uint8_t command);

#ifdef __cplusplus
}
#endif
