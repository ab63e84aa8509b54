/*
 * The core runtime's life cycle: set-up before the scheduler, the scheduler start, and the endless
 * work of the background thread.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Threads, log and records; before the scheduler, in thread mode with interrupts unmasked. */
void kelo_init(void);
/* Starts the scheduler; returns only when it could not start (or, on the host, when it ended). */
void kelo_run(void);
/* Removes finished threads for ever. */
void kelo_background(void);

#ifdef __cplusplus
}
#endif
