/*
 * Random number generator. See chip.h for the access contract.
 *
 * Model: with RNGEN a word is ready at every read of the data register. An injected seed error holds
 * the seed-error status until its interrupt flag is cleared and twelve words are read and discarded;
 * an injected clock error holds until its interrupt flag is cleared.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR;
    volatile uint32_t SR;
    volatile uint32_t DR;
} ChipRng;

#define CHIP_RNG_CR_RNGEN (1u << 2)
#define CHIP_RNG_CR_CED (1u << 5)
#define CHIP_RNG_SR_DRDY (1u << 0)
#define CHIP_RNG_SR_CECS (1u << 1)
#define CHIP_RNG_SR_SECS (1u << 2)
#define CHIP_RNG_SR_CEIS (1u << 5)
#define CHIP_RNG_SR_SEIS (1u << 6)

extern ChipRng chip_rng;
#define CHIP_RNG (&chip_rng)

#ifdef __cplusplus
}
#endif
