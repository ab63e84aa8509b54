/*
 * heatshrink configuration of the firmware: only the decoder is built. Window and lookahead sizes come
 * from each archive's header, so the decoder is allocated per stream (heatshrink_decoder_alloc) from the
 * firmware heap instead of being sized at compile time.
 */
#pragma once

#include <stdlib.h>

#define HEATSHRINK_DYNAMIC_ALLOC 1
#define HEATSHRINK_MALLOC(SZ) malloc(SZ)
#define HEATSHRINK_FREE(P, SZ) free(P)

#define HEATSHRINK_DEBUGGING_LOGS 0

/* Used by the encoder only (host-side tools and tests): a faster search at the cost of memory. */
#define HEATSHRINK_USE_INDEX 1
