/*
 * Declares the two entry points with C linkage, so C++ code can refer to them.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t fixture_alpha_srv(void* context);
int32_t fixture_alpha_app(void* context);

#ifdef __cplusplus
}
#endif
