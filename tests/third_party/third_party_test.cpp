// The third-party libraries as configured for the firmware: each answers a call with a known result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lwip/def.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip4_addr.h"

#include "mbedtls/md5.h"
#include "mbedtls/sha256.h"
#include "mbedtls/ssl.h"
#include "psa/crypto.h"

#include "tusb.h"

#include "host_tls_threading.h"

#include "pb_decode.h"
#include "pb_encode.h"

// Headers without C++ guards of their own.
extern "C" {
#include "heatshrink_decoder.h"
#include "heatshrink_encoder.h"
#include "mbedtls/psa_util.h"
}

namespace {

// Two characters per byte, high nibble first: 0xac gives index 10, then 12, so "ac". Leading zeros
// stay, and the result is always twice as long as the input.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// --- mbed TLS ------------------------------------------------------------------------------------------

struct DigestCase {
    const char* input;
    const char* md5;
    const char* sha256;
};

// The empty input covers finishing with no data. The last one is 56 bytes: with the padding byte
// and the 8-byte length it needs 65, one more than a 64-byte block, so the padding runs into a
// second block. The PSA test below refers to "abc" by its index, so the order matters.
constexpr DigestCase kDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(ThirdPartyMbedtls, DigestsMatchKnownValues) {
    for (const auto& c : kDigests) {
        const auto* input = reinterpret_cast<const unsigned char*>(c.input);
        size_t size = std::strlen(c.input);

        uint8_t md5[16];
        mbedtls_md5_context md5_ctx;
        mbedtls_md5_init(&md5_ctx);
        ASSERT_EQ(mbedtls_md5_starts(&md5_ctx), 0);
        ASSERT_EQ(mbedtls_md5_update(&md5_ctx, input, size), 0);
        ASSERT_EQ(mbedtls_md5_finish(&md5_ctx, md5), 0);
        mbedtls_md5_free(&md5_ctx);
        EXPECT_EQ(hex(md5, sizeof md5), c.md5) << '"' << c.input << '"';

        uint8_t sha[32];
        mbedtls_sha256_context sha_ctx;
        mbedtls_sha256_init(&sha_ctx);
        // The 0 selects SHA-256; 1 would give SHA-224, whose digest is shorter.
        ASSERT_EQ(mbedtls_sha256_starts(&sha_ctx, 0), 0);
        ASSERT_EQ(mbedtls_sha256_update(&sha_ctx, input, size), 0);
        ASSERT_EQ(mbedtls_sha256_finish(&sha_ctx, sha), 0);
        mbedtls_sha256_free(&sha_ctx);
        EXPECT_EQ(hex(sha, sizeof sha), c.sha256) << '"' << c.input << '"';
    }
}

}  // namespace

// The firmware draws PSA's random numbers from the hardware generator; here a counter stands in.
extern "C" int mbedtls_psa_external_get_random(mbedtls_psa_external_random_context_t*, uint8_t* output, size_t size,
                                               size_t* output_length) {
    // The counter runs on between calls and wraps from 255 to 0, so the same sequence of calls
    // draws the same bytes in each run of the program.
    static uint8_t next;
    for (size_t i = 0; i < size; i++) output[i] = next++;
    *output_length = size;
    return 0;
}

namespace {

TEST(ThirdPartyMbedtls, PsaAndTls13ClientSetUp) {
    // Installing the hooks also initialises the library's global mutexes, which psa_crypto_init
    // takes, so the order of these two calls is fixed.
    host_tls_threading_init();
    ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);

    uint8_t sha[32];
    size_t length = 0;
    ASSERT_EQ(psa_hash_compute(PSA_ALG_SHA_256, reinterpret_cast<const uint8_t*>("abc"), 3, sha, sizeof sha, &length),
              PSA_SUCCESS);
    // The same "abc" digest as through the older interface above. The reported length goes into
    // the comparison too, since a shorter one would give a shorter string.
    EXPECT_EQ(hex(sha, length), kDigests[1].sha256);

    // A client limited to TLS 1.3, and one to TLS 1.2, both accepted by the configuration.
    for (auto version : {MBEDTLS_SSL_VERSION_TLS1_3, MBEDTLS_SSL_VERSION_TLS1_2}) {
        mbedtls_ssl_config conf;
        mbedtls_ssl_context ssl;
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        // Equal minimum and maximum leave a single version to offer. No handshake runs here, so
        // the return code of mbedtls_ssl_setup is what tells whether the build accepts that
        // version.
        mbedtls_ssl_conf_min_tls_version(&conf, version);
        mbedtls_ssl_conf_max_tls_version(&conf, version);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedtls_psa_get_random, MBEDTLS_PSA_RANDOM_STATE);
        EXPECT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0) << "version " << version;
        // The context keeps a pointer to conf, so it is freed before the configuration it points
        // to.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
    }
    // Drops PSA's global state, so that a later psa_crypto_init in this process starts afresh.
    mbedtls_psa_crypto_free();
}

// --- lwIP ----------------------------------------------------------------------------------------------

TEST(ThirdPartyLwip, ByteOrderAndAddresses) {
    // The expected values hold for a little-endian host, where conversion to network order
    // reverses the bytes.
    EXPECT_EQ(lwip_htons(0x1234), 0x3412);
    EXPECT_EQ(lwip_htonl(0x12345678ul), 0x78563412ul);

    struct AddressCase {
        const char* text;
        bool valid;
        uint32_t host_order;
    };
    const AddressCase cases[] = {
        {"10.0.4.20", true, 0x0A000414u}, {"255.255.255.255", true, 0xFFFFFFFFu}, {"10.0.4.256", false, 0},
        {"10.0.4", true, 0x0A000004u},  // inet_aton's short form: the last part fills the rest
        {"ten.0.4.20", false, 0},
    };
    for (const auto& c : cases) {
        ip4_addr_t addr{};
        // The parser returns an int, 0 for text it refuses; comparing with 0 makes it a bool to
        // match the table.
        EXPECT_EQ(ip4addr_aton(c.text, &addr) != 0, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(lwip_ntohl(ip4_addr_get_u32(&addr)), c.host_order) << c.text;
        }
    }
}

TEST(ThirdPartyLwip, Ipv4HeaderChecksum) {
    uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The checksum field, bytes 10 and 11, has to be zero while the sum is made. The ten
    // big-endian words add up to 0x2479C; folding the carry gives 0x479C + 2 = 0x479E, and its
    // complement is 0xB861, the two bytes expected below.
    uint16_t sum = inet_chksum(header, sizeof header);
    std::memcpy(&header[10], &sum, sizeof sum);  // the result is already in network order
    EXPECT_EQ(header[10], 0xb8);
    EXPECT_EQ(header[11], 0x61);
    EXPECT_EQ(inet_chksum(header, sizeof header), 0);  // a correct header sums to zero
}

// --- heatshrink ----------------------------------------------------------------------------------------

std::vector<uint8_t> heatshrink_compress(const std::vector<uint8_t>& in, uint8_t window, uint8_t lookahead) {
    heatshrink_encoder* enc = heatshrink_encoder_alloc(window, lookahead);
    EXPECT_NE(enc, nullptr);
    std::vector<uint8_t> out;
    uint8_t chunk[64];
    size_t done = 0;
    // The encoder takes no more than its input buffer has room for and reports the amount in sunk.
    // The loop moves on by that amount and drains the output before it offers the rest, since a
    // full encoder accepts nothing until it has been polled.
    while (done < in.size()) {
        size_t sunk = 0;
        EXPECT_GE(heatshrink_encoder_sink(enc, const_cast<uint8_t*>(&in[done]), in.size() - done, &sunk), 0);
        done += sunk;
        HSE_poll_res res;
        do {
            size_t n = 0;
            res = heatshrink_encoder_poll(enc, chunk, sizeof chunk, &n);
            // A poll may fill just part of chunk, so n bytes are appended and not the whole array.
            out.insert(out.end(), chunk, chunk + n);
        } while (res == HSER_POLL_MORE);
    }
    // The encoder learns here that no more input will come and works off what it still holds.
    // While it answers MORE there is output left, and a poll has to come between two calls.
    while (heatshrink_encoder_finish(enc) == HSER_FINISH_MORE) {
        size_t n = 0;
        heatshrink_encoder_poll(enc, chunk, sizeof chunk, &n);
        out.insert(out.end(), chunk, chunk + n);
    }
    heatshrink_encoder_free(enc);
    return out;
}

// Feeds the stream in small pieces and drains into a small buffer, so the decoder reports full input
// and pending output along the way.
std::vector<uint8_t> heatshrink_expand(const std::vector<uint8_t>& in, uint8_t window, uint8_t lookahead) {
    // 32 is the size of the input buffer in bytes. Window and lookahead are given as bit counts
    // and must equal the encoder's, because the stream itself carries neither.
    heatshrink_decoder* dec = heatshrink_decoder_alloc(32, window, lookahead);
    EXPECT_NE(dec, nullptr);
    std::vector<uint8_t> out;
    uint8_t chunk[7];
    size_t done = 0;
    while (done < in.size()) {
        size_t sunk = 0;
        // A stream of 30 bytes would go in as 13, 13 and 4. Each piece is smaller than the 32-byte
        // input buffer.
        size_t piece = std::min<size_t>(13, in.size() - done);
        EXPECT_GE(heatshrink_decoder_sink(dec, const_cast<uint8_t*>(&in[done]), piece, &sunk), 0);
        done += sunk;
        HSD_poll_res res;
        do {
            size_t n = 0;
            // With a lookahead of 5 bits a back-reference can copy up to 32 bytes, more than the 7
            // in chunk, so the decoder has to stop in the middle of a copy and take it up again at
            // the next poll.
            res = heatshrink_decoder_poll(dec, chunk, sizeof chunk, &n);
            EXPECT_GE(res, 0);
            out.insert(out.end(), chunk, chunk + n);
        } while (res == HSDR_POLL_MORE);
    }
    // All input has been sunk by now; MORE means decoded bytes are still to be fetched.
    while (heatshrink_decoder_finish(dec) == HSDR_FINISH_MORE) {
        size_t n = 0;
        heatshrink_decoder_poll(dec, chunk, sizeof chunk, &n);
        out.insert(out.end(), chunk, chunk + n);
    }
    heatshrink_decoder_free(dec);
    return out;
}

TEST(ThirdPartyHeatshrink, RoundTripsThroughDynamicDecoder) {
    // Each round adds 24 characters of text and one odd byte, 1000 bytes in all. The odd byte
    // wraps at 256, so round 7 adds 259 - 256 = 3, and no value comes twice in the 40 rounds.
    std::vector<uint8_t> plain;
    for (int i = 0; i < 40; i++) {
        const char* line = "focus 25:00 break 05:00\n";
        plain.insert(plain.end(), line, line + std::strlen(line));
        plain.push_back(static_cast<uint8_t>(i * 37));  // some bytes that repeat nothing
    }
    struct Sizes {
        uint8_t window, lookahead;
    };
    // Even the smallest window, 8 bits or 256 bytes, reaches back over ten of the 25-byte rounds,
    // so the repeated line is found at each size and the result must stay under 500 bytes.
    for (auto s : {Sizes{8, 4}, Sizes{10, 5}, Sizes{12, 4}}) {
        std::vector<uint8_t> packed = heatshrink_compress(plain, s.window, s.lookahead);
        EXPECT_LT(packed.size(), plain.size() / 2) << int(s.window) << "/" << int(s.lookahead);
        EXPECT_EQ(heatshrink_expand(packed, s.window, s.lookahead), plain) << int(s.window) << "/" << int(s.lookahead);
    }
}

TEST(ThirdPartyHeatshrink, EmptyStreamGivesNothing) {
    heatshrink_decoder* dec = heatshrink_decoder_alloc(16, 8, 4);
    ASSERT_NE(dec, nullptr);
    uint8_t out[8];
    // Starts at 1, so the check for 0 below shows that the poll really wrote the count.
    size_t n = 1;
    EXPECT_EQ(heatshrink_decoder_poll(dec, out, sizeof out, &n), HSDR_POLL_EMPTY);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(heatshrink_decoder_finish(dec), HSDR_FINISH_DONE);
    heatshrink_decoder_free(dec);
}

// --- nanopb --------------------------------------------------------------------------------------------

TEST(ThirdPartyNanopb, VarintsEncodeAndDecode) {
    struct VarintCase {
        uint64_t value;
        const char* wire;
    };
    // Seven bits go into each byte, lowest first, with the top bit set when more follow. 300 is 2
    // * 128 + 44: 44 is 0x2c, with the top bit 0xac, then 02. UINT64_MAX needs ten bytes, nine
    // with 63 bits together and one for the last bit.
    const VarintCase cases[] = {
        {0, "00"}, {1, "01"}, {127, "7f"}, {300, "ac02"}, {UINT64_MAX, "ffffffffffffffffff01"},
    };
    for (const auto& c : cases) {
        uint8_t buffer[16];
        pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
        ASSERT_TRUE(pb_encode_varint(&out, c.value));
        EXPECT_EQ(hex(buffer, out.bytes_written), c.wire);

        // The input ends at the bytes written, so a varint that lacked its final byte would fail
        // to decode instead of reading on into the buffer.
        pb_istream_t in = pb_istream_from_buffer(buffer, out.bytes_written);
        uint64_t back = 0;
        ASSERT_TRUE(pb_decode_varint(&in, &back));
        EXPECT_EQ(back, c.value);
    }

    uint8_t tiny[1];
    pb_ostream_t full = pb_ostream_from_buffer(tiny, sizeof tiny);
    EXPECT_FALSE(pb_encode_varint(&full, 300));  // does not fit: refused, not truncated
}

// --- TinyUSB -------------------------------------------------------------------------------------------

// The device stack and the CDC-NCM class run in the USB service's tests (tests/usb_network); here only the
// common code.
TEST(ThirdPartyTinyusb, FifoKeepsOrderAndRefusesWhenFull) {
    uint16_t storage[4];
    tu_fifo_t fifo{};  // no mutexes: the OS layer's would be taken by the configuration itself
    // The depth of 4 counts items, not bytes. The final false turns overwriting off; with true the
    // fifth write would push out the oldest item instead of being refused.
    ASSERT_TRUE(tu_fifo_config(&fifo, storage, 4, sizeof(uint16_t), false));
    for (uint16_t v : {11, 22, 33, 44}) EXPECT_TRUE(tu_fifo_write(&fifo, &v));
    uint16_t extra = 55;
    EXPECT_FALSE(tu_fifo_write(&fifo, &extra));
    EXPECT_EQ(tu_fifo_count(&fifo), 4);
    // The refused 55 must have left the four items and their order alone.
    for (uint16_t want : {11, 22, 33, 44}) {
        uint16_t got = 0;
        EXPECT_TRUE(tu_fifo_read(&fifo, &got));
        EXPECT_EQ(got, want);
    }
    uint16_t none;
    EXPECT_FALSE(tu_fifo_read(&fifo, &none));
}

}  // namespace
