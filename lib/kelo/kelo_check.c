/* The crash routine and its report. */
#include "kelo_check.h"

#include <cpu.h>
#include <kelo_hal_console.h>
#include <kelo_hal_cortex.h>
#include <kelo_hal_interrupt.h>
#include <rtos.h>
#include <stdbool.h>
#include <string.h>

#include "memmgr.h"
#include "memmgr_private.h"

const char* __kelo_check_message;
uintptr_t __kelo_check_registers[KELO_CHECK_REGISTER_COUNT];

/* What the entry sequence leaves on the stack, lowest address first: the caller's registers and the
 * return address into the failing code. */
typedef struct {
    uintptr_t r11;
    uintptr_t r10;
    uintptr_t r9;
    uintptr_t r8;
    uintptr_t rbp;
    uintptr_t rdi;
    uintptr_t rsi;
    uintptr_t rdx;
    uintptr_t rcx;
    uintptr_t rbx;
    uintptr_t rax;
    uintptr_t return_address;
} KeloCrashFrame;

__attribute__((noreturn, used)) void kelo_crash_report(const KeloCrashFrame* frame);

#if !defined(__x86_64__)
#error "the crash entry saves the registers of the x86-64 host core"
#endif

/* Saves the general registers before anything else touches them, then continues in C with a pointer
 * to the saved frame (the message is the first argument, in rdi). The CFI notes let a debugger walk
 * back into the failing code. */
__asm__(".text\n"
        ".globl __kelo_crash_implementation\n"
        ".type __kelo_crash_implementation, @function\n"
        "__kelo_crash_implementation:\n"
        "    .cfi_startproc\n"
        "    pushq %rax\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %rbx\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_offset %rbx, -24\n"
        "    pushq %rcx\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %rdx\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %rsi\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %rdi\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %rbp\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_offset %rbp, -64\n"
        "    pushq %r8\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %r9\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %r10\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    pushq %r11\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    movq %rsp, %rbx\n"
        "    .cfi_def_cfa %rbx, 96\n"
        "    movq %rsp, %rdi\n"
        "    andq $-16, %rsp\n"
        "    call kelo_crash_report\n"
        "    ud2\n"
        "    .cfi_endproc\n"
        ".size __kelo_crash_implementation, .-__kelo_crash_implementation\n");

static void kelo_crash_puts(const char* text) {
    kelo_hal_console_write_raw(text, strlen(text));
}

static void kelo_crash_putu32(uint32_t value) {
    char buffer[11];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = (char)('0' + value % 10U);
        value /= 10U;
    } while(value != 0U);
    kelo_crash_puts(&buffer[position]);
}

static void kelo_crash_puthex(uintptr_t value) {
    char buffer[2 * sizeof(uintptr_t) + 1];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4;
    } while(value != 0U);
    kelo_crash_puts(&buffer[position]);
}

__attribute__((weak)) void kelo_crash_handler(void) {
    kelo_crash_puts("No additional crash handler defined.\r\n");
}

__attribute__((noreturn)) static void kelo_crash_halt(void) {
    for(;;) {
        cpu_halt(CpuHaltStatusCrash);
    }
}

/* The report goes straight to the console, not through the log: a thread holding the log mutex would
 * otherwise swallow the only record of the halt. */
void kelo_crash_report(const KeloCrashFrame* frame) {
    static bool crashing;

    cpu_irq_disable();

    /* A crash inside the report itself: the first report stands, halt at once. */
    if(crashing) {
        kelo_crash_halt();
    }
    crashing = true;

    const uintptr_t registers[KELO_CHECK_REGISTER_COUNT] = {
        frame->rax, frame->rbx, frame->rcx, frame->rdx, frame->rsi, frame->rdi, frame->rbp,
        (uintptr_t)(&frame->return_address + 1), /* as before the call pushed its return address */
        frame->r8, frame->r9, frame->r10, frame->r11, frame->return_address,
    };
    memcpy(__kelo_check_registers, registers, sizeof(registers));
    __kelo_check_message = (const char*)frame->rdi;

    const uint32_t exception_number = cpu_ipsr();
    const bool in_interrupt = exception_number != 0U;

    if(__kelo_check_message == KELO_CRASH_CODE_NONE) {
        __kelo_check_message = "Fatal Error";
    } else if(__kelo_check_message == KELO_CRASH_CODE_ASSERT) {
        __kelo_check_message = "kelo_assert failed";
    } else if(__kelo_check_message == KELO_CRASH_CODE_CHECK) {
        __kelo_check_message = "kelo_check failed";
    }

    kelo_crash_puts("\r\n\x1b[0;31m[CRASH]");

    RtosTask* task = rtos_task_current();
    if(in_interrupt) {
        kelo_crash_puts("[ISR ");
        const char* name = kelo_hal_interrupt_get_name((uint8_t)exception_number);
        if(name) {
            kelo_crash_puts(name);
        } else {
            kelo_crash_putu32(exception_number);
        }
        kelo_crash_puts("] ");
    } else if(task) {
        kelo_crash_puts("[");
        kelo_crash_puts(rtos_task_name(task));
        kelo_crash_puts("] ");
    } else {
        kelo_crash_puts("[main] ");
    }

    kelo_crash_puts(__kelo_check_message);

    for(uint32_t index = 0; index < 12U; index++) {
        kelo_crash_puts("\r\n\tr");
        kelo_crash_putu32(index);
        kelo_crash_puts(" : ");
        kelo_crash_puthex(__kelo_check_registers[index]);
    }
    kelo_crash_puts("\r\n\tlr : ");
    kelo_crash_puthex(__kelo_check_registers[12]);

    if(!in_interrupt && task) {
        kelo_crash_puts("\r\n\tstack watermark: ");
        kelo_crash_putu32(rtos_task_stack_high_water(task) * 4U);
    }

    kelo_crash_puts("\r\n\t     heap total: ");
    kelo_crash_putu32((uint32_t)memmgr_heap_region_size());
    kelo_crash_puts("\r\n\t      heap free: ");
    kelo_crash_putu32((uint32_t)xPortGetFreeHeapSize());
    kelo_crash_puts("\r\n\t heap watermark: ");
    kelo_crash_putu32((uint32_t)xPortGetMinimumEverFreeHeapSize());
    kelo_crash_puts("\r\n\n");

    kelo_crash_handler();

    /* The host core has no debug halting register to ask for an attached debugger; a host debugger
     * stops on the halt below anyway. */
    kelo_crash_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    kelo_crash_puts("\x1b[0m\r\n");

    kelo_hal_debug_enable();

    kelo_crash_halt();
}
