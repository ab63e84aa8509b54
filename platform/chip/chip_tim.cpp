// TIM5 (line timer) and TIM8 (grey-scale clock bursts) in the modes the scan engine uses.
#include <rtos_host.h>

#include <cstring>

#include "chip.h"
#include "chip_model.h"
#include "chip_tim.h"

extern "C" {
// Emulates both timers without counting anything: setting CR1.CEN on TIM5 takes a snapshot of the
// time base, and the counter, the compare flag and the number of updates are then computed from
// simulated time on demand. Register hooks and the host alarm share update_flags and arm_alarm,
// which keep the interrupt line and the next wake-up in step with the registers. The DMA trigger
// and the query functions at the end read the same g_tim5 state. TIM8 has no running state; its
// burst length is worked out from its registers.
ChipTim chip_tim5;
ChipTim chip_tim8;
}

namespace chip {
namespace {

constexpr uint32_t kTim5Enable = 1u << 3;                        // APB1ENR1
constexpr uint32_t kTim8Enable = 1u << 13;                       // APB2ENR
constexpr uint32_t kLatchPort = 0, kLatchPin = 1, kLatchAf = 2;  // PA1, TIM5_CH2
constexpr uint32_t kGclkPort = 1, kGclkPin = 2, kGclkAf = 3;     // PB2, TIM8_CH4N

// Time base taken by start(). PSC, ARR and the system clock are copied, so later changes to them
// wait until CEN is cleared and set again; CCR1 and CCR2 are read live.
struct Tim5State {
    bool running = false;
    uint64_t start_ns = 0;
    uint64_t tick_ns_num = 0;  // one tick = tick_ns_num / clock_hz ns (kept exact as a fraction)
    uint64_t clock_hz = 0;
    uint64_t period_ticks = 0;
    uint64_t cc1_cleared_ns = 0;  // CC1IF was last cleared then (or the start)
    uint32_t alarm = 0;
};

Tim5State g_tim5;

bool tim5_clock() { return bus_clock_on(&chip_rcc.APB1ENR1, kTim5Enable); }
bool tim8_clock() { return bus_clock_on(&chip_rcc.APB2ENR, kTim8Enable); }

// Simulated time of a tick count since the start.
uint64_t tick_time(uint64_t ticks) {
    const Tim5State& t = g_tim5;
    // Multiplying before dividing keeps rounding errors from adding up: at 160 MHz with PSC 15, 10
    // ticks give 10 * 16 * 1e9 / 160e6 = 1000 ns. The product can outgrow 64 bits, hence the 128.
    // clock_hz is 0 until start() has run, so the timer must have been started.
    unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * t.tick_ns_num * 1000000000u / t.clock_hz;
    return t.start_ns + static_cast<uint64_t>(ns);
}

uint64_t ticks_at(uint64_t ns) {
    const Tim5State& t = g_tim5;
    if (!t.running || ns < t.start_ns) return 0;
    unsigned __int128 ticks =
        static_cast<unsigned __int128>(ns - t.start_ns) * t.clock_hz / (t.tick_ns_num * 1000000000u);
    return static_cast<uint64_t>(ticks);
}

// The first channel-1 compare strictly after the given time.
uint64_t next_compare_after(uint64_t ns) {
    const Tim5State& t = g_tim5;
    uint64_t compare = chip_tim5.CCR1;
    uint64_t ticks = ticks_at(ns);
    uint64_t line = ticks / t.period_ticks;
    // With a period of 100 ticks and CCR1 at 30, tick 210 gives 2 * 100 + 30 = 230; at tick 250
    // that has passed, so the result moves on to 330.
    uint64_t at = line * t.period_ticks + compare;
    if (tick_time(at) <= ns) at += t.period_ticks;
    return tick_time(at);
}

// The counter never reaches a CCR1 above ARR, so such a value gives neither flag nor alarm. The
// running test also keeps callers from dividing by a period_ticks of 0.
bool compare_valid() { return g_tim5.running && chip_tim5.CCR1 < g_tim5.period_ticks; }

void update_flags() {
    // The flag is derived from time, not from an event: a compare between the last clear and now
    // sets it, and several missed ones merge into one.
    if (compare_valid() && next_compare_after(g_tim5.cc1_cleared_ns) <= now_ns()) chip_tim5.SR |= CHIP_TIM_SR_CC1IF;
    if (g_tim5.running) chip_tim5.CNT = static_cast<uint32_t>(ticks_at(now_ns()) % g_tim5.period_ticks);
    bool request = (chip_tim5.DIER & CHIP_TIM_DIER_CC1IE) && (chip_tim5.SR & CHIP_TIM_SR_CC1IF);
    irq_level(ChipIrqTIM5, request);
}

void alarm_fired(void*);

void arm_alarm() {
    Tim5State& t = g_tim5;
    if (t.alarm) rtos_host_alarm_cancel(t.alarm);
    t.alarm = 0;
    // While CC1IF is set the line is already raised and no alarm is needed; clearing the flag goes
    // through tim5_write, which arms the next one.
    if (!(chip_tim5.DIER & CHIP_TIM_DIER_CC1IE) || (chip_tim5.SR & CHIP_TIM_SR_CC1IF) || !compare_valid()) return;
    t.alarm = rtos_host_alarm_add(next_compare_after(now_ns()), alarm_fired, nullptr);
}

void alarm_fired(void*) {
    std::lock_guard<ModelLock> guard(lock());
    g_tim5.alarm = 0;
    update_flags();
    arm_alarm();
}

void start() {
    Tim5State& t = g_tim5;
    t.clock_hz = sysclk_hz();
    t.tick_ns_num = chip_tim5.PSC + 1ull;
    // Widened before adding, so ARR 0xFFFFFFFF gives 2^32 ticks instead of wrapping to 0.
    t.period_ticks = chip_tim5.ARR + 1ull;
    t.running = t.clock_hz != 0;
    t.start_ns = now_ns();
    t.cc1_cleared_ns = t.start_ns;
}

void tim5_write(uint32_t offset, uint32_t old_value) {
    if (!tim5_clock()) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_tim5) + offset) = old_value;
        return;
    }
    if (offset == offsetof(ChipTim, SR)) {
        // rc_w0: a written 0 clears, a written 1 keeps.
        if ((old_value & CHIP_TIM_SR_CC1IF) && !(chip_tim5.SR & CHIP_TIM_SR_CC1IF)) g_tim5.cc1_cleared_ns = now_ns();
        chip_tim5.SR &= old_value;
    }
    // Settles CC1IF and CNT up to now before a CR1 write can stop or restart the time base; a
    // stopped CNT then keeps this value.
    update_flags();
    switch (offset) {
        case offsetof(ChipTim, CR1): {
            bool was = old_value & CHIP_TIM_CR1_CEN;
            bool is = chip_tim5.CR1 & CHIP_TIM_CR1_CEN;
            // Only up-counting is modelled: another direction leaves the counter stopped.
            bool up = !(chip_tim5.CR1 & (CHIP_TIM_CR1_DIR | CHIP_TIM_CR1_CMS));
            if (is && !was && up) start();
            if (!is) g_tim5.running = false;
            break;
        }
        case offsetof(ChipTim, EGR): chip_tim5.EGR = 0; break;
        case offsetof(ChipTim, CNT): chip_tim5.CNT = old_value; break;
        default: break;
    }
    update_flags();
    arm_alarm();
    // A flag or an interrupt enable changes nothing the DMA's trigger or the row latch depends on (the
    // timer has no DMA requests of its own here): in virtual time the DMA moves at its next service
    // what it would move now.
    if (virtual_time() && (offset == offsetof(ChipTim, SR) || offset == offsetof(ChipTim, DIER))) return;
    dma_service();
}

void tim5_read(uint32_t) { update_flags(); }

void tim5_reset() {
    // Cancelled before the state is wiped, or the handle would be lost and the alarm would still
    // fire.
    if (g_tim5.alarm) rtos_host_alarm_cancel(g_tim5.alarm);
    g_tim5 = Tim5State{};
    std::memset(&chip_tim5, 0, sizeof(chip_tim5));
    chip_tim5.ARR = 0xFFFFFFFFu;
}

void tim8_write(uint32_t offset, uint32_t old_value) {
    if (!tim8_clock()) {
        *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_tim8) + offset) = old_value;
        return;
    }
    if (offset == offsetof(ChipTim, EGR)) chip_tim8.EGR = 0;
}

void tim8_reset() {
    std::memset(&chip_tim8, 0, sizeof(chip_tim8));
    chip_tim8.ARR = 0xFFFFu;
}

uint64_t trigger_count() { return tim5_updates(); }
uint64_t trigger_time(uint64_t event) { return tick_time(event * g_tim5.period_ticks); }

const DmaTriggerSource kTrigger{trigger_count, trigger_time};

struct Setup {
    Setup() {
        dma_attach_trigger(CHIP_DMA_TRIGGER_TIM5_TRGO, &kTrigger);
        bus_reset_register(&chip_rcc.APB1RSTR1, kTim5Enable, tim5_reset);
        bus_reset_register(&chip_rcc.APB2RSTR, kTim8Enable, tim8_reset);
    }
};
Setup g_setup;

ModelRegistration tim5_model(&chip_tim5, sizeof(chip_tim5), {tim5_read, tim5_write, tim5_reset});
ModelRegistration tim8_model(&chip_tim8, sizeof(chip_tim8), {nullptr, tim8_write, tim8_reset});

}  // namespace

uint64_t tim5_updates() {
    if (!g_tim5.running || chip_field_get(chip_tim5.CR2, CHIP_TIM_CR2_MMS) != 2) return 0;
    // Whole periods since CEN was set: 250 ticks with a period of 100 are 2 updates. A restart
    // begins again at 0.
    return ticks_at(now_ns()) / g_tim5.period_ticks;
}

bool tim5_running() { return g_tim5.running; }

bool tim5_latch_output() {
    const ChipTim& t = chip_tim5;
    // CCR2 has to lie between 1 and ARR, so that the PWM output switches within each period
    // instead of staying at one level.
    return g_tim5.running && chip_field_get(t.CCMR1, CHIP_TIM_CCMR1_OC2M) == CHIP_TIM_OCM_PWM1 &&
           (t.CCER & CHIP_TIM_CCER_CC2E) && t.CCR2 < g_tim5.period_ticks && t.CCR2 > 0 &&
           pin_alternate(kLatchPort, kLatchPin, kLatchAf);
}

uint32_t tim8_burst_per_trigger() {
    const ChipTim& t = chip_tim8;
    // TS is split over two fields: low bits 0 and high bits 1 combine to 0 | 1 << 3 = 8, the
    // trigger that TIM5 feeds.
    uint32_t ts = chip_field_get(t.SMCR, CHIP_TIM_SMCR_TS) | (chip_field_get(t.SMCR, CHIP_TIM_SMCR_TS_HIGH) << 3);
    bool trigger_mode = chip_field_get(t.SMCR, CHIP_TIM_SMCR_SMS) == 6 && !(t.SMCR & CHIP_TIM_SMCR_SMS3) &&
                        !(t.SMCR & CHIP_TIM_SMCR_ECE) && ts == 8;
    bool output = chip_field_get(t.CCMR2, CHIP_TIM_CCMR2_OC4M) == CHIP_TIM_OCM_PWM1 && (t.CCER & CHIP_TIM_CCER_CC4NE) &&
                  (t.BDTR & CHIP_TIM_BDTR_MOE) && t.CCR4 > 0 && t.CCR4 <= t.ARR;
    if (!tim8_clock() || !trigger_mode || !output || !(t.CR1 & CHIP_TIM_CR1_OPM) || !tim5_running() ||
        !pin_alternate(kGclkPort, kGclkPin, kGclkAf)) {
        return 0;
    }
    // RCR counts the periods after the first, so 255 gives a burst of 256 and 0 a burst of one;
    // the 0 returned above means no burst.
    return (t.RCR & 0xFFFFu) + 1u;
}

}  // namespace chip
