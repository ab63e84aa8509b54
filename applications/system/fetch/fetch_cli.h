/* The "fetch" command: downloads a URL to the console or into a file under "/ext" or "/bkp". */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void fetch_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
