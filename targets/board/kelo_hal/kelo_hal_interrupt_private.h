/*
 * Inside the hardware layer: direct control of interrupt lines, and the vector table set-up.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the line's chip priority (0..15, encoded with the current grouping) and enables it. */
void kelo_hal_nvic_enable(uint32_t line, uint32_t priority);

/* The start-up code's vector table: binds every handler of the layer to its line. */
void kelo_hal_vectors_install(void);

#ifdef __cplusplus
}
#endif
