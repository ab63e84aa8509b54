/*
 * The command line for command writers: the registry (record "cli"), the argument readers that take
 * words and numbers off the front of a command's argument text, the Ctrl-C poll of long-running
 * commands and the usage line of option parsers.
 *
 * A command prints to its session with printf, puts and putchar: its thread's standard output is the
 * session's pipe (lines end in "\r\n"). Its standard input is the same pipe.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "cli_registry.h"
#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_ETX 0x03 /* Ctrl-C */

/* Length of the first word: everything before the first space, or the whole text. */
size_t args_get_first_word_length(KeloString* args);

/* The first word as a signed decimal 32-bit number (leading white space and a sign allowed, reading
 * stops at the first non-digit). On success the word is removed and args trimmed of white space at
 * both ends; on failure args is unchanged. */
bool args_read_int_and_trim(KeloString* args, int* value);

/* Copies the first word into word, removes it and trims args; false (args unchanged) when the first
 * word is empty. */
bool args_read_string_and_trim(KeloString* args, KeloString* word);

/* A text in double quotes (no escapes) when args begins with one and has two characters or more;
 * false (args unchanged) when the closing quote is missing. Otherwise as args_read_string_and_trim. */
bool args_read_probably_quoted_string_and_trim(KeloString* args, KeloString* word);

/* True when the pipe is Broken, or when a waiting byte (read from the thread's stdin, which must be
 * that pipe) is ETX. A waiting byte that is not ETX is consumed. Never blocks. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side);

/* A y/n answer from the pipe, read byte by byte after stdout is flushed; other bytes are ignored.
 * True on 'y' or 'Y'; false on 'n', 'N' or Ctrl-C (after cancelled is printed as it stands) or on a
 * broken pipe (silently). */
bool cli_confirm(PipeSide* side, const char* cancelled);

/* "%s: illegal option -- %s\r\nusage: %s %s" with cmd, arg, cmd, usage; no line end after it. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

#ifdef __cplusplus
}
#endif
