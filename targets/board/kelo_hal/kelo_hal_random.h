/*
 * The hardware random-number generator. One user at a time (a mutex); the generator is off except
 * inside one read or fill.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Late stage: clock, mutex, and the C library's pseudo-random seed. */
void kelo_hal_random_init(void);

uint32_t kelo_hal_random_get(void);

/* The check fails for a NULL buffer or a length of 0. */
void kelo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
