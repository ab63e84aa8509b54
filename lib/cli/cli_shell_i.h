/* The shell's parts shared by the line editor and the completion popup. */
#pragma once

#include "cli_ansi.h"
#include "cli_shell.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount,
} CliShellComponent;

/* True: handled. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

/* The built-in commands; context is the shell. */
void cli_command_help(PipeSide* pipe, KeloString* args, void* context);
void cli_command_exit(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
