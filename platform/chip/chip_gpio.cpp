// GPIO ports and the external-interrupt controller.
#include <cstring>

#include "chip.h"
#include "chip_host.h"
#include "chip_model.h"

extern "C" {
ChipGpio chip_gpio[CHIP_GPIO_PORT_COUNT];
ChipExti chip_exti;
}

namespace chip {
namespace {

uint16_t g_external_high[CHIP_GPIO_PORT_COUNT];    // levels driven from outside
uint16_t g_external_driven[CHIP_GPIO_PORT_COUNT];  // pins driven from outside
uint16_t g_level[CHIP_GPIO_PORT_COUNT];            // last computed input levels

struct Watch {
    uint32_t port;
    uint16_t pins;
    ChipGpioHostWatcher watcher;
    void* context;
};
constexpr size_t kWatches = 8;
Watch g_watches[kWatches];

uint32_t pin_mode(const ChipGpio& port, uint32_t pin) { return (port.MODER >> (2 * pin)) & 3u; }

// The pins whose two-bit field (MODER, PUPDR) holds value, as a mask of 16 pins.
uint16_t pins_with_field(uint32_t fields, uint32_t value) {
    uint32_t low = fields & 0x55555555u;
    uint32_t high = (fields >> 1) & 0x55555555u;
    uint32_t match = (value & 1u ? low : ~low) & (value & 2u ? high : ~high) & 0x55555555u;
    // Packs bit 2i into bit i.
    match = (match | (match >> 1)) & 0x33333333u;
    match = (match | (match >> 2)) & 0x0F0F0F0Fu;
    match = (match | (match >> 4)) & 0x00FF00FFu;
    match = (match | (match >> 8)) & 0x0000FFFFu;
    return static_cast<uint16_t>(match);
}

// Every pin's level at once. Push-pull outputs and alternate-function outputs (a pin nothing drives
// from outside) show the output register; an open-drain output let go reads high (the line's pull-up,
// on the pin or the board) unless the far end drives it; inputs, alternate-function inputs (a receive
// or clear-to-send line) and let-go open-drain outputs follow the far end when it drives them, and
// their pull-up otherwise.
uint16_t compute_levels(uint32_t index) {
    const ChipGpio& port = chip_gpio[index];
    const uint32_t odr = port.ODR;
    const uint16_t driven = g_external_driven[index];
    const uint16_t output = pins_with_field(port.MODER, CHIP_GPIO_MODE_OUTPUT);
    const uint16_t alternate = pins_with_field(port.MODER, CHIP_GPIO_MODE_ALTERNATE);
    const uint16_t released = static_cast<uint16_t>(output & port.OTYPER & odr);
    const uint16_t from_output = static_cast<uint16_t>((output & ~released) | (alternate & ~driven));
    const uint16_t let_go = static_cast<uint16_t>(released & ~driven);
    const uint16_t from_outside = static_cast<uint16_t>(driven & ~from_output & ~let_go);
    const uint16_t from_pull = static_cast<uint16_t>(~(from_output | let_go | from_outside));
    return static_cast<uint16_t>((from_output & odr) | let_go | (from_outside & g_external_high[index]) |
                                 (from_pull & pins_with_field(port.PUPDR, CHIP_GPIO_PULL_UP)));
}

IrqLevels g_exti_irqs;

void exti_update_irqs() {
    g_exti_irqs.give_all(CHIP_EXTI_LINES, ChipIrqEXTI0, (chip_exti.RPR1 | chip_exti.FPR1) & chip_exti.IMR1);
}

// Edges of a port's inputs reach the EXTI lines whose source is this port.
void port_update(uint32_t index) {
    uint16_t before = g_level[index];
    uint16_t after = compute_levels(index);
    g_level[index] = after;
    chip_gpio[index].IDR = after;
    for (const Watch& w : g_watches) {
        if (w.watcher && w.port == index && ((before ^ after) & w.pins)) {
            w.watcher(index, after, static_cast<uint16_t>((before ^ after) & w.pins), w.context);
        }
    }
    uint16_t rising = static_cast<uint16_t>(after & ~before);
    uint16_t falling = static_cast<uint16_t>(before & ~after);
    // EXTI line n watches pin n of the port its source selects.
    for (uint32_t edges = rising | falling; edges; edges &= edges - 1) {
        uint32_t line = static_cast<uint32_t>(__builtin_ctz(edges));
        uint32_t source = (chip_exti.EXTICR[line / 4] >> (8 * (line % 4))) & 0xFFu;
        if (source != index) continue;
        uint32_t bit = 1u << line;
        if ((rising & bit) && (chip_exti.RTSR1 & bit)) chip_exti.RPR1 |= bit;
        if ((falling & bit) && (chip_exti.FTSR1 & bit)) chip_exti.FPR1 |= bit;
    }
    exti_update_irqs();
}

uint32_t port_of(uint32_t offset) { return offset / sizeof(ChipGpio); }

void gpio_read(uint32_t offset) { port_update(port_of(offset)); }

void gpio_write(uint32_t offset, uint32_t old_value) {
    uint32_t index = port_of(offset);
    ChipGpio& port = chip_gpio[index];
    uint32_t reg = offset % sizeof(ChipGpio);
    if (reg == offsetof(ChipGpio, BSRR)) {
        uint32_t v = port.BSRR;
        port.ODR = (port.ODR | (v & 0xFFFFu)) & ~(v >> 16);
        port.BSRR = 0;
    } else if (reg == offsetof(ChipGpio, BRR)) {
        port.ODR &= ~(port.BRR & 0xFFFFu);
        port.BRR = 0;
    } else if (reg == offsetof(ChipGpio, IDR)) {
        port.IDR = old_value;
    }
    port_update(index);
}

void gpio_reset() {
    g_exti_irqs.forget();
    for (uint32_t i = 0; i < CHIP_GPIO_PORT_COUNT; i++) {
        std::memset(&chip_gpio[i], 0, sizeof(ChipGpio));
        chip_gpio[i].MODER = 0xFFFFFFFFu;  // every pin analog after reset
        g_external_high[i] = 0;
        g_external_driven[i] = 0;
        g_level[i] = 0;
    }
}

ModelRegistration gpio_model(chip_gpio, sizeof(chip_gpio), {gpio_read, gpio_write, gpio_reset});

void exti_write(uint32_t offset, uint32_t old_value) {
    if (offset == offsetof(ChipExti, RPR1) || offset == offsetof(ChipExti, FPR1)) {
        volatile uint32_t* reg = offset == offsetof(ChipExti, RPR1) ? &chip_exti.RPR1 : &chip_exti.FPR1;
        *reg = old_value & ~*reg;  // write one to clear
    } else if (offset == offsetof(ChipExti, SWIER1)) {
        chip_exti.RPR1 |= chip_exti.SWIER1 & chip_exti.RTSR1;
        chip_exti.SWIER1 = 0;
    }
    exti_update_irqs();
}

void exti_read(uint32_t) {}

ModelRegistration exti_model(&chip_exti, sizeof(chip_exti), {exti_read, exti_write, nullptr});

}  // namespace

bool pin_routed(const PinRoute& route) {
    if (route.port >= CHIP_GPIO_PORT_COUNT || route.pin >= 16) return false;
    const ChipGpio& port = chip_gpio[route.port];
    uint32_t function = (port.AFR[route.pin / 8] >> (4 * (route.pin % 8))) & 0xFu;
    return pin_mode(port, route.pin) == CHIP_GPIO_MODE_ALTERNATE && function == route.function;
}

}  // namespace chip

extern "C" void chip_gpio_host_set_input(uint32_t port, uint32_t pin, bool high) {
    if (port >= CHIP_GPIO_PORT_COUNT || pin >= 16) return;
    chip::HostAccess access;
    chip::g_external_driven[port] |= static_cast<uint16_t>(1u << pin);
    if (high) {
        chip::g_external_high[port] |= static_cast<uint16_t>(1u << pin);
    } else {
        chip::g_external_high[port] &= static_cast<uint16_t>(~(1u << pin));
    }
    chip::port_update(port);
}

extern "C" void chip_gpio_host_watch(uint32_t port, uint16_t pins, ChipGpioHostWatcher watcher, void* context) {
    if (port >= CHIP_GPIO_PORT_COUNT || !watcher) return;
    chip::HostAccess access;
    for (chip::Watch& w : chip::g_watches) {
        if (!w.watcher) {
            w = chip::Watch{port, pins, watcher, context};
            return;
        }
    }
}

extern "C" void chip_gpio_host_unwatch(ChipGpioHostWatcher watcher, void* context) {
    chip::HostAccess access;
    for (chip::Watch& w : chip::g_watches) {
        if (w.watcher == watcher && w.context == context) w = chip::Watch{};
    }
}
