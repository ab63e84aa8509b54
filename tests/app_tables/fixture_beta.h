/*
 * Declares the service, hook and command with C linkage, along with the counter that shows how
 * often the hook ran.
 */
#pragma once

#include <stdint.h>

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t fixture_beta_srv(void* context);
void fixture_beta_hook(void);
void fixture_beta_command(PipeSide* pipe, KeloString* args, void* context);

extern int fixture_beta_hook_calls;

#ifdef __cplusplus
}
#endif
