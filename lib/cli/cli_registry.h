/*
 * Command registry: a thread-safe dictionary from a command name to what is needed to run it.
 *
 * The main registry is the record "cli" (made by the command line's start-up hook); every shell keeps
 * a second, private one for its built-in commands. Reads copy the record out, so a command can run
 * while the registry changes. Names contain no space. A NULL registry, name or callback is a broken
 * contract.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

#define CLI_COMMAND_DEFAULT_STACK_SIZE 4096U

typedef enum __attribute__((packed)) {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = 1 << 0,    /* carried, not examined */
    CliCommandFlagInsomniaSafe = 1 << 1,    /* carried, not examined */
    CliCommandFlagDontAttachStdio = 1 << 2, /* the command's thread keeps its own stdio */
    CliCommandFlagUseShellThread = 1 << 3,  /* runs in the shell's thread */
    CliCommandFlagExternal = 1 << 4,        /* carried, not examined */
    CliCommandFlagExclusive = 1 << 5,       /* at most one run at a time across all shells of the registry */
} CliCommandFlag;

/* pipe: the session's side; args: the text after the command name (the caller's, may be consumed). */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, KeloString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;           /* bytes of the command thread's stack */
    KeloSemaphore* run_semaphore; /* Exclusive commands only, else NULL */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

/* The registry's dictionary, walked by a caller that holds the registry's lock. */
typedef struct CliCommandDict CliCommandDict;

typedef struct {
    const CliCommandDict* dict;
    size_t bucket;
    const void* node;
} CliCommandDictIterator;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Registers or replaces a command. UseShellThread with DontAttachStdio, or a name with a space, is a
 * broken contract. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
/* The same with a 4096-byte stack. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
/* Trims white space, turns the remaining spaces into underscores, removes that name (unknown: no-op). */
void cli_registry_delete_command(CliRegistry* registry, const char* name);
/* Copies the record of name into result; false (result untouched) when there is none. */
bool cli_registry_get_command(CliRegistry* registry, const KeloString* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
/* For iteration while holding the lock. */
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);

size_t cli_command_dict_size(const CliCommandDict* dict);
void cli_command_dict_iterator_init(CliCommandDictIterator* iterator, const CliCommandDict* dict);
/* The next name (and record, when command is not NULL) in dictionary order; false at the end. */
bool cli_command_dict_next(CliCommandDictIterator* iterator, const KeloString** name,
                           const CliRegistryCommand** command);

#ifdef __cplusplus
}
#endif
