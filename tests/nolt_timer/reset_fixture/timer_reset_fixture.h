/* A start-up hook of the timer's reset scenario only: starts a Simple run when none was saved. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* On a boot whose saved state holds no run, the custom profile becomes Simple 10:00 and a run starts;
 * a saved paused run is resumed. Every Tick is logged as "Left: <s> s". */
void timer_reset_fixture_startup(void);
/* The same, but the new run is paused at once. */
void timer_reset_fixture_paused_startup(void);

#ifdef __cplusplus
}
#endif
