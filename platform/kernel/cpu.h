/*
 * Simulated processor core: the one CPU the firmware runs on in the host build.
 *
 * Stands in for the core's interrupt machinery (PRIMASK, BASEPRI, IPSR, the interrupt controller's
 * enable/pending/priority state and the vector table) and its cycle counter.
 *
 * Guarantees:
 * - Only one execution context (a task or an interrupt handler) runs at a time.
 * - cpu_irq_pend may be called from any host thread; every other call only from the simulated CPU.
 * - Pending, enabled, unmasked interrupts are delivered at the next kernel entry, on cpu_poll, when
 *   interrupts are unmasked again, or when the CPU idles. A handler runs with IPSR = 16 + line; a
 *   handler of higher urgency (lower priority value) nests into one of lower urgency.
 * - Priority values are the 8-bit register form: only the upper four bits count, lower is more urgent.
 *   BASEPRI 0 masks nothing; BASEPRI p holds off every line whose priority value is >= p.
 * Leaves out: faults raised by the hardware (the chip layer fills fault records itself), sleep modes.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "rtos_noreturn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CPU_IRQ_LINES 160u        /* external interrupt lines of the chip */
#define CPU_EXCEPTION_SYSTICK 15u /* IPSR while the kernel tick runs */
#define CPU_EXCEPTION_PENDSV 14u

typedef void (*CpuIrqHandler)(void);

/* PRIMASK: all maskable interrupts off/on. */
void cpu_irq_disable(void);
void cpu_irq_enable(void);
bool cpu_irq_is_disabled(void);

/* BASEPRI: priority threshold. */
uint32_t cpu_basepri_get(void);
void cpu_basepri_set(uint32_t value);

/* IPSR: 0 in thread mode, otherwise the exception number of the running handler. */
uint32_t cpu_ipsr(void);

/* Interrupt controller. */
void cpu_irq_set_handler(uint32_t line, CpuIrqHandler handler);
void cpu_irq_set_priority(uint32_t line, uint8_t priority);
uint8_t cpu_irq_get_priority(uint32_t line);
void cpu_irq_set_enabled(uint32_t line, bool enabled);
bool cpu_irq_is_enabled(uint32_t line);
void cpu_irq_pend(uint32_t line); /* any host thread */
void cpu_irq_clear_pending(uint32_t line);
bool cpu_irq_is_pending(uint32_t line);

/* SysTick, the core's timer exception (IPSR CPU_EXCEPTION_SYSTICK, at the kernel's interrupt level,
 * so masked by critical sections). While a period is set the core raises it at every period boundary
 * counted from the call. A boundary passes whenever time passes it; when the CPU idles in virtual
 * time, time jumps to the next deadline the kernel knows of (a task's time-out, a host alarm), and
 * the boundaries passed meanwhile raise the exception once: its handler catches up (rtos_tick_handler
 * counts every tick due). The kernel sets a 1 ms period when the scheduler starts; the chip's SysTick
 * model sets what its registers say. The handler is the start-up code's vector; NULL (the default) runs
 * the kernel's own rtos_tick_handler. */
void cpu_systick_set_period(uint64_t period_ns); /* 0 stops the exception */
void cpu_systick_set_handler(CpuIrqHandler handler);

/* Delivers what is due now: the point every register access of a peripheral model goes through. */
void cpu_poll(void);

/* Whether the calling host thread is the simulated CPU: the thread that started the scheduler, which
 * runs every task, or any thread while the scheduler is not running. Any host thread. */
bool cpu_is_current_thread(void);

/* Cycle counter: counts at the core clock, which the clock-tree model sets. */
void cpu_set_core_clock_hz(uint32_t hz);
uint32_t cpu_get_core_clock_hz(void);
uint32_t cpu_cycle_count(void);

/* A busy-wait step: in virtual time it moves simulated time on by the given nanoseconds, in real time
 * it gives the host processor away briefly. Every spin loop on a hardware flag goes through here. */
void cpu_spin(uint32_t ns);

/* Each look at the cycle counter is a spin of this long (so loops on the clock end). */
#define CPU_LOOK_NS 100u

/* The quick path of a spin, a delivery point and a look at the cycle counter, for the chip layer's
 * inline register access (a polled driver makes one of each per byte). While no interrupt line, task
 * switch or host call is pending and no SysTick boundary, alarm or step limit falls before
 * quiet_until_ns, a spin only moves virtual time on and a delivery point has nothing to do; whatever
 * could end that (a line pended, a call posted, a switch made pending, a deadline made earlier, the
 * time mode changed) sets quiet_until_ns to 0 first, and in real time it stays 0. The kernel owns the
 * record: only the simulated CPU writes it, but host threads clear quiet_until_ns (atomically). */
typedef struct CpuQuick {
    uint64_t virtual_ns;     /* simulated time in virtual and stepped time */
    uint64_t quiet_until_ns; /* see above; 0: ask the kernel */
    uint64_t spins;          /* busy-wait steps so far */
    uint32_t core_hz;
    /* The cycle count as of count_ns and the part of a cycle beyond it, in billionths: a quick look
     * adds the cycles since instead of working them out from the start. Only the kernel's full look
     * moves them, so quick looks do not wait for each other's arithmetic. */
    uint64_t count_ns;
    uint64_t count;
    uint64_t count_billionths;
} CpuQuick;

extern CpuQuick* cpu_quick;

/* Whether a delivery point at that time has nothing to do. */
static inline bool cpu_quiet_at(uint64_t now_ns) {
    return now_ns < __atomic_load_n(&cpu_quick->quiet_until_ns, __ATOMIC_RELAXED);
}

/* cpu_spin(ns) where it only moves time; false: nothing done, cpu_spin's work. */
static inline bool cpu_spin_quick(uint32_t ns) {
    CpuQuick* q = cpu_quick;
    uint64_t end = q->virtual_ns + ns;
    if (!cpu_quiet_at(end)) return false;
    q->virtual_ns = end;
    q->spins++;
    return true;
}

/* cpu_cycle_count() where its look only moves time; false: nothing done, cpu_cycle_count's work. The
 * count is the one cpu_cycle_count gives: the whole cycles at the core clock since the clock was set. */
static inline bool cpu_cycle_count_quick(uint32_t* count) {
    CpuQuick* q = cpu_quick;
    uint64_t now = q->virtual_ns + CPU_LOOK_NS;
    uint64_t since = now - q->count_ns;
    /* Under 2^32 ns since the count's time, the product below cannot overflow; beyond, the full look
     * moves the count on. */
    if (!cpu_quiet_at(now) || (since >> 32) != 0) return false;
    q->virtual_ns = now;
    q->spins++;
    *count = (uint32_t)(q->count + (q->count_billionths + since * q->core_hz) / 1000000000u);
    return true;
}

/* Crash entry. CPU_CRASH_ENTRY(entry, report) defines `void entry(const char* message)`, reached by
 * a bare call: before any instruction of its own changes them it saves the caller's general
 * registers, then calls report(message, registers) with CPU_CRASH_REGISTER_COUNT cells: registers 0
 * to 11 of the failing code, then its link register (the return address into it). report is a
 * function with external linkage that never returns. On the host core registers 0 to 11 are rax, rbx,
 * rcx, rdx, rsi, rdi (the message), rbp, rsp as before the call, r8, r9, r10, r11. */
#define CPU_CRASH_REGISTER_COUNT 13u

typedef void (*CpuCrashReport)(const char* message, const uintptr_t* registers);

/* The entry's second half: turns the saved frame into the registers and calls report. */
RTOS_NORETURN void cpu_crash_frame_report(const void* frame, CpuCrashReport report);

#if !defined(__x86_64__)
#error "the crash entry saves the registers of the x86-64 host core"
#endif

/* The CFI notes let a debugger walk back into the failing code. */
#define CPU_CRASH_ENTRY(entry, report)                   \
    __asm__(".text\n"                                    \
            ".globl " #entry "\n"                        \
            ".type " #entry ", @function\n" #entry ":\n" \
            "    .cfi_startproc\n"                       \
            "    pushq %rax\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %rbx\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    .cfi_offset %rbx, -24\n"                \
            "    pushq %rcx\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %rdx\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %rsi\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %rdi\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %rbp\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    .cfi_offset %rbp, -64\n"                \
            "    pushq %r8\n"                            \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %r9\n"                            \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %r10\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    pushq %r11\n"                           \
            "    .cfi_adjust_cfa_offset 8\n"             \
            "    movq %rsp, %rbx\n"                      \
            "    .cfi_def_cfa %rbx, 96\n"                \
            "    movq %rsp, %rdi\n"                      \
            "    leaq " #report "(%rip), %rsi\n"         \
            "    andq $-16, %rsp\n"                      \
            "    call cpu_crash_frame_report\n"          \
            "    ud2\n"                                  \
            "    .cfi_endproc\n"                         \
            ".size " #entry ", .-" #entry "\n")

/* Exit status of a halt after the crash report (the core stopped with interrupts off). */
enum {
    CpuHaltStatusCrash = 10,
};

/* Ends the firmware run: the process exits with the status after flushing the console. */
RTOS_NORETURN void cpu_halt(int exit_status);

#ifdef __cplusplus
}
#endif
