/*
 * The kernel's hooks on this board: start-up, and the idle hook that lets time pass.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Early stage: logs "Init OK". */
void kelo_hal_os_init(void);

#ifdef __cplusplus
}
#endif
