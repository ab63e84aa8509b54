/*
 * The ambient-light sensor as the light-sensor service and the light_sensor command see it.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalLightSensorLightWavelength600nm = 0, /* visible and infrared (channel 0) */
    KeloHalLightSensorLightWavelength840nm = 1, /* infrared (channel 1) */
} KeloHalLightSensorLightWavelength;

bool kelo_hal_light_sensor_init(KeloHalI2cBusHandle* handle);
/* The raw count of one channel; false for other wavelength values or a failed transfer. */
bool kelo_hal_light_sensor_read_raw(KeloHalI2cBusHandle* handle, KeloHalLightSensorLightWavelength wavelength,
                                    uint16_t* value);
bool kelo_hal_light_sensor_read_lux(KeloHalI2cBusHandle* handle, float* value);

#ifdef __cplusplus
}
#endif
