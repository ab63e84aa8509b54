/* The front display's supply line. */
#include "kelo_hal_display_power.h"

#include "kelo_hal_resources.h"

void kelo_hal_display_power_pin_init(void) {
    /* Interrupt mode goes first to set up both edge triggers. The output mode has to come last, or
       the pin would stay an input. */
    kelo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    /* Open drain keeps the edge triggers armed: the line's input still reaches the EXTI. */
    kelo_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

void kelo_hal_display_power_enable(void) {
    /* With open drain, true just releases the line to its pull-up; something else on the line can
       still hold it low. */
    kelo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void kelo_hal_display_power_disable(void) {
    kelo_hal_gpio_write(&gpio_front_display_power_en, false);
}

/* Gives the level on the line, which may differ from the last value written. */
bool kelo_hal_display_power_pin_read(void) {
    return kelo_hal_gpio_read(&gpio_front_display_power_en);
}

void kelo_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx) {
    kelo_hal_gpio_add_int_callback(&gpio_front_display_power_en, cb, ctx);
}

void kelo_hal_display_power_pin_interrupt_enable(void) {
    /* The pin's own writes also make edges, so enable and disable calls can trigger the callback
       too. */
    kelo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void kelo_hal_display_power_pin_interrupt_disable(void) {
    kelo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}
