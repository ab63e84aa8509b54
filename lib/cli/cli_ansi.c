/*
 * Turns terminal bytes into key combinations one at a time, as a state machine whose whole memory
 * is the parser's state and pending modifiers. cli_ansi_parser_feed either steps deeper into an
 * escape sequence through cli_ansi_more or finishes a key through cli_ansi_done, which also resets
 * the parser. An ESC byte alone cannot tell the Esc key from the start of a sequence, so the
 * caller must also report silence through cli_ansi_parser_feed_timeout.
 */
#include "cli_ansi.h"

#include <stdlib.h>

#include "kelo_check.h"

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

_Static_assert(sizeof(CliKeyCombo) == 2, "two-byte combination");

CliAnsiParser* cli_ansi_parser_alloc(void) {
    return malloc(sizeof(CliAnsiParser));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    kelo_check(parser);
    free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char c) {
    switch(c) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

/* Resets the parser before handing out the key, so the next byte starts afresh whatever ended this
   sequence. */
static CliAnsiParserResult cli_ansi_done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return (CliAnsiParserResult){.is_done = true, .result = {.modifiers = modifiers, .key = key}};
}

static CliAnsiParserResult cli_ansi_more(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    return (CliAnsiParserResult){.is_done = false};
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    kelo_check(parser);
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(c == CliKeyEsc) return cli_ansi_more(parser, CliAnsiParserStateEscape);
        return cli_ansi_done(parser, CliModKeyNo, (CliKey)(uint8_t)c);
    case CliAnsiParserStateEscape:
        if(c == CliKeyEsc) return cli_ansi_done(parser, CliModKeyNo, CliKeyEsc);
        if(c == '[') return cli_ansi_more(parser, CliAnsiParserStateEscapeBrace);
        return cli_ansi_done(parser, CliModKeyAlt, (CliKey)(uint8_t)c);
    case CliAnsiParserStateEscapeBrace:
        if(c == '1') return cli_ansi_more(parser, CliAnsiParserStateEscapeBraceOne);
        return cli_ansi_done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateEscapeBraceOne:
        if(c == ';') return cli_ansi_more(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
        return cli_ansi_done(parser, CliModKeyNo, CliKeyUnrecognized);
    /* In ESC [ 1 ; 5 C the '5' gives 5 - 1 = 4, Ctrl, and 'C' then finishes as Ctrl+Right; a '2'
       gives 1, the Shift bit alone, so no modifier remains. */
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        /* xterm's modifier parameter m is 1 + the bits; Shift (bit 0) is dropped. */
        parser->modifiers = (CliModKey)((uint8_t)((uint8_t)(c - '0') - 1U) & (uint8_t)~1U);
        return cli_ansi_more(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        /* The modifiers are passed by value, so the reset in cli_ansi_done does not lose them. */
        return cli_ansi_done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
    }
    kelo_crash("bad parser state");
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    kelo_check(parser);
    /* Read before the reset below, which erases the difference between a lone ESC and a longer
       partial sequence. */
    bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    if(lone_escape) return (CliAnsiParserResult){.is_done = true, .result = {CliModKeyNo, CliKeyEsc}};
    return (CliAnsiParserResult){.is_done = false};
}
