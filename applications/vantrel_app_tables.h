/*
 * The generated tables of services, start-up hooks, applications and commands.
 *
 * The build makes them from applications/app_list.json, keeping only the rows whose module is built,
 * so each count is what really runs in this build.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kelo_string.h"
#include "kelo_thread.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __attribute__((packed)) {
    VantrelInternalApplicationFlagDefault = 0,
    /* May run while the system is allowed to sleep. */
    VantrelInternalApplicationFlagInsomniaSafe = 1 << 0,
} VantrelInternalApplicationFlag;

/* A service (started with a NULL context) or an application (started with its argument text). */
typedef struct {
    KeloThreadCallback app;
    const char* name;  /* thread name of a service, display name of an application */
    const char* appid; /* application id of the thread; names its data and asset folders */
    size_t stack_size;
    VantrelInternalApplicationFlag flags;
} VantrelInternalApplication;

typedef void (*VantrelInternalOnStartHookCallback)(void);

typedef struct {
    VantrelInternalOnStartHookCallback callback;
    size_t stack_size;
} VantrelInternalOnStartHook;

/* The command line's callback type, repeated identically here so the tables need not wait for the
 * command registry's header (an identical typedef may appear twice). */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, KeloString* args, void* context);

typedef struct {
    CliCommandExecuteCallback callback;
    const char* name; /* the command word */
    size_t stack_size;
    uint8_t flags; /* CliCommandFlag bits */
} VantrelInternalCommandApplication;

extern const VantrelInternalApplication VANTREL_SERVICES[];
extern const size_t VANTREL_SERVICES_COUNT;

/* Whether this build's service table has the row: a service whose row is left out never creates its
 * record, so waiting for that record would last for ever. */
static inline bool vantrel_service_in_table(const char* appid) {
    for(size_t i = 0; i < VANTREL_SERVICES_COUNT; i++) {
        if(strcmp(VANTREL_SERVICES[i].appid, appid) == 0) return true;
    }
    return false;
}
extern const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[];
extern const size_t VANTREL_ON_SYSTEM_START_COUNT;
extern const VantrelInternalApplication VANTREL_APPS[];
extern const size_t VANTREL_APPS_COUNT;
extern const VantrelInternalApplication VANTREL_SYSTEM_APPS[];
extern const size_t VANTREL_SYSTEM_APPS_COUNT;
extern const VantrelInternalApplication VANTREL_SETTINGS_APPS[];
extern const size_t VANTREL_SETTINGS_APPS_COUNT;
extern const VantrelInternalApplication VANTREL_DEBUG_APPS[];
extern const size_t VANTREL_DEBUG_APPS_COUNT;
extern const VantrelInternalCommandApplication VANTREL_CLI_COMMANDS[];
extern const size_t VANTREL_CLI_COMMANDS_COUNT;

/* Started by the loader at boot when not empty. */
extern const char* const VANTREL_AUTORUN_APP_NAME;

#ifdef __cplusplus
}
#endif
