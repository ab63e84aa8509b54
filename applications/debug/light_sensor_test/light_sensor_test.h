/*
 * Light sensor test (debug application "LightSensorTest"): the sensor's raw channels, the instant
 * and mean lux and the light level on the back. A short Back ends it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument is not used. */
int32_t light_sensor_test_app(void* arg);

#ifdef __cplusplus
}
#endif
