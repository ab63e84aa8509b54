// Software timers and pended calls, run by the timer task at priority 2 from a 32-entry command queue.
#include "kernel_internal.h"

#include <algorithm>

namespace kernel {
namespace {

struct Timer {
    RtosTimer* handle = nullptr;
    uint32_t period = 0;
    bool auto_reload = false;
    void* id = nullptr;
    RtosTimerCallback callback = nullptr;
    bool active = false;
    uint64_t expiry = 0;  // tick
};

enum class CommandType : uint32_t { Start, Stop, ChangePeriod, Delete, Call };

// Queued by value, so a sender's copy may go out of scope once it is sent. `value` holds the new
// period for ChangePeriod and the second argument for Call; the other commands leave it 0.
struct Command {
    CommandType type;
    RtosTimer* timer;
    uint32_t value;
    RtosPendedFunction function;
    void* argument1;
};

RtosQueue g_queue_storage;
uint8_t g_queue_buffer[RTOS_TIMER_QUEUE_LENGTH * sizeof(Command)];
// A timer is listed here exactly while its `active` flag is set, and at most once; arm and disarm
// keep the two in step.
std::vector<Timer*> g_active;  // running timers

void arm(Timer* t, uint64_t expiry) {
    t->expiry = expiry;
    if (!t->active) g_active.push_back(t);
    t->active = true;
}

void disarm(Timer* t) {
    t->active = false;
    g_active.erase(std::remove(g_active.begin(), g_active.end(), t), g_active.end());
}

// Runs due callbacks earliest expiry first, one per pass. The scan starts afresh after each
// callback, so no iterator outlives a change to the list.
void run_expired() {
    for (;;) {
        Timer* due = nullptr;
        for (Timer* t : g_active) {
            if (t->expiry <= k().ticks && (!due || t->expiry < due->expiry)) due = t;
        }
        if (!due) return;
        if (due->auto_reload) {
            // Counts from the old expiry, not from now, so late running adds no drift and missed
            // periods are caught up. With period 10 and expiry 100, a pass at tick 125 calls back
            // for 100, 110 and 120, then leaves expiry at 130.
            arm(due, due->expiry + due->period);
        } else {
            // Disarmed before the callback, which therefore sees a one-shot timer as inactive.
            disarm(due);
        }
        due->callback(due->handle);
    }
}

void handle(const Command& c) {
    // Must come before the timer lookup, because a pended call carries a null timer.
    if (c.type == CommandType::Call) {
        c.function(c.argument1, c.value);
        return;
    }
    Timer* t = get<Timer>(c.timer);
    switch (c.type) {
        case CommandType::Start: arm(t, k().ticks + t->period); break;
        case CommandType::Stop: disarm(t); break;
        case CommandType::ChangePeriod:
            KERNEL_ASSERT(c.value > 0);
            t->period = c.value;
            // Starts the timer even if it was stopped, with the new period counted from the
            // handling of the command.
            arm(t, k().ticks + t->period);
            break;
        case CommandType::Delete:
            // Leaves the list before the detach, so g_active keeps no pointer to a detached timer.
            disarm(t);
            detach<Timer>(c.timer);
            break;
        case CommandType::Call: break;
    }
}

void timer_task_function(void*) {
    for (;;) {
        run_expired();
        uint64_t next = kNever;
        for (Timer* t : g_active) next = std::min(next, t->expiry);
        // Sleeps until the nearest expiry or the next command. With next at 130 and ticks at 125
        // it waits 5; at 131 it waits 0, where the unsigned subtraction would wrap.
        uint32_t wait =
            next == kNever ? RTOS_WAIT_FOREVER : static_cast<uint32_t>(next > k().ticks ? next - k().ticks : 0);
        Command c;
        if (rtos_queue_receive(&g_queue_storage, &c, wait)) handle(c);
    }
}

// The command queue is made at its first use, as on the chip: commands and pended calls made before the
// scheduler starts (a host call at the first pause, say) wait in it for the timer task.
void ensure_queue() {
    if (g_queue_storage.opaque[kMagicWord] == kMagicLive) return;
    rtos_queue_create_static(RTOS_TIMER_QUEUE_LENGTH, sizeof(Command), g_queue_buffer, &g_queue_storage);
    rtos_host_name_object(&g_queue_storage, "timer commands");
}

// True means the command was queued, not yet carried out. In an interrupt `wait` is ignored, since
// blocking is impossible there.
bool post(const Command& c, uint32_t wait) {
    ensure_queue();
    if (in_isr()) {
        bool woken = false;
        bool ok = rtos_queue_send_from_isr(&g_queue_storage, &c, &woken);
        rtos_yield_from_isr(woken);
        return ok;
    }
    return rtos_queue_send(&g_queue_storage, &c, wait);
}

}  // namespace

void timer_task_create() {
    RtosTask* storage = nullptr;
    uint32_t* stack = nullptr;
    uint32_t words = 0;
    rtos_get_timer_task_memory(&storage, &stack, &words);
    ensure_queue();
    rtos_task_create_static(timer_task_function, "Tmr Svc", words, nullptr, RTOS_TIMER_TASK_PRIORITY, stack, storage);
    k().timer = task_of(storage);
}

// Timers stay attached to their storage but become inactive, and commands still queued are
// dropped.
void timer_reset() {
    for (Timer* t : g_active) t->active = false;
    g_active.clear();
    if (g_queue_storage.opaque[kMagicWord] == kMagicLive) rtos_queue_delete(&g_queue_storage);
}

}  // namespace kernel

using namespace kernel;

extern "C" {

RtosTimer* rtos_timer_create_static(const char* name, uint32_t period, bool auto_reload, void* id,
                                    RtosTimerCallback callback, RtosTimer* storage) {
    KERNEL_ASSERT(storage && callback);
    Timer* t = attach(storage, new Timer());
    t->handle = storage;
    t->period = period;
    t->auto_reload = auto_reload;
    t->id = id;
    t->callback = callback;
    if (name) rtos_host_name_object(storage, name);
    return storage;
}

void* rtos_timer_get_id(RtosTimer* timer) { return get<Timer>(timer)->id; }
bool rtos_timer_is_active(RtosTimer* timer) { return get<Timer>(timer)->active; }

bool rtos_timer_start(RtosTimer* timer, uint32_t wait) {
    // A zero period on an auto-reload timer would never move its expiry forward, and run_expired
    // would loop without end.
    KERNEL_ASSERT(get<Timer>(timer)->period > 0);
    return post({CommandType::Start, timer, 0, nullptr, nullptr}, wait);
}

bool rtos_timer_stop(RtosTimer* timer, uint32_t wait) {
    return post({CommandType::Stop, timer, 0, nullptr, nullptr}, wait);
}

bool rtos_timer_change_period(RtosTimer* timer, uint32_t period, uint32_t wait) {
    return post({CommandType::ChangePeriod, timer, period, nullptr, nullptr}, wait);
}

bool rtos_timer_delete(RtosTimer* timer, uint32_t wait) {
    return post({CommandType::Delete, timer, 0, nullptr, nullptr}, wait);
}

bool rtos_timer_pend_call(RtosPendedFunction function, void* argument1, uint32_t argument2, uint32_t wait) {
    KERNEL_ASSERT(function);
    return post({CommandType::Call, nullptr, argument2, function, argument1}, wait);
}

bool rtos_timer_pend_call_from_isr(RtosPendedFunction function, void* argument1, uint32_t argument2, bool* woken) {
    KERNEL_ASSERT(function);
    // Cleared first so the caller can read it whatever the send does. Unlike post, this leaves the
    // yield to the caller.
    if (woken) *woken = false;
    Command c{CommandType::Call, nullptr, argument2, function, argument1};
    ensure_queue();
    return rtos_queue_send_from_isr(&g_queue_storage, &c, woken);
}

}  // extern "C"
