/*
 * Inside the chip models: how a model hooks into register access. Model sources only.
 *
 * A model registers its block once (static registration object). On a read, read() may bring the
 * register at the offset up to date; on a write, the new value is already stored and write() reacts
 * (it gets the value before the write to restore read-only bits). Both run under the chip lock, which
 * host threads take too; neither may call a core function that can deliver an interrupt (cpu_poll,
 * cpu_spin, cpu_irq_set_enabled, ...): use chip_model_defer for those, they run after the lock is
 * released. Interrupt requests go through chip_model_irq_level.
 *
 * Two rules of the chip every peripheral model follows through the shared helpers below, so that a
 * driver mistake fails a test instead of passing unnoticed:
 * - Bus clock: a model that gives ModelOps::clocked is switched off with its bus clock. While its
 *   enable bit in the clock controller is clear, or its reset bit is held, the register access layer
 *   ignores writes to the block and reads it as zero, and the model's read and write hooks do not run
 *   (bus_clock_on tells a model the same for its own activity).
 * - Pins: a peripheral's signal leaves or enters the chip only on a pin in the alternate-function mode
 *   with that peripheral's function number selected (pins_routed); otherwise the far end sees nothing:
 *   no bytes, no answer, a bus with no traffic.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

#include <rtos_host.h>

#include "chip.h"

namespace chip {

struct ModelOps {
    void (*read)(uint32_t offset);
    void (*write)(uint32_t offset, uint32_t old_value);
    void (*reset)();
    // Whether the instance the offset falls in has its bus clock (null: always clocked).
    bool (*clocked)(uint32_t offset);
};

// The bit of a peripheral in a clock controller enable register and in the matching reset register.
// Inline: polled drivers ask it on every status read.
inline bool bus_clock_on(const volatile uint32_t& enable, const volatile uint32_t& reset, uint32_t bit) {
    return (enable & bit) && !(reset & bit);
}

// One signal of a peripheral on a pin: port index (0 is A), pin number, alternate function number.
struct PinRoute {
    uint32_t port;
    uint32_t pin;
    uint32_t function;
};

bool pin_routed(const PinRoute& route);

template <size_t N>
bool pins_routed(const PinRoute (&routes)[N]) {
    for (const PinRoute& route : routes) {
        if (!pin_routed(route)) return false;
    }
    return true;
}

struct ModelRegistration {
    ModelRegistration(const volatile void* block, size_t size, ModelOps ops);
};

// A CPU-side path: the few register accesses a driver makes once per byte in a polling loop, served
// without the chip lock. read/write run on the simulated CPU only and return false to leave the
// access to the locked path (the model's hooks above); they may touch only state no host thread
// writes, so what they produce for the outside (bytes for a device) waits in a queue the model hands
// on in flush. flush runs under the lock on the simulated CPU, before every locked register access and
// every HostAccess there: whatever looks at the models (a pin change, another peripheral, an alarm,
// a host call) sees the bytes first, in order, with the pins and settings they were sent with, which
// only locked accesses change. A host thread beside the running CPU sees them from the CPU's next
// locked access on. A model may arm the quick port (chip.h) with a byte sent on the locked path: then
// its status read and data write are served in the caller while the core is quiet, with what read and
// write would do, and flush disarms it.
struct CpuSidePath {
    bool (*read)(uint32_t offset, uint32_t* value);
    bool (*write)(uint32_t offset, uint32_t value);
    void (*flush)();
};

struct CpuSideRegistration {
    CpuSideRegistration(const volatile void* block, size_t size, const CpuSidePath* path);
};

// The models' lock: recursive, taken by the simulated CPU at almost every register access and by host
// threads at their calls. A take by its holder is a count, a free one a compare-and-swap; a thread
// that finds it held sleeps on a futex until the holder lets go.
class ModelLock {
public:
    void lock() {
        if (try_lock()) return;
        wait();
        owner_.store(self(), std::memory_order_relaxed);
        depth_ = 1;
    }
    bool try_lock() {
        const uintptr_t me = self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            depth_++;
            return true;
        }
        uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return false;
        }
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() {
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        if (state_.exchange(0, std::memory_order_release) == kHeldWithWaiters) wake();
    }

private:
    static constexpr uint32_t kHeldWithWaiters = 2;
    // A thread's own address of a thread-local: never 0, never another live thread's. A thread sees
    // its own mark in owner_ only while it holds the lock (it clears the mark before it lets go).
    static uintptr_t self() {
        static thread_local char mark;
        return reinterpret_cast<uintptr_t>(&mark);
    }
    void wait();
    void wake();

    std::atomic<uint32_t> state_{0};  // 0 free, 1 held, kHeldWithWaiters
    std::atomic<uintptr_t> owner_{0};
    uint32_t depth_ = 0;  // the holder's nesting
};

ModelLock& lock();

// Entry of a host thread into the models (chip_host.h calls): takes the lock; interrupt levels set
// meanwhile only ever pend lines (clearing is the simulated CPU's business).
class HostAccess {
public:
    HostAccess();
    ~HostAccess();
    HostAccess(const HostAccess&) = delete;
    HostAccess& operator=(const HostAccess&) = delete;
};

// The level of a model's interrupt request line: high pends the line, low clears its pending bit
// (not from inside a HostAccess). False: a low level did not reach the line, and must be given again.
bool irq_level(uint32_t line, bool high);
// A model's interrupt lines as it last gave them, so that a low level the line has taken is not
// given again: models give every line's level at each update, and most lines stay low. index is the
// model's own number of the line (below 64).
class IrqLevels {
public:
    void give(uint32_t index, uint32_t line, bool high) {
        const uint64_t bit = uint64_t{1} << index;
        if (high) {
            lowered_ &= ~bit;
            irq_level(line, true);
        } else if (!(lowered_ & bit) && irq_level(line, false)) {
            lowered_ |= bit;
        }
    }
    // Every line of a model whose lines are consecutive (index i is line first_line + i, i below
    // count): those in high high, the others low, as give for each in index order; the low lines
    // already given are passed over.
    void give_all(uint32_t count, uint32_t first_line, uint64_t high) {
        const uint64_t all = count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
        for (uint64_t todo = (high | ~lowered_) & all; todo; todo &= todo - 1) {
            const uint32_t index = static_cast<uint32_t>(__builtin_ctzll(todo));
            give(index, first_line + index, (high >> index) & 1u);
        }
    }
    void forget() { lowered_ = 0; }
    bool lowered(uint32_t index) const { return (lowered_ >> index) & 1u; }

private:
    uint64_t lowered_ = 0;
};

// Runs after the current register access has released the lock.
void defer(void (*function)(uint32_t), uint32_t argument);
// The current read shows a state only time ends: spin the CPU this long after the access.
void request_spin(uint32_t ns);

inline uint64_t now_ns() { return rtos_host_time_ns(); }
bool virtual_time();

// Clock tree state the other models read.
uint32_t sysclk_hz();
// A PLL1 output (its divider field in PLL1DIVR) as the registers set it, whether or not PLL1 runs.
uint32_t pll1_hz(uint32_t output_mask);

// A model whose registers go back to their reset values when its RCC reset bit is set.
void bus_reset_register(const volatile uint32_t* reset_register, uint32_t bit, void (*reset)());
// The RCC model calls this after each write (the register's offset and its value before).
void bus_reset_notify(uint32_t rcc_offset, uint32_t old_value);
// A peripheral's bus clock: the enable bit in its RCC enable register.
bool bus_clock_on(const volatile uint32_t* enable_register, uint32_t bit);
// The pin (port 0 = A) is in alternate-function mode with this function: only then does it carry the
// peripheral's signal. Inline: models ask it for every byte they send.
inline bool pin_alternate(uint32_t port, uint32_t pin, uint32_t function) {
    if (port >= CHIP_GPIO_PORT_COUNT || pin > 15) return false;
    const ChipGpio& g = chip_gpio[port];
    uint32_t mode = (g.MODER >> (2 * pin)) & 3u;
    uint32_t af = (g.AFR[pin / 8] >> (4 * (pin % 8))) & 0xFu;
    return mode == CHIP_GPIO_MODE_ALTERNATE && af == function;
}

// Trigger inputs of the DMA: a source counts its trigger events since the model's reset and knows
// when a future one happens.
struct DmaTriggerSource {
    uint64_t (*count)();                  // events up to now
    uint64_t (*time_of)(uint64_t event);  // simulated time of event number n (1 is the first)
};
void dma_attach_trigger(uint32_t trigger, const DmaTriggerSource* source);
// Moves what the triggers so far allow without touching host alarms: for host threads that read a
// model fed by a triggered channel (under HostAccess).
void dma_catch_up();
// While a triggered burst moves: the number of the trigger event it belongs to.
uint64_t dma_current_trigger();
// While a triggered burst moves: whether its unit is the last of the channel's block.
bool dma_current_unit_ends_block();

// The front display's scan timers as the board sees them.
uint64_t tim5_updates();  // TIM5 update events since it was started (its line count)
bool tim5_running();
bool tim5_latch_output();           // channel 2 drives its PWM pulse onto the latch pin
uint32_t tim8_burst_per_trigger();  // GCLK periods TIM8 gives each TIM5 update on its pin; 0: none
// The device on SPI2's lines gets each byte sent.
void spi2_attach(void (*sink)(uint8_t byte));

// Called at the end of every DMA service (what a peripheral does once a run of bytes has moved).
void dma_add_service_listener(void (*listener)());
// Serial and DMA models are coupled: the DMA asks the USART for bytes and room.
void dma_service();
bool usart_dma_tx_ready(uint32_t request);
void usart_dma_tx_put(uint32_t request, uint8_t byte);
bool usart_dma_rx_ready(uint32_t request);
uint8_t usart_dma_rx_take(uint32_t request);
void usart_reset(uint32_t index);
void dma_reset_all();
void rng_reset();

}  // namespace chip
