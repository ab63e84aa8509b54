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
// The back display's driver polls the status and writes the data register once per byte. From a
// byte sent on the locked path to the next flush those two are the quick port (chip.h), served
// inline, or the CPU-side path below while the core is not quiet. Their bytes wait in the port's
// queue for the device, which gets them under the lock with the pins and settings they were sent
// with. The port's ready_ns is the controller's own: the last byte is on the wire until then.
ChipQuickPort& g_port = chip_quick.port;

// One byte at the bus clock: the SPI kernel clock (the core clock here) over the prescaler.
uint64_t byte_ns() {
    uint32_t divider = 2u << chip_field_get(chip_spi1.CFG1, CHIP_SPI_CFG1_MBR);
    uint64_t hz = sysclk_hz() / divider;
    return hz ? 8ull * 1000000000ull / hz : 0;
}

bool running() { return (chip_spi1.CR1 & CHIP_SPI_CR1_SPE) && (chip_spi1.CR1 & CHIP_SPI_CR1_CSTART); }

bool clocked() { return bus_clock_on(chip_rcc.APB2ENR, chip_rcc.APB2RSTR, CHIP_RCC_APB2_SPI1); }

// Clock and data leave only on pins in the controller's alternate function.
void to_device(uint8_t byte) {
    if (g_sink && pins_routed(kPins)) g_sink(&byte, 1, g_sink_context);
}

// Under the lock, before any locked access or look at the models: the queue goes to the device in
// one run, and the port waits for the next byte sent on the locked path (the clock, the settings
// or the pins may change now).
void flush_queue() {
    g_port.status = nullptr;
    g_port.data = nullptr;
    if (g_port.queued == 0) return;
    // The pins cannot have changed while the bytes waited: only a locked access changes them.
    if (g_sink && pins_routed(kPins)) g_sink(g_port.queue, g_port.queued, g_sink_context);
    g_port.queued = 0;
}

void update_status(uint64_t now) {
    uint32_t sr = chip_spi1.SR & (CHIP_SPI_SR_EOT | CHIP_SPI_SR_TXTF | CHIP_SPI_SR_OVR);
    if (now < g_port.ready_ns) {
        // The FIFO is modelled one byte deep: room and completion come when the byte has left.
        request_spin(static_cast<uint32_t>(g_port.ready_ns - now));
    } else {
        if (chip_spi1.CR1 & CHIP_SPI_CR1_SPE) sr |= CHIP_SPI_SR_TXP;
        sr |= CHIP_SPI_SR_TXC;
    }
    chip_spi1.SR = sr;
}

// A byte sent on the locked path arms the port: the controller runs with its clock, and the status
// while the byte is on the wire is the one update_status has just set.
void arm_port(uint64_t ns) {
    g_port.status = &chip_spi1.SR;
    g_port.data = &chip_spi1.TXDR;
    g_port.status_busy = chip_spi1.SR;
    g_port.status_ready = chip_spi1.SR | CHIP_SPI_SR_TXP | CHIP_SPI_SR_TXC;  // as update_status sets it then
    g_port.byte_ns = static_cast<uint32_t>(ns);
}

void spi_write(uint32_t offset, uint32_t old_value) {
    uint64_t sent_ns = 0;  // a byte sent: its time on the wire
    switch (offset) {
        case offsetof(ChipSpi, TXDR):
            if (running()) {
                to_device(static_cast<uint8_t>(chip_spi1.TXDR));
                chip_spi1.SR |= CHIP_SPI_SR_EOT;
                sent_ns = byte_ns();
                g_port.ready_ns = now_ns() + sent_ns;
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
    update_status(now_ns());
    if (sent_ns > 0 && sent_ns <= UINT32_MAX) arm_port(sent_ns);
}

void spi_read(uint32_t) { update_status(now_ns()); }

void spi_reset() {
    std::memset(&chip_spi1, 0, sizeof(chip_spi1));
    chip_spi1.CRCPOLY = 0x107;
    g_port.status = nullptr;
    g_port.data = nullptr;
    g_port.ready_ns = 0;
    g_port.queued = 0;
}

ModelRegistration spi_model(&chip_spi1, sizeof(chip_spi1),
                            {spi_read, spi_write, spi_reset, [](uint32_t) { return clocked(); }});

// The status as the locked read gives it (without the clock the locked path reads zero).
bool cpu_side_read(uint32_t offset, uint32_t* value) {
    if (offset != offsetof(ChipSpi, SR) || !clocked()) return false;
    update_status(now_ns());
    *value = chip_spi1.SR;
    return true;
}

// A byte as the locked write sends it, queued for the device, where chip_reg_write's inline part
// did not take it (the core not quiet); anything else (another register, the port not armed, a full
// queue) takes the locked path.
bool cpu_side_write(uint32_t offset, uint32_t value) {
    if (offset != offsetof(ChipSpi, TXDR) || !g_port.data || g_port.queued == CHIP_QUICK_QUEUE_BYTES) return false;
    chip_spi1.TXDR = value;
    g_port.queue[g_port.queued++] = static_cast<uint8_t>(value);
    // update_status with the byte just on the wire: no room and no completion for its time.
    chip_spi1.SR = g_port.status_busy;
    g_port.ready_ns = now_ns() + g_port.byte_ns;
    request_spin(g_port.byte_ns);
    return true;
}

const CpuSidePath kCpuSide{cpu_side_read, cpu_side_write, flush_queue};
CpuSideRegistration spi_cpu_side(&chip_spi1, sizeof(chip_spi1), &kCpuSide);

}  // namespace
}  // namespace chip

extern "C" void chip_spi_host_attach(ChipSpiHostSink sink, void* context) {
    chip::HostAccess access;
    chip::g_sink = sink;
    chip::g_sink_context = context;
}
