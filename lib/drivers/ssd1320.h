/*
 * The back OLED: an SSD1320 160 x 80 grey-scale panel (4 bits per pixel) on SPI1.
 *
 * Every call takes the SPI bus for its whole operation and drives the data/command line only while
 * holding it, so calls from several threads interleave as whole operations.
 */
#pragma once

#include <kelo_hal_spi.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_FRAME_SIZE 6400u /* 80 lines of 80 bytes, two pixels a byte */

extern const uint8_t display_init_table_ssd1320[66];

/* Powers the panel and sends the command table; the display RAM is cleared and the display on. */
void ssd1320_init(void);
void ssd1320_clear(void);
/* buf: SSD1320_FRAME_SIZE bytes. */
void ssd1320_draw(const uint8_t* buf);
void ssd1320_set_contrast(uint8_t contrast);
/* true: display off (sleep); false: display on. */
void ssd1320_sleep_mode(bool sleep);
/* Sends len command bytes (D/C low) in one bus hold. */
void ssd1320_send_command(KeloHalSpiBusHandle* handle, uint8_t* command, size_t len);
/* Walks a table of {n - 1, n command bytes} records, 0xFE + delay in ms, 0xFF ending it. */
void ssd1320_send_init_sequence(const uint8_t* init_table, size_t table_len);

#ifdef __cplusplus
}
#endif
