#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the fixture applications saw, for the tests to read. */
typedef struct {
    char appid[32];
    char args[64]; /* "(null)" when started without arguments */
    bool had_args;
    int about_to_exit; /* AboutToExit signals received */
    bool priority_set; /* the answer to its own loader_set_priority(42) (argument "prio") */
} FixtureAppSeen;

extern FixtureAppSeen fixture_app_seen;
extern volatile int fixture_apps_running;

/* An application of the usual shape: runs its event loop until Exit, returns 7. With the argument
 * "prio" it raises its own loader priority to 42 first; with "brief" it returns after 10 ms instead. */
int32_t fixture_app(void* args);
/* Refuses Exit and AboutToExit; ends (returning 3) when it gets the custom signal. */
int32_t fixture_stubborn_app(void* args);

#ifdef __cplusplus
}
#endif
