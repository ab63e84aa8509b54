#include "kelo_hal_power.h"

#include "kelo_check.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_gpio.h"
#include "kelo_hal_resources.h"
#include "kelo_kernel.h"

#define KELO_HAL_POWER_917_RESET_MS 20U
#define KELO_HAL_POWER_917_DFU_HOLD_MS 150U

static KeloHalPower kelo_hal_power = {.insomnia = 0};

void kelo_hal_power_reset(void) {
    kelo_hal_cortex_system_reset();
}

void kelo_hal_power_reset_917(bool to_dfu) {
    /* Drive high before switching to output, so neither line glitches low. */
    kelo_hal_gpio_write(&gpio_917_swo, true);
    kelo_hal_gpio_write(&gpio_917_rst, true);
    kelo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    kelo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if(to_dfu) kelo_hal_gpio_write(&gpio_917_swo, false);

    kelo_hal_gpio_write(&gpio_917_rst, false);
    kelo_delay_ms(KELO_HAL_POWER_917_RESET_MS);
    kelo_hal_gpio_write(&gpio_917_rst, true);

    if(to_dfu) kelo_delay_ms(KELO_HAL_POWER_917_DFU_HOLD_MS);

    kelo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    kelo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}

void kelo_hal_power_insomnia_enter(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_check(kelo_hal_power.insomnia < UINT8_MAX);
    kelo_hal_power.insomnia++;
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_power_insomnia_exit(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    kelo_check(kelo_hal_power.insomnia > 0);
    kelo_hal_power.insomnia--;
    __kelo_critical_exit(__kelo_critical_info);
}

bool kelo_hal_power_sleep_available(void) {
    return kelo_hal_power.insomnia == 0;
}
