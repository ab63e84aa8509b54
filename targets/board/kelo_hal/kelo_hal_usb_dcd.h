/*
 * The device stack's controller driver (dcd_*) over the OTG HS controller, and its interrupt routine
 * for kelo_hal_usb_set_irq.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The controller's interrupt routine: hands the controller's events to the device stack. */
void kelo_hal_usb_dcd_isr(void* context);

#ifdef __cplusplus
}
#endif
