// The radio tests' reader of the co-processor's output: lines assembled from bytes as they come and
// parsed into the five counters.
#include <gtest/gtest.h>

#include <per_cli_reader.h>

#include <string>

namespace {

// Feeds byte strings to a line reader and compares its five counters with expected values. The
// table cases go through a helper that resets a new reader, feeds it everything in one call and
// copies the values out. The other two tests drive a reader directly, to cut the input in two or
// to look at what the feed call returns. A reset comes before the first feed each time.
struct Counters {
    // Filled by position in read() and in the table, so the order matters: {0, 25, 0, 0, 0} means
    // 25 tx_dones.
    int32_t start_app, tx_dones, crc_fail, crc_pass, rssi;
};

Counters read(const std::string& bytes) {
    PerCliReader reader;
    per_cli_reader_reset(&reader);
    per_cli_reader_feed(&reader, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const PerCliStatRow* s = reader.stats;
    return {s[PerCliStatStartApp].value, s[PerCliStatTxDones].value, s[PerCliStatCrcFailCnt].value,
            s[PerCliStatCrcPassCnt].value, s[PerCliStatRssi].value};
}

struct Case {
    const char* name;
    std::string bytes;
    Counters expected;
};

TEST(PerCliReader, ParsesTheCountersOfEachLine) {
    // Where a case expects rssi 0, a line with -40 comes first, so the 0 shows an overwrite and
    // not just the reset state. In the colour case the first ESC ends an empty line, and
    // "[32m[per]" is then the dropped first word.
    const Case cases[] = {
        {"leading word, key, value adds", "[per] tx_dones: 25\n", {0, 25, 0, 0, 0}},
        {"the first word is dropped, so a bare key is no key", "tx_dones: 25\n", {0, 0, 0, 0, 0}},
        {"sums add up",
         "[per] tx_dones: 25\n[per] tx_dones: 5\n[p] crc_pass_cnt: 3\n[p] crc_pass_cnt: 4\n",
         {0, 30, 0, 7, 0}},
        {"rssi keeps the last", "[per] rssi: -40\n[per] rssi: -42\n", {0, 0, 0, 0, -42}},
        {"ESC ends a line", "[per] crc_fail_cnt: 2\x1b[per] start_app: 1\n", {1, 0, 2, 0, 0}},
        {"colour sequences around a line", "\x1b[32m[per] tx_dones: 9\x1b[0m\r\n", {0, 9, 0, 0, 0}},
        {"CR is skipped, also inside a line", "[per] tx_do\rnes: 1\r2\r\n", {0, 12, 0, 0, 0}},
        {"unknown key and empty lines change nothing", "[per] tx_done: 5\n\n \n[per]\n", {0, 0, 0, 0, 0}},
        {"a key without a value counts 0", "[x] rssi: -40\n[x] rssi:\n", {0, 0, 0, 0, 0}},
        {"a value that is no number counts 0",
         "[x] rssi: -40\n[x] rssi: 12abc\n[x] tx_dones: 99999999999\n",
         {0, 0, 0, 0, 0}},
        {"a line not ended is not parsed yet", "[per] tx_dones: 25", {0, 0, 0, 0, 0}},
        {"an overlong line is dropped whole",
         "[per] tx_dones: 1" + std::string(200, '0') + "\n[per] tx_dones: 3\n",
         {0, 3, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Counters got = read(c.bytes);
        EXPECT_EQ(got.start_app, c.expected.start_app) << c.name;
        EXPECT_EQ(got.tx_dones, c.expected.tx_dones) << c.name;
        EXPECT_EQ(got.crc_fail, c.expected.crc_fail) << c.name;
        EXPECT_EQ(got.crc_pass, c.expected.crc_pass) << c.name;
        EXPECT_EQ(got.rssi, c.expected.rssi) << c.name;
    }
}

// Output arrives in pieces of any size: a line split across reads is the same line.
TEST(PerCliReader, ALineSplitAcrossReadsIsOneLine) {
    const std::string bytes = "[per] tx_dones: 25\r\n[per] rssi: -41\r\n";
    // Both end cuts are included, so one of the two feeds may have length 0.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        // A new reader for each cut, since tx_dones adds up: a shared one would hold 50 after the
        // second pass.
        PerCliReader reader;
        per_cli_reader_reset(&reader);
        per_cli_reader_feed(&reader, reinterpret_cast<const uint8_t*>(bytes.data()), cut);
        per_cli_reader_feed(&reader, reinterpret_cast<const uint8_t*>(bytes.data()) + cut, bytes.size() - cut);
        EXPECT_EQ(reader.stats[PerCliStatTxDones].value, 25) << cut;
        EXPECT_EQ(reader.stats[PerCliStatRssi].value, -41) << cut;
    }
}

TEST(PerCliReader, ReportsWhetherACounterChanged) {
    PerCliReader reader;
    per_cli_reader_reset(&reader);
    const std::string other = "nwp> unknown command\r\n";
    EXPECT_FALSE(per_cli_reader_feed(&reader, reinterpret_cast<const uint8_t*>(other.data()), other.size()));
    // The value 0 leaves the sum at 0, yet true is expected: a parsed counter line is enough, even
    // if the number stays the same.
    const std::string counter = "[per] crc_pass_cnt: 0\r\n";
    EXPECT_TRUE(per_cli_reader_feed(&reader, reinterpret_cast<const uint8_t*>(counter.data()), counter.size()));
}

}  // namespace
