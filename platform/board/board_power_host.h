/*
 * The battery and the USB supply of the board, as the charger measures them. The virtual device's
 * control interface and the tests set them; the charger model (board_bq25798_host.h) reads them.
 *
 * The battery also decides whether the chip's backup domain (RTC, backup registers and SRAM) lives
 * through the time the device is off: it does while a battery is present at or above 3000 mV.
 * Any host thread may call these.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kind of source on USB, as the charger's input detection reports it. */
typedef enum {
    BoardUsbPortSdp = 1,         /* standard downstream port (a computer) */
    BoardUsbPortCdp = 2,         /* charging downstream port */
    BoardUsbPortDcp = 3,         /* dedicated charger */
    BoardUsbPortHvdcp = 4,       /* high-voltage charger */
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

/* Defaults: battery present, 3900 mV, 300 mA; thermistor 50 %; USB present (a computer), 5000 mV,
 * 500 mA; die 35 degrees. */
void board_power_host_set_battery(bool present, uint32_t voltage_mv, int32_t current_ma);
void board_power_host_set_usb(bool present, uint32_t voltage_mv, uint32_t current_ma, BoardUsbPortType type);
void board_power_host_set_temperatures(float thermistor_pct, float die_celsius);
BoardPowerState board_power_host_get(void);

/* Back to the defaults. */
void board_power_host_reset(void);

#ifdef __cplusplus
}
#endif
