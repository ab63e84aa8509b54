/* A start-up hook of the timer application's scenario tests only: a run adopted from outside, as the
 * cloud hands one over. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Cloud run at <ms> ms" at boot; at that tick count (once) gives the timer service a running
 * Simple snapshot with 20:00 left, taken at that instant, and logs "Cloud run adopted". The service
 * then opens the timer application in run mode Timer, as it does for a run from the cloud. */
void nolt_adopt_fixture_startup(void);

#ifdef __cplusplus
}
#endif
