// Clock tree, power, flash access, instruction cache and system configuration models.
#include <cpu.h>

#include <cstring>

#include "chip.h"
#include "chip_host.h"
#include "chip_model.h"

extern "C" {
// Firmware and host code share these blocks as plain variables. A register access is matched to
// its model by address range, and the hooks below then adjust the stored fields. Clock state is
// derived again from the enable bits on each RCC access, and the frequency functions at the end
// turn the settled fields into hertz.
ChipRcc chip_rcc;
ChipPwr chip_pwr;
ChipFlash chip_flash;
ChipIcache chip_icache;
ChipSyscfg chip_syscfg;
}

namespace chip {
namespace {

// MSIS counts as this rate in both frequency functions, whatever range ICSCR1 holds.
constexpr uint32_t kMsisResetHz = 4000000;
constexpr uint32_t kHsi16Hz = 16000000;
constexpr uint32_t kHseHz = 16000000;

// Set from the host side; firmware clears it by writing HSECSSC to CICR.
bool g_hse_css_failed = false;
// CICR does not touch this one: only the host or a model reset clears it.
bool g_lse_css_failed = false;
bool g_lse_alive = true;

// HPRE values below 8 leave the clock undivided. From 12 up the shift skips a ratio of 32: 11
// gives 16, 12 gives 64, 15 gives 512.
uint32_t ahb_divider() {
    uint32_t hpre = chip_field_get(chip_rcc.CFGR2, CHIP_RCC_CFGR2_HPRE);
    return hpre < 8 ? 1 : (hpre == 8 ? 2 : hpre == 9 ? 4 : hpre == 10 ? 8 : hpre == 11 ? 16 : 64 << (hpre - 12));
}

void apply_core_clock(uint32_t) { cpu_set_core_clock_hz(sysclk_hz() / ahb_divider()); }

// Ready bits follow their enables; the PLL locks once its source is ready.
void rcc_update() {
    // Works on a local copy, so the PLL check below sees the ready bits just derived. One write
    // that enables HSE and the PLL therefore locks both in the same pass.
    uint32_t cr = chip_rcc.CR;
    auto follow = [&cr](uint32_t on, uint32_t ready) { cr = (cr & on) ? (cr | ready) : (cr & ~ready); };
    follow(CHIP_RCC_CR_MSISON, CHIP_RCC_CR_MSISRDY);
    follow(CHIP_RCC_CR_MSIKON, CHIP_RCC_CR_MSIKRDY);
    follow(CHIP_RCC_CR_HSION, CHIP_RCC_CR_HSIRDY);
    follow(CHIP_RCC_CR_HSI48ON, CHIP_RCC_CR_HSI48RDY);
    follow(CHIP_RCC_CR_HSEON, CHIP_RCC_CR_HSERDY);
    uint32_t source = chip_field_get(chip_rcc.PLL1CFGR, CHIP_RCC_PLL1CFGR_PLL1SRC);
    bool source_ready = (source == 1 && (cr & CHIP_RCC_CR_MSISRDY)) || (source == 2 && (cr & CHIP_RCC_CR_HSIRDY)) ||
                        (source == 3 && (cr & CHIP_RCC_CR_HSERDY));
    cr = ((cr & CHIP_RCC_CR_PLL1ON) && source_ready) ? (cr | CHIP_RCC_CR_PLL1RDY) : (cr & ~CHIP_RCC_CR_PLL1RDY);
    chip_rcc.CR = cr;

    // SW indexes the table. SWS moves only when the selected source is ready; until then it keeps
    // reporting the clock in use.
    uint32_t sw = chip_field_get(chip_rcc.CFGR1, CHIP_RCC_CFGR1_SW);
    uint32_t ready_bit[] = {CHIP_RCC_CR_MSISRDY, CHIP_RCC_CR_HSIRDY, CHIP_RCC_CR_HSERDY, CHIP_RCC_CR_PLL1RDY};
    if (cr & ready_bit[sw])
        chip_rcc.CFGR1 = (chip_rcc.CFGR1 & ~CHIP_RCC_CFGR1_SWS) | chip_field_make(CHIP_RCC_CFGR1_SWS, sw);

    uint32_t bdcr = chip_rcc.BDCR;
    bool lse_ready = (bdcr & CHIP_RCC_BDCR_LSEON) && g_lse_alive;
    bdcr = lse_ready ? (bdcr | CHIP_RCC_BDCR_LSERDY) : (bdcr & ~CHIP_RCC_BDCR_LSERDY);
    bdcr = (lse_ready && (bdcr & CHIP_RCC_BDCR_LSESYSEN)) ? (bdcr | CHIP_RCC_BDCR_LSESYSRDY)
                                                          : (bdcr & ~CHIP_RCC_BDCR_LSESYSRDY);
    // The failure shows only while LSECSSON is set.
    bdcr = (g_lse_css_failed && (bdcr & CHIP_RCC_BDCR_LSECSSON)) ? (bdcr | CHIP_RCC_BDCR_LSECSSD)
                                                                 : (bdcr & ~CHIP_RCC_BDCR_LSECSSD);
    chip_rcc.BDCR = bdcr;
    chip_rcc.CIFR = g_hse_css_failed ? CHIP_RCC_CIFR_HSECSSF : 0;
}

// Runs before the register's value is picked up, so the firmware reads freshly derived bits.
void rcc_read(uint32_t) { rcc_update(); }

// The new value is already stored when this runs; old_value is what it replaced. CICR therefore
// acts and then reads as 0, and a write to CIFR is undone.
void rcc_write(uint32_t offset, uint32_t old_value) {
    if (offset == offsetof(ChipRcc, CICR)) {
        if (chip_rcc.CICR & CHIP_RCC_CICR_HSECSSC) g_hse_css_failed = false;
        chip_rcc.CICR = 0;
    } else if (offset == offsetof(ChipRcc, CIFR)) {
        chip_rcc.CIFR = old_value;
    }
    // Only a bit going from 0 to 1 resets a peripheral; writing it again while set does nothing.
    // The model index is zero-based, so USART2 is 1.
    uint32_t newly_reset = offset == offsetof(ChipRcc, APB1RSTR1) ? chip_rcc.APB1RSTR1 & ~old_value : 0;
    if (newly_reset & CHIP_RCC_APB1_1_USART2) usart_reset(1);
    if (newly_reset & CHIP_RCC_APB1_1_USART3) usart_reset(2);
    if (newly_reset & CHIP_RCC_APB1_1_UART4) usart_reset(3);
    if (newly_reset & CHIP_RCC_APB1_1_UART5) usart_reset(4);
    if (newly_reset & CHIP_RCC_APB1_1_USART6) usart_reset(5);
    if (offset == offsetof(ChipRcc, APB2RSTR) && (chip_rcc.APB2RSTR & ~old_value & CHIP_RCC_APB2_USART1))
        usart_reset(0);
    if (offset == offsetof(ChipRcc, AHB1RSTR) && (chip_rcc.AHB1RSTR & ~old_value & CHIP_RCC_AHB1_GPDMA1))
        dma_reset_all();
    if (offset == offsetof(ChipRcc, AHB2RSTR1) && (chip_rcc.AHB2RSTR1 & ~old_value & CHIP_RCC_AHB2_1_RNG)) rng_reset();
    bus_reset_notify(offset, old_value);
    // Taken before the update because SWS can move without a CFGR1 write: with SW already on PLL1,
    // a CR write that makes the PLL ready switches the clock.
    uint32_t old_sws = chip_field_get(chip_rcc.CFGR1, CHIP_RCC_CFGR1_SWS);
    uint32_t old_hpre = chip_rcc.CFGR2;
    rcc_update();
    if (offset == offsetof(ChipRcc, CFGR1) || offset == offsetof(ChipRcc, CFGR2) ||
        old_sws != chip_field_get(chip_rcc.CFGR1, CHIP_RCC_CFGR1_SWS) || old_hpre != chip_rcc.CFGR2) {
        // Deferred work runs after the lock is released and before the access returns to the
        // firmware.
        defer(apply_core_clock, 0);
    }
}

// Also runs once at registration, so the registers hold these values before any model reset.
void rcc_reset() {
    std::memset(const_cast<ChipRcc*>(&chip_rcc), 0, sizeof(chip_rcc));
    chip_rcc.CR = CHIP_RCC_CR_MSISON | CHIP_RCC_CR_MSISRDY | CHIP_RCC_CR_MSIKON | CHIP_RCC_CR_MSIKRDY;
    chip_rcc.ICSCR1 = chip_field_make(CHIP_RCC_ICSCR1_MSISRANGE, 4) | chip_field_make(CHIP_RCC_ICSCR1_MSIKRANGE, 4);
    // Peripherals come out of the chip's reset clocked and out of reset only where the chip says so;
    // the hardware layer sets up the APB groups itself.
    chip_rcc.AHB1ENR = (1u << 8) | (1u << 31);  // flash interface and SRAM1
    g_hse_css_failed = false;
    g_lse_css_failed = false;
    g_lse_alive = true;
}

ModelRegistration rcc_model(&chip_rcc, sizeof(chip_rcc), {rcc_read, rcc_write, rcc_reset});

// Voltage scaling and booster become ready within the write itself, so a polling loop ends on its
// first read.
void pwr_write(uint32_t offset, uint32_t) {
    if (offset != offsetof(ChipPwr, VOSR)) return;
    uint32_t v = chip_pwr.VOSR | CHIP_PWR_VOSR_VOSRDY;
    v = (v & CHIP_PWR_VOSR_BOOSTEN) ? (v | CHIP_PWR_VOSR_BOOSTRDY) : (v & ~CHIP_PWR_VOSR_BOOSTRDY);
    chip_pwr.VOSR = v;
}

void pwr_reset() { chip_pwr.VOSR = CHIP_PWR_VOSR_VOSRDY | chip_field_make(CHIP_PWR_VOSR_VOS, 0); }

ModelRegistration pwr_model(&chip_pwr, sizeof(chip_pwr), {nullptr, pwr_write, pwr_reset});

// The latency field reads back what was written at once.
ModelRegistration flash_model(&chip_flash, sizeof(chip_flash), {nullptr, nullptr, nullptr});

void icache_write(uint32_t offset, uint32_t) {
    if (offset == offsetof(ChipIcache, CR)) chip_icache.CR &= ~CHIP_ICACHE_CR_CACHEINV;  // done at once
}

ModelRegistration icache_model(&chip_icache, sizeof(chip_icache), {nullptr, icache_write, nullptr});
ModelRegistration syscfg_model(&chip_syscfg, sizeof(chip_syscfg), {nullptr, nullptr, nullptr});

}  // namespace

// Fields hold the factor less one: HSE with M = 0, N = 9 and output field 0 gives 16 MHz / 1 * 10
// / 1 = 160 MHz. The product needs 64 bits, and dividing by M first truncates. No source gives 0.
uint32_t pll1_hz(uint32_t output_mask) {
    uint32_t cfgr = chip_rcc.PLL1CFGR;
    uint32_t source = chip_field_get(cfgr, CHIP_RCC_PLL1CFGR_PLL1SRC);
    uint32_t in = source == 1 ? kMsisResetHz : source == 2 ? kHsi16Hz : source == 3 ? kHseHz : 0;
    uint32_t m = chip_field_get(cfgr, CHIP_RCC_PLL1CFGR_PLL1M) + 1;
    uint32_t n = chip_field_get(chip_rcc.PLL1DIVR, CHIP_RCC_PLL1DIVR_PLL1N) + 1;
    uint32_t div = chip_field_get(chip_rcc.PLL1DIVR, output_mask) + 1;
    return static_cast<uint32_t>(static_cast<uint64_t>(in) / m * n / div);
}

// Follows SWS rather than SW, so a requested but unready clock does not count yet.
uint32_t sysclk_hz() {
    switch (chip_field_get(chip_rcc.CFGR1, CHIP_RCC_CFGR1_SWS)) {
        case CHIP_RCC_CFGR1_SW_HSI16: return kHsi16Hz;
        case CHIP_RCC_CFGR1_SW_HSE: return kHseHz;
        case CHIP_RCC_CFGR1_SW_PLL1: return pll1_hz(CHIP_RCC_PLL1DIVR_PLL1R);
        default: return kMsisResetHz;
    }
}

}  // namespace chip

extern "C" {

// Updates CIFR at once but pends no interrupt, and HSERDY still follows HSEON.
void chip_rcc_host_set_hse_css_failure(bool failed) {
    chip::HostAccess access;
    chip::g_hse_css_failed = failed;
    chip::rcc_update();
}

void chip_rcc_host_set_lse_css_failure(bool failed, bool lse_still_ready) {
    chip::HostAccess access;
    chip::g_lse_css_failed = failed;
    // A failure with lse_still_ready leaves LSERDY set beside LSECSSD; without it LSERDY drops
    // too. With failed false the second argument has no effect.
    chip::g_lse_alive = !failed || lse_still_ready;
    chip::rcc_update();
}

}  // extern "C"
