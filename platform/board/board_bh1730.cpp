// Ambient-light sensor on I2C1.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "board_bh1730_host.h"
#include "chip_i2c_host.h"
#include "chip_model.h"
#include "host_control.h"

namespace {

// Register numbers. Each data count takes two registers, low byte first.
constexpr uint8_t kControl = 0x00, kTiming = 0x01, kGain = 0x07, kId = 0x12, kData0 = 0x14, kData1 = 0x16;
constexpr uint8_t kControlPower = 0x01, kControlAdcEnable = 0x02, kControlAdcValid = 0x10;
// A command byte has the top bit set; with both kCommandSpecial bits set it is a special command,
// otherwise its low five bits pick a register.
constexpr uint8_t kCommand = 0x80, kCommandSpecial = 0x60;

struct Sensor {
    uint8_t regs[0x20];
    // Runs on past the bank and is masked with 0x1F at each use, so register 0x1F is followed by
    // 0x00.
    uint8_t pointer;
    bool first_byte;  // the next byte written is a command
};

Sensor g_sensor;
// The simulated light, kept apart from the registers so that power_on_values() does not reset it.
// The host functions below change it under chip::lock().
float g_lux = 100.0f;
float g_ratio = 0.1f;
bool g_fixed = false;
uint16_t g_fixed_counts[2];

void power_on_values() {
    std::memset(&g_sensor, 0, sizeof(g_sensor));
    // 256 - 0xDA is 38 cycles, which measure() turns into about 102.6 ms.
    g_sensor.regs[kTiming] = 0xDA;
    g_sensor.regs[kId] = 0x71;
}

// The sensor's formula coefficient for DATA0 once DATA1 = ratio x DATA0 is put in.
float coefficient(float r) {
    if (r < 0.26f) return 1.29f - 2.733f * r;
    if (r < 0.55f) return 0.795f - 0.859f * r;
    if (r < 1.09f) return 0.51f - 0.345f * r;
    if (r < 2.13f) return 0.276f - 0.13f * r;
    // No light is modelled from here on. The line above already dips below 0 near 2.123, so
    // measure() tests for a positive coefficient before dividing.
    return 0.0f;
}

float gain_factor(uint8_t gain) {
    static const float factors[4] = {1.0f, 2.0f, 64.0f, 128.0f};
    return factors[gain & 3];
}

// Rounds, then saturates at the 16-bit limit: 70000 reads as 65535 instead of wrapping.
uint16_t counts(double value) { return static_cast<uint16_t>(std::clamp(std::lround(value), 0L, 65535L)); }

// Measures: lux = coefficient x DATA0 / gain x 102.6 / integration time (ms).
void measure() {
    uint8_t control = g_sensor.regs[kControl];
    uint16_t d0 = 0, d1 = 0;
    // Without both power and ADC enable the counts read as 0 and the valid bit is cleared, even
    // when fixed counts are set.
    if ((control & kControlPower) && (control & kControlAdcEnable)) {
        double itime_ms = (256 - g_sensor.regs[kTiming]) * 964 * 2.8 / 1000.0;
        float c = coefficient(g_ratio);
        if (g_fixed) {
            d0 = g_fixed_counts[0];
            d1 = g_fixed_counts[1];
        } else {
            // Each channel has its own photodiode and converter and saturates on its own: the
            // infrared count follows the light, not the clipped visible count.
            double visible = c > 0.0f ? g_lux * gain_factor(g_sensor.regs[kGain]) * itime_ms / 102.6 / c : 0.0;
            // At 100 lux, ratio 0.1, gain 1 and the power-on timing the coefficient is 1.0167, so
            // visible is about 98.3: DATA0 becomes 98 and DATA1 10.
            d0 = counts(visible);
            d1 = counts(visible * g_ratio);
        }
        g_sensor.regs[kControl] |= kControlAdcValid;
    } else {
        g_sensor.regs[kControl] &= static_cast<uint8_t>(~kControlAdcValid);
    }
    g_sensor.regs[kData0] = d0 & 0xFF;
    g_sensor.regs[kData0 + 1] = d0 >> 8;
    g_sensor.regs[kData1] = d1 & 0xFF;
    g_sensor.regs[kData1 + 1] = d1 >> 8;
}

bool start(void*, bool read) {
    // Measuring once at the start of a read keeps all bytes of that transfer from one measurement.
    // The register pointer stays as the last command left it.
    if (read)
        measure();
    else
        g_sensor.first_byte = true;
    return true;
}

bool write(void*, uint8_t byte) {
    if (g_sensor.first_byte) {
        g_sensor.first_byte = false;
        if (!(byte & kCommand)) return false;
        if ((byte & kCommandSpecial) == kCommandSpecial) return true;  // interrupt or software reset
        // 0x94, for example, selects register 0x14, the low byte of DATA0.
        g_sensor.pointer = byte & 0x1F;
        return true;
    }
    // The pointer advances even when the byte is then ignored, so a run of bytes fills consecutive
    // registers.
    uint8_t address = g_sensor.pointer++ & 0x1F;
    if (address == kControl) {
        // The mask drops the valid bit from the written byte and the stored one is kept, since
        // only measure() decides it.
        g_sensor.regs[kControl] = static_cast<uint8_t>((byte & 0x2F) | (g_sensor.regs[kControl] & kControlAdcValid));
    } else if (address < kId) {
        g_sensor.regs[address] = byte;
    }
    return true;
}

uint8_t read(void*) { return g_sensor.regs[g_sensor.pointer++ & 0x1F]; }

void stop(void*) {}

constexpr ChipI2cHostDevice kDevice = {start, write, read, stop};

}  // namespace

extern "C" {

void board_bh1730_host_attach(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Registers are reset before the device is attached, so the bus finds power-on values.
    power_on_values();
    chip_i2c_host_attach(BOARD_BH1730_ADDRESS, &kDevice, nullptr);
}

void board_bh1730_host_set_lux(float lux) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // A negative level becomes 0. Setting the level or the ratio also ends fixed counts.
    g_lux = lux < 0.0f ? 0.0f : lux;
    g_fixed = false;
}

float board_bh1730_host_get_lux(void) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    return g_lux;
}

void board_bh1730_host_set_ir_ratio(float ratio) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_ratio = ratio < 0.0f ? 0.0f : ratio;
    g_fixed = false;
}

void board_bh1730_host_set_counts(uint16_t data0, uint16_t data1) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // These counts bypass the light formula until the level or ratio is set again.
    g_fixed = true;
    g_fixed_counts[0] = data0;
    g_fixed_counts[1] = data1;
}

uint8_t board_bh1730_host_get_register(uint8_t address) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    // Returns the stored byte without measuring or moving the pointer; data registers hold the
    // result of the last read start.
    return g_sensor.regs[address & 0x1F];
}

}  // extern "C"

namespace {

// lux N sets the light level; lux alone answers the level set.
void lux_command(HostControlCall* call) {
    if (host_control_argument_count(call) == 0) {
        if (host_control_checking(call)) return;
        std::lock_guard<chip::ModelLock> guard(chip::lock());
        char text[32];
        auto end = std::to_chars(text, text + sizeof(text), g_lux, std::chars_format::fixed).ptr;
        // to_chars writes no terminating NUL, so the string is built from the range it filled.
        host_control_ok(call, std::string(text, end).c_str());
        return;
    }
    double lux;
    if (!host_control_read_number(call, 0, 0, 100000, &lux)) return;
    // A checking call stops after the argument is validated, leaving the level unchanged.
    if (host_control_checking(call)) return;
    // No lock is taken here because the setter takes it itself.
    board_bh1730_host_set_lux(static_cast<float>(lux));
}

HOST_CONTROL_ROWS(g_light_rows,
                  {"lux", "[N]", "set the light level to N lux (0 to 100000), or show it", 0, 1, 0, lux_command});

}  // namespace
