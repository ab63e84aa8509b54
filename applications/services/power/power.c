/*
 * Owns the battery charger on one service thread. Calls from other threads become queued messages,
 * and those that need an answer block until the event loop has handled them. The same loop reads
 * the charger every second, serves its interrupt line and the USB PD messages, and turns the
 * readings into a smoothed charge, a battery state and published events. The charger is set up and
 * its first status stored before the record is created, so clients never find a half-built
 * service. The I2C bus is held around each group of chip accesses and released before events are
 * published.
 */
#include "power.h"
#include "power_srv.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bq25798.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"
#include "kelo_hal.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_power.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "power_calibration.h"
#include "power_usb_pd.h"
#include "storage.h"

#define TAG "PowerSrv"

/* When four messages are waiting, the next caller blocks in power_call until the loop takes one. */
#define POWER_QUEUE_SIZE 4U
#define POWER_TICK_MS 1000U
#define POWER_LOCK_DONE (1U << 1)
#define POWER_INPUT_CURRENT_DEFAULT_MA 500U
#define POWER_CHARGE_CURRENT_DEFAULT_MA 1500U
#define POWER_CHARGE_CURRENT_MAX_MA 1500U
#define POWER_CHARGE_VOLTAGE_MV 4200U
#define POWER_PD_FAST_MV 9000U
#define POWER_BAT_CAL_PATH "/bkp/recovery/resources/power/factory.bat_cal"
#define POWER_HARD_RESET_WAIT_MS 100U
#define POWER_EN_CHG (1U << 5) /* charger control 0 */

/* Copied out to other services as they are. */
_Static_assert(sizeof(PowerInfo) == 44, "PowerInfo is 44 bytes");
_Static_assert(sizeof(PowerPdInfo) == 128, "PowerPdInfo is 128 bytes");

/* Each kind decides which member of the PowerMessage union is valid: an argument, or a pointer to
   where the answer goes. */
typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeLoadBatCal = 9,
    PowerMessageTypeUsbPdUpdate = 10,
} PowerMessageType;

/* Copied by value into the queue, but the pointers inside still refer to the caller's memory. They
   stay valid because every call that passes one waits for the lock; param_str_owned is the
   exception, a heap string that the handler takes over. */
typedef struct {
    uint8_t type; /* PowerMessageType */
    /* NULL when nobody waits for the message to be handled. */
    KeloEventFlag* lock;
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        uint32_t* param_int;
        char* param_str_owned;
    };
} PowerMessage;

/* Other threads come in through message_queue and event_pubsub, and the pin callback through
   gpio_semaphore. The rest is read and changed on the service thread without a lock, so a new
   request from outside should be a message too. */
struct Power {
    KeloEventLoop* event_loop;
    KeloMessageQueue* message_queue;
    KeloSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    KeloMessageQueue* usb_pd_queue;
    KeloPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    /* Kept in mA beside the charger's own register, so that the limit can be written again when a
       USB source appears, and reported in info. */
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    PowerBatCalibration* bat_cal; /* NULL: the built-in calibration */
    char* bat_cal_path;           /* a load waiting for the storage service */
    KeloEventLoopTimer* bat_cal_timer;
    uint32_t bat_cal_tries;
    /* The smoothed charge in percent, kept as a float because one step is often less than a whole
       percent; negative until the first successful tick. */
    float charge_last;
    /* Set at start and not cleared afterwards: each tick that finds USB gone tries to switch off,
       so a switch-off the charger did not take is tried again. */
    bool shipping_mode_wait;
    bool read_failed; /* the last tick could not read the charger */
};

static KeloHalI2cBusHandle* power_i2c(void) {
    return &kelo_hal_i2c_handle_1;
}

static const PowerBatCalibration* power_calibration(Power* power) {
    /* Looked up on each use rather than stored, so a calibration loaded later takes effect on the
       next tick. */
    return power->bat_cal ? power->bat_cal : &power_crude_cal;
}

static void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {.type = (uint8_t)type};
    kelo_pubsub_publish(power->event_pubsub, &event);
}

/* ---- power path ---- */

static bool power_charger_switch(Bq25798PowerSwitch mode) {
    kelo_hal_i2c_acquire(power_i2c());
    bool ok = bq25798_power_switch(power_i2c(), mode);
    kelo_hal_i2c_release(power_i2c());
    return ok;
}

/* Shutdown first, so every subscriber has finished before the power goes. */
static void power_switch_off(Power* power) {
    power_publish(power, PowerEventShutdown);
    if(!power_charger_switch(Bq25798PowerOff)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Power off failed: the charger did not take it");
    }
}

static void power_reboot_now(Power* power, PowerRebootMode mode) {
    /* Resets the 917 alone and leaves the service running, so no Shutdown event goes out and the
       waiting caller is released. */
    if(mode == PowerRebootNormal917) {
        kelo_hal_power_reset_917(false);
        return;
    }
    power_publish(power, PowerEventShutdown);
    switch(mode) {
    case PowerRebootHardware:
        if(!power_charger_switch(Bq25798PowerReset)) {
            kelo_log_print_format(KeloLogLevelError, TAG, "Power cycle failed: the charger did not take it");
        }
        /* Gives the charger 100 ms to cut the power. Code still running after that means the power
           cycle did not happen, and the crash stops it from carrying on after subscribers were
           told to shut down. */
        kelo_delay_ms(POWER_HARD_RESET_WAIT_MS);
        kelo_crash("Should never happen");
    case PowerRebootNormal:
        kelo_hal_power_reset_917(false);
        kelo_hal_power_reset();
    case PowerRebootNormalU5:
        kelo_hal_power_reset();
    case PowerRebootDfuU5:
        kelo_hal_deinit_early();
        kelo_hal_cortex_jump(KeloHalCortexJumpDFU);
    case PowerRebootDfu917:
        kelo_hal_power_reset_917(true);
        break;
    default:
        kelo_crash("Unknown reboot mode");
    }
}

/* ---- battery state ---- */

static const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    default:
        return "Normal";
    }
}

/* Both tables are indexed by the PowerBatteryState value, so their order must stay Normal, Low,
   Critical, the same as the enum's. */
static const PowerEventType power_state_start[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                                   PowerEventBatteryCriticalStart};
static const PowerEventType power_state_stop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                                  PowerEventBatteryCriticalStop};

/* Gives the next state with a gap between the falling and the rising thresholds, so a charge
   wavering around one value does not flip the state. Falling to 11 enters Low; rising to 15 stays
   Low, and only 19 returns to Normal. Critical is entered at 1 and left for Low at 9. */
static PowerBatteryState power_battery_next_state(PowerBatteryState state, uint8_t charge, bool charging) {
    /* Charging counts as Normal at any charge, so plugging in ends Low or Critical without waiting
       for the percentage to rise. */
    if(charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        /* Critical is tested first, since a charge of 1 would also match the Low test and be held
           at Low for a tick. */
        if(charge <= 1) return PowerBatteryStateCritical;
        if(charge <= 11) return PowerBatteryStateLow;
        return state;
    case PowerBatteryStateLow:
        if(charge > 18) return PowerBatteryStateNormal;
        if(charge <= 1) return PowerBatteryStateCritical;
        return state;
    case PowerBatteryStateCritical:
        if(charge > 18) return PowerBatteryStateNormal;
        if(charge >= 9) return PowerBatteryStateLow;
        return state;
    }
    return state;
}

static void power_battery_state_update(Power* power, uint8_t charge, bool charging) {
    PowerBatteryState next = power_battery_next_state(power->battery_state, charge, charging);
    if(next == power->battery_state) return;
    PowerBatteryState previous = power->battery_state;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Battery state transition: %s -> %s",
                          power_battery_state_name(previous), power_battery_state_name(next));
    /* The new state is stored before the events, and the old state's stop goes out before the new
       one's start: a fall from Low to Critical publishes BatteryLowStop, then
       BatteryCriticalStart. */
    power->battery_state = next;
    power_publish(power, power_state_stop[previous]);
    power_publish(power, power_state_start[next]);
}

/* ---- tick ---- */

static bool power_is_charging(uint8_t chg_stat) {
    /* Termination is left out: a finished charge is not charging, and power_update_info reports it
       as is_full_charged instead. */
    return chg_stat == Bq25798ChargerStatusChargeStatTrickle || chg_stat == Bq25798ChargerStatusChargeStatPre ||
           chg_stat == Bq25798ChargerStatusChargeStatFast || chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff;
}

/* The one-second tick. It reads everything from the charger under one bus hold, then updates info
   from that single set of values and publishes only what changed. */
static void power_update_info(void* context) {
    Power* power = context;
    Bq25798ChargerStatus status;
    Bq25798ChargerFault fault;
    Bq25798AdcValues adc = {0};
    kelo_hal_i2c_acquire(power_i2c());
    /* The chain of && stops at the first failed read. The uninitialised status and fault are
       therefore used only when every read succeeded. */
    bool ok = bq25798_get_charger_status(power_i2c(), &status);
    ok = ok && bq25798_get_charger_fault(power_i2c(), &fault);
    ok = ok && bq25798_get_adc_values(power_i2c(), &adc);
    uint8_t control = 0;
    ok = ok && bq25798_read_reg_8(power_i2c(), BQ25798_REG_CHARGER_CONTROL_0, &control);
    kelo_hal_i2c_release(power_i2c());
    /* Half-read values are not data: this tick is skipped. */
    if(!ok) {
        /* Logged on the first failure of a run only; otherwise an absent charger would fill the
           log with a line every second. */
        if(!power->read_failed) kelo_log_print_format(KeloLogLevelWarn, TAG, "Charger read failed, update skipped");
        power->read_failed = true;
        return;
    }
    power->read_failed = false;
    /* Taken from the register and not from the last request, so info shows what the charger is
       really set to. Bit 5 set gives 0x20, which becomes true. */
    power->charger_enabled = control & POWER_EN_CHG;
    /* The lengths come from the debug fields, so the driver's structures must be at least that
       large. */
    memcpy(power->info.debug.charger_status, &status, sizeof(power->info.debug.charger_status));
    memcpy(power->info.debug.charger_fault, &fault, sizeof(power->info.debug.charger_fault));

    if(power->shipping_mode_wait && !status.vbus_present) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Entering shipping mode...");
        power_switch_off(power);
    }

    bool battery_present = status.vbat_present_stat;
    /* Compared with the stored flag so that the events mark changes only, not every tick. */
    if(battery_present && !power->state.battery_ready) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery is ready");
    } else if(!battery_present && power->state.battery_ready) {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery is not present");
    }

    power->state.usb_connected = status.vbus_present;

    /* Smooths the voltage by a tenth of the new reading per tick: 4000 mV stored and 3900 mV read
       give 3990 mV. A stored value under 2500 mV, such as the 0 set at start, is replaced whole,
       as climbing from it would take many ticks. */
    float raw_mv = (float)adc.bat_v;
    power->info.voltage_battery =
        power->info.voltage_battery < 2500.0f ? raw_mv : 0.9f * power->info.voltage_battery + 0.1f * raw_mv;

    bool charging = power_is_charging(status.chg_stat);
    if(charging != power->info.is_charging) {
        power->info.is_charging = charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }
    /* A charge that has terminated counts as full only while USB still powers the device. */
    power->info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination && status.vbus_present;

    float estimate = (float)power_get_battery_charge(power_calibration(power),
                                                     (int32_t)lroundf(power->info.voltage_battery), adc.bat_i);
    /* The displayed charge moves only in the direction of the current: with current into the
       battery (above 0) it can rise but not fall, otherwise it can fall but not rise. A voltage
       that shifts with the load therefore does not make it jump back and forth. */
    if(power->charge_last < 0) {
        power->charge_last = estimate;
    } else if(adc.bat_i > 0) {
        /* Moves 5 percent of the way per tick: 50 with an estimate of 70 gives 47.5 + 3.5 = 51. An
           estimate of 51 gives 50.05, a step that would be lost if the rounded value were carried
           on. */
        if(estimate > power->charge_last) power->charge_last = 0.95f * power->charge_last + 0.05f * estimate;
    } else if(estimate <= power->charge_last) {
        power->charge_last = 0.95f * power->charge_last + 0.05f * estimate;
    }
    /* Rounding is for the published figure only, so the event goes out when the whole percent
       changes and not on every small step. */
    uint8_t charge = (uint8_t)roundf(power->charge_last);
    if(charge != power->info.charge) {
        power->info.charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
    }

    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = (float)adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    /* USB PD negotiation is held back until charging has reached the fast phase or one after it.
       Trickle and pre-charge do not start it. */
    uint8_t chg = status.chg_stat;
    bool fast = chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
                chg == Bq25798ChargerStatusChargeStatTopOff || chg == Bq25798ChargerStatusChargeStatTermination;
    if(fast && !power->state.pd_initialized) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Initializing USB PD");
        /* Not reset while the loop runs, so the negotiation starts once. It also gates the voltage
           requests in power_handle_message and power_on_pd_update. */
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    /* Comes last so that info already holds this tick's values when the state events go out. */
    power_battery_state_update(power, power->info.charge, charging);
}

/* ---- charger interrupt ---- */

static const struct {
    uint32_t flag;
    const char* text;
} power_irq_flag_names[] = {
    {Bq25798ChargerFlagVbusPresent, "\tVbus present"},
    {Bq25798ChargerFlagAC1Present, "\tAC1 present"},
    {Bq25798ChargerFlagAC2Present, "\tAC2 present"},
    {Bq25798ChargerFlagPowerGood, "\tPower good"},
    {Bq25798ChargerFlagPoorSrc, "\tPoor source"},
    {Bq25798ChargerFlagWd, "\tWatchdog"},
    {Bq25798ChargerFlagVindpmVotg, "\tVindpm Votg"},
    {Bq25798ChargerFlagIindpmIotg, "\tIindpm Iotg"},
    {Bq25798ChargerFlagBC12Done, "\tBC1.2 done"},
    {Bq25798ChargerFlagVbatPresent, "\tVbat present"},
    {Bq25798ChargerFlagThermReg, "\tThermal regulation"},
    {Bq25798ChargerFlagVbusStatus, "\tVbus status"},
    {Bq25798ChargerFlagICOStatus, "\tICO status"},
    {Bq25798ChargerFlagChargeStatus, "\tCharge status"},
    {Bq25798ChargerFlagTopOffTmr, "\tTop off timer"},
    {Bq25798ChargerFlagPreChgTmr, "\tPre charge timer"},
    {Bq25798ChargerFlagTrickleChgTmr, "\tTrickle charge timer"},
    {Bq25798ChargerFlagFastChgTmr, "\tFast charge timer"},
    {Bq25798ChargerFlagVsysMinReg, "\tVsys min regulation"},
    {Bq25798ChargerFlagAdcDone, "\tADC done"},
    {Bq25798ChargerFlagDpDmDone, "\tDP DM done"},
    {Bq25798ChargerFlagTsHot, "\tThermal shutdown"},
    {Bq25798ChargerFlagTsWarm, "\tThermal warm"},
    {Bq25798ChargerFlagTsCool, "\tThermal cool"},
    {Bq25798ChargerFlagTsCold, "\tThermal cold"},
    {Bq25798ChargerFlagVbatOtgLow, "\tVbat OTG low"},
};

/* Runs on the service thread after the pin callback has released the semaphore; the bus work is
   done here because it does not belong in an interrupt handler. */
static void power_charger_interrupt(KeloEventLoopObject* object, void* context) {
    Power* power = context;
    /* Takes the token with no wait, as the loop has already seen it; left in place, it would keep
       the semaphore ready and the handler would be called again. */
    kelo_semaphore_acquire((KeloSemaphore*)object, 0);
    uint32_t flags = 0;
    Bq25798ChargerStatus status;
    kelo_hal_i2c_acquire(power_i2c());
    bq25798_get_charger_irq_flags(power_i2c(), &flags);
    bool status_ok = bq25798_get_charger_status(power_i2c(), &status);
    bool usb_changed = false;
    if(status_ok && (flags & Bq25798ChargerFlagVbusPresent)) {
        /* Writes the remembered limit again for the source that has just appeared. */
        if(status.vbus_present) bq25798_set_input_current_limit(power_i2c(), power->input_current_limit);
        /* Compared before the store on the next line, which would otherwise hide the change. */
        usb_changed = (bool)status.vbus_present != power->state.usb_connected;
        power->state.usb_connected = status.vbus_present;
    }
    bq25798_adc_enable(power_i2c(), true);
    kelo_hal_i2c_release(power_i2c());

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for(size_t i = 0; i < sizeof(power_irq_flag_names) / sizeof(power_irq_flag_names[0]); i++) {
        if(flags & power_irq_flag_names[i].flag) {
            kelo_log_print_format(KeloLogLevelDebug, TAG, "%s", power_irq_flag_names[i].text);
        }
    }
    /* Published after the bus is released, so subscribers do not run while it is held. */
    if(usb_changed) power_publish(power, PowerEventUsbConnectionStateUpdate);
}

static void power_charger_pin_callback(void* context) {
    Power* power = context;
    kelo_semaphore_release(power->gpio_semaphore); /* already released: one pass serves both */
}

/* ---- requests ---- */

static void power_log_pd_capabilities(const PowerPdInfo* info) {
    kelo_log_print_format(KeloLogLevelInfo, "UsbPD", "PD Capabilities: %u (default %.3fA)", info->cap_number,
                          (double)info->passive_mode_current / 1000.0);
    /* cap_number is copied as reported, so the array size bounds the loop as well. */
    for(uint8_t i = 0; i < info->cap_number && i < POWER_PD_CAPABILITIES; i++) {
        const PowerPdCapabilityInfo* cap = &info->cap[i];
        if(cap->is_fixed) {
            kelo_log_print_format(KeloLogLevelInfo, "UsbPD", "[%u] fixed %.3fV %.3fA", cap->pdo_id,
                                  (double)cap->voltage_min / 1000.0, (double)cap->current_max / 1000.0);
        } else {
            kelo_log_print_format(KeloLogLevelInfo, "UsbPD", "[%u] PPS %.3f-%.3fV %.3fA", cap->pdo_id,
                                  (double)cap->voltage_min / 1000.0, (double)cap->voltage_max / 1000.0,
                                  (double)cap->current_max / 1000.0);
        }
    }
}

/* Handles a voltage and current reported by USB PD: refreshes the copy that clients read, asks for
   a higher voltage where one may be offered, and applies the current to the charger. */
static void power_on_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    kelo_log_print_format(KeloLogLevelInfo, "UsbPD", "USB PD Mode: %.3fV %.3fA", (double)voltage_mv / 1000.0,
                          (double)current_ma / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    PowerPdInfo* info = &power->pd_info;
    info->cap_number = caps.cap_number;
    info->cc_line = caps.cc_line;
    info->cap_id = caps.cap_id_current;
    info->voltage_set = voltage_mv;
    info->current_max = current_ma;
    info->passive_mode_current = caps.passive_mode_current;
    /* Copies all the slots, including those past cap_number, so entries from an earlier source are
       overwritten. */
    for(size_t i = 0; i < POWER_PD_CAPABILITIES; i++) {
        info->cap[i].voltage_min = caps.cap[i].voltage_min;
        info->cap[i].voltage_max = caps.cap[i].voltage_max;
        info->cap[i].current_max = caps.cap[i].current_max;
        info->cap[i].pdo_id = caps.cap[i].pdo_id;
        info->cap[i].is_fixed = caps.cap[i].is_fixed;
    }
    power_log_pd_capabilities(info);
    /* A 5 V contract with more than one capability means the source may offer more, so 9 V is
       requested. The answer arrives as another update, and one reporting 9000 mV no longer matches
       here. The current below belongs to the present contract either way. */
    if(voltage_mv == 5000U && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, POWER_PD_FAST_MV, 0);
    }
    power->input_current_limit = current_ma;
    kelo_hal_i2c_acquire(power_i2c());
    bq25798_set_input_current_limit(power_i2c(), current_ma);
    kelo_hal_i2c_release(power_i2c());
}

/* The largest calibration file taken: far above the 21 x 21 points of the factory curves. */
#define POWER_BAT_CAL_FILE_MAX 65536U
/* The load at start comes before the storage service has mounted the card: it is tried again until
 * the storage record exists, for a while. */
#define POWER_BAT_CAL_RETRY_MS 50U
/* With 50 ms between them, 100 tries come to about 5 seconds of waiting. */
#define POWER_BAT_CAL_TRIES 100U

/* Reads the file into memory, closes it, then parses. The calibration in use is replaced only
   after a successful parse, so a missing or malformed file leaves it as it was. */
static void power_load_calibration_file(Power* power, const char* path) {
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    uint8_t* data = NULL;
    size_t size = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t file_size = storage_file_size(file);
        /* Compared as 64 bits before the cast, so a huge size cannot wrap to a small one. A file
           above the limit is cut to its first 65536 bytes, not refused here. */
        size = file_size > POWER_BAT_CAL_FILE_MAX ? POWER_BAT_CAL_FILE_MAX : (size_t)file_size;
        /* At least one byte is allocated, so that an empty file does not look like the failed open
           that returns below. */
        data = malloc(size ? size : 1);
        /* The count actually read replaces the expected one, so the parser sees no bytes that were
           never filled. */
        size = storage_file_read(file, data, size);
    } else {
        kelo_log_print_format(KeloLogLevelError, "PowerSoc", "Failed to open file: %s", path);
    }
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
    if(!data) return;
    PowerBatCalibration* cal = power_bat_cal_parse(data, size, path);
    free(data);
    if(cal) {
        power_bat_cal_free(power->bat_cal);
        power->bat_cal = cal;
    }
}

/* Takes ownership of path: it is either parked in bat_cal_path for the timer or freed at the end.
   A path still waiting is dropped in favour of the new one. */
static void power_load_calibration(Power* power, char* path) {
    if(power->bat_cal_path) free(power->bat_cal_path);
    power->bat_cal_path = NULL;
    if(!kelo_record_exists(RECORD_STORAGE) && power->bat_cal_tries < POWER_BAT_CAL_TRIES) {
        power->bat_cal_tries++;
        power->bat_cal_path = path;
        kelo_event_loop_timer_start(power->bat_cal_timer, POWER_BAT_CAL_RETRY_MS);
        return;
    }
    if(kelo_record_exists(RECORD_STORAGE)) {
        power_load_calibration_file(power, path);
    } else {
        kelo_log_print_format(KeloLogLevelError, "PowerSoc", "Failed to open file: %s", path);
    }
    free(path);
}

static void power_load_calibration_retry(void* context) {
    Power* power = context;
    char* path = power->bat_cal_path;
    /* Detached first, because power_load_calibration frees whatever bat_cal_path holds and would
       otherwise free the very path it is given. */
    power->bat_cal_path = NULL;
    if(path) power_load_calibration(power, path);
}

static void power_handle_message(KeloEventLoopObject* object, void* context) {
    Power* power = context;
    PowerMessage message;
    if(kelo_message_queue_get((KeloMessageQueue*)object, &message, 0) != KeloStatusOk) return;
    switch(message.type) {
    case PowerMessageTypeOff:
        power_switch_off(power);
        break;
    case PowerMessageTypeReboot:
        power_reboot_now(power, message.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        *message.power_info = power->info;
        break;
    case PowerMessageTypePdGetInfo:
        *message.pd_info = power->pd_info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *message.param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *message.param_bool = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        /* The pointer leads to the caller's own parameter, which lives until the lock is set
           below. */
        power->charger_enabled = *message.param_bool;
        kelo_hal_i2c_acquire(power_i2c());
        bq25798_charge_enable(power_i2c(), power->charger_enabled);
        kelo_hal_i2c_release(power_i2c());
        break;
    case PowerMessageTypeSetChargeCurrent:
        power->charger_current_limit = *message.param_int;
        kelo_hal_i2c_acquire(power_i2c());
        bq25798_set_charge_current_limit(power_i2c(), power->charger_current_limit);
        kelo_hal_i2c_release(power_i2c());
        break;
    case PowerMessageTypePdRequest:
        /* Dropped without an error when no battery is present or negotiation has not started; the
           caller is released all the same. */
        if(power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, message.pd_mode.voltage, message.pd_mode.current);
        }
        break;
    case PowerMessageTypeLoadBatCal:
        power_load_calibration(power, message.param_str_owned);
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_on_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
        break;
    default:
        kelo_crash("Unknown power message");
    }
    /* Must stay the last use of the message: once the flag is set, the caller may free it and
       leave the function whose variables the pointers refer to. */
    if(message.lock) kelo_event_flag_set(message.lock, POWER_LOCK_DONE);
}

/* Posts a request; with wait, blocks until the service has handled it. */
static void power_call(Power* power, PowerMessage* message, bool wait) {
    kelo_check(power);
    message->lock = wait ? kelo_event_flag_alloc() : NULL;
    kelo_check(kelo_message_queue_put(power->message_queue, message, KeloWaitForever) == KeloStatusOk);
    if(wait) {
        kelo_event_flag_wait(message->lock, POWER_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
        kelo_event_flag_free(message->lock);
    }
}

/* Refuses while USB is connected. True means that the request was queued, not that the power is
   already off. */
bool power_off(Power* power) {
    kelo_check(power);
    if(power_is_usb_connected(power)) return false;
    PowerMessage message = {.type = PowerMessageTypeOff};
    power_call(power, &message, false);
    return true;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    /* Checked in the caller's thread, so a bad mode stops the code that passed it and not the
       service. */
    kelo_check((unsigned)mode <= PowerRebootDfu917);
    PowerMessage message = {.type = PowerMessageTypeReboot, .reboot_mode = mode};
    power_call(power, &message, true);
}

void power_get_info(Power* power, PowerInfo* info) {
    kelo_check(info);
    PowerMessage message = {.type = PowerMessageTypeGetInfo, .power_info = info};
    power_call(power, &message, true);
}

void power_get_pd_info(Power* power, PowerPdInfo* pd_info) {
    kelo_check(pd_info);
    PowerMessage message = {.type = PowerMessageTypePdGetInfo, .pd_info = pd_info};
    power_call(power, &message, true);
}

bool power_is_usb_connected(Power* power) {
    bool value = false;
    PowerMessage message = {.type = PowerMessageTypeIsUsbConnected, .param_bool = &value};
    power_call(power, &message, true);
    return value;
}

bool power_is_battery_ready(Power* power) {
    bool value = false;
    PowerMessage message = {.type = PowerMessageTypeIsBatteryReady, .param_bool = &value};
    power_call(power, &message, true);
    return value;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage message = {.type = PowerMessageTypeChargeEnable, .param_bool = &enable};
    power_call(power, &message, true);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    /* The maximum equals the default of 1500 mA, so a caller can lower the charge current or
       restore it, but not go above. */
    kelo_check(current_ma <= POWER_CHARGE_CURRENT_MAX_MA);
    PowerMessage message = {.type = PowerMessageTypeSetChargeCurrent, .param_int = &current_ma};
    power_call(power, &message, true);
}

void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    PowerMessage message = {.type = PowerMessageTypePdRequest, .pd_mode = {voltage_mv, 0}};
    power_call(power, &message, true);
}

void power_load_bat_cal(Power* power, const char* path) {
    kelo_check(path);
    /* The copy lets the caller reuse its string at once, as the call does not wait; the handler
       frees the copy. */
    PowerMessage message = {.type = PowerMessageTypeLoadBatCal, .param_str_owned = strdup(path)};
    power_call(power, &message, false);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    PowerMessage message = {.type = PowerMessageTypeUsbPdUpdate, .pd_mode = {voltage_mv, current_ma}};
    /* Does not wait, so the report can also be posted from the service thread itself, provided the
       queue has room. */
    power_call(power, &message, false);
}

KeloPubSub* power_get_pubsub(Power* power) {
    kelo_check(power);
    return power->event_pubsub;
}

/* ---- start ---- */

/* The card holds the calibration files; without the storage service nobody could answer the load
 * (the build says whether the service is in the tables). */
static const bool power_storage_built = POWER_WITH_STORAGE;

static Power* power_alloc(void) {
    Power* power = malloc(sizeof(Power));
    power->event_loop = kelo_event_loop_alloc();
    power->message_queue = kelo_message_queue_alloc(POWER_QUEUE_SIZE, sizeof(PowerMessage));
    power->gpio_semaphore = kelo_semaphore_alloc(1, 0);
    power->event_pubsub = kelo_pubsub_alloc();
    power->input_current_limit = POWER_INPUT_CURRENT_DEFAULT_MA;
    power->charger_current_limit = POWER_CHARGE_CURRENT_DEFAULT_MA;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    /* Negative marks that there is no estimate yet, so the first one is taken whole instead of
       being approached in 5 percent steps. */
    power->charge_last = -1.0f;
    power->usb_pd = power_usb_pd_alloc(power, &power->usb_pd_queue);
    kelo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, KeloEventLoopEventIn,
                                            power_handle_message, power);
    kelo_event_loop_subscribe_message_queue(power->event_loop, power->usb_pd_queue, KeloEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    kelo_event_loop_tick_set(power->event_loop, POWER_TICK_MS, power_update_info, power);
    power->bat_cal_timer =
        kelo_event_loop_timer_alloc(power->event_loop, power_load_calibration_retry, KeloEventLoopTimerTypeOnce, power);
    /* Only queued here and handled once the loop runs. Waiting for it would block for ever, as
       this thread is the one that runs the loop. */
    if(power_storage_built) power_load_bat_cal(power, POWER_BAT_CAL_PATH);
    return power;
}

static void power_run(Power* power) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Configuring interrupt source");
    /* Subscribed before the pin interrupt is enabled; an edge during the set-up below is kept in
       the semaphore until the loop runs. */
    kelo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, KeloEventLoopEventIn,
                                        power_charger_interrupt, power);
    kelo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    kelo_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_charger_pin_callback, power);

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Initializing charger");
    Bq25798ChargerStatus status = {0};
    kelo_hal_i2c_acquire(power_i2c());
    power->state.charger_alive = bq25798_init(power_i2c());
    if(power->state.charger_alive) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Charger is ready");
        bq25798_reset(power_i2c());
        bq25798_set_cfg(power_i2c());
    } else {
        kelo_log_print_format(KeloLogLevelError, TAG, "Charger is absent");
    }
    bool status_ok = bq25798_get_charger_status(power_i2c(), &status);
    /* Written after the reset, which would otherwise put the charger's own default limits back. */
    bq25798_set_charge_current_limit(power_i2c(), power->charger_current_limit);
    bq25798_set_charge_voltage_limit(power_i2c(), POWER_CHARGE_VOLTAGE_MV);
    kelo_hal_i2c_release(power_i2c());

    power->state.usb_connected = status_ok && status.vbus_present;
    if(status_ok && status.vbat_present_stat) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery is present");
    } else {
        power_publish(power, PowerEventBatteryNotPresent);
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Battery is not present");
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;

    if(kelo_hal_nvm_is_flag_set(KeloHalNvmFlagRebootIntoShippingMode)) {
        /* Cleared before acting on it, so the request holds for this start only and the next
           power-up is a normal one. */
        kelo_hal_nvm_reset_flag(KeloHalNvmFlagRebootIntoShippingMode);
        power->shipping_mode_wait = true;
        if(power->state.usb_connected) {
            kelo_log_print_format(KeloLogLevelInfo, TAG,
                                  "Awaiting for USB to be disconnected to enter shipping mode...");
        } else {
            kelo_log_print_format(KeloLogLevelInfo, TAG, "Entering shipping mode...");
            power_switch_off(power);
        }
    }

    /* Created only now, so that whoever opens the record finds the queue and the first status in
       place. Requests sent before the loop starts simply wait in the queue. */
    kelo_record_create(RECORD_POWER, power);
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Running event loop");
    kelo_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
    kelo_crash("Service threads MUST NOT return");
}
