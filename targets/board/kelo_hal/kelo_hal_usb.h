/*
 * Bring-up of the USB controller with its internal PHY; the device stack drives it afterwards.
 */
#pragma once

#include "kelo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Late stage: PHY clock and pins, controller and PHY on, VBUS always seen as valid. */
void kelo_hal_usb_init(void);

/* Installs the controller's routine at priority Normal. */
void kelo_hal_usb_set_irq(KeloHalInterruptISR usb_isr, void* isr_ctx);

#ifdef __cplusplus
}
#endif
