/*
 * The ambient-light sensor (BH1730, 7-bit I2C address 0x29) on I2C1.
 *
 * Model: the register file the driver uses (CONTROL, TIMING, GAIN, ID, DATA0, DATA1) behind the
 * command byte (bit 7 set, register address in bits 4..0, auto-increment). While POWER and ADC_EN
 * are on, DATA0 and DATA1 hold the raw counts that the sensor's lux formulas turn back into the set
 * light level, for the programmed integration time and gain and the set infrared ratio
 * (DATA1 / DATA0); counts are rounded and each channel saturates at 65535 on its own. Powered down,
 * the data reads 0. A command byte without bit 7 is not acknowledged. The special commands (interrupt
 * and software reset) are acknowledged and ignored.
 * Any host thread may call these.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_BH1730_ADDRESS 0x29u

/* Puts the sensor on the bus (at power-on values). */
void board_bh1730_host_attach(void);

/* The light level in lux (default 100) and the infrared ratio DATA1 / DATA0 (default 0.1). A ratio
 * of 2.13 or more is light the formulas read as 0 lux. */
void board_bh1730_host_set_lux(float lux);
float board_bh1730_host_get_lux(void);
void board_bh1730_host_set_ir_ratio(float ratio);

/* Fixes the raw counts of both channels (whatever the light level), until the next set_lux or
 * set_ir_ratio. */
void board_bh1730_host_set_counts(uint16_t data0, uint16_t data1);

/* A register as the sensor holds it now. */
uint8_t board_bh1730_host_get_register(uint8_t address);

#ifdef __cplusplus
}
#endif
