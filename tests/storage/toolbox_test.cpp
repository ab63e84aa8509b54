// The toolbox utilities that need no storage: CRC-32, integers, colours, run-length coding, path
// texts, lookups, the low-pass filter, hex text and the property emitter.
#include <color.h>
#include <crc32_calc.h>
#include <dsp.h>
#include <gtest/gtest.h>
#include <hex.h>
#include <path.h>
#include <property.h>
#include <rle.h>
#include <strint.h>
#include <value_index.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Feeds fixed inputs to the storage-free toolbox functions and compares the results with known
// answers, tables, zlib or a simple reference decoder. Buffers and outputs are often preloaded
// with marker values, so a write past the end or on a failed call shows up. Random tests use fixed
// seeds and therefore repeat exactly. Death tests cover broken preconditions, which end the
// process with a check message instead of returning an error. Small helpers wrap the run-length
// calls, own the strings and collect emitted properties.
TEST(Crc32, KnownAnswerInOneOrTwoPieces) {
    const char digits[] = "123456789";
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    // The result for the first piece is handed back as the start value for the next, so splitting
    // "1234" from "56789" must not change the answer.
    uint32_t first = crc32_calc_buffer(0, digits, 4);
    EXPECT_EQ(crc32_calc_buffer(first, digits + 4, 5), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, digits, 0), 0u);
}

TEST(Crc32, MatchesZlibOnRandomData) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(10000);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    uint32_t ours = 0;
    size_t at = 0;
    // The piece sizes add up to exactly 10000, the size of the data; keep that sum when changing
    // them, since the zlib value covers the whole buffer. They include a single byte and sizes on
    // both sides of 512.
    for (size_t piece : {1u, 511u, 512u, 3000u, 5976u}) {
        ours = crc32_calc_buffer(ours, data.data() + at, piece);
        at += piece;
    }
    EXPECT_EQ(ours, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
}

// One row of the parser table. Base 0 lets the prefix choose the base, as in "017", which gives
// 15. On rows that expect an error, value and end are not looked at.
struct Int32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int32_t value;
    size_t end;  // offset of the end pointer on success
};

TEST(Strint, Int32Table) {
    // The end offset counts everything consumed, including blanks, sign and prefix: " -42" ends at
    // 4 and "0x7fffffff" at 10. The limits are tested on both sides, with -2147483648 accepted and
    // -2147483649 refused.
    const Int32Case cases[] = {
        {" -42", 10, StrintParseNoError, -42, 4},
        {"--1", 10, StrintParseSignError, 0, 0},
        {"+-1", 0, StrintParseSignError, 0, 0},
        {"0x7fffffff", 0, StrintParseNoError, 2147483647, 10},
        {"2147483648", 10, StrintParseOverflowError, 0, 0},
        {"-2147483648", 0, StrintParseNoError, INT32_MIN, 11},
        {"-2147483649", 0, StrintParseOverflowError, 0, 0},
        {"\t\n 17", 0, StrintParseNoError, 17, 5},
        {"017", 0, StrintParseNoError, 15, 3},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0B11", 2, StrintParseNoError, 3, 4},
        {"0x1F", 16, StrintParseNoError, 31, 4},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"", 10, StrintParseAbsentError, 0, 0},
        {"-", 10, StrintParseAbsentError, 0, 0},
        {"abc", 10, StrintParseAbsentError, 0, 0},
        // A prefix is skipped only in its own base: in base 16 "0b" is two hex digits, and in
        // base 10 "0x" is the number 0 followed by text.
        {"0b11", 16, StrintParseNoError, 0xB11, 4},
        {"0x12", 10, StrintParseNoError, 0, 1},
        {"0x12", 2, StrintParseNoError, 0, 1},
    };
    for (const Int32Case& c : cases) {
        SCOPED_TRACE(c.text);
        // This marker is not the expected value of any row, so a parser that reports success
        // without writing is caught as well as one that writes on failure.
        int32_t value = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &value, c.base), c.error);
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
        } else {
            EXPECT_EQ(value, 12345) << "the output is written only on success";
        }
    }
}

TEST(Strint, UnsignedAndSixtyFourBits) {
    uint32_t u = 9;
    EXPECT_EQ(strint_to_uint32("-1", nullptr, &u, 0), StrintParseSignError);
    EXPECT_EQ(strint_to_uint32("0", nullptr, &u, 0), StrintParseNoError);
    EXPECT_EQ(u, 0u);
    // A prefix with no digit after it counts as no number at all, unlike "0", which parses as
    // zero.
    EXPECT_EQ(strint_to_uint32("0x", nullptr, &u, 0), StrintParseAbsentError);
    // Parsing stops at the first character that is no digit of the base and still succeeds; a
    // caller that needs the whole text consumed has to look at the end pointer.
    EXPECT_EQ(strint_to_uint32("12abc", nullptr, &u, 10), StrintParseNoError);
    EXPECT_EQ(u, 12u);
    EXPECT_EQ(strint_to_uint32("4294967295", nullptr, &u, 10), StrintParseNoError);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(strint_to_uint32("4294967296", nullptr, &u, 10), StrintParseOverflowError);

    int64_t v = 0;
    EXPECT_EQ(strint_to_int64("9223372036854775807", nullptr, &v, 10), StrintParseNoError);
    EXPECT_EQ(v, INT64_MAX);
    EXPECT_EQ(strint_to_int64("-9223372036854775808", nullptr, &v, 10), StrintParseNoError);
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(strint_to_int64("9223372036854775808", nullptr, &v, 10), StrintParseOverflowError);
    // Both output pointers may be null, which makes the call a pure check. The value is 2 to the
    // power 32, so it also needs more than 32 bits.
    EXPECT_EQ(strint_to_int64("0x100000000", nullptr, nullptr, 0), StrintParseNoError);
}

TEST(Color, Conversions) {
    Color c = color_hex_to_rgb(0x123456);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    EXPECT_EQ(c.a, 0xFF);
    uint32_t word;
    // Copying the bytes shows the memory layout, which the member checks above cannot: the word
    // 0xFF123456 means the order blue, green, red, alpha on a little-endian host.
    memcpy(&word, &c, 4);
    EXPECT_EQ(word, 0xFF123456u) << "read as a little-endian word a Color is 0xAARRGGBB";
    c = color_hexa_to_rgb(0x11223344);
    EXPECT_EQ(c.r, 0x11);
    EXPECT_EQ(c.g, 0x22);
    EXPECT_EQ(c.b, 0x33);
    EXPECT_EQ(c.a, 0x44);
}

TEST(ColorDeathTest, ValueAboveTwentyFourBitsIsABrokenContract) {
    // 0x1000000 is the first value that no longer fits in 24 bits.
    EXPECT_DEATH(color_hex_to_rgb(0x1000000), "kelo_check failed");
}

TEST(Color, ParseIsExactlyEightHexDigits) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t r, g, b, a;
    };
    // The last three rows have the right length, eight characters after "#", and are refused only
    // for their content: an "x", a blank and a sign, which a general number parser could accept.
    // Rows that fail leave the colour members out, as they are not compared.
    const Case cases[] = {
        {"#FF000080", true, 0xFF, 0, 0, 0x80},
        {"#0B1122FF", true, 0x0B, 0x11, 0x22, 0xFF},  // "0B" is red, not a base-2 prefix
        {"#aabbccdd", true, 0xAA, 0xBB, 0xCC, 0xDD},
        {"#FF00008", false},
        {"#FF0000800", false},
        {"#12zz5678", false},  // not a partial number
        {"#0x112233", false},
        {"# 1122334", false},
        {"#-1122334", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The initialiser follows the member order, in which blue comes first, so the untouched
        // marker checked after a failure is b == 1.
        Color color = {1, 2, 3, 4};
        EXPECT_EQ(color_parse_hexa_string(c.text, &color), c.ok);
        if (c.ok) {
            EXPECT_EQ(color.r, c.r);
            EXPECT_EQ(color.g, c.g);
            EXPECT_EQ(color.b, c.b);
            EXPECT_EQ(color.a, c.a);
        } else {
            EXPECT_EQ(color.b, 1) << "a failed parse leaves the colour";
        }
    }
}

TEST(Color, GreyPacking) {
    const uint8_t src[] = {0x10, 0xF0, 0xAB, 0x3C, 0xFF};
    uint8_t dst[3] = {0xEE, 0xEE, 0xEE};
    // Each pair of pixels becomes one byte from their upper four bits, the first pixel in the low
    // half: 0x10 and 0xF0 give 0xF1, 0xAB and 0x3C give 0x3A.
    color_buf_l8_to_l4(dst, src, sizeof(src));
    EXPECT_EQ(dst[0], 0xF1);
    EXPECT_EQ(dst[1], 0x3A);
    EXPECT_EQ(dst[2], 0xEE) << "an odd last pixel is dropped";
}

// Runs rle_compress with one guard byte behind the destination and returns just the bytes
// produced. On failure it returns an empty vector and checks that the length was set to 0; the
// start value 99 makes a forgotten assignment visible.
std::vector<uint8_t> compress(const std::vector<uint8_t>& src, size_t dest_len, size_t blk, bool* ok) {
    std::vector<uint8_t> dest(dest_len + 1, 0xEE);
    size_t n = 99;
    *ok = rle_compress(src.data(), src.size(), dest.data(), dest_len, blk, &n);
    if (!*ok) {
        EXPECT_EQ(n, 0u);
        return {};
    }
    EXPECT_EQ(dest[dest_len], 0xEE) << "nothing written past the destination";
    dest.resize(n);
    return dest;
}

TEST(Rle, CompressKnownAnswers) {
    bool ok;
    // In the control byte the top bit marks a literal and the low seven bits hold the block count:
    // 0x0A repeats the next block ten times, 0x83 announces three literal blocks. A count ends at
    // 127, so 200 equal bytes become 127 plus 73.
    EXPECT_EQ(compress(std::vector<uint8_t>(10, 7), 100, 1, &ok), (std::vector<uint8_t>{0x0A, 7}));
    EXPECT_EQ(compress({1, 2, 3}, 100, 1, &ok), (std::vector<uint8_t>{0x83, 1, 2, 3}));
    EXPECT_EQ(compress(std::vector<uint8_t>(200, 5), 100, 1, &ok), (std::vector<uint8_t>{127, 5, 73, 5}));
    // A literal stops before more than three equal neighbours, which become a repeat.
    EXPECT_EQ(compress({1, 2, 2, 2, 2, 2}, 100, 1, &ok), (std::vector<uint8_t>{0x81, 1, 5, 2}));
    // Blocks of two bytes; a partial trailing block is left out.
    EXPECT_EQ(compress({1, 2, 1, 2, 1, 2, 9}, 100, 2, &ok), (std::vector<uint8_t>{3, 1, 2}));
}

TEST(Rle, DestinationMustHoldMoreThanTheResult) {
    bool ok;
    // The packed form needs four bytes, 0x83 and the three values, so a destination of 4 is
    // refused and 5 is enough.
    compress({1, 2, 3}, 4, 1, &ok);
    EXPECT_FALSE(ok) << "reaching the destination size exactly fails";
    compress({1, 2, 3}, 5, 1, &ok);
    EXPECT_TRUE(ok);
}

TEST(Rle, RoundTripOfMixedData) {
    std::mt19937 random(3);
    for (size_t blk : {1u, 3u, 4u}) {
        std::vector<uint8_t> src;
        for (int run = 0; run < 300; run++) {
            // About one run in nine has 150 blocks, more than one control byte can count; the
            // others have 0 to 4, around the limit where equal blocks turn from literal into
            // repeat.
            size_t length = random() % 9 == 0 ? 150 : random() % 5;
            std::vector<uint8_t> block(blk);
            // Only three byte values are used, so neighbouring runs are often equal and merge into
            // longer ones.
            for (auto& byte : block) byte = static_cast<uint8_t>(random() % 3);
            for (size_t i = 0; i < length; i++) src.insert(src.end(), block.begin(), block.end());
        }
        bool ok;
        // The destination is larger than the packed data can become, so a failure here cannot come
        // from lack of room. The source holds whole blocks only, which is why the full length must
        // come back.
        std::vector<uint8_t> packed = compress(src, src.size() * 2 + 16, blk, &ok);
        ASSERT_TRUE(ok);
        std::vector<uint8_t> out(src.size());
        size_t n = 0;
        ASSERT_TRUE(rle_decompress(packed.data(), packed.size(), out.data(), out.size(), blk, &n));
        EXPECT_EQ(n, src.size());
        EXPECT_EQ(out, src);
    }
}

TEST(Rle, DecompressRefusesShortSourceAndSmallDestination) {
    const uint8_t literal[] = {0x84, 1, 2, 3};  // announces four blocks, holds three
    uint8_t out[16];
    size_t n;
    EXPECT_FALSE(rle_decompress(literal, sizeof(literal), out, sizeof(out), 1, &n));
    const uint8_t repeat[] = {10, 9};
    // The vector is longer than the length passed to the decoder, so its tail can be inspected:
    // with 9 allowed, ten repeats must fail and index 9 must keep its marker. The same stream then
    // passes with exactly 10.
    std::vector<uint8_t> small(10, 0xEE);
    small.push_back(0x55);
    EXPECT_FALSE(rle_decompress(repeat, sizeof(repeat), small.data(), 9, 1, &n));
    EXPECT_EQ(small[9], 0xEE) << "nothing past the destination";
    EXPECT_TRUE(rle_decompress(repeat, sizeof(repeat), small.data(), 10, 1, &n));
    EXPECT_EQ(n, 10u);
    // A repeat control byte with no block behind it.
    const uint8_t missing_block[] = {3};
    EXPECT_FALSE(rle_decompress(missing_block, 1, out, sizeof(out), 1, &n));
}

// Block by block, as the format reads: what the decoder must produce, how far, and whether it fails.
bool reference_decompress(const std::vector<uint8_t>& src, std::vector<uint8_t>* dest, size_t dest_len, size_t blk,
                          size_t* n) {
    size_t in = 0, out = 0;
    while (in < src.size()) {
        const uint8_t op = src[in++];
        const size_t count = op & 0x7F;
        const bool literal = op & 0x80;
        // Source bytes that belong to this control byte. With blocks of two bytes, 0x83 takes six
        // bytes and 0x03 takes two, yet both produce six. A count of zero produces nothing, but as
        // a repeat it still consumes one block.
        const size_t data = literal ? count * blk : blk;
        // Both limits are checked before anything is written, so a failing record leaves no
        // partial output and n is the end of the last complete one. The check also keeps out
        // within dest_len and in within the source, so neither subtraction can wrap.
        if (count * blk > dest_len - out || data > src.size() - in) {
            *n = out;
            return false;
        }
        for (size_t b = 0; b < count; b++) {
            // A literal moves on through the source block by block, while a repeat reads the same
            // block each time.
            for (size_t i = 0; i < blk; i++) (*dest)[out++] = src[in + (literal ? b * blk : 0) + i];
        }
        in += data;
    }
    *n = out;
    return true;
}

// Random streams, well-formed or cut short or too long for the destination, of every block size the
// formats use and a few more: the same bytes, the same length and the same verdict as block by block,
// and nothing past the destination.
TEST(Rle, DecompressMatchesBlockByBlock) {
    std::mt19937 random(11);
    // The generator runs on from one round to the next, so the number printed on failure is a
    // position in the sequence; reaching that case again means running the earlier rounds too.
    for (int seed = 0; seed < 400; seed++) {
        const size_t blk = 1 + random() % 5;
        std::vector<uint8_t> src;
        for (int run = 0, runs = 1 + static_cast<int>(random() % 40); run < runs; run++) {
            // Two thirds of the control bytes are forced to be repeats; the rest may be either
            // kind. Zero counts can occur in both.
            const uint8_t op = static_cast<uint8_t>(random() % 3 == 0 ? random() : random() % 128);
            src.push_back(op);
            const size_t data = (op & 0x80) ? (op & 0x7F) * blk : blk;
            for (size_t i = 0; i < data; i++) src.push_back(static_cast<uint8_t>(random()));
        }
        // A quarter of the streams are cut at a random length, which may be anything from empty to
        // uncut.
        if (random() % 4 == 0) src.resize(random() % (src.size() + 1));
        // At most 40 records of 127 blocks of 5 bytes give 25400 bytes, so this size holds any
        // stream made here. The other half of the rounds get fewer than 600 bytes and often run
        // out of room.
        const size_t full = 128 * 127 * 5;
        const size_t dest_len = random() % 2 ? full : random() % 600;
        std::vector<uint8_t> want(dest_len + 4, 0xEE), got(dest_len + 4, 0xEE);
        size_t want_n = 0, got_n = 0;
        const bool want_ok = reference_decompress(src, &want, dest_len, blk, &want_n);
        ASSERT_EQ(rle_decompress(src.data(), src.size(), got.data(), dest_len, blk, &got_n), want_ok) << seed;
        ASSERT_EQ(got_n, want_n) << seed;
        // Compares the whole buffers, with their four guard bytes and the unwritten rest. After a
        // failure too, the decoder must have written exactly what the reference wrote.
        ASSERT_EQ(got, want) << seed;
    }
}

// Owns one string for the length of a scope and frees it at the end, also when an ASSERT leaves
// the test early.
struct Text {
    KeloString* s = kelo_string_alloc();
    ~Text() { kelo_string_free(s); }
    std::string str() const { return kelo_string_get_cstr(s); }
};

TEST(Path, TextHelpers) {
    Text path;
    kelo_string_set_str(path.s, " /ext/ \n");
    path_cleanup(path.s);
    EXPECT_EQ(path.str(), "/ext");
    kelo_string_set_str(path.s, "/ext/");
    // Slashes on both sides of the joint collapse into one, and the trailing one goes.
    path_append(path.s, "/apps/");
    EXPECT_EQ(path.str(), "/ext/apps");
    Text out;
    path_concat("/ext//", " x.json ", out.s);
    EXPECT_EQ(out.str(), "/ext/x.json");

    struct Dir {
        const char* path;
        const char* dirname;
    };
    // A top-level path gives an empty parent, a name without a slash comes back as it is, and a
    // trailing slash is dropped before the last part is cut off.
    for (const Dir& d :
         {Dir{"/ext/apps/x", "/ext/apps"}, Dir{"/ext", ""}, Dir{"name", "name"}, Dir{"/ext/a/", "/ext"}}) {
        path_extract_dirname(d.path, out.s);
        EXPECT_EQ(out.str(), d.dirname) << d.path;
    }

    struct Name {
        const char* path;
        bool trim;
        const char* name;
    };
    // Trimming removes only the last extension, and a name that starts with its only dot is kept
    // whole.
    for (const Name& n : {Name{"/ext/a.tar.gz", true, "a.tar"}, Name{"/ext/.hidden", true, ".hidden"},
                          Name{"/ext/a.tar.gz", false, "a.tar.gz"}, Name{"plain.txt", true, "plain"}}) {
        kelo_string_set_str(path.s, n.path);
        path_extract_filename(path.s, out.s, n.trim);
        EXPECT_EQ(out.str(), n.name) << n.path;
    }
    kelo_string_set_str(out.s, "before");
    kelo_string_set_str(path.s, "/top");
    path_extract_filename(path.s, out.s, false);
    EXPECT_EQ(out.str(), "before") << "a path whose only slash is its first character leaves the name";

    // Here ".hidden" gives an empty name: this function cuts at the last dot even when it is the
    // first character.
    for (const Name& n : {Name{"/ext/a.tar.gz", false, "a.tar"}, Name{"/ext/.hidden", false, ""},
                          Name{"/ext/readme", false, "readme"}, Name{"b.json", false, "b"}}) {
        path_extract_filename_no_ext(n.path, out.s);
        EXPECT_EQ(out.str(), n.name) << n.path;
    }
}

TEST(ValueIndex, FirstEntryIsTheFallback) {
    const char* const names[] = {"off", nullptr, "on", "toggle"};
    const char* const values[] = {"0", "x", "1", "2"};
    // The search has to step over the null entry at index 1 to find "on" at 2.
    EXPECT_EQ(value_index_string("on", names, 4), 2u);
    // An unknown text gives the same index as the first entry, so the result alone does not tell
    // the two apart.
    EXPECT_EQ(value_index_string("absent", names, 4), 0u);
    EXPECT_EQ(value_index_string("off", names, 4), 0u);
    EXPECT_STREQ(value_index_map_string(names, values, 4, "toggle"), "2");
    EXPECT_STREQ(value_index_map_string(names, values, 4, "absent"), "0");
}

TEST(Dsp, LowPassWeighsThePreviousOutput) {
    // The factor is the share of the previous output: 10 * (1 - 0.75) + 0 * 0.75 = 2.5. At 0 the
    // input passes unchanged, at 1 the old output stays.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.75f), 2.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 4.0f, 0.0f), 10.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 4.0f, 1.0f), 4.0f);
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    Text out;
    // Old text shows that the result replaces the string; with zero bytes it must end up empty.
    kelo_string_set_str(out.s, "old");
    hex_bytes_to_string(bytes, sizeof(bytes), out.s);
    EXPECT_EQ(out.str(), "000fa5ff");
    hex_bytes_to_string(bytes, 0, out.s);
    EXPECT_EQ(out.str(), "");
}

TEST(Hex, DigitValuesOfBothCasesAndNothingElse) {
    // Goes through every byte value. Where char is signed, those above 127 arrive as negative
    // numbers and must still give -1.
    for (int c = 0; c < 256; c++) {
        const std::string hex = "0123456789abcdef", upper = "0123456789ABCDEF";
        int expected = -1;
        if (c != 0 && hex.find(char(c)) != std::string::npos) expected = int(hex.find(char(c)));
        if (c != 0 && upper.find(char(c)) != std::string::npos) expected = int(upper.find(char(c)));
        EXPECT_EQ(hex_digit_value(char(c)), expected) << "character " << c;
    }
}

struct Emitted {
    std::vector<std::string> lines;
};

// Copies key and value into a line of its own at once, because the emitter's two strings are used
// again by the next call.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<Emitted*>(context)->lines.push_back(std::string(key) + "=" + value + (last ? " (last)" : ""));
}

TEST(Property, JoinsKeyPartsAndFormatsTheValue) {
    Text key, value;
    Emitted emitted;
    PropertyValueContext ctx = {key.s, value.s, collect, '.', false, &emitted};
    // The number is the count of key parts; arguments after those parts feed the format, so 1 and
    // 2 become "1.02".
    property_value_out(&ctx, "%d.%02d", 3, "u5", "firmware", "version", 1, 2);
    ctx.sep = '_';
    ctx.last = true;
    // Without a format, the argument after the key parts is the value itself. With no key parts,
    // as in the next call, the key is empty.
    property_value_out(&ctx, nullptr, 2, "u5", "target", "board");
    property_value_out(&ctx, nullptr, 0, "no key");
    EXPECT_EQ(emitted.lines,
              (std::vector<std::string>{"u5.firmware.version=1.02", "u5_target=board (last)", "=no key (last)"}));
}

TEST(PropertyDeathTest, MissingCallbackIsABrokenContract) {
    Text key, value;
    PropertyValueContext ctx = {key.s, value.s, nullptr, '.', false, nullptr};
    EXPECT_DEATH(property_value_out(&ctx, nullptr, 1, "a", "b"), "kelo_check failed");
}

}  // namespace
