// Runs test code inside kernel tasks on a fresh scheduler in virtual time (the test main sends the
// console to standard error).
//
//   kernel_fixture::run([] { ... });            // the body runs in a task; run returns when it is done
//   kernel_fixture::spawn("Peer", 17, [] {...}); // inside a body: another task, deleted when it returns
//   kernel_fixture::interrupt([] { ... });       // inside a body: runs the code as an interrupt handler
//
// Each run starts the scheduler, runs the body in a task of the given priority and ends the scheduler
// from that task, so the test continues on the main thread. Spawned tasks end with the run at the
// latest. The console goes to standard error, where death tests read crash reports.
#pragma once

#include <cpu.h>
#include <rtos.h>
#include <rtos_host.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

namespace kernel_fixture {

constexpr uint32_t kStackWords = 256;
constexpr size_t kMaxTasks = 8;
constexpr uint32_t kTestIrqLine = 42;
constexpr uint8_t kTestIrqPriority = 0x60;  // below the kernel's system-call level: may use _from_isr calls

struct TaskSlot {
    RtosTask task;
    uint32_t stack[kStackWords];
    std::function<void()> body;
};

inline std::array<TaskSlot, kMaxTasks + 1> slots;
inline size_t used_slots = 0;
inline std::function<void()> irq_body;

inline void main_task(void* argument) {
    auto* slot = static_cast<TaskSlot*>(argument);
    slot->body();
    rtos_scheduler_end();
}

inline void peer_task(void* argument) {
    auto* slot = static_cast<TaskSlot*>(argument);
    slot->body();
    rtos_task_delete(nullptr);
}

inline void run(std::function<void()> body, uint32_t priority = 16) {
    for (auto& slot : slots) {
        slot.body = nullptr;
    }
    used_slots = 1;
    slots[0].body = std::move(body);
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_task_create_static(main_task, "Test", kStackWords, &slots[0], priority, slots[0].stack, &slots[0].task);
    rtos_scheduler_start();
}

inline RtosTask* spawn(const char* name, uint32_t priority, std::function<void()> body) {
    if (used_slots >= slots.size()) {
        return nullptr;
    }
    TaskSlot& slot = slots[used_slots++];
    slot.body = std::move(body);
    return rtos_task_create_static(peer_task, name, kStackWords, &slot, priority, slot.stack, &slot.task);
}

inline void irq_trampoline() { irq_body(); }

// Runs handler in interrupt context and returns after it (and any switch it asked for) is done.
inline void interrupt(std::function<void()> handler) {
    irq_body = std::move(handler);
    cpu_irq_set_handler(kTestIrqLine, irq_trampoline);
    cpu_irq_set_priority(kTestIrqLine, kTestIrqPriority);
    cpu_irq_set_enabled(kTestIrqLine, true);
    cpu_irq_pend(kTestIrqLine);
    cpu_poll();
}

}  // namespace kernel_fixture
