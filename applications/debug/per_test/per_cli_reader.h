/*
 * The output of the co-processor's radio test programs, read as text lines: "\r" is skipped, "\n" or
 * ESC (the start of a colour sequence) ends a line. Each line is "WORD KEY VALUE": the first word is
 * dropped, KEY picks a counter, VALUE is decimal (0 when it is not a number). "rssi:" keeps the last
 * value, the other counters add up. Plain C with no kernel, so the host tests and the fuzz target
 * link it alone. Not thread-safe: one writer, readers see single 32-bit values.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PerCliStatStartApp = 0,
    PerCliStatTxDones = 1,
    PerCliStatCrcFailCnt = 2,
    PerCliStatCrcPassCnt = 3,
    PerCliStatRssi = 4,
    PerCliStatCount = 5,
} PerCliStat;

typedef struct {
    const char* key;
    int32_t value;
} PerCliStatRow;

/* Longer lines are no counter line of the programs: they are dropped whole, never cut. */
#define PER_CLI_LINE_MAX 128U

typedef struct {
    PerCliStatRow stats[PerCliStatCount];
    char line[PER_CLI_LINE_MAX];
    size_t line_length;
    bool line_too_long;
} PerCliReader;

/* Counters at 0, no line begun. */
void per_cli_reader_reset(PerCliReader* reader);
void per_cli_reader_zero_stats(PerCliReader* reader);

/* One line without its end; true when it updated a counter. */
bool ble_per_cli_parse_msg(PerCliStatRow* stats, const char* line, const char* separator);

/* Walks the bytes; true when any completed line updated a counter. */
bool per_cli_reader_feed(PerCliReader* reader, const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
