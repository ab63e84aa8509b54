/*
 * Power service: the battery charger, the state of charge, the battery states, power-off, reboots,
 * shipping mode and the USB Type-C / Power Delivery input.
 *
 * Record "power" (RECORD_POWER), created once the charger was set up. Every call posts a request to
 * the service thread ("PowerSrv") and waits for queue space; those that return something, and those
 * marked "waits", also wait until the service has handled the request. A NULL power or output pointer
 * is a broken contract (crash).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
    /* Published before every power-off and reboot: subscribers finish their work in the callback. */
    PowerEventShutdown = 11,
} PowerEventType;

/* The message of the pub/sub channel (power_get_pubsub). */
typedef struct {
    uint8_t type; /* PowerEventType */
} PowerEvent;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerRebootHardware = 0,  /* full power cycle through the charger */
    PowerRebootNormal = 1,    /* co-processor and main processor */
    PowerRebootNormalU5 = 2,  /* main processor only */
    PowerRebootNormal917 = 3, /* co-processor only; publishes nothing */
    PowerRebootDfuU5 = 4,     /* main processor into the system boot loader */
    PowerRebootDfu917 = 5,    /* co-processor into its boot loader */
} PowerRebootMode;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               /* percent */
    int32_t current_battery;      /* mA, positive while charging */
    uint32_t current_usb;         /* mA */
    float voltage_battery;        /* mV, filtered */
    float voltage_usb;            /* mV */
    float temperature_charger;    /* degrees Celsius */
    float temperature_battery;    /* the thermistor reading in percent of its range */
    uint32_t charge_ilim_usb;     /* input current limit, mA */
    uint32_t charge_ilim_battery; /* charge current limit, mA */
    struct {
        uint8_t charger_status[5];
        uint8_t charger_fault[2];
    } debug;
} PowerInfo;

/* The battery's state as every report names it. Charged: the charger has finished (Termination) and
 * USB power is still there; the charger reports no charging then, so "charging and full" would never
 * hold. */
typedef enum {
    PowerChargeStateDischarging,
    PowerChargeStateCharging,
    PowerChargeStateCharged,
} PowerChargeState;

static inline PowerChargeState power_info_charge_state(const PowerInfo* info) {
    if(info->is_full_charged) return PowerChargeStateCharged;
    return info->is_charging ? PowerChargeStateCharging : PowerChargeStateDischarging;
}

/* The state's word in the command's and the HTTP API's answers. */
static inline const char* power_info_charge_state_name(const PowerInfo* info) {
    switch(power_info_charge_state(info)) {
    case PowerChargeStateCharged:
        return "charged";
    case PowerChargeStateCharging:
        return "charging";
    default:
        return "discharging";
    }
}

#define POWER_PD_CAPABILITIES 7

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV; equal to voltage_min for a fixed supply */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;       /* 1-based position in the source's capabilities */
    bool is_fixed;        /* fixed supply, else programmable (PPS) */
} PowerPdCapabilityInfo;

typedef struct {
    uint8_t cap_number;            /* capabilities the source offered */
    uint8_t cc_line;               /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id;                /* position of the accepted capability, 0 none */
    uint32_t voltage_set;          /* mV */
    uint32_t current_max;          /* mA */
    uint32_t passive_mode_current; /* mA from the Type-C current advertisement */
    PowerPdCapabilityInfo cap[POWER_PD_CAPABILITIES];
} PowerPdInfo;

/* False at once while USB is connected (the device would not switch off); otherwise posts Off. */
bool power_off(Power* power);
/* Waits; only returns for the modes that keep the main processor running (Normal917, Dfu917). */
void power_reboot(Power* power, PowerRebootMode mode);

void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* pd_info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);

/* Waits. */
void power_charge_enable(Power* power, bool enable);
/* At most 1500 mA (a larger value is a broken contract). Waits. */
void power_set_charge_current(Power* power, uint32_t current_ma);
/* Asks the USB PD source for this voltage at the capability's maximum current. Waits. */
void power_set_pd_mode(Power* power, uint32_t voltage_mv);

/* Loads a battery calibration file (the path is copied); does not wait. A bad file keeps the
 * calibration in use. */
void power_load_bat_cal(Power* power, const char* path);

/* The USB PD engine's report of the usable input; does not wait. */
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

/* Channel of PowerEvent. */
KeloPubSub* power_get_pubsub(Power* power);

/* Battery temperature in degrees Celsius from the thermistor reading in percent; always finite. */
float power_get_temperature_battery_celsius(float percent);

#ifdef __cplusplus
}
#endif
