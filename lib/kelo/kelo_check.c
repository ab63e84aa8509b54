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

__attribute__((noreturn, used)) void kelo_crash_report(const char* message, const uintptr_t* registers);

/* The routine saves the failing code's registers before it touches any (cpu.h). */
CPU_CRASH_ENTRY(__kelo_crash_implementation, kelo_crash_report);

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
void kelo_crash_report(const char* message, const uintptr_t* registers) {
    static bool crashing;

    cpu_irq_disable();

    /* A crash inside the report itself: the first report stands, halt at once. */
    if(crashing) {
        kelo_crash_halt();
    }
    crashing = true;

    _Static_assert(CPU_CRASH_REGISTER_COUNT == KELO_CHECK_REGISTER_COUNT, "the core saves r0..r11 and lr");
    memcpy(__kelo_check_registers, registers, sizeof(__kelo_check_registers));
    __kelo_check_message = message;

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
