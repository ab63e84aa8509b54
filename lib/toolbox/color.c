/*
 * Converts packed numbers and text to Color and packs grey pixels two to a byte; the text parser
 * checks the digits, then shares the number conversion.
 */
#include "color.h"

#include <string.h>

#include "hex.h"
#include "kelo_check.h"
#include "strint.h"

#define COLOR_TEXT_LENGTH 9u

Color color_hex_to_rgb(uint32_t rgb) {
    kelo_check(rgb < 0x1000000u);
    return (Color){.b = rgb & 0xFF, .g = (rgb >> 8) & 0xFF, .r = (rgb >> 16) & 0xFF, .a = 0xFF};
}

Color color_hexa_to_rgb(uint32_t rgba) {
    return (Color){.b = (rgba >> 8) & 0xFF, .g = (rgba >> 16) & 0xFF, .r = (rgba >> 24) & 0xFF, .a = rgba & 0xFF};
}

bool color_parse_hexa_string(const char* text, Color* out) {
    kelo_check(text);
    kelo_check(out);
    if(strlen(text) != COLOR_TEXT_LENGTH) return false;
    /* Every one of the eight must be a digit: a partial number such as "#12zz5678" is no colour. */
    for(size_t i = 1; i < COLOR_TEXT_LENGTH; i++) {
        if(hex_digit_value(text[i]) < 0) return false;
    }
    uint32_t value;
    /* Skips the first character: "#FF8000C0" gives 0xFF8000C0, so red 0xFF, green 0x80, blue 0x00
       and alpha 0xC0. */
    if(strint_to_uint32(text + 1, NULL, &value, 16) != StrintParseNoError) return false;
    *out = color_hexa_to_rgb(value);
    return true;
}

void color_buf_l8_to_l4(void* dst, const void* src, size_t size) {
    kelo_check(dst || size < 2);
    kelo_check(src || size == 0);
    uint8_t* out = dst;
    const uint8_t* in = src;
    for(size_t i = 0; i < size / 2; i++) {
        /* Keeps the high four bits of each pixel: 0x12 then 0xF4 become 0xF1. */
        out[i] = (uint8_t)((in[2 * i + 1] & 0xF0) | (in[2 * i] >> 4));
    }
}
