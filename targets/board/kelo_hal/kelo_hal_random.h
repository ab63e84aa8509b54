/*
 * The hardware random-number generator. One user at a time (a mutex); the generator is off except
 * inside one read or fill.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Late stage: clock, mutex, and the C library's pseudo-random seed. */
void kelo_hal_random_init(void);

uint32_t kelo_hal_random_get(void);

/* The check fails for a NULL buffer or a length of 0. */
void kelo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

/* The same, for users that must not go on without random bytes (TLS): false when the generator keeps
 * failing (a seed error that comes back after its recovery three times, or no word in 1000 status
 * reads); the buffer's content is then undefined. */
bool kelo_hal_random_try_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
