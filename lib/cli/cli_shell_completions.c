/*
 * Completes command names for the line editor: it collects the registry names that begin with the
 * word left of the cursor and either inserts the single match or draws a grid of them below the
 * prompt. Key handlers turn keys into actions, and cli_shell_completions_render carries out each
 * one and flushes stdout once at its end. Drawing relies on the terminal's cursor: each step
 * starts from the prompt's row and has to return there, or the next relative move lands on the
 * wrong row. The text and edit cursor belong to the CliShellLine, so inserting a name changes that
 * object. is_displaying decides whether a handler takes a key or leaves it unhandled.
 */
#include "cli_shell_completions.h"

#include <stdio.h>
#include <stdlib.h>

#include "kelo_check.h"

// The registries, shell and line are borrowed and outlive this object's use of them. The variants
// are copies owned here, and selected indexes into them.
struct CliShellCompletions {
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    // Holds variant_count strings in room for variant_capacity pointers; the room is kept between
    // fills.
    KeloString** variants;
    size_t variant_count;
    size_t variant_capacity;
    size_t selected;
    // True while the grid is on the screen. Inserting a single match directly does not set it.
    bool is_displaying;
};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    kelo_check(registries);
    kelo_check(shell);
    kelo_check(line);
    CliShellCompletions* completions = malloc(sizeof(CliShellCompletions));
    completions->registries = registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

// Frees the strings but keeps the pointer array and its capacity, so the next fill can reuse them.
static void cli_shell_completions_clear(CliShellCompletions* completions) {
    for(size_t i = 0; i < completions->variant_count; i++) kelo_string_free(completions->variants[i]);
    completions->variant_count = 0;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    kelo_check(completions);
    cli_shell_completions_clear(completions);
    free(completions->variants);
    free(completions);
}

// Looks at the text left of the cursor and ignores the rest: with "helo" and the cursor after
// "he", the word to complete is "he", and "lo" stays behind whatever gets inserted.
CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    KeloString* shown = cli_shell_line_get_selected(completions->line);
    size_t cursor = cli_shell_line_get_line_position(completions->line);
    if(cursor > kelo_string_size(shown)) cursor = kelo_string_size(shown);
    KeloString* text = kelo_string_alloc();
    kelo_string_set_n(text, shown, 0, cursor);

    CliShellCompletionSegment segment = {.type = CliShellCompletionSegmentTypeCommand};
    for(;;) {
        size_t space = kelo_string_search_char(text, ' ', segment.start);
        if(space == KELO_STRING_FAILURE || space > segment.start + 1) break;
        segment.start++;
    }
    // A space still found from start on means the cursor is past the command word. For "help ge"
    // with the cursor at 7 the space at 4 gives an arguments segment with start 7 and length 0;
    // for "he" there is none, giving a command segment with start 0 and length 2.
    if(kelo_string_search_char(text, ' ', segment.start) != KELO_STRING_FAILURE) {
        segment.type = CliShellCompletionSegmentTypeArguments;
        segment.start = cursor;
        segment.length = 0;
    } else {
        segment.length = cursor - segment.start;
    }
    kelo_string_free(text);
    return segment;
}

// Stores a copy of the name, so the list stays valid after the registry is unlocked. The array
// starts at 8 entries and doubles: the ninth name makes it 16.
static void cli_shell_completions_add(CliShellCompletions* completions, const KeloString* name) {
    if(completions->variant_count == completions->variant_capacity) {
        completions->variant_capacity = completions->variant_capacity ? completions->variant_capacity * 2 : 8;
        completions->variants = realloc(completions->variants, completions->variant_capacity * sizeof(KeloString*));
    }
    completions->variants[completions->variant_count++] = kelo_string_alloc_set(name);
}

// Rebuilds the list from the current line. In the arguments part the list stays empty, which the
// grid shows as "no completions". An empty word matches every name.
void cli_shell_completions_fill_variants(CliShellCompletions* completions) {
    cli_shell_completions_clear(completions);
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    KeloString* word = kelo_string_alloc();
    kelo_string_set_n(word, cli_shell_line_get_selected(completions->line), segment.start, segment.length);
    for(size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = completions->registries[r];
        // The lock is held for the whole walk, since the iterator and the names it yields point
        // into the registry.
        cli_registry_lock(registry);
        CliCommandDictIterator iterator;
        cli_command_dict_iterator_init(&iterator, cli_registry_get_commands(registry));
        const KeloString* name;
        while(cli_command_dict_next(&iterator, &name, NULL)) {
            // Names are appended in registry order without a duplicate check, so one present in
            // both registries is listed twice.
            if(kelo_string_start_with(name, word)) cli_shell_completions_add(completions, name);
        }
        cli_registry_unlock(registry);
    }
    kelo_string_free(word);
}

/* The column just after the end of the shown entry. */
static size_t cli_shell_completions_end_column(CliShellCompletions* completions) {
    // cli_shell_line_cursor_column counts from the line's own cursor, so that is moved to the end
    // for the calculation and then put back.
    size_t position = cli_shell_line_get_line_position(completions->line);
    cli_shell_line_set_line_position(completions->line,
                                     kelo_string_size(cli_shell_line_get_selected(completions->line)));
    size_t column = cli_shell_line_cursor_column(completions->line);
    cli_shell_line_set_line_position(completions->line, position);
    return column;
}

// Draws the whole grid from the prompt's row and brings the cursor back to the edit position
// there. The selected name is shown in reverse video.
static void cli_shell_completions_full(CliShellCompletions* completions) {
    printf("\n\r");
    for(size_t i = 0; i < completions->variant_count; i++) {
        const char* name = kelo_string_get_cstr(completions->variants[i]);
        if(i == completions->selected) {
            printf("\x1b[7m%-30s\x1b[0m", name);
        } else {
            printf("%-30s", name);
        }
        // A full row ends with a line break even when it is the last one; the move back up below
        // counts on that.
        if((i + 1) % CLI_SHELL_COMPLETION_COLUMNS == 0) printf("\r\n");
    }
    if(completions->variant_count == 0) printf("\x1b[31mno completions\x1b[0m");
    // Clears what is left below the grid, then goes up. Four names: one line break to enter the
    // grid and one after the third name make 2 rows down, and 4 / 3 + 1 = 2 rows up. With no names
    // it is 0 / 3 + 1 = 1.
    printf("\x1b[0J\x1b[%zuA\x1b[%zuG", completions->variant_count / CLI_SHELL_COMPLETION_COLUMNS + 1,
           cli_shell_line_cursor_column(completions->line));
    completions->is_displaying = true;
}

// Erases from the end of the shown entry to the end of the screen, which removes the grid but
// keeps the line, then returns to the edit cursor. Closing a grid that is not shown fails the
// check.
static void cli_shell_completions_close(CliShellCompletions* completions) {
    kelo_check(completions->is_displaying);
    printf("\x1b[%zuG\x1b[0J\x1b[%zuG", cli_shell_completions_end_column(completions),
           cli_shell_line_cursor_column(completions->line));
    completions->is_displaying = false;
}

// Puts the selected name in place of the typed word and redraws the line, leaving is_displaying
// alone. With no names it does nothing.
static void cli_shell_completions_select_no_close(CliShellCompletions* completions) {
    if(completions->variant_count == 0) return;
    // A recalled history entry has to be copied into the editable one first: the replacement is
    // made there, and the segment is computed from the entry that is then shown.
    cli_shell_line_ensure_editing(completions->line);
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    KeloString* editing = cli_shell_line_get_editing(completions->line);
    const KeloString* name = completions->variants[completions->selected];
    kelo_string_replace_at(editing, segment.start, segment.length, kelo_string_get_cstr(name));
    // As large as the line editor's prompt buffer, so a long prompt is cut at the same column in
    // both.
    char prompt[64];
    size_t prompt_length = cli_shell_line_format_prompt(completions->line, prompt, sizeof(prompt));
    printf("\x1b[%zuG%s\x1b[0K", prompt_length + 1, kelo_string_get_cstr(editing));
    // The cursor moves by the difference in length: "he" at position 2 completed to "help" gives 2
    // + 4 - 2 = 4, just after the name.
    size_t position = cli_shell_line_get_line_position(completions->line) + kelo_string_size(name);
    position = position > segment.length ? position - segment.length : 0;
    cli_shell_line_set_line_position(completions->line, position);
    /* The terminal's cursor stands at the end of the line; the edit cursor may be before it. */
    if(position < kelo_string_size(editing)) printf("\x1b[%zuG", cli_shell_line_cursor_column(completions->line));
}

/* Moves the terminal's cursor from the line below the prompt to item index and draws it. */
static void cli_shell_completions_draw_item(CliShellCompletions* completions, size_t index, bool selected) {
    // Index 4 is row 1, column 1, so the cursor goes down one row and to terminal column 1 * 30 +
    // 1 = 31.
    size_t row = index / CLI_SHELL_COMPLETION_COLUMNS;
    size_t column = index % CLI_SHELL_COMPLETION_COLUMNS;
    // Row 0 must skip the move, because terminals take a count of 0 as 1.
    if(row > 0) printf("\x1b[%zuB", row);
    printf("\x1b[%zuG", column * CLI_SHELL_COMPLETION_WIDTH + 1);
    const char* name = kelo_string_get_cstr(completions->variants[index]);
    if(selected) {
        printf("\x1b[7m%-30s\x1b[0m", name);
    } else {
        printf("%-30s", name);
        // An unselected item hands the cursor back to the grid's first row, so another item can be
        // drawn from there. A selected one leaves it in its own row, and the caller goes up from
        // that row.
        if(row > 0) printf("\x1b[%zuA", row);
        printf("\x1b[1G");
    }
}

// Computes the new index, then redraws just the old and the new item. Up and Down run through the
// columns and carry on in the neighbouring one at the ends; Left and Right step through the list
// in index order.
static void cli_shell_completions_move(CliShellCompletions* completions, CliShellCompletionsAction action) {
    size_t n = completions->variant_count;
    if(n == 0) return;
    long s = (long)completions->selected;
    long columns = (long)(n < CLI_SHELL_COMPLETION_COLUMNS ? n : CLI_SHELL_COMPLETION_COLUMNS);
    long x = s % 3;
    long y = s / 3;
// Rows used by a column, where the first n % 3 columns have one more. Five names give 2, 2 and 1
// rows.
#define CLI_ROWS(column) ((long)(n / 3) + ((column) < (long)(n % 3) ? 1 : 0))
    long next;
    switch(action) {
    case CliShellCompletionsActionLeft:
        next = s - 1;
        break;
    case CliShellCompletionsActionRight:
        next = s + 1;
        break;
    case CliShellCompletionsActionUp:
        // From the top row, Up goes to the last item of the column to the left, and from column 0
        // to the rightmost. With five names, Up from index 1 picks column 0, and (2 - 1) * 3 + 0 =
        // 3.
        if(y - 1 < 0) {
            long column = x > columns ? 0 : (x == 0 ? columns - 1 : x - 1);
            next = (CLI_ROWS(column) - 1) * 3 + column;
        } else {
            next = (y - 1) * 3 + x;
        }
        break;
    case CliShellCompletionsActionDown:
        // From a column's last item, Down goes to the top of the next column, and from the
        // rightmost back to index 0.
        if(y + 1 >= CLI_ROWS(x)) {
            next = x + 1 >= columns ? 0 : x + 1;
        } else {
            next = (y + 1) * 3 + x;
        }
        break;
    default:
        kelo_crash("bad completions move");
    }
#undef CLI_ROWS
    // Right from the last item wraps to the first, and Left from the first wraps to the last.
    if(next >= (long)n) next = 0;
    if(next < 0) next = (long)n - 1;
    if((size_t)next == completions->selected) return;

    size_t old = completions->selected;
    completions->selected = (size_t)next;
    printf("\n\r");
    // The old item goes first because drawing it returns the cursor to the grid's first row, where
    // drawing the new one has to start.
    cli_shell_completions_draw_item(completions, old, false);
    cli_shell_completions_draw_item(completions, completions->selected, true);
    printf("\x1b[%zuA\x1b[%zuG", completions->selected / CLI_SHELL_COMPLETION_COLUMNS + 1,
           cli_shell_completions_end_column(completions));
}

// Every action passes through here. The helpers print without flushing, so a caller that skips
// this function must flush stdout itself.
void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
    kelo_check(completions);
    switch(action) {
    case CliShellCompletionsActionOpen:
        kelo_check(!completions->is_displaying);
        cli_shell_completions_fill_variants(completions);
        // Reset before the insertion below, which reads the variant at this index.
        completions->selected = 0;
        // A single match is inserted at once and the grid stays closed. None or several open the
        // grid.
        if(completions->variant_count == 1) {
            cli_shell_completions_select_no_close(completions);
        } else {
            cli_shell_completions_full(completions);
        }
        break;
    case CliShellCompletionsActionClose:
        cli_shell_completions_close(completions);
        break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight:
        cli_shell_completions_move(completions, action);
        break;
    case CliShellCompletionsActionSelect:
        // Insertion comes first, since closing erases from the end of the updated line.
        cli_shell_completions_select_no_close(completions);
        cli_shell_completions_close(completions);
        break;
    case CliShellCompletionsActionSelectNoClose:
        cli_shell_completions_select_no_close(completions);
        break;
    case CliShellCompletionsActionFullRerender:
        cli_shell_completions_full(completions);
        break;
    default:
        kelo_crash("bad completions action");
    }
    fflush(stdout);
}

// Does nothing while the grid is closed, so it can be called after any redraw of the line.
void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    kelo_check(completions);
    if(completions->is_displaying) cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
}

// With the grid open, Enter inserts the name without running the line; with it closed, the key is
// left unhandled.
static bool key_combo_cr(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, CliShellCompletionsActionSelect);
    return true;
}

static bool key_combo_up_down(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions,
                                 combo.key == CliKeyUp ? CliShellCompletionsActionUp : CliShellCompletionsActionDown);
    return true;
}

static bool key_combo_left_right(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, combo.key == CliKeyLeft ? CliShellCompletionsActionLeft
                                                                      : CliShellCompletionsActionRight);
    return true;
}

// Takes the key in both states: Tab opens the grid, and while it is open moves to the next name as
// Right does.
static bool key_combo_tab(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    cli_shell_completions_render(completions, completions->is_displaying ? CliShellCompletionsActionRight
                                                                         : CliShellCompletionsActionOpen);
    return true;
}

static bool key_combo_esc(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    return true;
}

// For keys without a record of their own: the grid is closed before the key takes effect, and
// false leaves the key itself still to be handled.
static bool hide_if_open_and_continue_handling(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = context;
    if(completions->is_displaying) cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    return false;
}

// clang-format off
static const CliShellKeyComboRecord cli_shell_completions_key_combo_records[] = {
    {{CliModKeyNo, CliKeyCR},    key_combo_cr},
    {{CliModKeyNo, CliKeyUp},    key_combo_up_down},
    {{CliModKeyNo, CliKeyDown},  key_combo_up_down},
    {{CliModKeyNo, CliKeyLeft},  key_combo_left_right},
    {{CliModKeyNo, CliKeyRight}, key_combo_left_right},
    {{CliModKeyNo, CliKeyTab},   key_combo_tab},
    {{CliModKeyNo, CliKeyEsc},   key_combo_esc},
};
// clang-format on

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    .fallback = hide_if_open_and_continue_handling,
    .count = sizeof(cli_shell_completions_key_combo_records) / sizeof(cli_shell_completions_key_combo_records[0]),
    .records = cli_shell_completions_key_combo_records,
};
