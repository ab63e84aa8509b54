/*
 * Estimates a battery's state of charge from voltage and current by table lookup, and converts a
 * thermistor reading to degrees Celsius. A calibration is either the built-in table, computed at
 * compile time, or one parsed from file bytes onto the heap; both have the same layout. The
 * estimate picks a curve by current, then the point on it nearest in voltage. It does not check
 * the calibration's fields, so it relies on the parser having refused a zero range and tiny
 * curves. The temperature conversion uses no calibration.
 */
#include "power_calibration.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "kelo_check.h"
#include "kelo_log.h"
#include "power.h"

#define TAG "PowerSoc"

namespace {

constexpr size_t kCrudePoints = 21, kCrudeBuckets = 21;
constexpr std::array<uint16_t, kCrudePoints> kZeroCurrentCurve = {3026, 3251, 3338, 3412, 3475, 3530, 3573,
                                                                  3619, 3663, 3709, 3755, 3801, 3845, 3884,
                                                                  3924, 3974, 4020, 4056, 4076, 4094, 4173};
constexpr int32_t kDischargeEnds[2] = {2643, 3893}; /* bucket 0, -3000 mA */
constexpr int32_t kChargeEnds[2] = {3433, 4213};    /* bucket 20, +3000 mA */

constexpr int32_t rounded_div(int64_t num, int64_t den) {
    // Integer division rounding half away from zero (den > 0).
    return static_cast<int32_t>(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den));
}

// Bucket b: bucket 10's curve mapped onto end points that move linearly from bucket 10's ends to the
// outer bucket's ends over the buckets on that side.
constexpr std::array<uint16_t, kCrudePoints * kCrudeBuckets> make_crude_curves() {
    std::array<uint16_t, kCrudePoints * kCrudeBuckets> out{};
    // Bucket 10 gets steps = 0, so its ends do not move and the measured curve comes out
    // unchanged.
    constexpr int32_t low = kZeroCurrentCurve.front(), high = kZeroCurrentCurve.back();
    constexpr int32_t half = kCrudeBuckets / 2;
    for(int32_t b = 0; b < static_cast<int32_t>(kCrudeBuckets); b++) {
        int32_t steps = b < half ? half - b : b - half; // 0..10 towards the outer bucket
        const int32_t* ends = b < half ? kDischargeEnds : kChargeEnds;
        // End points in mV x half, exact.
        int64_t e0 = static_cast<int64_t>(low) * half + static_cast<int64_t>(ends[0] - low) * steps;
        int64_t e1 = static_cast<int64_t>(high) * half + static_cast<int64_t>(ends[1] - high) * steps;
        for(size_t p = 0; p < kCrudePoints; p++) {
            // Both ends are still scaled by half, so the division below is the only rounding.
            // Bucket 5, point 0: e0 = 30260 - 383 x 5 = 28345, that is 2834.5 mV, stored as 2835.
            int64_t num = e0 * (high - low) + (static_cast<int64_t>(kZeroCurrentCurve[p]) - low) * (e1 - e0);
            out[static_cast<size_t>(b) * kCrudePoints + p] =
                static_cast<uint16_t>(rounded_div(num, static_cast<int64_t>(half) * (high - low)));
        }
    }
    return out;
}

constexpr auto kCrudeCurves = make_crude_curves();
static_assert(kCrudeCurves[10 * kCrudePoints + 9] == 3709, "bucket 10 is the measured curve");
static_assert(kCrudeCurves[0] == 2643 && kCrudeCurves[kCrudePoints - 1] == 3893, "bucket 0 ends");
static_assert(kCrudeCurves[20 * kCrudePoints] == 3433 && kCrudeCurves[21 * kCrudePoints - 1] == 4213, "bucket 20 ends");

// Reads byte by byte because a curve's trailing values can sit at odd offsets: with 21 points they
// start at byte 21 of the curve.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

extern "C" {

const PowerBatCalibration power_crude_cal = {10, 3000, static_cast<uint16_t>(kCrudePoints),
                                             static_cast<uint16_t>(kCrudeBuckets), kCrudeCurves.data()};

// Checks run from header to curves, and nothing is allocated until all have passed, so the error
// returns have nothing to free. The values are copied out of data; the caller owns the result and
// releases it with power_bat_cal_free.
PowerBatCalibration* power_bat_cal_parse(const uint8_t* data, size_t size, const char* path) {
    kelo_check(path);
    if(!data || size < POWER_BAT_CAL_HEADER_SIZE) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Incomplete header: %s", path);
        return nullptr;
    }
    // Compares 7 bytes, without the string's terminator, since the eighth byte of the file is the
    // version.
    if(memcmp(data, POWER_BAT_CAL_SIGNATURE, 7) != 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Signature mismatch: %s", path);
        return nullptr;
    }
    if(data[7] != POWER_BAT_CAL_VERSION) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Unsupported version: %s declares %hhu, we only support %d", path,
                              data[7], POWER_BAT_CAL_VERSION);
        return nullptr;
    }
    uint16_t tolerance = le16(data + 8), range = le16(data + 10), points = le16(data + 12), buckets = le16(data + 14);
    // A range of 0 would divide by zero and no bucket would leave nothing to compare; fewer than four
    // points do not hold the two leading and two trailing full values of a curve.
    if(range == 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Invalid current range: %s declares 0 mA", path);
        return nullptr;
    }
    if(points < 4) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Too few percent points: %s declares %hu, at least 4 needed",
                              path, points);
        return nullptr;
    }
    if(buckets == 0) {
        kelo_log_print_format(KeloLogLevelError, TAG, "No current points: %s", path);
        return nullptr;
    }
    // Two leading values (4 bytes), points - 4 single-byte steps and two trailing values (4 bytes)
    // add up to points + 4.
    size_t curve_bytes = static_cast<size_t>(points) + 4;
    if(size - POWER_BAT_CAL_HEADER_SIZE < curve_bytes * buckets) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Incomplete curves: %s", path);
        return nullptr;
    }
    auto* cal = static_cast<PowerBatCalibration*>(malloc(sizeof(PowerBatCalibration)));
    auto* curves = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * points * buckets));
    for(size_t b = 0; b < buckets; b++) {
        const uint8_t* in = data + POWER_BAT_CAL_HEADER_SIZE + b * curve_bytes;
        uint16_t* out = curves + b * points;
        out[0] = le16(in);
        out[1] = le16(in + 2);
        // Each step builds on the point before it, so out[1] must be set first and the order must
        // stay ascending. The signed cast lets a curve fall: byte 0xF6 after 3500 mV gives 3490.
        for(size_t p = 2; p + 2 < points; p++) {
            out[p] = static_cast<uint16_t>(out[p - 1] + static_cast<int8_t>(in[4 + p - 2]));
        }
        out[points - 2] = le16(in + 4 + (points - 4));
        out[points - 1] = le16(in + 4 + (points - 4) + 2);
    }
    cal->tolerance = tolerance;
    cal->current_range = range;
    cal->percent_points = points;
    cal->current_points = buckets;
    cal->curves = curves;
    kelo_log_print_format(KeloLogLevelInfo, TAG,
                          "Loaded cal: -%hdmA<=I<=%hdmA, Istep=%hdmA, %%step=%hd%%, tol=+/-%hd%%",
                          static_cast<short>(range), static_cast<short>(range), static_cast<short>(range * 2 / buckets),
                          static_cast<short>(100 / points), static_cast<short>(tolerance));
    return cal;
}

void power_bat_cal_free(PowerBatCalibration* cal) {
    // The built-in calibration is static data, not heap memory, so it must never reach free.
    if(!cal || cal == &power_crude_cal) return;
    free(const_cast<uint16_t*>(cal->curves));
    free(cal);
}

int32_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv, int32_t current_ma) {
    kelo_check(cal);
    // From 2 mA of charging upwards, 10 mV is taken off before the lookup; the bucket choice below
    // uses the current as given.
    int32_t v = current_ma >= 2 ? voltage_mv - 10 : voltage_mv;
    int32_t half = cal->current_points / 2;
    // Zero current lands on the middle bucket. With the built-in table, -1500 mA gives 10 - 5 =
    // bucket 5, and +450 mA gives 11.5, rounded to bucket 12.
    double position = half + static_cast<double>(half) * current_ma / cal->current_range;
    long bucket = lround(position); // halves away from zero
    bool out_of_range = bucket < 0 || bucket > cal->current_points - 1;
    // Currents beyond the range use the outermost curve: +3300 mA gives bucket 21, clamped to 20.
    // Without the clamp the curve pointer would leave the table.
    if(bucket < 0) bucket = 0;
    if(bucket > cal->current_points - 1) bucket = cal->current_points - 1;
    const uint16_t* curve = cal->curves + static_cast<size_t>(bucket) * cal->percent_points;
    size_t best = 0;
    int32_t best_diff = abs(curve[0] - v);
    for(size_t p = 1; p < cal->percent_points; p++) {
        int32_t diff = abs(curve[p] - v);
        // The strict comparison keeps the lower point on a tie: 3732 mV at 0 mA is 23 mV from both
        // 3709 and 3755, so point 9 wins and the result is 45 %.
        if(diff < best_diff) {
            best = p;
            best_diff = diff;
        }
    }
    int32_t percent = static_cast<int32_t>(best * 100 / (cal->percent_points - 1U));
    kelo_log_print_format(KeloLogLevelTrace, TAG, "%ldmV, %ldmA => %ld%% (%ld%%..%ld%%), Ibkt=%ld%s, \xce\x94mV=%ld",
                          static_cast<long>(v), static_cast<long>(current_ma), static_cast<long>(percent),
                          static_cast<long>(percent * (100 - cal->tolerance) / 100),
                          static_cast<long>(percent * (100 + cal->tolerance) / 100), bucket,
                          out_of_range ? " (out of range)" : "", static_cast<long>(curve[best] - v));
    return percent;
}

float power_get_temperature_battery_celsius(float percent) {
    // The divider formula has no finite value at 0 % and none from about 85.8 % up.
    float t = percent > 85.5f ? 85.5f : (percent >= 0.5f ? percent : 0.5f); // NaN too
    float x = 1.0f - t / 100.0f;
    // Solves a voltage divider for the thermistor: 5230 ohms in series with the thermistor, which
    // has 31600 ohms in parallel. The subtraction removes the parallel resistor's conductance.
    float r = 1.0f / (x / ((1.0f - x) * 5230.0f) - 1.0f / 31600.0f);
    // Beta equation for 10000 ohms at 298.15 K, converted from kelvin. A reading of about 59.2 %
    // gives r near 10000 and so about 25 degrees; higher readings mean colder.
    return 1.0f / (logf(r / 10000.0f) / 3380.0f + 1.0f / 298.15f) - 273.15f;
}

} // extern "C"
