/*
 * The completion popup of a shell: Tab opens a grid (three columns of 30 characters) of the command
 * names that begin with the typed word; arrows move the selection; Enter or Tab picks. Shell thread
 * only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "cli_shell_i.h"
#include "cli_shell_line.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_COMPLETION_COLUMNS 3U
#define CLI_SHELL_COMPLETION_WIDTH 30U

typedef struct CliShellCompletions CliShellCompletions;

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

/* The part of the line that completion replaces. */
typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

typedef enum {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
} CliShellCompletionsAction;

extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;

/* registries: the shell's two registries, searched in that order. */
CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);

/* Opening an open popup or closing a closed one is a broken contract. */
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action);
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
void cli_shell_completions_fill_variants(CliShellCompletions* completions);
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions);

#ifdef __cplusplus
}
#endif
