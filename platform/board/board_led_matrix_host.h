/*
 * The front LED matrix: 72 x 16 RGB pixels behind a chain of nine LED driver chips on the OCTOSPI1
 * lines (SDI on IO0, LE on IO1, DCLK) and a row-select shift register on SPI2 latched by TIM5's
 * channel 2, with the grey-scale clock bursts of TIM8 on CH4N; the chips are powered by the display
 * power line (PB12). Only sim/ and tests/ include this header.
 *
 * The chain: every clock shifts SDI into a 144-bit chain (nine 16-bit words, the first word sent
 * ends in chip 0). The number of clocks LE stays high before it falls is the command: 1 data latch
 * (each chip stores its word for the next channel and scan line: latch n is channel n mod 16 of scan
 * line n / 16, counting round the chips' scan lines), 3 Vsync (the latch count starts again, and the
 * scan line after the next line period is scan line 0), 14 pre-active, then 4/6/8/10 write
 * configuration register 1..4 (chip k takes word k) and 12 enable / 13 disable the outputs; a write
 * or an enable without a pre-active first is ignored. Commands the chips do not know are counted.
 * Chip k drives colour byte k mod 3 of the columns 48 - 24 (k / 3) + line group; channel c drives row
 * 15 - c for c < 8 and row c - 8 above. Power off clears the chips.
 *
 * The row driver: each byte the scan DMA sends is latched onto the outputs at the end of its line
 * period and selects the line group lit during the next one: bit 5 blanks, else exactly one of the
 * decoder enables bit 0 (groups 0..7), bit 1 (8..15), bit 6 (16..23) with the group within them in
 * bits 4 (1), 3 (2) and 2 (4). During each line period the chips drive the scan line they count to.
 *
 * The picture: a pixel shows the word its chip holds for the scan line during which its column's line
 * group is lit; it is dark while the chips are unpowered or not enabled, while the line timer or the
 * grey-scale bursts do not run, and for line groups no scan line lights. The PNG maps each channel
 * back through the inverse of the firmware's gamma curve (value = 255 x (word / 65535) ^ 0.35,
 * rounded to the nearest level of the curve), so a frame drawn at brightness 100 comes back as the
 * frame buffer's colours, except the darkest levels, which the curve itself sends to 0.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_LED_MATRIX_WIDTH 72u
#define BOARD_LED_MATRIX_HEIGHT 16u
#define BOARD_LED_MATRIX_CHANNELS (BOARD_LED_MATRIX_WIDTH * BOARD_LED_MATRIX_HEIGHT * 3u)

/* Connects the chain to OCTOSPI1, the row driver to SPI2 and the power line; chips cleared. */
void board_led_matrix_host_attach(void);
void board_led_matrix_host_detach(void);

/* The words the panel shows, row by row, three per pixel in frame-buffer byte order (blue, green,
 * red). */
void board_led_matrix_host_channels(uint16_t channels[BOARD_LED_MATRIX_CHANNELS]);
/* The picture as 8-bit RGB (red, green, blue per pixel), row by row. */
void board_led_matrix_host_picture(uint8_t picture[BOARD_LED_MATRIX_CHANNELS]);
/* The picture as an RGB PNG; false when the file cannot be written. */
bool board_led_matrix_host_save_png(const char* path);
/* The channel words as a raw file: 16-bit little-endian values in the order of _channels. */
bool board_led_matrix_host_save_raw(const char* path);
/* The 8-bit level the picture gives a channel word. */
uint8_t board_led_matrix_host_level(uint16_t word);

typedef struct {
    bool powered;
    bool enabled;          /* outputs enabled by the last enable/disable command */
    uint16_t config[4][9]; /* configuration registers 1..4 of each chip */
    uint32_t data_latches; /* since power-on */
    uint32_t vsyncs;
    uint32_t unknown_commands;
    uint32_t lit_line_groups; /* line groups a scan line lights */
    uint32_t clocks;          /* DCLK clocks since power-on */
} BoardLedMatrixStatus;

void board_led_matrix_host_status(BoardLedMatrixStatus* status);
/* The OCTOSPI clocks since the last call as the bytes the peripheral sent (starts a new capture; the
 * first call starts the first one, so a device nobody asks keeps no stream). */
size_t board_led_matrix_host_take_stream(uint8_t* bytes, size_t max);
/* The chips' grey data as latched: BOARD_LED_MATRIX_SRAM_WORDS words, [scan line][channel][chip]. */
#define BOARD_LED_MATRIX_SRAM_WORDS (32u * 16u * 9u)
void board_led_matrix_host_sram(uint16_t words[BOARD_LED_MATRIX_SRAM_WORDS]);
/* Tests only: clock every bit through the chain on its own (true), the reference the usual path of
 * four clocks at a time must match; false by default. */
void board_led_matrix_host_step_clocks(bool each_clock);

#ifdef __cplusplus
}
#endif
