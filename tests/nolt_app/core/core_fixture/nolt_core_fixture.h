/* A start-up hook that drives the timer application's core on the whole device and logs what it saw
 * (tag "NoltCoreFixture"), for core_scenario_test.cpp. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void nolt_core_fixture_startup(void);

#ifdef __cplusplus
}
#endif
