/*
 * Turns text into bounded integers through one shared parser that works on an unsigned 64-bit
 * magnitude and a separate sign. Each public converter passes the largest magnitude its type
 * allows for either sign, then applies the sign and narrows the value, which cannot lose bits
 * because the limit was already enforced. The IPv4 parser chains four unsigned conversions, using
 * the end position of one part to find the next.
 */
#include "strint.h"

#include <stdbool.h>
#include <stddef.h>

#include "kelo_check.h"

static bool strint_is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

static int strint_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'z') return c - 'a' + 10;
    if(c >= 'A' && c <= 'Z') return c - 'A' + 10;
    /* Above the highest base of 36, so other bytes, the terminating NUL included, end the digit
       loop. */
    return 99;
}

/* The magnitude and its sign; limit is the largest magnitude the target allows for that sign. */
static StrintParseError strint_to_uint64_internal(const char* text, char** end, uint64_t* magnitude, bool* negative,
                                                  uint64_t positive_limit, uint64_t negative_limit, uint8_t base) {
    kelo_check(text);
    kelo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = text;
    while(strint_is_space(*p)) p++;

    *negative = false;
    if(*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-') return StrintParseSignError;
    }
    /* A negative limit of 0 marks an unsigned target, so even "-0" is refused. */
    if(*negative && negative_limit == 0) return StrintParseSignError;

    uint8_t prefix_base = 10;
    size_t prefix_length = 0;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        prefix_base = 16;
        prefix_length = 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        prefix_base = 2;
        prefix_length = 2;
    } else if(p[0] == '0') {
        prefix_base = 8;
        prefix_length = 1;
    }
    if(base == 0) base = prefix_base;
    /* A prefix belongs to its own base only: "0b" in base 16 is the start of a number. The lone "0"
     * of base 8 is a digit in every base, so skipping it changes nothing. */
    if(base == prefix_base) p += prefix_length;
    /* In "0" the only digit was skipped as a prefix, so the loop may find none and the result is
       still a valid 0. "0x" without digits stays an error. */
    bool lone_zero = prefix_base == 8 && base == 8;

    const uint64_t limit = *negative ? negative_limit : positive_limit;
    uint64_t value = 0;
    bool any = false;
    while(true) {
        int digit = strint_digit(*p);
        if(digit >= base) break;
        /* Tests before multiplying, so value cannot wrap. With limit 2147483647 in base 10 and
           value 214748364, digit 7 passes (2147483640 / 10 = 214748364) and digit 8 fails
           (2147483639 / 10 = 214748363). */
        if(value > (limit - (uint64_t)digit) / base) return StrintParseOverflowError;
        value = value * base + (uint64_t)digit;
        any = true;
        p++;
    }
    if(!any && !lone_zero) return StrintParseAbsentError;
    if(end) *end = (char*)p;
    *magnitude = value;
    return StrintParseNoError;
}

StrintParseError strint_to_int32(const char* text, char** end, int32_t* out, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    /* The negative limit is one larger, so "-2147483648" is accepted while "2147483648" overflows. */
    StrintParseError error =
        strint_to_uint64_internal(text, end, &magnitude, &negative, INT32_MAX, (uint64_t)INT32_MAX + 1, base);
    if(error == StrintParseNoError && out) {
        *out = negative ? (int32_t)(0 - magnitude) : (int32_t)magnitude;
    }
    return error;
}

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* out, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    StrintParseError error = strint_to_uint64_internal(text, end, &magnitude, &negative, UINT32_MAX, 0, base);
    if(error == StrintParseNoError && out) *out = (uint32_t)magnitude;
    return error;
}

StrintParseError strint_to_int64(const char* text, char** end, int64_t* out, uint8_t base) {
    uint64_t magnitude;
    bool negative;
    StrintParseError error =
        strint_to_uint64_internal(text, end, &magnitude, &negative, INT64_MAX, (uint64_t)INT64_MAX + 1, base);
    if(error == StrintParseNoError && out) {
        *out = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    }
    return error;
}

bool strint_to_ipv4(const char* text, uint8_t bytes[4]) {
    uint8_t parts[4];
    const char* at = text;
    for(size_t i = 0; i < 4; i++) {
        uint32_t part = 0;
        char* end = NULL;
        /* Base 10 is explicit, so "010" is ten and not octal eight. */
        if(strint_to_uint32(at, &end, &part, 10) != StrintParseNoError || part > 255) return false;
        if(*end != (i < 3 ? '.' : '\0')) return false;
        parts[i] = (uint8_t)part;
        /* Steps over the dot; after the fourth part the pointer is not read again. */
        at = end + 1;
    }
    for(size_t i = 0; i < 4; i++) bytes[i] = parts[i];
    return true;
}
