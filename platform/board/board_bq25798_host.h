/*
 * The battery charger (BQ25798, 7-bit I2C address 0x6B) on I2C1.
 *
 * Model: a register file with the chip's power-on values for the registers the driver uses; the
 * first byte of a write sets the register pointer, further bytes go to consecutive registers (16-bit
 * registers are high byte first). Status, fault and ADC registers follow the battery and USB supply
 * model (board_power_host.h) at the start of every transaction and at once when the supply or the
 * battery changes; the charge status follows the charge enable, the supply and the battery (charge
 * done at the charge voltage limit or a full cell), and while charging the battery takes the charge
 * current limit within the input current limit. A change of VBUS presence, power good, VBUS type,
 * battery presence or charge status raises its interrupt flag; flags clear when read. A flag raised
 * with its mask bit clear pulses the interrupt pin (PC6, active low, pulled up) low. ADC results
 * follow the supply while ADC_EN is on. REG_RST returns every register to its power-on value;
 * WD_RST and REG_RST read back 0.
 * Power path: writing SDRV_CTRL Shutdown (1) or Ship (2) powers the device off (the process ends
 * with BoardHostExitPowerOff); System reset (3) restarts the chip through a system reset.
 * Leaves out: the watchdog expiry, the 10 s delay without SDRV_DLY, thermistor zones, input current
 * optimisation and OTG.
 * Any host thread may call these.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOARD_BQ25798_ADDRESS 0x6Bu

enum {
    BoardHostExitPowerOff = 14, /* the charger switched the device's power path off */
};

/* Puts the charger on the bus (at power-on values). */
void board_bq25798_host_attach(void);

/* A register as the charger holds it now, and a register forced from outside (for fault and
 * identification scenarios; read-only registers included). */
uint8_t board_bq25798_host_get_register(uint8_t address);
void board_bq25798_host_set_register(uint8_t address, uint8_t value);

/* Holds the charge status field (CHG_STAT, 0 not charging .. 7 charge done) at this value whatever
 * the supply and the cell, for the states the cell model does not reach (trickle, taper, top-off);
 * its change raises the flag as the chip's own would. Any other value lets the model compute it again. */
void board_bq25798_host_force_charge_status(int status);

#ifdef __cplusplus
}
#endif
