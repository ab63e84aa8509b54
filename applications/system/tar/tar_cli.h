/* The "tar" command: "c" packs a directory into a plain tar archive, "x" unpacks a plain, gzip or
 * heatshrink tar archive into a directory; both paths under "/ext" or "/bkp". Every run ends with
 * "RET: 0" or "RET: 1", so scripts can test the last line. */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void tar_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
