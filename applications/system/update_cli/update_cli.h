/* The "update" command: "install" (a manifest), "install_tar" (a bundle archive), "install_web" (a
 * bundle URL, no digest check: for service work), "917_ta" and "917" (a radio-stack or application
 * image into the network co-processor), and with the Debug flag "917_probe" (the co-processor boot
 * loader's version). Installs and flashes hold an update session while they run. */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void update_cli_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
