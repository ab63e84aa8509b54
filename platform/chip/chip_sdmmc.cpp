// SD/MMC controller 1 with its internal DMA.
#include <rtos_host.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "chip.h"
#include "chip_model.h"
#include "chip_sdmmc.h"
#include "chip_sdmmc_host.h"

extern "C" {
// Simulates the SD/MMC controller behind its register block. A register write lands in
// sdmmc_write, where a command goes straight to the attached card's callbacks and may start one
// data transfer, held in g_transfer. That transfer ends at its due time, through an alarm or at an
// earlier register access that finds it due. service() is the common step: it finishes a due
// transfer, then derives the FIFO flags and the interrupt line from the result, in that order.
// Code that changes STAR, MASKR or the FIFO must be followed by those two updates.
ChipSdmmc chip_sdmmc1;
}

namespace chip {
namespace {

// Fixed, not derived from the RCC registers. It only feeds the bus view in chip_sdmmc_host_bus;
// how long a transfer takes is the card's own answer.
constexpr uint32_t kKernelClockHz = 160000000;

// Borrowed pointer: the table must stay valid while it is attached.
const ChipSdmmcHostCard* g_card = nullptr;
void* g_card_context = nullptr;

// Snapshot of the data path registers taken when the command starts it, so later writes to DLENR
// or IDMABASE0 do not alter a transfer under way.
struct Transfer {
    bool active = false;
    bool to_card = false;
    bool dma = false;
    uint64_t address = 0;
    uint32_t size = 0;
    uint64_t due_ns = 0;
};

Transfer g_transfer;
uint32_t g_transfer_alarm = 0;  // the data's end on the bus, when it takes time
std::deque<uint32_t> g_rx_fifo;

// CK PC12, CMD PD2, D0 to D3 PC8 to PC11: alternate function 12.
constexpr PinRoute kPins[] = {{2, 12, 12}, {3, 2, 12}, {2, 8, 12}, {2, 9, 12}, {2, 10, 12}, {2, 11, 12}};

// The line is a level: it stays up until the flag is cleared or masked.
void update_irq() {
    bool request = (chip_sdmmc1.STAR & chip_sdmmc1.MASKR) != 0;
    irq_level(ChipIrqSDMMC1, request);
}

void update_fifo_flags() {
    uint32_t star = chip_sdmmc1.STAR & ~(CHIP_SDMMC_STA_RXFIFOHF | CHIP_SDMMC_STA_RXFIFOE);
    // Half of 16 words is 8. The queue itself is not limited to 16: a 512-byte read puts in 128
    // words at once, and this flag stays set until fewer than 8 are left.
    if (g_rx_fifo.size() >= CHIP_SDMMC_FIFO_WORDS / 2) star |= CHIP_SDMMC_STA_RXFIFOHF;
    if (g_rx_fifo.empty()) star |= CHIP_SDMMC_STA_RXFIFOE;
    chip_sdmmc1.STAR = star;
}

uint32_t flag_of(ChipSdmmcHostData result) {
    switch (result) {
        case ChipSdmmcHostDataOk: return CHIP_SDMMC_STA_DATAEND | CHIP_SDMMC_STA_DBCKEND;
        case ChipSdmmcHostDataTimeout: return CHIP_SDMMC_STA_DTIMEOUT;
        default: return CHIP_SDMMC_STA_DCRCFAIL;
    }
}

void cancel_transfer_alarm() {
    // 0 stands for no alarm pending.
    if (g_transfer_alarm) rtos_host_alarm_cancel(g_transfer_alarm);
    g_transfer_alarm = 0;
}

// Moves the data of a transfer whose time has come.
void complete_transfer() {
    Transfer t = g_transfer;
    // Cleared before the card is called, so the transfer is no longer active and cannot complete
    // twice.
    g_transfer = Transfer{};
    cancel_transfer_alarm();
    chip_sdmmc1.STAR &= ~CHIP_SDMMC_STA_DPSMACT;
    if (!g_card) {
        chip_sdmmc1.STAR |= CHIP_SDMMC_STA_DTIMEOUT;
        return;
    }
    ChipSdmmcHostData result;
    if (t.dma) {
        // Memory is touched only now, not at the start, so the firmware's buffer must stay valid
        // until the transfer ends or is aborted.
        auto* memory = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t.address));
        if (t.to_card) {
            std::vector<uint8_t> copy(memory, memory + t.size);
            result = g_card->data(g_card_context, true, copy.data(), t.size);
        } else {
            std::vector<uint8_t> data(t.size);
            result = g_card->data(g_card_context, false, data.data(), t.size);
            // The controller writes what it received even when the CRC then fails.
            if (result != ChipSdmmcHostDataTimeout) std::memcpy(memory, data.data(), t.size);
        }
    } else {
        // Rounded up to whole words: 6 bytes give an 8-byte buffer and two FIFO words, the last
        // two bytes zero.
        std::vector<uint8_t> data((t.size + 3) & ~3u);
        result = g_card->data(g_card_context, t.to_card, data.data(), t.size);
        if (!t.to_card && result != ChipSdmmcHostDataTimeout) {
            for (size_t i = 0; i < data.size(); i += 4) {
                uint32_t word;
                std::memcpy(&word, &data[i], 4);  // first byte on the bus in the low bits
                g_rx_fifo.push_back(word);
            }
        }
    }
    chip_sdmmc1.STAR |= flag_of(result);
    chip_sdmmc1.DCNTR = 0;
}

void service() {
    if (g_transfer.active && now_ns() >= g_transfer.due_ns) complete_transfer();
    update_fifo_flags();
    update_irq();
}

void abort_transfer() {
    // A transfer that has completed can no longer be aborted: no DABORT, and the card is not told.
    if (!g_transfer.active) return;
    g_transfer = Transfer{};
    cancel_transfer_alarm();
    chip_sdmmc1.STAR = (chip_sdmmc1.STAR & ~CHIP_SDMMC_STA_DPSMACT) | CHIP_SDMMC_STA_DABORT;
    if (g_card && g_card->abort) g_card->abort(g_card_context);
}

void transfer_due(void*) {
    std::lock_guard<ModelLock> guard(lock());
    // This alarm is spent, so its handle is dropped before service() could try to cancel it.
    g_transfer_alarm = 0;
    service();
}

void start_data() {
    uint32_t dctrl = chip_sdmmc1.DCTRL;
    // DLENR counts bytes in its low 25 bits; a length of 0 starts nothing.
    uint32_t size = chip_sdmmc1.DLENR & 0x01FFFFFFu;
    if (size == 0) return;
    Transfer t;
    t.active = true;
    t.to_card = !(dctrl & CHIP_SDMMC_DCTRL_DTDIR);
    t.dma = chip_sdmmc1.IDMACTRL & CHIP_SDMMC_IDMACTRL_IDMAEN;
    t.address = (static_cast<uint64_t>(chip_sdmmc1.IDMABASE0_HI) << 32) | chip_sdmmc1.IDMABASE0;
    t.size = size;
    uint64_t delay = g_card && g_card->data_delay_ns ? g_card->data_delay_ns(g_card_context, size) : 0;
    t.due_ns = now_ns() + delay;
    g_transfer = t;
    chip_sdmmc1.STAR |= CHIP_SDMMC_STA_DPSMACT;
    chip_sdmmc1.DCNTR = size;
    // Without a delay the data has moved before the CMDR write returns, so CMDREND and DATAEND
    // show up together.
    if (delay == 0) {
        complete_transfer();
        return;
    }
    // The end comes by itself, as the controller's data path finishes: its flags and interrupt then.
    cancel_transfer_alarm();
    g_transfer_alarm = rtos_host_alarm_add(t.due_ns, transfer_due, nullptr);
}

void run_command() {
    uint32_t cmdr = chip_sdmmc1.CMDR;
    uint32_t index = cmdr & CHIP_SDMMC_CMDR_CMDINDEX;
    uint32_t wait = chip_field_get(cmdr, CHIP_SDMMC_CMDR_WAITRESP);
    // Aborted before the card sees the stop command, so its abort callback comes ahead of
    // command().
    if (cmdr & CHIP_SDMMC_CMDR_CMDSTOP) abort_transfer();
    uint32_t response[4] = {0, 0, 0, 0};
    bool powered = chip_field_get(chip_sdmmc1.POWER, CHIP_SDMMC_POWER_PWRCTRL) == CHIP_SDMMC_POWER_PWRCTRL_ON;
    ChipSdmmcHostAnswer answer = ChipSdmmcHostAnswerNone;
    // Off the controller's pins the card hears no command: the response times out.
    if (g_card && powered && pins_routed(kPins))
        answer = g_card->command(g_card_context, index, chip_sdmmc1.ARGR, response);
    chip_sdmmc1.RESPCMDR = index;
    if (wait == 0) {
        chip_sdmmc1.STAR |= CHIP_SDMMC_STA_CMDSENT;
    } else if (answer == ChipSdmmcHostAnswerNone) {
        chip_sdmmc1.STAR |= CHIP_SDMMC_STA_CTIMEOUT;
    } else {
        chip_sdmmc1.RESP1 = response[0];
        chip_sdmmc1.RESP2 = response[1];
        chip_sdmmc1.RESP3 = response[2];
        chip_sdmmc1.RESP4 = response[3];
        // An answer without CRC (R3) never reports a CRC failure.
        bool crc_bad = answer == ChipSdmmcHostAnswerCrcError && wait != 2;
        chip_sdmmc1.STAR |= crc_bad ? CHIP_SDMMC_STA_CCRCFAIL : CHIP_SDMMC_STA_CMDREND;
        // Data starts only after a good response: a time-out, a bad CRC or a command with no
        // response leaves the data path idle.
        if (!crc_bad && (cmdr & CHIP_SDMMC_CMDR_CMDTRANS)) start_data();
    }
    chip_sdmmc1.CMDR = cmdr & ~CHIP_SDMMC_CMDR_CPSMEN;
}

void sdmmc_read(uint32_t offset) {
    if (offset == offsetof(ChipSdmmc, FIFO)) {
        // A read that is due must fill the FIFO before the word is taken; an empty FIFO reads 0.
        service();
        chip_sdmmc1.FIFO = 0;
        if (!g_rx_fifo.empty()) {
            chip_sdmmc1.FIFO = g_rx_fifo.front();
            g_rx_fifo.pop_front();
        }
    }
    service();
}

void sdmmc_write(uint32_t offset, uint32_t old_value) {
    // Runs before the write takes effect, so a transfer already due completes even if this write
    // would abort it.
    service();
    switch (offset) {
        case offsetof(ChipSdmmc, CMDR):
            if (chip_sdmmc1.CMDR & CHIP_SDMMC_CMDR_CPSMEN) run_command();
            break;
        case offsetof(ChipSdmmc, ICR):
            // The mask leaves out bits 12 to 20, so DPSMACT and the receive FIFO flags follow the
            // state and cannot be cleared here.
            chip_sdmmc1.STAR &= ~(chip_sdmmc1.ICR & CHIP_SDMMC_STA_STATIC_FLAGS);
            chip_sdmmc1.ICR = 0;
            break;
        case offsetof(ChipSdmmc, DCTRL):
            if (chip_sdmmc1.DCTRL & CHIP_SDMMC_DCTRL_FIFORST) {
                abort_transfer();
                g_rx_fifo.clear();
                chip_sdmmc1.DCTRL &= ~CHIP_SDMMC_DCTRL_FIFORST;
            }
            break;
        case offsetof(ChipSdmmc, IDMACTRL):
            // The internal DMA switched off: a transfer still waiting for its data moves nothing.
            if (!(chip_sdmmc1.IDMACTRL & CHIP_SDMMC_IDMACTRL_IDMAEN) && g_transfer.active && g_transfer.dma) {
                abort_transfer();
            }
            break;
        case offsetof(ChipSdmmc, STAR):
        case offsetof(ChipSdmmc, RESPCMDR):
        case offsetof(ChipSdmmc, RESP1):
        case offsetof(ChipSdmmc, RESP2):
        case offsetof(ChipSdmmc, RESP3):
        case offsetof(ChipSdmmc, RESP4):
        case offsetof(ChipSdmmc, DCNTR):
        case offsetof(ChipSdmmc, FIFO):
            *(reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_sdmmc1) + offset)) = old_value;
            break;
        case offsetof(ChipSdmmc, POWER):
            if (chip_field_get(chip_sdmmc1.POWER, CHIP_SDMMC_POWER_PWRCTRL) != CHIP_SDMMC_POWER_PWRCTRL_ON) {
                abort_transfer();
                g_rx_fifo.clear();
            }
            break;
        default: break;
    }
    update_fifo_flags();
    update_irq();
}

// The attached card survives a reset, and its abort callback is not called for a dropped transfer.
void sdmmc_reset() {
    std::memset(&chip_sdmmc1, 0, sizeof(chip_sdmmc1));
    g_transfer = Transfer{};
    cancel_transfer_alarm();
    g_rx_fifo.clear();
    chip_sdmmc1.STAR = CHIP_SDMMC_STA_RXFIFOE;
}

ModelRegistration sdmmc_model(&chip_sdmmc1, sizeof(chip_sdmmc1),
                              {sdmmc_read, sdmmc_write, sdmmc_reset, [](uint32_t) {
                                   return bus_clock_on(chip_rcc.AHB2ENR1, chip_rcc.AHB2RSTR1, CHIP_RCC_AHB2_1_SDMMC1);
                               }});

}  // namespace
}  // namespace chip

extern "C" {

void chip_sdmmc_host_attach_card(const ChipSdmmcHostCard* card, void* context) {
    chip::HostAccess access;
    chip::g_card = card;
    chip::g_card_context = context;
}

ChipSdmmcHostBus chip_sdmmc_host_bus(void) {
    chip::HostAccess access;
    uint32_t clkcr = chip_sdmmc1.CLKCR;
    uint32_t div = chip_field_get(clkcr, CHIP_SDMMC_CLKCR_CLKDIV);
    uint32_t width = chip_field_get(clkcr, CHIP_SDMMC_CLKCR_WIDBUS);
    ChipSdmmcHostBus bus;
    // A divider of 0 passes the kernel clock through; otherwise 2 gives 160 MHz / 4 = 40 MHz and
    // 200 gives 400 kHz.
    bus.clock_hz = div == 0 ? chip::kKernelClockHz : chip::kKernelClockHz / (2 * div);
    bus.bus_width = width == 0 ? 1 : width == 1 ? 4 : 8;
    bus.ddr = clkcr & CHIP_SDMMC_CLKCR_DDR;
    return bus;
}

}  // extern "C"
