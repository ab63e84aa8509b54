/*
 * Input test (debug application "Input Test"): counts the keys and the encoder and shows the mode
 * switch's last key on the back; the desktop stays pinned meanwhile. A long Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t input_test_app(void* arg);

#ifdef __cplusplus
}
#endif
