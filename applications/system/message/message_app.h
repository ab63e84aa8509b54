/*
 * The message application ("Message", appid "message"): its argument text (or "Hello There") on the
 * front display until a short Back. The desktop starts it with the loader's error text when an
 * application fails to start.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t message_app(void* arg);

#ifdef __cplusplus
}
#endif
