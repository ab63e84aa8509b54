/*
 * printf routing.
 *
 * The C library's printf family, character output and input calls of every object in an executable
 * that links this library go to the replacements here: formatting by the compact formatter below,
 * output to the calling thread's stdout, input from its stdin. Without a current task (before the
 * scheduler starts) output goes to the log's raw output. The library's assertion failure crashes
 * with the expression text; abort crashes with "AbortHandler".
 *
 * Conversions: d i u x X o p s c % f, lengths hh h l ll z j t, flags - 0 space + #, width and
 * precision (numbers or *).
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The formatter's character sink: one character to the calling thread's stdout. */
void _putchar(char character);

typedef void (*PrintOutput)(char character, void* context);

/* Formats into output; returns the number of characters produced. */
int print_format(PrintOutput output, void* context, const char* format, va_list args);

#ifdef __cplusplus
}
#endif
