/*
 * The front display's supply line (PB12): a shared open-drain line, released high (pulled up) or
 * driven low; its level changes, also those other drivers of the line cause, raise the callback.
 */
#pragma once

#include <stdbool.h>

#include "kelo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

void kelo_hal_display_power_pin_init(void);
void kelo_hal_display_power_enable(void);
void kelo_hal_display_power_disable(void);
bool kelo_hal_display_power_pin_read(void);
void kelo_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx);
void kelo_hal_display_power_pin_interrupt_enable(void);
void kelo_hal_display_power_pin_interrupt_disable(void);

#ifdef __cplusplus
}
#endif
