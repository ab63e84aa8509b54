/*
 * Turns one PowerInfo into the texts of both displays and a short string of flag letters. The raw
 * charger registers are first copied into a typed status; the state and zone helpers read that
 * copy, and the build function formats their words together with the converted measurements.
 * Nothing is kept between calls.
 */
#include "power_test_readout.h"

#include <stdio.h>
#include <string.h>

#include "bq25798.h"
#include "kelo_check.h"

/* The build function copies sizeof(status) bytes out of debug.charger_status, so a size difference
   must stop the build: the copy would otherwise read past the field or lose part of it. */
_Static_assert(sizeof(Bq25798ChargerStatus) == sizeof(((PowerInfo*)0)->debug.charger_status),
               "the power service keeps the charger's status registers as they are");

/* is_charging outranks the registers: while it is false the charge stage is not looked at.
   is_full_charged counts only for a stage without a case of its own. */
static const char* power_test_state(const PowerInfo* info, const Bq25798ChargerStatus* status) {
    if(!info->is_charging) return "Idle";
    switch(status->chg_stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
        return "Tr chrg";
    case Bq25798ChargerStatusChargeStatPre:
        return "Prechrg";
    case Bq25798ChargerStatusChargeStatFast:
        return "Fast chrg";
    case Bq25798ChargerStatusChargeStatTaper:
        return "Tap chrg";
    case Bq25798ChargerStatusChargeStatTopOff:
        return "TopOff chrg";
    default:
        return info->is_full_charged ? "Chrgd" : "Chrg";
    }
}

/* The last set flag of hot, warm, cool, cold wins. */
static const char* power_test_zone(const Bq25798ChargerStatus* status) {
    const char* zone = "";
    if(status->ts_hot_stat) zone = "H";
    if(status->ts_warm_stat) zone = "W";
    if(status->ts_cool_stat) zone = "C";
    if(status->ts_cold_stat) zone = "-";
    return zone;
}

void power_test_readout_build(const PowerInfo* info, PowerTestReadout* out) {
    kelo_check(info && out);
    Bq25798ChargerStatus status;
    memcpy(&status, info->debug.charger_status, sizeof(status));
    const char* state = power_test_state(info, &status);
    const char* zone = power_test_zone(&status);
    /* Dividing as double keeps the fraction: 3987 becomes 3.987 and is printed as 3.99. */
    const double battery_v = (double)info->voltage_battery / 1000.0;
    const double battery_a = (double)info->current_battery / 1000.0;
    const double usb_v = (double)info->voltage_usb / 1000.0;
    const double usb_a = (double)info->current_usb / 1000.0;
    const double celsius = (double)power_get_temperature_battery_celsius(info->temperature_battery);

    snprintf(out->front, sizeof(out->front), "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", state, (unsigned)info->charge, zone,
             "", battery_v, usb_v, celsius);
    snprintf(out->back, sizeof(out->back), "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA", state,
             (unsigned)info->charge, zone, "", battery_v, battery_a, celsius, usb_v, usb_a);

    /* Four tests can add at most four letters, so the terminator lands at index 4 at the latest,
       the last element. With treg_stat and chg_timer_stat set the result is "rc". */
    size_t count = 0;
    if(status.treg_stat) out->flags[count++] = 'r';
    if(status.prechg_timer_stat) out->flags[count++] = 'p';
    if(status.trichg_timer_stat) out->flags[count++] = 't';
    if(status.chg_timer_stat) out->flags[count++] = 'c';
    out->flags[count] = '\0';
}
