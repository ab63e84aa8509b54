// The co-processor link against the co-processor model: framing, start-up, channels, heartbeats and
// the error states.
#include <chip_host.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <intercom_i.h>
#include <kelo_event_flag.h>
#include <kelo_hal_power.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>

#include <cstring>
#include <fstream>

#include "link_fixture.h"

namespace {

using coproc::Direction;
using link_fixture::frames;
using link_fixture::log_take;
using link_fixture::now_ms;
using link_fixture::wait_status;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies the struct as it lies in memory, which lets the tests check field offsets and byte order
// as well as values.
std::vector<uint8_t> bytes_of(const IntercomFrame& frame) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&frame);
    return std::vector<uint8_t>(p, p + sizeof(frame));
}

TEST(IntercomFrame, CheckAndLayoutGoldenValues) {
    // The nine ASCII digits, without the terminating zero, are the customary check input for CRC
    // algorithms.
    EXPECT_EQ(intercom_crc16("123456789", 9), 0xEF6F);

    IntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    const uint8_t heartbeat[2] = {IntercomMetaFrameTypeHeartbeat, 0};
    intercom_frame_fill(&frame, IntercomChannelIdMax, heartbeat, sizeof(heartbeat));
    std::vector<uint8_t> bytes = bytes_of(frame);
    // Channel 11, then the size 2 as a little-endian 16-bit value (02 00), then the payload: type
    // 1 and a zero argument.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5),
              (std::vector<uint8_t>{0x0B, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(frame.check, 0x2EE5);
    // The check follows 3 header bytes and 1019 data bytes, so it sits at offsets 1022 and 1023,
    // low byte first: 0x2EE5 is stored as E5 2E.
    EXPECT_EQ(bytes[1022], 0xE5);
    EXPECT_EQ(bytes[1023], 0x2E);

    // ChannelReady is type 0 and its second byte names the channel, here 1, so the two payload
    // bytes are the heartbeat's in reverse.
    const uint8_t ready[2] = {IntercomMetaFrameTypeChannelReady, 1};
    intercom_frame_fill(&frame, IntercomChannelIdMax, ready, sizeof(ready));
    bytes = bytes_of(frame);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5),
              (std::vector<uint8_t>{0x0B, 0x02, 0x00, 0x00, 0x01}));
}

TEST(IntercomFrame, ValidationCoversSizeAndUsedBytesOnly) {
    IntercomFrame frame;
    std::vector<uint8_t> full(INTERCOM_FRAME_DATA_MAX, 0xA5);
    intercom_frame_fill(&frame, IntercomChannelIdBle, full.data(), full.size());
    EXPECT_TRUE(intercom_frame_is_valid(&frame)) << "1019 bytes is the largest payload";

    IntercomFrame oversize = frame;
    // One more than the data field holds. The check is recomputed over the header and all 1019
    // data bytes, so a refusal cannot be put down to a stale check.
    oversize.data_size = 1020;
    oversize.check = intercom_crc16(&oversize, 3 + 1019);
    EXPECT_FALSE(intercom_frame_is_valid(&oversize)) << "1020 is invalid whatever its check";
    // The size has to be refused before it is used as a length: 3 + 65535 bytes would reach far
    // beyond the 1024-byte frame.
    oversize.data_size = 0xFFFF;
    EXPECT_FALSE(intercom_frame_is_valid(&oversize));

    // A short payload after a long one: the stale tail is not covered.
    const uint8_t three[3] = {1, 2, 3};
    intercom_frame_fill(&frame, IntercomChannelIdBle, three, sizeof(three));
    EXPECT_EQ(frame.data[3], 0xA5) << "the sender leaves the tail as it was";
    // Only data[0] to data[2] are in use now, so a flipped byte at 500 must not matter, while the
    // flip in data[2] below hits the last covered byte.
    frame.data[500] ^= 0xFF;
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    frame.data[2] ^= 0x01;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

// Each low sample adds one and each high sample takes one away, with a floor at 0. LLHHHHL
// therefore runs 1, 2, 1, 0, 0, 0, 1: the surplus high samples are not remembered as a debt.
TEST(IntercomPresence, CountsNetLowSamples) {
    struct Case {
        const char* samples;  // L low, H high
        int32_t count;
    };
    const Case cases[] = {
        {"LLLLLLLLLH", 8},   // nine low then one high leave 8, not 0
        {"LLLLLLLLLL", 10},  // ten net low samples: present
        {"HHHHHHHHHH", 0},   // a high line never goes below 0
        {"HHHLL", 2},       {"LLHHHHL", 1},
    };
    for (const Case& c : cases) {
        int32_t count = 0;
        // The count is carried from step to step by the caller, and the second argument is true
        // for a high line.
        for (const char* s = c.samples; *s; s++) count = intercom_presence_step(count, *s == 'H');
        EXPECT_EQ(count, c.count) << c.samples;
    }
}

TEST(IntercomLink, ComesUpAndTheChannelsAreAnnouncedBothWays) {
    link_fixture::run([](Intercom* intercom) {
        // 2100 ms leaves room for the 20 ms reset pulse and the 2000 ms sync budget. A failed
        // ASSERT returns from the lambda only, so run still closes the record and detaches the
        // model.
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        IntercomChannel* ble = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        ASSERT_NE(ble, nullptr);
        kelo_delay_ms(5);
        EXPECT_TRUE(coproc::channel_announced(IntercomChannelIdBle));
        // The peer has announced Matter, as the log check below shows, but this side has not
        // opened it. The two directions are announced independently.
        EXPECT_FALSE(coproc::channel_announced(IntercomChannelIdMatter));
        std::string log = log_take();
        for (const char* name : {"Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto",
                                 "Matter", "SlInfo"}) {
            // The line end is part of the search text because "Wifi" alone would also match the
            // line for "WifiData".
            EXPECT_TRUE(contains(log, std::string("OTHER side ready: ") + name + "\r\n")) << name << "\n" << log;
        }
        EXPECT_FALSE(contains(log, "OTHER side ready: Debug"));
        EXPECT_TRUE(contains(log, "THIS side ready: Ble")) << log;
        // The announcement on the wire: meta channel, 2 bytes, ChannelReady 5.
        auto meta = frames(Direction::ToCoproc, IntercomChannelIdMax);
        ASSERT_FALSE(meta.empty());
        bool found = false;
        // Heartbeats travel on the same meta channel, so the announcement is looked for among all
        // its frames, not expected at a fixed place.
        for (const auto& f : meta) found = found || f.payload() == std::vector<uint8_t>{0, 5};
        EXPECT_TRUE(found);
    });
}

TEST(IntercomLink, ChunksLongSendsIntoFramesOf1019) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        IntercomChannel* ble = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        std::vector<uint8_t> data(2500);
        // Neighbouring bytes differ by 7 modulo 256, so a chunk that starts at the wrong offset
        // shows: data[1019] is 7133 mod 256 = 221, whereas data[0] is 0.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
        // Exactly one full frame. The next send is one byte longer and needs two, 1019 + 1, which
        // makes three frames in all.
        EXPECT_EQ(intercom_tx(ble, data.data(), 1019, 100), 1019u);
        EXPECT_EQ(intercom_tx(ble, data.data(), 1020, 100), 1020u);
        kelo_delay_ms(5);
        auto sent = frames(Direction::ToCoproc, IntercomChannelIdBle);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].size(), 1019);
        EXPECT_EQ(sent[1].size(), 1019);
        EXPECT_EQ(sent[2].size(), 1);
        EXPECT_EQ(sent[2].payload()[0], data[1019]);
        // Index 3 + 5 skips the header. The second send must begin again at the start of the
        // buffer, so its sixth payload byte is data[5], 35.
        EXPECT_EQ(sent[1].bytes[3 + 5], data[5]);
        EXPECT_EQ(coproc::counters().frames_rejected, 0u);
    });
}

TEST(IntercomLink, SendOnAChannelThePeerNeverAnnouncedTimesOut) {
    // The fault's argument is the channel the model leaves unannounced; the link itself comes up
    // as usual.
    link_fixture::run({}, {{coproc::Fault::SilentChannel, IntercomChannelIdMatter}}, [](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        IntercomChannel* matter = intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        const uint8_t byte = 1;
        uint64_t start = now_ms();
        // The return value is the number of bytes sent, so 0 reports the time-out. The lower bound
        // below shows that the call waited its full 300 ms and did not give up early.
        EXPECT_EQ(intercom_tx(matter, &byte, 1, 300), 0u);
        EXPECT_GE(now_ms() - start, 300u);
        EXPECT_TRUE(frames(Direction::ToCoproc, IntercomChannelIdMatter).empty());
        // A send that times out waiting for the peer's announcement is not a link error: nothing
        // went on the wire and the state stays Ok.
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);
        EXPECT_FALSE(contains(log_take(), "OTHER side ready: Matter"));
    });
}

// Thread body for the test below. The open blocks this thread, and the status it finds afterwards
// travels back as the thread's return code.
int32_t open_input(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
    return link_fixture::status(intercom);  // the status seen once the open returned
}

TEST(IntercomLink, AnOpenBeforeTheLinkIsUpWaitsForIt) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_EQ(link_fixture::status(intercom), IntercomStatusUnknown);
        KeloThread* opener = kelo_thread_alloc_ex("Opener", 2048, open_input, intercom);
        kelo_thread_start(opener);
        kelo_delay_ms(50);
        // After 50 ms the sync is still running, so the opener must still be blocked inside the
        // open call.
        EXPECT_NE(kelo_thread_get_state(opener), KeloThreadStateStopped);
        // Returns once the open has returned, which is also what makes the return code below final
        // and the thread ready to be freed.
        kelo_thread_join(opener);
        EXPECT_EQ(kelo_thread_get_return_code(opener), IntercomStatusOk);
        kelo_thread_free(opener);
        // Announced: the model sends its held switch record, and nobody takes it.
        kelo_delay_ms(5);
        // The channel was opened with a null callback. The incoming record is reported in the log
        // and the link stays up.
        EXPECT_TRUE(contains(log_take(), "Receive callback is NOT set, but other side is sending data"));
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);
    });
}

TEST(IntercomLink, HeartbeatsEveryFiveSecondsWithoutTraffic) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        // The first heartbeat goes out as the link comes up, so 16 s should hold those at about 0,
        // 5, 10 and 15 s: at least four.
        kelo_delay_ms(16000);
        std::vector<uint64_t> times;
        for (const auto& f : frames(Direction::ToCoproc, IntercomChannelIdMax)) {
            // ChannelReady frames share this channel, so the payload has to match as well before a
            // time counts.
            if (f.payload() == std::vector<uint8_t>{IntercomMetaFrameTypeHeartbeat, 0}) times.push_back(f.time_ns);
        }
        ASSERT_GE(times.size(), 4u);
        for (size_t i = 1; i < times.size(); i++) {
            // Whole milliseconds, rounded down. The upper bound of 5002 allows 2 ms of scheduling
            // delay, and the lower bound catches a heartbeat sent early.
            uint64_t gap_ms = (times[i] - times[i - 1]) / 1000000u;
            EXPECT_GE(gap_ms, 5000u);
            EXPECT_LE(gap_ms, 5002u);
        }
        // What the observer saw leaving must be what the model accepted, so no heartbeat was lost
        // or refused on the way.
        EXPECT_EQ(coproc::counters().heartbeats, times.size());
    });
}

TEST(IntercomLink, ProtocolViolationsThatPassTheCheckAreDropped) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        kelo_delay_ms(10);  // the model has said all it had to say
        log_take();
        struct Case {
            uint8_t channel;
            std::vector<uint8_t> payload;
            const char* log;
        };
        // Each case breaks one rule: a channel above 11, a meta payload that is not 2 bytes long,
        // an unknown meta type, or a ChannelReady for a number that is no data channel. 11 is the
        // first such number because it is the meta channel itself.
        const Case cases[] = {
            {12, {1, 2, 3}, "Frame for channel 12, frame dropped"},
            {255, {}, "Frame for channel 255, frame dropped"},
            {IntercomChannelIdMax, {0, 1, 2}, "Meta frame of size 3, frame dropped"},
            {IntercomChannelIdMax, {7, 0}, "Meta frame of type 7, frame dropped"},
            {IntercomChannelIdMax, {0, 11}, "ChannelReady for channel 11, frame dropped"},
            {IntercomChannelIdMax, {0, 200}, "ChannelReady for channel 200, frame dropped"},
        };
        IntercomFrame frame;
        std::memset(&frame, 0, sizeof(frame));
        for (const Case& c : cases) {
            // Filling the frame gives it a correct check, so it gets past validation and reaches
            // the rule under test. A bad check would end the link with a framing error instead.
            intercom_frame_fill(&frame, c.channel, c.payload.data(), c.payload.size());
            // Puts the bytes straight into the receive side of serial port 1, without the model,
            // which has no way to send such frames here.
            chip_serial_host_receive(1, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
            kelo_delay_ms(1);
            // Taking the log in each round leaves only this case's output, so an earlier message
            // cannot satisfy a later case.
            EXPECT_TRUE(contains(log_take(), c.log)) << c.log;
        }
        // The counter starts at 0 and goes up by one for each of the six frames, and none of them
        // takes the link down.
        EXPECT_EQ(intercom_get_dropped_frames(intercom), std::size(cases));
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);
    });
}

TEST(IntercomSync, NoPresenceFailsWhenTheBudgetIsSpent) {
    link_fixture::run({}, {{coproc::Fault::NoPresence, 0}}, [](Intercom* intercom) {
        uint64_t start = now_ms();
        // The limit lies above the expected 2020 ms, so a late failure is caught by the bounds
        // below and not by this wait.
        ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorSync, 2500));
        uint64_t took = now_ms() - start;
        EXPECT_GE(took, 2000u);  // the 20 ms reset pulse, then the 2000 ms budget
        EXPECT_LE(took, 2030u);
        std::string log = log_take();
        size_t a = log.find("No presence signal from the other side");
        size_t b = log.find("Failed to sync with the other side");
        size_t c = log.find("Unrecoverable error encountered. Suspending service...");
        ASSERT_NE(a, std::string::npos) << log;
        ASSERT_NE(b, std::string::npos) << log;
        ASSERT_NE(c, std::string::npos) << log;
        // All three positions come from the same log text, so comparing them checks the order: the
        // cause, then the failed sync, then the suspension.
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        // Without presence the driver must not go on to send frames, so the model has received
        // none.
        EXPECT_EQ(coproc::counters().frames_received, 0u);
    });
}

// One link run per test: the hardware layer keeps its port state for the life of the process.
struct EchoCase {
    const char* name;
    coproc::Fault fault;
    IntercomStatus status;
    const char* log;
};

class IntercomHandshake : public testing::TestWithParam<EchoCase> {};

// The same steps serve both outcomes: a wrong echo must end in the sync error, while junk before
// the right characters must still give a working link.
TEST_P(IntercomHandshake, EndsAsTheEchoDecides) {
    const EchoCase& c = GetParam();
    link_fixture::run({}, {{c.fault, 0}}, [&](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, c.status, 2500));
        // The awaited message may come after the state change. In the junk case it is the peer's
        // first announcement, which arrives once the link is up.
        kelo_delay_ms(5);
        EXPECT_TRUE(contains(log_take(), c.log)) << c.log;
    });
}

// The last argument turns the name field into the test's suffix. GoogleTest accepts only letters,
// digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Echoes, IntercomHandshake,
    testing::Values(EchoCase{"Wrong", coproc::Fault::WrongEcho, IntercomStatusErrorSync,
                             "Handshake failure, possible version mismatch"},
                    // Other bytes before each expected character are discarded and the link still syncs.
                    EchoCase{"JunkFirst", coproc::Fault::JunkEcho, IntercomStatusOk, "OTHER side ready: Input"}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

TEST(IntercomErrors, PeerHoldingCtsGivesTheTimeoutError) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        kelo_delay_ms(10);
        // From now the peer takes nothing: the next heartbeat (within 5 s) waits 1000 ms and fails.
        coproc::fault_set(coproc::Fault::CtsHighAfterFrame, 1);
        uint64_t start = now_ms();
        ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorTimeout, 7000));
        uint64_t took = now_ms() - start;
        // The last heartbeat left about 10 ms before start, so the next falls due after some 4990
        // ms. With the 1000 ms wait for CTS that makes about 5990 ms, inside the window of 5900 to
        // 6100.
        EXPECT_GE(took, 5900u);
        EXPECT_LE(took, 6100u);
        std::string log = log_take();
        EXPECT_TRUE(contains(log, "Other side is not responding")) << log;
        EXPECT_TRUE(contains(log, "Unrecoverable error encountered. Suspending service...")) << log;
    });
}

struct CorruptCase {
    const char* name;
    coproc::Fault fault;
};

class IntercomCorruptFrame : public testing::TestWithParam<CorruptCase> {};

// The model's first frames after the handshake are its ten ChannelReady frames; the third is spoilt.
TEST_P(IntercomCorruptFrame, GivesTheFramingErrorWithAShortDump) {
    // The argument 3 picks the third frame, the one for WifiData. The announcements for Input and
    // Wifi come through before it, and nothing is accepted from it.
    link_fixture::run({}, {{GetParam().fault, 3}}, [&](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorFraming, 2500));
        kelo_delay_ms(5);
        std::string log = log_take();
        EXPECT_TRUE(contains(log, "OTHER side ready: Wifi\r\n"));
        EXPECT_FALSE(contains(log, "OTHER side ready: WifiData"));
        size_t dump = log.find("chan : ");
        ASSERT_NE(dump, std::string::npos) << log;
        EXPECT_TRUE(contains(log, "data : \r\n"));
        EXPECT_TRUE(contains(log, "\r\ncheck: 0x"));
        // The dump is written before the error line, so a reader of the log meets the frame first
        // and then the verdict.
        EXPECT_LT(dump, log.find("Corrupt frame received"));
        EXPECT_TRUE(contains(log, "Unrecoverable error encountered. Suspending service..."));
        // Only the start of the payload reaches the log.
        std::string data = log.substr(log.find("data : \r\n") + 9);
        // Cuts the text at the line break before the check, leaving just the hex dump and what
        // ends it.
        data = data.substr(0, data.find("\r\ncheck"));
        // 32 bytes at three characters each, two hex digits and a space, make 96; three closing
        // characters bring it to 99, however long the frame is.
        EXPECT_EQ(data.size(), 32u * 3 + 3) << data;
    });
}

// However the frame is spoilt, by its check, its size or a missing byte, the status and the form
// of the dump must be the same.
INSTANTIATE_TEST_SUITE_P(Faults, IntercomCorruptFrame,
                         testing::Values(CorruptCase{"WrongCheck", coproc::Fault::CrcError},
                                         CorruptCase{"Oversize", coproc::Fault::Oversize},
                                         CorruptCase{"DroppedByte", coproc::Fault::DropByte}),
                         [](const testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(IntercomErrors, TheFramingDumpShowsTheFrameHeader) {
    // Argument 1 spoils the very first frame, the ChannelReady for channel 0, which is why the
    // expected dump shows channel 11, size 2 and data 00 00.
    link_fixture::run({}, {{coproc::Fault::CrcError, 1}}, [](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusErrorFraming, 2500));
        kelo_delay_ms(5);
        std::string log = log_take();
        auto sent = frames(Direction::FromCoproc);
        ASSERT_FALSE(sent.empty());
        char expected[96];
        snprintf(expected, sizeof(expected), "chan : 11\r\nsize : 2\r\ndata : \r\n00 00 ");
        EXPECT_TRUE(contains(log, expected)) << log;
        char check[32];
        // The recorded bytes are those on the line, so this is the spoilt check as received. It is
        // put together low byte first, and the log must show that value and not a recomputed one.
        snprintf(check, sizeof(check), "check: 0x%04X\r\n", sent[0].bytes[1022] | (sent[0].bytes[1023] << 8));
        EXPECT_TRUE(contains(log, check)) << log;
    });
}

}  // namespace

namespace {

// At namespace scope because the test compares it after run has returned, when the body's own
// variables are gone.
std::vector<std::vector<uint8_t>> g_input;

// Receive callback: stores one entry per call, so the list keeps the record boundaries. The bytes
// are copied, so nothing depends on data after the call returns.
void input_rx(const void* data, size_t size, void*) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g_input.emplace_back(p, p + size);
}

// A file that cannot be opened gives an empty list, which then fails the callers' checks on the
// number of lines.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The input records as the input service reads them: device, padding, then button and action, the
// switch position, or the encoder's int16 delta, little-endian.
TEST(IntercomInput, ButtonsSwitchAndEncoderArriveAsFourByteRecordsOnChannel0) {
    coproc::Config config;
    config.switch_position = 4;
    config.trace_path = testing::TempDir() + "intercom_input_trace.txt";
    link_fixture::run(config, {}, [](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        // Emptied before the channel is opened, while the callback cannot yet be adding to it.
        g_input.clear();
        intercom_channel_open(intercom, IntercomChannelIdInput, input_rx, nullptr);
        // Lets the announcement reach the model and the held switch position come back, so that
        // record is first in the list.
        kelo_delay_ms(5);
        // Does not wait for the release, which follows 100 ms later. That is why the release is
        // the last record expected, after the back button, the switch and the encoder.
        coproc::button_click(0, 100);  // ok
        coproc::button(1, true);       // back
        coproc::switch_position(3);    // apps
        // As an int16, -3 is 0xFFFD, which arrives low byte first as FD FF.
        coproc::encoder(-3);
        // Longer than the 100 ms click, so the release is received before the run ends.
        kelo_delay_ms(150);
    });
    const std::vector<std::vector<uint8_t>> expected = {
        {1, 0, 4, 0},        // the position at start, once the channel is announced
        {0, 0, 0, 0},        // ok pressed
        {0, 0, 1, 0},        // back pressed
        {1, 0, 3, 0},        // switch to apps
        {2, 0, 0xFD, 0xFF},  // encoder -3
        {0, 0, 0, 1},        // ok released after 100 ms
    };
    EXPECT_EQ(g_input, expected);
    std::vector<std::string> records;
    for (const std::string& line : read_lines(testing::TempDir() + "intercom_input_trace.txt")) {
        // The space after chan=0 makes the channel match exactly. The time and direction are cut
        // off, so each kept text starts at its size field.
        if (line.find(" cp>fw chan=0 ") != std::string::npos) records.push_back(line.substr(line.find("size=")));
    }
    // An ASSERT, because the lines below index up to records[5] and a shorter list would be read
    // out of bounds.
    ASSERT_EQ(records.size(), expected.size());
    EXPECT_EQ(records[0].substr(0, 7), "size=4 ");
    EXPECT_NE(records[0].find(" data=01000400"), std::string::npos) << records[0];
    EXPECT_NE(records[4].find(" data=0200FDFF"), std::string::npos) << records[4];
    EXPECT_NE(records[5].find(" data=00000001"), std::string::npos) << records[5];
}

TEST(IntercomTrace, WritesEveryFrameBothWaysWithItsTime) {
    coproc::Config config;
    config.trace_path = testing::TempDir() + "intercom_trace.txt";
    link_fixture::run(config, {}, [](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        kelo_delay_ms(5100);  // one heartbeat after the first
    });
    std::vector<std::string> lines = read_lines(config.trace_path);
    size_t from_coproc = 0, heartbeats = 0;
    double last_time = 0;
    for (const std::string& line : lines) {
        // Each line starts with its time. std::stod reads that leading number and ignores the
        // rest, and it throws if a line has none.
        double time = std::stod(line);
        EXPECT_GE(time, last_time) << line;
        last_time = time;
        if (line.find(" cp>fw ") != std::string::npos) from_coproc++;
        // The payload 01 00 is the heartbeat, and its check is the golden value 2EE5 from the
        // layout test above.
        if (line.find(" fw>cp chan=11 size=2 check=2EE5 data=0100") != std::string::npos) heartbeats++;
    }
    // Ten announcements; the switch position and the information list wait for channels nobody opened.
    EXPECT_EQ(from_coproc, 10u);
    // One as the link comes up and one 5 s later; the wait of 5100 ms ends well before a third.
    EXPECT_EQ(heartbeats, 2u);
    // No line may be left over: no channel was opened, so this side has no announcement of its own
    // to trace.
    EXPECT_EQ(lines.size(), from_coproc + heartbeats);
}

}  // namespace

namespace {

// Around a flash: paused, the link sends nothing while the co-processor sits in reset (a heartbeat
// falls due meanwhile), and no error comes; the resume synchronises again, the opened channel is
// announced to the restarted peer and the heartbeat that waited goes out.
TEST(IntercomPause, QuietWhileTheCoprocessorIsHeldAndBackAfterTheResume) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        kelo_delay_ms(5);
        ASSERT_TRUE(intercom_pause(intercom));
        kelo_hal_power_reset_917(true);
        // Counted after the pause and the reset are in place, so any later increase is a frame
        // sent while paused.
        size_t sent_before = frames(Direction::ToCoproc).size();
        // More than two heartbeat intervals, so at least one heartbeat is sure to fall due during
        // the pause.
        kelo_delay_ms(12000);
        EXPECT_EQ(frames(Direction::ToCoproc).size(), sent_before) << "a frame went out during the pause";
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);

        // Divides the recording: only meta frames from this millisecond on are counted as the
        // resume's heartbeats.
        uint64_t resumed_at = link_fixture::now_ms();
        intercom_resume(intercom);
        kelo_delay_ms(20);
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);
        // The resume's reset made the peer forget its channels: the announcement is the resume's.
        EXPECT_TRUE(coproc::channel_announced(IntercomChannelIdBle));
        std::string log = log_take();
        EXPECT_TRUE(contains(log, "Link paused")) << log;
        EXPECT_TRUE(contains(log, "Link resumed")) << log;
        size_t heartbeats = 0;
        for (const auto& f : frames(Direction::ToCoproc, IntercomChannelIdMax)) {
            if (f.time_ns / 1000000 >= resumed_at && f.payload() == std::vector<uint8_t>{1, 0}) heartbeats++;
        }
        // Heartbeats that fall due during a pause do not pile up: 12 s span more than two
        // intervals, yet only one goes out.
        EXPECT_EQ(heartbeats, 1u) << "the heartbeat held by the pause";
        // The link carries on: sends reach the peer and no time-out follows.
        IntercomChannel* ble = intercom_channel_open(intercom, IntercomChannelIdBle, nullptr, nullptr);
        const uint8_t byte = 0x42;
        // The return value 1 is the byte count. It needs the restarted peer to have announced the
        // channel again, otherwise the send would time out with 0.
        EXPECT_EQ(intercom_tx(ble, &byte, 1, 1000), 1u);
        // Takes in another full heartbeat interval, so a link that only looked alive after the
        // resume would have a frame to fail on.
        kelo_delay_ms(6000);
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusOk);
    });
}

// A pause of a link that is not up does nothing.
TEST(IntercomPause, RefusedBeforeTheLinkIsUp) {
    // With no presence signal the link cannot come up while the body runs, so the refusal does not
    // depend on timing.
    link_fixture::run({}, {{coproc::Fault::NoPresence, 0}},
                      [](Intercom* intercom) { EXPECT_FALSE(intercom_pause(intercom)); });
}

}  // namespace
