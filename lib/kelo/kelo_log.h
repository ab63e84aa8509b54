/*
 * The log: lines under a tag and a level, handed to a list of output handlers.
 *
 * A line reads "<tick> <colour>[<letter>][<tag>] \x1b[0m<message>\r\n" and reaches every handler as
 * three calls (header, message, line end) under a recursive mutex, so a handler may log itself and
 * lines of different threads never mix. Log lines from an interrupt produce nothing.
 *
 * Raw output (kelo_log_tx and the put functions) has no header and no line end; from an interrupt or
 * with interrupts masked it is dropped while a thread holds the log mutex.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloLogLevelDefault = 0, /* set means Info */
    KeloLogLevelNone = 1,
    KeloLogLevelError = 2,
    KeloLogLevelWarn = 3,
    KeloLogLevelInfo = 4,
    KeloLogLevelDebug = 5,
    KeloLogLevelTrace = 6,
} KeloLogLevel;

typedef struct {
    const char* str;
    KeloLogLevel level;
} KeloLogLevelDescription;

#define KELO_LOG_LEVEL_COUNT 7U
/* "default", "none", "error", "warn", "info", "debug", "trace", in level order. */
extern const KeloLogLevelDescription KELO_LOG_LEVEL_DESCRIPTIONS[KELO_LOG_LEVEL_COUNT];

typedef void (*KeloLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    KeloLogHandlerCallback callback;
    void* context;
} KeloLogHandler;

/* Level Info, no handlers. Once, before the scheduler starts. */
void kelo_log_init(void);

/* Newest first. False (nothing added) when the same pair is present; a NULL callback is a check
 * failure. */
bool kelo_log_add_handler(KeloLogHandler handler);
/* Removes every entry equal to the pair; true when one was removed. */
bool kelo_log_remove_handler(KeloLogHandler handler);

/* Writes one line when level is at most the current level. */
void kelo_log_print_format(KeloLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Above Trace is a check failure; Default sets Info. */
void kelo_log_set_level(KeloLogLevel level);
KeloLogLevel kelo_log_get_level(void);

bool kelo_log_level_to_string(KeloLogLevel level, const char** str);
/* Exact, case-sensitive name. */
bool kelo_log_level_from_string(const char* str, KeloLogLevel* level);

void kelo_log_tx(const uint8_t* data, size_t size);
void kelo_log_puts(const char* data);
/* Decimal. */
void kelo_log_putu32(uint32_t value);
/* Lowercase hexadecimal, no prefix, no leading zeros. */
void kelo_log_puthex32(uint32_t value);

#ifdef __cplusplus
}
#endif
