// Battery and USB supply.
#include <cstring>
#include <mutex>

#include "board_power_host.h"
#include "chip_backup_host.h"
#include "chip_model.h"
#include "host_control.h"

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

namespace {

// Resting voltage of the cell by charge, every 10 %: a typical lithium-ion curve, steep at both ends.
constexpr uint32_t kRestingMv[11] = {3300, 3600, 3690, 3740, 3770, 3800, 3850, 3920, 4000, 4090, 4200};

uint32_t resting_mv(int64_t percent) {
    if (percent >= 100) return kRestingMv[10];
    uint32_t low = kRestingMv[percent / 10], high = kRestingMv[percent / 10 + 1];
    return low + static_cast<uint32_t>((high - low) * (percent % 10) / 10);
}

// battery PERCENT|absent: a battery at rest with that charge, or none.
void battery_command(HostControlCall* call) {
    bool absent = !strcmp(host_control_argument(call, 0), "absent");
    int64_t percent = 0;
    if (!absent && !host_control_read_integer(call, 0, 0, 100, &percent)) return;
    if (host_control_checking(call)) return;
    if (absent) {
        board_power_host_set_battery(false, 0, 0);
    } else {
        board_power_host_set_battery(true, resting_mv(percent), 0);
    }
}

// usb none|typec: unplugged, or a 5 V Type-C source (a computer's port).
void usb_command(HostControlCall* call) {
    size_t kind;
    if (!host_control_read_choice(call, 0, "none|typec", &kind)) return;
    if (host_control_checking(call)) return;
    if (kind == 0) {
        board_power_host_set_usb(false, 0, 0, kDefaults.usb_type);
    } else {
        board_power_host_set_usb(true, kDefaults.usb_mv, kDefaults.usb_ma, kDefaults.usb_type);
    }
}

HOST_CONTROL_ROWS(g_power_rows,
                  {"battery", "PERCENT|absent", "a resting battery charged to PERCENT (0 to 100), or none", 1, 1, 0,
                   battery_command},
                  {"usb", "none|typec", "unplug USB, or plug in a 5 V Type-C source (a computer)", 1, 1, 0,
                   usb_command});

}  // namespace
