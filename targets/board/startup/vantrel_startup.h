/*
 * Start-up in the "Init" thread: the version block, the boot mode, the services and start-up hooks of
 * the generated tables.
 */
#pragma once

#include <stdint.h>

#include "vantrel_app_tables.h"
#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t init_task(void* context);
void vantrel_init(void);
void vantrel_print_version(const char* target, const Version* version);
void vantrel_init_services(void);
void run_all_services(void);
void run_service(const VantrelInternalApplication* row);
void run_all_startup_hooks(void);
void run_startup_hook(const VantrelInternalOnStartHook* row);

#ifdef __cplusplus
}
#endif
