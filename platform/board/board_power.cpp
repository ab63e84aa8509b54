// Battery and USB supply.
#include <mutex>

#include "board_power_host.h"
#include "chip_backup_host.h"
#include "chip_model.h"

namespace {

constexpr uint32_t kBackupCutoffMv = 3000;

constexpr BoardPowerState kDefaults = {
    true, 3900, 300, 50.0f, true, 5000, 500, BoardUsbPortSdp, 35.0f,
};

BoardPowerState g_state = kDefaults;

void tell_backup_domain() {
    chip_backup_host_set_backup_supply(g_state.battery_present && g_state.battery_mv >= kBackupCutoffMv);
}

}  // namespace

extern "C" {

void board_power_host_set_battery(bool present, uint32_t voltage_mv, int32_t current_ma) {
    std::lock_guard<std::recursive_mutex> guard(chip::lock());
    g_state.battery_present = present;
    g_state.battery_mv = present ? voltage_mv : 0;
    g_state.battery_ma = present ? current_ma : 0;
    tell_backup_domain();
}

void board_power_host_set_usb(bool present, uint32_t voltage_mv, uint32_t current_ma, BoardUsbPortType type) {
    std::lock_guard<std::recursive_mutex> guard(chip::lock());
    g_state.usb_present = present;
    g_state.usb_mv = present ? voltage_mv : 0;
    g_state.usb_ma = present ? current_ma : 0;
    g_state.usb_type = type;
}

void board_power_host_set_temperatures(float thermistor_pct, float die_celsius) {
    std::lock_guard<std::recursive_mutex> guard(chip::lock());
    g_state.thermistor_pct = thermistor_pct;
    g_state.die_celsius = die_celsius;
}

BoardPowerState board_power_host_get(void) {
    std::lock_guard<std::recursive_mutex> guard(chip::lock());
    return g_state;
}

void board_power_host_reset(void) {
    std::lock_guard<std::recursive_mutex> guard(chip::lock());
    g_state = kDefaults;
    tell_backup_domain();
}

}  // extern "C"
