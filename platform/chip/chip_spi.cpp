// SPI controller 1, transmit side.
#include <cstring>

#include "chip.h"
#include "chip_model.h"
#include "chip_spi.h"
#include "chip_spi_host.h"

extern "C" {
ChipSpi chip_spi1;
}

namespace chip {
namespace {

constexpr PinRoute kPins[] = {{0, 5, 5}, {0, 7, 5}};  // SCK PA5, MOSI PA7: alternate function 5

ChipSpiHostSink g_sink = nullptr;
void* g_sink_context = nullptr;
uint64_t g_busy_until_ns = 0;  // the last byte is on the wire until then

// One byte at the bus clock: the SPI kernel clock (the core clock here) over the prescaler.
uint64_t byte_ns() {
    uint32_t divider = 2u << chip_field_get(chip_spi1.CFG1, CHIP_SPI_CFG1_MBR);
    uint64_t hz = sysclk_hz() / divider;
    return hz ? 8ull * 1000000000ull / hz : 0;
}

bool running() { return (chip_spi1.CR1 & CHIP_SPI_CR1_SPE) && (chip_spi1.CR1 & CHIP_SPI_CR1_CSTART); }

void update_status() {
    uint32_t sr = chip_spi1.SR & (CHIP_SPI_SR_EOT | CHIP_SPI_SR_TXTF | CHIP_SPI_SR_OVR);
    uint64_t now = now_ns();
    if (now < g_busy_until_ns) {
        // The FIFO is modelled one byte deep: room and completion come when the byte has left.
        request_spin(static_cast<uint32_t>(g_busy_until_ns - now));
    } else {
        if (chip_spi1.CR1 & CHIP_SPI_CR1_SPE) sr |= CHIP_SPI_SR_TXP;
        sr |= CHIP_SPI_SR_TXC;
    }
    chip_spi1.SR = sr;
}

void spi_write(uint32_t offset, uint32_t old_value) {
    switch (offset) {
        case offsetof(ChipSpi, TXDR):
            if (running()) {
                // Clock and data leave only on pins in the controller's alternate function.
                if (g_sink && pins_routed(kPins)) g_sink(static_cast<uint8_t>(chip_spi1.TXDR), g_sink_context);
                chip_spi1.SR |= CHIP_SPI_SR_EOT;
                g_busy_until_ns = now_ns() + byte_ns();
            }
            break;
        case offsetof(ChipSpi, IFCR):
            chip_spi1.SR &= ~chip_spi1.IFCR;
            chip_spi1.IFCR = 0;
            break;
        case offsetof(ChipSpi, SR):
        case offsetof(ChipSpi, RXDR):
            *(reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_spi1) + offset)) = old_value;
            break;
        case offsetof(ChipSpi, CR1):
            if (!(chip_spi1.CR1 & CHIP_SPI_CR1_SPE)) chip_spi1.CR1 &= ~CHIP_SPI_CR1_CSTART;
            break;
        default: break;
    }
    update_status();
}

void spi_read(uint32_t) { update_status(); }

void spi_reset() {
    std::memset(&chip_spi1, 0, sizeof(chip_spi1));
    chip_spi1.CRCPOLY = 0x107;
    g_busy_until_ns = 0;
}

ModelRegistration spi_model(&chip_spi1, sizeof(chip_spi1), {spi_read, spi_write, spi_reset, [](uint32_t) {
                                                                return bus_clock_on(chip_rcc.APB2ENR, chip_rcc.APB2RSTR,
                                                                                    CHIP_RCC_APB2_SPI1);
                                                            }});

}  // namespace
}  // namespace chip

extern "C" void chip_spi_host_attach(ChipSpiHostSink sink, void* context) {
    chip::HostAccess access;
    chip::g_sink = sink;
    chip::g_sink_context = context;
}
