// OCTOSPI1 with its I/O manager, indirect write on two data lines.
#include <algorithm>
#include <cstring>

#include "chip.h"
#include "chip_model.h"
#include "chip_octospi.h"

extern "C" {
// Register writes land in these two structs first, and the write hooks then react to the new
// values. A data byte arrives through a write to DR or through the DMA port; both paths test the
// same settings, hand the byte to the attached device and raise TCF. A shared flag records that
// bytes have gone, so that idle() follows a burst rather than each byte. Resets clear the
// registers but leave the device attached.
ChipOctospi chip_octospi1;
ChipOctospim chip_octospim;
}

namespace chip {
namespace {

constexpr uint32_t kOctospiEnable = 1u << 4;   // AHB2ENR2
constexpr uint32_t kManagerEnable = 1u << 21;  // AHB2ENR1
constexpr uint32_t kAf = 10;

const OctospiDevice* g_device = nullptr;
bool g_sent_since_idle = false;

bool clocks_on() {
    return bus_clock_on(&chip_rcc.AHB2ENR2, kOctospiEnable) && bus_clock_on(&chip_rcc.AHB2ENR1, kManagerEnable);
}

bool pins_routed() { return pin_alternate(1, 1, kAf) && pin_alternate(1, 0, kAf) && pin_alternate(1, 10, kAf); }

// The settings under which a byte reaches the pins as four two-bit clocks.
bool can_send() {
    const ChipOctospi& o = chip_octospi1;
    return clocks_on() && (o.CR & CHIP_OCTOSPI_CR_EN) && chip_field_get(o.CR, CHIP_OCTOSPI_CR_FMODE) == 0 &&
           chip_field_get(o.CCR, CHIP_OCTOSPI_CCR_IMODE) == 0 && chip_field_get(o.CCR, CHIP_OCTOSPI_CCR_ADMODE) == 0 &&
           chip_field_get(o.CCR, CHIP_OCTOSPI_CCR_ABMODE) == 0 &&
           chip_field_get(o.CCR, CHIP_OCTOSPI_CCR_DMODE) == CHIP_OCTOSPI_DMODE_TWO_LINES &&
           (chip_octospim.P1CR & CHIP_OCTOSPIM_PCR_CLKEN);
}

// The peripheral sends whatever its pins do; only pins in their function carry the clocks out.
void send(uint8_t byte) {
    if (!can_send()) return;
    if (g_device && pins_routed()) g_device->clocks(&byte, 1);
    // Set even when the pins are not routed, so idle() can come without clocks() before it.
    g_sent_since_idle = true;
    chip_octospi1.SR |= CHIP_OCTOSPI_SR_TCF;
}

// The bytes of one access or one DMA service have gone: the lines rest.
void settle() {
    if (g_sent_since_idle && g_device) g_device->idle();
    // With the flag down, a second call in a row does nothing, so the service listener and
    // octospi_write() can both call this.
    g_sent_since_idle = false;
}

void octospi_write(uint32_t offset, uint32_t old_value) {
    // The new value is already in the register when this hook runs, so ignoring a write means
    // putting the old value back.
    if (!clocks_on()) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_octospi1) + offset) = old_value;
        return;
    }
    switch (offset) {
        case offsetof(ChipOctospi, DR): send(static_cast<uint8_t>(chip_octospi1.DR)); break;
        case offsetof(ChipOctospi, SR): chip_octospi1.SR = old_value; break;
        case offsetof(ChipOctospi, FCR):
            // Writing 1 clears: FCR = 2 drops TCF, while FCR = 0 leaves it as it was.
            chip_octospi1.SR &= ~(chip_octospi1.FCR & CHIP_OCTOSPI_SR_TCF);
            chip_octospi1.FCR = 0;
            break;
        default: break;
    }
    // A write that sets EN or DMAEN can make the request ready, so the DMA is served within the
    // same access, before the lines rest.
    dma_service();
    settle();
}

void octospi_reset() {
    std::memset(&chip_octospi1, 0, sizeof(chip_octospi1));
    g_sent_since_idle = false;
}

void manager_write(uint32_t offset, uint32_t old_value) {
    if (!bus_clock_on(&chip_rcc.AHB2ENR1, kManagerEnable)) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_octospim) + offset) = old_value;
    }
}

void manager_reset() { std::memset(&chip_octospim, 0, sizeof(chip_octospim)); }

bool dma_can_take(uint32_t) { return can_send() && (chip_octospi1.CR & CHIP_OCTOSPI_CR_DMAEN); }
void dma_take(uint32_t, uint32_t value, uint32_t) { send(static_cast<uint8_t>(value)); }

// Sending changes nothing the request depends on, so a run goes whole or not at all.
uint32_t dma_take_block(uint32_t request, const uint8_t* source, uint32_t units, uint32_t unit_bytes) {
    if (!dma_can_take(request)) return 0;
    if (g_device && pins_routed()) {
        if (unit_bytes == 1) {
            g_device->clocks(source, units);
        } else {
            // Wider units give up only their first byte, the low one in little-endian memory, to
            // match dma_take(): with 4-byte units, bytes 0, 4, 8 and so on. A run of 600 units
            // goes out in pieces of 256, 256 and 88.
            uint8_t bytes[256];
            for (uint32_t done = 0; done < units;) {
                uint32_t n = std::min<uint32_t>(units - done, sizeof(bytes));
                for (uint32_t i = 0; i < n; i++) bytes[i] = source[(done + i) * unit_bytes];
                g_device->clocks(bytes, n);
                done += n;
            }
        }
    }
    g_sent_since_idle = true;
    chip_octospi1.SR |= CHIP_OCTOSPI_SR_TCF;
    return units;
}

const DmaRequestPort kDmaPort{dma_can_take, dma_take, nullptr, nullptr, dma_take_block};

struct Setup {
    Setup() {
        dma_attach_request(CHIP_DMA_REQUEST_OCTOSPI1, &kDmaPort);
        dma_add_service_listener(settle);
        bus_reset_register(&chip_rcc.AHB2RSTR2, kOctospiEnable, octospi_reset);
        bus_reset_register(&chip_rcc.AHB2RSTR1, kManagerEnable, manager_reset);
    }
};
Setup g_setup;

ModelRegistration octospi_model(&chip_octospi1, sizeof(chip_octospi1), {nullptr, octospi_write, octospi_reset});
ModelRegistration manager_model(&chip_octospim, sizeof(chip_octospim), {nullptr, manager_write, manager_reset});

}  // namespace

// Keeps the pointer itself, so the device must outlive its attachment; null detaches it.
void octospi_attach(const OctospiDevice* device) { g_device = device; }

}  // namespace chip
