/*
 * Cuts a byte stream into text lines and keeps the numbers found in them in a small table of
 * counters. Bytes gather in the reader's line buffer across feed calls, so a line may arrive in
 * pieces; its end has the line parsed and the buffer emptied. The reader must be reset before its
 * first feed, since the parser compares words with the key pointers that the reset puts in the
 * table.
 */
#include "per_cli_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define PER_CLI_ESC 0x1B

static const char* const per_cli_keys[PerCliStatCount] = {
    "start_app:", "tx_dones:", "crc_fail_cnt:", "crc_pass_cnt:", "rssi:",
};

void per_cli_reader_zero_stats(PerCliReader* reader) {
    for(size_t i = 0; i < PerCliStatCount; i++) {
        reader->stats[i].key = per_cli_keys[i];
        reader->stats[i].value = 0;
    }
}

void per_cli_reader_reset(PerCliReader* reader) {
    per_cli_reader_zero_stats(reader);
    reader->line_length = 0;
    reader->line_too_long = false;
}

/* The next word of text at *at (separators skipped), copied into word; false when none is left. */
static bool per_cli_next_word(const char** at, const char* separator, char* word, size_t word_size) {
    const char* p = *at + strspn(*at, separator);
    size_t length = strcspn(p, separator);
    if(length == 0) return false;
    if(length >= word_size) length = word_size - 1;
    memcpy(word, p, length);
    word[length] = '\0';
    *at = p + strcspn(p, separator);
    return true;
}

static int32_t per_cli_decimal(const char* word) {
    char* end = NULL;
    errno = 0;
    long value = strtol(word, &end, 10);
    /* "12dB" and "99999999999" both count as 0; the errno test catches the overflow where long has
       32 bits. */
    if(end == word || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
    return (int32_t)value;
}

bool ble_per_cli_parse_msg(PerCliStatRow* stats, const char* line, const char* separator) {
    const char* rest = strpbrk(line, separator);
    rest = rest ? rest + 1 : line;
    char key[PER_CLI_LINE_MAX];
    char value[PER_CLI_LINE_MAX];
    if(!per_cli_next_word(&rest, separator, key, sizeof(key))) return false;
    int32_t number = per_cli_next_word(&rest, separator, value, sizeof(value)) ? per_cli_decimal(value) : 0;
    for(size_t i = 0; i < PerCliStatCount; i++) {
        if(strcmp(key, stats[i].key) != 0) continue;
        if(i == PerCliStatRssi) {
            stats[i].value = number;
        } else {
            /* Wraps like the 32-bit counter it is, without signed overflow. */
            stats[i].value = (int32_t)((uint32_t)stats[i].value + (uint32_t)number);
        }
        return true;
    }
    return false;
}

static bool per_cli_reader_end_line(PerCliReader* reader) {
    bool changed = false;
    if(!reader->line_too_long) {
        reader->line[reader->line_length] = '\0';
        changed = ble_per_cli_parse_msg(reader->stats, reader->line, " ");
    }
    reader->line_length = 0;
    reader->line_too_long = false;
    return changed;
}

bool per_cli_reader_feed(PerCliReader* reader, const uint8_t* data, size_t size) {
    bool changed = false;
    for(size_t i = 0; i < size; i++) {
        const uint8_t c = data[i];
        if(c == '\r') continue;
        if(c == '\n' || c == PER_CLI_ESC) {
            /* ESC is not stored, so the rest of a colour code opens the next line and goes with
               its dropped first word. */
            changed |= per_cli_reader_end_line(reader);
        } else if(reader->line_length + 1 < PER_CLI_LINE_MAX) {
            /* Stops at 127 characters, which leaves the last byte for the terminator. */
            reader->line[reader->line_length++] = (char)c;
        } else {
            reader->line_too_long = true;
        }
    }
    return changed;
}
