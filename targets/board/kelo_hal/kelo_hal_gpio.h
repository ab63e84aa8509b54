/*
 * GPIO pins and their external interrupts.
 *
 * A pin is a constant record {port, one-bit mask}, passed by address. Configuration runs in one
 * critical section. Each of the 16 EXTI lines (line = pin number; pins with the same number on
 * different ports share it) has at most one callback, run in interrupt context at chip priority 10.
 */
#pragma once

#include <chip.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    ChipGpio* port;
    uint16_t pin;
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

typedef enum {
    GpioAltFn0 = 0,
    GpioAltFn1,
    GpioAltFn2,
    GpioAltFn3,
    GpioAltFn4,
    GpioAltFn5,
    GpioAltFn6,
    GpioAltFn7,
    GpioAltFn8,
    GpioAltFn9,
    GpioAltFn10,
    GpioAltFn11,
    GpioAltFn12,
    GpioAltFn13,
    GpioAltFn14,
    GpioAltFn15,
    GpioAltFnUnused = 16,

    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn10OTG_HS = 10,
} GpioAltFn;

typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

/* "Invalid argument" for a port outside A..J or a mask that is not one bit. */
void kelo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
/* The alternate-function modes fail the check here. */
void kelo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* No pull, low speed. */
void kelo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

static inline void kelo_hal_gpio_write(const GpioPin* gpio, bool state) {
    chip_reg_write(&gpio->port->BSRR, state ? (uint32_t)gpio->pin : (uint32_t)gpio->pin << 16);
}

static inline bool kelo_hal_gpio_read(const GpioPin* gpio) {
    return (chip_reg_read(&gpio->port->IDR) & gpio->pin) != 0;
}

/* One callback per line, never removed; unmasks the line. */
void kelo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
void kelo_hal_gpio_enable_int_callback(const GpioPin* gpio);
/* Masks the line and clears its pending edges. */
void kelo_hal_gpio_disable_int_callback(const GpioPin* gpio);

/* Index of the lowest set bit of the mask; 16 for an empty mask. */
uint8_t kelo_hal_gpio_get_pin_num(const GpioPin* gpio);

/* The EXTI line handlers (vectors). */
void EXTI0_IRQHandler(void);
void EXTI1_IRQHandler(void);
void EXTI2_IRQHandler(void);
void EXTI3_IRQHandler(void);
void EXTI4_IRQHandler(void);
void EXTI5_IRQHandler(void);
void EXTI6_IRQHandler(void);
void EXTI7_IRQHandler(void);
void EXTI8_IRQHandler(void);
void EXTI9_IRQHandler(void);
void EXTI10_IRQHandler(void);
void EXTI11_IRQHandler(void);
void EXTI12_IRQHandler(void);
void EXTI13_IRQHandler(void);
void EXTI14_IRQHandler(void);
void EXTI15_IRQHandler(void);

#ifdef __cplusplus
}
#endif
