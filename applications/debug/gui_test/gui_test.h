/*
 * GUI test (debug application "Gui Test"): a variable item list with every kind of row on the front,
 * each change logged. A short Back outside an edit ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t gui_test_app(void* arg);

#ifdef __cplusplus
}
#endif
