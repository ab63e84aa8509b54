/*
 * Brings the USB controller up in dependency order: the PHY's clock source and 16 MHz reference
 * first, then the data pins, bus enables, power and the PHY itself, with the controller's own
 * registers last because they are reachable only once the controller is enabled.
 */
#include "kelo_hal_usb.h"

#include <chip.h>

#include "kelo_hal_bus.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_resources.h"

#define KELO_HAL_USB_ALT_FN 10

void kelo_hal_usb_init(void) {
    chip_reg_clear_bits(&CHIP_RCC->CCIPR2, CHIP_RCC_CCIPR2_OTGHSSEL); /* PHY kernel clock from HSE */
    chip_reg_modify(&CHIP_SYSCFG->OTGHSPHYCR, CHIP_SYSCFG_OTGHSPHYCR_CLKSEL,
                    chip_field_make(CHIP_SYSCFG_OTGHSPHYCR_CLKSEL, CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ));

    kelo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KELO_HAL_USB_ALT_FN);
    kelo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, KELO_HAL_USB_ALT_FN);

    kelo_hal_bus_enable(KeloHalBusOTG_HS);
    kelo_hal_bus_enable(KeloHalBusUSBPHY);

    /* USV marks the USB supply as valid, then the PHY's power and booster come on, and only then
       is the PHY enabled. */
    chip_reg_set_bits(&CHIP_PWR->SVMCR, CHIP_PWR_SVMCR_USV);
    chip_reg_set_bits(&CHIP_PWR->VOSR, CHIP_PWR_VOSR_USBPWREN | CHIP_PWR_VOSR_USBBOOSTEN);
    chip_reg_set_bits(&CHIP_SYSCFG->OTGHSPHYCR, CHIP_SYSCFG_OTGHSPHYCR_EN);

    /* The device always sees VBUS present. */
    chip_reg_clear_bits(&CHIP_USB_OTG_HS->GCCFG, CHIP_USB_GCCFG_VBDEN);
    /* With VBVALOEN set the controller takes the level from VBVALOVAL. */
    chip_reg_set_bits(&CHIP_USB_OTG_HS->GOTGCTL, CHIP_USB_GOTGCTL_VBVALOEN | CHIP_USB_GOTGCTL_VBVALOVAL);
}

void kelo_hal_usb_set_irq(KeloHalInterruptISR usb_isr, void* isr_ctx) {
    kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdUSBHS, KeloHalInterruptPriorityNormal, usb_isr, isr_ctx);
}
