/*
 * Battery charger BQ25798 on I2C (8-bit address 0xD6): register operations for the power service,
 * which holds the bus (kelo_hal_i2c_acquire) around a whole sequence. The driver takes no lock and
 * never acquires the bus; every transfer uses a 50 ms time-out. 16-bit registers are sent high byte
 * first. Out-of-range limits, a power mode above 3 and NULL handles or outputs are broken contracts.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_ADDRESS 0xD6U

#define BQ25798_REG_CHARGE_VOLTAGE_LIMIT 0x01U
#define BQ25798_REG_CHARGE_CURRENT_LIMIT 0x03U
#define BQ25798_REG_INPUT_CURRENT_LIMIT 0x06U
#define BQ25798_REG_TERMINATION_CONTROL 0x09U
#define BQ25798_REG_CHARGER_CONTROL_0 0x0FU
#define BQ25798_REG_CHARGER_CONTROL_1 0x10U
#define BQ25798_REG_CHARGER_CONTROL_2 0x11U
#define BQ25798_REG_CHARGER_CONTROL_3 0x12U
#define BQ25798_REG_CHARGER_CONTROL_5 0x14U
#define BQ25798_REG_NTC_CONTROL_0 0x17U
#define BQ25798_REG_NTC_CONTROL_1 0x18U
#define BQ25798_REG_CHARGER_STATUS_0 0x1BU
#define BQ25798_REG_FAULT_STATUS_0 0x20U
#define BQ25798_REG_CHARGER_FLAG_0 0x22U
#define BQ25798_REG_CHARGER_MASK_0 0x28U
#define BQ25798_REG_CHARGER_MASK_1 0x29U
#define BQ25798_REG_CHARGER_MASK_2 0x2AU
#define BQ25798_REG_CHARGER_MASK_3 0x2BU
#define BQ25798_REG_ADC_CONTROL 0x2EU
#define BQ25798_REG_IBUS_ADC 0x31U
#define BQ25798_REG_VBAT_ADC 0x3BU
#define BQ25798_REG_PART_INFORMATION 0x48U

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

/* Charger status 0 to 4, bit 0 of status 0 first. */
typedef struct {
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t reserved_4 : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;

    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4; /* Bq25798ChargerStatusVbusStat */
    uint8_t chg_stat : 3;  /* Bq25798ChargerStatusChargeStat */

    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t reserved_19 : 3;
    uint8_t ico_stat : 2; /* Bq25798ChargerStatusIco */

    uint8_t reserved_24 : 1;
    uint8_t prechg_timer_stat : 1;
    uint8_t trichg_timer_stat : 1;
    uint8_t chg_timer_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;

    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbat_otg_low_stat : 1;
    uint8_t reserved_37 : 3;
} Bq25798ChargerStatus;

/* Fault status 0 and 1. */
typedef struct {
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;

    uint8_t reserved_8 : 2;
    uint8_t therm_shut : 1;
    uint8_t reserved_11 : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;

/* Interrupt flags: flag registers 0 to 3 as one word, flag 0 in the low byte. */
typedef enum {
    Bq25798ChargerFlagVbusPresent = 1UL << 0,
    Bq25798ChargerFlagAC1Present = 1UL << 1,
    Bq25798ChargerFlagAC2Present = 1UL << 2,
    Bq25798ChargerFlagPowerGood = 1UL << 3,
    Bq25798ChargerFlagPoorSrc = 1UL << 4,
    Bq25798ChargerFlagWd = 1UL << 5,
    Bq25798ChargerFlagVindpmVotg = 1UL << 6,
    Bq25798ChargerFlagIindpmIotg = 1UL << 7,
    Bq25798ChargerFlagBC12Done = 1UL << 8,
    Bq25798ChargerFlagVbatPresent = 1UL << 9,
    Bq25798ChargerFlagThermReg = 1UL << 10,
    Bq25798ChargerFlagVbusStatus = 1UL << 12,
    Bq25798ChargerFlagICOStatus = 1UL << 14,
    Bq25798ChargerFlagChargeStatus = 1UL << 15,
    Bq25798ChargerFlagTopOffTmr = 1UL << 16,
    Bq25798ChargerFlagPreChgTmr = 1UL << 17,
    Bq25798ChargerFlagTrickleChgTmr = 1UL << 18,
    Bq25798ChargerFlagFastChgTmr = 1UL << 19,
    Bq25798ChargerFlagVsysMinReg = 1UL << 20,
    Bq25798ChargerFlagAdcDone = 1UL << 21,
    Bq25798ChargerFlagDpDmDone = 1UL << 22,
    Bq25798ChargerFlagTsHot = 1UL << 24,
    Bq25798ChargerFlagTsWarm = 1UL << 25,
    Bq25798ChargerFlagTsCool = 1UL << 26,
    Bq25798ChargerFlagTsCold = 1UL << 27,
    Bq25798ChargerFlagVbatOtgLow = 1UL << 28,
} Bq25798ChargerFlag;

typedef struct {
    uint16_t bat_v;     /* mV */
    int16_t bat_i;      /* mA, positive while charging */
    uint16_t usb_v;     /* mV */
    uint16_t usb_i;     /* mA */
    uint16_t sys_v;     /* mV */
    float temp_bat_pct; /* thermistor voltage in % of the regulator voltage */
    float temp_charger; /* die temperature, degrees Celsius */
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   /* ship mode */
    Bq25798PowerReset = 3, /* system power reset */
} Bq25798PowerSwitch;

bool bq25798_read_mem(KeloHalI2cBusHandle* handle, uint8_t mem_addr, uint8_t* data, size_t len);
bool bq25798_read_reg_8(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint8_t* data);
bool bq25798_write_reg_8(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint8_t data);
bool bq25798_write_reg_16(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint16_t data);

/* The chip answers and identifies as this part. */
bool bq25798_init(KeloHalI2cBusHandle* handle);
/* Every register back to its power-on value. */
bool bq25798_reset(KeloHalI2cBusHandle* handle);
/* Watchdog off, interrupts on VBUS presence only, ADC on, power path idle, ship FET present,
 * temperature thresholds, 500 mA input limit. True only if every step went through; a failed step is
 * logged with its register and the others are still applied. */
bool bq25798_set_cfg(KeloHalI2cBusHandle* handle);
bool bq25798_adc_enable(KeloHalI2cBusHandle* handle, bool enabled);

bool bq25798_get_charger_status(KeloHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(KeloHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
/* Reading clears the flags; flags is 0 when the read fails. */
bool bq25798_get_charger_irq_flags(KeloHalI2cBusHandle* handle, uint32_t* flags);
/* Two reads; when the second fails the first three fields are already updated. */
bool bq25798_get_adc_values(KeloHalI2cBusHandle* handle, Bq25798AdcValues* values);

/* Limits: input up to 3300 mA, charge current up to 5000 mA, charge voltage up to 4200 mV. */
bool bq25798_set_input_current_limit(KeloHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_current_limit(KeloHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_voltage_limit(KeloHalI2cBusHandle* handle, uint32_t value_mv);

bool bq25798_charge_enable(KeloHalI2cBusHandle* handle, bool enabled);
/* A failed read counts as not enabled. */
bool bq25798_is_charge_enabled(KeloHalI2cBusHandle* handle);

/* Switches the power path at once (no 10 s delay). False, with nothing written, when the register
 * cannot be read; false when the write fails. */
bool bq25798_power_switch(KeloHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
