// Fibers (fiber.h): the stacks, the x86-64 context switch and the sanitizers' notes at each switch.
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_FIBER_ASAN 1
#endif
#endif

#ifdef KERNEL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the fiber switch saves the registers of the x86-64 host core"
#endif

// kernel_fiber_swap(save_sp, load_sp): pushes the callee-saved registers and the floating-point
// control state (MXCSR, then the x87 control word, in one 8-byte slot) on the running stack, stores its
// pointer, and pops the same from the other stack. The frame a new fiber starts from has that layout,
// with kernel_fiber_start as the return address and its entry, argument and Fiber in r12, r13, r14.
__asm__(".text\n"
        ".globl kernel_fiber_swap\n"
        ".hidden kernel_fiber_swap\n"
        ".type kernel_fiber_swap, @function\n"
        "kernel_fiber_swap:\n"
        "    .cfi_startproc\n"
        "    pushq %rbp\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %rbp, 0\n"
        "    pushq %rbx\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %rbx, 0\n"
        "    pushq %r12\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %r12, 0\n"
        "    pushq %r13\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %r13, 0\n"
        "    pushq %r14\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %r14, 0\n"
        "    pushq %r15\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %r15, 0\n"
        "    subq $8, %rsp\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    stmxcsr (%rsp)\n"
        "    fnstcw 4(%rsp)\n"
        "    movq %rsp, (%rdi)\n"
        "    movq %rsi, %rsp\n"
        "    ldmxcsr (%rsp)\n"
        "    fldcw 4(%rsp)\n"
        "    addq $8, %rsp\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %r15\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %r14\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %r13\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %r12\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %rbx\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    popq %rbp\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    ret\n"
        "    .cfi_endproc\n"
        ".size kernel_fiber_swap, .-kernel_fiber_swap\n"
        // A new fiber's first instruction. The undefined return address ends a debugger's backtrace here.
        ".globl kernel_fiber_start\n"
        ".hidden kernel_fiber_start\n"
        ".type kernel_fiber_start, @function\n"
        "kernel_fiber_start:\n"
        "    .cfi_startproc\n"
        "    .cfi_undefined %rip\n"
        "    movq %r12, %rdi\n"
        "    movq %r13, %rsi\n"
        "    movq %r14, %rdx\n"
        "    andq $-16, %rsp\n"
        "    call kernel_fiber_begin@PLT\n"
        "    ud2\n"
        "    .cfi_endproc\n"
        ".size kernel_fiber_start, .-kernel_fiber_start\n"
        // kernel_fiber_call_on(stack_top, function, argument): calls function(argument) with the stack
        // pointer at stack_top (16-byte aligned) and returns on the caller's stack. The frame pointer
        // keeps the caller's stack pointer, so a debugger's backtrace goes on into the caller.
        ".globl kernel_fiber_call_on\n"
        ".hidden kernel_fiber_call_on\n"
        ".type kernel_fiber_call_on, @function\n"
        "kernel_fiber_call_on:\n"
        "    .cfi_startproc\n"
        "    pushq %rbp\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset %rbp, 0\n"
        "    movq %rsp, %rbp\n"
        "    .cfi_def_cfa_register %rbp\n"
        "    movq %rdi, %rsp\n"
        "    movq %rdx, %rdi\n"
        "    call *%rsi\n"
        "    movq %rbp, %rsp\n"
        "    .cfi_def_cfa_register %rsp\n"
        "    popq %rbp\n"
        "    .cfi_adjust_cfa_offset -8\n"
        "    ret\n"
        "    .cfi_endproc\n"
        ".size kernel_fiber_call_on, .-kernel_fiber_call_on\n");

extern "C" {
void kernel_fiber_swap(void** save_sp, void* load_sp);
void kernel_fiber_start();
void kernel_fiber_call_on(uintptr_t stack_top, void (*function)(void*), void* argument);
[[noreturn]] __attribute__((visibility("hidden"), used)) void kernel_fiber_begin(void (*entry)(void*), void* argument,
                                                                                 kernel::Fiber* self);
}

namespace kernel {
namespace {

#ifdef KERNEL_FIBER_ASAN
// The context that switched last: the one a fiber resuming now came from.
thread_local Fiber* g_leaving = nullptr;
// The running context, once it has switched at least once.
thread_local Fiber* g_running = nullptr;

void before_switch(Fiber* from, Fiber* to, bool from_ends) {
    g_leaving = from;
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->fake_stack, reinterpret_cast<void*>(to->stack_low),
                                   to->stack_high - to->stack_low);
}

// On the stack just switched to. A thread's own context learns its stack's bounds from here, as it
// leaves. While a fiber runs, the thread's stack is the fiber's to the leak checker, so the thread's own
// stack is a root of its own until the thread's context runs again.
void after_switch(void* fake_stack) {
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    Fiber* left = g_leaving;
    if (left && !left->mapping) {
        left->stack_low = reinterpret_cast<uintptr_t>(bottom);
        left->stack_high = left->stack_low + size;
        if (!left->root_region) __lsan_register_root_region(bottom, size);
        left->root_region = true;
    }
}

// Back on a context that was switched out.
void resumed(Fiber* self) {
    if (!self->mapping && self->root_region) {
        __lsan_unregister_root_region(reinterpret_cast<void*>(self->stack_low), self->stack_high - self->stack_low);
        self->root_region = false;
    }
}
#endif

uint64_t float_control_state() {
    uint32_t mxcsr = __builtin_ia32_stmxcsr();
    uint16_t x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    return mxcsr | static_cast<uint64_t>(x87) << 32;
}

}  // namespace

bool fiber_stack_create(Fiber* stack, size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t total = bytes + page;
    void* mapping =
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        int error = errno;
        munmap(mapping, total);
        errno = error;
        return false;
    }
    *stack = Fiber{};
    stack->mapping = mapping;
    stack->mapping_bytes = total;
    stack->stack_low = reinterpret_cast<uintptr_t>(mapping) + page;
    stack->stack_high = reinterpret_cast<uintptr_t>(mapping) + total;
#ifdef KERNEL_FIBER_ASAN
    __lsan_register_root_region(reinterpret_cast<void*>(stack->stack_low), stack->stack_high - stack->stack_low);
#endif
    return true;
}

bool fiber_create(Fiber* fiber, size_t bytes, void (*entry)(void* argument), void* argument) {
    if (!fiber_stack_create(fiber, bytes)) return false;
    // The frame kernel_fiber_swap pops: control state, r15, r14, r13, r12, rbx, rbp, return address.
    auto* sp = reinterpret_cast<uint64_t*>(fiber->stack_high);
    *--sp = 0;  // where the start routine's caller would have left its return address
    *--sp = reinterpret_cast<uint64_t>(&kernel_fiber_start);
    *--sp = 0;                                     // rbp: the end of the frame chain
    *--sp = 0;                                     // rbx
    *--sp = reinterpret_cast<uint64_t>(entry);     // r12
    *--sp = reinterpret_cast<uint64_t>(argument);  // r13
    *--sp = reinterpret_cast<uint64_t>(fiber);     // r14
    *--sp = 0;                                     // r15
    *--sp = float_control_state();                 // as the creator's: a new host thread inherits it too
    fiber->sp = sp;
    return true;
}

void fiber_destroy(Fiber* fiber) {
    if (!fiber->mapping) return;
#ifdef KERNEL_FIBER_ASAN
    // The frames of a fiber switched out for good (a task deleted while it waited) live on in
    // AddressSanitizer's fake stack, which only that fiber's own last switch gives back: it resumes for
    // just that, inside fiber_switch, and comes straight back.
    if (fiber->fake_stack && !fiber->ended && g_running) {
        fiber->ending = true;
        fiber_switch(g_running, fiber);
    }
    // Frames that never returned leave their red zones poisoned; a later mapping at this address must
    // not inherit them.
    __lsan_unregister_root_region(reinterpret_cast<void*>(fiber->stack_low), fiber->stack_high - fiber->stack_low);
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(fiber->stack_low), fiber->stack_high - fiber->stack_low);
#endif
    munmap(fiber->mapping, fiber->mapping_bytes);
    *fiber = Fiber{};
}

void fiber_switch(Fiber* from, Fiber* to) {
#ifdef KERNEL_FIBER_ASAN
    before_switch(from, to, false);
#endif
    kernel_fiber_swap(&from->sp, to->sp);
#ifdef KERNEL_FIBER_ASAN
    after_switch(from->fake_stack);
    resumed(from);
    g_running = from;
    if (from->ending) fiber_switch_last(from, g_leaving);
#endif
}

void fiber_switch_last(Fiber* from, Fiber* to) {
#ifdef KERNEL_FIBER_ASAN
    from->ended = true;
    before_switch(from, to, true);
#endif
    kernel_fiber_swap(&from->sp, to->sp);
    abort();  // nothing switches back to a fiber that ended
}

namespace {

struct CallOn {
    Fiber* stack;
    void (*function)(void*);
    void* argument;
    const void* caller_bottom;  // the caller's stack, for AddressSanitizer's way back
    size_t caller_size;
};

void call_on_entry(void* context) {
    auto* call = static_cast<CallOn*>(context);
#ifdef KERNEL_FIBER_ASAN
    // Between calls the stack keeps its fake frames' store here; while it runs the sanitizer holds it.
    void* fake_stack = call->stack->fake_stack;
    call->stack->fake_stack = nullptr;
    __sanitizer_finish_switch_fiber(fake_stack, &call->caller_bottom, &call->caller_size);
#endif
    call->function(call->argument);
#ifdef KERNEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(&call->stack->fake_stack, call->caller_bottom, call->caller_size);
#endif
}

}  // namespace

void fiber_call_on(Fiber* stack, void (*function)(void* argument), void* argument) {
    CallOn call{stack, function, argument, nullptr, 0};
#ifdef KERNEL_FIBER_ASAN
    void* caller_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&caller_fake_stack, reinterpret_cast<void*>(stack->stack_low),
                                   stack->stack_high - stack->stack_low);
#endif
    kernel_fiber_call_on(stack->stack_high, call_on_entry, &call);
#ifdef KERNEL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(caller_fake_stack, nullptr, nullptr);
#endif
}

}  // namespace kernel

void kernel_fiber_begin(void (*entry)(void*), void* argument, kernel::Fiber* self) {
#ifdef KERNEL_FIBER_ASAN
    kernel::after_switch(nullptr);
    kernel::g_running = self;
#else
    (void)self;
#endif
    entry(argument);
    abort();  // a fiber's entry never returns
}
