// The ".anim" reader over the storage service: files made by the host encoder (tools/assets), some
// patched into faults.
#include <anim_file.h>
#include <asset_codec.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

using assets::Anim;
using assets::AnimFrame;
using Bytes = std::vector<uint8_t>;

// No pixel value used in these tests equals this byte: grey levels are multiples of 16, and the
// random RGB bytes end in 1, 2 or 3. A canary found in the output therefore means the byte was not
// written.
constexpr uint8_t kCanary = 0xEE;

// Replaces a file already at the path, which lets the tests reuse one name for many contents. The
// size check makes a short write fail here instead of looking like a damaged file later.
void put_file(Storage* storage, const char* path, const Bytes& data) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
    storage_file_free(file);
}

// Reads a little-endian number: the bytes 24 01 00 00 (hex) give 0x124. The top byte is widened to
// unsigned before the shift, because shifting it as an int could run into the sign bit.
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Overwrites four bytes that must already exist; it does not lengthen the buffer.
void set32(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The frame records follow the 36-byte header and the section table, whose length in bytes is
// stored at offset 16.
size_t frames_at(const Bytes& b) { return 36 + le32(b, 16); }

// A one-row RGB888 frame of the given pixels, each a grey level.
AnimFrame row(std::initializer_list<uint8_t> levels, uint8_t duration) {
    AnimFrame f;
    // Each level fills all three channels, so the expected values in these tests do not depend on
    // channel order.
    for (uint8_t l : levels) f.pixels.insert(f.pixels.end(), {l, l, l});
    f.duration = duration;
    return f;
}

// Builds a raw animation one pixel high at 10 fps. Each frame must hold exactly width pixels. The
// format stays at the encoder type's default, so callers that want Gray4 or run-length coding
// change the result afterwards.
Anim rgb(uint8_t width, std::vector<AnimFrame> frames, std::vector<assets::AnimSection> sections = {}) {
    Anim a;
    a.width = width;
    a.height = 1;
    a.fps = 10;
    a.coding = assets::AnimCoding::Raw;
    a.frames = std::move(frames);
    a.sections = std::move(sections);
    return a;
}

// A reader over the file with its output buffer, followed by canary bytes.
struct Reader {
    AnimFile* anim = nullptr;
    Bytes out;
    // Each reader writes its file to the same path, so the tests keep one alive at a time; a
    // second would replace the file under the first.
    Reader(Storage* storage, const Bytes& file) {
        put_file(storage, "/ext/test.anim", file);
        anim = anim_file_alloc(storage, "/ext/test.anim");
        // After a refused file anim stays null and out stays empty, so callers check anim before
        // they play or look at the output.
        if (anim) {
            // The whole buffer starts as canaries, not just the 8 bytes past its end, so pixels
            // that a frame leaves unwritten can be told apart too. The reader keeps a pointer into
            // this vector, which must not be resized from here on.
            out.assign(anim_file_info(anim).out_buffer_size + 8, kCanary);
            anim_file_set_out_buf(anim, out.data());
        }
    }
    ~Reader() {
        // The destructor body runs before the members are destroyed, so the buffer still exists
        // while the animation is freed.
        if (anim) anim_file_free(anim);
    }
    uint8_t first() const { return out[0]; }  // the blue byte of pixel 0
};

struct Tick {
    // The display frame reported for the tick, which is where the tick began. It can lag behind
    // the image: {1, B} is a tick that began on the last display frame of A and moved on to B.
    size_t index;
    uint8_t image;  // pixel 0 after the tick
    bool operator==(const Tick&) const = default;
};

// Advances the animation tick by tick and samples the output after each. Flags are appended to the
// vector, so callers clear it first or look at its last element.
std::vector<Tick> play(Reader* r, int ticks, std::vector<uint8_t>* flags = nullptr) {
    std::vector<Tick> seen;
    for (int i = 0; i < ticks; i++) {
        AnimFileFrameInfo info = anim_file_frame(r->anim);
        seen.push_back({info.index, r->first()});
        if (flags) flags->push_back(info.flags);
    }
    return seen;
}

// Three distinct levels, none of them zero, so that an output blanked to zeros cannot pass for a
// frame.
constexpr uint8_t A = 0x10, B = 0x20, C = 0x30;

TEST(AnimFile, PlaysRangesFrameByFrame) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        // Frames A and B of duration 2, "default" looped: an image per tick and the index it began at.
        {
            Reader r(storage, assets::encode_anim(rgb(1, {row({A}, 2), row({B}, 2)})));
            ASSERT_NE(r.anim, nullptr);
            AnimFileInfo info = anim_file_info(r.anim);
            // Two stored frames of duration 2 make four display frames: 0 and 1 show A, 2 and 3
            // show B. Section bounds and reported indices count display frames.
            EXPECT_EQ(info.frames, 4u);
            EXPECT_EQ(info.fps, 10u);
            EXPECT_EQ(info.out_buffer_size, 3u);
            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagLoop, "default"));
            std::vector<uint8_t> flags;
            // The first tick shows index 0 without moving on, so 0 is reported twice. The third
            // goes from 1 to 2 and loads B; the fifth goes from 3 back to 0 and loads A. Although
            // no section was given, the encoded file has a "default" one over all frames.
            EXPECT_EQ(play(&r, 7, &flags), (std::vector<Tick>{{0, A}, {0, A}, {1, B}, {2, B}, {3, A}, {0, A}, {1, B}}));
            EXPECT_EQ(flags[0], AnimFileFrameFlagSwitchToRequested);
            // Going from display frame 0 to 1 stays inside the stored frame A, so the output needs
            // no redraw and the tick says so.
            EXPECT_EQ(flags[1], AnimFileFrameFlagNoChange);
            EXPECT_EQ(flags[2], AnimFileFrameFlagNone);
            EXPECT_EQ(flags[4], AnimFileFrameFlagLooping);
            // One RGB888 pixel takes bytes 0 to 2, so byte 3 is the first that must stay
            // untouched.
            EXPECT_EQ(r.out[3], kCanary);

            // On the range's last display frame a FinishCurrent request switches at once.
            play(&r, 1);  // index 2 -> 3
            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagFinishCurrent, "default"));
            flags.clear();
            EXPECT_EQ(play(&r, 1, &flags), (std::vector<Tick>{{0, A}}));
            EXPECT_EQ(flags[0], AnimFileFrameFlagSwitchToRequested);
        }
        // A FinishCurrent request is held until the looped range has ended; a range may start inside a
        // frame; the last of two sections of one name wins; a looped single frame reports Last and
        // Looping on every tick.
        {
            // With durations 1, 1 and 3, display frame 0 is A, 1 is B and 2 to 4 are C. Both ends
            // of a section belong to it, so "ab" covers 0 and 1.
            Reader r(storage, assets::encode_anim(
                                  rgb(1, {row({A}, 1), row({B}, 1), row({C}, 3)},
                                      {{"ab", 0, 1}, {"c", 2, 4}, {"mid", 3, 4}, {"one", 0, 0}, {"one", 1, 1}})));
            ASSERT_NE(r.anim, nullptr);
            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagLoop, "ab"));
            std::vector<uint8_t> flags;
            EXPECT_EQ(play(&r, 2, &flags), (std::vector<Tick>{{0, A}, {0, B}}));
            EXPECT_EQ(flags[1], AnimFileFrameFlagLast | AnimFileFrameFlagLooping);
            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagFinishCurrent, "c"));
            flags.clear();
            // The request comes after B was shown with the looping flag, so "ab" plays through
            // once more before "c" starts at 2. The switch is flagged on the tick that shows B,
            // one tick before index 2 is reported.
            EXPECT_EQ(play(&r, 6, &flags), (std::vector<Tick>{{0, A}, {0, B}, {2, C}, {2, C}, {3, C}, {4, C}}));
            EXPECT_EQ(flags[1], AnimFileFrameFlagLast | AnimFileFrameFlagSwitchToRequested);
            EXPECT_EQ(flags[4], AnimFileFrameFlagNoChange);
            EXPECT_EQ(flags[5], AnimFileFrameFlagFinished);
            // A finished range stays on its last display frame. The flags were not cleared before
            // this call, which is why the last element is the one checked.
            EXPECT_EQ(play(&r, 2, &flags), (std::vector<Tick>{{4, C}, {4, C}}));
            EXPECT_EQ(flags.back(), AnimFileFrameFlagNoChange);

            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagNone, "mid"));
            flags.clear();
            // "mid" starts at display frame 3, in the middle of C, so the whole stored frame has
            // to be loaded although its first display frame lies before the range.
            EXPECT_EQ(play(&r, 3, &flags), (std::vector<Tick>{{3, C}, {3, C}, {4, C}}));
            EXPECT_EQ(flags[0], AnimFileFrameFlagSwitchToRequested);
            EXPECT_EQ(flags[2], AnimFileFrameFlagFinished);

            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagLoop, "one"));
            flags.clear();
            // The first "one" would show A at index 0; B at index 1 proves that the later record
            // was taken.
            EXPECT_EQ(play(&r, 3, &flags), (std::vector<Tick>{{1, B}, {1, B}, {1, B}}));
            EXPECT_EQ(flags[0], AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagLast | AnimFileFrameFlagLooping);
            EXPECT_EQ(flags[2], AnimFileFrameFlagLast | AnimFileFrameFlagLooping);
            EXPECT_FALSE(anim_file_set_section(r.anim, AnimFilePlayFlagNone, "absent"));
        }
        // Run-length frames of both formats; Gray4 0x3C widens to grey 0x30 and 0xC0.
        for (assets::AnimFormat format : {assets::AnimFormat::Rgb888, assets::AnimFormat::Gray4}) {
            Anim a;
            a.width = 4;
            a.height = 2;
            a.fps = 30;
            a.format = format;
            a.coding = assets::AnimCoding::Rle;
            AnimFrame f;
            for (int i = 0; i < 8; i++) {
                // Five pixels of level 3 and three of level 12 on rows of four: the first run goes
                // past the end of row one, so runs must not stop at a row.
                uint8_t v = i < 5 ? 3 : 12;
                if (format == assets::AnimFormat::Rgb888) {
                    // The RGB pixels are given already widened, 3 * 16 = 0x30 and 12 * 16 = 0xC0,
                    // so both formats must produce the same 24 bytes.
                    f.pixels.insert(f.pixels.end(), {static_cast<uint8_t>(v * 16), static_cast<uint8_t>(v * 16),
                                                     static_cast<uint8_t>(v * 16)});
                } else {
                    f.pixels.push_back(v);
                }
            }
            a.frames = {f};
            Reader r(storage, assets::encode_anim(a));
            ASSERT_NE(r.anim, nullptr);
            play(&r, 1);
            Bytes expected;
            for (int i = 0; i < 8; i++) expected.insert(expected.end(), 3, i < 5 ? 0x30 : 0xC0);
            EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 24), expected);
            EXPECT_EQ(r.out[24], kCanary);
        }
        {
            // The same widening for a raw frame, where the two pixels do not pass through the
            // run-length decoder.
            Anim a = rgb(2, {});
            a.format = assets::AnimFormat::Gray4;
            a.frames = {AnimFrame{{3, 12}, 1}};
            Reader r(storage, assets::encode_anim(a));
            ASSERT_NE(r.anim, nullptr);
            play(&r, 1);
            EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 6), (Bytes{0x30, 0x30, 0x30, 0xC0, 0xC0, 0xC0}));
        }
    });
}

// Whole frames of random pixels in runs, both formats and both codings, on sizes whose packed Gray4
// frame has an odd pixel (left unwritten) or is the back display's own: each tick's output is the
// frame's pixels widened to RGB888, and nothing past them is written.
TEST(AnimFile, DecodesWholeFramesOfRandomPixels) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        // The fixed seed makes each run of the test use the same pixels, so a failure can be
        // repeated.
        std::mt19937 random(17);
        struct Size {
            uint8_t width, height;
        };
        // 5x3 and 3x1 give 15 and 3 pixels, both odd, while 148x80 gives an even 11840. The odd
        // sizes reach the case of the last Gray4 pixel.
        for (Size size : {Size{5, 3}, Size{3, 1}, Size{148, 80}}) {
            for (assets::AnimFormat format : {assets::AnimFormat::Rgb888, assets::AnimFormat::Gray4}) {
                for (assets::AnimCoding coding : {assets::AnimCoding::Raw, assets::AnimCoding::Rle}) {
                    const bool gray = format == assets::AnimFormat::Gray4;
                    const size_t pixels = size_t{size.width} * size.height;
                    Anim a;
                    a.width = size.width;
                    a.height = size.height;
                    a.fps = 20;
                    a.format = format;
                    a.coding = coding;
                    std::vector<Bytes> expected;
                    // The frames keep the default duration. The checks below move to the next
                    // frame on each tick, so they need that default to be a single tick.
                    for (int frame = 0; frame < 3; frame++) {
                        AnimFrame f;
                        Bytes widened;
                        uint8_t level = 0;
                        for (size_t k = 0; k < pixels; k++) {
                            // A new level is drawn for about one pixel in four, which gives runs
                            // of mixed length, so the run-length coder meets both repeated and
                            // differing pixels.
                            if (random() % 4 == 0) level = static_cast<uint8_t>(random() % 16);
                            if (gray) {
                                f.pixels.push_back(level);
                            } else {
                                // The three channels get different bytes, so swapped channels
                                // would show, which the grey frames elsewhere cannot reveal.
                                f.pixels.insert(f.pixels.end(), {static_cast<uint8_t>(level * 16 + 1),
                                                                 static_cast<uint8_t>(level * 16 + 2),
                                                                 static_cast<uint8_t>(level * 16 + 3)});
                            }
                            // A Gray4 frame of an odd pixel count does not store its last pixel.
                            bool stored = !gray || k + 1 < pixels || pixels % 2 == 0;
                            // A pixel that is not stored keeps its canary through all the ticks.
                            // For 15 pixels that is the one at k = 14, bytes 42 to 44 of the
                            // output.
                            for (int c = 0; c < 3; c++) {
                                widened.push_back(!stored ? kCanary
                                                  : gray  ? static_cast<uint8_t>(level * 16)
                                                          : static_cast<uint8_t>(level * 16 + 1 + c));
                            }
                        }
                        a.frames.push_back(f);
                        expected.push_back(widened);
                    }
                    Reader r(storage, assets::encode_anim(a));
                    ASSERT_NE(r.anim, nullptr);
                    ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagLoop, "default"));
                    // Four ticks over three frames: the last tick expects frame 0 again and so
                    // covers the wrap of the loop.
                    for (int tick = 0; tick < 4; tick++) {
                        AnimFileFrameInfo info = anim_file_frame(r.anim);
                        ASSERT_FALSE(info.flags & AnimFileFrameFlagError);
                        const Bytes& want = expected[tick % 3];
                        ASSERT_EQ(Bytes(r.out.begin(), r.out.begin() + want.size()), want)
                            << int{size.width} << "x" << int{size.height} << (gray ? " Gray4" : " RGB888")
                            << (coding == assets::AnimCoding::Rle ? " RLE" : " raw") << ", tick " << tick;
                        // The parentheses matter: Bytes(8, kCanary) is eight canaries, while
                        // braces would make a vector of the two values 8 and 0xEE.
                        EXPECT_EQ(Bytes(r.out.begin() + want.size(), r.out.end()), Bytes(8, kCanary));
                    }
                }
            }
        }
    });
}

// A file the reader refuses at open, a section it refuses to select, and frames it refuses per tick.
TEST(AnimFile, RefusesFaultyFiles) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        // A covers display frames 0 and 1, B covers 2 and 3, and section "b" spans just B. The
        // "default" record precedes "b" in the table.
        const Bytes good = assets::encode_anim(rgb(1, {row({A}, 2), row({B}, 2)}, {{"b", 2, 3}}));
        const size_t s = le32(good, 16);
        struct Case {
            const char* what;
            std::function<void(Bytes*)> patch;
        };
        // Each patch breaks one rule checked at open. The file length must match exactly, the
        // section count must use up the table (two records, so a count of 1 leaves one over), and
        // record 0 must be "default", start at the first frame and run to the last display frame,
        // here 3 and not 2.
        const Case kOpen[] = {
            {"one byte more", [](Bytes* b) { b->push_back(0); }},
            {"one byte less", [](Bytes* b) { b->pop_back(); }},
            {"signature", [](Bytes* b) { (*b)[7] = '1'; }},
            {"flags", [](Bytes* b) { (*b)[8] = 1; }},
            {"colour format", [](Bytes* b) { (*b)[11] = 2; }},
            {"fps 0", [](Bytes* b) { (*b)[12] = 0; }},
            {"no sections", [](Bytes* b) { set32(b, 24, 0); }},
            {"no display frames", [](Bytes* b) { set32(b, 32, 0); }},
            {"last section byte", [s](Bytes* b) { (*b)[36 + s - 1] = 'x'; }},
            {"an extra record", [](Bytes* b) { set32(b, 24, 1); }},
            {"section 0 name", [](Bytes* b) { (*b)[36 + 13] = 'D'; }},
            {"section 0 end", [](Bytes* b) { set32(b, 36 + 4, 2); }},
            {"section 0 offset", [](Bytes* b) { set32(b, 36 + 8, le32(*b, 36 + 8) + 6); }},
        };
        for (const Case& c : kOpen) {
            // Each case starts from a fresh copy, so faults do not add up.
            Bytes file = good;
            c.patch(&file);
            put_file(storage, "/ext/bad.anim", file);
            storage_fixture::log_take();
            // A refused file gives null and not a half-open reader, so there is nothing to free
            // here.
            EXPECT_EQ(anim_file_alloc(storage, "/ext/bad.anim"), nullptr) << c.what;
            // The escape sequence between tag and text is the terminal's colour reset, which
            // belongs to the log line and has to be matched with it.
            EXPECT_NE(storage_fixture::log_take().find("[AnimFile] \x1b[0mLoad error"), std::string::npos) << c.what;
        }
        EXPECT_EQ(anim_file_alloc(storage, "/ext/missing.anim"), nullptr);
        EXPECT_NE(storage_fixture::log_take().find("Load error"), std::string::npos);

        // Section "b" (record 1): start, end and frame offset must lie inside the animation and file.
        constexpr size_t b_at = 36 + 14 + 7;
        // The values sit just outside the limits: end 1 is below start 2, end 4 is one past the
        // last display frame 3, 36 is the first byte of the section table, and the file size is
        // one past the last byte.
        const Case kSection[] = {
            {"end before start", [](Bytes* b) { set32(b, b_at + 4, 1); }},
            {"end past the frames", [](Bytes* b) { set32(b, b_at + 4, 4); }},
            {"offset in the sections", [](Bytes* b) { set32(b, b_at + 8, 36); }},
            {"offset past the file", [](Bytes* b) { set32(b, b_at + 8, static_cast<uint32_t>(b->size())); }},
        };
        for (const Case& c : kSection) {
            Bytes file = good;
            c.patch(&file);
            Reader r(storage, file);
            // The file still opens, because records after the first are not checked until they are
            // selected. A refused selection must leave the current range as it was.
            ASSERT_NE(r.anim, nullptr) << c.what;
            EXPECT_FALSE(anim_file_set_section(r.anim, AnimFilePlayFlagNone, "b")) << c.what;
            EXPECT_EQ(play(&r, 1), (std::vector<Tick>{{0, A}})) << c.what;  // "default" plays on
        }
        {
            // The control: in the unpatched file the same section is accepted and starts at B.
            Reader r(storage, good);
            ASSERT_TRUE(anim_file_set_section(r.anim, AnimFilePlayFlagNone, "b"));
            EXPECT_EQ(play(&r, 1), (std::vector<Tick>{{2, B}}));
        }

        // Frame faults: the tick reports the error and the next tick tries the same frame again. The
        // error is logged once, and the failed RGB frame blanks the output once (it was read into it).
        Anim uniform = rgb(4, {row({A, A, A, A}, 1), row({B, B, B, B}, 1)});
        uniform.coding = assets::AnimCoding::Rle;  // each body: one opcode, 4 blocks of one colour
        const Bytes coded = assets::encode_anim(uniform);
        // A frame record begins with 4 bytes ahead of its body: the coding at body - 4, the
        // duration at body - 3 and the body's size from body - 2. The patches below count back
        // from here.
        const size_t body = frames_at(coded) + 4;
        // Makes sure the body starts with an opcode for 4 repeated pixels. Should the encoder pack
        // this frame differently, the patches below would no longer hit what they name.
        ASSERT_EQ(coded[body], 4);
        // The opcode's 3 and 5 miss the frame's 4 pixels by one on either side. The patch to
        // header byte 13 leaves the frame alone and lowers the limit for run-length bodies to 3,
        // below this body's 4 bytes.
        const Case kFrame[] = {
            {"run-length short", [body](Bytes* b) { (*b)[body] = 3; }},
            {"run-length long", [body](Bytes* b) { (*b)[body] = 5; }},
            {"run-length duration 0", [body](Bytes* b) { (*b)[body - 3] = 0; }},
            {"run-length beyond the largest", [](Bytes* b) { (*b)[13] = 3; }},
            {"raw body beyond the frame",
             [body](Bytes* b) {
                 (*b)[body - 4] = 0;   // raw: the 4-byte body would be read into a 12-byte frame, but
                 (*b)[body - 2] = 13;  // claims 13 bytes (the next record's bytes follow)
             }},
        };
        for (const Case& c : kFrame) {
            Bytes file = coded;
            c.patch(&file);
            Reader r(storage, file);
            ASSERT_NE(r.anim, nullptr) << c.what;
            std::vector<uint8_t> flags;
            // The log is emptied after the file was opened, so the count below covers the ticks
            // alone.
            storage_fixture::log_take();
            play(&r, 3, &flags);
            // The first failing tick changes the output by blanking it, so it reports the error
            // alone. Later ones leave the output as it is and add the no-change flag.
            const uint8_t kept = AnimFileFrameFlagError | AnimFileFrameFlagNoChange;
            EXPECT_EQ(flags, (std::vector<uint8_t>{AnimFileFrameFlagError, kept, kept})) << c.what;
            std::string log = storage_fixture::log_take();
            // First and last match are equal for a single message but also for none at all, so the
            // next check rules out the empty case.
            EXPECT_EQ(log.find("Load error"), log.rfind("Load error")) << c.what << ": logged once\n" << log;
            EXPECT_NE(log.find("Load error"), std::string::npos) << c.what;
            // Four RGB888 pixels take 12 bytes. Zeros differ from both the canary and A's 0x10, so
            // they show that the output was really blanked.
            EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 12), std::vector<uint8_t>(12, 0)) << c.what;
            EXPECT_EQ(r.out[12], kCanary) << c.what;
        }
        // A raw frame of duration 0 without an override: shown once, then nothing changes.
        {
            Bytes file = assets::encode_anim(rgb(1, {row({A}, 1), row({B}, 1)}));
            // Byte 1 of the first frame record is its duration. For a raw frame 0 is accepted,
            // unlike the run-length case above, and holds the animation on A, so B is not reached.
            file[frames_at(file) + 1] = 0;
            Reader r(storage, file);
            std::vector<uint8_t> flags;
            EXPECT_EQ(play(&r, 3, &flags), (std::vector<Tick>{{0, A}, {0, A}, {0, A}}));
            EXPECT_EQ(flags[2], AnimFileFrameFlagNoChange);
        }
    });
}

// GoogleTest runs suites whose names end in "DeathTest" before the others.
TEST(AnimFileDeathTest, OutputBufferIsSetOnce) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        Reader r(storage, assets::encode_anim(rgb(1, {row({A}, 1)})));
        ASSERT_NE(r.anim, nullptr);
        // The reader's constructor has already set the buffer, so this second call must abort even
        // though the pointer is the same. The call dies in a child process, so the reader here
        // stays intact and is freed as usual.
        EXPECT_DEATH(anim_file_set_out_buf(r.anim, r.out.data()), "kelo_check failed");
    });
}

}  // namespace
