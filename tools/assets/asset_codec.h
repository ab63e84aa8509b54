// The asset file formats as the host tools and the tests write them: ".anim" animations, the graphics
// layer's ".image" files, and the run-length coding the animation frames use. Written from the format
// descriptions of the firmware's readers (lib/anim_file/anim_file.h, platform/gfx/include/gfx/lv_image.h),
// with a coder of its own, so one mistake cannot hide on both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace assets {

// ---- ".anim" ----

enum class AnimFormat : uint8_t { Rgb888 = 0, Gray4 = 1 };
enum class AnimCoding { Auto, Raw, Rle };  // Auto: run-length coded where that is shorter

struct AnimFrame {
    // Rgb888: width x height x 3 bytes (blue, green, red); Gray4: width x height values 0..15.
    std::vector<uint8_t> pixels;
    uint8_t duration = 1;  // display frames
};

struct AnimSection {
    std::string name;
    uint32_t start = 0, end = 0;  // display frames, inclusive
};

struct Anim {
    uint8_t width = 0, height = 0, fps = 0;
    AnimFormat format = AnimFormat::Rgb888;
    AnimCoding coding = AnimCoding::Auto;
    std::vector<AnimFrame> frames;
    std::vector<AnimSection> sections;  // besides "default", which the encoder writes first
};

// The file's bytes; throws std::runtime_error when the description cannot be stored (a frame of the
// wrong size, a zero duration, a section outside the animation, a body beyond 65535 bytes).
std::vector<uint8_t> encode_anim(const Anim& anim);

// Block run-length coding: an opcode with bit 7 set and n literal blocks, or bit 7 clear, n, and one
// block repeated n times; runs of three or more equal blocks are repeats, at most 127 blocks a run.
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& data, size_t block);

// ---- ".image" ----

enum class ImageFormat : uint8_t { L8 = 0x06, I1 = 0x07, A8 = 0x0E, Rgb888 = 0x0F, Argb8888 = 0x10 };

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Rgba> px;  // row by row
    Rgba& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
    const Rgba& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

Picture make_picture(int width, int height, Rgba fill = {0, 0, 0, 255});

// The file's bytes in the given format: L8 the grey level, A8 the alpha, I1 two palette entries
// (the darkest and the brightest colour of the picture, a pixel taking the nearer), RGB888 and
// ARGB8888 the colours.
std::vector<uint8_t> encode_image(const Picture& picture, ImageFormat format);
bool parse_image_format(const std::string& name, ImageFormat* out);

// ---- PNG ----

Picture read_png(const std::string& path);  // throws std::runtime_error
void write_png(const Picture& picture, const std::string& path);

void write_file(const std::string& path, const std::vector<uint8_t>& data);  // makes missing folders

}  // namespace assets
