/*
 * GPIO ports A to J and the external-interrupt controller. See chip.h for the access contract.
 *
 * Model: a pin's input level is its output level in output mode; in alternate mode the level driven
 * from outside when the far end drives it (an input of the peripheral), else the output level; in the
 * other modes the level driven from outside (chip_host.h), else its pull (up: high). An open-drain
 * output that is let go (ODR high) reads the level driven from outside, else high (the line's
 * pull-up). A level change on a pin that is the
 * source of an EXTI line with a matching edge trigger sets the line's pending flag; a pending flag on
 * an unmasked line raises the line's interrupt.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t MODER;   /* 2 bits per pin: 0 input, 1 output, 2 alternate, 3 analog */
    volatile uint32_t OTYPER;  /* 1: open drain */
    volatile uint32_t OSPEEDR; /* 2 bits per pin */
    volatile uint32_t PUPDR;   /* 2 bits per pin: 0 none, 1 up, 2 down */
    volatile uint32_t IDR;
    volatile uint32_t ODR;
    volatile uint32_t BSRR; /* write: low half sets, high half resets */
    volatile uint32_t LCKR;
    volatile uint32_t AFR[2]; /* 4 bits per pin */
    volatile uint32_t BRR;
} ChipGpio;

#define CHIP_GPIO_MODE_INPUT 0u
#define CHIP_GPIO_MODE_OUTPUT 1u
#define CHIP_GPIO_MODE_ALTERNATE 2u
#define CHIP_GPIO_MODE_ANALOG 3u
#define CHIP_GPIO_PULL_NONE 0u
#define CHIP_GPIO_PULL_UP 1u
#define CHIP_GPIO_PULL_DOWN 2u

#define CHIP_GPIO_PORT_COUNT 10u

extern ChipGpio chip_gpio[CHIP_GPIO_PORT_COUNT];
#define CHIP_GPIOA (&chip_gpio[0])
#define CHIP_GPIOB (&chip_gpio[1])
#define CHIP_GPIOC (&chip_gpio[2])
#define CHIP_GPIOD (&chip_gpio[3])
#define CHIP_GPIOE (&chip_gpio[4])
#define CHIP_GPIOF (&chip_gpio[5])
#define CHIP_GPIOG (&chip_gpio[6])
#define CHIP_GPIOH (&chip_gpio[7])
#define CHIP_GPIOI (&chip_gpio[8])
#define CHIP_GPIOJ (&chip_gpio[9])

typedef struct {
    volatile uint32_t RTSR1; /* rising trigger */
    volatile uint32_t FTSR1; /* falling trigger */
    volatile uint32_t SWIER1;
    volatile uint32_t RPR1;      /* rising pending, write 1 to clear */
    volatile uint32_t FPR1;      /* falling pending, write 1 to clear */
    volatile uint32_t EXTICR[4]; /* 8 bits per line: the source port */
    volatile uint32_t IMR1;      /* interrupt unmask */
    volatile uint32_t EMR1;      /* event unmask */
} ChipExti;

#define CHIP_EXTI_LINES 16u

extern ChipExti chip_exti;
#define CHIP_EXTI (&chip_exti)

#ifdef __cplusplus
}
#endif
