// The compressed stream decoder over sources in memory: gzip made by zlib and heatshrink made by its
// encoder, read in uneven pieces, cut short, skipped forward and restarted.
#include <compress.h>
#include <gtest/gtest.h>
#include <zlib.h>

extern "C" {
#include <heatshrink_encoder.h>
}

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The seed is fixed, so each call builds the same sequence and a failure can be repeated; a
// shorter sample is a prefix of a longer one.
Bytes sample(size_t size) {
    // Runs of text and noise, so matches of every length and literals both occur.
    std::mt19937 random(3);
    Bytes data;
    while (data.size() < size) {
        if (random() % 2) {
            for (char c : std::to_string(random() % 1000) + " lines of text\n") data.push_back(uint8_t(c));
        } else {
            for (int i = 0; i < 40; i++) data.push_back(uint8_t(random()));
        }
    }
    // The loop adds whole runs, 16 to 18 bytes of text or 40 of noise, and may overshoot; this
    // cuts the last one to the exact size.
    data.resize(size);
    return data;
}

// The window bits also choose the wrapper: 31 (15 + 16) gives gzip, 15 zlib and -15 raw deflate.
Bytes deflate_with(const Bytes& data, int window_bits) {
    z_stream zs = {};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the worst case lets a single deflate call with Z_FINISH complete the stream; the
    // unused tail is cut off below.
    Bytes out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Alternates sinking and polling: the encoder accepts only what its input buffer has room for and
// reports it in sunk, so the input position advances by that and not by the size offered.
Bytes heatshrink_encode(const Bytes& data, uint8_t window, uint8_t lookahead) {
    heatshrink_encoder* encoder = heatshrink_encoder_alloc(window, lookahead);
    Bytes out;
    uint8_t buffer[512];
    size_t at = 0;
    while (at < data.size()) {
        size_t sunk = 0;
        heatshrink_encoder_sink(encoder, const_cast<uint8_t*>(data.data()) + at, data.size() - at, &sunk);
        at += sunk;
        size_t polled;
        // Drains the encoder until it yields nothing, which makes room for the next sink.
        do {
            heatshrink_encoder_poll(encoder, buffer, sizeof(buffer), &polled);
            out.insert(out.end(), buffer, buffer + polled);
        } while (polled);
    }
    // Ending the input can release further output, so polling goes on until the encoder no longer
    // reports more. Without this loop the stream would lack its last bytes.
    while (heatshrink_encoder_finish(encoder) == HSER_FINISH_MORE) {
        size_t polled;
        heatshrink_encoder_poll(encoder, buffer, sizeof(buffer), &polled);
        out.insert(out.end(), buffer, buffer + polled);
    }
    heatshrink_encoder_free(encoder);
    return out;
}

// A source that hands out its bytes in pieces of a fixed size at most.
struct Source {
    Bytes data;
    size_t at = 0;
    size_t piece = 777;
    // Returns the smallest of the request, the piece limit and what is left, and 0 at the end.
    // With 900 bytes left, a request for 1000 gets 777 and the next one 123.
    static int32_t read(void* context, uint8_t* buffer, size_t size) {
        auto* source = static_cast<Source*>(context);
        size_t n = std::min({size, source->piece, source->data.size() - source->at});
        std::copy_n(source->data.begin() + long(source->at), n, buffer);
        source->at += n;
        return int32_t(n);
    }
};

// One parameter set of the suite. The exponents serve heatshrink only and are zero for gzip.
struct Kind {
    const char* name;
    CompressType type;
    uint8_t window, lookahead;
};

class Decoder : public testing::TestWithParam<Kind> {
protected:
    // The decoder is given pointers to config and source, so both are fixture members and outlive
    // open().
    CompressConfigHeatshrink config{};
    Bytes plain = sample(100000);
    Source source;
    // Replaces the data but not the read position, which is zero because each test gets a fresh
    // fixture. The caller frees the decoder.
    CompressStreamDecoder* open(const Bytes& compressed) {
        source.data = compressed;
        config = {GetParam().window, GetParam().lookahead, 1024};
        return compress_stream_decoder_alloc(GetParam().type, &config, Source::read, &source);
    }
    Bytes compressed() const {
        return GetParam().type == CompressTypeGzip ? deflate_with(plain, 31)
                                                   : heatshrink_encode(plain, GetParam().window, GetParam().lookahead);
    }
};

TEST_P(Decoder, ReadsExactlyToTheEndInUnevenPieces) {
    CompressStreamDecoder* decoder = open(compressed());
    ASSERT_TRUE(decoder);
    Bytes out;
    // Piece sizes run 1, 4, 13, 40, 121 and on to 29524, which add up to 44281 bytes; the last
    // read is clamped to the remaining 55719, so the loop ends exactly on the final byte.
    for (size_t piece = 1; out.size() < plain.size(); piece = piece * 3 + 1) {
        Bytes chunk(std::min(piece, plain.size() - out.size()));
        ASSERT_TRUE(compress_stream_decoder_read(decoder, chunk.data(), chunk.size())) << out.size();
        out.insert(out.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(compress_stream_decoder_tell(decoder), out.size());
    }
    EXPECT_EQ(out, plain);
    uint8_t extra;
    // Exactly the plain size has been read by now, so even a single byte more must be refused and
    // not reported as a success with nothing delivered.
    EXPECT_FALSE(compress_stream_decoder_read(decoder, &extra, 1)) << "one byte beyond the end";
    compress_stream_decoder_free(decoder);
}

TEST_P(Decoder, DataCutShortFailsTheReadThatNeedsIt) {
    Bytes cut = compressed();
    cut.resize(cut.size() / 2);
    CompressStreamDecoder* decoder = open(cut);
    ASSERT_TRUE(decoder);
    Bytes out(plain.size());
    // Asks for the whole plain text when only half of the compressed bytes exist; a read that
    // can't be filled completely counts as failed.
    EXPECT_FALSE(compress_stream_decoder_read(decoder, out.data(), out.size()));
    compress_stream_decoder_free(decoder);
}

TEST_P(Decoder, SeeksForwardAndRestartsAfterAReset) {
    CompressStreamDecoder* decoder = open(compressed());
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(compress_stream_decoder_seek(decoder, 0)) << "to the current position";
    // A seek forward moves to a position in the decompressed data, so the next byte read is the
    // one at that index.
    ASSERT_TRUE(compress_stream_decoder_seek(decoder, 54321));
    uint8_t byte = 0;
    ASSERT_TRUE(compress_stream_decoder_read(decoder, &byte, 1));
    EXPECT_EQ(byte, plain[54321]);

    // Resetting the decoder doesn't move the source. Without this line the restarted decoder would
    // be fed from further on in the compressed data instead of its beginning.
    source.at = 0;  // the caller rewinds its source with the reset
    ASSERT_TRUE(compress_stream_decoder_reset(decoder));
    EXPECT_EQ(compress_stream_decoder_tell(decoder), 0u);
    ASSERT_TRUE(compress_stream_decoder_seek(decoder, 1000));
    ASSERT_TRUE(compress_stream_decoder_read(decoder, &byte, 1));
    EXPECT_EQ(byte, plain[1000]);
    // The target lies one byte past the end of the plain data, so the seek runs out of input and
    // reports failure.
    EXPECT_FALSE(compress_stream_decoder_seek(decoder, plain.size() + 1));
    compress_stream_decoder_free(decoder);
}

TEST_P(Decoder, SeekingBackIsABrokenContract) {
    CompressStreamDecoder* decoder = open(compressed());
    ASSERT_TRUE(compress_stream_decoder_seek(decoder, 10));
    // The death check runs the statement in a child process, so the decoder here is still alive at
    // position 10 and has to be freed.
    EXPECT_DEATH(compress_stream_decoder_seek(decoder, 9), "kelo_check failed");
    compress_stream_decoder_free(decoder);
}

// The heatshrink windows are powers of two, 16, 256 and 16384 bytes, so both matches within a tiny
// window and far-reaching ones are decoded. The lambda turns each name into the test's suffix,
// which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, Decoder,
                         testing::Values(Kind{"gzip", CompressTypeGzip, 0, 0},
                                         Kind{"hs_4_3", CompressTypeHeatshrink, 4, 3},
                                         Kind{"hs_8_4", CompressTypeHeatshrink, 8, 4},
                                         Kind{"hs_14_7", CompressTypeHeatshrink, 14, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GzipDecoder, OnlyTheGzipWrapperIsAccepted) {
    const Bytes plain = sample(5000);
    for (int window_bits : {15, -15}) {  // the zlib wrapper, raw deflate
        // Only the data is given; the read position and piece size keep their defaults.
        Source source{deflate_with(plain, window_bits)};
        CompressStreamDecoder* decoder =
            compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &source);
        // Creating the decoder succeeds whatever the source holds; the wrong wrapper shows only at
        // the first read.
        ASSERT_TRUE(decoder);
        uint8_t byte;
        EXPECT_FALSE(compress_stream_decoder_read(decoder, &byte, 1)) << window_bits;
        compress_stream_decoder_free(decoder);
    }
}

TEST(HeatshrinkDecoder, ExponentsOutsideTheDecodersRangeMakeNoDecoder) {
    Source source;
    // In order: window above 15, window below 4, lookahead equal to the window, lookahead above
    // it, and lookahead below 3.
    const CompressConfigHeatshrink refused[] = {{16, 8, 1024}, {3, 2, 1024}, {8, 8, 1024}, {8, 9, 1024}, {8, 2, 1024}};
    for (const auto& config : refused) {
        EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &source), nullptr)
            << config.window_sz2 << "/" << config.lookahead_sz2;
    }
    // The upper limit that is still accepted: window 15 with a lookahead one below it. The suite
    // above covers the lower limit, 4 and 3.
    const CompressConfigHeatshrink widest = {15, 14, 1024};
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &widest, Source::read, &source);
    EXPECT_NE(decoder, nullptr);
    compress_stream_decoder_free(decoder);
}

TEST(HeatshrinkDecoder, ASourceErrorFailsTheRead) {
    // A negative count stands for an error, unlike the 0 that Source returns at its end. The
    // lambda captures nothing, so it converts to the plain function pointer the decoder takes, and
    // it ignores its null context.
    auto failing = [](void*, uint8_t*, size_t) -> int32_t { return -1; };
    const CompressConfigHeatshrink config = {8, 4, 64};
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, failing, nullptr);
    uint8_t byte;
    EXPECT_FALSE(compress_stream_decoder_read(decoder, &byte, 1));
    compress_stream_decoder_free(decoder);
}

}  // namespace
