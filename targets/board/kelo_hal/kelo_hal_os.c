#include "kelo_hal_os.h"

#include <chip.h>
#include <rtos.h>

#include "kelo_hal_power.h"
#include "kelo_log.h"

#define TAG "KeloHalOs"

void kelo_hal_os_init(void) {
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Init OK");
}

/* The early 1 kHz SysTick runs before the scheduler: it must not reach the kernel then. */
void kelo_hal_os_tick(void) {
    if(rtos_scheduler_state() != RtosSchedulerNotStarted) rtos_tick_handler();
}

/* No tick is suppressed and no low-power mode entered: with insomnia held the idle thread waits for
 * the next interrupt (at the latest the next tick), otherwise it goes on at once. */
void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks) {
    (void)expected_idle_ticks;
    if(!kelo_hal_power_sleep_available()) chip_wfi();
}
