/*
 * Interrupt dispatch: drivers register a routine and a context per interrupt id; the fixed chip
 * handler of the id calls it. Registering also sets the line's priority and enables it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KeloHalInterruptISR)(void* context);

typedef struct {
    KeloHalInterruptISR isr;
    void* context;
} KeloHalInterruptISRPair;

typedef enum {
    KeloHalInterruptIdSdMmc1 = 0,
    KeloHalInterruptIdGPDMA1Channel0,
    KeloHalInterruptIdGPDMA1Channel1,
    KeloHalInterruptIdGPDMA1Channel2,
    KeloHalInterruptIdGPDMA1Channel3,
    KeloHalInterruptIdGPDMA1Channel4,
    KeloHalInterruptIdGPDMA1Channel5,
    KeloHalInterruptIdGPDMA1Channel6,
    KeloHalInterruptIdGPDMA1Channel7,
    KeloHalInterruptIdGPDMA1Channel8,
    KeloHalInterruptIdGPDMA1Channel9,
    KeloHalInterruptIdGPDMA1Channel10,
    KeloHalInterruptIdGPDMA1Channel11,
    KeloHalInterruptIdGPDMA1Channel12,
    KeloHalInterruptIdGPDMA1Channel13,
    KeloHalInterruptIdGPDMA1Channel14,
    KeloHalInterruptIdGPDMA1Channel15,
    KeloHalInterruptIdLPDMA1Channel0,
    KeloHalInterruptIdLPDMA1Channel1,
    KeloHalInterruptIdLPDMA1Channel2,
    KeloHalInterruptIdLPDMA1Channel3,
    KeloHalInterruptIdDMA2D,
    KeloHalInterruptIdGPU2D,
    KeloHalInterruptIdGPU2DError,
    KeloHalInterruptIdUsart1,
    KeloHalInterruptIdUsart2,
    KeloHalInterruptIdUsart3,
    KeloHalInterruptIdUsart6,
    KeloHalInterruptIdUart4,
    KeloHalInterruptIdUart5,
    KeloHalInterruptIdRcc,
    KeloHalInterruptIdLPUART1,
    KeloHalInterruptIdLPTIM1,
    KeloHalInterruptIdLPTIM2,
    KeloHalInterruptIdLPTIM3,
    KeloHalInterruptIdLPTIM4,
    KeloHalInterruptIdUCPD1,
    KeloHalInterruptIdUSBHS,
    KeloHalInterruptIdMax,
} KeloHalInterruptId;

/* Chip priority = 10 - value (0 most urgent). Lowest..Highest may call the kernel's interrupt-safe
 * operations; KamiSama preempts kernel critical sections and must not call the kernel. */
typedef enum {
    KeloHalInterruptPriorityLowest = -3,
    KeloHalInterruptPriorityLower = -2,
    KeloHalInterruptPriorityLow = -1,
    KeloHalInterruptPriorityNormal = 0,
    KeloHalInterruptPriorityHigh = 1,
    KeloHalInterruptPriorityHigher = 2,
    KeloHalInterruptPriorityHighest = 3,
    KeloHalInterruptPriorityKamiSama = 6,
} KeloHalInterruptPriority;

/* Late stage: core exceptions, TAMP and FPU lines, separate fault exceptions. */
void kelo_hal_interrupt_init(void);

/* Installs (isr not NULL) or removes (isr NULL) the routine of one id. Installing over an installed
 * routine fails the check. */
void kelo_hal_interrupt_set_isr_ex(KeloHalInterruptId index, KeloHalInterruptPriority priority, KeloHalInterruptISR isr,
                                   void* context);

/* Priority Normal once the kernel runs, KamiSama before. */
void kelo_hal_interrupt_set_isr(KeloHalInterruptId index, KeloHalInterruptISR isr, void* context);

/* The name of an exception number (IPSR value), or NULL when it has none. */
const char* kelo_hal_interrupt_get_name(uint8_t exception_number);

/* Time in interrupts is not measured: always 0. */
uint32_t kelo_hal_interrupt_get_time_in_isr_total(void);

#ifdef __cplusplus
}
#endif
