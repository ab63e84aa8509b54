/* The power test's read-out: the texts of both displays and the charger flags from one PowerInfo. */
#pragma once

#include <stddef.h>

#include "power.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_TEST_READOUT_FLAGS 4

typedef struct {
    char front[96];
    char back[160];
    char flags[POWER_TEST_READOUT_FLAGS + 1]; /* one letter per set flag: "r", "p", "t", "c" in order */
} PowerTestReadout;

void power_test_readout_build(const PowerInfo* info, PowerTestReadout* out);

#ifdef __cplusplus
}
#endif
