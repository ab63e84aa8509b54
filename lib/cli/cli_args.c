/*
 * Reads values off the front of a command's argument string and holds small terminal helpers for
 * commands. Each reader copies out its value, then shortens args through args_consume, so
 * successive calls walk through the arguments; a reader that returns false leaves args as it was.
 * The helpers poll the session's pipe for Ctrl-C, ask a yes/no question and print a usage error.
 */
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "cli_ansi.h"
#include "kelo_check.h"
#include "kelo_thread.h"
#include "strint.h"

#define CLI_ARGS_WHITE_SPACE " \n\r\t"

/* Only a space ends a word, not a tab or line break; a leading space gives 0, which the readers
   treat as no word. */
size_t args_get_first_word_length(KeloString* args) {
    kelo_check(args);
    size_t space = kelo_string_search_char(args, ' ', 0);
    return space == KELO_STRING_FAILURE ? kelo_string_size(args) : space;
}

/* Drops the first length bytes and the white space around what is left. */
static void args_consume(KeloString* args, size_t length) {
    kelo_string_right(args, length);
    kelo_string_trim(args, CLI_ARGS_WHITE_SPACE);
}

bool args_read_int_and_trim(KeloString* args, int* value) {
    kelo_check(args);
    kelo_check(value);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    int32_t number;
    if(strint_to_int32(kelo_string_get_cstr(args), NULL, &number, 10) != StrintParseNoError) return false;
    *value = number;
    args_consume(args, length);
    return true;
}

bool args_read_string_and_trim(KeloString* args, KeloString* word) {
    kelo_check(args);
    kelo_check(word);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    kelo_string_set_n(word, args, 0, length);
    args_consume(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(KeloString* args, KeloString* word) {
    kelo_check(args);
    kelo_check(word);
    if(kelo_string_size(args) >= 2 && kelo_string_get_char(args, 0) == '"') {
        size_t closing = kelo_string_search_char(args, '"', 1);
        if(closing == KELO_STRING_FAILURE) return false;
        /* With "a b" c the closing quote is at 4: 3 characters are copied from position 1 and 5
           are dropped, leaving c. An empty pair of quotes gives an empty word and true. */
        kelo_string_set_n(word, args, 1, closing - 1);
        args_consume(args, closing + 1);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side) {
    kelo_check(side);
    if(pipe_state(side) == PipeStateBroken) return true;
    if(pipe_bytes_available(side) == 0) return false;
    char c = 0;
    /* The byte is consumed by this poll, so a waiting key other than Ctrl-C is gone for the
       command. */
    if(kelo_thread_stdin_read(&c, 1, 0) != 1) return pipe_state(side) == PipeStateBroken;
    return c == CLI_ETX;
}

bool cli_confirm(PipeSide* side, const char* cancelled) {
    kelo_check(side);
    kelo_check(cancelled);
    fflush(stdout);
    for(;;) {
        char c;
        /* No byte received counts as a no, and the cancelled text is then not printed. */
        if(pipe_receive(side, &c, 1) != 1) return false;
        if(c == 'y' || c == 'Y') return true;
        /* Ctrl-C is a no too: ignored, it would leave the command (and what it holds) waiting. */
        if(c == 'n' || c == 'N' || c == CliKeyETX) {
            fputs(cancelled, stdout);
            return false;
        }
    }
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    kelo_check(cmd);
    kelo_check(usage);
    kelo_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}
