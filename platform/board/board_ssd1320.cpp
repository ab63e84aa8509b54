// The back OLED's controller and panel.
#include <chip.h>
#include <chip_host.h>
#include <chip_model.h>
#include <chip_spi_host.h>
#include <rtos_host.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "board_png.h"
#include "board_ssd1320_host.h"
#include "host_control.h"

namespace {

constexpr uint32_t kColumns = 80;  // bytes per row
constexpr uint32_t kRows = 160;

// Guarded by the chip lock: bytes arrive inside SPI1's register writes, which hold it, and host
// readers take it (one lock, not a second one per byte).
struct Panel {
    std::array<uint8_t, kColumns * kRows> ram{};
    std::vector<uint8_t> commands;
    std::vector<uint8_t> unknown;
    std::vector<uint8_t> current;  // command being collected
    size_t expected = 0;
    uint8_t contrast = 0x7F;
    bool display_on = false;
    std::array<uint8_t, 15> grey{};
    uint32_t col_start = 0, col_end = kColumns - 1, row_start = 0, row_end = kRows - 1;
    uint32_t col = 0, row = 0;
    size_t data_count = 0;
};

Panel g_panel;

// FR: the panel's frame signal on PC5, high for the first half of every frame while the display is
// on and the panel powered.
constexpr uint64_t kFrameNs = 1000000000ull / 100;
struct FrameSignal {
    uint32_t alarm = 0;
    bool high = false;
};
FrameSignal g_fr;

void fr_alarm(void*) {
    chip::HostAccess access;  // and so the bytes the SPI still holds (the display's on command) first
    bool showing = (chip_gpio[2].ODR & 1u) && g_panel.display_on;
    g_fr.alarm = 0;
    g_fr.high = showing && !g_fr.high;
    chip_gpio_host_set_input(2, 5, g_fr.high);
    if (showing) g_fr.alarm = rtos_host_alarm_add(rtos_host_time_ns() + kFrameNs / 2, fr_alarm, nullptr);
}

// From the simulated CPU (a command byte switched the display on).
void fr_start() {
    if (!g_fr.alarm) g_fr.alarm = rtos_host_alarm_add(rtos_host_time_ns() + kFrameNs / 2, fr_alarm, nullptr);
}

// Parameter bytes of each known command; -1: not a command.
// clang-format off
int parameter_count(uint8_t cmd) {
    switch (cmd) {
        case 0xAE: case 0xAF: case 0xA0: case 0xA1: case 0xC0: case 0xC8: case 0xA4: case 0xA5: case 0xA6:
        case 0xA7: return 0;
        case 0xD5: case 0xA8: case 0xD3: case 0xA2: case 0xDA: case 0x81: case 0xBC: case 0xD9: case 0xDB:
        case 0xAD: case 0x20: return 1;
        case 0x21: case 0x22: return 2;
        case 0xD8: return 3;
        case 0xBE: return 15;
        default: return -1;
    }
}
// clang-format on

void apply(const std::vector<uint8_t>& c) {
    Panel& p = g_panel;
    switch (c[0]) {
        case 0xAE: p.display_on = false; break;
        case 0xAF:
            p.display_on = true;
            fr_start();
            break;
        case 0x81: p.contrast = c[1]; break;
        case 0xBE:
            for (size_t i = 0; i < 15; i++) p.grey[i] = c[1 + i];
            break;
        case 0x21:
            p.col_start = c[1] < kColumns ? c[1] : kColumns - 1;
            p.col_end = c[2] < kColumns ? c[2] : kColumns - 1;
            p.col = p.col_start;
            break;
        case 0x22:
            p.row_start = c[1] < kRows ? c[1] : kRows - 1;
            p.row_end = c[2] < kRows ? c[2] : kRows - 1;
            p.row = p.row_start;
            break;
        default: break;
    }
}

bool pin_low(uint32_t port, uint32_t pin) { return !(chip_gpio[port].ODR & (1u << pin)); }
bool pin_high(uint32_t port, uint32_t pin) { return chip_gpio[port].ODR & (1u << pin); }

// The controller samples in SPI mode 3 (clock idle high, data taken on the rising edge). A master in
// another mode changes the data on the edge the panel samples at, so each bit arrives one place late.
constexpr uint32_t kSpiMode = 3;
uint8_t g_last_bit = 0;

bool in_spi_mode() {
    uint32_t cfg2 = chip_spi1.CFG2;
    uint32_t mode = (cfg2 & CHIP_SPI_CFG2_CPOL ? 2u : 0u) | (cfg2 & CHIP_SPI_CFG2_CPHA ? 1u : 0u);
    return mode == kSpiMode;
}

// A byte as a panel sampling on the other edge takes it.
uint8_t sampled_late(uint8_t byte) {
    uint8_t sampled = static_cast<uint8_t>((byte >> 1) | (g_last_bit << 7));
    g_last_bit = byte & 1u;
    return sampled;
}

void on_command(uint8_t byte) {
    Panel& p = g_panel;
    p.commands.push_back(byte);
    if (p.expected > 0) {
        p.current.push_back(byte);
        if (--p.expected == 0) apply(p.current);
        return;
    }
    int count = parameter_count(byte);
    if (count < 0) {
        p.unknown.push_back(byte);
        return;
    }
    p.current.assign(1, byte);
    p.expected = static_cast<size_t>(count);
    if (count == 0) apply(p.current);
}

void on_data(uint8_t byte) {
    Panel& p = g_panel;
    p.ram[p.row * kColumns + p.col] = byte;
    if (p.col == p.col_end) {
        p.col = p.col_start;
        p.row = p.row == p.row_end ? p.row_start : (p.row + 1) % kRows;
    } else {
        p.col = (p.col + 1) % kColumns;
    }
}

// Data bytes as on_data takes them one by one, a row's stretch of the window at a time.
void on_data_run(const uint8_t* bytes, size_t count) {
    Panel& p = g_panel;
    while (count > 0) {
        // The last column before the address wraps: the window's end, or the row's end for a window
        // that wraps past the last column.
        uint32_t last = p.col <= p.col_end ? p.col_end : kColumns - 1;
        size_t run = std::min<size_t>(count, last - p.col + 1);
        std::memcpy(&p.ram[p.row * kColumns + p.col], bytes, run);
        bytes += run;
        count -= run;
        if (p.col + run - 1 == p.col_end) {
            p.col = p.col_start;
            p.row = p.row == p.row_end ? p.row_start : (p.row + 1) % kRows;
        } else {
            p.col = static_cast<uint32_t>((p.col + run) % kColumns);
        }
    }
}

// A run of bytes sent with the same pins and settings: chip select, the DC line and the mode hold
// for all of them.
void on_bytes(const uint8_t* sent, size_t count, void*) {
    if (!pin_low(0, 6)) return;  // chip select PA6 not asserted
    const bool data = pin_high(2, 4);
    if (data && in_spi_mode()) {
        on_data_run(sent, count);
    } else {
        const bool in_mode = in_spi_mode();
        for (size_t i = 0; i < count; i++) {
            uint8_t byte = in_mode ? sent[i] : sampled_late(sent[i]);
            if (data) {
                on_data(byte);
            } else {
                on_command(byte);
            }
        }
    }
    if (data) g_panel.data_count += count;
}

// The frame memory level of a shown pixel: 0 while the panel supply or the display is off.
uint8_t level_shown(uint32_t x, uint32_t y) {
    const Panel& p = g_panel;
    bool powered = chip_gpio[2].ODR & 1u;  // panel supply PC0
    if (!powered || !p.display_on) return 0;
    uint8_t byte = p.ram[y * kColumns + x / 2];
    return (x % 2) ? (byte >> 4) : (byte & 0xF);
}

uint8_t shown(uint32_t x, uint32_t y) {
    const Panel& p = g_panel;
    uint8_t level = level_shown(x, y);
    if (level == 0) return 0;
    uint32_t value = p.grey[level - 1] > 63 ? 63 : p.grey[level - 1];
    // The light a pixel gives is its pulse width times the segment current; a screen shows that
    // light through the usual gamma of 2.2, so a dim panel stays readable as the eye sees it.
    double light = (value / 63.0) * (p.contrast / 255.0);
    return static_cast<uint8_t>(std::lround(255.0 * std::pow(light, 1.0 / 2.2)));
}

}  // namespace

extern "C" {

void board_ssd1320_host_attach(void) {
    g_fr = FrameSignal{};
    {
        chip::HostAccess access;
        Panel& p = g_panel;
        p.ram.fill(0);
        p.commands.clear();
        p.unknown.clear();
        p.current.clear();
        p.expected = 0;
        p.contrast = 0x7F;
        p.display_on = false;
        for (size_t i = 0; i < 15; i++) p.grey[i] = static_cast<uint8_t>(4 * (i + 1) > 63 ? 63 : 4 * (i + 1));
        p.col_start = 0, p.col_end = kColumns - 1, p.row_start = 0, p.row_end = kRows - 1;
        p.col = p.row = 0;
        p.data_count = 0;
    }
    chip_spi_host_attach(on_bytes, nullptr);
}

void board_ssd1320_host_detach(void) { chip_spi_host_attach(nullptr, nullptr); }

size_t board_ssd1320_host_commands(uint8_t* bytes, size_t max, size_t* total) {
    chip::HostAccess access;
    size_t n = std::min(max, g_panel.commands.size());
    std::copy(g_panel.commands.begin(), g_panel.commands.begin() + static_cast<long>(n), bytes);
    if (total) *total = g_panel.commands.size();
    return n;
}

void board_ssd1320_host_clear_commands(void) {
    chip::HostAccess access;
    g_panel.commands.clear();
}

size_t board_ssd1320_host_unknown_commands(uint8_t* bytes, size_t max) {
    chip::HostAccess access;
    size_t n = std::min(max, g_panel.unknown.size());
    std::copy(g_panel.unknown.begin(), g_panel.unknown.begin() + static_cast<long>(n), bytes);
    return n;
}

uint8_t board_ssd1320_host_contrast(void) {
    chip::HostAccess access;
    return g_panel.contrast;
}

bool board_ssd1320_host_display_on(void) {
    chip::HostAccess access;
    return g_panel.display_on;
}

bool board_ssd1320_host_panel_powered(void) {
    chip::HostAccess access;
    return chip_gpio[2].ODR & 1u;
}

uint8_t board_ssd1320_host_pixel(uint32_t x, uint32_t y) {
    if (x >= BOARD_SSD1320_WIDTH || y >= BOARD_SSD1320_HEIGHT) return 0;
    chip::HostAccess access;
    uint8_t byte = g_panel.ram[y * kColumns + x / 2];
    return (x % 2) ? (byte >> 4) : (byte & 0xF);
}

size_t board_ssd1320_host_data_count(void) {
    chip::HostAccess access;
    return g_panel.data_count;
}

void board_ssd1320_host_picture(uint8_t picture[BOARD_SSD1320_WIDTH * BOARD_SSD1320_HEIGHT]) {
    chip::HostAccess access;
    for (uint32_t y = 0; y < BOARD_SSD1320_HEIGHT; y++) {
        for (uint32_t x = 0; x < BOARD_SSD1320_WIDTH; x++) picture[y * BOARD_SSD1320_WIDTH + x] = shown(x, y);
    }
}

bool board_ssd1320_host_save_png(const char* path) {
    std::vector<uint8_t> picture(BOARD_SSD1320_WIDTH * BOARD_SSD1320_HEIGHT);
    board_ssd1320_host_picture(picture.data());
    return board_png_write(path, picture.data(), BOARD_SSD1320_WIDTH, BOARD_SSD1320_HEIGHT, false);
}

bool board_ssd1320_host_save_raw(const char* path) {
    std::vector<uint8_t> levels(BOARD_SSD1320_WIDTH * BOARD_SSD1320_HEIGHT);
    uint8_t contrast;
    {
        chip::HostAccess access;
        for (uint32_t y = 0; y < BOARD_SSD1320_HEIGHT; y++) {
            for (uint32_t x = 0; x < BOARD_SSD1320_WIDTH; x++) levels[y * BOARD_SSD1320_WIDTH + x] = level_shown(x, y);
        }
        contrast = g_panel.contrast;
    }
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    bool ok = std::fprintf(file, "P5\n# contrast %u\n%u %u\n15\n", static_cast<unsigned>(contrast), BOARD_SSD1320_WIDTH,
                           BOARD_SSD1320_HEIGHT) > 0 &&
              std::fwrite(levels.data(), 1, levels.size(), file) == levels.size();
    return std::fclose(file) == 0 && ok;
}

}  // extern "C"

namespace {

void snap_back_command(HostControlCall* call) { host_control_save_file(call, board_ssd1320_host_save_png); }

void snap_back_raw_command(HostControlCall* call) { host_control_save_file(call, board_ssd1320_host_save_raw); }

HOST_CONTROL_ROWS(g_display_rows,
                  {"snap back", "FILE",
                   "save the back display as the eye sees it now as a PNG: each pixel's light (grey level"
                   " times contrast) through a gamma of 2.2 (a relative FILE is from the device's working folder)",
                   1, 1, HostControlRowRestOfLine, snap_back_command},
                  {"snap back raw", "FILE",
                   "save the back display's exact pixel levels now: a PGM of 160 x 80 levels 0..15 (0 while"
                   " the panel is off), the contrast in its comment line \"# contrast N\"",
                   1, 1, HostControlRowRestOfLine, snap_back_raw_command});

}  // namespace
