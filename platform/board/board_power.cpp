// Battery and USB supply.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "board_power_host.h"
#include "chip_backup_host.h"
#include "chip_model.h"

namespace {

constexpr uint32_t kBackupCutoffMv = 3000;

constexpr BoardPowerState kDefaults = {
    true, 3900, 300, 50.0f, true, 5000, 500, BoardUsbPortSdp, 35.0f,
};

// The cell: open-circuit voltage every 5 %, and the curve's end points at -3000 and +3000 mA.
constexpr std::array<double, 21> kOpenCircuitMv = {3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
                                                   3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173};
constexpr double kEdgeCurrentMa = 3000;
// First the voltage of an empty cell, then of a full one; cell_voltage moves the curve's ends
// towards these as the current grows.
constexpr double kDischargeEnds[2] = {2643, 3893};
constexpr double kChargeEnds[2] = {3433, 4213};

// Thermistor network.
constexpr double kNtcR25 = 10000, kNtcB = 3380, kT25 = 298.15, kRTop = 5230, kRParallel = 31600;

// The simulated cell behind the battery readings. flow_ma is positive while charging, and
// charge_pct is correct as of since_ns; advance brings both up to the present.
struct Cell {
    bool model = false;  // false: fixed readings
    double charge_pct = 0;
    uint32_t capacity_mah = 2000;
    uint32_t load_ma = 300;
    int32_t flow_ma = 0;
    uint64_t since_ns = 0;
    float celsius = 25;
    bool usb_current_follows = false;
};

BoardPowerState g_state = kDefaults;
Cell g_cell;
void (*g_hook)() = nullptr;

// Has to follow each change of the battery's presence or voltage, since the backup supply depends
// on both.
void tell_backup_domain() {
    chip_backup_host_set_backup_supply(g_state.battery_present && g_state.battery_mv >= kBackupCutoffMv);
}

// Linear between the 5 % points: 52 % gives at = 10.4, so 0.4 of the way from 3755 to 3801 mV,
// about 3773 mV.
double open_circuit(double pct) {
    pct = std::clamp(pct, 0.0, 100.0);
    double at = pct / 5.0;
    // At 100 % the index would be the last point, which has no successor; the limit uses the last
    // interval with f = 1 instead.
    size_t i = std::min<size_t>(static_cast<size_t>(at), kOpenCircuitMv.size() - 2);
    double f = at - static_cast<double>(i);
    return kOpenCircuitMv[i] + (kOpenCircuitMv[i + 1] - kOpenCircuitMv[i]) * f;
}

// Scales the open-circuit curve between two shifted ends. At 50 % and -300 mA, f is 0.1, the ends
// are 2987.7 and 4145 mV, and the open-circuit 3755 mV becomes about 3723 mV. Currents beyond 3000
// mA use the ends at 3000 mA.
double cell_voltage(double pct, int32_t current_ma) {
    double f = std::min(std::fabs(static_cast<double>(current_ma)) / kEdgeCurrentMa, 1.0);
    const double* ends = current_ma < 0 ? kDischargeEnds : kChargeEnds;
    double low = kOpenCircuitMv.front(), high = kOpenCircuitMv.back();
    double e0 = low + (ends[0] - low) * f;
    double e1 = high + (ends[1] - high) * f;
    return e0 + (open_circuit(pct) - low) * (e1 - e0) / (high - low);
}

float thermistor_of(float celsius) {
    double r = kNtcR25 * std::exp(kNtcB * (1.0 / (celsius + 273.15) - 1.0 / kT25));
    // Ratio of the top resistor to the NTC and its parallel resistor together. The result, 1 / (1
    // + g), falls as the battery warms; at 25 degrees g is about 0.689 and the reading about 59.2
    // %.
    double g = (1.0 / r + 1.0 / kRParallel) * kRTop;
    double x = g / (1.0 + g);  // divider voltage at the thermistor, as a part of the regulator voltage
    return static_cast<float>((1.0 - x) * 100.0);
}

// The cell's charge up to now with the current that flowed since the last step.
void advance() {
    uint64_t now = chip::now_ns();
    if (g_cell.model && g_state.battery_present && now > g_cell.since_ns) {
        double hours = static_cast<double>(now - g_cell.since_ns) / 3.6e12;
        // -300 mA for one hour on 2000 mAh is -15 %. Callers run advance before they change the
        // flow or the capacity, or the time already past would be counted at the new values.
        double delta = g_cell.flow_ma * hours / g_cell.capacity_mah * 100.0;
        g_cell.charge_pct = std::clamp(g_cell.charge_pct + delta, 0.0, 100.0);
    }
    // Moves on even with fixed readings or no battery, so that time is not charged to the cell
    // later.
    g_cell.since_ns = now;
}

void refresh_readings() {
    // Fixed readings must stay as they were set.
    if (!g_cell.model || !g_state.battery_present) return;
    g_state.battery_ma = g_cell.flow_ma;
    g_state.battery_mv = static_cast<uint32_t>(std::lround(cell_voltage(g_cell.charge_pct, g_cell.flow_ma)));
    tell_backup_domain();
}

// The setters call this after their guarded block has ended, so the hook does not run under the
// guard they took.
void changed() {
    if (g_hook) g_hook();
}

}  // namespace

extern "C" {

void board_power_host_set_battery(bool present, uint32_t voltage_mv, int32_t current_ma) {
    {
        std::lock_guard<chip::ModelLock> guard(chip::lock());
        g_cell.model = false;
        g_state.battery_present = present;
        g_state.battery_mv = present ? voltage_mv : 0;
        g_state.battery_ma = present ? current_ma : 0;
        tell_backup_domain();
    }
    changed();
}

void board_power_host_set_usb(bool present, uint32_t voltage_mv, uint32_t current_ma, BoardUsbPortType type) {
    {
        std::lock_guard<chip::ModelLock> guard(chip::lock());
        // Keeps board_power_charger_flow from replacing the current set here.
        g_cell.usb_current_follows = false;
        g_state.usb_present = present;
        g_state.usb_mv = present ? voltage_mv : 0;
        g_state.usb_ma = present ? current_ma : 0;
        g_state.usb_type = type;
    }
    changed();
}

void board_power_host_set_usb_supply(bool present, uint32_t voltage_mv, BoardUsbPortType type) {
    {
        std::lock_guard<chip::ModelLock> guard(chip::lock());
        advance();
        g_cell.usb_current_follows = true;
        g_state.usb_present = present;
        g_state.usb_mv = present ? voltage_mv : 0;
        g_state.usb_type = type;
        if (!present) {
            g_state.usb_ma = 0;
            // Without USB the load falls on the cell at once; when USB appears, the flow stays
            // until the charger next sets it.
            if (g_cell.model) g_cell.flow_ma = -static_cast<int32_t>(g_cell.load_ma);
        }
        refresh_readings();
    }
    changed();
}

void board_power_host_set_temperatures(float thermistor_pct, float die_celsius) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_state.thermistor_pct = thermistor_pct;
    g_state.die_celsius = die_celsius;
}

void board_power_host_set_battery_celsius(float celsius) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_cell.celsius = celsius;
    g_state.thermistor_pct = thermistor_of(celsius);
}

float board_power_host_get_battery_celsius(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_cell.celsius;
}

void board_power_host_set_battery_charge(float percent) {
    {
        std::lock_guard<chip::ModelLock> guard(chip::lock());
        // Runs while the old charge and flow still hold, so the new charge starts counting from
        // now.
        advance();
        g_cell.model = true;
        g_cell.charge_pct = std::clamp(static_cast<double>(percent), 0.0, 100.0);
        g_state.battery_present = true;
        if (!g_state.usb_present) g_cell.flow_ma = -static_cast<int32_t>(g_cell.load_ma);
        refresh_readings();
    }
    changed();
}

float board_power_host_get_battery_charge(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Brings the charge up to date but not the voltage and current readings, which wait for
    // refresh_readings.
    advance();
    return g_cell.model && g_state.battery_present ? static_cast<float>(g_cell.charge_pct) : 0.0f;
}

void board_power_host_set_battery_capacity(uint32_t capacity_mah) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    advance();
    // At least 1 because advance divides by the capacity.
    g_cell.capacity_mah = std::max<uint32_t>(capacity_mah, 1);
}

void board_power_host_set_system_load(uint32_t load_ma) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    advance();
    // Does not touch flow_ma: the new load reaches the cell when the flow is next worked out.
    g_cell.load_ma = load_ma;
}

BoardPowerState board_power_host_get(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_state;
}

// The change hook stays registered and is not called here.
void board_power_host_reset(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_state = kDefaults;
    g_cell = Cell{};
    g_cell.since_ns = chip::now_ns();
    tell_backup_domain();
}

BoardPowerState board_power_charger_flow(bool charging, uint32_t charge_limit_ma, uint32_t input_limit_ma) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    advance();
    if (g_cell.model && g_state.battery_present) {
        int32_t load = static_cast<int32_t>(g_cell.load_ma);
        if (charging && g_cell.charge_pct < 100.0) {
            // What the input limit leaves after the load. With a 500 mA limit and a 300 mA load it
            // is 200 mA, so a 1000 mA charge limit still gives 200 mA. A load above the input
            // limit makes it negative, and the flow becomes 0.
            int32_t room = static_cast<int32_t>(input_limit_ma) - load;
            g_cell.flow_ma = std::clamp(room, 0, static_cast<int32_t>(charge_limit_ma));
        } else {
            g_cell.flow_ma = g_state.usb_present ? 0 : -load;
        }
        refresh_readings();
    }
    if (g_cell.usb_current_follows) {
        // Only charging current adds to the load; a discharging battery's negative current counts
        // as 0.
        uint32_t draw = g_cell.load_ma + static_cast<uint32_t>(std::max(g_state.battery_ma, 0));
        g_state.usb_ma = g_state.usb_present ? std::min(draw, input_limit_ma) : 0;
    }
    return g_state;
}

bool board_power_battery_full(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Uses the charge as of the last advance, without bringing it up to now.
    return g_cell.model && g_state.battery_present && g_cell.charge_pct >= 100.0;
}

void board_power_set_change_hook(void (*hook)(void)) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_hook = hook;
}

}  // extern "C"
