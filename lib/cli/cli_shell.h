/*
 * Shell session: one interactive command line bound to one pipe side, in a thread "CliShell" (4096
 * bytes) with one event loop.
 *
 * It prints the creator's banner and a prompt, turns the bytes arriving on the pipe into keys,
 * edits the line (history, completions) and runs finished lines: the first word names a command of
 * the creator's registry, else one of the shell's built-ins ("help", "?", "exit"). A command runs in
 * a thread of its own that borrows the pipe as its stdio, unless it asks for the shell's thread.
 *
 * The shell never touches the transport: whoever holds the other side moves the bytes and learns
 * that the shell ended when the pipe breaks. The shell ends on "exit", Ctrl-D, or a broken pipe once
 * the waiting input has been handled.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "cli_registry.h"
#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;

typedef void (*CliShellMotd)(void* context);

/* Only an extra help line comes of it. */
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

/* The thread is made but not started; the shell does not own registry. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
/* The thread must have ended. Frees notifications still queued. */
void cli_shell_free(CliShell* shell);

/* Before the start only. The prompt is not copied. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);

void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

const char* cli_shell_get_prompt(CliShell* shell);

/* Runs one command line; the shell thread only (the line editor calls it). */
void cli_shell_execute_command(CliShell* shell, KeloString* command);

/* Prints text above the edited line of a running shell: the text is copied and the call returns at
 * once; the shell prints it when its loop next runs (after the running command, if any). When 4
 * notifications are waiting already the text is dropped and counted. Not from the shell's thread. */
void cli_shell_notification_print(CliShell* shell, KeloString* text);
uint32_t cli_shell_get_dropped_notifications(CliShell* shell);

#ifdef __cplusplus
}
#endif
