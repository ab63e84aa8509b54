/*
 * Timers TIM5 (general purpose, 32-bit) and TIM8 (advanced control). See chip.h for the access contract.
 *
 * Model, in the modes the front display's scan engine uses:
 * - TIM5 counts up from the moment CR1.CEN is set (bus clock on), at the timer clock (the system clock)
 *   over PSC + 1, with a period of ARR + 1 ticks. CNT is read from simulated time. Each update (end of a
 *   period) is the trigger output when CR2.MMS is 2, and a GPDMA trigger (input 46); it also feeds
 *   TIM8's internal trigger 8. SR.CC1IF is set at every channel-1 compare (CNT reaching CCR1); with
 *   DIER.CC1IE it raises the TIM5 line at that moment. SR is written 0 to clear (rc_w0).
 * - TIM8 in one-pulse trigger mode (SMCR.SMS 6 from internal trigger 8) gives each TIM5 update a burst of
 *   RCR + 1 periods on CH4N; the board's LED drivers read that burst count as their grey-scale clock.
 * Writes while the bus clock is off are ignored. Leaves out: down and centre-aligned counting, capture,
 * every other interrupt and DMA request, and the pin levels themselves (models ask for what the pins
 * would carry).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t SMCR;
    volatile uint32_t DIER;
    volatile uint32_t SR;
    volatile uint32_t EGR;
    volatile uint32_t CCMR1;
    volatile uint32_t CCMR2;
    volatile uint32_t CCER;
    volatile uint32_t CNT;
    volatile uint32_t PSC;
    volatile uint32_t ARR;
    volatile uint32_t RCR;
    volatile uint32_t CCR1;
    volatile uint32_t CCR2;
    volatile uint32_t CCR3;
    volatile uint32_t CCR4;
    volatile uint32_t BDTR;
} ChipTim;

#define CHIP_TIM_CR1_CEN (1u << 0)
#define CHIP_TIM_CR1_OPM (1u << 3)
#define CHIP_TIM_CR1_DIR (1u << 4)
#define CHIP_TIM_CR1_CMS (3u << 5)
#define CHIP_TIM_CR1_ARPE (1u << 7)
#define CHIP_TIM_CR1_CKD (3u << 8)
#define CHIP_TIM_CR2_MMS (7u << 4)  /* 2: update event as trigger output */
#define CHIP_TIM_SMCR_SMS (7u << 0) /* 6: trigger mode */
#define CHIP_TIM_SMCR_TS (7u << 4)  /* TS[2:0] */
#define CHIP_TIM_SMCR_ECE (1u << 14)
#define CHIP_TIM_SMCR_SMS3 (1u << 16)
#define CHIP_TIM_SMCR_TS_HIGH (3u << 20) /* TS[4:3] */
#define CHIP_TIM_DIER_UIE (1u << 0)
#define CHIP_TIM_DIER_CC1IE (1u << 1)
#define CHIP_TIM_SR_UIF (1u << 0)
#define CHIP_TIM_SR_CC1IF (1u << 1)
#define CHIP_TIM_EGR_UG (1u << 0)
#define CHIP_TIM_CCMR1_OC1M (7u << 4)
#define CHIP_TIM_CCMR1_OC1PE (1u << 3)
#define CHIP_TIM_CCMR1_OC2M (7u << 12)
#define CHIP_TIM_CCMR1_OC2PE (1u << 11)
#define CHIP_TIM_CCMR2_OC4M (7u << 12)
#define CHIP_TIM_CCMR2_OC4PE (1u << 11)
#define CHIP_TIM_OCM_TOGGLE 3u
#define CHIP_TIM_OCM_PWM1 6u
#define CHIP_TIM_CCER_CC1E (1u << 0)
#define CHIP_TIM_CCER_CC1P (1u << 1)
#define CHIP_TIM_CCER_CC2E (1u << 4)
#define CHIP_TIM_CCER_CC2P (1u << 5)
#define CHIP_TIM_CCER_CC4E (1u << 12)
#define CHIP_TIM_CCER_CC4P (1u << 13)
#define CHIP_TIM_CCER_CC4NE (1u << 14)
#define CHIP_TIM_CCER_CC4NP (1u << 15)
#define CHIP_TIM_BDTR_MOE (1u << 15)
#define CHIP_TIM_BDTR_OSSI (1u << 10)

/* The GPDMA trigger input of TIM5's update event. */
#define CHIP_DMA_TRIGGER_TIM5_TRGO 46u

extern ChipTim chip_tim5;
extern ChipTim chip_tim8;
#define CHIP_TIM5 (&chip_tim5)
#define CHIP_TIM8 (&chip_tim8)

#ifdef __cplusplus
}
#endif
