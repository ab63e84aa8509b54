// SPI2: the transmit-only master that feeds the front display's row-select shift register.
#include <cstring>

#include "chip.h"
#include "chip_model.h"
#include "chip_spi.h"

extern "C" {
ChipSpi chip_spi2;
}

namespace chip {
namespace {

constexpr uint32_t kEnable = 1u << 14;  // APB1ENR1

void (*g_sink)(uint8_t) = nullptr;

bool clock_on() { return bus_clock_on(&chip_rcc.APB1ENR1, kEnable); }

bool can_send() {
    const ChipSpi& s = chip_spi2;
    return clock_on() && (s.CR1 & CHIP_SPI_CR1_SPE) && (s.CR1 & CHIP_SPI_CR1_CSTART) && (s.CR1 & CHIP_SPI_CR1_SSI) &&
           (s.CFG2 & CHIP_SPI_CFG2_MASTER) && (s.CFG2 & CHIP_SPI_CFG2_SSM) &&
           chip_field_get(s.CFG2, CHIP_SPI_CFG2_COMM) == 1 && !(s.CFG2 & CHIP_SPI_CFG2_LSBFRST) &&
           !(s.CFG2 & (CHIP_SPI_CFG2_CPOL | CHIP_SPI_CFG2_CPHA)) && chip_field_get(s.CFG1, CHIP_SPI_CFG1_DSIZE) == 7 &&
           !(s.CFG1 & CHIP_SPI_CFG1_CRCEN);
}

// Only pins in their function carry the peripheral's bytes to the device.
bool routed() { return g_sink && pin_alternate(1, 13, 5) && pin_alternate(2, 1, 3); }

// The peripheral sends whatever its pins do.
void send(uint8_t byte) {
    if (can_send() && routed()) g_sink(byte);
}

void spi2_write(uint32_t offset, uint32_t old_value) {
    auto* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_spi2) + offset);
    if (!clock_on()) {
        *reg = old_value;
        return;
    }
    switch (offset) {
        case offsetof(ChipSpi, TXDR): send(static_cast<uint8_t>(chip_spi2.TXDR)); break;
        case offsetof(ChipSpi, IFCR):
            chip_spi2.SR &= ~chip_spi2.IFCR;
            chip_spi2.IFCR = 0;
            break;
        case offsetof(ChipSpi, SR):
        case offsetof(ChipSpi, RXDR): *reg = old_value; break;
        case offsetof(ChipSpi, CR1):
            if (!(chip_spi2.CR1 & CHIP_SPI_CR1_SPE)) chip_spi2.CR1 &= ~CHIP_SPI_CR1_CSTART;
            break;
        default: break;
    }
    chip_spi2.SR =
        (chip_spi2.SR & CHIP_SPI_SR_EOT) | ((chip_spi2.CR1 & CHIP_SPI_CR1_SPE) ? CHIP_SPI_SR_TXP : 0) | CHIP_SPI_SR_TXC;
    dma_service();
}

void spi2_reset() {
    std::memset(&chip_spi2, 0, sizeof(chip_spi2));
    chip_spi2.CRCPOLY = 0x107;
}

// Whether the pins carry the bytes, looked at with the request: nothing changes them within a service.
bool g_dma_routed = false;

bool dma_can_take(uint32_t) {
    g_dma_routed = routed();
    return can_send() && (chip_spi2.CFG1 & CHIP_SPI_CFG1_TXDMAEN);
}
// Only after dma_can_take in the same service: the settings and pins are the ones it checked.
void dma_take(uint32_t, uint32_t value, uint32_t) {
    if (g_dma_routed) g_sink(static_cast<uint8_t>(value));
}
const DmaRequestPort kDmaPort{dma_can_take, dma_take, nullptr, nullptr, nullptr, true};

struct Setup {
    Setup() {
        dma_attach_request(CHIP_DMA_REQUEST_SPI2_TX, &kDmaPort);
        bus_reset_register(&chip_rcc.APB1RSTR1, kEnable, spi2_reset);
    }
};
Setup g_setup;

ModelRegistration spi2_model(&chip_spi2, sizeof(chip_spi2), {nullptr, spi2_write, spi2_reset});

}  // namespace

void spi2_attach(void (*sink)(uint8_t)) { g_sink = sink; }

}  // namespace chip
