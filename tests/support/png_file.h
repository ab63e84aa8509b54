// A PNG file's pixels in the asked format (PNG_FORMAT_RGB, PNG_FORMAT_GRAY, ...), for tests that compare
// pictures; empty when the file cannot be read or decoded.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> png_file_read(const std::string& path, uint32_t format, uint32_t* width, uint32_t* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = format;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    *width = image.width;
    *height = image.height;
    return pixels;
}
