// The models' bulk paths against their unit-by-unit reference: random transfers on the stream's
// OCTOSPI request (random LE pulses of every length, data runs, whole transfers as the frame encoder
// makes them, unit widths, a null source) go out once with the DMA moving whole blocks and the LED
// chain taking bytes in runs, and once with every DMA unit and every clock on its own. Both must leave the same captured bytes, chain SRAM and configuration,
// DMA registers and interrupts at the same simulated times.
#include <board_led_matrix_host.h>
#include <chip.h>
#include <kelo_hal_display_power.h>
#include <kelo_hal_dma.h>
#include <kelo_hal_interrupt.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include <cstring>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "front_display_driver.h"
#include "front_display_scan.h"

namespace {

constexpr uint32_t kSeeds = 300;

struct Interrupt {
    uint64_t at_ns;
    uint32_t flags;
    bool operator==(const Interrupt&) const = default;
};

// What one transfer leaves behind.
struct Outcome {
    std::vector<uint8_t> stream;
    std::vector<uint16_t> sram;
    BoardLedMatrixStatus status;
    uint32_t csr, cbr1;
    uintptr_t csar_advance;
    std::vector<Interrupt> interrupts;
};

bool same_status(const BoardLedMatrixStatus& a, const BoardLedMatrixStatus& b) {
    return a.powered == b.powered && a.enabled == b.enabled && std::memcmp(a.config, b.config, sizeof(a.config)) == 0 &&
           a.data_latches == b.data_latches && a.vsyncs == b.vsyncs && a.unknown_commands == b.unknown_commands &&
           a.lit_line_groups == b.lit_line_groups && a.clocks == b.clocks;
}

// A random stream of clocks packed four to a byte: data runs with LE low, and LE pulses of the lengths
// the chips know and some they do not, with random SDI throughout.
std::vector<uint8_t> random_stream(std::mt19937& rng) {
    static const uint32_t kPulses[] = {1, 1, 1, 2, 3, 4, 5, 6, 8, 10, 12, 13, 14, 15, 16, 19};
    std::vector<bool> le, sdi;
    uint32_t pieces = 1 + rng() % 40;
    for (uint32_t p = 0; p < pieces; p++) {
        if (rng() % 4 == 0) {
            // Transfers as the frame encoder sends them, from a byte boundary on: 143 data clocks and
            // a latch, a chain's worth each.
            while (le.size() % 4 != 0) {
                le.push_back(false);
                sdi.push_back(rng() & 1u);
            }
            for (uint32_t n = 1 + rng() % 6; n > 0; n--) {
                for (uint32_t i = 0; i < 144; i++) {
                    le.push_back(i == 143);
                    sdi.push_back(rng() & 1u);
                }
            }
            continue;
        }
        uint32_t run = rng() % 3 == 0 ? rng() % 8 : rng() % 300;
        for (uint32_t i = 0; i < run; i++) {
            le.push_back(false);
            sdi.push_back(rng() & 1u);
        }
        uint32_t pulse = kPulses[rng() % std::size(kPulses)];
        for (uint32_t i = 0; i < pulse; i++) {
            le.push_back(true);
            sdi.push_back(rng() & 1u);
        }
    }
    while (le.size() % 4 != 0 || le.empty()) {
        le.push_back(rng() % 2 == 0);
        sdi.push_back(rng() & 1u);
    }
    std::vector<uint8_t> bytes(le.size() / 4);
    for (size_t i = 0; i < le.size(); i++) {
        uint32_t shift = 2 * (3 - i % 4);
        bytes[i / 4] |= static_cast<uint8_t>(((le[i] ? 2u : 0u) | (sdi[i] ? 1u : 0u)) << shift);
    }
    return bytes;
}

uint32_t g_channel = 0;

KeloHalInterruptId dma_interrupt() {
    return static_cast<KeloHalInterruptId>(kelo_hal_dma_get_gpdma_interrupt_id(g_channel));
}
std::vector<Interrupt>* g_interrupts = nullptr;
uint64_t g_time_base = 0;  // the run's start: simulated time goes on from run to run

void on_dma_interrupt(void*) {
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[g_channel];
    uint32_t flags = chip_reg_read(&ch->CSR) & (CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_HTF | CHIP_DMA_CSR_DTEF);
    g_interrupts->push_back({rtos_host_time_ns() - g_time_base, flags});
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
}

// One seed's transfer on a channel of its own, to the stream peripheral.
Outcome run_transfer(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> stream = random_stream(rng);
    uint32_t width = rng() % 3;  // byte, half-word, word
    uint32_t unit = 1u << width;
    stream.resize(std::min<size_t>(stream.size(), CHIP_DMA_CBR1_BNDT_MAX / unit));
    std::vector<uint8_t> source(stream.size() * unit);
    for (size_t i = 0; i < source.size(); i++) source[i] = i % unit == 0 ? stream[i / unit] : rng() & 0xFFu;
    bool increment = rng() % 8 != 0;
    bool null_source = rng() % 25 == 0;

    Outcome out;
    g_interrupts = &out.interrupts;
    ChipDmaChannel* ch = &CHIP_GPDMA1->CH[g_channel];
    chip_reg_write(&ch->CCR, CHIP_DMA_CCR_RESET);
    chip_reg_write(&ch->CFCR, CHIP_DMA_CFCR_ALL);
    chip_reg_write(&ch->CTR1, chip_field_make(CHIP_DMA_CTR1_SDW, width) | (increment ? CHIP_DMA_CTR1_SINC : 0) |
                                  chip_field_make(CHIP_DMA_CTR1_DDW, CHIP_DMA_WIDTH_BYTE));
    chip_reg_write(&ch->CTR2, chip_field_make(CHIP_DMA_CTR2_REQSEL, CHIP_DMA_REQUEST_OCTOSPI1) | CHIP_DMA_CTR2_DREQ);
    chip_reg_write(&ch->CBR1, static_cast<uint32_t>(source.size()));
    uintptr_t start = null_source ? 0 : reinterpret_cast<uintptr_t>(source.data());
    chip_reg_write_address(&ch->CSAR, start);
    chip_reg_write_address(&ch->CDAR, reinterpret_cast<uintptr_t>(&CHIP_OCTOSPI1->DR));
    chip_reg_write(&ch->CLLR, 0);
    uint32_t enables = (rng() % 2 ? CHIP_DMA_CCR_TCIE : 0) | (rng() % 2 ? CHIP_DMA_CCR_HTIE : 0) | CHIP_DMA_CCR_DTEIE;
    chip_reg_write(&ch->CCR, enables | CHIP_DMA_CCR_EN);
    kelo_delay_ms(1);

    out.stream.resize(source.size() + 1);
    out.stream.resize(board_led_matrix_host_take_stream(out.stream.data(), out.stream.size()));
    out.sram.resize(BOARD_LED_MATRIX_SRAM_WORDS);
    board_led_matrix_host_sram(out.sram.data());
    board_led_matrix_host_status(&out.status);
    out.csr = chip_reg_read(&ch->CSR);
    out.cbr1 = chip_reg_read(&ch->CBR1);
    out.csar_advance = chip_reg_read_address(&ch->CSAR) - start;
    g_interrupts = nullptr;
    return out;
}

// The display started as the service starts it, then every seed's transfer in turn.
std::vector<Outcome> run_all(bool unit_by_unit) {
    std::vector<Outcome> outcomes;
    board_led_matrix_host_step_clocks(unit_by_unit);
    chip::dma_step_units(unit_by_unit);
    board_fixture::run([&] {
        g_time_base = rtos_host_time_ns();
        board_led_matrix_host_attach();
        kelo_hal_display_power_pin_init();
        kelo_hal_display_power_enable();
        kelo_delay_ms(50);
        front_display_scan_init();
        front_display_driver_init(100);
        front_display_scan_start();
        front_display_driver_start();
        kelo_delay_ms(5);
        ASSERT_TRUE(kelo_hal_dma_allocate_gpdma_channel(&g_channel));
        kelo_hal_interrupt_set_isr_ex(dma_interrupt(), KeloHalInterruptPriorityHigh, on_dma_interrupt, nullptr);
        uint8_t discard[1];
        board_led_matrix_host_take_stream(discard, 0);  // the capture starts here
        for (uint32_t seed = 0; seed < kSeeds; seed++) outcomes.push_back(run_transfer(seed));
        chip_reg_write(&CHIP_GPDMA1->CH[g_channel].CCR, CHIP_DMA_CCR_RESET);
        kelo_hal_interrupt_set_isr_ex(dma_interrupt(), KeloHalInterruptPriorityHigh, nullptr, nullptr);
        kelo_hal_dma_free_gpdma_channel(g_channel);
        front_display_scan_deinit();
        front_display_driver_deinit();
        board_led_matrix_host_detach();
    });
    board_led_matrix_host_step_clocks(false);
    chip::dma_step_units(false);
    return outcomes;
}

TEST(ModelBulkPaths, RandomTransfersLeaveWhatUnitByUnitSteppingLeaves) {
    std::vector<Outcome> bulk = run_all(false);
    std::vector<Outcome> reference = run_all(true);
    ASSERT_EQ(bulk.size(), kSeeds);
    ASSERT_EQ(reference.size(), kSeeds);
    uint32_t latched = 0, failed = 0;
    for (uint32_t seed = 0; seed < kSeeds; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Outcome& a = bulk[seed];
        const Outcome& b = reference[seed];
        ASSERT_EQ(a.stream, b.stream);
        ASSERT_EQ(a.sram, b.sram);
        ASSERT_TRUE(same_status(a.status, b.status));
        ASSERT_EQ(a.csr, b.csr);
        ASSERT_EQ(a.cbr1, b.cbr1);
        ASSERT_EQ(a.csar_advance, b.csar_advance);
        ASSERT_EQ(a.interrupts, b.interrupts);
        if (seed > 0 && a.status.data_latches != bulk[seed - 1].status.data_latches) latched++;
        for (const Interrupt& i : a.interrupts) failed += (i.flags & CHIP_DMA_CSR_DTEF) ? 1 : 0;
    }
    // The table reaches what it is for: latches and transfers that fail on their null source.
    EXPECT_GT(latched, kSeeds / 2);
    EXPECT_GT(failed, 0u);
    EXPECT_GT(bulk.back().status.vsyncs, 10u);
}

}  // namespace
