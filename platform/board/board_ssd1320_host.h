/*
 * The back OLED: an SSD1320 controller with a 160 x 80 panel of 4-bit grey pixels, on SPI1 with its
 * chip select (PA6), data/command line (PC4: low command, high data) and panel supply (PC0). Only
 * sim/ and tests/ include this header.
 *
 * Bytes sent while chip select is low are decoded: with D/C low as commands with their parameters,
 * with D/C high as data into the frame memory (80 byte columns x 160 rows, horizontal addressing
 * within the window set by 0x21 / 0x22). A byte holds two pixels, the left one in the low nibble; the
 * panel shows rows 0 to 79. Commands the controller does not know are recorded, not ignored.
 *
 * FR (PC5): while the panel is powered and the display on, the frame signal runs at 100 frames a
 * second, high for the first half of each frame; low otherwise.
 *
 * The picture as the eye sees the panel: black while the panel supply is off or the display is off
 * (sleep); else each pixel's light, its level through the grey-scale table (level 0 black, level n
 * the table's entry n - 1 of 0..63, as a share of 63) times the contrast (as a share of 255), through
 * a gamma of 2.2 to 0..255: full contrast and level is white, and the dimmest contrast the firmware
 * uses stays readable. The raw picture holds the exact levels and the contrast instead.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_SSD1320_WIDTH 160u
#define BOARD_SSD1320_HEIGHT 80u

/* Puts the panel on SPI1 in its power-on state (display off, memory cleared). */
void board_ssd1320_host_attach(void);
void board_ssd1320_host_detach(void);

/* Command bytes (each command followed by its parameters) since the last clear; returns the count
 * copied, total the count there were. */
size_t board_ssd1320_host_commands(uint8_t* bytes, size_t max, size_t* total);
void board_ssd1320_host_clear_commands(void);
/* Command bytes that are not SSD1320 commands, oldest first. */
size_t board_ssd1320_host_unknown_commands(uint8_t* bytes, size_t max);

uint8_t board_ssd1320_host_contrast(void);
bool board_ssd1320_host_display_on(void);
bool board_ssd1320_host_panel_powered(void);
/* Frame memory level (0..15) of a shown pixel. */
uint8_t board_ssd1320_host_pixel(uint32_t x, uint32_t y);
/* Data bytes received since attach. */
size_t board_ssd1320_host_data_count(void);
/* The picture as shown (see above), 8-bit grey, row by row. */
void board_ssd1320_host_picture(uint8_t picture[BOARD_SSD1320_WIDTH * BOARD_SSD1320_HEIGHT]);
/* Saves the picture as an 8-bit grey PNG; false when the file cannot be written. */
bool board_ssd1320_host_save_png(const char* path);
/* Saves the levels shown (0..15, all 0 while the panel is off) as a binary PGM of maximum 15 whose
 * comment line is "# contrast N"; false when the file cannot be written. */
bool board_ssd1320_host_save_raw(const char* path);

#ifdef __cplusplus
}
#endif
