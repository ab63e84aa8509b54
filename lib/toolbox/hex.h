/*
 * Hexadecimal text of byte arrays, and its digits.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* out becomes two lower-case hex digits per byte; NULL bytes (with a non-zero length) or a NULL out
 * are broken contracts. */
void hex_bytes_to_string(const uint8_t* bytes, size_t length, KeloString* out);

/* The value of one hex digit (either case), or -1 for any other character. */
int hex_digit_value(char c);

#ifdef __cplusplus
}
#endif
