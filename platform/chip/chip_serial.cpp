// U(S)ART ports and the general-purpose DMA controller that feeds them.
#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>

#include "chip.h"
#include "chip_host.h"
#include "chip_model.h"
#include <rtos_host.h>

extern "C" {
ChipUsart chip_usart[6];
ChipDma chip_gpdma1;
}

namespace chip {
namespace {

constexpr uint32_t kPorts = 6;
constexpr uint32_t kIrq[kPorts] = {ChipIrqUSART1, ChipIrqUSART2, ChipIrqUSART3,
                                   ChipIrqUART4,  ChipIrqUART5,  ChipIrqUSART6};
constexpr uint32_t kRxRequest[kPorts] = {CHIP_DMA_REQUEST_USART1_RX, CHIP_DMA_REQUEST_USART2_RX,
                                         CHIP_DMA_REQUEST_USART3_RX, CHIP_DMA_REQUEST_UART4_RX,
                                         CHIP_DMA_REQUEST_UART5_RX,  CHIP_DMA_REQUEST_USART6_RX};
constexpr uint32_t kTxRequest[kPorts] = {CHIP_DMA_REQUEST_USART1_TX, CHIP_DMA_REQUEST_USART2_TX,
                                         CHIP_DMA_REQUEST_USART3_TX, CHIP_DMA_REQUEST_UART4_TX,
                                         CHIP_DMA_REQUEST_UART5_TX,  CHIP_DMA_REQUEST_USART6_TX};
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr uint32_t kErrorOverrun = 8;

// Bus clock of each port: enable register (APB2 for USART1, APB1 for the others) and bit.
bool port_clocked(uint32_t index) {
    switch (index) {
        case 0: return bus_clock_on(chip_rcc.APB2ENR, chip_rcc.APB2RSTR, CHIP_RCC_APB2_USART1);
        case 1: return bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_USART2);
        case 2: return bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_USART3);
        case 3: return bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_UART4);
        case 4: return bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_UART5);
        default: return bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_USART6);
    }
}

// The pins the board wires each port's transmit and receive lines to (alternate function 7); the
// ports the board leaves unwired have no pin to check.
struct PortPins {
    bool wired;
    PinRoute tx;
    PinRoute rx;
};
constexpr PortPins kPins[kPorts] = {
    {true, {1, 6, 7}, {1, 7, 7}},  // USART1: PB6, PB7
    {true, {0, 2, 7}, {0, 3, 7}},  // USART2: PA2, PA3
    {false, {}, {}},
    {false, {}, {}},
    {false, {}, {}},
    {true, {2, 3, 7}, {2, 2, 7}},  // USART6, the console: PC3, PC2
};

bool tx_routed(uint32_t index) { return !kPins[index].wired || pin_routed(kPins[index].tx); }
bool rx_routed(uint32_t index) { return !kPins[index].wired || pin_routed(kPins[index].rx); }

struct RxByte {
    uint8_t byte;
    uint32_t errors;
    uint32_t baud = 0;  // the sender's rate; 0: whatever the port uses
};

struct Line {
    std::deque<uint8_t> tx_held;      // in the transmit FIFO, held by flow control
    std::deque<uint64_t> tx_done_ns;  // bytes on the wire: when each has left (real time)
    std::deque<RxByte> wire;          // arriving, not yet in the receive FIFO
    std::deque<RxByte> rx_fifo;
    bool cts = true;
    bool loopback = false;
    ChipSerialHostSink sink = nullptr;
    void* sink_context = nullptr;
};

Line g_lines[kPorts];

uint32_t index_of(uint32_t usart_number) {
    switch (usart_number) {
        case 1: return 0;
        case 2: return 1;
        case 3: return 2;
        case 4: return 3;
        case 5: return 4;
        case 6: return 5;
        default: return kPorts;
    }
}

bool enabled(const ChipUsart& u, uint32_t bit) { return (u.CR1 & CHIP_USART_CR1_UE) && (u.CR1 & bit); }

// Length of one frame on the line, from the programmed divisor and prescaler.
uint64_t frame_ns(const ChipUsart& u) {
    uint32_t presc = u.PRESC & CHIP_USART_PRESC_PRESCALER;
    uint64_t clock = sysclk_hz() / kPrescalers[presc < 12 ? presc : 11];
    uint32_t brr = u.BRR & 0xFFFFu;
    uint64_t div = (u.CR1 & CHIP_USART_CR1_OVER8) ? (((brr & 0xFFF0u) | ((brr & 7u) << 1))) : brr;
    if (div == 0 || clock == 0) return 0;
    uint64_t baud = (u.CR1 & CHIP_USART_CR1_OVER8) ? clock * 2 / div : clock / div;
    return baud ? 10ull * 1000000000ull / baud : 0;
}

uint64_t port_clock(const ChipUsart& u) {
    uint32_t presc = u.PRESC & CHIP_USART_PRESC_PRESCALER;
    return sysclk_hz() / kPrescalers[presc < 12 ? presc : 11];
}

uint64_t programmed_baud(const ChipUsart& u) {
    uint32_t brr = u.BRR & 0xFFFFu;
    bool over8 = u.CR1 & CHIP_USART_CR1_OVER8;
    uint64_t div = over8 ? ((brr & 0xFFF0u) | ((brr & 7u) << 1)) : brr;
    if (div == 0) return 0;
    return over8 ? port_clock(u) * 2 / div : port_clock(u) / div;
}

bool rate_matches(const ChipUsart& u, uint32_t baud) {
    uint64_t own = programmed_baud(u);
    return own * 100 >= uint64_t{baud} * 97 && own * 100 <= uint64_t{baud} * 103;
}

// The rate detection measured the peer's bit time: the divisor as the chip computes it.
void adopt_rate(ChipUsart& u, uint32_t baud) {
    uint64_t clock = port_clock(u);
    if (u.CR1 & CHIP_USART_CR1_OVER8) {
        uint32_t div = static_cast<uint32_t>((2 * clock + baud / 2) / baud);
        u.BRR = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
    } else {
        u.BRR = static_cast<uint32_t>((clock + baud / 2) / baud) & 0xFFFFu;
    }
}

void drop_departed(Line& line) {
    if (line.tx_done_ns.empty()) return;
    uint64_t now = now_ns();
    while (!line.tx_done_ns.empty() && line.tx_done_ns.front() <= now) line.tx_done_ns.pop_front();
}

uint32_t tx_occupancy(Line& line) {
    drop_departed(line);
    return static_cast<uint32_t>(line.tx_held.size() + line.tx_done_ns.size());
}

void receive_into(uint32_t index, RxByte b);

// A byte leaves on the wire: to the peer sink, or back into the port's own receiver.
void put_on_wire(uint32_t index, uint8_t byte, bool paced) {
    Line& line = g_lines[index];
    if (paced && !virtual_time()) {
        uint64_t start = line.tx_done_ns.empty() ? now_ns() : line.tx_done_ns.back();
        line.tx_done_ns.push_back(start + frame_ns(chip_usart[index]));
    }
    if (line.loopback) {
        receive_into(index, RxByte{byte, 0});
    } else if (line.sink && tx_routed(index)) {
        line.sink(&byte, 1, line.sink_context);
    }
}

void flush_held(uint32_t index) {
    Line& line = g_lines[index];
    while (!line.tx_held.empty() && line.cts) {
        uint8_t b = line.tx_held.front();
        line.tx_held.pop_front();
        put_on_wire(index, b, true);
    }
}

bool flow_held(uint32_t index) { return (chip_usart[index].CR3 & CHIP_USART_CR3_CTSE) && !g_lines[index].cts; }

void transmit(uint32_t index, uint8_t byte, bool paced) {
    Line& line = g_lines[index];
    if (flow_held(index) || !line.tx_held.empty()) {
        line.tx_held.push_back(byte);
        if (!flow_held(index)) flush_held(index);
        return;
    }
    put_on_wire(index, byte, paced);
}

// Moves arrived bytes into the receive FIFO while it has room; their line errors come with them.
void refill(uint32_t index) {
    ChipUsart& u = chip_usart[index];
    Line& line = g_lines[index];
    if (!enabled(u, CHIP_USART_CR1_RE)) return;
    while (!line.wire.empty() && line.rx_fifo.size() < CHIP_USART_FIFO_SIZE) {
        RxByte b = line.wire.front();
        line.wire.pop_front();
        bool detecting = (u.CR2 & CHIP_USART_CR2_ABREN) && !(u.ISR & CHIP_USART_ISR_ABRF);
        if (b.baud && detecting) {
            adopt_rate(u, b.baud);
        } else if (b.baud && !rate_matches(u, b.baud)) {
            b.byte = static_cast<uint8_t>(~b.byte ^ 0x5Au);  // sampled at the wrong bit times
            b.errors |= ChipSerialHostErrorFraming;
        }
        line.rx_fifo.push_back(b);
        if (b.errors & ChipSerialHostErrorFraming) u.ISR |= CHIP_USART_ISR_FE;
        if (b.errors & ChipSerialHostErrorNoise) u.ISR |= CHIP_USART_ISR_NE;
        if (b.errors & ChipSerialHostErrorParity) u.ISR |= CHIP_USART_ISR_PE;
        if (b.errors & kErrorOverrun) u.ISR |= CHIP_USART_ISR_ORE;
        if ((u.CR2 & CHIP_USART_CR2_ABREN) && !(u.ISR & CHIP_USART_ISR_ABRF)) {
            // The first character ends the rate detection; a 0x55 frame must really be 0x55.
            bool frame_ok = chip_field_get(u.CR2, CHIP_USART_CR2_ABRMODE) != 3 || b.byte == 0x55;
            u.ISR |= CHIP_USART_ISR_ABRF | (frame_ok ? 0 : CHIP_USART_ISR_ABRE);
        }
    }
}

void receive_into(uint32_t index, RxByte b) {
    g_lines[index].wire.push_back(b);
    refill(index);
}

void update_status(uint32_t index) {
    ChipUsart& u = chip_usart[index];
    Line& line = g_lines[index];
    refill(index);
    uint32_t isr = u.ISR & (CHIP_USART_ISR_PE | CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_ORE |
                            CHIP_USART_ISR_ABRE | CHIP_USART_ISR_ABRF);
    if (enabled(u, CHIP_USART_CR1_TE)) isr |= CHIP_USART_ISR_TEACK;
    if (enabled(u, CHIP_USART_CR1_RE)) isr |= CHIP_USART_ISR_REACK;
    uint32_t occupancy = tx_occupancy(line);
    if (occupancy < CHIP_USART_FIFO_SIZE) isr |= CHIP_USART_ISR_TXFNF;
    if (occupancy == 0) isr |= CHIP_USART_ISR_TXFE | CHIP_USART_ISR_TC;
    if (!line.rx_fifo.empty()) isr |= CHIP_USART_ISR_RXFNE;
    if (line.rx_fifo.size() >= CHIP_USART_FIFO_SIZE) isr |= CHIP_USART_ISR_RXFF;
    if (line.cts) isr |= CHIP_USART_ISR_CTS;
    u.ISR = isr;
}

IrqLevels g_usart_irqs;

void update_irq(uint32_t index) {
    const ChipUsart& u = chip_usart[index];
    uint32_t isr = u.ISR;
    bool request =
        ((u.CR1 & CHIP_USART_CR1_RXFNEIE) && (isr & (CHIP_USART_ISR_RXFNE | CHIP_USART_ISR_ORE))) ||
        ((u.CR3 & CHIP_USART_CR3_EIE) && (isr & (CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_ORE))) ||
        ((u.CR1 & CHIP_USART_CR1_PEIE) && (isr & CHIP_USART_ISR_PE)) ||
        ((u.CR1 & CHIP_USART_CR1_TXFNFIE) && (isr & CHIP_USART_ISR_TXFNF)) ||
        ((u.CR1 & CHIP_USART_CR1_TCIE) && (isr & CHIP_USART_ISR_TC));
    g_usart_irqs.give(index, kIrq[index], request && (u.CR1 & CHIP_USART_CR1_UE));
}

void settle(uint32_t index) {
    update_status(index);
    dma_service();
    update_status(index);
    update_irq(index);
}

uint32_t port_of(uint32_t offset) { return offset / sizeof(ChipUsart); }

void usart_read(uint32_t offset) {
    uint32_t index = port_of(offset);
    uint32_t reg = offset % sizeof(ChipUsart);
    ChipUsart& u = chip_usart[index];
    Line& line = g_lines[index];
    if (reg == offsetof(ChipUsart, RDR)) {
        update_status(index);
        if (!line.rx_fifo.empty()) {
            u.RDR = line.rx_fifo.front().byte;
            line.rx_fifo.pop_front();
        }
    }
    settle(index);
    if (reg == offsetof(ChipUsart, ISR)) {
        // Only time drains a busy transmitter: let it pass.
        uint32_t occupancy = tx_occupancy(line);
        if (occupancy > 0) {
            uint64_t wait =
                line.tx_done_ns.empty() ? 1000 : line.tx_done_ns.front() - std::min(line.tx_done_ns.front(), now_ns());
            request_spin(static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(wait, 1000), 1000000)));
        }
    }
}

void usart_write(uint32_t offset, uint32_t old_value) {
    uint32_t index = port_of(offset);
    uint32_t reg = offset % sizeof(ChipUsart);
    ChipUsart& u = chip_usart[index];
    Line& line = g_lines[index];
    if (reg == offsetof(ChipUsart, TDR)) {
        update_status(index);
        if (enabled(u, CHIP_USART_CR1_TE) && tx_occupancy(line) < CHIP_USART_FIFO_SIZE) {
            transmit(index, static_cast<uint8_t>(u.TDR), true);
        }
    } else if (reg == offsetof(ChipUsart, ICR)) {
        uint32_t clear = u.ICR;
        if (clear & CHIP_USART_ICR_PECF) u.ISR &= ~CHIP_USART_ISR_PE;
        if (clear & CHIP_USART_ICR_FECF) u.ISR &= ~CHIP_USART_ISR_FE;
        if (clear & CHIP_USART_ICR_NECF) u.ISR &= ~CHIP_USART_ISR_NE;
        if (clear & CHIP_USART_ICR_ORECF) u.ISR &= ~CHIP_USART_ISR_ORE;
        u.ICR = 0;
    } else if (reg == offsetof(ChipUsart, RQR)) {
        if (u.RQR & CHIP_USART_RQR_RXFRQ) line.rx_fifo.clear();
        if (u.RQR & CHIP_USART_RQR_TXFRQ) {
            line.tx_held.clear();
            line.tx_done_ns.clear();
        }
        if (u.RQR & CHIP_USART_RQR_ABRRQ) u.ISR &= ~(CHIP_USART_ISR_ABRF | CHIP_USART_ISR_ABRE);
        u.RQR = 0;
    } else if (reg == offsetof(ChipUsart, ISR)) {
        u.ISR = old_value;
    } else if (reg == offsetof(ChipUsart, CR2)) {
        if ((u.CR2 & CHIP_USART_CR2_ABREN) && !(old_value & CHIP_USART_CR2_ABREN)) {
            u.ISR &= ~(CHIP_USART_ISR_ABRF | CHIP_USART_ISR_ABRE);
        }
    } else if (reg == offsetof(ChipUsart, CR3)) {
        if (!flow_held(index)) flush_held(index);
    }
    settle(index);
}

void usart_reset_all() {
    g_usart_irqs.forget();
    for (uint32_t i = 0; i < kPorts; i++) usart_reset(i);
    for (Line& line : g_lines) {
        line.cts = true;
        line.loopback = false;
        line.sink = nullptr;
        line.sink_context = nullptr;
    }
    g_lines[5].sink = chip_serial_host_stdout_sink;
}

ModelRegistration usart_model(chip_usart, sizeof(chip_usart),
                              {usart_read, usart_write, usart_reset_all,
                               [](uint32_t offset) { return port_clocked(port_of(offset)); }});

// ---- DMA ----

// What the registers do not hold: the programmed block length (restored at each linked-list reload)
// and whether the half-transfer flag was already raised for the current block.
struct ChannelState {
    uint32_t block_bytes = 0;
    bool half_done = false;
    const DmaTriggerSource* trigger = nullptr;  // set while a triggered transfer runs
    uint64_t triggers_taken = 0;                // events of the source already used or lost
    uintptr_t last_item = 0;                    // the linked-list item fetched last
    uint32_t alarm = 0;                         // pending wake-up for the block end of a triggered channel
};

ChannelState g_channel_state[CHIP_DMA_CHANNELS];
const DmaRequestPort* g_request_ports[256];
const DmaTriggerSource* g_trigger_sources[64];
uint64_t g_current_trigger = 0;
bool g_current_ends_block = false;
void (*g_service_listeners[4])() = {};

uint32_t dma_irq(uint32_t channel) {
    return channel < 8 ? ChipIrqGPDMA1Channel0 + channel : ChipIrqGPDMA1Channel8 + (channel - 8);
}

// Each flag's interrupt enable is the CCR bit at the flag's own position in CSR.
constexpr uint32_t kFlagsWithEnables = CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_HTF | CHIP_DMA_CSR_DTEF | CHIP_DMA_CSR_ULEF |
                                       CHIP_DMA_CSR_USEF | CHIP_DMA_CSR_SUSPF | CHIP_DMA_CSR_TOF;
static_assert(CHIP_DMA_CSR_TCF == CHIP_DMA_CCR_TCIE && CHIP_DMA_CSR_HTF == CHIP_DMA_CCR_HTIE &&
              CHIP_DMA_CSR_DTEF == CHIP_DMA_CCR_DTEIE && CHIP_DMA_CSR_ULEF == CHIP_DMA_CCR_ULEIE &&
              CHIP_DMA_CSR_USEF == CHIP_DMA_CCR_USEIE && CHIP_DMA_CSR_SUSPF == CHIP_DMA_CCR_SUSPIE &&
              CHIP_DMA_CSR_TOF == CHIP_DMA_CCR_TOIE);

IrqLevels g_dma_irqs;

// The channels a service looks at: enabled, requesting an interrupt, or with a low line still to give.
// Only the firmware's writes start a channel or set its enables, and each adds its channel; a service
// drops a channel that is none of these, which stays so until the next write to it.
constexpr uint32_t kAllChannels = (1u << CHIP_DMA_CHANNELS) - 1u;
uint32_t g_live_channels = kAllChannels;

template <typename F>
void for_each_live_channel(F f, uint32_t mask = kAllChannels) {
    for (uint32_t live = g_live_channels & mask; live; live &= live - 1) f(static_cast<uint32_t>(__builtin_ctz(live)));
}

void dma_update_irqs() {
    uint32_t misr = 0;
    for_each_live_channel([&](uint32_t ch) {
        const ChipDmaChannel& c = chip_gpdma1.CH[ch];
        bool request = (c.CSR & c.CCR & kFlagsWithEnables) != 0;
        if (request) misr |= 1u << ch;
        g_dma_irqs.give(ch, dma_irq(ch), request);
        if (!request && !(c.CCR & CHIP_DMA_CCR_EN) && g_dma_irqs.lowered(ch)) g_live_channels &= ~(1u << ch);
    });
    chip_gpdma1.MISR = misr;
}

void channel_reset(ChipDmaChannel& c) {
    std::memset(&c, 0, sizeof(c));
    c.CSR = CHIP_DMA_CSR_IDLEF;
}

void channel_finish(ChipDmaChannel& c) {
    c.CCR &= ~CHIP_DMA_CCR_EN;
    c.CSR |= CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_IDLEF;
}

// The channel stops with an error flag.
void channel_fail(ChipDmaChannel& c, uint32_t flag) {
    c.CCR &= ~CHIP_DMA_CCR_EN;
    c.CSR |= flag | CHIP_DMA_CSR_IDLEF;
}

uint32_t unit_bytes(const ChipDmaChannel& c) { return 1u << chip_field_get(c.CTR1, CHIP_DMA_CTR1_SDW); }

constexpr uint32_t kSupportedUpdates = CHIP_DMA_CLLR_UPDATE_ALL;
constexpr uint32_t kAllUpdates = CHIP_DMA_CLLR_UT1 | CHIP_DMA_CLLR_UT2 | CHIP_DMA_CLLR_UB1 | CHIP_DMA_CLLR_USA |
                                 CHIP_DMA_CLLR_UDA | CHIP_DMA_CLLR_UT3 | CHIP_DMA_CLLR_UB2 | CHIP_DMA_CLLR_ULL;

// A channel being enabled: its settings must be ones the model (and the hardware) can run.
void channel_start(uint32_t ch) {
    ChipDmaChannel& c = chip_gpdma1.CH[ch];
    ChannelState& state = g_channel_state[ch];
    uint32_t bytes = c.CBR1 & CHIP_DMA_CBR1_BNDT;
    uint32_t unit = unit_bytes(c);
    if (unit > 4 || bytes % unit != 0 || (c.CLLR & kAllUpdates & ~kSupportedUpdates)) {
        channel_fail(c, CHIP_DMA_CSR_USEF);
        return;
    }
    state.trigger = nullptr;
    if (chip_field_get(c.CTR2, CHIP_DMA_CTR2_TRIGPOL) != 0) {
        const DmaTriggerSource* source = g_trigger_sources[chip_field_get(c.CTR2, CHIP_DMA_CTR2_TRIGSEL)];
        if (chip_field_get(c.CTR2, CHIP_DMA_CTR2_TRIGM) != CHIP_DMA_TRIGM_SINGLE_BURST || !source) {
            channel_fail(c, CHIP_DMA_CSR_USEF);
            return;
        }
        state.trigger = source;
        state.triggers_taken = source->count();
    }
    state.block_bytes = bytes;
    state.half_done = false;
    state.last_item = 0;
    c.CSR &= ~CHIP_DMA_CSR_IDLEF;
}

// End of a block: the next linked-list item, or the end of the transfer.
void block_end(ChipDmaChannel& c, ChannelState& state) {
    c.CSR |= CHIP_DMA_CSR_TCF;
    // Only a link register that names nothing (no update bit, no address) ends the list: with update
    // bits, an address of 0 is the first word of the item's 64 KiB region.
    uint32_t link = c.CLLR & CHIP_DMA_CLLR_LA;
    if ((c.CLLR & (CHIP_DMA_CLLR_LA | kAllUpdates)) == 0) {
        channel_finish(c);
        return;
    }
    uintptr_t item = (c.CLBAR & CHIP_DMA_CLBAR_LBA) | link;
    if ((c.CLBAR & CHIP_DMA_CLBAR_LBA) == 0) {
        channel_fail(c, CHIP_DMA_CSR_ULEF);
        return;
    }
    state.last_item = item;
    uint32_t updates = c.CLLR;
    auto load32 = [&item](volatile uint32_t& reg) {
        uint32_t value;
        std::memcpy(&value, reinterpret_cast<const void*>(item), sizeof(value));
        reg = value;
        item += sizeof(value);
    };
    auto load_address = [&item](volatile uintptr_t& reg) {
        uintptr_t value;
        std::memcpy(&value, reinterpret_cast<const void*>(item), sizeof(value));
        reg = value;
        item += sizeof(value);
    };
    if (updates & CHIP_DMA_CLLR_UT1) load32(c.CTR1);
    if (updates & CHIP_DMA_CLLR_UT2) load32(c.CTR2);
    if (updates & CHIP_DMA_CLLR_UB1) {
        load32(c.CBR1);
        state.block_bytes = c.CBR1 & CHIP_DMA_CBR1_BNDT;
    }
    if (updates & CHIP_DMA_CLLR_USA) load_address(c.CSAR);
    if (updates & CHIP_DMA_CLLR_UDA) load_address(c.CDAR);
    if (updates & CHIP_DMA_CLLR_ULL) load32(c.CLLR);
    c.CBR1 = (c.CBR1 & ~CHIP_DMA_CBR1_BNDT) | state.block_bytes;
    state.half_done = false;
    if (state.block_bytes == 0) channel_finish(c);
}

bool g_servicing = false;

uint32_t dma_channel_of(uint32_t offset) { return (offset - offsetof(ChipDma, CH)) / sizeof(ChipDmaChannel); }

void dma_write(uint32_t offset, uint32_t old_value) {
    if (offset < offsetof(ChipDma, CH)) {
        if (offset == offsetof(ChipDma, MISR)) chip_gpdma1.MISR = old_value;
        return;
    }
    uint32_t ch = dma_channel_of(offset);
    ChipDmaChannel& c = chip_gpdma1.CH[ch];
    uint32_t reg = (offset - offsetof(ChipDma, CH)) % sizeof(ChipDmaChannel);
    g_live_channels |= 1u << ch;
    const bool was_enabled = (reg == offsetof(ChipDmaChannel, CCR) ? old_value : c.CCR) & CHIP_DMA_CCR_EN;
    if (reg == offsetof(ChipDmaChannel, CCR) && (c.CCR & CHIP_DMA_CCR_RESET)) {
        // Stops the channel; its configuration registers keep their values.
        c.CCR &= ~(CHIP_DMA_CCR_EN | CHIP_DMA_CCR_SUSP | CHIP_DMA_CCR_RESET);
        c.CSR = (c.CSR & ~CHIP_DMA_CSR_SUSPF) | CHIP_DMA_CSR_IDLEF;
    } else if (reg == offsetof(ChipDmaChannel, CFCR)) {
        c.CSR &= ~(c.CFCR & CHIP_DMA_CFCR_ALL);
        c.CFCR = 0;
    } else if (reg == offsetof(ChipDmaChannel, CSR)) {
        c.CSR = old_value;
    } else if (reg == offsetof(ChipDmaChannel, CCR)) {
        if ((c.CCR & CHIP_DMA_CCR_EN) && !(old_value & CHIP_DMA_CCR_EN)) channel_start(ch);
        bool running = c.CCR & CHIP_DMA_CCR_EN;
        if (running && (c.CCR & CHIP_DMA_CCR_SUSP) && !(old_value & CHIP_DMA_CCR_SUSP)) {
            // A unit in flight is atomic here: the channel suspends at once.
            c.CSR |= CHIP_DMA_CSR_SUSPF | CHIP_DMA_CSR_IDLEF;
        } else if (running && !(c.CCR & CHIP_DMA_CCR_SUSP) && (old_value & CHIP_DMA_CCR_SUSP)) {
            c.CSR &= ~CHIP_DMA_CSR_IDLEF;
        }
    }
    if (virtual_time() && !was_enabled && !(c.CCR & CHIP_DMA_CCR_EN)) {
        // Setting up a stopped channel moves nothing on it, and the others move at their next
        // service what they would move now (in virtual time nothing drains with time between the
        // two): only its interrupt line can change, a flag cleared or an enable set.
        dma_update_irqs();
        return;
    }
    dma_service();
    // What the service moved for a port's DMA requests shows in its status. A port without them
    // changes only by its own accesses and the host's, in virtual time; in real time bytes leave with
    // time.
    for (uint32_t i = 0; i < kPorts; i++) {
        if (virtual_time() && !(chip_usart[i].CR3 & (CHIP_USART_CR3_DMAT | CHIP_USART_CR3_DMAR))) continue;
        update_status(i);
        update_irq(i);
    }
}

void service_channels(uint32_t mask);

// A channel's registers show what it has moved by now; the other channels change nothing of them,
// and in virtual time they move at their own next service what they would move now.
void dma_read(uint32_t offset) {
    service_channels(offset < offsetof(ChipDma, CH) || !virtual_time() ? kAllChannels : 1u << dma_channel_of(offset));
}

void dma_reset_fn() { dma_reset_all(); }

ModelRegistration dma_model(&chip_gpdma1, sizeof(chip_gpdma1),
                            {dma_read, dma_write, dma_reset_fn, [](uint32_t) {
                                 return bus_clock_on(chip_rcc.AHB1ENR, chip_rcc.AHB1RSTR, CHIP_RCC_AHB1_GPDMA1);
                             }});

}  // namespace

void usart_reset(uint32_t index) {
    std::memset(&chip_usart[index], 0, sizeof(ChipUsart));
    Line& line = g_lines[index];
    line.tx_held.clear();
    line.tx_done_ns.clear();
    line.rx_fifo.clear();
    update_status(index);
}

bool usart_dma_tx_ready(uint32_t request) {
    for (uint32_t i = 0; i < kPorts; i++) {
        if (kTxRequest[i] != request) continue;
        const ChipUsart& u = chip_usart[i];
        return enabled(u, CHIP_USART_CR1_TE) && (u.CR3 & CHIP_USART_CR3_DMAT) &&
               g_lines[i].tx_held.size() < CHIP_USART_FIFO_SIZE;
    }
    return false;
}

void usart_dma_tx_put(uint32_t request, uint8_t byte) {
    for (uint32_t i = 0; i < kPorts; i++) {
        if (kTxRequest[i] == request) transmit(i, byte, false);
    }
}

bool usart_dma_rx_ready(uint32_t request) {
    for (uint32_t i = 0; i < kPorts; i++) {
        if (kRxRequest[i] != request) continue;
        const ChipUsart& u = chip_usart[i];
        refill(i);
        return enabled(u, CHIP_USART_CR1_RE) && (u.CR3 & CHIP_USART_CR3_DMAR) && !g_lines[i].rx_fifo.empty();
    }
    return false;
}

uint8_t usart_dma_rx_take(uint32_t request) {
    for (uint32_t i = 0; i < kPorts; i++) {
        if (kRxRequest[i] != request) continue;
        uint8_t b = g_lines[i].rx_fifo.front().byte;
        g_lines[i].rx_fifo.pop_front();
        refill(i);
        return b;
    }
    return 0;
}

namespace {

bool peripheral_can_take(uint32_t request) {
    const DmaRequestPort* port = g_request_ports[request & 0xFFu];
    return port ? port->can_take(request) : usart_dma_tx_ready(request);
}

void peripheral_take(uint32_t request, uint32_t value, uint32_t unit) {
    const DmaRequestPort* port = g_request_ports[request & 0xFFu];
    if (port) {
        port->take(request, value, unit);
    } else {
        usart_dma_tx_put(request, static_cast<uint8_t>(value));
    }
}

// One unit between memory and the peripheral; false when the peripheral is not ready or an address
// is null (the channel then has failed).
bool move_unit(ChipDmaChannel& c, uint32_t request, bool to_peripheral, uint32_t unit) {
    if (to_peripheral) {
        if (!peripheral_can_take(request)) return false;
        if (c.CSAR == 0) {
            channel_fail(c, CHIP_DMA_CSR_DTEF);
            return false;
        }
        uint32_t value = 0;
        std::memcpy(&value, reinterpret_cast<const void*>(c.CSAR), unit);
        peripheral_take(request, value, unit);
        if (c.CTR1 & CHIP_DMA_CTR1_SINC) c.CSAR = c.CSAR + unit;
    } else {
        const DmaRequestPort* port = g_request_ports[request & 0xFFu];
        bool receiver = port && port->can_give;
        if (!(receiver ? port->can_give(request) : usart_dma_rx_ready(request))) return false;
        if (c.CDAR == 0) {
            channel_fail(c, CHIP_DMA_CSR_DTEF);
            return false;
        }
        *reinterpret_cast<uint8_t*>(c.CDAR) = receiver ? port->give(request) : usart_dma_rx_take(request);
        if (c.CTR1 & CHIP_DMA_CTR1_DINC) c.CDAR = c.CDAR + 1;
    }
    return true;
}

bool g_step_units = false;

// The units left in the block at once, when the peripheral takes runs and nothing between the units
// can change what moves: the source is memory the transfer itself does not write, and the port's
// acceptance does not change by taking. Returns the bytes moved (0: go unit by unit).
uint32_t move_block(ChipDmaChannel& c, uint32_t request, uint32_t unit, uint32_t left) {
    const DmaRequestPort* port = g_request_ports[request & 0xFFu];
    uint32_t units = left / unit;
    if (g_step_units || !port || !port->take_block || !(c.CTR1 & CHIP_DMA_CTR1_SINC) || c.CSAR == 0 || units < 2) {
        return 0;
    }
    uint32_t taken = port->take_block(request, reinterpret_cast<const uint8_t*>(c.CSAR), units, unit);
    c.CSAR = c.CSAR + taken * unit;
    return taken * unit;
}

}  // namespace

namespace {

// A block's worth of units, counted down; true at its end.
bool count_down(ChipDmaChannel& c, ChannelState& state, uint32_t unit) {
    uint32_t left = c.CBR1 & CHIP_DMA_CBR1_BNDT;
    left = left > unit ? left - unit : 0;
    c.CBR1 = (c.CBR1 & ~CHIP_DMA_CBR1_BNDT) | left;
    if (!state.half_done && left <= state.block_bytes / 2) {
        state.half_done = true;
        c.CSR |= CHIP_DMA_CSR_HTF;
    }
    return left == 0;
}

void trigger_alarm_fired(void* context);

// A triggered channel that must report its block end wakes the model when the last burst is due.
bool g_catching_up = false;

void arm_trigger_alarm(uint32_t ch) {
    if (g_catching_up) return;  // a host thread: the pending wake-up stays as it is
    ChipDmaChannel& c = chip_gpdma1.CH[ch];
    ChannelState& state = g_channel_state[ch];
    if (state.alarm) rtos_host_alarm_cancel(state.alarm);
    state.alarm = 0;
    bool running = (c.CCR & CHIP_DMA_CCR_EN) && !(c.CCR & CHIP_DMA_CCR_SUSP) && state.trigger;
    if (!running || !(c.CCR & CHIP_DMA_CCR_TCIE) || (c.CSR & CHIP_DMA_CSR_TCF)) return;
    uint32_t burst = unit_bytes(c) * (chip_field_get(c.CTR1, CHIP_DMA_CTR1_SBL) + 1u);
    uint32_t left = c.CBR1 & CHIP_DMA_CBR1_BNDT;
    uint64_t bursts = (left + burst - 1) / burst;
    if (bursts == 0) bursts = 1;
    uint64_t when = state.trigger->time_of(state.triggers_taken + bursts);
    state.alarm = rtos_host_alarm_add(when, trigger_alarm_fired, reinterpret_cast<void*>(static_cast<uintptr_t>(ch)));
}

void trigger_alarm_fired(void* context) {
    std::lock_guard<ModelLock> guard(lock());
    g_channel_state[reinterpret_cast<uintptr_t>(context)].alarm = 0;
    dma_service();
}

// One burst per trigger event that has happened; whole repeats of a block that links to itself are
// skipped over but the last one or two (they change nothing but the flags, and one whole repeat leaves
// the peripheral as all of them would), so a long quiet spell costs no time.
void service_triggered(uint32_t ch) {
    ChipDmaChannel& c = chip_gpdma1.CH[ch];
    ChannelState& state = g_channel_state[ch];
    uint32_t request = chip_field_get(c.CTR2, CHIP_DMA_CTR2_REQSEL);
    uint32_t unit = unit_bytes(c);
    uint32_t burst_units = chip_field_get(c.CTR1, CHIP_DMA_CTR1_SBL) + 1u;
    uint64_t events = state.trigger->count();
    uint64_t block_bursts = state.block_bytes / (unit * burst_units);
    if (block_bursts && state.last_item && (c.CLLR & CHIP_DMA_CLLR_LA) == (state.last_item & CHIP_DMA_CLLR_LA) &&
        events - state.triggers_taken > 2 * block_bursts) {
        uint64_t skip = (events - state.triggers_taken - block_bursts) / block_bursts * block_bursts;
        state.triggers_taken += skip;
        c.CSR |= CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_HTF;
    }
    // A port whose taking cannot change whether it takes the next is asked once per service.
    const DmaRequestPort* port = g_request_ports[request & 0xFFu];
    bool steady = !g_step_units && port && (port->take_block || port->steady);
    bool ready = false;
    while (state.triggers_taken < events && (c.CCR & CHIP_DMA_CCR_EN) && !(c.CCR & CHIP_DMA_CCR_SUSP)) {
        g_current_trigger = state.triggers_taken + 1;
        bool ended = false;
        for (uint32_t i = 0; i < burst_units && !ended; i++) {
            g_current_ends_block = (c.CBR1 & CHIP_DMA_CBR1_BNDT) <= unit;
            bool moved = true;
            if (ready && c.CSAR != 0) {
                uint32_t value = 0;
                std::memcpy(&value, reinterpret_cast<const void*>(c.CSAR), unit);
                port->take(request, value, unit);
                if (c.CTR1 & CHIP_DMA_CTR1_SINC) c.CSAR = c.CSAR + unit;
            } else {
                moved = move_unit(c, request, true, unit);
                ready = moved && steady;
            }
            g_current_ends_block = false;
            if (!moved) return;  // the burst waits for the peripheral
            ended = count_down(c, state, unit);
        }
        state.triggers_taken++;
        if (ended) block_end(c, state);
    }
}

}  // namespace

uint64_t dma_current_trigger() { return g_current_trigger; }
bool dma_current_unit_ends_block() { return g_current_ends_block; }

void dma_catch_up() {
    g_catching_up = true;
    dma_service();
    g_catching_up = false;
}

void dma_attach_trigger(uint32_t trigger, const DmaTriggerSource* source) {
    g_trigger_sources[trigger & 0x3Fu] = source;
}

namespace {

// Moves what one enabled channel can move now.
void service_channel(uint32_t ch) {
    ChipDmaChannel& c = chip_gpdma1.CH[ch];
    if (!(c.CCR & CHIP_DMA_CCR_EN)) return;
    ChannelState& state = g_channel_state[ch];
    if (state.trigger) {
        service_triggered(ch);
        arm_trigger_alarm(ch);
        return;
    }
    uint32_t request = chip_field_get(c.CTR2, CHIP_DMA_CTR2_REQSEL);
    bool to_peripheral = c.CTR2 & CHIP_DMA_CTR2_DREQ;
    uint32_t unit = to_peripheral ? unit_bytes(c) : 1u;
    while ((c.CCR & CHIP_DMA_CCR_EN) && !(c.CCR & CHIP_DMA_CCR_SUSP)) {
        uint32_t left = c.CBR1 & CHIP_DMA_CBR1_BNDT;
        if (left != 0) {
            uint32_t moved = to_peripheral ? move_block(c, request, unit, left) : 0;
            if (moved == 0) {
                if (!move_unit(c, request, to_peripheral, unit)) break;
                moved = unit;
            }
            left = left > moved ? left - moved : 0;
            c.CBR1 = (c.CBR1 & ~CHIP_DMA_CBR1_BNDT) | left;
            if (!state.half_done && left <= state.block_bytes / 2) {
                state.half_done = true;
                c.CSR |= CHIP_DMA_CSR_HTF;
            }
            if (left != 0) continue;
        }
        block_end(c, state);
        // One block end per channel and service, so a ring on a peripheral that never refuses
        // cannot spin here; the next access goes on.
        break;
    }
}

// The service of the channels in mask (every live one, or the one a read looks at).
void service_channels(uint32_t mask) {
    if (g_servicing) return;
    g_servicing = true;
    for_each_live_channel(service_channel, mask);
    dma_update_irqs();
    g_servicing = false;
    for (void (*listener)() : g_service_listeners) {
        if (listener) listener();
    }
}

}  // namespace

// Moves what the enabled channels can move now.
void dma_service() { service_channels(kAllChannels); }

void dma_add_service_listener(void (*listener)()) {
    for (auto& slot : g_service_listeners) {
        if (!slot) {
            slot = listener;
            return;
        }
    }
}

void dma_attach_request(uint32_t request, const DmaRequestPort* port) { g_request_ports[request & 0xFFu] = port; }

void dma_step_units(bool each_unit) { g_step_units = each_unit; }

}  // namespace chip

extern "C" void chip_dma_link_node_set(ChipDmaLinkNode* node, uint32_t ctr1, uint32_t ctr2, uint32_t cbr1,
                                       uintptr_t csar, uintptr_t cdar, uint32_t cllr) {
    auto* at = reinterpret_cast<uint8_t*>(node->bytes);
    std::memcpy(at, &ctr1, 4);
    std::memcpy(at + 4, &ctr2, 4);
    std::memcpy(at + 8, &cbr1, 4);
    std::memcpy(at + 12, &csar, sizeof(csar));
    std::memcpy(at + 12 + sizeof(csar), &cdar, sizeof(cdar));
    std::memcpy(at + 12 + 2 * sizeof(csar), &cllr, 4);
}

namespace chip {

void dma_reset_all() {
    std::memset(&chip_gpdma1, 0, sizeof(chip_gpdma1));
    g_dma_irqs.forget();
    g_live_channels = kAllChannels;
    for (ChipDmaChannel& c : chip_gpdma1.CH) channel_reset(c);
    for (ChannelState& state : g_channel_state) {
        if (state.alarm) rtos_host_alarm_cancel(state.alarm);
        state = ChannelState{};
    }
}

}  // namespace chip

using namespace chip;

extern "C" {

void chip_serial_host_stdout_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void chip_serial_host_set_sink(uint32_t usart_number, ChipSerialHostSink sink, void* context) {
    uint32_t index = index_of(usart_number);
    if (index >= kPorts) return;
    HostAccess access;
    g_lines[index].sink = sink;
    g_lines[index].sink_context = context;
}

static void host_receive(uint32_t usart_number, const uint8_t* data, size_t size, uint32_t errors) {
    uint32_t index = index_of(usart_number);
    if (index >= kPorts) return;
    HostAccess access;
    if (!rx_routed(index)) return;  // the receive pin is not the port's: nothing arrives
    for (size_t i = 0; i < size; i++) g_lines[index].wire.push_back(RxByte{data[i], errors});
    settle(index);
}

void chip_serial_host_receive(uint32_t usart_number, const uint8_t* data, size_t size) {
    host_receive(usart_number, data, size, 0);
}

void chip_serial_host_receive_at_rate(uint32_t usart_number, const uint8_t* data, size_t size, uint32_t baud) {
    uint32_t index = index_of(usart_number);
    if (index >= kPorts) return;
    HostAccess access;
    if (!rx_routed(index)) return;
    for (size_t i = 0; i < size; i++) g_lines[index].wire.push_back(RxByte{data[i], 0, baud});
    settle(index);
}

void chip_serial_host_receive_with_error(uint32_t usart_number, uint8_t byte, uint32_t errors) {
    host_receive(usart_number, &byte, 1, errors);
}

void chip_serial_host_set_cts(uint32_t usart_number, bool clear_to_send) {
    uint32_t index = index_of(usart_number);
    if (index >= kPorts) return;
    HostAccess access;
    g_lines[index].cts = clear_to_send;
    if (!flow_held(index)) flush_held(index);
    settle(index);
}

bool chip_serial_host_get_rts(uint32_t usart_number) {
    if (usart_number != 1) return false;
    HostAccess access;
    const ChipUsart& u = chip_usart[0];
    refill(0);
    // RTS of USART1 is PB3 in alternate function 7.
    return pin_routed(PinRoute{1, 3, 7}) && port_clocked(0) && enabled(u, CHIP_USART_CR1_RE) &&
           (u.CR3 & CHIP_USART_CR3_RTSE) && g_lines[0].rx_fifo.size() < CHIP_USART_FIFO_SIZE;
}

void chip_serial_host_set_loopback(uint32_t usart_number, bool enabled_loopback) {
    uint32_t index = index_of(usart_number);
    if (index >= kPorts) return;
    HostAccess access;
    g_lines[index].loopback = enabled_loopback;
}

}  // extern "C"
