/*
 * Battery calibration: the battery voltage over the state of charge, one curve per current bucket,
 * and the state-of-charge estimate and thermistor conversion built on it. Log tag "PowerSoc".
 *
 * File layout (little-endian): signature "tvkbcal" (7 bytes), version 0 (1), tolerance in percent
 * (2, for the log only), current range in mA (2; buckets span -range..+range), percent points (2, at
 * least 4), current points (2, at least 1), then one curve of (percent points + 4) bytes per bucket,
 * bucket 0 first: points 0 and 1 as u16 mV, points 2 .. n-3 as signed 8-bit steps from the previous
 * point, the last two as u16 mV. Point p stands for the integer part of p x 100 / (n - 1) percent.
 * Bytes after the last curve are allowed.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_BAT_CAL_HEADER_SIZE 16U
#define POWER_BAT_CAL_SIGNATURE "tvkbcal"
#define POWER_BAT_CAL_VERSION 0

typedef struct {
    uint16_t tolerance;     /* percent */
    uint16_t current_range; /* mA */
    uint16_t percent_points;
    uint16_t current_points;
    const uint16_t* curves; /* current_points curves of percent_points mV each, bucket 0 first */
} PowerBatCalibration;

/* The built-in calibration: 21 percent points (0, 5, .. 100 %), 21 buckets over -3000..+3000 mA,
 * tolerance 10 %. Bucket 10 (0 mA) is the cell's measured curve; buckets 0 and 20 are known by their
 * end points (2643..3893 mV, 3433..4213 mV). Every other bucket is bucket 10's curve mapped linearly
 * onto end points interpolated between bucket 10's and those of the outer bucket on its side. */
extern const PowerBatCalibration power_crude_cal;

/* A calibration from a file's bytes, or NULL with the reason logged (Error) naming path; a
 * calibration that would make the estimate divide by zero or read outside a curve is refused. */
PowerBatCalibration* power_bat_cal_parse(const uint8_t* data, size_t size, const char* path);
/* Frees a parsed calibration (never the built-in one). */
void power_bat_cal_free(PowerBatCalibration* cal);

/* The state of charge in percent for a battery voltage (mV) and current (mA, positive charging). */
int32_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv, int32_t current_ma);

#ifdef __cplusplus
}
#endif
