/*
 * Turns animations and pictures held in memory into the bytes of the two asset formats, and moves
 * pictures to and from PNG. Each animation frame is checked, packed, run-length coded if asked or
 * shorter, and appended to a frames chunk while its offset and display time are noted. The section
 * table is built afterwards from those notes, and the header, which carries the sizes of both
 * parts, goes in front. An image is a header followed by its pixels. Multi-byte numbers are stored
 * low byte first, and rejected input ends in a std::runtime_error.
 */
#include "asset_codec.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace assets {
namespace {

// Keeps the low 8 bits and drops the rest without a word, so a value that may be too large has to
// be checked before it gets here.
void put8(std::vector<uint8_t>* o, uint32_t v) { o->push_back(static_cast<uint8_t>(v)); }
void put16(std::vector<uint8_t>* o, uint32_t v) {
    put8(o, v & 0xFF);
    put8(o, v >> 8);
}
void put32(std::vector<uint8_t>* o, uint32_t v) {
    put16(o, v & 0xFFFF);
    put16(o, v >> 16);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Brings a frame into its stored layout before any run-length coding. Gray4 puts two pixels in a
// byte, the left one in the high half: values 3 and 10 become 0x3A.
std::vector<uint8_t> pack_frame(const Anim& anim, const AnimFrame& frame) {
    size_t pixels = static_cast<size_t>(anim.width) * anim.height;
    if (anim.format == AnimFormat::Rgb888) {
        if (frame.pixels.size() != pixels * 3) fail("an RGB888 frame needs width x height x 3 bytes");
        return frame.pixels;
    }
    if (frame.pixels.size() != pixels) fail("a Gray4 frame needs width x height values");
    std::vector<uint8_t> packed(pixels / 2, 0);
    for (size_t k = 0; k / 2 < packed.size(); k++) {
        uint8_t v = frame.pixels[k];
        // A value above 15 would spill into its neighbour's half of the byte.
        if (v > 15) fail("a Gray4 value above 15");
        packed[k / 2] |= static_cast<uint8_t>(k % 2 == 0 ? v << 4 : v);
    }
    return packed;
}

}  // namespace

// Works on whole blocks, so an RGB888 pixel is compared and repeated as a unit. With one-byte
// blocks, A A A B C C becomes 03 A 83 B C C: the pair of C stays literal because it is shorter
// than three.
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& data, size_t block) {
    std::vector<uint8_t> out;
    size_t blocks = data.size() / block;
    auto same = [&](size_t a, size_t b) {
        for (size_t i = 0; i < block; i++)
            if (data[a * block + i] != data[b * block + i]) return false;
        return true;
    };
    // Length of the run starting at block i, capped at 127 because the opcode has seven bits for
    // the count. A run of 200 equal blocks therefore comes out as 127 and then 73.
    auto run_at = [&](size_t i) {
        size_t n = 1;
        while (i + n < blocks && n < 127 && same(i, i + n)) n++;
        return n;
    };
    size_t i = 0;
    while (i < blocks) {
        size_t run = run_at(i);
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(run));
            out.insert(out.end(), data.begin() + static_cast<long>(i * block),
                       data.begin() + static_cast<long>((i + 1) * block));
            i += run;
            continue;
        }
        size_t start = i, n = 0;
        // Literals stop just before the next run of three, which the outer loop then codes as a
        // repeat. The first pass always enters, since the run at i was just found shorter than
        // three, so n is at least 1 and the outer loop advances.
        while (i < blocks && n < 127 && run_at(i) < 3) {
            i++;
            n++;
        }
        out.push_back(static_cast<uint8_t>(0x80 | n));
        out.insert(out.end(), data.begin() + static_cast<long>(start * block),
                   data.begin() + static_cast<long>(i * block));
    }
    return out;
}

std::vector<uint8_t> encode_anim(const Anim& anim) {
    if (anim.width == 0 || anim.height == 0 || anim.fps == 0) fail("an animation needs a size and a frame rate");
    if (anim.frames.empty()) fail("an animation needs frames");
    // A Gray4 block is one packed byte, thus two pixels.
    size_t block = anim.format == AnimFormat::Rgb888 ? 3 : 1;

    // The frame records and where each one starts, relative to the frames chunk, and on the display.
    std::vector<uint8_t> frames;
    std::vector<uint32_t> record_at, shown_at;
    uint32_t display_frames = 0;
    uint32_t max_encoded = 0;
    for (const AnimFrame& frame : anim.frames) {
        if (frame.duration == 0) fail("a frame of duration 0");
        std::vector<uint8_t> packed = pack_frame(anim, frame);
        std::vector<uint8_t> coded =
            anim.coding == AnimCoding::Raw ? std::vector<uint8_t>() : rle_encode(packed, block);
        // Auto takes the coded form only if it is strictly shorter; at equal size the frame stays
        // raw. The choice is made per frame, and the record's first byte tells which it was.
        bool rle = anim.coding == AnimCoding::Rle || (anim.coding == AnimCoding::Auto && coded.size() < packed.size());
        const std::vector<uint8_t>& body = rle ? coded : packed;
        // The record stores the body length in 16 bits. A raw RGB888 frame of 148 x 148 already
        // needs 65712 bytes, so it passes only if coding shrinks it.
        if (body.size() > 0xFFFF) fail("a frame body beyond 65535 bytes");
        // Only coded bodies count, so the header field stays 0 when each frame is raw.
        if (rle && body.size() > max_encoded) max_encoded = static_cast<uint32_t>(body.size());
        // Both notes must be taken before the record is appended and the display count moves on,
        // as they describe where this frame begins.
        record_at.push_back(static_cast<uint32_t>(frames.size()));
        shown_at.push_back(display_frames);
        put8(&frames, rle ? 1 : 0);
        put8(&frames, frame.duration);
        put16(&frames, static_cast<uint32_t>(body.size()));
        frames.insert(frames.end(), body.begin(), body.end());
        display_frames += frame.duration;
    }

    std::vector<AnimSection> sections = {{"default", 0, display_frames - 1}};
    sections.insert(sections.end(), anim.sections.begin(), anim.sections.end());
    size_t sections_length = 0;
    // A section record is three 32-bit numbers, one byte, the name and its closing zero: 14 bytes
    // plus the name. The total is needed before any record is written, because each one holds a
    // file offset into the frames behind the table.
    for (const AnimSection& s : sections) sections_length += 14 + s.name.size();
    // The header is 36 bytes. With "default" as the only section the frames begin at 36 + 14 + 7 =
    // 57.
    uint32_t frames_at = 36 + static_cast<uint32_t>(sections_length);

    std::vector<uint8_t> chunk;
    for (const AnimSection& s : sections) {
        if (s.start > s.end || s.end >= display_frames) fail("section \"" + s.name + "\" lies outside the animation");
        // Finds the last frame that starts at or before the section's first display frame.
        size_t i = 0;
        while (i + 1 < shown_at.size() && shown_at[i + 1] <= s.start) i++;
        uint32_t into = s.start - shown_at[i];
        // Display frames left of a frame that the section enters midway, or 0 if it enters at the
        // start. With three frames of duration 4, a section starting at 6 falls in the second
        // frame, 2 into it, and 2 remain.
        uint32_t override_frames = into == 0 ? 0 : anim.frames[i].duration - into;
        put32(&chunk, s.start);
        put32(&chunk, s.end);
        put32(&chunk, frames_at + record_at[i]);
        put8(&chunk, override_frames);
        chunk.insert(chunk.end(), s.name.begin(), s.name.end());
        put8(&chunk, 0);
    }

    const char kSignature[] = "bicycle0";
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    put8(&out, 0);
    put8(&out, anim.width);
    put8(&out, anim.height);
    put8(&out, static_cast<uint8_t>(anim.format));
    put8(&out, anim.fps);
    put16(&out, max_encoded);
    put8(&out, 0);
    put32(&out, static_cast<uint32_t>(chunk.size()));
    put32(&out, static_cast<uint32_t>(frames.size()));
    put32(&out, static_cast<uint32_t>(sections.size()));
    put32(&out, static_cast<uint32_t>(anim.frames.size()));
    put32(&out, display_frames);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), frames.begin(), frames.end());
    return out;
}

Picture make_picture(int width, int height, Rgba fill) {
    Picture p;
    p.width = width;
    p.height = height;
    p.px.assign(static_cast<size_t>(width) * height, fill);
    return p;
}

// Leaves *out untouched for an unknown name, so the caller has to look at the result.
bool parse_image_format(const std::string& name, ImageFormat* out) {
    static const std::pair<const char*, ImageFormat> kNames[] = {
        {"l8", ImageFormat::L8},
        {"i1", ImageFormat::I1},
        {"a8", ImageFormat::A8},
        {"rgb888", ImageFormat::Rgb888},
        {"argb8888", ImageFormat::Argb8888},
    };
    for (const auto& [n, f] : kNames) {
        if (name == n) {
            *out = f;
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> encode_image(const Picture& pic, ImageFormat format) {
    if (pic.width < 1 || pic.height < 1 || pic.width > 0xFFFF || pic.height > 0xFFFF) fail("an image needs a size");
    // The weights add up to 256, so the shift by 8 maps white to exactly 255.
    auto grey = [](const Rgba& c) { return static_cast<uint8_t>((c.r * 77 + c.g * 150 + c.b * 29) >> 8); };
    uint32_t w = static_cast<uint32_t>(pic.width);
    uint32_t stride = 0;
    switch (format) {
        case ImageFormat::L8:
        case ImageFormat::A8: stride = w; break;
        // Rows are padded to whole bytes: 10 pixels take 2.
        case ImageFormat::I1: stride = (w + 7) / 8; break;
        case ImageFormat::Rgb888: stride = w * 3; break;
        case ImageFormat::Argb8888: stride = w * 4; break;
    }
    std::vector<uint8_t> out;
    put8(&out, 0x19);
    put8(&out, static_cast<uint8_t>(format));
    put16(&out, 0);
    put16(&out, w);
    put16(&out, static_cast<uint32_t>(pic.height));
    put16(&out, stride);
    put16(&out, 0);
    if (format == ImageFormat::I1) {
        // The palette is chosen by grey level alone; alpha plays no part in the choice. The dark
        // colour is written first and so is the one a 0 bit selects.
        Rgba dark = pic.px[0], bright = pic.px[0];
        for (const Rgba& c : pic.px) {
            if (grey(c) < grey(dark)) dark = c;
            if (grey(c) > grey(bright)) bright = c;
        }
        for (const Rgba& c : {dark, bright}) {
            put8(&out, c.b);
            put8(&out, c.g);
            put8(&out, c.r);
            put8(&out, c.a);
        }
        for (int y = 0; y < pic.height; y++) {
            for (uint32_t i = 0; i < stride; i++) {
                uint8_t v = 0;
                for (uint32_t k = 0; k < 8; k++) {
                    uint32_t x = i * 8 + k;
                    if (x >= w) break;
                    int g = grey(pic.at(static_cast<int>(x), y));
                    // The leftmost pixel goes into the highest bit. A tie goes to the dark entry,
                    // so a picture of one colour gives only 0 bits.
                    if (std::abs(g - grey(bright)) < std::abs(g - grey(dark))) v |= static_cast<uint8_t>(0x80 >> k);
                }
                put8(&out, v);
            }
        }
        return out;
    }
    for (int y = 0; y < pic.height; y++) {
        for (int x = 0; x < pic.width; x++) {
            const Rgba& c = pic.at(x, y);
            switch (format) {
                case ImageFormat::L8: put8(&out, grey(c)); break;
                case ImageFormat::A8: put8(&out, c.a); break;
                case ImageFormat::Rgb888:
                    put8(&out, c.b);
                    put8(&out, c.g);
                    put8(&out, c.r);
                    break;
                case ImageFormat::Argb8888:
                    put8(&out, c.b);
                    put8(&out, c.g);
                    put8(&out, c.r);
                    put8(&out, c.a);
                    break;
                case ImageFormat::I1: break;
            }
        }
    }
    return out;
}

Picture read_png(const std::string& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) fail("cannot read the PNG " + path);
    // Must be set between the two read calls: the first fills in the file's own format, and both
    // the buffer size and the conversion depend on this field.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) fail("cannot decode the PNG " + path);
    Picture p = make_picture(static_cast<int>(image.width), static_cast<int>(image.height));
    for (size_t i = 0; i < p.px.size(); i++)
        p.px[i] = {buffer[i * 4], buffer[i * 4 + 1], buffer[i * 4 + 2], buffer[i * 4 + 3]};
    return p;
}

void write_png(const Picture& pic, const std::string& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(pic.width);
    image.height = static_cast<png_uint_32>(pic.height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> buffer;
    for (const Rgba& c : pic.px) buffer.insert(buffer.end(), {c.r, c.g, c.b, c.a});
    if (!png_image_write_to_file(&image, path.c_str(), 0, buffer.data(), 0, nullptr)) fail("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The stream also stays failed if it could not be opened, so this one test covers opening and
    // writing.
    if (!o) fail("cannot write " + path);
}

}  // namespace assets
