/*
 * The kernel's hooks on this board: start-up, the tick (from the SysTick vector KeloSysTick_Handler)
 * and the tickless-idle hook vPortSuppressTicksAndSleep (rtos.h), which waits for an interrupt while
 * insomnia is held.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Early stage: logs "Init OK". */
void kelo_hal_os_init(void);
/* Runs the kernel's tick once the scheduler has started. */
void kelo_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
