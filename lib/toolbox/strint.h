/*
 * Strict text-to-integer conversion.
 *
 * White space is skipped, then one optional sign. Base 0 takes the base from the prefix: "0x" 16,
 * "0b" 2, a leading "0" 8, else 10. A prefix is skipped only when it belongs to the base used, so in
 * base 16 "0b11" is the number 0xB11. Reading stops at the first byte that is not a digit of the
 * base; end (may be NULL) gets the position after the last digit. out (may be NULL) is written only
 * on success.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,     /* a second sign, or "-" for an unsigned target */
    StrintParseAbsentError = 2,   /* no digit */
    StrintParseOverflowError = 3, /* beyond the target's range */
} StrintParseError;

StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int64(const char* text, char** end, int64_t* out, uint8_t base);

/* An IPv4 address: four decimal parts joined by ".", each at most 255 (a part beyond 32 bits does not
 * wrap into it), and nothing after them. bytes is written only on success. */
bool strint_to_ipv4(const char* text, uint8_t bytes[4]);

#ifdef __cplusplus
}
#endif
