/*
 * The front matrix's row scan: TIM5 paces the 24 line periods of a scan cycle and drives the row
 * latch, TIM8 gives the driver chips a burst of grey-scale clocks per line, and a looping DMA feeds the
 * row-select table to SPI2, one byte per line. Also the frame sync: a frame's stream transfer starts at
 * tick 170 of the line after a whole scan cycle has ended. Service thread only, except the interrupt
 * handlers.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_SCAN_LINES 24U

/* Rows dark (table all off), the timers, SPI2 and the scan DMA set up; the line timer not counting. */
void front_display_scan_init(void);
void front_display_scan_start(void);
/* The row-select sequence or all off; the looping DMA takes the change at once. */
void front_display_scan_output_enable(bool enable);
/* The next scan cycle end arms the frame start (once, however often it is asked). */
/* Withdraws a pending start of the stream (before it is programmed again). */
void front_display_scan_data_sync_disable(void);
void front_display_scan_data_sync_enable(void);
void front_display_scan_deinit(void);

void TIM5_IRQHandler(void);

#ifdef __cplusplus
}
#endif
