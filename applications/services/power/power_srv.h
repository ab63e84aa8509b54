/*
 * The power service's entries in the generated tables: its thread ("PowerSrv", which creates the
 * record "power") and the "power" command of the command line.
 */
#pragma once

#include <stdint.h>

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t power_srv_app(void* context);
void power_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
