#include "kelo_hal_light_sensor.h"

#include "bh1730.h"

bool kelo_hal_light_sensor_init(KeloHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool kelo_hal_light_sensor_read_raw(KeloHalI2cBusHandle* handle, KeloHalLightSensorLightWavelength wavelength,
                                    uint16_t* value) {
    switch(wavelength) {
    case KeloHalLightSensorLightWavelength600nm:
        return bh1730_read_raw_data0(handle, value);
    case KeloHalLightSensorLightWavelength840nm:
        return bh1730_read_raw_data1(handle, value);
    default:
        return false;
    }
}

bool kelo_hal_light_sensor_read_lux(KeloHalI2cBusHandle* handle, float* value) {
    return bh1730_read_lux(handle, value);
}
