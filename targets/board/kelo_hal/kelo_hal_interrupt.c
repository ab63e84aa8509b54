/*
 * Connects the chip's interrupt lines to routines registered at run time and handles the core
 * exceptions itself. Registration stores a routine and its context in a table slot and sets up the
 * matching NVIC line; when the line fires, its handler looks up the slot by id and calls the
 * routine. The table is shared between registering code and handlers, so a slot is filled before
 * its line is enabled and emptied only after the line is disabled. Fault handlers decode the
 * status registers, write straight to the console and end in kelo_crash.
 */
#include "kelo_hal_interrupt.h"
#include "kelo_hal_interrupt_private.h"

#include <chip.h>
#include <stdbool.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_console.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_os.h"
#include "kelo_kernel.h"
#include "kelo_log.h"

// Has to remain a string literal, since the raw error line joins it to its neighbours at compile
// time.
#define TAG "KeloHalInterrupt"

// The priority bits sit at the top of each 8-bit priority field, so a priority is shifted left by
// 4 before it is stored.
#define KELO_HAL_INTERRUPT_PRIORITY_BITS 4U
// The largest value that fits in four bits; on this core a larger number means less urgent.
#define KELO_HAL_INTERRUPT_LOWEST_URGENCY 15U
// Memory faults below 1 MiB are reported as NULL dereferences, which also covers a member reached
// at some offset from a NULL pointer.
#define KELO_HAL_INTERRUPT_NULL_REGION_END 0x100000UL

// One slot per id. A NULL isr marks a free slot, and static storage makes all slots free at start.
static KeloHalInterruptISRPair kelo_hal_interrupt_isr[KeloHalInterruptIdMax];

// clang-format off
static const int16_t kelo_hal_interrupt_irqn[KeloHalInterruptIdMax] = {
    ChipIrqSDMMC1,
    ChipIrqGPDMA1Channel0 + 0, ChipIrqGPDMA1Channel0 + 1, ChipIrqGPDMA1Channel0 + 2, ChipIrqGPDMA1Channel0 + 3,
    ChipIrqGPDMA1Channel0 + 4, ChipIrqGPDMA1Channel0 + 5, ChipIrqGPDMA1Channel0 + 6, ChipIrqGPDMA1Channel0 + 7,
    ChipIrqGPDMA1Channel8 + 0, ChipIrqGPDMA1Channel8 + 1, ChipIrqGPDMA1Channel8 + 2, ChipIrqGPDMA1Channel8 + 3,
    ChipIrqGPDMA1Channel8 + 4, ChipIrqGPDMA1Channel8 + 5, ChipIrqGPDMA1Channel8 + 6, ChipIrqGPDMA1Channel8 + 7,
    ChipIrqLPDMA1Channel0 + 0, ChipIrqLPDMA1Channel0 + 1, ChipIrqLPDMA1Channel0 + 2, ChipIrqLPDMA1Channel0 + 3,
    ChipIrqDMA2D,
    0, /* no GPU2D on this chip */
    0,
    ChipIrqUSART1, ChipIrqUSART2, ChipIrqUSART3, ChipIrqUSART6, ChipIrqUART4, ChipIrqUART5,
    ChipIrqRCC, ChipIrqLPUART1, ChipIrqLPTIM1, ChipIrqLPTIM2, ChipIrqLPTIM3, ChipIrqLPTIM4,
    ChipIrqUCPD1, ChipIrqOTGHS,
};
// clang-format on

/* ---- line control ---- */

static uint32_t kelo_hal_interrupt_encode(uint32_t preempt) {
    /* Sub-priority 0 under the current grouping. */
    uint32_t grouping = chip_field_get(chip_reg_read(&CHIP_SCB->AIRCR), CHIP_SCB_AIRCR_PRIGROUP);
    // The grouping decides how the four bits split between preemption and sub-priority. With
    // grouping 3 all four are preemption bits and the value passes unchanged. With grouping 4
    // there are 3 preemption bits and 1 sub-priority bit, so a preempt of 5 becomes 5 << 1 = 10.
    uint32_t preempt_bits =
        (7U - grouping) > KELO_HAL_INTERRUPT_PRIORITY_BITS ? KELO_HAL_INTERRUPT_PRIORITY_BITS : 7U - grouping;
    // The first branch catches the groupings where the subtraction would end below zero and wrap,
    // since the arithmetic is unsigned.
    uint32_t sub_bits =
        (grouping + KELO_HAL_INTERRUPT_PRIORITY_BITS) < 7U ? 0U : grouping - 7U + KELO_HAL_INTERRUPT_PRIORITY_BITS;
    // A preempt value too large for the available bits is cut by the mask, not clamped: with 3
    // bits, 9 becomes 1, which is more urgent than asked for.
    return (preempt & ((1UL << preempt_bits) - 1U)) << sub_bits;
}

static void kelo_hal_nvic_set_priority(uint32_t line, uint32_t priority) {
    volatile uint32_t* reg = &CHIP_NVIC->IPR[line / 4];
    uint32_t shift = 8U * (line % 4);
    chip_reg_modify(reg, 0xFFUL << shift, ((priority << (8U - KELO_HAL_INTERRUPT_PRIORITY_BITS)) & 0xFFU) << shift);
}

static void kelo_hal_nvic_enable_line(uint32_t line) {
    chip_reg_write(&CHIP_NVIC->ISER[line / 32], 1UL << (line % 32));
}

static void kelo_hal_nvic_disable_line(uint32_t line) {
    chip_reg_write(&CHIP_NVIC->ICER[line / 32], 1UL << (line % 32));
    // The barriers make the disable take effect before the next instruction. The removal path
    // depends on this, because it empties the slot right after this function.
    chip_dsb();
    chip_isb();
}

static void kelo_hal_nvic_clear_pending(uint32_t line) {
    // Drops a request that is already latched. A peripheral that still asserts its request will
    // make the line pending again.
    chip_reg_write(&CHIP_NVIC->ICPR[line / 32], 1UL << (line % 32));
}

// For lines with a handler of their own that does not use the routine table. The priority here is
// the NVIC number, where 0 is most urgent, unlike the scale of kelo_hal_interrupt_set_isr_ex. It
// is set before the line is enabled, so the first interrupt already runs at the right level.
void kelo_hal_nvic_enable(uint32_t line, uint32_t priority) {
    kelo_hal_nvic_set_priority(line, kelo_hal_interrupt_encode(priority));
    kelo_hal_nvic_enable_line(line);
}

/* ---- routine table ---- */

void kelo_hal_interrupt_init(void) {
    // TAMP_IRQHandler serves this line and deals with a failure of the LSE clock.
    kelo_hal_nvic_enable(ChipIrqTAMP, 0);

    /* PendSV: the system handler priority byte of exception 14. */
    chip_reg_modify(&CHIP_SCB->SHPR[2], 0xFFUL << 16, (KELO_HAL_INTERRUPT_LOWEST_URGENCY << 4) << 16);

    kelo_hal_nvic_enable(ChipIrqFPU, KELO_HAL_INTERRUPT_LOWEST_URGENCY);
    chip_reg_clear_bits(&CHIP_SYSCFG->FPUIMR, CHIP_SYSCFG_FPUIMR_ALL);

    // Without these bits the three faults escalate to HardFault, whose handler gives no cause, and
    // the decoding in the handlers below would not run.
    chip_reg_set_bits(&CHIP_SCB->SHCSR,
                      CHIP_SCB_SHCSR_USGFAULTENA | CHIP_SCB_SHCSR_BUSFAULTENA | CHIP_SCB_SHCSR_MEMFAULTENA);

    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

// Installs a routine, or removes the current one when isr is NULL. The priority is checked in both
// cases, so a removal must pass a valid one too. The KamiSama priority is accepted by a separate
// test next to the normal range.
void kelo_hal_interrupt_set_isr_ex(KeloHalInterruptId index, KeloHalInterruptPriority priority, KeloHalInterruptISR isr,
                                   void* context) {
    kelo_check(index < KeloHalInterruptIdMax);
    kelo_check((priority >= KeloHalInterruptPriorityLowest && priority <= KeloHalInterruptPriorityHighest) ||
               priority == KeloHalInterruptPriorityKamiSama);
    // The line table is read by position, so its entries must follow the order of the
    // KeloHalInterruptId values.
    uint32_t line = (uint32_t)kelo_hal_interrupt_irqn[index];

    if(isr) {
        // A taken slot is not overwritten. To change a routine, remove the old one first, then
        // install the new one.
        kelo_check(kelo_hal_interrupt_isr[index].isr == NULL);
        kelo_hal_interrupt_isr[index].isr = isr;
        kelo_hal_interrupt_isr[index].context = context;
        // Makes the stored routine and context visible before the line is enabled, since the
        // handler may run immediately after that.
        chip_dmb();
        // Discards a request left from before the registration, so the new routine is not started
        // by an old event.
        kelo_hal_nvic_clear_pending(line);
        // Turns the scale round: a higher KeloHalInterruptPriority means more urgent, while a
        // lower NVIC number does. A value of 0 would give 10 and a value of 1 would give 9.
        kelo_hal_nvic_set_priority(line, kelo_hal_interrupt_encode((uint32_t)(10 - (int)priority)));
        kelo_hal_nvic_enable_line(line);
    } else {
        // The reverse of installing. If the slot were emptied while the line was still enabled, an
        // interrupt in between would find no routine and fail the check in
        // kelo_hal_interrupt_call_isr.
        kelo_hal_nvic_disable_line(line);
        kelo_hal_nvic_clear_pending(line);
        kelo_hal_interrupt_isr[index].isr = NULL;
        kelo_hal_interrupt_isr[index].context = NULL;
        chip_dmb();
    }
}

// The priority is chosen once, at registration. A routine installed before the kernel runs keeps
// the KamiSama level after the kernel has started.
void kelo_hal_interrupt_set_isr(KeloHalInterruptId index, KeloHalInterruptISR isr, void* context) {
    KeloHalInterruptPriority priority =
        kelo_kernel_is_running() ? KeloHalInterruptPriorityNormal : KeloHalInterruptPriorityKamiSama;
    kelo_hal_interrupt_set_isr_ex(index, priority, isr, context);
}

static void kelo_hal_interrupt_call_isr(KeloHalInterruptId index) {
    // Works on a copy, so a routine that removes itself while running does not disturb this call.
    KeloHalInterruptISRPair pair = kelo_hal_interrupt_isr[index];
    /* An enabled line without a routine is a broken contract. */
    kelo_check(pair.isr);
    // Nothing here acknowledges the peripheral. The routine has to clear the request at its
    // source, or the line fires again as soon as it returns.
    pair.isr(pair.context);
}

const char* kelo_hal_interrupt_get_name(uint8_t exception_number) {
    switch(exception_number) {
    case 2:
        return "NMI";
    case 3:
        return "HardFault";
    case 4:
        return "MemMgmt";
    case 5:
        return "BusFault";
    case 6:
        return "UsageFault";
    case 11:
        return "SVC";
    case 12:
        return "DebugMon";
    case 14:
        return "PendSV";
    case 15:
        return "SysTick";
    default:
        return exception_number >= 16 ? chip_irq_name(exception_number - 16U) : NULL;
    }
}

uint32_t kelo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

/* ---- raw console output for exception context, where the log drops what it gets ---- */

static void kelo_hal_interrupt_puts(const char* text) {
    kelo_hal_console_write_raw(text, strlen(text));
}

// Fills the buffer from the end, lowest digit first, and sends only the part used. 0x2a0 puts '0',
// 'a' and '2' at indexes 8, 7 and 6 and prints "2a0" without leading zeros. The loop body runs
// before the test, so 0 prints as "0".
static void kelo_hal_interrupt_puthex32(uint32_t value) {
    char buffer[9];
    size_t at = sizeof(buffer);
    do {
        buffer[--at] = "0123456789abcdef"[value & 0xFU];
        value >>= 4;
    } while(value);
    kelo_hal_console_write_raw(&buffer[at], sizeof(buffer) - at);
}

static void kelo_hal_interrupt_putu32(uint32_t value) {
    // Ten characters hold the largest value, 4294967295, exactly. No terminator is needed because
    // the length is passed along.
    char buffer[10];
    size_t at = sizeof(buffer);
    do {
        buffer[--at] = (char)('0' + value % 10U);
        value /= 10U;
    } while(value);
    kelo_hal_console_write_raw(&buffer[at], sizeof(buffer) - at);
}

/* An Error log line, in the log's own layout, straight to the console. */
static void kelo_hal_interrupt_log_error(const char* message) {
    kelo_hal_interrupt_putu32(kelo_get_tick());
    kelo_hal_interrupt_puts(" \x1b[0;31m[E][" TAG "] \x1b[0m");
    kelo_hal_interrupt_puts(message);
    kelo_hal_interrupt_puts("\r\n");
}

/* ---- core exceptions ---- */

void NMI_Handler(void) {
    // Acts only on the clock security flag of the HSE oscillator; an NMI from another source
    // returns without any action.
    if(chip_reg_read(&CHIP_RCC->CIFR) & CHIP_RCC_CIFR_HSECSSF) {
        // The flag has to be cleared by software, otherwise the NMI would stay asserted.
        chip_reg_write(&CHIP_RCC->CICR, CHIP_RCC_CICR_HSECSSC);
        kelo_hal_interrupt_log_error("HSE CSS fired: resetting system");
        kelo_hal_cortex_system_reset();
    }
}

void TAMP_IRQHandler(void) {
    if(!(chip_reg_read(&CHIP_RCC->BDCR) & CHIP_RCC_BDCR_LSECSSD)) return;
    // Detection is switched off first, then the ready flag decides. If the LSE has stopped, the
    // system is reset; if it still runs, the event is logged and detection is switched on again at
    // the end, so a later failure is caught as well.
    chip_reg_clear_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSECSSON);
    if(!(chip_reg_read(&CHIP_RCC->BDCR) & CHIP_RCC_BDCR_LSERDY)) {
        kelo_hal_interrupt_log_error("LSE CSS fired: resetting system");
        kelo_hal_cortex_system_reset();
    }
    kelo_hal_interrupt_log_error("LSE CSS fired: but LSE is alive");
    chip_reg_set_bits(&CHIP_RCC->BDCR, CHIP_RCC_BDCR_LSECSSON);
}

// Reached by faults that have no handler of their own or that occur where their handler cannot
// run. It prints no status, so the crash message is all it reports.
void HardFault_Handler(void) {
    kelo_crash("HardFault");
}

void FPU_IRQHandler(void) {
    kelo_crash("FpuFault");
}

void DebugMon_Handler(void) {}

void KeloSysTick_Handler(void) {
    kelo_hal_os_tick();
}

// Pairs a status bit with the complete line to print for it, including the line ending.
typedef struct {
    uint32_t bit;
    const char* text;
} KeloHalInterruptFaultBit;

// Several bits can be set at once, and each match is printed, in table order. A set bit that is
// not in the table prints nothing.
static void kelo_hal_interrupt_print_bits(uint32_t status, const KeloHalInterruptFaultBit* bits, size_t count) {
    for(size_t i = 0; i < count; i++) {
        if(status & bits[i].bit) kelo_hal_interrupt_puts(bits[i].text);
    }
}

// Shared by the memory and bus fault tables, which have different status bits for the same three
// stages.
static const char kelo_hal_interrupt_text_lazy[] = " - lazy stacking for exception entry\r\n";
static const char kelo_hal_interrupt_text_stacking[] = " - stacking for exception entry\r\n";
static const char kelo_hal_interrupt_text_unstacking[] = " - unstacking for exception return\r\n";

void MemManage_Handler(void) {
    static const KeloHalInterruptFaultBit bits[] = {
        {CHIP_SCB_CFSR_MLSPERR, kelo_hal_interrupt_text_lazy},
        {CHIP_SCB_CFSR_MSTKERR, kelo_hal_interrupt_text_stacking},
        {CHIP_SCB_CFSR_MUNSTKERR, kelo_hal_interrupt_text_unstacking},
        {CHIP_SCB_CFSR_DACCVIOL, " - data access violation\r\n"},
        {CHIP_SCB_CFSR_IACCVIOL, " - instruction access violation\r\n"},
    };
    // CFSR holds the memory, bus and usage fault bits together, so each of the three handlers
    // reads the same register and picks its own bits through its table.
    uint32_t status = chip_reg_read(&CHIP_SCB->CFSR);
    kelo_hal_interrupt_puts("\r\n\x1b[0;31mMem fault:\r\n");
    kelo_hal_interrupt_print_bits(status, bits, sizeof(bits) / sizeof(bits[0]));
    // The address register is meaningful only while this bit is set; a fault during stacking, for
    // example, may leave no address.
    if(status & CHIP_SCB_CFSR_MMARVALID) {
        uint32_t address = chip_reg_read(&CHIP_SCB->MMFAR);
        kelo_hal_interrupt_puts(" -- at 0x");
        kelo_hal_interrupt_puthex32(address);
        kelo_hal_interrupt_puts("\r\n");
        // A fault at 0x1c is reported as a NULL dereference, one at 0x20000000 as an MPU fault.
        if(address < KELO_HAL_INTERRUPT_NULL_REGION_END) {
            kelo_hal_interrupt_puts(" -- NULL pointer dereference");
        } else {
            kelo_hal_interrupt_puts(" -- MPU fault, possibly stack overflow");
        }
    }
    // Restores the console colour and ends the line, as the two texts above have no line ending of
    // their own.
    kelo_hal_interrupt_puts("\x1b[0m\r\n");
    kelo_crash("MemManage");
}

void BusFault_Handler(void) {
    static const KeloHalInterruptFaultBit bits[] = {
        {CHIP_SCB_CFSR_LSPERR, kelo_hal_interrupt_text_lazy},
        {CHIP_SCB_CFSR_STKERR, kelo_hal_interrupt_text_stacking},
        {CHIP_SCB_CFSR_UNSTKERR, kelo_hal_interrupt_text_unstacking},
        {CHIP_SCB_CFSR_IMPRECISERR, " - imprecise data access\r\n"},
        {CHIP_SCB_CFSR_PRECISERR, " - precise data access\r\n"},
        {CHIP_SCB_CFSR_IBUSERR, " - instruction\r\n"},
    };
    uint32_t status = chip_reg_read(&CHIP_SCB->CFSR);
    kelo_hal_interrupt_puts("\r\n\x1b[0;31mBus fault:\r\n");
    kelo_hal_interrupt_print_bits(status, bits, sizeof(bits) / sizeof(bits[0]));
    // An imprecise error is reported after the access that caused it, so it comes without a valid
    // address and this part is skipped.
    if(status & CHIP_SCB_CFSR_BFARVALID) {
        uint32_t address = chip_reg_read(&CHIP_SCB->BFAR);
        kelo_hal_interrupt_puts(" -- at 0x");
        kelo_hal_interrupt_puthex32(address);
        kelo_hal_interrupt_puts("\r\n");
        // Only address 0 itself gets this hint here, while the memory fault handler applies it to
        // a whole region.
        if(address == 0) kelo_hal_interrupt_puts(" -- NULL pointer dereference");
    }
    kelo_hal_interrupt_puts("\x1b[0m\r\n");
    kelo_crash("BusFault");
}

// Follows the other two fault handlers but prints no address, since the core records none for
// usage faults.
void UsageFault_Handler(void) {
    static const KeloHalInterruptFaultBit bits[] = {
        {CHIP_SCB_CFSR_DIVBYZERO, " - division by zero\r\n"},
        {CHIP_SCB_CFSR_UNALIGNED, " - unaligned access\r\n"},
        {CHIP_SCB_CFSR_STKOF, " - stack overflow\r\n"},
        {CHIP_SCB_CFSR_NOCP, " - no coprocessor\r\n"},
        {CHIP_SCB_CFSR_INVPC, " - invalid PC\r\n"},
        {CHIP_SCB_CFSR_INVSTATE, " - invalid state\r\n"},
        {CHIP_SCB_CFSR_UNDEFINSTR, " - undefined instruction\r\n"},
    };
    uint32_t status = chip_reg_read(&CHIP_SCB->CFSR);
    kelo_hal_interrupt_puts("\r\n\x1b[0;31mUsage fault\r\n");
    kelo_hal_interrupt_print_bits(status, bits, sizeof(bits) / sizeof(bits[0]));
    kelo_hal_interrupt_puts("\x1b[0m");
    kelo_crash("UsageFault");
}

/* ---- dispatching handlers, one per table id ---- */

#define KELO_HAL_INTERRUPT_HANDLER(name, id) \
    void name(void) {                        \
        kelo_hal_interrupt_call_isr(id);     \
    }

// Each entry ties a vector's handler to a table id. The id must be the one whose position in the
// line table holds the same interrupt, or the handler would look in a slot that belongs to another
// line. The two ids with entry 0 have no handler here, and TAMP and FPU have their own above.
KELO_HAL_INTERRUPT_HANDLER(SDMMC1_IRQHandler, KeloHalInterruptIdSdMmc1)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel0_IRQHandler, KeloHalInterruptIdGPDMA1Channel0)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel1_IRQHandler, KeloHalInterruptIdGPDMA1Channel1)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel2_IRQHandler, KeloHalInterruptIdGPDMA1Channel2)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel3_IRQHandler, KeloHalInterruptIdGPDMA1Channel3)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel4_IRQHandler, KeloHalInterruptIdGPDMA1Channel4)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel5_IRQHandler, KeloHalInterruptIdGPDMA1Channel5)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel6_IRQHandler, KeloHalInterruptIdGPDMA1Channel6)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel7_IRQHandler, KeloHalInterruptIdGPDMA1Channel7)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel8_IRQHandler, KeloHalInterruptIdGPDMA1Channel8)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel9_IRQHandler, KeloHalInterruptIdGPDMA1Channel9)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel10_IRQHandler, KeloHalInterruptIdGPDMA1Channel10)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel11_IRQHandler, KeloHalInterruptIdGPDMA1Channel11)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel12_IRQHandler, KeloHalInterruptIdGPDMA1Channel12)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel13_IRQHandler, KeloHalInterruptIdGPDMA1Channel13)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel14_IRQHandler, KeloHalInterruptIdGPDMA1Channel14)
KELO_HAL_INTERRUPT_HANDLER(GPDMA1_Channel15_IRQHandler, KeloHalInterruptIdGPDMA1Channel15)
KELO_HAL_INTERRUPT_HANDLER(LPDMA1_Channel0_IRQHandler, KeloHalInterruptIdLPDMA1Channel0)
KELO_HAL_INTERRUPT_HANDLER(LPDMA1_Channel1_IRQHandler, KeloHalInterruptIdLPDMA1Channel1)
KELO_HAL_INTERRUPT_HANDLER(LPDMA1_Channel2_IRQHandler, KeloHalInterruptIdLPDMA1Channel2)
KELO_HAL_INTERRUPT_HANDLER(LPDMA1_Channel3_IRQHandler, KeloHalInterruptIdLPDMA1Channel3)
KELO_HAL_INTERRUPT_HANDLER(DMA2D_IRQHandler, KeloHalInterruptIdDMA2D)
KELO_HAL_INTERRUPT_HANDLER(USART1_IRQHandler, KeloHalInterruptIdUsart1)
KELO_HAL_INTERRUPT_HANDLER(USART2_IRQHandler, KeloHalInterruptIdUsart2)
KELO_HAL_INTERRUPT_HANDLER(USART3_IRQHandler, KeloHalInterruptIdUsart3)
KELO_HAL_INTERRUPT_HANDLER(USART6_IRQHandler, KeloHalInterruptIdUsart6)
KELO_HAL_INTERRUPT_HANDLER(UART4_IRQHandler, KeloHalInterruptIdUart4)
KELO_HAL_INTERRUPT_HANDLER(UART5_IRQHandler, KeloHalInterruptIdUart5)
KELO_HAL_INTERRUPT_HANDLER(RCC_IRQHandler, KeloHalInterruptIdRcc)
KELO_HAL_INTERRUPT_HANDLER(LPUART1_IRQHandler, KeloHalInterruptIdLPUART1)
KELO_HAL_INTERRUPT_HANDLER(LPTIM1_IRQHandler, KeloHalInterruptIdLPTIM1)
KELO_HAL_INTERRUPT_HANDLER(LPTIM2_IRQHandler, KeloHalInterruptIdLPTIM2)
KELO_HAL_INTERRUPT_HANDLER(LPTIM3_IRQHandler, KeloHalInterruptIdLPTIM3)
KELO_HAL_INTERRUPT_HANDLER(LPTIM4_IRQHandler, KeloHalInterruptIdLPTIM4)
KELO_HAL_INTERRUPT_HANDLER(UCPD1_IRQHandler, KeloHalInterruptIdUCPD1)
KELO_HAL_INTERRUPT_HANDLER(OTG_HS_IRQHandler, KeloHalInterruptIdUSBHS)
