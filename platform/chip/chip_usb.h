/*
 * USB controller bring-up registers (global configuration only). See chip.h for the access contract.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t GOTGCTL;
    volatile uint32_t GCCFG;
} ChipUsbOtg;

#define CHIP_USB_GOTGCTL_VBVALOEN (1u << 2)
#define CHIP_USB_GOTGCTL_VBVALOVAL (1u << 3)
#define CHIP_USB_GCCFG_VBDEN (1u << 21)

extern ChipUsbOtg chip_usb_otg_hs;
#define CHIP_USB_OTG_HS (&chip_usb_otg_hs)

#ifdef __cplusplus
}
#endif
