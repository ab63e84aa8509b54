/*
 * Writes packed 8-bit pixel rows as a PNG through libpng, sending header, rows and end in the
 * order the library needs.
 */
#include "board_png.h"

#include <png.h>

#include <cstdio>

bool board_png_write(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height, bool rgb) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back here, so a failure in a later png call also frees the
    // structures, closes the file and returns false.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint32_t stride = rgb ? width * 3 : width;
    for (uint32_t y = 0; y < height; y++) png_write_row(png, &pixels[y * stride]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}
