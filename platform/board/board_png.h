// PNG files of what the panel models show (host side only).
#pragma once

#include <cstdint>

// Writes an 8-bit picture of width x height pixels, rows packed: grey (1 byte a pixel) or RGB (3 bytes).
// False when the file cannot be written.
bool board_png_write(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height, bool rgb);
