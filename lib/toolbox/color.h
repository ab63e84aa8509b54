/*
 * Colours: the four-byte Color (blue, green, red, alpha; read as a little-endian word it is
 * 0xAARRGGBB), conversions from numbers and text, and grey pixel packing.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

#ifdef __cplusplus
static_assert(sizeof(Color) == 4, "Color is four bytes");
#else
_Static_assert(sizeof(Color) == 4, "Color is four bytes");
#endif

/* 0xRRGGBB with alpha 0xFF; a value of 0x1000000 or more is a broken contract. */
Color color_hex_to_rgb(uint32_t rgb);
/* 0xRRGGBBAA. */
Color color_hexa_to_rgb(uint32_t rgba);
/* Nine characters: one not examined (normally "#"), then exactly eight hex digits RRGGBBAA. */
bool color_parse_hexa_string(const char* text, Color* out);
/* Packs size 8-bit grey pixels into size / 2 bytes, the first of each pair in the low nibble; an odd
 * last pixel is dropped. */
void color_buf_l8_to_l4(void* dst, const void* src, size_t size);

#ifdef __cplusplus
}
#endif
