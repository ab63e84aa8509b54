/*
 * Board bring-up in two stages: the early stage from the entry point before the scheduler starts,
 * the late stage in the "Init" thread. The reverse early stage runs before a jump into another image.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void kelo_hal_init_early(void);
void kelo_hal_init(void);
void kelo_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
