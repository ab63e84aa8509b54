// Tasks, scheduling, time and the simulated core.
//
// Execution model: every task is a fiber (fiber.h) on the host thread that started the scheduler, the
// CPU's thread. A task runs only while it holds the CPU; handing over is a switch of stacks inside a
// kernel call, with no system call and no host scheduler in between. bench/kernel: a semaphore round
// trip between two tasks about 90 ns, four times a bare fiber round trip; the futex hand-off between a
// host thread per task that this replaced took about 2 us, and its system calls a fifth of a focus
// run's time. Host threads beside the CPU (peripheral models, the control socket, the console reader)
// stay host threads. What a task keeps of a host thread's own state across its switches: errno (the
// floating-point modes are in the fiber's context). Host code on the CPU must not hold a host lock that
// the other tasks take (the models' lock) across a switch: with one thread the next task would walk
// into it, so rtos_host_no_switch_enter marks such stretches and a switch inside one aborts.
#include "cpu_poll.h"
#include "fiber.h"
#include "kernel_internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kernel {

namespace {

thread_local bool t_carries_tasks = false;  // this host thread is the CPU's: it runs the tasks' fibers

#ifdef VANTREL_SANITIZE
constexpr size_t kHostStackBytes = 4u << 20;
#else
constexpr size_t kHostStackBytes = 1u << 20;
#endif

uint64_t host_monotonic_ns() {
    static const auto origin = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count());
}

uint64_t cycles_at(uint64_t ns) {
    Kernel& s = k();
    uint64_t d = ns - s.cycle_base_ns;  // split so hours of run time cannot overflow the product
    return s.cycle_base + (d / 1000000000ull) * s.core_hz + (d % 1000000000ull) * s.core_hz / 1000000000ull;
}

// The running cycle count (CpuQuick) starts again from the clock's base, after the base moved.
void restart_count() {
    Kernel& s = k();
    s.count_ns = s.cycle_base_ns;
    s.count = s.cycle_base;
    s.count_billionths = 0;
}

// cycles_at(ns), kept as the running count for the next quick look.
uint64_t count_at(uint64_t ns) {
    Kernel& s = k();
    uint64_t since = ns - s.count_ns;
    if (since >> 32) {
        s.count = cycles_at(ns);
        s.count_billionths = (ns - s.cycle_base_ns) % 1000000000ull * s.core_hz % 1000000000ull;
    } else {
        uint64_t billionths = s.count_billionths + since * s.core_hz;
        s.count += billionths / 1000000000ull;
        s.count_billionths = billionths % 1000000000ull;
    }
    s.count_ns = ns;
    return s.count;
}

void account_runtime() {
    Kernel& s = k();
    uint64_t now = cycles_at(now_ns());
    if (s.current) s.current->runtime_cycles += now - s.last_switch_cycles;
    s.last_switch_cycles = now;
}

void check_switch_allowed_by_host(const char* to) {
    if (__builtin_expect(k().no_switch != 0, 0)) {
        fprintf(stderr, "kernel: a switch to %s inside host code that holds off task switches\n", to);
        abort();
    }
}

// Every switch of the CPU from one context to another. The leaving task's errno waits on its own
// stack: on the host thread a task used to have, errno was its own.
void pass_cpu(Fiber* from, Fiber* to, const char* to_name) {
    check_switch_allowed_by_host(to_name);
    int saved_errno = errno;
    fiber_switch(from, to);
    errno = saved_errno;
}

// The same from a context that ends (a deleted task, the task that ends the scheduler).
[[noreturn]] void leave_cpu(Fiber* from, Fiber* to, const char* to_name) {
    check_switch_allowed_by_host(to_name);
    fiber_switch_last(from, to);
}

void pass_cpu(Fiber* from, Task* next, bool from_ends) {
    KERNEL_ASSERT(next->state == TaskState::Running);  // never a deleted one
    if (from_ends) leave_cpu(from, &next->fiber, next->name.c_str());
    pass_cpu(from, &next->fiber, next->name.c_str());
}

void switch_to(Task* next) {
    Kernel& s = k();
    Task* prev = s.current;
    if (next == prev) {
        next->state = TaskState::Running;
        return;
    }
    KERNEL_ASSERT(prev);
    account_runtime();
    prev->saved_basepri = s.basepri;
    s.current = next;
    s.switches++;
    next->state = TaskState::Running;
    s.basepri = next->saved_basepri;
    pass_cpu(&prev->fiber, next, prev->state == TaskState::Deleted);
}

Task* pick_next() {
    Kernel& s = k();
    return s.ready.pop_most_urgent();  // nullptr only before the idle task, always ready, exists
}

void remove_from_ready(Task* task) { k().ready.remove(task); }

// Takes the task off the list it waits on; a holder it raised drops back at once, whatever the cause
// (time-out, deletion, suspension).
void remove_from_wait(Task* task) {
    if (task->wait_list) {
        auto& v = task->wait_list->tasks;
        v.erase(std::remove(v.begin(), v.end(), task), v.end());
        task->wait_list = nullptr;
    }
    if (Mutex* m = task->blocked_on) {
        task->blocked_on = nullptr;
        if (m->holder) update_inherited_priority(m->holder);
    }
}

// Gives back the stacks and records of deleted tasks; the running one is never among them (a task that
// deletes itself joins the list once it has switched away for good).
void reap_dead() {
    Kernel& s = k();
    for (Task* t : s.dead) {
        KERNEL_ASSERT(t != s.current);
        fiber_destroy(&t->fiber);
        delete t;
    }
    s.dead.clear();
}

void task_entry(void* argument) {
    Task* task = static_cast<Task*>(argument);
    errno = 0;
    deliver();
    task->function(task->argument);
    // A task function must never return: the device would run into an invalid return address.
    kernel_assert(__FILE__, __LINE__);
}

// Stack pages the task never touched are not in memory and read as zeros: the high-water mark reads
// that (painting a megabyte per task cost half of a boot's time in page faults and fills).
void make_fiber(Task* task) {
    if (!fiber_create(&task->fiber, kHostStackBytes, task_entry, task)) {
        fprintf(stderr, "kernel: cannot map a stack for task %s (%s)\n", task->name.c_str(), strerror(errno));
        abort();
    }
}

// Runs function(context) on the main stack; directly when already there or when no task runs (the
// scheduler's caller is on the host thread's own stack, as code before the scheduler is on the chip's).
void on_main_stack(void (*function)(void*), void* context) {
    Kernel& s = k();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (!s.current || !s.main_stack.mapping || (here >= s.main_stack.stack_low && here < s.main_stack.stack_high)) {
        function(context);
        return;
    }
    fiber_call_on(&s.main_stack, function, context);
}

void process_due_ticks() {
    Kernel& s = k();
    if (s.scheduler != RtosSchedulerRunning) return;
    if (s.suspend_depth) {
        s.ticks_held = true;
        return;
    }
    uint64_t due = (now_ns() - s.start_ns) / 1000000ull;
    if (due <= s.ticks) return;
    s.ticks = due;
    if (s.ticks >= earliest_wake_tick()) {
        uint64_t next = kNever;
        for (Task* t : s.tasks) {
            if (t->state != TaskState::Blocked) continue;
            if (t->wake_tick <= s.ticks) {
                remove_from_wait(t);
                t->signaled = false;
                t->wake_tick = kNever;
                make_ready(t);
            } else if (t->wake_tick < next) {
                next = t->wake_tick;
            }
        }
        s.earliest_wake_tick = next;
        s.earliest_wake_known = true;
    }
    // Round robin: a ready task of the running task's priority takes its turn at the tick.
    if (s.current ? !s.ready.empty(s.current->priority) || s.ready.any_above(s.current->priority) : s.ready.any()) {
        s.switch_pending = true;
    }
}

// Whether a SysTick period boundary has passed since the exception last ran; moves on to the next one.
bool systick_due() {
    Kernel& s = k();
    if (s.systick_period_ns == 0) return false;
    uint64_t now = now_ns();
    if (now < s.systick_next_ns) return false;
    s.systick_next_ns += ((now - s.systick_next_ns) / s.systick_period_ns + 1) * s.systick_period_ns;
    return true;
}

void run_systick() {
    Kernel& s = k();
    s.ipsr = CPU_EXCEPTION_SYSTICK;
    if (s.systick_handler) {
        s.systick_handler();
    } else {
        process_due_ticks();
    }
    s.ipsr = 0;
}

// Host alarms run like the tick: in handler mode at the kernel's interrupt level.
void run_due_alarms() {
    Kernel& s = k();
    while (!s.alarms.empty() && s.alarms.begin()->first <= now_ns()) {
        Kernel::Alarm alarm = s.alarms.begin()->second;
        s.alarms.erase(s.alarms.begin());
        s.ipsr = CPU_EXCEPTION_SYSTICK;
        alarm.function(alarm.context);
        s.ipsr = 0;
    }
}

// Host calls run like alarms; one batch at a time, so that a call posted by a call waits for the next
// batch (in stepped time: the next pause). With at_once_only, only the calls posted to run at once
// (the others keep their order for the pause). True when there were any.
bool run_host_calls(bool at_once_only = false) {
    Kernel& s = k();
    if (!(at_once_only ? s.any_call_at_once : s.any_host_call).load(std::memory_order_acquire)) return false;
    std::deque<Kernel::HostCall> batch;
    {
        std::lock_guard<std::mutex> lock(s.host_mutex);
        if (at_once_only) {
            std::deque<Kernel::HostCall> rest;
            for (const Kernel::HostCall& call : s.host_calls) (call.at_once ? batch : rest).push_back(call);
            s.host_calls.swap(rest);
        } else {
            batch.swap(s.host_calls);
        }
        s.any_call_at_once.store(false, std::memory_order_release);
        s.any_host_call.store(!s.host_calls.empty(), std::memory_order_release);
    }
    uint32_t saved_ipsr = s.ipsr;
    for (const Kernel::HostCall& call : batch) {
        s.ipsr = CPU_EXCEPTION_SYSTICK;
        call.function(call.context);
    }
    s.ipsr = saved_ipsr;
    return !batch.empty();
}

// Stepped time stands at its limit: the CPU runs the host calls that wait, or else sleeps until a host
// thread posts one or raises an interrupt.
void pause_at_step_limit() {
    Kernel& s = k();
    bool ran = false;
    on_main_stack([](void* ran) { *static_cast<bool*>(ran) = run_host_calls(); }, &ran);
    if (ran) return;
    std::unique_lock<std::mutex> lock(s.host_mutex);
    s.host_wakeup.wait(lock, [&] { return s.any_pending.load() || s.any_host_call.load(); });
}

bool masked_at(uint32_t priority) {
    Kernel& s = k();
    if (s.primask) return true;
    if (s.basepri && priority >= s.basepri) return true;
    if (!s.active_priorities.empty() && priority >= s.active_priorities.back()) return true;
    return false;
}

// The next deliverable line, most urgent first (lowest priority value, then lowest number).
int next_deliverable_line() {
    Kernel& s = k();
    if (!s.any_pending.load(std::memory_order_acquire)) return -1;
    std::lock_guard<std::mutex> lock(s.host_mutex);
    int best = -1;
    s.pending.for_each([&](uint32_t i) {
        if (s.enabled[i] && !masked_at(s.priorities[i]) && (best < 0 || s.priorities[i] < s.priorities[best])) {
            best = static_cast<int>(i);
        }
    });
    if (best >= 0) {
        s.pending.clear(static_cast<uint32_t>(best));
        s.any_pending.store(s.pending.any(), std::memory_order_release);
    }
    return best;
}

bool delivering = false;

}  // namespace

Kernel* g_kernel = nullptr;

namespace {
CpuQuick g_never_quiet{};  // until the kernel is made: every quick path asks the kernel
}  // namespace

// Made on first use (static constructors run on one thread), so models set up by static constructors
// elsewhere can already reach it; never destroyed, since host threads may still touch it at exit.
Kernel& make_kernel() {
    if (!g_kernel) {
        g_kernel = new Kernel();
        cpu_quick = g_kernel;
    }
    return *g_kernel;
}

uint64_t now_ns() {
    Kernel& s = k();
    return s.time_mode == RtosHostTimeReal ? host_monotonic_ns() : s.virtual_ns;
}

bool in_isr() { return k().ipsr != 0; }

bool switch_allowed() {
    Kernel& s = k();
    return s.scheduler == RtosSchedulerRunning && !in_isr() && !s.primask && s.basepri == 0 &&
           (!s.current || s.current->critical_nesting == 0);
}

SwitchPending& SwitchPending::operator=(bool pending) {
    pending_ = pending;
    if (pending) __atomic_store_n(&k().quiet_until_ns, 0, __ATOMIC_RELAXED);
    return *this;
}

// The host thread's side of the quiet time: its store of what it pends comes before the quiet time's
// end, and the CPU's new quiet time before the CPU's second look at those (quiet_again): either the
// CPU sees them or the host's end comes after the CPU's new quiet time.
void end_quiet() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(&k().quiet_until_ns, 0, __ATOMIC_RELAXED);
}

// Nothing for deliver to do: no line pending, no switch pending, no host call, no SysTick boundary
// or alarm due. In virtual and stepped time it sets the quiet time (cpu.h) up to the earliest
// boundary or alarm, and in stepped time no further than the step limit, where a spin pauses.
[[gnu::noinline]] static bool quiet_again(Kernel& s) {
    if (s.any_pending.load(std::memory_order_acquire) || s.switch_pending ||
        s.any_host_call.load(std::memory_order_acquire)) {
        return false;
    }
    uint64_t now = now_ns();
    uint64_t due = UINT64_MAX;
    if (s.systick_period_ns) due = s.systick_next_ns;
    if (!s.alarms.empty()) due = std::min(due, s.alarms.begin()->first);
    if (now >= due) return false;
    if (s.time_mode == RtosHostTimeReal) return true;
    if (s.time_mode == RtosHostTimeStepped && s.step_limit_ns < due) due = s.step_limit_ns + 1;
    __atomic_store_n(&s.quiet_until_ns, due, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.any_pending.load(std::memory_order_relaxed) || s.any_host_call.load(std::memory_order_relaxed)) {
        __atomic_store_n(&s.quiet_until_ns, 0, __ATOMIC_RELAXED);
    }
    return true;
}

// Every register access of a driver's polling loop ends in a delivery point: a quiet one is this test.
static bool nothing_to_deliver(Kernel& s) { return cpu_quiet_at(s.virtual_ns) || quiet_again(s); }

// The handlers' part of a delivery, on the main stack.
static void deliver_handlers(void*) {
    Kernel& s = k();
    for (;;) {
        int line = next_deliverable_line();
        if (line >= 0) {
            uint32_t saved_ipsr = s.ipsr;
            s.active_priorities.push_back(s.priorities[line]);
            s.ipsr = 16u + static_cast<uint32_t>(line);
            delivering = false;
            if (s.handlers[line]) s.handlers[line]();
            delivering = true;
            s.active_priorities.pop_back();
            s.ipsr = saved_ipsr;
            continue;
        }
        if (!masked_at(kKernelInterruptPriority) && s.ipsr == 0) {
            if (systick_due()) run_systick();
            if (s.suspend_depth == 0) {
                run_due_alarms();
                run_host_calls(s.time_mode == RtosHostTimeStepped);
            }
        }
        break;
    }
}

// deliver's work, kept out of line so that the test above is all a quiet delivery point costs. The
// switch it leads to is the task's, on the task's own stack.
[[gnu::noinline]] static void deliver_now() {
    Kernel& s = k();
    delivering = true;
    on_main_stack(deliver_handlers, nullptr);
    delivering = false;
    if (s.switch_pending && switch_allowed() && s.suspend_depth == 0) reschedule(true);
}

void deliver() {
    cpu_poll_mark.mark = 0;  // a delivery point ends a poll's run of looks (cpu_poll.h)
    if (!delivering && !nothing_to_deliver(k())) deliver_now();
}

void clear_wake_tick(Task* task) {
    Kernel& s = k();
    if (task->wake_tick == kNever) return;
    if (task->wake_tick <= s.earliest_wake_tick) s.earliest_wake_known = false;
    task->wake_tick = kNever;
}

uint64_t earliest_wake_tick() {
    Kernel& s = k();
    if (!s.earliest_wake_known) {
        uint64_t next = kNever;
        for (Task* t : s.tasks) {
            if (t->state == TaskState::Blocked && t->wake_tick < next) next = t->wake_tick;
        }
        s.earliest_wake_tick = next;
        s.earliest_wake_known = true;
    }
    return s.earliest_wake_tick;
}

void make_ready(Task* task) {
    Kernel& s = k();
    task->state = TaskState::Ready;
    s.ready.push_back(task);
}

void preempt_if_needed() {
    Kernel& s = k();
    if (!s.current) return;
    if (!s.ready.any_above(s.current->priority)) return;
    if (switch_allowed() && s.suspend_depth == 0) {
        reschedule(false);
    } else {
        s.switch_pending = true;
    }
}

// Gives the CPU to the most urgent ready task. A running caller that is preempted keeps its turn among
// equals (front of its list); one that yields goes to the back (rtos_yield puts it there first).
void reschedule(bool rotate) {
    Kernel& s = k();
    Task* cur = s.current;
    if (cur && cur->state == TaskState::Running) {
        bool outranked = s.ready.any_above(cur->priority);
        bool equal_waiting = !s.ready.empty(cur->priority);
        if (!outranked && !(equal_waiting && rotate)) {
            s.switch_pending = false;
            return;
        }
        if (outranked) {
            cur->state = TaskState::Ready;
            s.ready.push_front(cur);
        } else {
            cur->state = TaskState::Ready;
            s.ready.push_back(cur);
        }
    }
    s.switch_pending = false;
    Task* next = pick_next();
    KERNEL_ASSERT(next);
    switch_to(next);
}

bool block(WaitList* list, uint32_t timeout, const void* object, const char* what) {
    Kernel& s = k();
    Task* cur = s.current;
    KERNEL_ASSERT(cur && !in_isr() && s.scheduler == RtosSchedulerRunning && s.suspend_depth == 0);
    cur->state = TaskState::Blocked;
    cur->wait_list = list;
    cur->wait_object = object;
    cur->wait_what = what;
    cur->signaled = false;
    cur->wait_order = ++s.wait_sequence;
    cur->wake_tick = timeout == RTOS_WAIT_FOREVER ? kNever : s.ticks + timeout;
    if (s.earliest_wake_known && cur->wake_tick < s.earliest_wake_tick) s.earliest_wake_tick = cur->wake_tick;
    if (list) list->tasks.push_back(cur);
    s.switch_pending = false;
    Task* next = pick_next();
    KERNEL_ASSERT(next);
    switch_to(next);
    cur->wait_object = nullptr;
    cur->wait_what = nullptr;
    deliver();
    return cur->signaled;
}

Task* wake_one(WaitList& list, bool* outranks) {
    Kernel& s = k();
    if (list.tasks.empty()) return nullptr;
    auto best = list.tasks.begin();
    for (auto it = list.tasks.begin(); it != list.tasks.end(); ++it) {
        if ((*it)->priority > (*best)->priority ||
            ((*it)->priority == (*best)->priority && (*it)->wait_order < (*best)->wait_order)) {
            best = it;
        }
    }
    Task* t = *best;
    list.tasks.erase(best);
    t->wait_list = nullptr;
    t->blocked_on = nullptr;
    clear_wake_tick(t);
    t->signaled = true;
    make_ready(t);
    bool higher = !s.current || t->priority > s.current->priority;
    if (outranks) *outranks = higher;
    return t;
}

void wake_all(WaitList& list) {
    while (!list.tasks.empty()) wake_one(list, nullptr);
}

void set_effective_priority(Task* task, uint32_t priority) {
    if (task->priority == priority) return;
    if (task->state == TaskState::Ready) {
        remove_from_ready(task);
        task->priority = priority;
        k().ready.push_back(task);
    } else {
        task->priority = priority;
    }
}

// A chain can be no longer than the number of tasks; a longer walk means tasks wait on each other in a
// circle (a deadlock of the firmware), which the walk must not turn into a hang of its own.
void inherit_along(Task* holder, uint32_t priority) {
    for (size_t steps = 0; holder && steps <= k().tasks.size(); steps++) {
        if (holder->priority >= priority) return;
        set_effective_priority(holder, priority);
        if (holder->state != TaskState::Blocked || !holder->blocked_on) return;
        holder = holder->blocked_on->holder;
    }
}

void update_inherited_priority(Task* task) {
    for (size_t steps = 0; task && steps <= k().tasks.size(); steps++) {
        uint32_t p = task->base_priority;
        for (Mutex* m : task->held_mutexes) {
            for (Task* w : m->waiters.tasks) p = std::max(p, w->priority);
        }
        if (p == task->priority) return;
        set_effective_priority(task, p);
        if (task->state != TaskState::Blocked || !task->blocked_on) return;
        task = task->blocked_on->holder;
    }
}

Task* task_of(RtosTask* handle) {
    if (!handle) return k().current;
    if (handle->opaque[kMagicWord] != kMagicLive) return nullptr;
    Task* t;
    memcpy(&t, &handle->opaque[0], sizeof(t));
    return t;
}

[[noreturn]] void kernel_assert(const char* file, int line) { rtos_assert_failed(file, line); }

}  // namespace kernel

using namespace kernel;

static_assert(sizeof(void*) <= sizeof(uint32_t) * 2, "task handle storage");

extern "C" {

CpuQuick* cpu_quick = &kernel::g_never_quiet;
CpuPollMark cpu_poll_mark;

__attribute__((weak)) void rtos_idle_hook(void) {}

RtosTask* rtos_task_create_static(RtosTaskFunction function, const char* name, uint32_t stack_words, void* argument,
                                  uint32_t priority, uint32_t* stack, RtosTask* storage) {
    Kernel& s = k();
    KERNEL_ASSERT(function && storage && stack && stack_words > 0 && priority < RTOS_MAX_PRIORITIES);
    KERNEL_ASSERT(!in_isr());
    Task* t = new Task();
    t->handle = storage;
    t->name = name ? std::string(name).substr(0, RTOS_MAX_TASK_NAME - 1) : std::string();
    t->function = function;
    t->argument = argument;
    t->stack = stack;
    t->stack_words = stack_words;
    t->base_priority = t->priority = priority;
    t->sequence = ++s.task_sequence;
    memset(storage, 0, sizeof(*storage));
    memcpy(&storage->opaque[0], &t, sizeof(t));
    storage->opaque[kMagicWord] = kMagicLive;
    s.tasks.push_back(t);
    make_fiber(t);
    make_ready(t);
    if (s.scheduler != RtosSchedulerNotStarted) preempt_if_needed();
    return storage;
}

void rtos_task_delete(RtosTask* handle) {
    Kernel& s = k();
    KERNEL_ASSERT(!in_isr());
    Task* t = task_of(handle);
    KERNEL_ASSERT(t);
    bool self = t == s.current;
    remove_from_ready(t);
    remove_from_wait(t);
    for (Mutex* m : t->held_mutexes) {
        m->holder = nullptr;
        m->depth = 0;
    }
    t->held_mutexes.clear();
    clear_wake_tick(t);
    t->state = TaskState::Deleted;
    t->handle->opaque[kMagicWord] = 0;
    s.tasks.erase(std::remove(s.tasks.begin(), s.tasks.end(), t), s.tasks.end());
    if (t == s.timer) s.timer = nullptr;
    reap_dead();
    s.dead.push_back(t);  // never runs again; its stack goes at the next deletion or the scheduler's end
    if (self) {
        KERNEL_ASSERT(switch_allowed());
        account_runtime();
        Task* next = pick_next();
        KERNEL_ASSERT(next);
        s.current = next;
        next->state = TaskState::Running;
        s.basepri = next->saved_basepri;
        pass_cpu(&t->fiber, next, true);
    }
}

void rtos_task_delay(uint32_t ticks) {
    Kernel& s = k();
    deliver();
    if (ticks == 0) {
        rtos_yield();
        return;
    }
    KERNEL_ASSERT(s.current != s.idle);
    block(nullptr, ticks, nullptr, "delay");
}

void rtos_task_suspend(RtosTask* handle) {
    Kernel& s = k();
    Task* t = task_of(handle);
    KERNEL_ASSERT(t);
    remove_from_ready(t);
    remove_from_wait(t);
    clear_wake_tick(t);
    t->signaled = false;
    if (t == s.current) {
        t->state = TaskState::Suspended;
        KERNEL_ASSERT(switch_allowed() && s.suspend_depth == 0);
        Task* next = pick_next();
        switch_to(next);
        deliver();
    } else {
        t->state = TaskState::Suspended;
    }
}

static bool resume_task(Task* t) {
    if (!t || t->state != TaskState::Suspended) return false;
    make_ready(t);
    return k().current && t->priority > k().current->priority;
}

void rtos_task_resume(RtosTask* handle) {
    deliver();
    if (resume_task(task_of(handle))) preempt_if_needed();
}

bool rtos_task_resume_from_isr(RtosTask* handle) { return resume_task(task_of(handle)); }

void rtos_task_priority_set(RtosTask* handle, uint32_t priority) {
    Kernel& s = k();
    KERNEL_ASSERT(priority < RTOS_MAX_PRIORITIES);
    Task* t = task_of(handle);
    KERNEL_ASSERT(t);
    t->base_priority = priority;
    update_inherited_priority(t);
    if (s.scheduler == RtosSchedulerRunning) {
        if (t == s.current) {
            preempt_if_needed();
        } else if (t->state == TaskState::Ready && s.current && t->priority > s.current->priority) {
            preempt_if_needed();
        }
    }
}

uint32_t rtos_task_priority_get(RtosTask* handle) {
    Task* t = task_of(handle);
    KERNEL_ASSERT(t);
    return t->priority;
}

RtosTask* rtos_task_current(void) {
    Task* t = k().current;
    return t ? t->handle : nullptr;
}

const char* rtos_task_name(RtosTask* handle) {
    Task* t = task_of(handle);
    return t ? t->name.c_str() : nullptr;
}

RtosTaskState rtos_task_state(RtosTask* handle) {
    if (!handle) return RtosTaskStateInvalid;
    Task* t = task_of(handle);
    if (!t) return RtosTaskStateDeleted;
    switch (t->state) {
        case TaskState::Running: return RtosTaskStateRunning;
        case TaskState::Ready: return RtosTaskStateReady;
        case TaskState::Blocked: return RtosTaskStateBlocked;
        case TaskState::Suspended: return RtosTaskStateSuspended;
        case TaskState::Deleted: return RtosTaskStateDeleted;
    }
    return RtosTaskStateInvalid;
}

// The least free space the task's stack ever had, in words: its size less the deepest its own frames
// went on the fiber (handlers run on the main stack). The fiber's pages the task never touched are not
// in memory; in the lowest one it touched, the bytes below its deepest use are still zero. (No
// allocation: crash reports ask too.)
uint32_t rtos_task_stack_high_water(RtosTask* handle) {
    Task* t = task_of(handle);
    if (!t || !t->fiber.mapping) return 0;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t end = t->fiber.stack_high;
    uintptr_t lowest_page = end;
    for (uintptr_t at = t->fiber.stack_low; at < end && lowest_page == end;) {
        unsigned char resident[64];
        const uintptr_t chunk = std::min<uintptr_t>(end - at, sizeof(resident) * page);
        if (mincore(reinterpret_cast<void*>(at), chunk, resident) != 0) {
            lowest_page = at;  // unknown: read from here on
            break;
        }
        for (uintptr_t i = 0; i < chunk / page; i++) {
            if (resident[i] & 1) {
                lowest_page = at + i * page;
                break;
            }
        }
        at += chunk;
    }
    const uint8_t* q = reinterpret_cast<const uint8_t*>(lowest_page);
    while (reinterpret_cast<uintptr_t>(q) < end && *q == 0) q++;
    const uintptr_t used = end - reinterpret_cast<uintptr_t>(q);
    const uintptr_t size = uintptr_t{t->stack_words} * 4;
    return used >= size ? 0 : static_cast<uint32_t>((size - used) / 4);
}

void* rtos_task_tls_get(RtosTask* handle, uint32_t index) {
    KERNEL_ASSERT(index < RTOS_TLS_SLOTS);
    Task* t = task_of(handle);
    return t ? t->tls[index] : nullptr;  // a deleted task's slots read as empty
}

void rtos_task_tls_set(RtosTask* handle, uint32_t index, void* value) {
    Task* t = task_of(handle);
    KERNEL_ASSERT(t && index < RTOS_TLS_SLOTS);
    t->tls[index] = value;
}

RtosTask* rtos_task_idle_handle(void) { return k().idle ? k().idle->handle : nullptr; }
RtosTask* rtos_task_timer_handle(void) { return k().timer ? k().timer->handle : nullptr; }
uint32_t rtos_task_count(void) { return static_cast<uint32_t>(k().tasks.size()); }

uint32_t rtos_task_system_state(RtosTaskStatus* status, uint32_t max, uint32_t* total_runtime) {
    Kernel& s = k();
    account_runtime();
    uint32_t n = 0;
    for (Task* t : s.tasks) {
        if (n >= max) break;
        RtosTaskStatus& st = status[n++];
        st.task = t->handle;
        st.name = t->name.c_str();
        st.state = rtos_task_state(t->handle);
        st.current_priority = t->priority;
        st.base_priority = t->base_priority;
        st.runtime_counter = static_cast<uint32_t>(t->runtime_cycles);
        st.stack_base = t->stack;
        st.stack_words = t->stack_words;
        st.stack_high_water = rtos_task_stack_high_water(t->handle);
    }
    if (total_runtime) *total_runtime = static_cast<uint32_t>(cycles_at(now_ns()));
    return n;
}

/* ---- scheduler ---- */

static void idle_task_function(void*);

void rtos_scheduler_start(void) {
    Kernel& s = k();
    KERNEL_ASSERT(s.scheduler == RtosSchedulerNotStarted && !in_isr());
    if (!s.main_stack.mapping && !fiber_stack_create(&s.main_stack, kHostStackBytes)) {
        fprintf(stderr, "kernel: cannot map the main stack (%s)\n", strerror(errno));
        abort();
    }
    RtosTask* idle_storage = nullptr;
    uint32_t* idle_stack = nullptr;
    uint32_t idle_words = 0;
    rtos_get_idle_task_memory(&idle_storage, &idle_stack, &idle_words);
    rtos_task_create_static(idle_task_function, "IDLE", idle_words, nullptr, 0, idle_stack, idle_storage);
    s.idle = task_of(idle_storage);
    timer_task_create();
    s.start_ns = now_ns();
    s.ticks = 0;
    s.ticks_held = false;
    cpu_systick_set_period(1000000000ull / RTOS_TICK_HZ);  // as the port starts the tick
    s.primask = false;
    s.basepri = 0;
    s.scheduler = RtosSchedulerRunning;
    s.no_switch = 0;
    s.host_context = Fiber{};
    Task* first = pick_next();
    s.current = first;
    first->state = TaskState::Running;
    s.last_switch_cycles = cycles_at(now_ns());
    t_carries_tasks = true;
    s.tasks_carry_cpu.store(true, std::memory_order_release);
    pass_cpu(&s.host_context, first, false);
    // A task ended the scheduler: every task is deleted, and none runs any more.
    s.current = nullptr;
    reap_dead();
    t_carries_tasks = false;
    s.tasks_carry_cpu.store(false, std::memory_order_release);
}

void rtos_scheduler_end(void) {
    Kernel& s = k();
    Task* self = s.current;
    KERNEL_ASSERT(self);
    for (Task* t : std::vector<Task*>(s.tasks)) {
        if (t != self) rtos_task_delete(t->handle);
    }
    s.ready.clear();
    s.tasks.clear();
    s.earliest_wake_known = false;
    s.dead.push_back(self);
    self->state = TaskState::Deleted;
    self->handle->opaque[kMagicWord] = 0;
    s.scheduler = RtosSchedulerNotStarted;
    s.suspend_depth = 0;
    s.switch_pending = false;
    s.idle = nullptr;
    s.timer = nullptr;
    s.primask = false;
    s.basepri = 0;
    s.ipsr = 0;
    s.active_priorities.clear();
    s.alarms.clear();
    s.quiet_until_ns = 0;
    s.systick_period_ns = 0;
    s.systick_handler = nullptr;
    timer_reset();
    {
        std::lock_guard<std::mutex> lock(s.host_mutex);
        s.pending.clear_all();
        s.any_pending = false;
        s.host_calls.clear();
        s.any_host_call = false;
        s.any_call_at_once = false;
    }
    s.handlers.fill(nullptr);
    s.enabled.fill(false);
    s.priorities.fill(0);
    leave_cpu(&self->fiber, &s.host_context, "the scheduler's caller");
}

RtosSchedulerState rtos_scheduler_state(void) {
    Kernel& s = k();
    if (s.scheduler == RtosSchedulerRunning && s.suspend_depth) return RtosSchedulerSuspended;
    return s.scheduler;
}

void rtos_scheduler_suspend(void) {
    KERNEL_ASSERT(!in_isr());
    k().suspend_depth++;
}

bool rtos_scheduler_resume(void) {
    Kernel& s = k();
    KERNEL_ASSERT(s.suspend_depth > 0 && !in_isr());
    if (--s.suspend_depth) return false;
    // By the time the caller runs again it is the current task once more: count switches instead.
    uint64_t before = s.switches;
    if (s.ticks_held) {
        s.ticks_held = false;
        process_due_ticks();
    }
    deliver();
    preempt_if_needed();
    return s.switches != before;
}

void rtos_yield(void) {
    Kernel& s = k();
    KERNEL_ASSERT(!in_isr());
    deliver();
    if (!s.current || !switch_allowed() || s.suspend_depth) {
        s.switch_pending = true;
        return;
    }
    Task* cur = s.current;
    cur->state = TaskState::Ready;
    s.ready.push_back(cur);
    Task* next = pick_next();
    switch_to(next);
    deliver();
}

void rtos_yield_from_isr(bool woken) {
    if (woken) k().switch_pending = true;
}

void rtos_critical_enter(void) {
    Kernel& s = k();
    KERNEL_ASSERT(!in_isr());
    s.basepri = RTOS_SYSCALL_PRIORITY;
    if (s.current) s.current->critical_nesting++;
}

void rtos_critical_exit(void) {
    Kernel& s = k();
    KERNEL_ASSERT(s.current && s.current->critical_nesting > 0);
    if (--s.current->critical_nesting == 0) {
        s.basepri = 0;
        deliver();
    }
}

uint32_t rtos_critical_enter_from_isr(void) {
    Kernel& s = k();
    uint32_t saved = s.basepri;
    s.basepri = RTOS_SYSCALL_PRIORITY;
    return saved;
}

void rtos_critical_exit_from_isr(uint32_t saved) {
    k().basepri = saved;
    if (saved == 0 && !in_isr()) deliver();
}

void rtos_tick_handler(void) {
    KERNEL_ASSERT(k().ipsr == CPU_EXCEPTION_SYSTICK);
    process_due_ticks();
}

__attribute__((weak)) void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks) { (void)expected_idle_ticks; }

uint32_t rtos_tick_count(void) {
    deliver();
    return static_cast<uint32_t>(k().ticks);
}

uint32_t rtos_tick_count_from_isr(void) { return static_cast<uint32_t>(k().ticks); }

uint32_t rtos_runtime_total(void) { return static_cast<uint32_t>(cycles_at(now_ns())); }

/* ---- idle ---- */

static std::string deadlock_report() {
    Kernel& s = k();
    std::string r = "deadlock: every task waits for ever and nothing is due\n";
    for (Task* t : s.tasks) {
        if (t == s.idle) continue;
        r += "  " + t->name + ": ";
        switch (t->state) {
            case TaskState::Blocked: {
                r += "blocked on ";
                r += t->wait_what ? t->wait_what : "?";
                if (t->wait_object) {
                    auto it = s.object_names.find(t->wait_object);
                    char buf[32];
                    snprintf(buf, sizeof(buf), " %p", t->wait_object);
                    r += it != s.object_names.end() ? " \"" + it->second + "\"" : std::string(buf);
                }
                break;
            }
            case TaskState::Suspended: r += "suspended"; break;
            default: r += "ready"; break;
        }
        r += "\n";
    }
    return r;
}

// The next moment something happens: a task's time-out, or, once one has passed, the SysTick that
// counts it (without the SysTick a passed time-out waits for ever, as on the device), or an alarm.
static uint64_t next_deadline_ns() {
    Kernel& s = k();
    uint64_t now = now_ns();
    uint64_t deadline = kNever;
    bool tick_awaited = false;
    uint64_t earliest = earliest_wake_tick();
    if (earliest != kNever && s.start_ns + earliest * 1000000ull > now) {
        deadline = s.start_ns + earliest * 1000000ull;  // every other time-out is later still
    } else if (earliest != kNever) {
        for (Task* t : s.tasks) {
            if (t->state != TaskState::Blocked || t->wake_tick == kNever) continue;
            uint64_t at = s.start_ns + t->wake_tick * 1000000ull;
            if (at > now) {
                deadline = std::min(deadline, at);
            } else {
                tick_awaited = true;
            }
        }
    }
    if (tick_awaited && s.systick_period_ns) deadline = std::min(deadline, s.systick_next_ns);
    if (!s.alarms.empty() && s.alarms.begin()->first < deadline) deadline = s.alarms.begin()->first;
    return deadline;
}

static uint32_t expected_idle_ticks() {
    Kernel& s = k();
    uint64_t next = earliest_wake_tick();
    if (next == kNever) return RTOS_WAIT_FOREVER;
    return next > s.ticks ? static_cast<uint32_t>(std::min<uint64_t>(next - s.ticks, RTOS_WAIT_FOREVER - 1)) : 0;
}

// The CPU has nothing to run: let time pass until the next deadline or interrupt.
static void idle_wait() {
    Kernel& s = k();
    uint64_t deadline = next_deadline_ns();
    if (s.time_mode == RtosHostTimeStepped && deadline > s.step_limit_ns) {
        // Ticks and alarms at the limit itself run before the pause.
        if (s.virtual_ns < s.step_limit_ns) {
            s.virtual_ns = s.step_limit_ns;
        } else {
            pause_at_step_limit();
        }
        return;
    }
    if (s.time_mode != RtosHostTimeReal) {
        std::unique_lock<std::mutex> lock(s.host_mutex);
        if (s.any_pending.load() || (s.time_mode == RtosHostTimeVirtual && s.any_host_call.load())) return;
        if (deadline == kNever) {
            if (s.external_sources > 0) {
                s.host_wakeup.wait(
                    lock, [&] { return s.any_pending.load() || s.any_host_call.load() || s.external_sources == 0; });
                return;
            }
            lock.unlock();
            s.deadlock_report = deadlock_report();
            if (s.deadlock_handler) s.deadlock_handler(s.deadlock_report.c_str(), s.deadlock_context);
            fflush(stdout);
            fputs(s.deadlock_report.c_str(), stderr);
            _exit(RtosHostExitDeadlock);
        }
        // Round a tick deadline up to its boundary so the tick is due when we get there.
        if (deadline > s.virtual_ns) s.virtual_ns = deadline;
        return;
    }
    std::unique_lock<std::mutex> lock(s.host_mutex);
    if (s.any_pending.load() || s.any_host_call.load()) return;
    if (deadline == kNever) {
        s.host_wakeup.wait(lock, [&] { return s.any_pending.load() || s.any_host_call.load(); });
    } else {
        uint64_t now = host_monotonic_ns();
        if (deadline > now) {
            s.host_wakeup.wait_for(lock, std::chrono::nanoseconds(deadline - now),
                                   [&] { return s.any_pending.load() || s.any_host_call.load(); });
        }
    }
}

static void idle_task_function(void*) {
    Kernel& s = k();
    for (;;) {
        rtos_idle_hook();
        deliver();
        if (s.ready.any()) {
            rtos_yield();
            continue;
        }
        // A hook that slept (waited for an interrupt) has let time pass already: look again.
        uint64_t spins = s.spins;
        vPortSuppressTicksAndSleep(expected_idle_ticks());
        if (s.spins != spins) continue;
        if (!s.ready.any()) idle_wait();
    }
}

/* ---- core ---- */

void cpu_irq_disable(void) { k().primask = true; }

void cpu_irq_enable(void) {
    k().primask = false;
    deliver();
}

bool cpu_irq_is_disabled(void) { return k().primask; }
uint32_t cpu_basepri_get(void) { return k().basepri; }

void cpu_basepri_set(uint32_t value) {
    Kernel& s = k();
    s.basepri = value & 0xF0u;
    deliver();
}

uint32_t cpu_ipsr(void) { return k().ipsr; }

void cpu_irq_set_handler(uint32_t line, CpuIrqHandler handler) {
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    k().handlers[line] = handler;
}

void cpu_irq_set_priority(uint32_t line, uint8_t priority) {
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    k().priorities[line] = priority & 0xF0u;
}

uint8_t cpu_irq_get_priority(uint32_t line) {
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    return k().priorities[line];
}

void cpu_irq_set_enabled(uint32_t line, bool enabled) {
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    k().enabled[line] = enabled;
    if (enabled) deliver();
}

bool cpu_irq_is_enabled(uint32_t line) {
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    return k().enabled[line];
}

void cpu_irq_pend(uint32_t line) {
    Kernel& s = k();
    if (line >= CPU_IRQ_LINES) return;
    {
        std::lock_guard<std::mutex> lock(s.host_mutex);
        s.pending.set(line);
        s.any_pending.store(true, std::memory_order_release);
    }
    end_quiet();
    s.host_wakeup.notify_all();
}

void cpu_irq_clear_pending(uint32_t line) {
    Kernel& s = k();
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    std::lock_guard<std::mutex> lock(s.host_mutex);
    s.pending.clear(line);
    s.any_pending.store(s.pending.any(), std::memory_order_release);
}

bool cpu_irq_is_pending(uint32_t line) {
    Kernel& s = k();
    KERNEL_ASSERT(line < CPU_IRQ_LINES);
    // any_pending is exact (kept under the mutex): models lower their lines on every service, and
    // mostly nothing at all is pending, which needs no lock to see.
    if (!s.any_pending.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(s.host_mutex);
    return s.pending.test(line);
}

void cpu_poll(void) { deliver(); }

// The tasks run on the thread that started the scheduler; any other thread is the CPU while no task is.
bool cpu_is_current_thread(void) { return t_carries_tasks || !k().tasks_carry_cpu.load(std::memory_order_acquire); }

void cpu_systick_set_period(uint64_t period_ns) {
    Kernel& s = k();
    s.systick_period_ns = period_ns;
    s.systick_next_ns = now_ns() + period_ns;
    s.quiet_until_ns = 0;
}

void cpu_systick_set_handler(CpuIrqHandler handler) { k().systick_handler = handler; }

void cpu_set_core_clock_hz(uint32_t hz) {
    Kernel& s = k();
    uint64_t now = now_ns();
    s.cycle_base = cycles_at(now);
    s.cycle_base_ns = now;
    s.core_hz = hz;
    restart_count();
}

uint32_t cpu_get_core_clock_hz(void) { return k().core_hz; }

// cpu_spin's body, inline in the cycle counter's read as well: a driver's time-out clock reads it
// once per byte it polls for.
static inline void spin(Kernel& s, uint32_t ns) {
    s.spins++;
    uint64_t step = ns ? ns : CPU_LOOK_NS;
    if (s.time_mode == RtosHostTimeStepped && s.virtual_ns + step > s.step_limit_ns &&
        !masked_at(kKernelInterruptPriority) && s.ipsr == 0 && s.suspend_depth == 0) {
        // A spin that crosses the limit waits there like an idle CPU (what is pended meanwhile is taken
        // at the limit), then takes the rest of its time once a run moves the limit on: the time a spin
        // takes does not depend on where the steps end or on whether a command came before the pause.
        // One that holds the kernel's level off cannot wait (the calls could not run), and takes its
        // time past the limit.
        uint64_t end = s.virtual_ns + step;
        while (s.time_mode == RtosHostTimeStepped && end > s.step_limit_ns) {
            if (s.virtual_ns < s.step_limit_ns) {
                s.virtual_ns = s.step_limit_ns;
            } else {
                pause_at_step_limit();
            }
            deliver();
        }
        if (s.time_mode != RtosHostTimeReal && s.virtual_ns < end) s.virtual_ns = end;
    } else if (s.time_mode != RtosHostTimeReal) {
        s.virtual_ns += step;
    } else if (ns >= 50000) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
    deliver();
}

uint32_t cpu_cycle_count(void) {
    Kernel& s = k();
    spin(s, 0);
    return static_cast<uint32_t>(count_at(now_ns()));
}

void cpu_spin(uint32_t ns) { spin(k(), ns); }

namespace {

// How many looks from now on the poll takes to see its wait over: the first look k (k >= 1, 100 ns
// each) whose count less from reaches cycles; 1 where it has already (the next look is an ordinary
// one then), kNever where the counter does not count.
uint64_t looks_to_poll_end(Kernel& s, uint32_t from, uint32_t cycles) {
    uint64_t now = s.virtual_ns;
    // Before the clock's base (a test that set the time mode again) the count is not the closed form
    // below: ordinary looks.
    if (now < s.cycle_base_ns) return 1;
    uint64_t count = count_at(now);
    uint32_t waited = static_cast<uint32_t>(count) - from;
    if (waited >= cycles) return 1;
    if (s.core_hz == 0) return kNever;
    // The count at t is cycle_base + floor((t - cycle_base_ns) * hz / 1e9), so it reaches end from
    // the first t with (t - cycle_base_ns) * hz >= (end - cycle_base) * 1e9.
    uint64_t end = count + (cycles - waited);
    unsigned __int128 scaled = static_cast<unsigned __int128>(end - s.cycle_base) * 1000000000u;
    uint64_t at = s.cycle_base_ns + static_cast<uint64_t>((scaled + s.core_hz - 1) / s.core_hz);
    return at <= now + CPU_LOOK_NS ? 1 : (at - now + CPU_LOOK_NS - 1) / CPU_LOOK_NS;
}

}  // namespace

// The poll's looks before the one that ends it or meets a delivery would each be quick and see the
// same: they are taken at once. One run covers at most 2^32 looks (430 s), the next look goes on.
uint32_t cpu_cycle_count_poll_on(uint32_t from, uint32_t cycles) {
    Kernel& s = k();
    constexpr uint64_t kMostLooks = uint64_t{1} << 32;
    uint64_t now = s.virtual_ns;
    uint64_t quiet_until = __atomic_load_n(&s.quiet_until_ns, __ATOMIC_RELAXED);
    // Looks k with now + k * 100 < quiet_until are quick; the first one after them is a full look.
    uint64_t quick_looks = quiet_until > now ? (quiet_until - now - 1) / CPU_LOOK_NS : 0;
    if (quick_looks == 0) return cpu_cycle_count();
    uint64_t looks = std::min(looks_to_poll_end(s, from, cycles), kMostLooks);
    if (looks <= quick_looks) {
        s.virtual_ns = now + looks * CPU_LOOK_NS;
        s.spins += looks;
        return static_cast<uint32_t>(count_at(s.virtual_ns));
    }
    s.virtual_ns = now + quick_looks * CPU_LOOK_NS;
    s.spins += quick_looks;
    return cpu_cycle_count();
}

void cpu_halt(int exit_status) {
    Kernel& s = k();
    fflush(stdout);
    fflush(stderr);
    if (s.halt_handler) s.halt_handler(exit_status, s.halt_context);
    _exit(exit_status);
}

/* ---- host control ---- */

// Simulated time that follows real time before the scheduler runs starts at 0: the wall time the host
// took to get there (a busy machine takes longer) must not move a run's deadlines, ticks and alarms. The
// moments the kernel holds already keep their distance from now.
static void start_simulated_time_at_zero(uint64_t now) {
    Kernel& s = k();
    s.cycle_base = cycles_at(now);
    s.cycle_base_ns = 0;
    restart_count();
    if (s.systick_period_ns) s.systick_next_ns = s.systick_next_ns > now ? s.systick_next_ns - now : 0;
    std::multimap<uint64_t, Kernel::Alarm> alarms;
    for (const auto& [deadline, alarm] : s.alarms) alarms.emplace(deadline > now ? deadline - now : 0, alarm);
    s.alarms.swap(alarms);
    s.quiet_until_ns = 0;
    s.virtual_ns = s.step_limit_ns = 0;
}

void rtos_host_set_time_mode(RtosHostTimeMode mode) {
    Kernel& s = k();
    if (mode == s.time_mode) return;
    uint64_t now = now_ns();
    bool from_real_before_start = s.time_mode == RtosHostTimeReal && s.scheduler == RtosSchedulerNotStarted;
    s.time_mode = mode;
    s.quiet_until_ns = 0;  // only virtual and stepped time are quiet, and stepped time to its limit
    if (from_real_before_start && mode != RtosHostTimeReal) {
        start_simulated_time_at_zero(now);
        return;
    }
    if (mode == RtosHostTimeVirtual) s.virtual_ns = now;
    if (mode == RtosHostTimeStepped) s.virtual_ns = s.step_limit_ns = 0;  // paused at 0 until the first step
}

RtosHostTimeMode rtos_host_get_time_mode(void) { return k().time_mode; }
uint64_t rtos_host_time_ns(void) { return now_ns(); }

uint32_t rtos_host_alarm_add(uint64_t deadline_ns, void (*function)(void* context), void* context) {
    Kernel& s = k();
    KERNEL_ASSERT(function);
    uint32_t id = ++s.alarm_sequence;
    s.alarms.emplace(deadline_ns, Kernel::Alarm{id, function, context});
    s.quiet_until_ns = 0;
    return id;
}

void rtos_host_alarm_cancel(uint32_t id) {
    Kernel& s = k();
    for (auto it = s.alarms.begin(); it != s.alarms.end(); ++it) {
        if (it->second.id == id) {
            s.alarms.erase(it);
            return;
        }
    }
}

void rtos_host_step_limit_set(uint64_t limit_ns) {
    k().step_limit_ns = limit_ns;
    k().quiet_until_ns = 0;  // quiet no further than the limit
}

namespace {

void post_host_call(void (*function)(void* context), void* context, bool at_once) {
    Kernel& s = k();
    {
        std::lock_guard<std::mutex> lock(s.host_mutex);
        s.host_calls.push_back({function, context, at_once});
        s.any_host_call.store(true, std::memory_order_release);
        if (at_once) s.any_call_at_once.store(true, std::memory_order_release);
    }
    end_quiet();
    s.host_wakeup.notify_all();
}

}  // namespace

void rtos_host_call(void (*function)(void* context), void* context) { post_host_call(function, context, false); }

void rtos_host_call_at_once(void (*function)(void* context), void* context) { post_host_call(function, context, true); }

void rtos_host_set_deadlock_handler(RtosHostDeadlockHandler handler, void* context) {
    k().deadlock_handler = handler;
    k().deadlock_context = context;
}

void rtos_host_set_halt_handler(RtosHostHaltHandler handler, void* context) {
    k().halt_handler = handler;
    k().halt_context = context;
}

void rtos_host_external_source_add(void) {
    Kernel& s = k();
    std::lock_guard<std::mutex> lock(s.host_mutex);
    s.external_sources++;
}

void rtos_host_external_source_remove(void) {
    Kernel& s = k();
    {
        std::lock_guard<std::mutex> lock(s.host_mutex);
        s.external_sources--;
    }
    s.host_wakeup.notify_all();
}

void rtos_host_no_switch_enter(void) {
    if (t_carries_tasks) k().no_switch++;
}

void rtos_host_no_switch_exit(void) {
    Kernel& s = k();
    if (t_carries_tasks && s.no_switch > 0) s.no_switch--;
}

void rtos_host_name_object(const void* object, const char* name) {
    if (name) {
        k().object_names[object] = name;
    } else {
        k().object_names.erase(object);
    }
}

}  // extern "C"
