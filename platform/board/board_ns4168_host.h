/*
 * The NS4168 amplifier: control pin PH3, audio from SAI1 block A on PA8 (SCK), PA9 (FS), PA10 (SD).
 * Only sim/ and tests/ include this header.
 *
 * Control pin: rising edges are counted from the last low phase of at least 100 us (a shorter low is
 * a pulse); the amplifier is on while the pin is high and has been for 1 ms since its last rising
 * edge, its high-pass selection being the count. A low pin is off.
 * Audio: each frame SAI1 block A plays while the amplifier is on and the three audio pins are the
 * SAI's (alternate function 13) is played: the model keeps its slot 0 (the slot after FS falls).
 * It keeps the most recent BOARD_NS4168_MAX_SAMPLES samples.
 * Hand clocking: while SCK is a plain output, each rising SCK edge is a hand-clocked bit; the model
 * records the FS level at each, and whether SD rose, since the last power-up began.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_NS4168_MAX_SAMPLES (1u << 22) /* about 94 s at 44.6 kHz */

/* Puts the amplifier on the board, off, with nothing played. */
void board_ns4168_host_attach(void);
void board_ns4168_host_detach(void);

bool board_ns4168_host_is_on(void);

/* A text file of the sounds among the kept samples (a sound begins with a sample other than 0 after
 * 20 ms or more of silence): a comment line, then "SECONDS SAMPLE" per sound, the simulated time it
 * began and its first sample's place among the kept ones (as in the saved WAV). False when it cannot
 * be written. */
bool board_ns4168_host_save_starts(const char* path);
/* Rising edges of the current (or last) power-up. */
uint32_t board_ns4168_host_power_up_edges(void);

/* Played samples, oldest first: copies up to max, returns the count there are. */
size_t board_ns4168_host_samples(int16_t* samples, size_t max);
void board_ns4168_host_clear_samples(void);

/* FS level (0 or 1) at each hand-clocked bit: copies up to max, returns the count there are. */
size_t board_ns4168_host_manual_bits(uint8_t* fs_levels, size_t max);
bool board_ns4168_host_manual_sd_rose(void);

/* The played samples as a mono 16-bit WAV file at the SAI's frame rate; false when the file cannot
 * be written. */
bool board_ns4168_host_save_wav(const char* path);

#ifdef __cplusplus
}
#endif
