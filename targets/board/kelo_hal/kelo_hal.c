/*
 * Fixes the order in which the board's drivers come up and go down; the work is in the calls. The
 * early pass records the reset clock rate and puts the APB peripherals in reset, and the late pass
 * builds on both. The teardown ends with the bus and clock steps, after the drivers that sit on
 * them.
 */
#include "kelo_hal.h"

#include "kelo_hal_bus.h"
#include "kelo_hal_clock.h"
#include "kelo_hal_cortex.h"
#include "kelo_hal_dma.h"
#include "kelo_hal_flash.h"
#include "kelo_hal_i2c.h"
#include "kelo_hal_interrupt.h"
#include "kelo_hal_interrupt_private.h"
#include "kelo_hal_mpu.h"
#include "kelo_hal_nvm.h"
#include "kelo_hal_os.h"
#include "kelo_hal_random.h"
#include "kelo_hal_resources.h"
#include "kelo_hal_rtc.h"
#include "kelo_hal_sai.h"
#include "kelo_hal_sd.h"
#include "kelo_hal_serial_control.h"
#include "kelo_hal_spi.h"
#include "kelo_hal_usb.h"
#include "kelo_hal_version.h"

void kelo_hal_init_early(void) {
    kelo_hal_vectors_install();
    kelo_hal_cortex_init_early();
    kelo_hal_mpu_init_early();
    kelo_hal_clock_init_early();
    kelo_hal_bus_init_early();
    kelo_hal_dma_init_early();
    kelo_hal_resources_init_early();
    kelo_hal_os_init();
    kelo_hal_spi_config_init_early();
    kelo_hal_i2c_init_early();
    kelo_hal_rtc_init_early();
    kelo_hal_nvm_init_early();
    kelo_hal_version_init();
}

void kelo_hal_init(void) {
    /* Needs the early pass first: this step enables SYSCFG, and that enable's check fails unless
       the early bus step has left SYSCFG unclocked and held in reset. */
    kelo_hal_clock_init();
    kelo_hal_serial_control_init();
    kelo_hal_nvm_init();
    kelo_hal_sdmmc_init(false);
    kelo_hal_random_init();
    kelo_hal_rtc_init();
    kelo_hal_interrupt_init();
    kelo_hal_flash_init();
    kelo_hal_spi_config_init();
    kelo_hal_i2c_init();
    kelo_hal_usb_init();
    (void)kelo_hal_sai_init();
}

void kelo_hal_deinit_early(void) {
    kelo_hal_rtc_deinit_early();
    kelo_hal_i2c_deinit_early();
    kelo_hal_resources_deinit_early();
    kelo_hal_dma_deinit_early();
    kelo_hal_bus_deinit_early();
    kelo_hal_clock_deinit_early();
}
