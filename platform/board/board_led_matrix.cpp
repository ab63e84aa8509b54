// The front LED matrix: the driver chain on OCTOSPI1, the row driver on SPI2, the scan timers.
#include <chip.h>
#include <chip_host.h>
#include <chip_model.h>
#include <host_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_led_matrix_host.h"
#include "board_png.h"

namespace {

constexpr uint32_t kChips = 9;
constexpr uint32_t kChannels = 16;
constexpr uint32_t kMaxScanLines = 32;
constexpr uint32_t kPowerPort = 1, kPowerPin = 12;  // PB12
constexpr size_t kCaptureLimit = 4u << 20;

constexpr size_t kChainBytes = 4 * kChips * kChannels / 16;  // the stream bytes of the chain's 144 clocks
constexpr uint32_t kSlots = kMaxScanLines * kChannels;

// The SDI bits of eight bytes' 32 clocks, the first byte's first clock the most significant.
uint32_t sdi_of_eight(uint64_t little_endian) {
    uint64_t x = __builtin_bswap64(little_endian) & 0x5555555555555555u;
    x = (x | (x >> 1)) & 0x3333333333333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFu;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFu;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFu;
    return static_cast<uint32_t>(x);
}

// The 144-bit chain: bit 0 is the last bit clocked in; chip k's word is bits 16 (8 - k) up.
struct ChainBits {
    unsigned __int128 low = 0;  // bits 0..127: chips 1..8
    uint16_t high = 0;          // bits 128..143: chip 0

    // count from 1 to 32 bits, the oldest first (most significant).
    void shift_in(uint32_t bits, uint32_t count) {
        high =
            static_cast<uint16_t>((static_cast<uint64_t>(high) << count) | static_cast<uint64_t>(low >> (128 - count)));
        low = (low << count) | bits;
    }
    uint16_t word(uint32_t chip) const {
        return chip == 0 ? high : static_cast<uint16_t>(low >> (16 * (kChips - 1 - chip)));
    }
    // The nine chips' words, chip 0 first.
    void words(uint16_t* out) const {
        uint64_t older = static_cast<uint64_t>(low >> 64), newer = static_cast<uint64_t>(low);
        out[0] = high;
        for (uint32_t k = 0; k < 4; k++) {
            out[1 + k] = static_cast<uint16_t>(older >> (48 - 16 * k));
            out[5 + k] = static_cast<uint16_t>(newer >> (48 - 16 * k));
        }
    }
    // The chain once a chain's worth of bytes has gone in: their SDI bits, nothing older.
    static ChainBits of_bytes(const uint8_t* bytes) {
        uint64_t eight[4];
        uint32_t last;
        std::memcpy(eight, bytes, sizeof(eight));
        std::memcpy(&last, bytes + sizeof(eight), sizeof(last));
        uint32_t first = sdi_of_eight(eight[0]);
        ChainBits bits;
        bits.high = static_cast<uint16_t>(first >> 16);
        bits.low = (static_cast<unsigned __int128>(first & 0xFFFFu) << 112) |
                   (static_cast<unsigned __int128>(sdi_of_eight(eight[1])) << 80) |
                   (static_cast<unsigned __int128>(sdi_of_eight(eight[2])) << 48) |
                   (static_cast<uint64_t>(sdi_of_eight(eight[3])) << 16) | (sdi_of_eight(last) >> 16);
        return bits;
    }
};

struct Chain {
    bool powered = false;
    ChainBits shift;  // the chain, unless it is held as bytes
    // A transfer taken whole leaves the chain as the bytes that filled it: their SDI bits are decoded
    // only when a command other than a data latch or a host looks at them.
    bool held_as_bytes = false;
    uint8_t bytes[kChainBytes] = {};
    uint32_t le_clocks = 0;
    bool preactive = false;
    bool enabled = false;
    uint16_t config[4][kChips] = {};
    // Grey data per scan line, channel and chip.
    uint16_t sram[kMaxScanLines][kChannels][kChips] = {};
    uint32_t latch_index = 0;
    bool vsync_seen = false;
    uint64_t vsync_line = 0;
    bool table_end_seen = false;
    uint64_t table_end_line = 0;  // the last line whose row byte ended the row table's block
    uint32_t data_latches = 0, vsyncs = 0, unknown = 0, clocks = 0;
    // Row driver: the line group lit while the chips drive each scan line (-1: none).
    int lit[kMaxScanLines];
    std::vector<uint8_t> capture;  // kept only once a test has asked for the stream
    bool capturing = false;
};

// On a cache line of its own: a transfer's bytes copied across a page boundary (where a neighbour's size
// could push them) cost the chain's hot path three times as much.
alignas(64) Chain g;

// Data latches of a chain held as bytes keep the bytes; the words are decoded when a host reads them.
struct LatchedBytes {
    uint8_t bytes[kSlots][kChainBytes];
    bool held[kSlots];
};
LatchedBytes g_latched;

ChainBits& chain() {
    if (g.held_as_bytes) {
        g.shift = ChainBits::of_bytes(g.bytes);
        g.held_as_bytes = false;
    }
    return g.shift;
}

void decode_latched() {
    for (uint32_t slot = 0; slot < kSlots; slot++) {
        if (!g_latched.held[slot]) continue;
        ChainBits::of_bytes(g_latched.bytes[slot]).words(&g.sram[slot / kChannels][slot % kChannels][0]);
        g_latched.held[slot] = false;
    }
}

uint32_t scan_lines() {
    uint32_t lines = ((g.config[0][0] >> 8) & 0x1Fu) + 1u;  // configuration 1, scan_line field
    return lines;
}

void clear_chips() {
    std::vector<uint8_t> capture = std::move(g.capture);
    bool capturing = g.capturing;
    g = Chain{};
    std::memset(g_latched.held, 0, sizeof(g_latched.held));
    g.capture = std::move(capture);
    g.capturing = capturing;
    for (int& l : g.lit) l = -1;
}

bool power_level() { return chip_gpio[kPowerPort].IDR & (1u << kPowerPin); }

void command(uint32_t n) {
    switch (n) {
        case 1: {
            uint32_t slots = kChannels * scan_lines();
            uint32_t slot = g.latch_index < slots ? g.latch_index : g.latch_index % slots;
            if (g.held_as_bytes) {
                std::memcpy(g_latched.bytes[slot], g.bytes, kChainBytes);
            } else {
                g.shift.words(&g.sram[slot / kChannels][slot % kChannels][0]);
            }
            g_latched.held[slot] = g.held_as_bytes;
            g.latch_index = slot + 1;
            g.data_latches++;
            break;
        }
        case 3:
            g.latch_index = 0;
            g.vsync_seen = true;
            g.vsync_line = chip::tim5_updates();
            // The firmware sends the Vsync from the compare interrupt in the line the row table ends;
            // in real time the host runs that chain of interrupts lines later than the chip would, so
            // the Vsync counts from the table's end, as on the chip. Virtual time keeps the exact line.
            if (!chip::virtual_time() && g.table_end_seen && g.vsync_line >= g.table_end_line) {
                g.vsync_line -= (g.vsync_line - g.table_end_line) % scan_lines();
            }
            g.vsyncs++;
            break;
        case 14: g.preactive = true; return;
        case 4:
        case 6:
        case 8:
        case 10:
            if (g.preactive) {
                for (uint32_t k = 0; k < kChips; k++) g.config[(n - 4) / 2][k] = chain().word(k);
            }
            break;
        case 12:
            if (g.preactive) g.enabled = true;
            break;
        case 13: g.enabled = false; break;
        default: g.unknown++; break;
    }
    g.preactive = false;
}

void le_fall() {
    if (g.le_clocks) command(g.le_clocks);
    g.le_clocks = 0;
}

// A byte's four clocks, oldest first, as nibbles: bit 3 is the first clock.
struct ByteClocks {
    uint8_t le, sdi, le_count;
};

constexpr std::array<ByteClocks, 256> kByteClocks = [] {
    std::array<ByteClocks, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++) {
        uint32_t le = 0, sdi = 0;
        for (int k = 3; k >= 0; k--) {
            le = (le << 1) | ((byte >> (2 * k + 1)) & 1u);
            sdi = (sdi << 1) | ((byte >> (2 * k)) & 1u);
        }
        uint32_t count = (le & 1u) + ((le >> 1) & 1u) + ((le >> 2) & 1u) + (le >> 3);
        table[byte] = {static_cast<uint8_t>(le), static_cast<uint8_t>(sdi), static_cast<uint8_t>(count)};
    }
    return table;
}();

// One clock: LE low ends a pulse (its command sees the chain before this clock's bit), then SDI goes in.
void clock_one(bool le, bool sdi) {
    if (!le) le_fall();
    chain().shift_in(sdi ? 1u : 0u, 1);
    if (le) g.le_clocks++;
}

bool g_step_clocks = false;  // tests: every clock on its own, the reference for the bulk path

// Four clocks at once unless LE falls after the byte's first clock: then clock by clock.
void on_byte(uint8_t byte) {
    ByteClocks c = kByteClocks[byte];
    // LE high on a suffix of the clocks (none, some or all): the only fall is before the first clock.
    bool suffix = (c.le & (c.le + 1u)) == 0;
    if (suffix && !g_step_clocks) {
        if (!(c.le & 0x8u)) le_fall();
        chain().shift_in(c.sdi, 4);
        g.le_clocks += c.le_count;
    } else {
        for (int k = 3; k >= 0; k--) clock_one(c.le & (1u << k), c.sdi & (1u << k));
    }
}

constexpr uint64_t kLeBits = 0xAAAAAAAAAAAAAAAAu;

// A chain's worth of bytes whose only LE is their last clock (a transfer of grey data with its latch
// about to fall): the bits already in the chain all leave it, so it becomes these bytes' SDI bits.
[[gnu::always_inline]] inline bool whole_chain(const uint8_t* bytes) {
    uint64_t eight[4];
    uint32_t last;
    std::memcpy(eight, bytes, sizeof(eight));
    std::memcpy(&last, bytes + sizeof(eight), sizeof(last));
    return ((eight[0] | eight[1] | eight[2] | eight[3]) & kLeBits) == 0 && (last & kLeBits) == (0x02ull << 24);
}

// Whole chains back to back (a frame's grey data): each one's latch, at the next one's first clock,
// stores it into its slot straight from the stream. Returns the bytes taken.
size_t take_whole_chains(const uint8_t* bytes, size_t count) {
    le_fall();  // the first clock's LE is low
    const uint8_t* held = bytes;
    size_t taken = kChainBytes;
    if (taken + kChainBytes <= count && whole_chain(bytes + taken)) {
        uint32_t slots = kChannels * scan_lines();
        uint32_t slot = g.latch_index < slots ? g.latch_index : g.latch_index % slots;
        uint32_t latches = 0;
        while (true) {
            std::memcpy(g_latched.bytes[slot], held, kChainBytes);
            g_latched.held[slot] = true;
            latches++;
            held = bytes + taken;
            taken += kChainBytes;
            if (taken + kChainBytes > count || !whole_chain(bytes + taken)) break;
            slot = slot + 1 < slots ? slot + 1 : 0;
        }
        g.latch_index = slot + 1;
        g.data_latches += latches;
        g.preactive = false;
    }
    std::memcpy(g.bytes, held, kChainBytes);
    g.held_as_bytes = true;
    g.le_clocks = 1;  // the last clock's LE, the only one
    return taken;
}

// Bytes without LE (the grey data between latches) go in up to eight at a time as one shift, a
// chain's worth that ends in a single LE clock at once.
void clock_bytes(const uint8_t* bytes, size_t count) {
    size_t i = 0;
    if (!g_step_clocks) {
        while (i + 8 <= count) {
            if (i + kChainBytes <= count && whole_chain(bytes + i)) {
                i += take_whole_chains(bytes + i, count - i);
                continue;
            }
            uint64_t eight;
            std::memcpy(&eight, bytes + i, sizeof(eight));
            uint64_t le = eight & kLeBits;
            uint32_t plain = le ? static_cast<uint32_t>(__builtin_ctzll(le)) / 8 : 8;  // bytes before an LE
            if (plain > 0) {
                le_fall();
                uint64_t kept = plain == 8 ? eight : eight & ((1ull << (8 * plain)) - 1);
                chain().shift_in(sdi_of_eight(kept) >> (4 * (8 - plain)), 4 * plain);
            }
            i += plain;
            if (plain < 8) on_byte(bytes[i++]);
        }
    }
    for (; i < count; i++) on_byte(bytes[i]);
}

void on_clocks(const uint8_t* bytes, size_t count) {
    if (g.capturing) {
        size_t room = g.capture.size() < kCaptureLimit ? kCaptureLimit - g.capture.size() : 0;
        g.capture.insert(g.capture.end(), bytes, bytes + std::min(count, room));
    }
    if (!g.powered) return;
    clock_bytes(bytes, count);
    g.clocks += static_cast<uint32_t>(4 * count);
}

void on_idle() {
    if (g.powered) le_fall();
}

const chip::OctospiDevice kChain{on_clocks, on_idle};

constexpr int decode_row(uint8_t byte) {
    if (byte & 0x20) return -1;
    uint32_t decoders = (byte & 0x01 ? 1 : 0) + (byte & 0x02 ? 1 : 0) + (byte & 0x40 ? 1 : 0);
    if (decoders != 1) return -1;
    int group = byte & 0x01 ? 0 : byte & 0x02 ? 8 : 16;
    int within = (byte & 0x10 ? 1 : 0) | (byte & 0x08 ? 2 : 0) | (byte & 0x04 ? 4 : 0);
    return group + within;
}

constexpr std::array<int8_t, 256> kRowOfByte = [] {
    std::array<int8_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++)
        table[byte] = static_cast<int8_t>(decode_row(static_cast<uint8_t>(byte)));
    return table;
}();

// A byte from SPI2 during a line period: latched at its end, it selects the next period's group.
void on_row_byte(uint8_t byte) {
    if (!chip::tim5_latch_output()) return;
    uint64_t next_line = chip::dma_current_trigger() + 1;
    if (chip::dma_current_unit_ends_block()) {
        g.table_end_seen = true;
        g.table_end_line = next_line - 1;
    }
    uint32_t lines = scan_lines();
    // Lines before the last Vsync may be serviced after it: count from it in both directions.
    int64_t counted = static_cast<int64_t>(next_line) - (g.vsync_seen ? static_cast<int64_t>(g.vsync_line) + 1 : 0);
    int64_t slot = counted % lines;
    if (slot < 0) slot += lines;
    g.lit[slot] = kRowOfByte[byte];
}

void on_power(uint32_t, uint16_t levels, uint16_t, void*) {
    bool on = levels & (1u << kPowerPin);
    if (on == g.powered) return;
    clear_chips();
    g.powered = on;
}

bool shows_picture() { return g.powered && g.enabled && chip::tim5_running() && chip::tim8_burst_per_trigger() > 0; }

void channels_locked(uint16_t* out) {
    std::memset(out, 0, BOARD_LED_MATRIX_CHANNELS * sizeof(uint16_t));
    if (!shows_picture()) return;
    decode_latched();
    uint32_t lines = scan_lines();
    for (uint32_t s = 0; s < lines && s < kMaxScanLines; s++) {
        int group = g.lit[s];
        if (group < 0 || group > 23) continue;
        for (uint32_t k = 0; k < kChips; k++) {
            uint32_t x = static_cast<uint32_t>(group) + 48 - 24 * (k / 3);
            for (uint32_t c = 0; c < kChannels; c++) {
                uint32_t y = c < 8 ? 15 - c : c - 8;
                out[(y * BOARD_LED_MATRIX_WIDTH + x) * 3 + k % 3] = g.sram[s][c][k];
            }
        }
    }
}

// The curve the firmware's gamma table follows at brightness 100.
const std::array<double, 256>& curve() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; i++) t[i] = 65535.0 * std::pow(i / 255.0, 1.0 / 0.35);
        return t;
    }();
    return table;
}

}  // namespace

extern "C" {

void board_led_matrix_host_attach(void) {
    chip::HostAccess access;
    g.capture.clear();
    clear_chips();
    g.powered = power_level();
    chip::octospi_attach(&kChain);
    chip::spi2_attach(on_row_byte);
    chip_gpio_host_watch(kPowerPort, 1u << kPowerPin, on_power, nullptr);
}

void board_led_matrix_host_detach(void) {
    chip::HostAccess access;
    chip::octospi_attach(nullptr);
    chip::spi2_attach(nullptr);
    chip_gpio_host_unwatch(on_power, nullptr);
}

void board_led_matrix_host_channels(uint16_t channels[BOARD_LED_MATRIX_CHANNELS]) {
    chip::HostAccess access;
    chip::dma_catch_up();  // the rows the scan has selected up to now
    channels_locked(channels);
}

uint8_t board_led_matrix_host_level(uint16_t word) {
    const auto& t = curve();
    // The largest truncated word not above this one, and the darkest level that gives it.
    double best = 0;
    for (int i = 0; i < 256; i++) {
        if (std::floor(t[i]) <= word) best = std::floor(t[i]);
    }
    for (int i = 0; i < 256; i++) {
        if (std::floor(t[i]) == best) return static_cast<uint8_t>(i);
    }
    return 0;
}

void board_led_matrix_host_picture(uint8_t picture[BOARD_LED_MATRIX_CHANNELS]) {
    std::vector<uint16_t> channels(BOARD_LED_MATRIX_CHANNELS);
    board_led_matrix_host_channels(channels.data());
    for (size_t p = 0; p < BOARD_LED_MATRIX_WIDTH * BOARD_LED_MATRIX_HEIGHT; p++) {
        picture[p * 3 + 0] = board_led_matrix_host_level(channels[p * 3 + 2]);
        picture[p * 3 + 1] = board_led_matrix_host_level(channels[p * 3 + 1]);
        picture[p * 3 + 2] = board_led_matrix_host_level(channels[p * 3 + 0]);
    }
}

bool board_led_matrix_host_save_png(const char* path) {
    std::vector<uint8_t> picture(BOARD_LED_MATRIX_CHANNELS);
    board_led_matrix_host_picture(picture.data());
    return board_png_write(path, picture.data(), BOARD_LED_MATRIX_WIDTH, BOARD_LED_MATRIX_HEIGHT, true);
}

bool board_led_matrix_host_save_raw(const char* path) {
    std::vector<uint16_t> channels(BOARD_LED_MATRIX_CHANNELS);
    board_led_matrix_host_channels(channels.data());
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    std::vector<uint8_t> bytes;
    for (uint16_t v : channels) {
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

void board_led_matrix_host_status(BoardLedMatrixStatus* status) {
    chip::HostAccess access;
    chip::dma_catch_up();
    *status = BoardLedMatrixStatus{};
    status->powered = g.powered;
    status->enabled = g.enabled;
    std::memcpy(status->config, g.config, sizeof(g.config));
    status->data_latches = g.data_latches;
    status->vsyncs = g.vsyncs;
    status->unknown_commands = g.unknown;
    uint32_t lit = 0;
    for (uint32_t s = 0; s < scan_lines() && s < kMaxScanLines; s++) lit |= g.lit[s] >= 0 ? (1u << g.lit[s]) : 0;
    status->lit_line_groups = lit;
    status->clocks = g.clocks;
}

size_t board_led_matrix_host_take_stream(uint8_t* bytes, size_t max) {
    chip::HostAccess access;
    size_t n = std::min(max, g.capture.size());
    if (n > 0) std::memcpy(bytes, g.capture.data(), n);
    g.capture.clear();
    g.capturing = true;
    return n;
}

void board_led_matrix_host_sram(uint16_t words[BOARD_LED_MATRIX_SRAM_WORDS]) {
    static_assert(sizeof(g.sram) == BOARD_LED_MATRIX_SRAM_WORDS * sizeof(uint16_t));
    chip::HostAccess access;
    decode_latched();
    std::memcpy(words, g.sram, sizeof(g.sram));
}

void board_led_matrix_host_step_clocks(bool each_clock) {
    chip::HostAccess access;
    g_step_clocks = each_clock;
}

}  // extern "C"

namespace {

void snap_front_command(HostControlCall* call) { host_control_save_file(call, board_led_matrix_host_save_png); }

void snap_front_raw_command(HostControlCall* call) { host_control_save_file(call, board_led_matrix_host_save_raw); }

HOST_CONTROL_ROWS(g_front_rows,
                  {"snap front", "FILE",
                   "save the front display as it looks now as a PNG, each channel mapped back through the"
                   " gamma curve (a relative FILE is from the device's working folder)",
                   1, 1, HostControlRowRestOfLine, snap_front_command},
                  {"snap front raw", "FILE",
                   "save the front display's channel words now: 72 x 16 pixels of blue, green and red,"
                   " 16-bit little-endian",
                   1, 1, HostControlRowRestOfLine, snap_front_raw_command});

}  // namespace
