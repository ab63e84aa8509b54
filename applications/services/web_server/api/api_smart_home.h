/*
 * The "smart_home" module of the HTTP API: the Matter on/off switch and its commissioning, through the
 * Matter service (record "matter").
 *
 *   GET, POST         switch    body {"state": bool, "startup": "off"|"on"|"toggle"|"last"}
 *   GET, POST, DELETE pairing   fabrics and last status; open a commissioning window; factory reset
 *
 * Every Matter error, and a switch the co-processor has not reported yet, gives 503 "Smart home
 * unavailable". Runs in the "WebSrv" thread.
 */
#pragma once

#include "http_handler.h"
#include "matter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up mode names, index = MatterSwitchStartupMode. */
extern const char* const switch_startup_modes[MatterSwitchStartupModeMax];

extern const HttpHandler handlers_api_smart_home[];
extern const size_t handlers_api_smart_home_count;

/* The module context: the route list of handlers_api_smart_home (api_module.h). */
void* api_smart_home_alloc(void);

#ifdef __cplusplus
}
#endif
