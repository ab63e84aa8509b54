/*
 * The battery and the USB supply of the board, as the charger measures them. The virtual device's
 * control interface and the tests set them; the charger model (board_bq25798_host.h) reads them and
 * tells the battery how much current flows.
 *
 * The battery is either a cell model or fixed readings:
 * - Cell model (board_power_host_set_battery_charge): a charge in percent of its capacity. While the
 *   charger charges, the current is the charge current limit, within what the input current limit
 *   leaves after the system load; on USB without charging it is 0; on the battery alone the system
 *   load flows out. The charge follows that current over simulated time (0 to 100 %). The voltage
 *   comes from the cell's discharge curve at that charge and current: the open-circuit curve
 *   3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755, 3801, 3845, 3884, 3924, 3974,
 *   4020, 4056, 4076, 4094, 4173 mV at 0, 5, .. 100 %, mapped linearly onto 2643..3893 mV at
 *   -3000 mA and onto 3433..4213 mV at +3000 mA, with the end points moving linearly with the current.
 * - Fixed readings (board_power_host_set_battery): the voltage and current stay as set.
 * The thermistor reading comes from a temperature (10 kOhm NTC, B 3380, in a divider of 5.23 kOhm
 * to the regulator and 31.6 kOhm in parallel), or is set directly in percent.
 *
 * The USB supply: present or not, its voltage (5 V, or what a Power Delivery contract set), the kind
 * of port, and the current it delivers (fixed, or, with the cell model, the system load plus the
 * charge current).
 *
 * The battery also decides whether the chip's backup domain (RTC, backup registers and SRAM) lives
 * through the time the device is off: it does while a battery is present at or above 3000 mV.
 * Any host thread may call these; the virtual device's models call them on the simulated CPU.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of source on USB, as the charger's input detection reports it. */
typedef enum {
    BoardUsbPortSdp = 1,   /* standard downstream port (a computer) */
    BoardUsbPortCdp = 2,   /* charging downstream port */
    BoardUsbPortDcp = 3,   /* dedicated charger */
    BoardUsbPortHvdcp = 4, /* high-voltage charger */
    BoardUsbPortUnknown = 5,
    BoardUsbPortNonStandard = 6,
} BoardUsbPortType;

typedef struct {
    bool battery_present;
    uint32_t battery_mv;
    int32_t battery_ma;   /* positive while charging */
    float thermistor_pct; /* battery thermistor voltage in % of the regulator voltage */
    bool usb_present;
    uint32_t usb_mv;
    uint32_t usb_ma;
    BoardUsbPortType usb_type;
    float die_celsius; /* charger die temperature */
} BoardPowerState;

/* Defaults: fixed readings, battery present, 3900 mV, 300 mA; thermistor 50 %; USB present (a
 * computer), 5000 mV, 500 mA; die 35 degrees; cell capacity 2000 mAh, system load 300 mA. */
void board_power_host_set_battery(bool present, uint32_t voltage_mv, int32_t current_ma);
void board_power_host_set_usb(bool present, uint32_t voltage_mv, uint32_t current_ma, BoardUsbPortType type);
void board_power_host_set_temperatures(float thermistor_pct, float die_celsius);
BoardPowerState board_power_host_get(void);

/* The cell model, present, at this charge (0 to 100 %). */
void board_power_host_set_battery_charge(float percent);
/* The charge of the cell model now (0 for fixed readings or no battery). */
float board_power_host_get_battery_charge(void);
void board_power_host_set_battery_capacity(uint32_t capacity_mah);
void board_power_host_set_system_load(uint32_t load_ma);
/* The thermistor reading of a battery at this temperature. */
void board_power_host_set_battery_celsius(float celsius);
float board_power_host_get_battery_celsius(void);
/* The supply as a Type-C source sets it; its current then follows the load and the charging. */
void board_power_host_set_usb_supply(bool present, uint32_t voltage_mv, BoardUsbPortType type);

/* Back to the defaults. */
void board_power_host_reset(void);

/* For the charger model, on the simulated CPU under the chip lock: brings the cell up to the present
 * time with the current that flowed so far, sets the current that flows from now on, and returns
 * the readings. charging: the charger is charging (its current and input limits in mA). */
BoardPowerState board_power_charger_flow(bool charging, uint32_t charge_limit_ma, uint32_t input_limit_ma);
/* Whether the cell model is full (charging ends). */
bool board_power_battery_full(void);
/* Called after every change set from outside (the charger raises its flags and interrupt at once). */
void board_power_set_change_hook(void (*hook)(void));

#ifdef __cplusplus
}
#endif
