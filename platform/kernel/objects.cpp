// Synchronisation objects: mutexes, semaphores, event groups, queues, stream buffers, notifications.
#include "kernel_internal.h"

#include <algorithm>
#include <cstring>

namespace kernel {
namespace {

// A tick-based deadline that survives several blocking rounds of one call.
struct Deadline {
    // As the caller passed it, since RTOS_WAIT_FOREVER has to be told apart from a finite count of
    // ticks.
    uint32_t timeout;
    uint64_t end;
    // The tick count is 64 bits wide, so the sum does not wrap for a long finite time-out. With
    // k().ticks at 100 and a time-out of 50, end is 150.
    explicit Deadline(uint32_t t) : timeout(t), end(t == RTOS_WAIT_FOREVER ? kNever : k().ticks + t) {}
    uint32_t remaining() const {
        if (timeout == RTOS_WAIT_FOREVER) return RTOS_WAIT_FOREVER;
        // The difference cannot exceed the original time-out, so it fits 32 bits. With end at 150,
        // tick 130 leaves 20, and tick 150 or later leaves 0, which the callers take as expired.
        return end > k().ticks ? static_cast<uint32_t>(end - k().ticks) : 0;
    }
};

// Blocks on waiters until attempt() succeeds: false when the time-out passes first, or at once when
// the scheduler does not run.
template <typename Attempt>
bool wait_until(Attempt attempt, WaitList* waiters, uint32_t timeout, const void* object, const char* what) {
    // Fixed once before the loop, so a task that is woken and finds nothing goes on waiting for
    // the rest of its time only, not for the full time-out again.
    Deadline d(timeout);
    // The attempt comes before the time check, so a time-out of 0 still gets one try. On success
    // it may already have taken the item or the count, so it must not run again after returning
    // true.
    while (!attempt()) {
        uint32_t left = d.remaining();
        if (left == 0 || k().scheduler != RtosSchedulerRunning) return false;
        // The result is ignored on purpose: being woken promises nothing, as another task may have
        // got there first, and after a time-out the state may still have changed. Either way
        // attempt() decides.
        block(waiters, left, object, what);
    }
    return true;
}

// For task context: the waiter is made ready first, and the switch is asked for only when it is
// more urgent than the caller. Code in a handler calls wake_one itself and reports the outcome
// instead.
void wake_and_preempt(WaitList& list) {
    bool outranks = false;
    if (wake_one(list, &outranks) && outranks) preempt_if_needed();
}

// A give raises count even when a task waits; the woken taker lowers it itself in its next
// attempt. Until it runs, another task can take that count, and the woken one then waits on.
struct Semaphore {
    uint32_t max = 1;
    uint32_t count = 0;
    WaitList takers;
};

// Waiters here are not woken by urgency alone: rtos_event_group_set tests each request and
// releases every one that is met.
struct EventGroup {
    uint32_t bits = 0;
    WaitList waiters;  // each waiter's request is in its task record
};

// A ring of fixed-size items in the caller's buffer. Only head and count are stored; the slot to
// write next follows from them, so a full queue and an empty one cannot be confused.
struct Queue {
    uint32_t length = 0;
    uint32_t item_size = 0;
    uint8_t* buffer = nullptr;
    uint32_t head = 0;
    uint32_t count = 0;
    WaitList senders;
    WaitList receivers;
};

// A ring of bytes between head (next to read) and tail (next to write). Equal indices mean empty,
// which is why one byte has to stay free: a full ring would look the same.
struct Stream {
    size_t capacity = 0;  // buffer bytes; one stays free
    size_t trigger = 1;
    uint8_t* buffer = nullptr;
    size_t head = 0;
    size_t tail = 0;
    WaitList senders;
    WaitList receivers;
    // When tail has wrapped, the content is the end of the buffer plus its start: with capacity
    // 11, head 8 and tail 3 it is 11 - 8 + 3 = 6 bytes, and space() gives 10 - 6 = 4.
    size_t available() const { return tail >= head ? tail - head : capacity - head + tail; }
    size_t space() const { return capacity - 1 - available(); }
};

// A free mutex is taken on the spot. Otherwise the task lends its priority to the holder and
// blocks, and mutex_give makes it the holder before it runs again, so no second attempt is needed.
// The storage serves only as the object named to block().
bool mutex_take(Mutex* m, uint32_t timeout, RtosMutex* storage) {
    Kernel& s = k();
    Task* cur = s.current;
    KERNEL_ASSERT(!in_isr());
    deliver();
    // Before the scheduler both holder and cur are null, so the comparison also lets start-up code
    // nest a recursive mutex.
    if (m->recursive && m->depth > 0 && m->holder == cur) {
        m->depth++;
        return true;
    }
    Deadline d(timeout);
    for (;;) {
        // Depth marks a free mutex, not holder: one taken before the scheduler started has a null
        // holder and a depth of 1.
        if (m->depth == 0) {  // free (before the scheduler the holder is no task at all)
            m->holder = cur;
            m->depth = 1;
            if (cur) cur->held_mutexes.push_back(m);
            return true;
        }
        uint32_t left = d.remaining();
        if (left == 0 || s.scheduler != RtosSchedulerRunning) return false;
        // Priority inheritance: the holder runs at least at the most urgent waiter's priority, and so
        // does every holder down a chain of tasks waiting for each other's mutexes.
        cur->blocked_on = m;
        // A mutex taken before the scheduler started has no task to raise.
        if (m->holder) inherit_along(m->holder, cur->priority);
        bool got = block(&m->waiters, left, storage, "mutex");
        cur->blocked_on = nullptr;
        if (got && m->holder == cur) return true;  // handed over by the give
        if (!got) {
            // Given up: the holder drops back to what its remaining waiters justify.
            if (m->holder) update_inherited_priority(m->holder);
            return false;
        }
    }
}

// Only the holder may give, and a recursive mutex is released by the give that brings depth to 0:
// after three takes, the first two gives just count down and return true.
bool mutex_give(Mutex* m) {
    Kernel& s = k();
    Task* cur = s.current;
    KERNEL_ASSERT(!in_isr());
    if (m->depth == 0 || m->holder != cur) return false;
    if (--m->depth > 0) return true;
    m->holder = nullptr;
    if (!cur) return true;  // before the scheduler
    auto& held = cur->held_mutexes;
    // The mutex must be off the list before the priority is recomputed, or its waiters would still
    // hold up the priority of the task that just gave it.
    held.erase(std::remove(held.begin(), held.end(), m), held.end());
    update_inherited_priority(cur);
    // Hand the mutex straight to the most urgent waiter so a lower one cannot barge in.
    bool outranks = false;
    Task* next = wake_one(m->waiters, &outranks);
    if (next) {
        // Ownership is complete before next runs: its mutex_take only checks that it is the
        // holder. With depth back at 1, a task that tries to take the mutex meanwhile finds it
        // held.
        m->holder = next;
        m->depth = 1;
        next->held_mutexes.push_back(m);
        // The tasks still queued now wait for next, so its priority has to account for them.
        update_inherited_priority(next);
    }
    // Asked for even when no waiter outranks the caller, because the caller's own priority may
    // have dropped. A holder of base priority 2 that ran at 5 has to yield to a ready task of
    // priority 3.
    preempt_if_needed();
    return true;
}

}  // namespace
}  // namespace kernel

using namespace kernel;

extern "C" {

/* ---- mutexes ---- */

RtosMutex* rtos_mutex_create_static(bool recursive, RtosMutex* storage) {
    KERNEL_ASSERT(storage && !in_isr());
    // The record in storage keeps a pointer to this heap object and a liveness mark. Later calls
    // assert that mark, and detach clears it and frees the object.
    Mutex* m = attach(storage, new Mutex());
    m->recursive = recursive;
    return storage;
}

void rtos_mutex_delete(RtosMutex* storage) {
    Mutex* m = get<Mutex>(storage);
    // The holder's list has plain pointers, so this one must go before detach frees the mutex.
    if (m->holder) {
        auto& held = m->holder->held_mutexes;
        held.erase(std::remove(held.begin(), held.end(), m), held.end());
    }
    wake_all(m->waiters);
    detach<Mutex>(storage);
}

bool rtos_mutex_take(RtosMutex* storage, uint32_t timeout) { return mutex_take(get<Mutex>(storage), timeout, storage); }
bool rtos_mutex_give(RtosMutex* storage) { return mutex_give(get<Mutex>(storage)); }

// Null means either that the mutex is free or that it was taken before the scheduler started, when
// there was no task to record.
RtosTask* rtos_mutex_holder(RtosMutex* storage) {
    Task* t = get<Mutex>(storage)->holder;
    return t ? t->handle : nullptr;
}

/* ---- semaphores ---- */

RtosSemaphore* rtos_semaphore_create_static(uint32_t max_count, uint32_t initial_count, RtosSemaphore* storage) {
    KERNEL_ASSERT(storage && max_count >= 1 && initial_count <= max_count);
    Semaphore* sem = attach(storage, new Semaphore());
    sem->max = max_count;
    sem->count = initial_count;
    return storage;
}

void rtos_semaphore_delete(RtosSemaphore* storage) {
    wake_all(get<Semaphore>(storage)->takers);
    detach<Semaphore>(storage);
}

bool rtos_semaphore_take(RtosSemaphore* storage, uint32_t timeout) {
    Semaphore* sem = get<Semaphore>(storage);
    KERNEL_ASSERT(!in_isr());
    // Interrupts and ticks already due are handled first, so a give from a handler is seen by the
    // first attempt, and the deadline counts from an up-to-date tick.
    deliver();
    auto take = [sem] {
        if (sem->count == 0) return false;
        sem->count--;
        return true;
    };
    return wait_until(take, &sem->takers, timeout, storage, "semaphore");
}

bool rtos_semaphore_give(RtosSemaphore* storage) {
    Semaphore* sem = get<Semaphore>(storage);
    // At the maximum the give is refused and nothing changes, so a binary semaphore given twice
    // still yields one take.
    if (sem->count >= sem->max) return false;
    sem->count++;
    if (in_isr()) {
        wake_one(sem->takers, nullptr);
    } else {
        wake_and_preempt(sem->takers);
    }
    return true;
}

bool rtos_semaphore_take_from_isr(RtosSemaphore* storage, bool* woken) {
    Semaphore* sem = get<Semaphore>(storage);
    // Stays false in every case: taking lowers the count, and no task waits for that.
    if (woken) *woken = false;
    if (sem->count == 0) return false;
    sem->count--;
    return true;
}

bool rtos_semaphore_give_from_isr(RtosSemaphore* storage, bool* woken) {
    Semaphore* sem = get<Semaphore>(storage);
    bool outranks = false;
    // Set before the early return, so the caller's flag is valid also when the give is refused.
    if (woken) *woken = false;
    if (sem->count >= sem->max) return false;
    sem->count++;
    wake_one(sem->takers, &outranks);
    if (woken) *woken = outranks;
    return true;
}

uint32_t rtos_semaphore_count(RtosSemaphore* storage) { return get<Semaphore>(storage)->count; }
uint32_t rtos_semaphore_max(RtosSemaphore* storage) { return get<Semaphore>(storage)->max; }

/* ---- event groups ---- */

RtosEventGroup* rtos_event_group_create_static(RtosEventGroup* storage) {
    KERNEL_ASSERT(storage);
    attach(storage, new EventGroup());
    return storage;
}

void rtos_event_group_delete(RtosEventGroup* storage) {
    wake_all(get<EventGroup>(storage)->waiters);
    detach<EventGroup>(storage);
}

// Releases every waiter whose request the new bits meet and returns the bits left after their
// clears. With bits 0b10 and a set of 0b01, a waiter for 0b01 that clears and one for all of 0b11
// are both released; the result is 0b10.
uint32_t rtos_event_group_set(RtosEventGroup* storage, uint32_t bits) {
    EventGroup* g = get<EventGroup>(storage);
    KERNEL_ASSERT((bits & ~RTOS_EVENT_BITS_MASK) == 0);
    g->bits |= bits;
    uint32_t clear = 0;
    bool outranks = false;
    // Gathered first, because releasing a task erases it from the list this loop walks.
    std::vector<Task*> met;
    for (Task* t : g->waiters.tasks) {
        bool ok = t->event_wait_all ? (g->bits & t->event_bits) == t->event_bits : (g->bits & t->event_bits) != 0;
        if (ok) met.push_back(t);
    }
    for (Task* t : met) {
        // Every released task gets the bits from before the clears, so one waiter's clear cannot
        // hide a bit from another that is released by the same set.
        t->event_result = g->bits;
        if (t->event_clear) clear |= t->event_bits;
        auto& v = g->waiters.tasks;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        // Does by hand what waking needs for a chosen task: it is off the list, its time-out is
        // cancelled, and signaled is set before it becomes ready, so that its block() can report a
        // wake and not a time-out.
        t->wait_list = nullptr;
        clear_wake_tick(t);
        t->signaled = true;
        make_ready(t);
        if (!k().current || t->priority > k().current->priority) outranks = true;
    }
    // Applied only after all the requests were tested and answered.
    g->bits &= ~clear;
    uint32_t result = g->bits;
    if (outranks) {
        if (in_isr()) {
            // A handler cannot switch tasks in its middle, so the switch is left pending for a
            // later delivery point.
            k().switch_pending = true;
        } else {
            preempt_if_needed();
        }
    }
    return result;
}

// Returns the bits as they were before. No waiter is examined, since clearing bits cannot meet a
// request.
uint32_t rtos_event_group_clear(RtosEventGroup* storage, uint32_t bits) {
    EventGroup* g = get<EventGroup>(storage);
    KERNEL_ASSERT((bits & ~RTOS_EVENT_BITS_MASK) == 0);
    uint32_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

uint32_t rtos_event_group_get(RtosEventGroup* storage) { return get<EventGroup>(storage)->bits; }

uint32_t rtos_event_group_wait(RtosEventGroup* storage, uint32_t bits, bool clear_on_exit, bool wait_all,
                               uint32_t timeout) {
    EventGroup* g = get<EventGroup>(storage);
    KERNEL_ASSERT(!in_isr() && bits && (bits & ~RTOS_EVENT_BITS_MASK) == 0);
    deliver();
    bool met = wait_all ? (g->bits & bits) == bits : (g->bits & bits) != 0;
    if (met) {
        uint32_t result = g->bits;
        // Clears all the requested bits, not just those that were set; result was copied before,
        // so the caller still sees them.
        if (clear_on_exit) g->bits &= ~bits;
        return result;
    }
    if (timeout == 0 || k().scheduler != RtosSchedulerRunning) return g->bits;
    Task* cur = k().current;
    // The request has to be in the task record before it blocks, as rtos_event_group_set reads it
    // there.
    cur->event_bits = bits;
    cur->event_wait_all = wait_all;
    cur->event_clear = clear_on_exit;
    // After a time-out the bits are returned as they stand and nothing is cleared, so the caller
    // has to test them to learn whether its request was met.
    if (!block(&g->waiters, timeout, storage, "event group")) return g->bits;
    return cur->event_result;
}

/* ---- queues ---- */

RtosQueue* rtos_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* buffer, RtosQueue* storage) {
    KERNEL_ASSERT(storage && buffer && length >= 1 && item_size >= 1);
    Queue* q = attach(storage, new Queue());
    q->length = length;
    q->item_size = item_size;
    // The buffer remains the caller's: it must hold length * item_size bytes for as long as the
    // queue lives, and deleting the queue does not free it.
    q->buffer = buffer;
    return storage;
}

void rtos_queue_delete(RtosQueue* storage) {
    Queue* q = get<Queue>(storage);
    wake_all(q->senders);
    wake_all(q->receivers);
    detach<Queue>(storage);
}

static bool queue_put(Queue* q, const void* item) {
    if (q->count >= q->length) return false;
    // The first free slot after the queued items, wrapped round: with length 4, head 3 and count 2
    // the items are in slots 3 and 0, and the new one goes to slot 1.
    uint32_t slot = (q->head + q->count) % q->length;
    memcpy(q->buffer + slot * q->item_size, item, q->item_size);
    q->count++;
    return true;
}

static bool queue_take(Queue* q, void* item) {
    if (q->count == 0) return false;
    memcpy(item, q->buffer + q->head * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
    return true;
}

bool rtos_queue_send(RtosQueue* storage, const void* item, uint32_t timeout) {
    Queue* q = get<Queue>(storage);
    KERNEL_ASSERT(!in_isr());
    deliver();
    if (!wait_until([q, item] { return queue_put(q, item); }, &q->senders, timeout, storage, "queue send")) {
        return false;
    }
    // The item is already in the ring; a woken receiver copies it out in its own next attempt.
    wake_and_preempt(q->receivers);
    return true;
}

bool rtos_queue_send_from_isr(RtosQueue* storage, const void* item, bool* woken) {
    Queue* q = get<Queue>(storage);
    bool outranks = false;
    if (woken) *woken = false;
    if (!queue_put(q, item)) return false;
    // A handler does not switch here. It learns through woken that a more urgent task became ready
    // and can pass that on when it ends.
    wake_one(q->receivers, &outranks);
    if (woken) *woken = outranks;
    return true;
}

bool rtos_queue_receive(RtosQueue* storage, void* item, uint32_t timeout) {
    Queue* q = get<Queue>(storage);
    KERNEL_ASSERT(!in_isr());
    deliver();
    if (!wait_until([q, item] { return queue_take(q, item); }, &q->receivers, timeout, storage, "queue receive")) {
        return false;
    }
    wake_and_preempt(q->senders);
    return true;
}

bool rtos_queue_receive_from_isr(RtosQueue* storage, void* item, bool* woken) {
    Queue* q = get<Queue>(storage);
    bool outranks = false;
    if (woken) *woken = false;
    if (!queue_take(q, item)) return false;
    wake_one(q->senders, &outranks);
    if (woken) *woken = outranks;
    return true;
}

uint32_t rtos_queue_messages_waiting(RtosQueue* storage) { return get<Queue>(storage)->count; }

uint32_t rtos_queue_spaces_available(RtosQueue* storage) {
    Queue* q = get<Queue>(storage);
    return q->length - q->count;
}

void rtos_queue_reset(RtosQueue* storage) {
    Queue* q = get<Queue>(storage);
    // The item bytes stay in the buffer, but with count at 0 they can no longer be received.
    q->head = 0;
    q->count = 0;
    wake_and_preempt(q->senders);
}

/* ---- stream buffers ---- */

RtosStreamBuffer* rtos_stream_buffer_create_static(size_t size, size_t trigger_level, uint8_t* buffer,
                                                   RtosStreamBuffer* storage) {
    KERNEL_ASSERT(storage && buffer && size >= 4 && trigger_level <= size + 1);
    Stream* sb = attach(storage, new Stream());
    // One more than the size asked for, so that with the byte kept free all size bytes are usable.
    // The caller's buffer must therefore hold size + 1 bytes.
    sb->capacity = size + 1;
    sb->trigger = trigger_level ? trigger_level : 1;
    sb->buffer = buffer;
    return storage;
}

void rtos_stream_buffer_delete(RtosStreamBuffer* storage) {
    Stream* sb = get<Stream>(storage);
    wake_all(sb->senders);
    wake_all(sb->receivers);
    detach<Stream>(storage);
}

static size_t stream_write(Stream* sb, const void* data, size_t length) {
    // Limited to the free space, so tail cannot catch up with head and make a full ring look
    // empty. What does not fit is left to the caller, who sees it from the count returned.
    size_t n = std::min(length, sb->space());
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        sb->buffer[sb->tail] = p[i];
        sb->tail = (sb->tail + 1) % sb->capacity;
    }
    return n;
}

static size_t stream_read(Stream* sb, void* data, size_t length) {
    size_t n = std::min(length, sb->available());
    uint8_t* p = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        p[i] = sb->buffer[sb->head];
        sb->head = (sb->head + 1) % sb->capacity;
    }
    return n;
}

size_t rtos_stream_buffer_send(RtosStreamBuffer* storage, const void* data, size_t length, uint32_t timeout) {
    Stream* sb = get<Stream>(storage);
    // A handler cannot wait, so the time-out is ignored there: what fits is written at once, and
    // the switch is requested through rtos_yield_from_isr.
    if (in_isr()) {
        bool woken = false;
        size_t n = rtos_stream_buffer_send_from_isr(storage, data, length, &woken);
        rtos_yield_from_isr(woken);
        return n;
    }
    deliver();
    // Wait for room for the whole text within the time-out, then take what fits.
    wait_until([sb, length] { return sb->space() >= length; }, &sb->senders, timeout, storage, "stream buffer send");
    // Runs also after a time-out, so a send can be partial: with size 10 and 7 bytes unread,
    // sending 5 writes 3 and returns 3.
    size_t n = stream_write(sb, data, length);
    // Below the trigger level a blocked receiver sleeps on. The bytes are not lost to it: when its
    // time-out passes, wait_until looks once more and it reads them.
    if (n && sb->available() >= sb->trigger) wake_and_preempt(sb->receivers);
    return n;
}

size_t rtos_stream_buffer_send_from_isr(RtosStreamBuffer* storage, const void* data, size_t length, bool* woken) {
    Stream* sb = get<Stream>(storage);
    bool outranks = false;
    size_t n = stream_write(sb, data, length);
    if (n && sb->available() >= sb->trigger) wake_one(sb->receivers, &outranks);
    if (woken) *woken = outranks;
    return n;
}

size_t rtos_stream_buffer_receive(RtosStreamBuffer* storage, void* data, size_t length, uint32_t timeout) {
    Stream* sb = get<Stream>(storage);
    if (in_isr()) {
        bool woken = false;
        size_t n = rtos_stream_buffer_receive_from_isr(storage, data, length, &woken);
        rtos_yield_from_isr(woken);
        return n;
    }
    deliver();
    // One byte is enough here; the trigger level matters only to when a sender wakes a task that
    // already blocks. The read may thus return fewer bytes than length.
    if (!wait_until([sb] { return sb->available() > 0; }, &sb->receivers, timeout, storage, "stream buffer receive")) {
        return 0;
    }
    size_t n = stream_read(sb, data, length);
    // The woken sender tests for its whole length again, so a short read may just send it back to
    // wait.
    if (n) wake_and_preempt(sb->senders);
    return n;
}

size_t rtos_stream_buffer_receive_from_isr(RtosStreamBuffer* storage, void* data, size_t length, bool* woken) {
    Stream* sb = get<Stream>(storage);
    bool outranks = false;
    size_t n = stream_read(sb, data, length);
    if (n) wake_one(sb->senders, &outranks);
    if (woken) *woken = outranks;
    return n;
}

size_t rtos_stream_buffer_bytes_available(RtosStreamBuffer* storage) { return get<Stream>(storage)->available(); }
size_t rtos_stream_buffer_spaces_available(RtosStreamBuffer* storage) { return get<Stream>(storage)->space(); }
size_t rtos_stream_buffer_trigger_level(RtosStreamBuffer* storage) { return get<Stream>(storage)->trigger; }

bool rtos_stream_buffer_reset(RtosStreamBuffer* storage) {
    Stream* sb = get<Stream>(storage);
    // A reset wakes nobody, so it is refused while tasks wait: a sender blocked for room would
    // otherwise sleep on beside an empty buffer.
    if (!sb->senders.tasks.empty() || !sb->receivers.tasks.empty()) return false;
    sb->head = sb->tail = 0;
    return true;
}

/* ---- notifications ---- */

static const char kNotificationWait[] = "notification";

// Changes the slot's value, marks it pending and wakes the task if it waits on this very slot.
// Returns false only when RtosNotifyNoOverwrite meets a value not yet collected; outranks then
// stays false.
static bool notify(Task* t, uint32_t slot, uint32_t value, RtosNotifyAction action, bool* outranks) {
    KERNEL_ASSERT(t && slot < RTOS_NOTIFY_SLOTS);
    *outranks = false;
    // Kept from before the update, since the state becomes 2 (pending) below, yet the wake depends
    // on whether it was 1 (waiting).
    uint8_t before = t->notify_state[slot];
    switch (action) {
        case RtosNotifyNoAction: break;
        case RtosNotifySetBits: t->notify_value[slot] |= value; break;
        case RtosNotifyIncrement: t->notify_value[slot]++; break;
        case RtosNotifyOverwrite: t->notify_value[slot] = value; break;
        case RtosNotifyNoOverwrite:
            if (before == 2) return false;
            t->notify_value[slot] = value;
            break;
    }
    t->notify_state[slot] = 2;
    // The text is compared by address, so it identifies a wait begun by rtos_task_notify_wait. A
    // task that is not blocked is not made ready; it finds the slot pending when it next looks.
    if (before == 1 && t->state == TaskState::Blocked && t->wait_what == kNotificationWait) {
        clear_wake_tick(t);
        t->signaled = true;
        make_ready(t);
        *outranks = !k().current || t->priority > k().current->priority;
    }
    return true;
}

bool rtos_task_notify(RtosTask* handle, uint32_t slot, uint32_t value, RtosNotifyAction action) {
    bool outranks = false;
    bool ok = notify(task_of(handle), slot, value, action, &outranks);
    if (outranks) {
        if (in_isr()) {
            k().switch_pending = true;
        } else {
            preempt_if_needed();
        }
    }
    return ok;
}

bool rtos_task_notify_from_isr(RtosTask* handle, uint32_t slot, uint32_t value, RtosNotifyAction action, bool* woken) {
    bool outranks = false;
    bool ok = notify(task_of(handle), slot, value, action, &outranks);
    if (woken) *woken = outranks;
    return ok;
}

// With a notification already pending it returns at once and ignores clear_on_entry. Otherwise it
// clears those bits, even for a time-out of 0, and blocks if it may.
bool rtos_task_notify_wait(uint32_t slot, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                           uint32_t timeout) {
    Task* t = k().current;
    KERNEL_ASSERT(t && slot < RTOS_NOTIFY_SLOTS && !in_isr());
    deliver();
    if (t->notify_state[slot] != 2) {
        t->notify_value[slot] &= ~clear_on_entry;
        if (timeout != 0) {
            // Must come before block(), because notify() wakes the task only if it finds this
            // mark.
            t->notify_state[slot] = 1;
            // There is no wait list: the notifier names the task directly and needs no queue to
            // find it.
            block(nullptr, timeout, nullptr, kNotificationWait);
        }
    }
    // The slot's state decides, not the result of block().
    bool got = t->notify_state[slot] == 2;
    // Read before clear_on_exit is applied, so the caller sees the bits it is about to consume. It
    // is filled in after a time-out too.
    if (value) *value = t->notify_value[slot];
    if (got) t->notify_value[slot] &= ~clear_on_exit;
    // Back to idle in both cases: a mark of 1 left after a time-out would make a later notify()
    // take the task for a waiter on this slot.
    t->notify_state[slot] = 0;
    return got;
}

uint32_t rtos_task_notify_value(RtosTask* handle, uint32_t slot) {
    Task* t = task_of(handle);
    KERNEL_ASSERT(t && slot < RTOS_NOTIFY_SLOTS);
    return t->notify_value[slot];
}

bool rtos_task_notify_state_clear(RtosTask* handle, uint32_t slot) {
    Task* t = task_of(handle);
    KERNEL_ASSERT(t && slot < RTOS_NOTIFY_SLOTS);
    bool was = t->notify_state[slot] == 2;
    // Only a pending mark is dropped. The value is kept, and a slot a task waits on stays marked,
    // so that the task can still be woken.
    if (was) t->notify_state[slot] = 0;
    return was;
}

}  // extern "C"
