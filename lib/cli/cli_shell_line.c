/*
 * Edits the shell's command line and keeps its history. Each key handler changes the entry or the
 * cursor position and then prints just enough escape sequences to make the terminal match, so the
 * two must change together. Entry 0 of the history is the line being written, and Up and Down only
 * choose which entry is shown; a handler that changes text first calls
 * cli_shell_line_ensure_editing, which copies a recalled entry into entry 0. Enter files the line
 * in the history, resets the editor and hands a copy to cli_shell_execute_command. Column
 * arithmetic takes each byte of the prompt and the text as one terminal column.
 */
#include "cli_shell_line.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"

// Includes the ">: " suffix and the terminating zero, so at most 63 characters of prompt are
// shown.
#define CLI_SHELL_PROMPT_MAX 64U
#define CLI_SHELL_WHITE_SPACE " \n\r\t"

// Entry 0 is the line being written and the entries after it are run lines, newest first and
// without duplicates. The object owns all the strings.
struct CliShellLine {
    // Index of the entry on the screen; 0 is the line being written.
    size_t history_position;
    // Edit cursor as a byte offset into the shown entry, not a terminal column.
    size_t line_position;
    KeloString* history[CLI_SHELL_HISTORY_LENGTH];
    // Counts entry 0 as well, so it is at least 1.
    size_t history_entries;
    CliShell* shell;
    // Once set, Enter prints no further prompt after the command.
    bool about_to_exit;
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    kelo_check(shell);
    CliShellLine* line = malloc(sizeof(CliShellLine));
    line->shell = shell;
    line->history[0] = kelo_string_alloc();
    line->history_entries = 1;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    kelo_check(line);
    for(size_t i = 0; i < line->history_entries; i++) kelo_string_free(line->history[i]);
    free(line);
}

// Returns the number of characters actually in the buffer. snprintf reports the untruncated
// length, so a cut prompt counts as length - 1; length must be above 0. A null prompt gives ">: ",
// which is 3.
size_t cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t length) {
    const char* prompt = cli_shell_get_prompt(line->shell);
    int written = snprintf(buffer, length, "%s>: ", prompt ? prompt : "");
    kelo_check(written >= 0);
    return (size_t)written < length ? (size_t)written : length - 1;
}

static size_t cli_shell_line_prompt_length(CliShellLine* line) {
    char prompt[CLI_SHELL_PROMPT_MAX];
    return cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
}

void cli_shell_line_prompt(CliShellLine* line) {
    char prompt[CLI_SHELL_PROMPT_MAX];
    cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
    printf("\r\n%s", prompt);
    fflush(stdout);
}

// Returns the string itself, not a copy. Call cli_shell_line_ensure_editing before changing it, or
// the change may go to a line that is not on the screen.
KeloString* cli_shell_line_get_editing(CliShellLine* line) {
    return line->history[0];
}

// May be a stored history entry, so callers that only read can use it as it is, while edits belong
// in entry 0.
KeloString* cli_shell_line_get_selected(CliShellLine* line) {
    return line->history[line->history_position];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    return line->line_position;
}

// Stores the position unchecked and prints nothing; the caller keeps it within the entry and moves
// the terminal's cursor.
void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    line->line_position = position;
}

// Terminal columns start at 1: with the prompt ">: " and position 2 the result is 3 + 2 + 1 = 6.
size_t cli_shell_line_cursor_column(CliShellLine* line) {
    return cli_shell_line_prompt_length(line) + line->line_position + 1;
}

// Redraws over the current row: the text after the prompt is followed by an erase to the end of
// the row, which removes the rest of a longer earlier line.
void cli_shell_line_full_rerender(CliShellLine* line) {
    char prompt[CLI_SHELL_PROMPT_MAX];
    cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
    printf("\x1b[1G%s%s\x1b[0K\x1b[%zuG", prompt, kelo_string_get_cstr(cli_shell_line_get_selected(line)),
           cli_shell_line_cursor_column(line));
    fflush(stdout);
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    line->about_to_exit = true;
}

// Makes entry 0 the shown entry before an edit, so stored lines keep their text. Whatever was
// being written in entry 0 is replaced by the recalled line. The cursor keeps its place, limited
// to the length of the text.
void cli_shell_line_ensure_editing(CliShellLine* line) {
    if(line->history_position > 0) {
        kelo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    size_t length = kelo_string_size(line->history[0]);
    if(line->line_position > length) line->line_position = length;
}

// Only the blank counts as space; a tab, punctuation and bytes outside ASCII fall into the other
// class.
CliCharClass cli_shell_line_char_class(char c) {
    if(c == ' ') return CliCharClassSpace;
    if(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return CliCharClassWord;
    }
    return CliCharClassOther;
}

// Moves over one run of characters of the same class, so a word and the blank before it take two
// steps: in "help me", going left from 7 gives 5, then 4, then 0. The position must not exceed the
// length, which both callers ensure by limiting it first. At the end of the text in the given
// direction it stays put.
size_t cli_shell_line_skip_run(const KeloString* string, size_t position, CliSkipDirection direction) {
    size_t length = kelo_string_size(string);
    if(length == 0) return position;
    const char* text = kelo_string_get_cstr(string);
    if(direction == CliSkipDirectionLeft) {
        if(position == 0) return position;
        CliCharClass run = cli_shell_line_char_class(text[position - 1]);
        while(position > 0 && cli_shell_line_char_class(text[position - 1]) == run) position--;
    } else {
        if(position >= length) return position;
        CliCharClass run = cli_shell_line_char_class(text[position]);
        while(position < length && cli_shell_line_char_class(text[position]) == run) position++;
    }
    return position;
}

/* Enter: the shown line becomes entry 1 of the history (an equal older entry moves to the front
 * instead of being stored twice) and runs. */
static bool cli_shell_line_input_cr(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    KeloString* shown = line->history[line->history_position];
    // Trims the entry in place, so lines that differ only in outer white space count as equal in
    // the search below.
    kelo_string_trim(shown, CLI_SHELL_WHITE_SPACE);
    // A blank line is neither stored nor run; it just brings up a new prompt.
    if(kelo_string_empty(shown)) {
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }
    // The command runs on its own copy: the callee takes a string it could modify, and the history
    // must keep the line as entered.
    KeloString* command = kelo_string_alloc_set(shown);

    // A line typed again is treated as if its older entry had been recalled. Stored lines are
    // distinct, so the first match is the only one.
    if(line->history_position == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(kelo_string_equal(line->history[i], shown)) {
                line->history_position = i;
                break;
            }
        }
    }
    // Takes the entry out of its slot and puts it into entry 0, ready for the shift below. With
    // entry 0 "help", then "ls" and "help", the match is at 2; the count drops from 3 to 2, and
    // after the shift the order is a new empty line, "help", "ls".
    if(line->history_position > 0) {
        KeloString* recalled = line->history[line->history_position];
        for(size_t i = line->history_position; i + 1 < line->history_entries; i++) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        kelo_string_move(line->history[0], recalled);
    }
    // The shift writes one slot past the last entry, so a full history gives up its oldest line
    // first. If a duplicate was just taken out there is already room.
    if(line->history_entries == CLI_SHELL_HISTORY_LENGTH) {
        kelo_string_free(line->history[CLI_SHELL_HISTORY_LENGTH - 1]);
        line->history_entries--;
    }
    // Runs from the end down so that no pointer is overwritten before it has been moved.
    for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    line->history[0] = kelo_string_alloc();
    line->history_entries++;
    // The editor is back to an empty line before the command starts, so nothing that reads it
    // during the run sees the old text or position.
    line->line_position = 0;
    line->history_position = 0;

    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    kelo_string_free(command);
    // Checked after the run, because the command itself may lead to
    // cli_shell_line_set_about_to_exit.
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

// Up goes to older entries and Down back towards the line being written, which is still intact in
// entry 0 unless a recalled line was edited or run. At either end the key is taken without
// redrawing.
static bool cli_shell_line_input_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    size_t position = line->history_position;
    if(combo.key == CliKeyUp && position + 1 < line->history_entries) position++;
    if(combo.key == CliKeyDown && position > 0) position--;
    if(position == line->history_position) return true;
    line->history_position = position;
    char prompt[CLI_SHELL_PROMPT_MAX];
    cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
    printf("\x1b[1G%s%s\x1b[0K", prompt, kelo_string_get_cstr(line->history[position]));
    // Printing the entry left the terminal's cursor after its last character, so the edit cursor
    // goes to the end too.
    line->line_position = kelo_string_size(line->history[position]);
    fflush(stdout);
    return true;
}

static bool cli_shell_line_input_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    size_t length = kelo_string_size(cli_shell_line_get_selected(line));
    if(line->line_position > length) line->line_position = length;
    // Both cursors move one step together; at the edges neither moves, which keeps the terminal
    // out of the prompt.
    if(combo.key == CliKeyLeft && line->line_position > 0) {
        line->line_position--;
        printf("\x1b[1D");
    } else if(combo.key == CliKeyRight && line->line_position < length) {
        line->line_position++;
        printf("\x1b[1C");
    }
    fflush(stdout);
    return true;
}

static bool cli_shell_line_input_home(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    line->line_position = 0;
    printf("\x1b[%zuG", cli_shell_line_prompt_length(line) + 1);
    fflush(stdout);
    return true;
}

static bool cli_shell_line_input_end(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    line->line_position = kelo_string_size(cli_shell_line_get_selected(line));
    printf("\x1b[%zuG", cli_shell_line_cursor_column(line));
    fflush(stdout);
    return true;
}

static bool cli_shell_line_input_bksp(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    // Done before the position test, since it can pull the cursor back to the end of the text.
    cli_shell_line_ensure_editing(line);
    KeloString* editing = line->history[0];
    if(line->line_position == 0) {
        putchar(CliKeyBell);
    } else {
        line->line_position--;
        kelo_string_replace_at(editing, line->line_position, 1, "");
        // Steps back, prints the tail over the removed character and erases the one left over at
        // the end. Backspace at position 2 of "help" leaves "hlp" with position 1: "lp" is printed
        // and the cursor goes back 2.
        printf("\x1b[1D%s\x1b[0K", kelo_string_get_cstr(editing) + line->line_position);
        size_t after = kelo_string_size(editing) - line->line_position;
        // Skipped for an empty tail, because terminals read a count of 0 as 1 and would step back
        // into the text.
        if(after > 0) printf("\x1b[%zuD", after);
    }
    fflush(stdout);
    return true;
}

// Drops the line being written and leaves a recalled entry unchanged in the history.
static bool cli_shell_line_input_ctrl_c(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    kelo_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

// Leaves even when the line holds text, which is neither run nor stored. It runs "exit" through
// the normal command path.
static bool cli_shell_line_input_eot(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    line->about_to_exit = true;
    printf("^D");
    fflush(stdout);
    KeloString* command = kelo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    kelo_string_free(command);
    return true;
}

static bool cli_shell_line_input_ctrl_l(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    char prompt[CLI_SHELL_PROMPT_MAX];
    cli_shell_line_format_prompt(line, prompt, sizeof(prompt));
    // Clears the screen and the scrollback, goes to the top left corner and draws the prompt and
    // the entry anew; the edit cursor keeps its position.
    printf("\x1b[2J\x1b[3J\x1b[1;1H%s%s\x1b[%zuG", prompt, kelo_string_get_cstr(cli_shell_line_get_selected(line)),
           cli_shell_line_cursor_column(line));
    fflush(stdout);
    return true;
}

static bool cli_shell_line_input_ctrl_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    KeloString* shown = cli_shell_line_get_selected(line);
    size_t length = kelo_string_size(shown);
    if(line->line_position > length) line->line_position = length;
    line->line_position = cli_shell_line_skip_run(
        shown, line->line_position, combo.key == CliKeyLeft ? CliSkipDirectionLeft : CliSkipDirectionRight);
    printf("\x1b[%zuG", cli_shell_line_cursor_column(line));
    fflush(stdout);
    return true;
}

// Deletes from the cursor back over one run: "help me" with the cursor at 7 becomes "help " with
// the cursor at 5. At position 0 the range is empty and the text stays as it is.
static bool cli_shell_line_input_ctrl_bksp(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    cli_shell_line_ensure_editing(line);
    KeloString* editing = line->history[0];
    size_t start = cli_shell_line_skip_run(editing, line->line_position, CliSkipDirectionLeft);
    kelo_string_replace_at(editing, start, line->line_position - start, "");
    line->line_position = start;
    // Taken after the position is updated, since the column follows from it. The tail is printed
    // from there, and the cursor then returns to the same column.
    size_t column = cli_shell_line_cursor_column(line);
    printf("\x1b[%zuG%s\x1b[0K\x1b[%zuG", column, kelo_string_get_cstr(editing) + start, column);
    fflush(stdout);
    return true;
}

/* Printable ASCII only; anything else ends the dispatch unhandled. */
static bool cli_shell_line_input_normal(CliKeyCombo combo, void* context) {
    CliShellLine* line = context;
    // Space is the first key accepted and DEL the first one refused above it, so control codes and
    // special keys outside that range leave the line alone.
    if(combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key >= CliKeyDEL) return false;
    cli_shell_line_ensure_editing(line);
    KeloString* editing = line->history[0];
    // Measured after the copy above, which may have changed entry 0. A full line answers with the
    // bell and stays as it is.
    size_t length = kelo_string_size(editing);
    char c = (char)combo.key;
    if(length >= CLI_SHELL_LINE_MAX) {
        putchar(CliKeyBell);
    } else if(line->line_position == length) {
        kelo_string_push_back(editing, c);
        putchar(c);
        line->line_position++;
    } else {
        char text[2] = {c, 0};
        kelo_string_replace_at(editing, line->line_position, 0, text);
        // Insert mode is on for this one character: the terminal shifts the tail right by itself,
        // so the tail need not be printed again. Leaving the mode on would make later redraws push
        // text aside instead of overwriting it.
        printf("\x1b[4h%c\x1b[4l", c);
        line->line_position++;
    }
    fflush(stdout);
    return true;
}

// clang-format off
static const CliShellKeyComboRecord cli_shell_line_key_combo_records[] = {
    {{CliModKeyNo, CliKeyETX},         cli_shell_line_input_ctrl_c},
    {{CliModKeyNo, CliKeyEOT},         cli_shell_line_input_eot},
    {{CliModKeyNo, CliKeyCR},          cli_shell_line_input_cr},
    {{CliModKeyNo, CliKeyUp},          cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyDown},        cli_shell_line_input_up_down},
    {{CliModKeyNo, CliKeyLeft},        cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyRight},       cli_shell_line_input_left_right},
    {{CliModKeyNo, CliKeyHome},        cli_shell_line_input_home},
    {{CliModKeyNo, CliKeyEnd},         cli_shell_line_input_end},
    {{CliModKeyNo, CliKeyBackspace},   cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyDEL},         cli_shell_line_input_bksp},
    {{CliModKeyNo, CliKeyFF},          cli_shell_line_input_ctrl_l},
    {{CliModKeyCtrl, CliKeyLeft},      cli_shell_line_input_ctrl_left_right},
    {{CliModKeyCtrl, CliKeyRight},     cli_shell_line_input_ctrl_left_right},
    {{CliModKeyNo, CliKeyETB},         cli_shell_line_input_ctrl_bksp},
};
// clang-format on

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    .fallback = cli_shell_line_input_normal,
    .count = sizeof(cli_shell_line_key_combo_records) / sizeof(cli_shell_line_key_combo_records[0]),
    .records = cli_shell_line_key_combo_records,
};
