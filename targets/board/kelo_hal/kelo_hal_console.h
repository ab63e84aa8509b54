/*
 * Raw console output: polled bytes straight into the console port's transmitter.
 *
 * Usable in any context (thread, interrupt, interrupts off, before the scheduler, inside the crash
 * routine): it takes no lock and does not ask who owns the port. Lines written here may interleave
 * with log output; that is the price of always getting through.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes every byte of data, waiting for room in the transmitter as needed; no time-out. */
void kelo_hal_console_write_raw(const char* data, size_t size);

#ifdef __cplusplus
}
#endif
