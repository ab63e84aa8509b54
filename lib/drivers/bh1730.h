/*
 * Ambient-light sensor BH1730 on I2C (8-bit address 0x52). Each operation takes and gives back the
 * bus itself; transfers use a 50 ms time-out. A failed transfer returns false and leaves the output
 * untouched. NULL handles and outputs are broken contracts.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BH1730_ADDRESS 0x52U

#define BH1730_COMMAND 0x80U
#define BH1730_REG_CONTROL 0x00U
#define BH1730_REG_TIMING 0x01U
#define BH1730_REG_GAIN 0x07U
#define BH1730_REG_DATA0 0x14U
#define BH1730_REG_DATA1 0x16U

/* Power and ADC on (continuous), integration time 102.5696 ms, gain x1. */
bool bh1730_init(KeloHalI2cBusHandle* handle);
bool bh1730_read_raw_data0(KeloHalI2cBusHandle* handle, uint16_t* value);
bool bh1730_read_raw_data1(KeloHalI2cBusHandle* handle, uint16_t* value);
/* The 16-bit little-endian value at register reg. */
bool bh1730_read_raw_data(KeloHalI2cBusHandle* handle, uint16_t* value, uint8_t reg);
/* Illuminance from both channels; never below 0. */
bool bh1730_read_lux(KeloHalI2cBusHandle* handle, float* value);

#ifdef __cplusplus
}
#endif
