// Register access, the model registry, and the core blocks (interrupt controller, system control,
// SysTick, cycle counter, debug).
#include <cpu.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <rtos_host.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip.h"
#include "chip_host.h"
#include "chip_model.h"

extern "C" {
ChipNvic chip_nvic;
ChipScb chip_scb;
ChipSysTick chip_systick;
ChipDwt chip_dwt;
ChipDcb chip_dcb;
ChipDbgmcu chip_dbgmcu;
ChipMpu chip_mpu;
uint8_t chip_sram[CHIP_SRAM_SIZE];
ChipQuick chip_quick;
}

namespace chip {
namespace {

struct Block {
    uintptr_t start;
    uintptr_t end;
    ModelOps ops;
};

// Made by the first registration (static constructors, one thread); a plain pointer, since every
// register access looks it up.
std::vector<Block>* g_blocks = nullptr;

std::vector<Block>& blocks() {
    if (!g_blocks) g_blocks = new std::vector<Block>();
    return *g_blocks;
}

struct Deferred {
    void (*function)(uint32_t);
    uint32_t argument;
};

// Only the simulated CPU defers and spins (host threads never access registers).
std::vector<Deferred> g_deferred;
uint32_t g_spin_ns = 0;
int g_depth = 0;

// Register blocks are host variables at no particular addresses, so a lookup goes through a small
// direct-mapped cache of which block a 16-byte granule lies in (checked against the block's range, so
// a stale or colliding entry only costs the search). Kept as indices, since a registration may move
// the list; filled under the models' lock, as every lookup is.
constexpr size_t kFindCacheSize = 256;
uint16_t g_find_cache[kFindCacheSize];  // block index + 1, 0: none yet

size_t find_cache_slot(uintptr_t address) { return (address >> 4) % kFindCacheSize; }

const Block* find_slow(uintptr_t address) {
    const std::vector<Block>& list = blocks();
    for (size_t i = 0; i < list.size(); i++) {
        if (address >= list[i].start && address < list[i].end) {
            g_find_cache[find_cache_slot(address)] = static_cast<uint16_t>(i + 1);
            return &list[i];
        }
    }
    return nullptr;
}

inline const Block* find(const volatile void* reg) {
    auto address = reinterpret_cast<uintptr_t>(reg);
    if (size_t cached = g_find_cache[find_cache_slot(address)]; cached != 0) {
        const Block& block = (*g_blocks)[cached - 1];
        if (address >= block.start && address < block.end) return &block;
    }
    return find_slow(address);
}

// Models with a CPU-side path (chip_model.h): few, so a short fixed list, filled by the registrations
// (static constructors); looked at by every register access of the simulated CPU.
struct CpuSide {
    uintptr_t start;
    uintptr_t end;
    const CpuSidePath* path;
};
constexpr size_t kMaxCpuSides = 4;
CpuSide g_cpu_side[kMaxCpuSides];
size_t g_cpu_sides = 0;

inline const CpuSide* cpu_side_of(const volatile void* reg) {
    auto address = reinterpret_cast<uintptr_t>(reg);
    for (size_t i = 0; i < g_cpu_sides; i++) {
        if (address >= g_cpu_side[i].start && address < g_cpu_side[i].end) return &g_cpu_side[i];
    }
    return nullptr;
}

// Under the lock: what the CPU-side paths hold is passed on before anything else looks at the models.
inline void flush_cpu_side() {
    for (size_t i = 0; i < g_cpu_sides; i++) g_cpu_side[i].path->flush();
}

uint32_t offset_in(const Block& b, const volatile void* reg) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - b.start);
}

// A block without its bus clock: writes are lost and reads give zero.
bool gated(const Block* b, const volatile void* reg) {
    return b && b->ops.clocked && !b->ops.clocked(offset_in(*b, reg));
}

[[gnu::noinline]] void run_deferred() {
    std::vector<Deferred> work;
    work.swap(g_deferred);
    for (const Deferred& d : work) d.function(d.argument);
}

// Leaves the access: deferred core calls, then the spin or the poll (interrupt delivery point).
// Inline: every register access of a polling driver ends here.
inline void finish_access() {
    if (g_depth > 0) return;
    if (__builtin_expect(!g_deferred.empty(), 0)) run_deferred();
    uint32_t spin = g_spin_ns;
    g_spin_ns = 0;
    if (spin) {
        cpu_spin(spin);
    } else {
        cpu_poll();
    }
}

ChipHostResetHandler g_reset_handler = nullptr;
void* g_reset_context = nullptr;
ChipHostStageHandler g_stage_handler = nullptr;
void* g_stage_context = nullptr;
size_t g_sram_written = 0;  // the end of what moves into SRAM wrote, from its start
int32_t g_kept_line = -1;   // chip_host_nvic_keep_enabled

// The counter runs as the core's cycle count less a base while enabled, and holds its value while not.
void dwt_write(volatile uint32_t* reg, uint32_t value, uint32_t now) {
    std::lock_guard<ModelLock> guard(lock());
    bool was = chip_dwt.CTRL & CHIP_DWT_CTRL_CYCCNTENA;
    uint32_t current = was ? now - chip_quick.cyccnt_base : chip_quick.cyccnt_frozen;
    *reg = value;
    bool is = chip_dwt.CTRL & CHIP_DWT_CTRL_CYCCNTENA;
    if (reg == &chip_dwt.CYCCNT) current = value;
    if (is) {
        chip_quick.cyccnt_base = now - current;
    } else {
        chip_quick.cyccnt_frozen = current;
    }
}

// The accesses no CPU-side path takes, out of line so that those paths stay short.
[[gnu::noinline]] uint32_t locked_read(const volatile uint32_t* reg) {
    uint32_t value;
    {
        std::lock_guard<ModelLock> guard(lock());
        flush_cpu_side();
        g_depth++;
        const Block* b = find(reg);
        if (gated(b, reg)) {
            value = 0;
        } else {
            if (b && b->ops.read) b->ops.read(offset_in(*b, reg));
            value = *reg;
        }
        g_depth--;
    }
    finish_access();
    return value;
}

[[gnu::noinline]] void locked_write(volatile uint32_t* reg, uint32_t value) {
    {
        std::lock_guard<ModelLock> guard(lock());
        flush_cpu_side();
        g_depth++;
        const Block* b = find(reg);
        if (!gated(b, reg)) {
            uint32_t old_value = *reg;
            *reg = value;
            if (b && b->ops.write) b->ops.write(offset_in(*b, reg), old_value);
        }
        g_depth--;
    }
    finish_access();
}

}  // namespace

ModelRegistration::ModelRegistration(const volatile void* block, size_t size, ModelOps ops) {
    auto start = reinterpret_cast<uintptr_t>(block);
    if (blocks().size() == UINT16_MAX) std::abort();  // the lookup cache keeps indices in 16 bits
    blocks().push_back(Block{start, start + size, ops});
    if (ops.reset) ops.reset();
}

CpuSideRegistration::CpuSideRegistration(const volatile void* block, size_t size, const CpuSidePath* path) {
    auto start = reinterpret_cast<uintptr_t>(block);
    if (g_cpu_sides == kMaxCpuSides) std::abort();  // a new model with a CPU-side path: make the list longer
    g_cpu_side[g_cpu_sides++] = CpuSide{start, start + size, path};
}

ModelLock& lock() {
    static ModelLock model_lock;
    return model_lock;
}

void ModelLock::wait() {
    // Marks the lock as waited for, then sleeps while it stays held so.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kHeldWithWaiters, nullptr,
                nullptr, 0);
    }
}

void ModelLock::wake() {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace {
// Per host thread: on the CPU's thread, where every task runs, no scope may span a task switch (the
// kernel aborts at one), so the count there is the running task's.
thread_local int t_host_access = 0;
}

HostAccess::HostAccess() {
    lock().lock();
    t_host_access++;
    rtos_host_no_switch_enter();
    // A host thread beside a running CPU cannot take the CPU's queue; it sees the models as of the
    // CPU's last locked access (at most a queue of bytes earlier), as if it had looked a moment sooner.
    if (cpu_is_current_thread()) flush_cpu_side();
}

HostAccess::~HostAccess() {
    rtos_host_no_switch_exit();
    t_host_access--;
    lock().unlock();
}

bool irq_level(uint32_t line, bool high) {
    if (high) {
        cpu_irq_pend(line);
        return true;
    }
    if (t_host_access != 0) return false;
    if (cpu_irq_is_pending(line)) cpu_irq_clear_pending(line);
    return true;
}

void defer(void (*function)(uint32_t), uint32_t argument) { g_deferred.push_back(Deferred{function, argument}); }

void request_spin(uint32_t ns) {
    if (ns > g_spin_ns) g_spin_ns = ns;
}

bool virtual_time() { return rtos_host_get_time_mode() != RtosHostTimeReal; }

}  // namespace chip

using namespace chip;

extern "C" {

// What chip_reg_read does not serve inline (chip.h): the cycle counter never comes here.
uint32_t chip_reg_read_model(const volatile uint32_t* reg) {
    if (g_depth == 0) {
        const CpuSide* c = cpu_side_of(reg);
        uint32_t value;
        if (c && c->path->read(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - c->start), &value)) {
            finish_access();
            return value;
        }
    }
    return locked_read(reg);
}

void chip_reg_write_model(volatile uint32_t* reg, uint32_t value) {
    if (reg == &chip_dwt.CYCCNT || reg == &chip_dwt.CTRL) {
        dwt_write(reg, value, cpu_cycle_count());
        cpu_poll();
        return;
    }
    if (g_depth == 0) {
        const CpuSide* c = cpu_side_of(reg);
        if (c && c->path->write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reg) - c->start), value)) {
            finish_access();
            return;
        }
    }
    locked_write(reg, value);
}

uintptr_t chip_reg_read_address(const volatile uintptr_t* reg) {
    uintptr_t value;
    {
        std::lock_guard<ModelLock> guard(lock());
        flush_cpu_side();
        value = gated(find(reg), reg) ? 0 : *reg;
    }
    finish_access();
    return value;
}

void chip_reg_write_address(volatile uintptr_t* reg, uintptr_t value) {
    {
        std::lock_guard<ModelLock> guard(lock());
        flush_cpu_side();
        g_depth++;
        const Block* b = find(reg);
        if (!gated(b, reg)) {
            *reg = value;
            if (b && b->ops.write) b->ops.write(offset_in(*b, reg), 0);
        }
        g_depth--;
    }
    finish_access();
}

void chip_reg_modify_exclusive(volatile uint32_t* reg, uint32_t clear_mask, uint32_t set_bits) {
    // One access under the chip lock with interrupts held off: nothing runs in between.
    bool was_disabled = cpu_irq_is_disabled();
    cpu_irq_disable();
    chip_reg_write(reg, (chip_reg_read(reg) & ~clear_mask) | set_bits);
    if (!was_disabled) cpu_irq_enable();
}

void chip_dsb(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cpu_poll();
}

void chip_isb(void) { chip_dsb(); }
void chip_dmb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }

void chip_wfi(void) {
    // Time passes until something happens: one tick at most.
    cpu_spin(1000000);
}

void chip_core_set_control(uint32_t value) { (void)value; }
void chip_core_irq_disable(void) { cpu_irq_disable(); }
void chip_core_irq_enable(void) { cpu_irq_enable(); }
void chip_core_set_basepri(uint32_t value) { cpu_basepri_set(value); }
uint32_t chip_core_get_ipsr(void) { return cpu_ipsr(); }
void chip_core_set_vector(uint32_t line, ChipVectorHandler handler) { cpu_irq_set_handler(line, handler); }
void chip_core_set_systick_vector(ChipVectorHandler handler) { cpu_systick_set_handler(handler); }

// The first line of the interrupt controller that is enabled (or pending), -1 for none.
static int32_t first_line(bool (*is_set)(uint32_t)) {
    for (uint32_t line = 0; line < CPU_IRQ_LINES; line++) {
        if (is_set(line)) return static_cast<int32_t>(line);
    }
    return -1;
}

void chip_core_branch_to_image(const void* vector_table, uint32_t address) {
    if (address == 0x0BF90000u) cpu_halt(ChipHostExitBootloader);
    if (address == 0x08000000u) {
        // The flash start is this firmware's own entry point: a restart.
        chip_host_system_reset();
    }
    if (address == CHIP_SRAM_BASE && vector_table == chip_sram && g_stage_handler) {
        ChipHostStageEntry entry{};
        {
            HostAccess access;
            entry.image = chip_sram;
            entry.image_size = g_sram_written;
            entry.sram_base = CHIP_SRAM_BASE;
            entry.sram_size = CHIP_SRAM_SIZE;
            entry.address = address;
            entry.vtor = chip_scb.VTOR;
            entry.irq_disabled = cpu_irq_is_disabled();
            entry.systick_enabled = (chip_systick.CTRL & CHIP_SYSTICK_CTRL_ENABLE) != 0;
            entry.enabled_line = first_line(cpu_irq_is_enabled);
            entry.pending_line = first_line(cpu_irq_is_pending);
        }
        g_stage_handler(&entry, g_stage_context);
        cpu_halt(ChipHostExitReset);  // a handler that returned: the stage ended without a reset of its own
    }
}

void chip_memory_move(void* destination, const void* source, size_t size) {
    std::memmove(destination, source, size);
    auto at = reinterpret_cast<uintptr_t>(destination);
    auto sram = reinterpret_cast<uintptr_t>(chip_sram);
    if (size > 0 && at >= sram && at < sram + CHIP_SRAM_SIZE) {
        size_t end = std::min<size_t>(at - sram + size, CHIP_SRAM_SIZE);
        if (end > g_sram_written) g_sram_written = end;
    }
}

void chip_host_system_reset(void) {
    if (g_reset_handler) g_reset_handler(g_reset_context);
    cpu_halt(ChipHostExitReset);
}

void chip_host_set_stage_handler(ChipHostStageHandler handler, void* context) {
    g_stage_handler = handler;
    g_stage_context = context;
}

void chip_host_nvic_keep_enabled(int32_t line) {
    g_kept_line = line >= 0 && static_cast<uint32_t>(line) < CPU_IRQ_LINES ? line : -1;
    if (g_kept_line >= 0) cpu_irq_set_enabled(static_cast<uint32_t>(g_kept_line), true);
}

void chip_host_reset_models(void) {
    std::lock_guard<ModelLock> guard(lock());
    if (cpu_is_current_thread()) flush_cpu_side();
    for (const Block& b : blocks()) {
        std::memset(reinterpret_cast<void*>(b.start), 0, b.end - b.start);
        if (b.ops.reset) b.ops.reset();
    }
    std::memset(&chip_dwt, 0, sizeof(chip_dwt));
    std::memset(&chip_dcb, 0, sizeof(chip_dcb));
    chip_quick.cyccnt_base = 0;
    chip_quick.cyccnt_frozen = 0;
    g_reset_handler = nullptr;
    g_reset_context = nullptr;
    g_stage_handler = nullptr;
    g_stage_context = nullptr;
    g_sram_written = 0;
    g_kept_line = -1;
    cpu_set_core_clock_hz(4000000);  // the chip starts on its 4 MHz reset clock
}

void chip_scb_host_set_fault(uint32_t cfsr, uint32_t mmfar, uint32_t bfar) {
    HostAccess access;
    chip_scb.CFSR = cfsr;
    chip_scb.MMFAR = mmfar;
    chip_scb.BFAR = bfar;
}

void chip_host_set_reset_handler(ChipHostResetHandler handler, void* context) {
    g_reset_handler = handler;
    g_reset_context = context;
}

}  // extern "C"

namespace {

// ---- interrupt controller: a view of the simulated core's line state ----

void nvic_apply(uint32_t offset, uint32_t value) {
    uint32_t word = offset / 4;
    if (word < 20) {
        uint32_t group = word / 5;
        uint32_t base = (word % 5) * 32;
        for (uint32_t bit = 0; bit < 32; bit++) {
            if (!(value & (1u << bit)) || base + bit >= CPU_IRQ_LINES) continue;
            uint32_t line = base + bit;
            switch (group) {
                case 0: defer([](uint32_t l) { cpu_irq_set_enabled(l, true); }, line); break;
                case 1:  // disabling never delivers
                    if (static_cast<int32_t>(line) != g_kept_line) cpu_irq_set_enabled(line, false);
                    break;
                case 2: cpu_irq_pend(line); break;
                default: cpu_irq_clear_pending(line); break;
            }
        }
    } else {
        uint32_t first = (word - 20) * 4;
        for (uint32_t i = 0; i < 4; i++) {
            if (first + i < CPU_IRQ_LINES) cpu_irq_set_priority(first + i, static_cast<uint8_t>(value >> (8 * i)));
        }
    }
}

void nvic_read(uint32_t offset) {
    uint32_t word = offset / 4;
    uint32_t value = 0;
    if (word < 20) {
        uint32_t group = word / 5;
        uint32_t base = (word % 5) * 32;
        for (uint32_t bit = 0; bit < 32 && base + bit < CPU_IRQ_LINES; bit++) {
            bool set = group < 2 ? cpu_irq_is_enabled(base + bit) : cpu_irq_is_pending(base + bit);
            if (set) value |= 1u << bit;
        }
    } else {
        uint32_t first = (word - 20) * 4;
        for (uint32_t i = 0; i < 4 && first + i < CPU_IRQ_LINES; i++) {
            value |= static_cast<uint32_t>(cpu_irq_get_priority(first + i)) << (8 * i);
        }
    }
    reinterpret_cast<volatile uint32_t*>(&chip_nvic)[word] = value;
}

void nvic_write(uint32_t offset, uint32_t old_value) {
    uint32_t word = offset / 4;
    volatile uint32_t* field = &reinterpret_cast<volatile uint32_t*>(&chip_nvic)[word];
    nvic_apply(offset, *field);
    (void)old_value;
}

ModelRegistration nvic_model(&chip_nvic, sizeof(chip_nvic), {nvic_read, nvic_write, nullptr});

// ---- system control: reset request, fault status (write one to clear) ----

void reset_request(uint32_t) { chip_host_system_reset(); }

void scb_write(uint32_t offset, uint32_t old_value) {
    if (offset == offsetof(ChipScb, AIRCR)) {
        uint32_t value = chip_scb.AIRCR;
        bool keyed = (value & CHIP_SCB_AIRCR_VECTKEY_MASK) == CHIP_SCB_AIRCR_VECTKEY;
        chip_scb.AIRCR = keyed ? (value & CHIP_SCB_AIRCR_PRIGROUP) : old_value;
        if (keyed && (value & CHIP_SCB_AIRCR_SYSRESETREQ)) defer(reset_request, 0);
    } else if (offset == offsetof(ChipScb, CFSR) || offset == offsetof(ChipScb, HFSR)) {
        volatile uint32_t* field = offset == offsetof(ChipScb, CFSR) ? &chip_scb.CFSR : &chip_scb.HFSR;
        *field = old_value & ~*field;
    } else if (offset == offsetof(ChipScb, CPUID)) {
        chip_scb.CPUID = old_value;
    }
}

void scb_reset() {
    std::memset(const_cast<ChipScb*>(&chip_scb), 0, sizeof(chip_scb));
    chip_scb.CPUID = 0x411FD210u;
}

ModelRegistration scb_model(&chip_scb, sizeof(chip_scb), {nullptr, scb_write, scb_reset});

// ---- SysTick: raises the core's timer exception every LOAD + 1 clocks while enabled with TICKINT ----

void systick_write(uint32_t offset, uint32_t) {
    if (offset == offsetof(ChipSysTick, VAL)) chip_systick.VAL = 0;  // any write clears the counter
    uint32_t ctrl = chip_systick.CTRL;
    uint64_t period_ns = 0;
    if ((ctrl & CHIP_SYSTICK_CTRL_ENABLE) && (ctrl & CHIP_SYSTICK_CTRL_TICKINT)) {
        // The processor clock, or an eighth of it as the external reference.
        uint64_t hz = cpu_get_core_clock_hz() / ((ctrl & CHIP_SYSTICK_CTRL_CLKSOURCE) ? 1u : 8u);
        uint64_t clocks = (chip_systick.LOAD & 0xFFFFFFu) + 1ull;
        period_ns = hz ? clocks * 1000000000ull / hz : 0;
    }
    cpu_systick_set_period(period_ns);
}

ModelRegistration systick_model(&chip_systick, sizeof(chip_systick), {nullptr, systick_write, nullptr});

// RBAR and RLAR address the region selected by RNR.
void mpu_read(uint32_t offset) {
    uint32_t region = chip_mpu.RNR & 7u;
    if (offset == offsetof(ChipMpu, RBAR)) chip_mpu.RBAR = chip_mpu.RBAR_SLOTS[region];
    if (offset == offsetof(ChipMpu, RLAR)) chip_mpu.RLAR = chip_mpu.RLAR_SLOTS[region];
}

void mpu_write(uint32_t offset, uint32_t) {
    uint32_t region = chip_mpu.RNR & 7u;
    if (offset == offsetof(ChipMpu, RBAR)) chip_mpu.RBAR_SLOTS[region] = chip_mpu.RBAR;
    if (offset == offsetof(ChipMpu, RLAR)) chip_mpu.RLAR_SLOTS[region] = chip_mpu.RLAR;
}

void mpu_reset() { chip_mpu.TYPE = 8u << 8; }

ModelRegistration mpu_model(&chip_mpu, sizeof(chip_mpu), {mpu_read, mpu_write, mpu_reset});

ModelRegistration dcb_model(&chip_dcb, sizeof(chip_dcb), {nullptr, nullptr, nullptr});
ModelRegistration dbgmcu_model(&chip_dbgmcu, sizeof(chip_dbgmcu), {nullptr, nullptr, nullptr});

}  // namespace
