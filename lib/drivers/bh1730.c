/*
 * Powers up the sensor by writing its settings, then reads its two channel counts and turns them
 * into lux. bh1730_init has to succeed first, because the lux formula assumes the gain and
 * integration time it sets. Each operation runs its transfers between an acquire and a release of
 * the bus, and releases it on failure as well.
 */
#include "bh1730.h"

#include "kelo_check.h"

#define BH1730_TIMEOUT_MS 50U
#define BH1730_CONTROL_VALUE 0x03U /* POWER and ADC_EN */
#define BH1730_TIMING_VALUE 0xDAU  /* (256 - 218) x 964 x 2.8 us = 102.5696 ms */
#define BH1730_GAIN_VALUE 0x00U    /* x1 */
#define BH1730_ITIME_MS 102.5696f

bool bh1730_init(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    static const uint8_t settings[][2] = {
        {BH1730_COMMAND | BH1730_REG_CONTROL, BH1730_CONTROL_VALUE},
        {BH1730_COMMAND | BH1730_REG_TIMING, BH1730_TIMING_VALUE},
        {BH1730_COMMAND | BH1730_REG_GAIN, BH1730_GAIN_VALUE},
    };
    kelo_hal_i2c_acquire(handle);
    for(size_t i = 0; i < sizeof(settings) / sizeof(settings[0]); i++) {
        /* Stops at the first failed write. Settings sent before it are not undone, and another
           call starts again from the first one. */
        if(!kelo_hal_i2c_tx(handle, BH1730_ADDRESS, settings[i], sizeof(settings[i]), BH1730_TIMEOUT_MS)) {
            kelo_hal_i2c_release(handle);
            return false;
        }
    }
    kelo_hal_i2c_release(handle);
    return true;
}

bool bh1730_read_raw_data(KeloHalI2cBusHandle* handle, uint16_t* value, uint8_t reg) {
    kelo_check(handle);
    kelo_check(value);
    uint8_t data[2];
    kelo_hal_i2c_acquire(handle);
    bool ok =
        kelo_hal_i2c_read_mem(handle, BH1730_ADDRESS, BH1730_COMMAND | reg, data, sizeof(data), BH1730_TIMEOUT_MS);
    kelo_hal_i2c_release(handle);
    if(ok) {
        *value = (uint16_t)(data[0] | (data[1] << 8));
    }
    return ok;
}

bool bh1730_read_raw_data0(KeloHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_raw_data(handle, value, BH1730_REG_DATA0);
}

bool bh1730_read_raw_data1(KeloHalI2cBusHandle* handle, uint16_t* value) {
    return bh1730_read_raw_data(handle, value, BH1730_REG_DATA1);
}

/* The two channels' counts at the settings of bh1730_init, as lux. */
static float bh1730_lux_from_counts(uint16_t data0, uint16_t data1) {
    /* A zero first channel would make the ratio below a division by zero. */
    if(data0 == 0) {
        return 0.0f;
    }
    float d0 = (float)data0;
    float d1 = (float)data1;
    float r = d1 / d0;
    float lux;
    /* The ratio of the channels picks the coefficients. For counts 1000 and 200 it is 0.2, so lux
       is 1290 - 546.6 = 743.4, scaled to about 743.6. */
    if(r < 0.26f) {
        lux = 1.29f * d0 - 2.733f * d1;
    } else if(r < 0.55f) {
        lux = 0.795f * d0 - 0.859f * d1;
    } else if(r < 1.09f) {
        lux = 0.51f * d0 - 0.345f * d1;
    } else if(r < 2.13f) {
        lux = 0.276f * d0 - 0.13f * d1;
    } else {
        /* Ratios from 2.13 up have no formula and give 0. */
        lux = 0.0f;
    }
    lux = lux * 102.6f / BH1730_ITIME_MS;
    /* Near the top of the last band the formula dips below zero: no light is not negative light. */
    return lux < 0.0f ? 0.0f : lux;
}

bool bh1730_read_lux(KeloHalI2cBusHandle* handle, float* value) {
    kelo_check(handle);
    kelo_check(value);
    uint8_t data[4];
    kelo_hal_i2c_acquire(handle);
    /* One four-byte read starting at DATA0 also covers DATA1, two addresses higher, so both counts
       come from the same transfer. */
    bool ok = kelo_hal_i2c_read_mem(handle, BH1730_ADDRESS, BH1730_COMMAND | BH1730_REG_DATA0, data, sizeof(data),
                                    BH1730_TIMEOUT_MS);
    kelo_hal_i2c_release(handle);
    if(!ok) {
        return false;
    }
    *value = bh1730_lux_from_counts((uint16_t)(data[0] | (data[1] << 8)), (uint16_t)(data[2] | (data[3] << 8)));
    return true;
}
