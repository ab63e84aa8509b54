#include "device_stage.h"

#include "chip.h"
#include "chip_host.h"
#include "cpu.h"
#include "host_control.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::string g_state_dir;
bool g_stop_after_entry = false;
std::string g_closing;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[256];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return text;
}

uint32_t word_at(const uint8_t* image, size_t offset) {
    uint32_t value;
    std::memcpy(&value, image + offset, sizeof(value));
    return value;  // the core and the host are both little-endian
}

// "" when the entry is as the stage expects it, else what is wrong.
std::string entry_fault(const ChipHostStageEntry& entry) {
    if (!entry.irq_disabled) return "interrupts are enabled at the core";
    if (entry.systick_enabled) return "SysTick is still running";
    if (entry.enabled_line >= 0) {
        const char* name = chip_irq_name(static_cast<uint32_t>(entry.enabled_line));
        return format("interrupt line %" PRId32 " (%s) is still enabled", entry.enabled_line, name ? name : "?");
    }
    if (entry.pending_line >= 0) return format("interrupt line %" PRId32 " is still pending", entry.pending_line);
    if (entry.vtor != entry.sram_base) return format("the vector table base 0x%08" PRIX32 " is not SRAM", entry.vtor);
    if (entry.image_size < 8) return format("an image of %zu bytes holds no vector table", entry.image_size);
    uint32_t stack = word_at(entry.image, 0);
    uint32_t reset = word_at(entry.image, 4);
    // A full descending stack: the first push goes below the initial value, so the end of SRAM is fine.
    if (stack <= entry.sram_base || stack > entry.sram_base + entry.sram_size) {
        return format("the initial stack pointer 0x%08" PRIX32 " is outside SRAM", stack);
    }
    if (!(reset & 1u)) return format("the reset vector 0x%08" PRIX32 " is not a Thumb address", reset);
    uint32_t target = reset & ~1u;
    if (target < entry.sram_base || target - entry.sram_base >= entry.image_size) {
        return format("the reset vector 0x%08" PRIX32 " is outside the image of %zu bytes", reset, entry.image_size);
    }
    return "";
}

void stage_enter(const ChipHostStageEntry* entry, void*) {
    std::string fault = entry_fault(*entry);
    if (!fault.empty()) {
        g_closing = "update stage entry check failed: " + fault;
        cpu_halt(kDeviceExitStageEntry);
    }
    uInt size = static_cast<uInt>(entry->image_size);
    uint32_t crc = static_cast<uint32_t>(::crc32(0, entry->image, size));
    std::string line =
        format("Update stage: image %zu bytes, CRC-32 %08" PRIX32 ", stack 0x%08" PRIX32 ", entry 0x%08" PRIX32,
               entry->image_size, crc, word_at(entry->image, 0), word_at(entry->image, 4));
    // The stage's own console line; the firmware's log had no console yet at this point of a boot.
    std::string console = line + "\r\n";
    fwrite(console.data(), 1, console.size(), stdout);
    fflush(stdout);
    std::ofstream(g_state_dir + "/stage.log", std::ios::app) << line << "\n";
    if (g_stop_after_entry) {
        g_closing = "stopped in the update stage (--stage-exit)";
        cpu_halt(kDeviceExitStageStopped);
    }
    // Nothing to install yet: the stage resets, and the entry point set the boot mode Normal before.
    chip_host_system_reset();
}

// nvic keep-enabled LINE|none: a driver that leaves its interrupt line on through a jump.
void keep_enabled_command(HostControlCall* call) {
    int64_t line = -1;
    if (std::strcmp(host_control_argument(call, 0), "none") != 0 &&
        !host_control_read_integer(call, 0, 0, ChipIrqCount - 1, &line)) {
        return;
    }
    if (host_control_checking(call)) return;
    chip_host_nvic_keep_enabled(static_cast<int32_t>(line));
}

HOST_CONTROL_ROWS(g_stage_rows, {"nvic keep-enabled", "LINE|none",
                                 "interrupt line LINE is enabled now and the interrupt controller's disable register "
                                 "no longer clears it (a driver that does not de-initialise); none ends it",
                                 1, 1, 0, keep_enabled_command});

}  // namespace

void device_stage_attach(const std::string& state_dir, bool stop_after_entry) {
    g_state_dir = state_dir;
    g_stop_after_entry = stop_after_entry;
    chip_host_set_stage_handler(stage_enter, nullptr);
}

const std::string& device_stage_closing() { return g_closing; }
