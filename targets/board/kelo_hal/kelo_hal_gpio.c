/*
 * Sets up pins in the port, pull and EXTI registers and passes their edges on to callbacks.
 * Choosing an interrupt mode selects the line's port and edges but does not unmask the line;
 * adding or enabling a callback does. The line's vector then finds the callback in a table indexed
 * by pin number, which pins of the same number on different ports share. Configuration and masking
 * run in critical sections because these registers also hold the bits of other pins.
 */
#include "kelo_hal_gpio.h"

#include "kelo_check.h"
#include "kelo_kernel.h"

static GpioInterrupt gpio_interrupt[CHIP_EXTI_LINES];

/* Mask 0x1000 gives 12. The empty mask is handled apart because __builtin_ctz is undefined for 0;
   its result, 16, fails the check in kelo_hal_gpio_exti_line. */
uint8_t kelo_hal_gpio_get_pin_num(const GpioPin* gpio) {
    return gpio->pin ? (uint8_t)__builtin_ctz(gpio->pin) : 16U;
}

/* The port blocks lie evenly spaced, so the offset from GPIOA divided by the block size is the
   port's index. The same index picks the PWR pull registers and the EXTI source. */
static uint32_t kelo_hal_gpio_port_num(const GpioPin* gpio) {
    uintptr_t at = (uintptr_t)gpio->port;
    uintptr_t first = (uintptr_t)CHIP_GPIOA;
    uintptr_t last = (uintptr_t)CHIP_GPIOJ;
    if(at < first || at > last || (at - first) % sizeof(ChipGpio) != 0) kelo_crash("Invalid argument");
    return (uint32_t)((at - first) / sizeof(ChipGpio));
}

static uint32_t kelo_hal_gpio_exti_source(uint32_t line) {
    return (chip_reg_read(&CHIP_EXTI->EXTICR[line / 4]) >> (8U * (line % 4))) & 0xFFU;
}

/* Two bits per pin, so pin 12 uses bits 24 and 25. Call it inside a critical section, as it reads,
   changes and writes back a shared register. */
static void kelo_hal_gpio_set_field2(volatile uint32_t* reg, uint32_t pin, uint32_t value) {
    chip_reg_modify(reg, 3UL << (2U * pin), value << (2U * pin));
}

void kelo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    kelo_check(gpio);
    uint32_t port_num = kelo_hal_gpio_port_num(gpio);
    if(gpio->pin == 0 || (gpio->pin & (gpio->pin - 1U)) != 0) kelo_crash("Invalid argument");
    uint32_t pin = kelo_hal_gpio_get_pin_num(gpio);
    uint32_t line_bit = 1UL << pin;
    ChipGpio* port = gpio->port;

    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();

    /* A speed outside the enum leaves the register as it is. */
    if(speed <= GpioSpeedVeryHigh) kelo_hal_gpio_set_field2(&port->OSPEEDR, pin, (uint32_t)speed);

    switch(pull) {
    case GpioPullUp:
        /* The pull is set in the port and again in PWR, where the opposite bit is cleared so that
           an earlier pull in the other direction does not remain. */
        kelo_hal_gpio_set_field2(&port->PUPDR, pin, CHIP_GPIO_PULL_UP);
        chip_reg_set_bits(&CHIP_PWR->PUCR[port_num], line_bit);
        chip_reg_clear_bits(&CHIP_PWR->PDCR[port_num], line_bit);
        break;
    case GpioPullDown:
        kelo_hal_gpio_set_field2(&port->PUPDR, pin, CHIP_GPIO_PULL_DOWN);
        chip_reg_set_bits(&CHIP_PWR->PDCR[port_num], line_bit);
        chip_reg_clear_bits(&CHIP_PWR->PUCR[port_num], line_bit);
        break;
    case GpioPullNo:
        kelo_hal_gpio_set_field2(&port->PUPDR, pin, CHIP_GPIO_PULL_NONE);
        chip_reg_clear_bits(&CHIP_PWR->PUCR[port_num], line_bit);
        chip_reg_clear_bits(&CHIP_PWR->PDCR[port_num], line_bit);
        break;
    default:
        kelo_crash("Incorrect GpioPull");
    }

    /* The range tests rely on the order of GpioMode: 6 to 8 are interrupt modes, 9 to 11 event
       modes. */
    if(mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
        kelo_hal_gpio_set_field2(&port->MODER, pin, CHIP_GPIO_MODE_INPUT);
        chip_reg_modify(&CHIP_EXTI->EXTICR[pin / 4], 0xFFUL << (8U * (pin % 4)), port_num << (8U * (pin % 4)));
        bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall || mode == GpioModeEventRise ||
                    mode == GpioModeEventRiseFall;
        bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall || mode == GpioModeEventFall ||
                    mode == GpioModeEventRiseFall;
        if(rise) chip_reg_set_bits(&CHIP_EXTI->RTSR1, line_bit);
        if(fall) chip_reg_set_bits(&CHIP_EXTI->FTSR1, line_bit);
        if(mode >= GpioModeEventRise) chip_reg_set_bits(&CHIP_EXTI->EMR1, line_bit);
    } else {
        /* A pin leaving interrupt mode releases its line. */
        if(kelo_hal_gpio_exti_source(pin) == port_num && (chip_reg_read(&CHIP_EXTI->IMR1) & line_bit)) {
            /* Done only when this port owns the line: setting up pin 6 of one port must not stop
               the interrupt of pin 6 on another. */
            chip_reg_clear_bits(&CHIP_EXTI->IMR1, line_bit);
            chip_reg_write(&CHIP_EXTI->RPR1, line_bit);
            chip_reg_write(&CHIP_EXTI->FPR1, line_bit);
            chip_reg_clear_bits(&CHIP_EXTI->RTSR1, line_bit);
            chip_reg_clear_bits(&CHIP_EXTI->FTSR1, line_bit);
        }
        /* Function number and output type come before the MODER change below, so the pin never
           drives with the old settings in its new mode. Pin 13 uses AFR[1] with a shift of 20. */
        if(mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
            volatile uint32_t* afr = &port->AFR[pin / 8];
            uint32_t shift = 4U * (pin % 8);
            chip_reg_modify(afr, 0xFUL << shift, ((uint32_t)alt_fn & 0xFU) << shift);
        }
        if(mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain) {
            chip_reg_set_bits(&port->OTYPER, line_bit);
        } else if(mode == GpioModeOutputPushPull || mode == GpioModeAltFunctionPushPull) {
            chip_reg_clear_bits(&port->OTYPER, line_bit);
        }
        uint32_t moder = CHIP_GPIO_MODE_ANALOG;
        if(mode == GpioModeInput) moder = CHIP_GPIO_MODE_INPUT;
        if(mode == GpioModeOutputPushPull || mode == GpioModeOutputOpenDrain) moder = CHIP_GPIO_MODE_OUTPUT;
        if(mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
            moder = CHIP_GPIO_MODE_ALTERNATE;
        }
        kelo_hal_gpio_set_field2(&port->MODER, pin, moder);
    }

    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    kelo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    kelo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void kelo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    kelo_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

/* The interrupt line of a pin: its pin number. */
static uint32_t kelo_hal_gpio_exti_line(const GpioPin* gpio) {
    kelo_check(gpio);
    uint32_t line = kelo_hal_gpio_get_pin_num(gpio);
    kelo_check(line < CHIP_EXTI_LINES);
    return line;
}

void kelo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
    uint32_t line = kelo_hal_gpio_exti_line(gpio);
    kelo_check(cb);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* A line that already has a callback crashes here, even if that belongs to another port's pin.
       The entry is filled before unmasking, so the first interrupt finds it complete. */
    kelo_check(gpio_interrupt[line].callback == NULL);
    gpio_interrupt[line].callback = cb;
    gpio_interrupt[line].context = ctx;
    chip_reg_set_bits(&CHIP_EXTI->IMR1, 1UL << line);
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    uint32_t line = kelo_hal_gpio_exti_line(gpio);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    chip_reg_set_bits(&CHIP_EXTI->IMR1, 1UL << line);
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    uint32_t line = kelo_hal_gpio_exti_line(gpio);
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    /* Masked first: if the pending flags were cleared before, an edge in between could still raise
       the interrupt. */
    chip_reg_clear_bits(&CHIP_EXTI->IMR1, 1UL << line);
    chip_reg_write(&CHIP_EXTI->RPR1, 1UL << line);
    chip_reg_write(&CHIP_EXTI->FPR1, 1UL << line);
    __kelo_critical_exit(__kelo_critical_info);
}

/* The pending flag is cleared before the callback runs: an edge that arrives during the callback
 * sets it again and is not lost. */
static void kelo_hal_gpio_exti_handle(uint32_t line) {
    uint32_t bit = 1UL << line;
    GpioInterrupt handler = gpio_interrupt[line];
    /* Rising and falling edges have separate pending flags, so with both set the callback runs
       twice. It gets only its context, not which edge came. */
    if(chip_reg_read(&CHIP_EXTI->RPR1) & bit) {
        chip_reg_write(&CHIP_EXTI->RPR1, bit);
        if(handler.callback) handler.callback(handler.context);
    }
    if(chip_reg_read(&CHIP_EXTI->FPR1) & bit) {
        chip_reg_write(&CHIP_EXTI->FPR1, bit);
        if(handler.callback) handler.callback(handler.context);
    }
}

#define KELO_HAL_GPIO_EXTI_HANDLER(n)    \
    void EXTI##n##_IRQHandler(void) {    \
        kelo_hal_gpio_exti_handle(n##U); \
    }

KELO_HAL_GPIO_EXTI_HANDLER(0)
KELO_HAL_GPIO_EXTI_HANDLER(1)
KELO_HAL_GPIO_EXTI_HANDLER(2)
KELO_HAL_GPIO_EXTI_HANDLER(3)
KELO_HAL_GPIO_EXTI_HANDLER(4)
KELO_HAL_GPIO_EXTI_HANDLER(5)
KELO_HAL_GPIO_EXTI_HANDLER(6)
KELO_HAL_GPIO_EXTI_HANDLER(7)
KELO_HAL_GPIO_EXTI_HANDLER(8)
KELO_HAL_GPIO_EXTI_HANDLER(9)
KELO_HAL_GPIO_EXTI_HANDLER(10)
KELO_HAL_GPIO_EXTI_HANDLER(11)
KELO_HAL_GPIO_EXTI_HANDLER(12)
KELO_HAL_GPIO_EXTI_HANDLER(13)
KELO_HAL_GPIO_EXTI_HANDLER(14)
KELO_HAL_GPIO_EXTI_HANDLER(15)
