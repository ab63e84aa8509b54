/*
 * Converts between bytes and hexadecimal digits; the writer replaces the string's old text and
 * puts the high half of each byte first, so 0xA7 becomes "a7".
 */
#include "hex.h"

#include "kelo_check.h"

void hex_bytes_to_string(const uint8_t* bytes, size_t length, KeloString* out) {
    kelo_check(out);
    kelo_check(bytes || length == 0);
    static const char digits[] = "0123456789abcdef";
    kelo_string_reset(out);
    /* Two digits per byte and one place for the terminating null, so the loop need not grow the
       string. */
    kelo_string_reserve(out, length * 2 + 1);
    for(size_t i = 0; i < length; i++) {
        kelo_string_push_back(out, digits[bytes[i] >> 4]);
        kelo_string_push_back(out, digits[bytes[i] & 0x0F]);
    }
}

int hex_digit_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
