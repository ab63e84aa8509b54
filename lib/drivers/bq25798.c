/*
 * Drives the charger through register reads and writes that share one device address and time-out.
 * Setters either write a whole register or read it first and change only their own bits, and
 * measurements are decoded from byte pairs. bq25798_init only identifies the chip; bq25798_set_cfg
 * applies the working configuration and rewrites registers that other setters also change, so it
 * belongs before them. No function here acquires or releases the bus, which leaves that to the
 * caller.
 */
#include "bq25798.h"

#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"

#define TAG "bq25798"
#define BQ25798_TIMEOUT_MS 50U

#define BQ25798_REG_RST 0x40U
#define BQ25798_EN_CHG (1U << 5)
#define BQ25798_WATCHDOG 0x07U
#define BQ25798_WD_RST (1U << 3)
#define BQ25798_SDRV_DLY (1U << 0)
#define BQ25798_SDRV_CTRL_SHIFT 1U
#define BQ25798_SDRV_KEEP 0xF8U
#define BQ25798_PFM_FWD_DIS (1U << 4)
#define BQ25798_EN_EXTILIM (1U << 1)
#define BQ25798_EN_IBAT (1U << 5)
#define BQ25798_SFET_PRESENT (1U << 7)
#define BQ25798_ADC_EN 0x80U
#define BQ25798_PART_NUMBER 3U

/* Status and fault bytes are read straight into these structs, so padding or an extra field would
   shift the registers against the fields. */
_Static_assert(sizeof(Bq25798ChargerStatus) == 5, "five status bytes");
_Static_assert(sizeof(Bq25798ChargerFault) == 2, "two fault bytes");

bool bq25798_read_mem(KeloHalI2cBusHandle* handle, uint8_t mem_addr, uint8_t* data, size_t len) {
    return kelo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, mem_addr, data, len, BQ25798_TIMEOUT_MS);
}

bool bq25798_read_reg_8(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint8_t* data) {
    return kelo_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg_addr, data, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_8(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint8_t data) {
    return kelo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg_addr, data, BQ25798_TIMEOUT_MS);
}

bool bq25798_write_reg_16(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint16_t data) {
    return kelo_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg_addr, data, BQ25798_TIMEOUT_MS);
}

bool bq25798_init(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    uint8_t info = 0;
    bool ok = bq25798_read_reg_8(handle, BQ25798_REG_PART_INFORMATION, &info);
    /* Bits 3 to 5 hold the part number and bits 0 to 2 the revision: 0x19 gives 3 and 1. */
    unsigned pn = (info >> 3) & 0x07U;
    unsigned rev = info & 0x07U;
    kelo_log_print_format(KeloLogLevelInfo, TAG, "ret: %u pn: %u rev: %u", (unsigned)ok, pn, rev);
    return ok && pn == BQ25798_PART_NUMBER;
}

bool bq25798_reset(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    return bq25798_write_reg_8(handle, BQ25798_REG_TERMINATION_CONTROL, BQ25798_REG_RST);
}

/* Read, change, write one register; false when either transfer fails. */
static bool bq25798_update_reg_8(KeloHalI2cBusHandle* handle, uint8_t reg_addr, uint8_t clear, uint8_t set) {
    uint8_t value;
    if(!bq25798_read_reg_8(handle, reg_addr, &value)) {
        return false;
    }
    /* set is applied after clear, so a bit in both ends up 1, and bits in neither keep their
       value. With clear 0x07 and set 0x08, 0x15 becomes 0x18. */
    return bq25798_write_reg_8(handle, reg_addr, (uint8_t)((value & ~clear) | set));
}

/* One configuration step: a failure is reported and remembered, and the next steps still run. */
static bool bq25798_cfg_step(bool ok, uint8_t reg_addr, const char* what) {
    if(!ok) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Config of register 0x%02X (%s) failed", reg_addr, what);
    }
    return ok;
}

bool bq25798_set_cfg(KeloHalI2cBusHandle* handle) {
    kelo_assert(handle);
    bool ok = true;
    /* &= does not short-circuit, so each step runs and ok ends up false if one of them failed. The
       transfer itself happens while the arguments of bq25798_cfg_step are evaluated. */
    ok &=
        bq25798_cfg_step(bq25798_update_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_1, BQ25798_WATCHDOG, BQ25798_WD_RST),
                         BQ25798_REG_CHARGER_CONTROL_1, "watchdog");
    static const uint8_t masks[4][2] = {
        {BQ25798_REG_CHARGER_MASK_0, 0xFE},
        {BQ25798_REG_CHARGER_MASK_1, 0xFF},
        {BQ25798_REG_CHARGER_MASK_2, 0xFF},
        {BQ25798_REG_CHARGER_MASK_3, 0xFF},
    };
    /* The table sets every mask bit except bit 0 of the first register. */
    for(size_t i = 0; i < 4; i++) {
        ok &= bq25798_cfg_step(bq25798_write_reg_8(handle, masks[i][0], masks[i][1]), masks[i][0], "interrupt mask");
    }
    ok &= bq25798_cfg_step(bq25798_write_reg_8(handle, BQ25798_REG_ADC_CONTROL, BQ25798_ADC_EN),
                           BQ25798_REG_ADC_CONTROL, "ADC");
    /* Writes the whole register, which also clears the mode set by bq25798_power_switch; a mode
       chosen earlier has to be set again afterwards. */
    ok &= bq25798_cfg_step(bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, 0x00),
                           BQ25798_REG_CHARGER_CONTROL_2, "power path and input detection");
    ok &= bq25798_cfg_step(bq25798_update_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_3, 0, BQ25798_PFM_FWD_DIS),
                           BQ25798_REG_CHARGER_CONTROL_3, "PFM");
    ok &= bq25798_cfg_step(bq25798_update_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_5, BQ25798_EN_EXTILIM,
                                                BQ25798_EN_IBAT | BQ25798_SFET_PRESENT),
                           BQ25798_REG_CHARGER_CONTROL_5, "ship FET and current sensing");
    ok &= bq25798_cfg_step(bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_0, 0x72), BQ25798_REG_NTC_CONTROL_0,
                           "temperature");
    ok &= bq25798_cfg_step(bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_1, 0x34), BQ25798_REG_NTC_CONTROL_1,
                           "temperature");
    ok &= bq25798_cfg_step(bq25798_set_input_current_limit(handle, 500), BQ25798_REG_INPUT_CURRENT_LIMIT,
                           "input current limit");
    return ok;
}

bool bq25798_adc_enable(KeloHalI2cBusHandle* handle, bool enabled) {
    kelo_check(handle);
    return bq25798_write_reg_8(handle, BQ25798_REG_ADC_CONTROL, enabled ? BQ25798_ADC_EN : 0x00);
}

bool bq25798_get_charger_status(KeloHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    kelo_check(handle);
    kelo_check(status);
    return bq25798_read_mem(handle, BQ25798_REG_CHARGER_STATUS_0, (uint8_t*)status, sizeof(*status));
}

bool bq25798_get_charger_fault(KeloHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    kelo_check(handle);
    kelo_check(fault);
    return bq25798_read_mem(handle, BQ25798_REG_FAULT_STATUS_0, (uint8_t*)fault, sizeof(*fault));
}

/* Packs four consecutive flag registers into one word, lowest address in the lowest byte: bit 1 of
   the second register becomes 0x200. */
bool bq25798_get_charger_irq_flags(KeloHalI2cBusHandle* handle, uint32_t* flags) {
    kelo_check(handle);
    kelo_check(flags);
    uint8_t bytes[4] = {0};
    bool ok = bq25798_read_mem(handle, BQ25798_REG_CHARGER_FLAG_0, bytes, sizeof(bytes));
    if(!ok) {
        /* Clears whatever a failed read may have left behind, so the caller gets 0 and not a mix. */
        memset(bytes, 0, sizeof(bytes));
    }
    *flags = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    return ok;
}

/* The high byte comes first: 0x01, 0xF4 is 500. */
static uint16_t bq25798_be16(const uint8_t* bytes) {
    return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

bool bq25798_get_adc_values(KeloHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    kelo_check(handle);
    kelo_check(values);
    uint8_t first[6];
    if(!bq25798_read_mem(handle, BQ25798_REG_IBUS_ADC, first, sizeof(first))) {
        return false;
    }
    /* From here on a false return no longer means untouched output: if the second read fails, the
       first three values are new and the other four keep their old contents. */
    values->usb_i = bq25798_be16(&first[0]);
    /* The battery current is signed: 0xFF38 reads as -200. */
    values->bat_i = (int16_t)bq25798_be16(&first[2]);
    values->usb_v = bq25798_be16(&first[4]);

    uint8_t second[8];
    bool ok = bq25798_read_mem(handle, BQ25798_REG_VBAT_ADC, second, sizeof(second));
    if(ok) {
        values->bat_v = bq25798_be16(&second[0]);
        values->sys_v = bq25798_be16(&second[2]);
        /* One count is about 0.0977 percent, so 512 counts are 50 percent. */
        values->temp_bat_pct = (float)bq25798_be16(&second[4]) * 0.0976563f;
        /* Signed, with 0.5 per count: 0xFFEC is -20 counts, hence -10. */
        values->temp_charger = (float)(int16_t)bq25798_be16(&second[6]) * 0.5f;
    }
    return ok;
}

bool bq25798_set_input_current_limit(KeloHalI2cBusHandle* handle, uint32_t value_ma) {
    kelo_check(handle);
    kelo_check(value_ma <= 3300);
    /* The register counts in 10 mA steps and the division rounds down: 1999 mA is stored as 199. */
    return bq25798_write_reg_16(handle, BQ25798_REG_INPUT_CURRENT_LIMIT, (uint16_t)(value_ma / 10U));
}

bool bq25798_set_charge_current_limit(KeloHalI2cBusHandle* handle, uint32_t value_ma) {
    kelo_check(handle);
    kelo_check(value_ma <= 5000);
    /* The largest accepted value, 5000 mA, gives 500 and fits the 9-bit mask, so the mask cuts
       nothing. */
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_CURRENT_LIMIT, (uint16_t)((value_ma / 10U) & 0x1FFU));
}

bool bq25798_set_charge_voltage_limit(KeloHalI2cBusHandle* handle, uint32_t value_mv) {
    kelo_check(handle);
    kelo_check(value_mv <= 4200);
    /* In 10 mV steps 4200 mV gives 420, well inside the 11-bit mask. */
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_VOLTAGE_LIMIT, (uint16_t)((value_mv / 10U) & 0x7FFU));
}

bool bq25798_charge_enable(KeloHalI2cBusHandle* handle, bool enabled) {
    kelo_check(handle);
    uint8_t value = 0;
    /* Without the current value the register's other bits would be lost, so a failed read ends the
       call before the write. */
    if(!bq25798_read_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_0, &value)) {
        return false;
    }
    value = enabled ? (uint8_t)(value | BQ25798_EN_CHG) : (uint8_t)(value & ~BQ25798_EN_CHG);
    return bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_0, value);
}

bool bq25798_is_charge_enabled(KeloHalI2cBusHandle* handle) {
    kelo_check(handle);
    uint8_t value = 0;
    if(!bq25798_read_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_0, &value)) {
        /* A failed read is reported as charging disabled; the result alone does not tell the two
           apart. */
        value = 0;
    }
    return value & BQ25798_EN_CHG;
}

bool bq25798_power_switch(KeloHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    kelo_check(handle);
    /* The mode fills a two-bit field, so a larger value would spill into the bits above it. */
    kelo_check((unsigned)mode <= 3U);
    /* Without the register's other fields a write would reset them: nothing is written then. */
    uint8_t value = 0;
    if(!bq25798_read_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, &value)) {
        return false;
    }
    /* Clears bits 0 to 2, then sets bit 0 and puts the mode in bits 1 and 2: 0x48 with mode 2
       becomes 0x4D. */
    value = (uint8_t)((value & BQ25798_SDRV_KEEP) | BQ25798_SDRV_DLY | ((unsigned)mode << BQ25798_SDRV_CTRL_SHIFT));
    return bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, value);
}
