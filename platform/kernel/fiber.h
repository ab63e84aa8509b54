// Fibers: execution contexts that share one host thread, each on a stack of its own, switched by
// the kernel without the host's scheduler.
//
// - A fiber's stack is mapped for it with an inaccessible guard page below; its pages stay out of
//   memory until first touched, so they read as zeros until the fiber reaches them.
// - fiber_switch saves the callee-saved registers, the stack pointer, MXCSR and the x87 control word of
//   the running context and resumes another one: a few instructions, no system call (the host's
//   swapcontext costs a signal-mask system call per switch).
// - The thread's own context (its own stack) is a Fiber too, made by nothing: its first fiber_switch
//   saves it.
// - Sanitizers: every switch tells AddressSanitizer which stack runs next, and the live stacks are
//   roots of the leak checker, so whatever only a switched-out fiber points to is not a leak.
// Only one host thread may switch a set of fibers; a fiber never returns from its entry function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

struct Fiber {
    void* sp = nullptr;        // saved while switched out
    uintptr_t stack_low = 0;   // usable stack, above the guard page (unknown for a thread's own context)
    uintptr_t stack_high = 0;  // its end: the first byte above it
    void* mapping = nullptr;   // the mapping, guard page included
    size_t mapping_bytes = 0;
    void* fake_stack = nullptr;  // AddressSanitizer's frames of this fiber while it is switched out
    bool ended = false;          // made its last switch
    bool ending = false;         // resumed only to make its last switch (AddressSanitizer)
    bool root_region = false;    // a thread's own stack, a root of the leak checker while switched out
};

// Maps a stack of `bytes` (a multiple of the page size) and sets the fiber up to start in entry(argument)
// at its first switch. False when the host has no memory for it (errno says why).
bool fiber_create(Fiber* fiber, size_t bytes, void (*entry)(void* argument), void* argument);
// Unmaps the stack of a fiber that will never run again; never the running one.
void fiber_destroy(Fiber* fiber);
// Saves the running context in `from` and resumes `to`; returns when something switches back to `from`.
void fiber_switch(Fiber* from, Fiber* to);
// The same for a context that never runs again (a deleted task): `from` may be destroyed once left.
[[noreturn]] void fiber_switch_last(Fiber* from, Fiber* to);

// Maps a stack of `bytes` (a multiple of the page size) for fiber_call_on, as fiber_create does, with no
// context of its own. False when the host has no memory for it.
bool fiber_stack_create(Fiber* stack, size_t bytes);
// Runs function(argument) on that stack, from its top, and returns on the caller's own: what the core
// does for an exception on the main stack. The running context stays the running one; function must
// not switch away. Never called while that stack is already in use.
void fiber_call_on(Fiber* stack, void (*function)(void* argument), void* argument);

}  // namespace kernel
