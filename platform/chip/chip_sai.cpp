// Serial audio interface 1, block A: master transmitter paced by simulated time.
#include <rtos_host.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "chip.h"
#include "chip_model.h"
#include "chip_sai.h"
#include "chip_sai_host.h"

extern "C" {
ChipSai chip_sai1;
}

namespace chip {
namespace {

constexpr PinRoute kPins[] = {{0, 8, 13}, {0, 9, 13}, {0, 10, 13}};  // SCK PA8, FS PA9, SD PA10: function 13

// Frames played per host alarm: short enough for DMA flags to land close to their time, long enough
// that the alarm does not run per sample.
constexpr uint64_t kFramesPerRun = 32;
constexpr uint64_t kMaxSpinNs = 1000000;

struct Stream {
    std::deque<uint32_t> fifo;
    bool running = false;
    uint64_t start_ns = 0;
    uint64_t frames = 0;    // frames started since the enable
    uint64_t clock_hz = 0;  // latched at the enable
    uint64_t divider = 0;   // kernel clock cycles per frame
    bool stopping = false;
    uint64_t stop_ns = 0;  // the end of the frame in progress at the disable
    uint32_t alarm = 0;    // 0: none armed
    ChipSaiHostSink sink = nullptr;
    void* sink_context = nullptr;
};

Stream g_stream;

ChipSaiBlock& block() { return chip_sai1.A; }

uint32_t pll1p_hz() { return chip_rcc.CR & CHIP_RCC_CR_PLL1RDY ? pll1_hz(CHIP_RCC_PLL1DIVR_PLL1P) : 0; }

// Only the PLL1P selection is modelled; any other kernel clock leaves the block without a clock.
uint32_t kernel_hz() {
    if (chip_field_get(chip_rcc.CCIPR2, CHIP_RCC_CCIPR2_SAI1SEL) != CHIP_RCC_CCIPR2_SAI1SEL_PLL1P) return 0;
    return pll1p_hz();
}

uint64_t cycles_per_frame() {
    uint32_t cr1 = block().CR1;
    if (cr1 & CHIP_SAI_CR1_NODIV) return chip_field_get(block().FRCR, CHIP_SAI_FRCR_FRL) + 1u;
    uint64_t mckdiv = chip_field_get(cr1, CHIP_SAI_CR1_MCKDIV);
    return (mckdiv ? mckdiv : 1) * ((cr1 & CHIP_SAI_CR1_OSR) ? 512u : 256u);
}

uint64_t frame_start_ns(uint64_t frame) {
    const Stream& s = g_stream;
    unsigned __int128 ns = static_cast<unsigned __int128>(frame) * s.divider * 1000000000u / s.clock_hz;
    return s.start_ns + static_cast<uint64_t>(ns);
}

// Data of the programmed size, sign-extended.
int32_t slot_value(uint32_t raw) {
    constexpr uint32_t kBits[8] = {32, 32, 8, 10, 16, 20, 24, 32};
    uint32_t bits = kBits[chip_field_get(block().CR1, CHIP_SAI_CR1_DS)];
    if (bits >= 32) return static_cast<int32_t>(raw);
    uint32_t shift = 32u - bits;
    return static_cast<int32_t>(raw << shift) >> shift;
}

uint32_t fifo_pop() {
    Stream& s = g_stream;
    if (s.fifo.empty()) {
        block().SR |= CHIP_SAI_SR_OVRUDR;
        return 0;
    }
    uint32_t value = s.fifo.front();
    s.fifo.pop_front();
    return value;
}

void play_frame() {
    uint32_t count = chip_field_get(block().SLOTR, CHIP_SAI_SLOTR_NBSLOT) + 1u;
    uint32_t enabled = chip_field_get(block().SLOTR, CHIP_SAI_SLOTR_SLOTEN);
    int32_t slots[16] = {};
    if (block().CR1 & CHIP_SAI_CR1_MONO) {
        int32_t value = slot_value(fifo_pop());
        for (uint32_t i = 0; i < count; i++) slots[i] = value;
    } else {
        for (uint32_t i = 0; i < count; i++) {
            if (enabled & (1u << i)) slots[i] = slot_value(fifo_pop());
        }
    }
    // The amplifier hears the frames only on pins in the block's alternate function.
    if (g_stream.sink && pins_routed(kPins)) g_stream.sink(slots, count, g_stream.sink_context);
    dma_service();
}

void alarm_fired(void*);

void cancel_alarm() {
    if (g_stream.alarm) rtos_host_alarm_cancel(g_stream.alarm);
    g_stream.alarm = 0;
}

void arm_alarm() {
    Stream& s = g_stream;
    if (!s.running || s.alarm) return;
    uint64_t deadline = frame_start_ns(s.frames + kFramesPerRun - 1);
    if (s.stopping) deadline = std::min(deadline, s.stop_ns);
    s.alarm = rtos_host_alarm_add(deadline, alarm_fired, nullptr);
}

// Plays the frames whose start time has come; ends a pending disable at the end of its frame.
void catch_up() {
    Stream& s = g_stream;
    if (!s.running) return;
    uint64_t now = now_ns();
    while (frame_start_ns(s.frames) <= now && !(s.stopping && frame_start_ns(s.frames) >= s.stop_ns)) {
        play_frame();
        s.frames++;
    }
    if (s.stopping && now >= s.stop_ns) {
        s.running = false;
        s.stopping = false;
        block().CR1 &= ~CHIP_SAI_CR1_SAIEN;
        cancel_alarm();
    }
}

void alarm_fired(void*) {
    std::lock_guard<ModelLock> guard(lock());
    g_stream.alarm = 0;
    catch_up();
    arm_alarm();
}

void update_status() {
    uint32_t level = static_cast<uint32_t>(g_stream.fifo.size());
    uint32_t flvl = level == 0                    ? 0
                    : level >= CHIP_SAI_FIFO_SIZE ? 5
                                                  : (level * 4 + CHIP_SAI_FIFO_SIZE - 1) / CHIP_SAI_FIFO_SIZE;
    block().SR = (block().SR & CHIP_SAI_SR_OVRUDR) | chip_field_make(CHIP_SAI_SR_FLVL, flvl);
}

void enable() {
    Stream& s = g_stream;
    s.clock_hz = kernel_hz();
    s.divider = cycles_per_frame();
    if (s.clock_hz == 0) return;  // no kernel clock: the block stays idle
    s.running = true;
    s.stopping = false;
    s.start_ns = now_ns();
    s.frames = 0;
    catch_up();
    arm_alarm();
}

void sai_write(uint32_t offset, uint32_t old_value) {
    Stream& s = g_stream;
    ChipSaiBlock& a = block();
    constexpr uint32_t kBase = offsetof(ChipSai, A);
    catch_up();
    if (offset == kBase + offsetof(ChipSaiBlock, CR1)) {
        bool was = old_value & CHIP_SAI_CR1_SAIEN;
        bool is = a.CR1 & CHIP_SAI_CR1_SAIEN;
        if (is && !was) {
            enable();
        } else if (!is && was && s.running) {
            // The frame in progress ends first; until then the block still reads enabled.
            a.CR1 |= CHIP_SAI_CR1_SAIEN;
            if (!s.stopping) {
                s.stopping = true;
                s.stop_ns = frame_start_ns(s.frames);
                cancel_alarm();
                arm_alarm();
            }
        }
    } else if (offset == kBase + offsetof(ChipSaiBlock, CR2)) {
        if (a.CR2 & CHIP_SAI_CR2_FFLUSH) s.fifo.clear();
        a.CR2 &= ~CHIP_SAI_CR2_FFLUSH;
    } else if (offset == kBase + offsetof(ChipSaiBlock, DR)) {
        if (s.fifo.size() < CHIP_SAI_FIFO_SIZE) s.fifo.push_back(static_cast<uint32_t>(a.DR));
    } else if (offset == kBase + offsetof(ChipSaiBlock, CLRFR)) {
        if (a.CLRFR & CHIP_SAI_CLRFR_COVRUDR) a.SR &= ~CHIP_SAI_SR_OVRUDR;
        a.CLRFR = 0;
    } else if (offset == kBase + offsetof(ChipSaiBlock, SR)) {
        a.SR = old_value;
    }
    dma_service();
    update_status();
}

void sai_read(uint32_t offset) {
    Stream& s = g_stream;
    catch_up();
    update_status();
    if (offset == offsetof(ChipSai, A) + offsetof(ChipSaiBlock, CR1) && s.stopping) {
        // Only time ends the frame in progress: let it pass.
        uint64_t now = now_ns();
        request_spin(
            static_cast<uint32_t>(std::min(std::max<uint64_t>(s.stop_ns - std::min(s.stop_ns, now), 100), kMaxSpinNs)));
    }
}

void sai_reset() {
    cancel_alarm();
    ChipSaiHostSink sink = g_stream.sink;
    void* context = g_stream.sink_context;
    g_stream = Stream{};
    g_stream.sink = sink;
    g_stream.sink_context = context;
    std::memset(&chip_sai1, 0, sizeof(chip_sai1));
}

bool dma_can_take(uint32_t) { return (block().CR1 & CHIP_SAI_CR1_DMAEN) && g_stream.fifo.size() < CHIP_SAI_FIFO_SIZE; }

void dma_take(uint32_t, uint32_t value, uint32_t) { g_stream.fifo.push_back(value); }

const DmaRequestPort kDmaPort{dma_can_take, dma_take};

struct Setup {
    Setup() { dma_attach_request(CHIP_DMA_REQUEST_SAI1_A, &kDmaPort); }
};
Setup g_setup;

ModelRegistration sai_model(&chip_sai1, sizeof(chip_sai1), {sai_read, sai_write, sai_reset, [](uint32_t) {
                                                                return bus_clock_on(chip_rcc.APB2ENR, chip_rcc.APB2RSTR,
                                                                                    CHIP_RCC_APB2_SAI1);
                                                            }});

}  // namespace
}  // namespace chip

extern "C" {

void chip_sai_host_attach(ChipSaiHostSink sink, void* context) {
    chip::HostAccess access;
    chip::g_stream.sink = sink;
    chip::g_stream.sink_context = context;
}

uint32_t chip_sai_host_frame_rate(void) {
    chip::HostAccess access;
    uint64_t hz = chip::kernel_hz();
    uint64_t divider = chip::cycles_per_frame();
    return divider ? static_cast<uint32_t>(hz / divider) : 0;
}

}  // extern "C"
