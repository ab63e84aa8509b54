/*
 * C-library functions that the packaged ThorVG library was linked against but this machine's C library
 * (2.36) does not have yet. tools/bootstrap builds this as libthorvg_glibc_shim.so beside the library and
 * makes the library need it.
 *
 * __isoc23_strtol: strtol as C23 defines it, which also reads the "0b" / "0B" prefix of a binary
 * number when the base is 0 or 2.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

long __isoc23_strtol(const char* text, char** end, int base) {
    const char* at = text;
    while (isspace((unsigned char)*at)) at++;
    const char* digits = at;
    if (*digits == '+' || *digits == '-') digits++;
    if ((base == 0 || base == 2) && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B') &&
        (digits[2] == '0' || digits[2] == '1')) {
        int negative = *at == '-';
        unsigned long value = 0;
        int overflow = 0;
        const char* p = digits + 2;
        for (; *p == '0' || *p == '1'; p++) {
            if (value > (ULONG_MAX >> 1)) overflow = 1;
            value = (value << 1) | (unsigned long)(*p - '0');
        }
        if (end) *end = (char*)p;
        unsigned long limit = negative ? (unsigned long)LONG_MAX + 1UL : (unsigned long)LONG_MAX;
        if (overflow || value > limit) {
            errno = ERANGE;
            return negative ? LONG_MIN : LONG_MAX;
        }
        return negative ? (long)(0UL - value) : (long)value;
    }
    return strtol(text, end, base);
}
