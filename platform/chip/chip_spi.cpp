// SPI controller 1, transmit side.
#include <array>
#include <atomic>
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

bool clocked() { return bus_clock_on(chip_rcc.APB2ENR, chip_rcc.APB2RSTR, CHIP_RCC_APB2_SPI1); }

// The back display's driver polls the status and writes the data register once per byte: those two
// take the CPU-side path (chip_model.h). Its bytes wait here for the device, which gets them under
// the lock with the pins and settings they were sent with. Written by the CPU, taken under the lock.
constexpr uint32_t kQueueBytes = 256;
std::array<uint8_t, kQueueBytes> g_queue{};
std::atomic<uint32_t> g_queue_head{0};
std::atomic<uint32_t> g_queue_tail{0};
// The byte time while the CPU-side path may send: set by a byte sent on the locked path, cleared by
// every flush (a locked access or a host's entry may change the clock or the settings). 0: not now.
std::atomic<uint64_t> g_cpu_side_byte_ns{0};

// Clock and data leave only on pins in the controller's alternate function.
void to_device(uint8_t byte) {
    if (g_sink && pins_routed(kPins)) g_sink(&byte, 1, g_sink_context);
}

void flush_queue() {
    g_cpu_side_byte_ns.store(0, std::memory_order_relaxed);
    uint32_t head = g_queue_head.load(std::memory_order_acquire);
    uint32_t tail = g_queue_tail.load(std::memory_order_relaxed);
    if (head == tail) return;
    // The pins cannot have changed while the bytes waited: only a locked access changes them.
    if (g_sink && pins_routed(kPins)) {
        // In at most two runs: the queue's end, then its start.
        uint32_t first = tail % kQueueBytes;
        uint32_t count = head - tail;
        uint32_t run = count < kQueueBytes - first ? count : kQueueBytes - first;
        g_sink(&g_queue[first], run, g_sink_context);
        if (run < count) g_sink(&g_queue[0], count - run, g_sink_context);
    }
    tail = head;
    g_queue_tail.store(tail, std::memory_order_release);
}

void update_status(uint64_t now) {
    uint32_t sr = chip_spi1.SR & (CHIP_SPI_SR_EOT | CHIP_SPI_SR_TXTF | CHIP_SPI_SR_OVR);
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
                to_device(static_cast<uint8_t>(chip_spi1.TXDR));
                chip_spi1.SR |= CHIP_SPI_SR_EOT;
                uint64_t ns = byte_ns();
                g_busy_until_ns = now_ns() + ns;
                g_cpu_side_byte_ns.store(ns, std::memory_order_relaxed);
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
}

void spi_read(uint32_t) { update_status(now_ns()); }

void spi_reset() {
    std::memset(&chip_spi1, 0, sizeof(chip_spi1));
    chip_spi1.CRCPOLY = 0x107;
    g_busy_until_ns = 0;
    g_cpu_side_byte_ns.store(0, std::memory_order_relaxed);
    g_queue_tail.store(g_queue_head.load(std::memory_order_acquire), std::memory_order_release);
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

// A byte as the locked write sends it, queued for the device; anything else (another register, the
// controller stopped, a full queue, the first byte after a flush) takes the locked path.
bool cpu_side_write(uint32_t offset, uint32_t value) {
    if (offset != offsetof(ChipSpi, TXDR)) return false;
    // Set, the byte time says the controller ran with its clock at the last locked byte, and nothing
    // that could stop either has happened since (that would have flushed and cleared it).
    uint64_t ns = g_cpu_side_byte_ns.load(std::memory_order_relaxed);
    if (!ns) return false;
    uint32_t head = g_queue_head.load(std::memory_order_relaxed);
    if (head - g_queue_tail.load(std::memory_order_acquire) == kQueueBytes) return false;
    chip_spi1.TXDR = value;
    g_queue[head % kQueueBytes] = static_cast<uint8_t>(value);
    g_queue_head.store(head + 1, std::memory_order_release);
    // update_status with the byte just on the wire: no room and no completion for its time.
    chip_spi1.SR = (chip_spi1.SR & (CHIP_SPI_SR_TXTF | CHIP_SPI_SR_OVR)) | CHIP_SPI_SR_EOT;
    g_busy_until_ns = now_ns() + ns;
    request_spin(static_cast<uint32_t>(ns));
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
