/* A canvas application that never comes: it runs under the canvas's row but never creates the record
 * "CANVAS", and ends on the loader's Exit. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t canvas_idle_fixture_app(void* args);

#ifdef __cplusplus
}
#endif
