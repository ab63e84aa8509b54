/*
 * Back display test (debug application "BackDisplayTest"): test patterns in the 16 greys of the OLED,
 * the grey and the pattern named on the front. Short Up / Down change the grey, Ok / Start the pattern,
 * Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t back_display_test_app(void* arg);

#ifdef __cplusplus
}
#endif
