/*
 * The line editor of a shell: the line being typed, the cursor, a history of ten entries (entry 0 is
 * the line being typed, then earlier lines, most recent first) and Enter, which runs the line. It
 * draws with VT100 sequences on the shell thread's stdout. Shell thread only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "cli_shell_i.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_HISTORY_LENGTH 10U
/* Characters of the edited line; keys past it ring the bell. */
#define CLI_SHELL_LINE_MAX 512U

typedef struct CliShellLine CliShellLine;

typedef enum {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
} CliCharClass;

typedef enum {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

extern const CliShellKeyComboSet cli_shell_line_key_combo_set;

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

/* "\r\n" and the formatted prompt. */
void cli_shell_line_prompt(CliShellLine* line);
/* The prompt line drawn again with the cursor in place. */
void cli_shell_line_full_rerender(CliShellLine* line);
void cli_shell_line_set_about_to_exit(CliShellLine* line);

KeloString* cli_shell_line_get_editing(CliShellLine* line);
KeloString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
/* "%s>: " with the shell's prompt; returns its length. */
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length);
/* Copies a shown history entry into entry 0 (edits happen there only) and clamps the cursor. */
void cli_shell_line_ensure_editing(CliShellLine* line);
/* The terminal column of the cursor, counted from 1. */
size_t cli_shell_line_cursor_column(CliShellLine* line);

CliCharClass cli_shell_line_char_class(char c);
size_t cli_shell_line_skip_run(const KeloString* string, size_t position, CliSkipDirection direction);

#ifdef __cplusplus
}
#endif
