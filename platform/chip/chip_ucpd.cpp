// USB Type-C / Power Delivery interface UCPD1 in the sink role.
#include <cstring>
#include <vector>

#include "chip.h"
#include "chip_model.h"
#include "chip_ucpd.h"
#include "chip_ucpd_host.h"

extern "C" {
// Plays the sink side of a USB-C port between the firmware's registers and a simulated far end.
// The write hook applies an accepted write, then refreshes the Type-C state and the interrupt
// level. Messages move at once: a TXSEND write pulls its bytes in through the DMA port and hands
// them to the peer, while the host's receive call puts bytes into RXDR one by one with a DMA
// service after each. Detection and both directions pass the same gates, from the block clock to
// the CC line, so one missing setup step looks like nothing attached.
ChipUcpd chip_ucpd1;
}

namespace chip {
namespace {

constexpr uint32_t kHsi16Hz = 16000000;
constexpr uint32_t kMinBitRate = 270000, kMaxBitRate = 330000;
// Written only while the block is disabled.
constexpr uint32_t kCfg1Locked = CHIP_UCPD_CFG1_HBITCLKDIV | CHIP_UCPD_CFG1_IFRGAP | CHIP_UCPD_CFG1_TRANSWIN |
                                 CHIP_UCPD_CFG1_PSC_USBPDCLK | CHIP_UCPD_CFG1_RXORDSETEN;
constexpr uint32_t kInterruptFlags = 0x0010FF7Fu;  // every SR flag that has an IMR bit
constexpr uint32_t kAnalogMode = 3;

// The far end as the host describes it. It is kept apart from State so that a block reset does not
// unplug it.
struct Peer {
    const ChipUcpdHostPeer* ops = nullptr;
    void* context = nullptr;
    uint32_t cc[2] = {0, 0};
};

// tx_active is true only while transmit() services the DMA, and tx_bytes does not grow beyond
// tx_need.
struct State {
    uint32_t reported[2] = {0, 0};  // the state each detector last reported
    bool tx_active = false;
    uint32_t tx_need = 0;
    std::vector<uint8_t> tx_bytes;
};

Peer g_peer;
State g_state;

ChipUcpd& regs() { return chip_ucpd1; }

bool clocked() {
    return (chip_rcc.APB1ENR2 & CHIP_RCC_APB1_2_UCPD1) && !(chip_rcc.APB1RSTR2 & CHIP_RCC_APB1_2_UCPD1);
}

bool enabled() { return clocked() && (regs().CFG1 & CHIP_UCPD_CFG1_UCPDEN); }

// PA15 carries CC1, PB15 CC2; the analog front end reaches them only in analog mode.
bool pin_analog(int line) {
    const ChipGpio& port = chip_gpio[line == 0 ? 0 : 1];
    // Pin 15 has the top two bits of MODER, hence the shift by 30.
    return ((port.MODER >> 30) & 3u) == kAnalogMode;
}

uint32_t vstate(int line) {
    uint32_t cr = regs().CR;
    uint32_t cc_enable = line == 0 ? CHIP_UCPD_CR_CCENABLE_CC1 : CHIP_UCPD_CR_CCENABLE_CC2;
    if (!enabled() || !(cr & CHIP_UCPD_CR_ANAMODE) || !(cr & cc_enable) || !pin_analog(line)) return 0;
    if (!(chip_pwr.UCPDR & CHIP_PWR_UCPDR_UCPD_DBDIS)) return 0;  // the dead-battery Rd holds the line
    return g_peer.cc[line] & 3u;
}

bool bit_rate_ok() {
    uint32_t cfg1 = regs().CFG1;
    uint32_t psc = chip_field_get(cfg1, CHIP_UCPD_CFG1_PSC_USBPDCLK);
    if (psc > 4) return false;
    uint32_t half_bit = chip_field_get(cfg1, CHIP_UCPD_CFG1_HBITCLKDIV) + 1;
    // With PSC 0, HBITCLKDIV 26 gives 16000000 / (2 * 27) = 296296 bit/s. Values 24 to 28 pass; 23
    // gives 333333 and 29 gives 266666, both out of range.
    uint32_t rate = (kHsi16Hz >> psc) / (2 * half_bit);
    return rate >= kMinBitRate && rate <= kMaxBitRate;
}

// The CC line the far end sits on, or -1.
int peer_line() {
    // CC1 wins if the host drives both lines.
    if (g_peer.cc[0]) return 0;
    if (g_peer.cc[1]) return 1;
    return -1;
}

// The PHY reaches the far end: its line selected and sensed, and a usable bit rate.
bool line_up() {
    int line = peer_line();
    if (line < 0 || !enabled() || !bit_rate_ok()) return false;
    int selected = (regs().CR & CHIP_UCPD_CR_PHYCCSEL) ? 1 : 0;
    return selected == line && vstate(line) != 0;
}

bool listening() { return line_up() && (regs().CR & CHIP_UCPD_CR_PHYRXEN); }

void update_irq() { irq_level(ChipIrqUCPD1, (regs().SR & regs().IMR & kInterruptFlags) != 0); }

// Runs on reads as well as writes, because the line state also depends on GPIO and PWR registers,
// whose writes do not come through ucpd_write.
void update_typec() {
    ChipUcpd& u = regs();
    uint32_t sr = u.SR & ~(CHIP_UCPD_SR_TYPEC_VSTATE_CC1 | CHIP_UCPD_SR_TYPEC_VSTATE_CC2);
    for (int line = 0; line < 2; line++) {
        uint32_t v = vstate(line);
        sr |= v << (16 + 2 * line);
        uint32_t disable = line == 0 ? CHIP_UCPD_CR_CC1TCDIS : CHIP_UCPD_CR_CC2TCDIS;
        uint32_t cc_enable = line == 0 ? CHIP_UCPD_CR_CCENABLE_CC1 : CHIP_UCPD_CR_CCENABLE_CC2;
        // Only an enabled detector updates the reported state, so a change that happens while
        // CCxTCDIS is set raises its event once that bit is cleared, if the state still differs.
        if (enabled() && (u.CR & cc_enable) && !(u.CR & disable) && v != g_state.reported[line]) {
            g_state.reported[line] = v;
            sr |= line == 0 ? CHIP_UCPD_SR_TYPECEVT1 : CHIP_UCPD_SR_TYPECEVT2;
        }
    }
    u.SR = sr;
}

ChipUcpdHostOrderedSet ordered_set_of(uint32_t k_codes) {
    // An ordered set is four K-codes of 5 bits, hence the 20-bit mask.
    switch (k_codes & 0xFFFFFu) {
        case CHIP_UCPD_ORDSET_SOP: return ChipUcpdHostOrderedSetSop;
        case CHIP_UCPD_ORDSET_SOP1: return ChipUcpdHostOrderedSetSop1;
        case CHIP_UCPD_ORDSET_SOP2: return ChipUcpdHostOrderedSetSop2;
        default: return ChipUcpdHostOrderedSetOther;
    }
}

void to_peer(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size) {
    if (g_peer.ops && g_peer.ops->message && line_up()) g_peer.ops->message(ordered_set, data, size, g_peer.context);
}

void transmit() {
    ChipUcpd& u = regs();
    g_state.tx_active = true;
    g_state.tx_need = u.TX_PAYSZR & CHIP_UCPD_TX_PAYSZR_TXPAYSZ;
    g_state.tx_bytes.clear();
    // The whole payload is collected inside this call through dma_can_take and dma_take, so the
    // channel must be armed before TXSEND is written. With TX_PAYSZR 6 and only 4 bytes ready, the
    // test below finds 4 < 6 and aborts.
    dma_service();
    g_state.tx_active = false;
    if (g_state.tx_bytes.size() < g_state.tx_need) {
        u.SR |= CHIP_UCPD_SR_TXUND | CHIP_UCPD_SR_TXMSGABT;  // the data did not come in time
        return;
    }
    // Means sent, not received: the flag is set even when to_peer drops the message for want of a
    // peer or a usable line.
    u.SR |= CHIP_UCPD_SR_TXMSGSENT;
    to_peer(ordered_set_of(u.TX_ORDSETR), g_state.tx_bytes.data(), g_state.tx_bytes.size());
}

void clear_block_state() {
    ChipUcpd& u = regs();
    u.SR = 0;
    u.RX_PAYSZR = 0;
    u.RX_ORDSETR = 0;
    // Forgetting the reported states lets a partner that is still attached raise a new event when
    // the block is enabled again.
    g_state = State{};
}

void ucpd_write(uint32_t offset, uint32_t old_value) {
    ChipUcpd& u = regs();
    auto* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&u) + offset);
    if (!clocked()) {
        *reg = old_value;
        return;
    }
    switch (offset) {
        case offsetof(ChipUcpd, CFG1):
            // The old UCPDEN decides, so even the write that clears it leaves the locked fields
            // alone. Changing them takes a second write, which may set UCPDEN again at the same
            // time.
            if (old_value & CHIP_UCPD_CFG1_UCPDEN) u.CFG1 = (u.CFG1 & ~kCfg1Locked) | (old_value & kCfg1Locked);
            if ((old_value & CHIP_UCPD_CFG1_UCPDEN) && !(u.CFG1 & CHIP_UCPD_CFG1_UCPDEN)) clear_block_state();
            break;
        case offsetof(ChipUcpd, CR): {
            uint32_t cr = u.CR;
            // The send commands are one-shot and never stay in the register; with the block
            // disabled they are dropped, not deferred. The copy in cr still carries them for the
            // tests below.
            u.CR = cr & ~(CHIP_UCPD_CR_TXSEND | CHIP_UCPD_CR_TXHRST);
            if (!enabled()) break;
            // A line switched on reports its first measurement.
            for (int line = 0; line < 2; line++) {
                uint32_t bit = line == 0 ? CHIP_UCPD_CR_CCENABLE_CC1 : CHIP_UCPD_CR_CCENABLE_CC2;
                if ((cr & bit) && !(old_value & bit)) {
                    // The event is raised for state 0 too, so the firmware also learns that
                    // nothing is attached.
                    g_state.reported[line] = vstate(line);
                    u.SR |= line == 0 ? CHIP_UCPD_SR_TYPECEVT1 : CHIP_UCPD_SR_TYPECEVT2;
                }
            }
            // With both command bits set, the Hard Reset goes out before the message.
            if (cr & CHIP_UCPD_CR_TXHRST) {
                u.SR |= CHIP_UCPD_SR_HRSTSENT;
                to_peer(ChipUcpdHostOrderedSetHardReset, nullptr, 0);
            }
            if (cr & CHIP_UCPD_CR_TXSEND) transmit();
            break;
        }
        case offsetof(ChipUcpd, ICR):
            u.SR &= ~(u.ICR & CHIP_UCPD_ICR_ALL);
            u.ICR = 0;
            break;
        case offsetof(ChipUcpd, SR):
        case offsetof(ChipUcpd, RX_ORDSETR):
        case offsetof(ChipUcpd, RX_PAYSZR):
        case offsetof(ChipUcpd, RXDR):
            *reg = old_value;  // read-only
            break;
        case offsetof(ChipUcpd, TXDR):
            if (g_state.tx_active && g_state.tx_bytes.size() < g_state.tx_need) {
                g_state.tx_bytes.push_back(static_cast<uint8_t>(u.TXDR));
            }
            break;
        default: break;
    }
    update_typec();
    update_irq();
}

void ucpd_read(uint32_t offset) {
    ChipUcpd& u = regs();
    if (offset == offsetof(ChipUcpd, RXDR)) u.SR &= ~CHIP_UCPD_SR_RXNE;  // the value stays readable
    update_typec();
    update_irq();
}

void ucpd_reset() {
    std::memset(&chip_ucpd1, 0, sizeof(chip_ucpd1));
    g_state = State{};
}

bool dma_can_take(uint32_t) {
    // The length test ends the request after TX_PAYSZR bytes even if the channel has more;
    // dma_take relies on it and does not check again.
    return g_state.tx_active && (regs().CFG1 & CHIP_UCPD_CFG1_TXDMAEN) && g_state.tx_bytes.size() < g_state.tx_need;
}

void dma_take(uint32_t, uint32_t value, uint32_t) { g_state.tx_bytes.push_back(static_cast<uint8_t>(value)); }

bool dma_can_give(uint32_t) { return (regs().CFG1 & CHIP_UCPD_CFG1_RXDMAEN) && (regs().SR & CHIP_UCPD_SR_RXNE); }

uint8_t dma_give(uint32_t) {
    // Makes room for the next byte, which receive() would otherwise count as an overrun.
    regs().SR &= ~CHIP_UCPD_SR_RXNE;
    return static_cast<uint8_t>(regs().RXDR);
}

const DmaRequestPort kTxPort{dma_can_take, dma_take};
const DmaRequestPort kRxPort{nullptr, nullptr, dma_can_give, dma_give};

struct Setup {
    Setup() {
        dma_attach_request(CHIP_DMA_REQUEST_UCPD1_TX, &kTxPort);
        dma_attach_request(CHIP_DMA_REQUEST_UCPD1_RX, &kRxPort);
    }
};
Setup g_setup;

ModelRegistration ucpd_model(&chip_ucpd1, sizeof(chip_ucpd1), {ucpd_read, ucpd_write, ucpd_reset});

void receive(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size, bool crc_ok) {
    ChipUcpd& u = regs();
    if (!listening()) return;
    uint32_t enabled_sets = chip_field_get(u.CFG1, CHIP_UCPD_CFG1_RXORDSETEN);
    if (ordered_set == ChipUcpdHostOrderedSetHardReset) {
        if (enabled_sets & CHIP_UCPD_RXORDSET_HARD_RESET) u.SR |= CHIP_UCPD_SR_RXHRSTDET;
        update_irq();
        return;
    }
    // The values of these three ordered sets double as bit positions in RXORDSETEN and as the code
    // stored in RX_ORDSETR, so renumbering them would break both.
    if (ordered_set > ChipUcpdHostOrderedSetSop2 || !(enabled_sets & (1u << ordered_set))) return;
    u.RX_ORDSETR = static_cast<uint32_t>(ordered_set);
    u.SR = (u.SR & ~CHIP_UCPD_SR_RXERR) | CHIP_UCPD_SR_RXORDDET;
    for (size_t i = 0; i < size; i++) {
        // Only dma_service runs between two bytes, so the receive channel must be armed
        // beforehand. With RXDR empty at the start and no channel, a 6-byte message keeps byte 0
        // and loses the other 5.
        if (u.SR & CHIP_UCPD_SR_RXNE) {
            u.SR |= CHIP_UCPD_SR_RXOVR;  // RXDR was not read in time: the byte is lost
            continue;
        }
        u.RXDR = data[i];
        u.SR |= CHIP_UCPD_SR_RXNE;
        dma_service();
    }
    // The size as sent, including bytes lost to an overrun.
    u.RX_PAYSZR = static_cast<uint32_t>(size);
    u.SR |= CHIP_UCPD_SR_RXMSGEND | (crc_ok ? 0 : CHIP_UCPD_SR_RXERR);
    update_irq();
}

}  // namespace
}  // namespace chip

using namespace chip;

extern "C" {

void chip_ucpd_host_attach(const ChipUcpdHostPeer* peer, void* context) {
    HostAccess access;
    // Only the pointer is kept, so the peer structure must outlive its attachment. Null detaches
    // it and leaves the CC levels as they are.
    g_peer.ops = peer;
    g_peer.context = context;
}

void chip_ucpd_host_set_cc(uint32_t cc1, uint32_t cc2) {
    HostAccess access;
    g_peer.cc[0] = cc1 & 3u;
    g_peer.cc[1] = cc2 & 3u;
    // Plugging or unplugging takes effect here, without waiting for the firmware's next register
    // access.
    update_typec();
    update_irq();
}

void chip_ucpd_host_receive(ChipUcpdHostOrderedSet ordered_set, const uint8_t* data, size_t size, bool crc_ok) {
    HostAccess access;
    receive(ordered_set, data, size, crc_ok);
}

// While this is false, receive() drops a message without setting a flag. True does not promise
// that the message's ordered set is enabled.
bool chip_ucpd_host_is_listening(void) {
    HostAccess access;
    return listening();
}

}  // extern "C"
