/*
 * Checks, assertions and the crash routine.
 *
 * A broken contract is not an error return: it ends here. The crash routine prints one report on the
 * console (thread or interrupt, message, registers, stack watermark, heap figures), calls
 * kelo_crash_handler and halts with interrupts off. It never returns.
 *
 * Message codes: the routine takes a text pointer or one of three small codes, 0 ("Fatal Error"),
 * 1 ("kelo_assert failed") and 2 ("kelo_check failed").
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_CRASH_CODE_NONE ((const char*)0)
#define KELO_CRASH_CODE_ASSERT ((const char*)1)
#define KELO_CRASH_CODE_CHECK ((const char*)2)

#define KELO_CHECK_REGISTER_COUNT 13U /* r0..r11, then lr */

/* The message of the last crash, codes already replaced by their texts. */
extern const char* __kelo_check_message;
/* General registers 0..11 of the failing code, then its link register (return address), each cell as
 * wide as a register of the core the firmware runs on. */
extern uintptr_t __kelo_check_registers[KELO_CHECK_REGISTER_COUNT];

/* The crash routine. The message is a text or a code. The routine is the core's crash entry (cpu.h):
 * it saves the caller's general registers before any instruction of its own changes them, so the
 * macros below are a bare call and the report shows r0..r11 and lr of the failing code. */
__attribute__((noreturn)) void __kelo_crash_implementation(const char* message);

/* Called during the report. The default prints "No additional crash handler defined."; a board or a
 * product may define its own. Runs with interrupts off: write only through raw console output. */
void kelo_crash_handler(void);

/* Crash with a text; NULL crashes with "Fatal Error". */
#define kelo_crash(message) __kelo_crash_implementation(message)

/* Always compiled in. */
#define kelo_check(condition)                                   \
    do {                                                        \
        if(__builtin_expect(!(condition), 0)) {                 \
            __kelo_crash_implementation(KELO_CRASH_CODE_CHECK); \
        }                                                       \
    } while(0)

/* Compiled in as well in this system. */
#define kelo_assert(condition)                                   \
    do {                                                         \
        if(__builtin_expect(!(condition), 0)) {                  \
            __kelo_crash_implementation(KELO_CRASH_CODE_ASSERT); \
        }                                                        \
    } while(0)

#ifdef __cplusplus
}
#endif
