// Internal state of the host kernel, shared by its translation units.
//
// One simulated CPU: every task is a fiber on the host thread that started the scheduler, so exactly
// one runs at a time and a switch is a change of stacks (about 90 ns for a semaphore round trip between
// two tasks, against about 2 us for the futex hand-off between a host thread per task before). The
// state below is touched only by the
// running context, except the members marked "host": those are guarded by `host_mutex` because host
// threads outside the CPU (peripheral models, the console reader) raise interrupts through them.
#pragma once

#include "cpu.h"
#include "fiber.h"
#include "rtos.h"
#include "rtos_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kernel {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kKernelInterruptPriority = 0xF0;  // tick and switch: the least urgent level
constexpr uint32_t kMagicLive = 0x4B524E4Cu;
constexpr size_t kMagicWord = 2;  // after the host-object pointer (two words on LP64)

struct Task;

// Tasks blocked on one side of an object; the most urgent waiter is woken first, FIFO among equals.
struct WaitList {
    std::vector<Task*> tasks;
};

enum class TaskState { Running, Ready, Blocked, Suspended, Deleted };

struct Task {
    RtosTask* handle = nullptr;
    std::string name;
    RtosTaskFunction function = nullptr;
    void* argument = nullptr;
    uint32_t* stack = nullptr;
    uint32_t stack_words = 0;
    uint32_t base_priority = 0;
    uint32_t priority = 0;  // effective, with inheritance
    TaskState state = TaskState::Ready;
    uint64_t sequence = 0;  // creation order, for FIFO tie-breaks and listings

    // Blocking.
    WaitList* wait_list = nullptr;
    const void* wait_object = nullptr;
    const char* wait_what = nullptr;
    uint64_t wake_tick = kNever;
    uint64_t wait_order = 0;
    bool signaled = false;
    uint32_t event_bits = 0;  // an event-group wait's request and result
    bool event_wait_all = false;
    bool event_clear = false;
    uint32_t event_result = 0;

    // Per-task CPU context saved across switches.
    uint32_t critical_nesting = 0;
    uint32_t saved_basepri = 0;

    std::array<uint32_t, RTOS_NOTIFY_SLOTS> notify_value{};
    std::array<uint8_t, RTOS_NOTIFY_SLOTS> notify_state{};  // 0 idle, 1 waiting, 2 pending
    std::array<void*, RTOS_TLS_SLOTS> tls{};
    std::vector<struct Mutex*> held_mutexes;
    struct Mutex* blocked_on = nullptr;  // the mutex this task waits for, to pass inheritance along

    uint64_t runtime_cycles = 0;

    // Host execution context: the fiber's stack, of which the high-water mark reads the untouched part.
    Fiber fiber;
};

struct Mutex {
    bool recursive = false;
    Task* holder = nullptr;
    uint32_t depth = 0;
    WaitList waiters;
};

// The ready tasks, a list per priority, with a mask of the priorities whose list has any: the tick,
// every preemption check and each pick look at one word instead of every priority's list.
class ReadyLists {
public:
    bool empty(uint32_t priority) const { return (mask_ & (1u << priority)) == 0; }
    bool any() const { return mask_ != 0; }
    bool any_above(uint32_t priority) const { return (static_cast<uint64_t>(mask_) >> (priority + 1)) != 0; }
    void push_back(Task* task) {
        lists_[task->priority].push_back(task);
        mask_ |= 1u << task->priority;
    }
    void push_front(Task* task) {
        lists_[task->priority].push_front(task);
        mask_ |= 1u << task->priority;
    }
    // The first task of the most urgent priority, taken off its list; nullptr when none is ready.
    Task* pop_most_urgent() {
        if (mask_ == 0) return nullptr;
        uint32_t priority = 31u - static_cast<uint32_t>(__builtin_clz(mask_));
        std::deque<Task*>& list = lists_[priority];
        Task* task = list.front();
        list.pop_front();
        if (list.empty()) mask_ &= ~(1u << priority);
        return task;
    }
    void remove(Task* task) {
        std::deque<Task*>& list = lists_[task->priority];
        list.erase(std::remove(list.begin(), list.end(), task), list.end());
        if (list.empty()) mask_ &= ~(1u << task->priority);
    }
    void clear() {
        for (std::deque<Task*>& list : lists_) list.clear();
        mask_ = 0;
    }

private:
    static_assert(RTOS_MAX_PRIORITIES <= 32, "the mask has a bit per priority");
    std::array<std::deque<Task*>, RTOS_MAX_PRIORITIES> lists_;
    uint32_t mask_ = 0;
};

// A task switch waits for a delivery point that allows it; made pending, it ends the quick path's
// quiet time (cpu.h), so that the next delivery point looks.
class SwitchPending {
public:
    SwitchPending& operator=(bool pending);
    operator bool() const { return pending_; }

private:
    bool pending_ = false;
};

// Pending interrupt lines as bit words: a delivery visits only the lines that are set, and "is any
// pending" is a few compares (models lower their lines on every service, a delivery scans each time).
class IrqLineSet {
public:
    void set(uint32_t line) { words_[line / 64] |= bit(line); }
    void clear(uint32_t line) { words_[line / 64] &= ~bit(line); }
    bool test(uint32_t line) const { return (words_[line / 64] & bit(line)) != 0; }
    bool any() const {
        for (uint64_t w : words_) {
            if (w) return true;
        }
        return false;
    }
    void clear_all() { words_.fill(0); }
    // f(line) for each line set, in ascending order.
    template <typename F>
    void for_each(F f) const {
        for (uint32_t w = 0; w < kWords; w++) {
            for (uint64_t bits = words_[w]; bits; bits &= bits - 1)
                f(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)));
        }
    }

private:
    static constexpr uint32_t kWords = (CPU_IRQ_LINES + 63) / 64;
    static uint64_t bit(uint32_t line) { return uint64_t{1} << (line % 64); }
    std::array<uint64_t, kWords> words_{};
};

// The simulated time, the busy-wait steps, the core clock and the quiet time are the core's quick
// path record (cpu.h), which the chip layer's inline register access reads and steps.
struct Kernel : CpuQuick {
    Kernel() : CpuQuick{0, 0, 0, 4000000, 0, 0, 0} {}

    // Scheduler.
    RtosSchedulerState scheduler = RtosSchedulerNotStarted;
    uint32_t suspend_depth = 0;
    SwitchPending switch_pending;
    Task* current = nullptr;
    ReadyLists ready;
    std::vector<Task*> tasks;  // every live task, creation order
    uint64_t task_sequence = 0;
    uint64_t wait_sequence = 0;
    uint64_t switches = 0;  // context switches so far: a caller can tell whether it was switched out
    Task* idle = nullptr;
    Task* timer = nullptr;
    Fiber host_context;       // the scheduler's caller, resumed when a task ends the scheduler
    // The core's main stack: handlers, alarms and host calls run on it, as exceptions do on the chip,
    // so a task's stack holds only the task's own frames. Mapped at the first scheduler start.
    Fiber main_stack;
    std::vector<Task*> dead;  // deleted, never run again; their stacks go once another fiber runs
    uint32_t no_switch = 0;   // rtos_host_no_switch_enter nesting on the CPU

    // Time.
    uint64_t start_ns = 0;    // simulated time of the scheduler start
    uint64_t ticks = 0;       // ticks counted since the start
    // The earliest time-out tick of the blocked tasks, while known: every tick and every idle pass asks,
    // and walking all the tasks for it each time was most of an idle tick's cost.
    uint64_t earliest_wake_tick = 0;
    bool earliest_wake_known = false;
    bool ticks_held = false;  // the tick ran while the scheduler was suspended: count at the resume
    // SysTick.
    uint64_t systick_period_ns = 0;
    uint64_t systick_next_ns = 0;  // the next period boundary
    CpuIrqHandler systick_handler = nullptr;
    // spins (CpuQuick): whether the idle hook let time pass
    uint64_t cycle_base_ns = 0;
    uint64_t cycle_base = 0;
    uint64_t last_switch_cycles = 0;
    struct Alarm {
        uint32_t id;
        void (*function)(void* context);
        void* context;
    };
    std::multimap<uint64_t, Alarm> alarms;  // by deadline (ns); same deadlines in the order added
    // quiet_until_ns (CpuQuick) is never later than the earliest SysTick boundary or alarm, so
    // whatever makes one earlier (an alarm added, a new period, moved deadlines) sets it to 0.
    uint32_t alarm_sequence = 0;

    // CPU.
    bool primask = false;
    uint32_t basepri = 0;
    uint32_t ipsr = 0;
    std::vector<uint32_t> active_priorities;  // nesting of running handlers
    std::array<CpuIrqHandler, CPU_IRQ_LINES> handlers{};
    std::array<uint8_t, CPU_IRQ_LINES> priorities{};
    std::array<bool, CPU_IRQ_LINES> enabled{};

    // Host side.
    std::mutex host_mutex;
    std::condition_variable host_wakeup;
    IrqLineSet pending;  // host
    std::atomic<bool> any_pending{false};
    std::atomic<bool> tasks_carry_cpu{false};  // from the scheduler start until it returns
    int external_sources = 0;                  // host
    RtosHostTimeMode time_mode = RtosHostTimeReal;
    uint64_t step_limit_ns = 0;  // stepped time does not pass it
    struct HostCall {
        void (*function)(void* context);
        void* context;
        bool at_once;  // runs at the next kernel entry in stepped time too
    };
    std::deque<HostCall> host_calls;  // host
    std::atomic<bool> any_host_call{false};
    std::atomic<bool> any_call_at_once{false};
    RtosHostDeadlockHandler deadlock_handler = nullptr;
    void* deadlock_context = nullptr;
    // Kept here, not on the idle task's stack: a handler may end the scheduler and never come back.
    std::string deadlock_report;
    RtosHostHaltHandler halt_handler = nullptr;
    void* halt_context = nullptr;
    std::map<const void*, std::string> object_names;
};

extern Kernel* g_kernel;
Kernel& make_kernel();
// The kernel's state: on every path of the simulated CPU, so a load and a test, not a call.
inline Kernel& k() { return __builtin_expect(g_kernel != nullptr, 1) ? *g_kernel : make_kernel(); }

uint64_t now_ns();
void deliver();  // pending interrupts and due ticks, where the CPU state allows them
// Ends the quick path's quiet time (cpu.h): from any host thread, after setting what it makes pending.
void end_quiet();
bool in_isr();
bool switch_allowed();

// Blocks the current task; returns true when woken by a signal, false on time-out.
bool block(WaitList* list, uint32_t timeout, const void* object, const char* what);
// Wakes the most urgent waiter; returns it (or nullptr) and reports whether it outranks the current task.
Task* wake_one(WaitList& list, bool* outranks);
void wake_all(WaitList& list);
void make_ready(Task* task);
// A blocked task's time-out no longer counts (it was woken, suspended or deleted).
void clear_wake_tick(Task* task);
// The earliest time-out tick of the blocked tasks, kNever without any.
uint64_t earliest_wake_tick();
// Switches when a more urgent task is ready and switching is allowed now; otherwise pends it.
void preempt_if_needed();
void reschedule(bool rotate);
void set_effective_priority(Task* task, uint32_t priority);
// Raises the holder of the mutex the task waits for, and on along the chain of holders that wait.
void inherit_along(Task* holder, uint32_t priority);
// Recomputes what the task's held mutexes justify and passes a change on to the holder it waits for.
void update_inherited_priority(Task* task);
Task* task_of(RtosTask* handle);

[[noreturn]] void kernel_assert(const char* file, int line);
#define KERNEL_ASSERT(cond)                                     \
    do {                                                        \
        if (!(cond)) kernel::kernel_assert(__FILE__, __LINE__); \
    } while (0)

// Object storage: the caller's record holds a pointer to the host-side object and a liveness mark.
template <typename Impl, typename Storage>
inline Impl* attach(Storage* storage, Impl* impl) {
    static_assert(sizeof(Storage) >= 2 * sizeof(uint32_t));
    memset(storage, 0, sizeof(*storage));
    memcpy(&storage->opaque[0], &impl, sizeof(impl));
    storage->opaque[kMagicWord] = kMagicLive;
    return impl;
}

template <typename Impl, typename Storage>
inline Impl* get(Storage* storage) {
    KERNEL_ASSERT(storage && storage->opaque[kMagicWord] == kMagicLive);
    Impl* impl;
    memcpy(&impl, &storage->opaque[0], sizeof(impl));
    return impl;
}

template <typename Impl, typename Storage>
inline void detach(Storage* storage) {
    Impl* impl = get<Impl>(storage);
    storage->opaque[kMagicWord] = 0;
    delete impl;
}

// Timer task.
void timer_task_create();
void timer_reset();

}  // namespace kernel
