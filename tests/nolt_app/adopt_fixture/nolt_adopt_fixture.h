/* Start-up hooks of the timer application's scenario tests only: a run adopted from outside, as the
 * cloud hands one over. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Cloud run at <ms> ms" at boot; at that tick count gives the timer service a running Simple
 * snapshot with 12:00 left, taken at that instant, and logs "Cloud run adopted". The service then
 * shows the run in the timer application (opened in run mode Timer when it is closed), as it does
 * for a run from the cloud. */
void nolt_adopt_fixture_startup(void);
/* The same snapshot, given at the first short press of OK: in the instant the key reaches the
 * application too. */
void nolt_adopt_fixture_on_ok_startup(void);

#ifdef __cplusplus
}
#endif
