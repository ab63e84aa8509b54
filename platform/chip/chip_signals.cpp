// What a model may ask about the rest of the chip: whether a bus clock runs (what a pin carries is
// inline in chip_model.h).
#include "chip.h"
#include "chip_model.h"

namespace chip {
namespace {

struct ResetLine {
    const volatile uint32_t* reg;
    uint32_t bit;
    void (*reset)();
};

ResetLine g_reset_lines[8];

}  // namespace

void bus_reset_register(const volatile uint32_t* reset_register, uint32_t bit, void (*reset)()) {
    for (ResetLine& line : g_reset_lines) {
        if (!line.reset) {
            line = ResetLine{reset_register, bit, reset};
            return;
        }
    }
}

void bus_reset_notify(uint32_t rcc_offset, uint32_t old_value) {
    auto* reg = reinterpret_cast<const volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_rcc) + rcc_offset);
    for (const ResetLine& line : g_reset_lines) {
        if (line.reset && line.reg == reg && (*reg & line.bit) && !(old_value & line.bit)) line.reset();
    }
}

bool bus_clock_on(const volatile uint32_t* enable_register, uint32_t bit) { return (*enable_register & bit) != 0; }

}  // namespace chip
