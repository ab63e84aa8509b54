/*
 * Core blocks: interrupt controller, system control, SysTick, cycle counter, debug control, and the
 * chip's interrupt line numbers. See chip.h for the access contract.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt lines of the chip (exception number = line + 16). */
typedef enum {
    ChipIrqWWDG = 0,
    ChipIrqTAMP = 4,
    ChipIrqRCC = 9,
    ChipIrqEXTI0 = 11,          /* EXTI0..EXTI15: 11..26 */
    ChipIrqGPDMA1Channel0 = 29, /* channels 0..7: 29..36 */
    ChipIrqTIM5 = 48,
    ChipIrqUSART1 = 61,
    ChipIrqUSART2 = 62,
    ChipIrqUSART3 = 63,
    ChipIrqUART4 = 64,
    ChipIrqUART5 = 65,
    ChipIrqLPUART1 = 66,
    ChipIrqLPTIM1 = 67,
    ChipIrqLPTIM2 = 68,
    ChipIrqOTGHS = 73,
    ChipIrqSDMMC1 = 78,
    ChipIrqGPDMA1Channel8 = 80, /* channels 8..15: 80..87 */
    ChipIrqFPU = 95,
    ChipIrqLPTIM3 = 98,
    ChipIrqUCPD1 = 106,
    ChipIrqLPTIM4 = 110,
    ChipIrqLPDMA1Channel0 = 114, /* channels 0..3: 114..117 */
    ChipIrqDMA2D = 118,
    ChipIrqUSART6 = 126,
    ChipIrqCount = 132, /* lines the chip has */
} ChipIrq;

/* Name of a line as the chip's documentation names it; NULL beyond the last line. */
const char* chip_irq_name(uint32_t line);

/* ---- interrupt controller ---- */
typedef struct {
    volatile uint32_t ISER[5]; /* write 1: enable */
    volatile uint32_t ICER[5]; /* write 1: disable; reads the enabled lines */
    volatile uint32_t ISPR[5]; /* write 1: pend */
    volatile uint32_t ICPR[5]; /* write 1: clear pending; reads the pending lines */
    volatile uint32_t IPR[40]; /* one priority byte per line, upper four bits count */
} ChipNvic;

/* ---- system control ---- */
typedef struct {
    volatile uint32_t CPUID;
    volatile uint32_t ICSR;
    volatile uint32_t VTOR;
    volatile uint32_t AIRCR;
    volatile uint32_t SCR;
    volatile uint32_t CCR;
    volatile uint32_t SHPR[3]; /* system handler priorities, one byte each from MemManage (4) */
    volatile uint32_t SHCSR;
    volatile uint32_t CFSR; /* MemManage (bits 0-7), BusFault (8-15), UsageFault (16-31) status */
    volatile uint32_t HFSR;
    volatile uint32_t MMFAR;
    volatile uint32_t BFAR;
    volatile uint32_t CPACR;
} ChipScb;

#define CHIP_SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define CHIP_SCB_AIRCR_VECTKEY_MASK (0xFFFFu << 16)
#define CHIP_SCB_AIRCR_PRIGROUP (7u << 8)
#define CHIP_SCB_AIRCR_SYSRESETREQ (1u << 2)

#define CHIP_SCB_SHCSR_MEMFAULTENA (1u << 16)
#define CHIP_SCB_SHCSR_BUSFAULTENA (1u << 17)
#define CHIP_SCB_SHCSR_USGFAULTENA (1u << 18)

#define CHIP_SCB_CFSR_IACCVIOL (1u << 0)
#define CHIP_SCB_CFSR_DACCVIOL (1u << 1)
#define CHIP_SCB_CFSR_MUNSTKERR (1u << 3)
#define CHIP_SCB_CFSR_MSTKERR (1u << 4)
#define CHIP_SCB_CFSR_MLSPERR (1u << 5)
#define CHIP_SCB_CFSR_MMARVALID (1u << 7)
#define CHIP_SCB_CFSR_IBUSERR (1u << 8)
#define CHIP_SCB_CFSR_PRECISERR (1u << 9)
#define CHIP_SCB_CFSR_IMPRECISERR (1u << 10)
#define CHIP_SCB_CFSR_UNSTKERR (1u << 11)
#define CHIP_SCB_CFSR_STKERR (1u << 12)
#define CHIP_SCB_CFSR_LSPERR (1u << 13)
#define CHIP_SCB_CFSR_BFARVALID (1u << 15)
#define CHIP_SCB_CFSR_UNDEFINSTR (1u << 16)
#define CHIP_SCB_CFSR_INVSTATE (1u << 17)
#define CHIP_SCB_CFSR_INVPC (1u << 18)
#define CHIP_SCB_CFSR_NOCP (1u << 19)
#define CHIP_SCB_CFSR_STKOF (1u << 20)
#define CHIP_SCB_CFSR_UNALIGNED (1u << 24)
#define CHIP_SCB_CFSR_DIVBYZERO (1u << 25)

/* ---- SysTick ---- */
typedef struct {
    volatile uint32_t CTRL;
    volatile uint32_t LOAD;
    volatile uint32_t VAL;
    volatile uint32_t CALIB;
} ChipSysTick;

#define CHIP_SYSTICK_CTRL_ENABLE (1u << 0)
#define CHIP_SYSTICK_CTRL_TICKINT (1u << 1)
#define CHIP_SYSTICK_CTRL_CLKSOURCE (1u << 2)

/* ---- cycle counter ---- */
typedef struct {
    volatile uint32_t CTRL;
    volatile uint32_t CYCCNT;
} ChipDwt;

#define CHIP_DWT_CTRL_CYCCNTENA (1u << 0)

/* ---- debug control ---- */
typedef struct {
    volatile uint32_t DHCSR;
    volatile uint32_t DEMCR;
} ChipDcb;

#define CHIP_DCB_DHCSR_C_DEBUGEN (1u << 0)
#define CHIP_DCB_DEMCR_MON_EN (1u << 16)
#define CHIP_DCB_DEMCR_TRCENA (1u << 24)

/* ---- the chip's debug unit ---- */
typedef struct {
    volatile uint32_t IDCODE;
    volatile uint32_t CR;
} ChipDbgmcu;

#define CHIP_DBGMCU_CR_DBG_STOP (1u << 1)
#define CHIP_DBGMCU_CR_DBG_STANDBY (1u << 2)

/* ---- memory protection unit (registers only: the host does not fault on access) ---- */
typedef struct {
    volatile uint32_t TYPE;
    volatile uint32_t CTRL;
    volatile uint32_t RNR;
    volatile uint32_t RBAR;
    volatile uint32_t RLAR;
    volatile uint32_t MAIR0;
    volatile uint32_t MAIR1;
    volatile uint32_t RBAR_SLOTS[8]; /* what RBAR/RLAR hold per region, for inspection */
    volatile uint32_t RLAR_SLOTS[8];
} ChipMpu;

#define CHIP_MPU_CTRL_ENABLE (1u << 0)
#define CHIP_MPU_CTRL_PRIVDEFENA (1u << 2)
#define CHIP_MPU_RBAR_XN (1u << 0)
#define CHIP_MPU_RBAR_AP (3u << 1) /* 0 priv rw, 1 rw, 2 priv ro, 3 ro */
#define CHIP_MPU_RBAR_SH (3u << 3)
#define CHIP_MPU_RBAR_BASE 0xFFFFFFE0u
#define CHIP_MPU_RLAR_EN (1u << 0)
#define CHIP_MPU_RLAR_ATTRINDX (7u << 1)
#define CHIP_MPU_RLAR_LIMIT 0xFFFFFFE0u

extern ChipNvic chip_nvic;
extern ChipScb chip_scb;
extern ChipSysTick chip_systick;
extern ChipDwt chip_dwt;
extern ChipDcb chip_dcb;
extern ChipDbgmcu chip_dbgmcu;

extern ChipMpu chip_mpu;
#define CHIP_MPU (&chip_mpu)
#define CHIP_NVIC (&chip_nvic)
#define CHIP_SCB (&chip_scb)
#define CHIP_SYSTICK (&chip_systick)
#define CHIP_DWT (&chip_dwt)
#define CHIP_DCB (&chip_dcb)
#define CHIP_DBGMCU (&chip_dbgmcu)

#ifdef __cplusplus
}
#endif
