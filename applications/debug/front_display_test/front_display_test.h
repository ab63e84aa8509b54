/*
 * Front display test (debug application "FrontDisplayTest"): patterns in seven colours on the LED
 * matrix, their names on the back. Short Up / Down change the colour, Ok / Start the pattern, Back
 * ends it; a long Start switches the matrix's supply off (it stays dark until the line rises again).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t front_display_test_app(void* arg);

#ifdef __cplusplus
}
#endif
