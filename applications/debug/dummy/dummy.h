/*
 * Dummy (debug application "Dummy"): a message on both displays; a short Start plays the test sound,
 * a short Back ends it when no message was given.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument: the message (none: "Hello There"). */
int32_t dummy_app(void* arg);

#ifdef __cplusplus
}
#endif
