#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A service that notes the application id it runs under and then waits, as services never return. */
int32_t fixture_launch_srv(void* context);
/* A start-up hook that notes it ran and ends. */
void fixture_launch_hook(void);

extern const char* fixture_launch_srv_appid;
extern int fixture_launch_hook_calls;

#ifdef __cplusplus
}
#endif
