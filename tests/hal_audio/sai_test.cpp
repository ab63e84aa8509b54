// SAI1 block A and its ring DMA: set-up values, the half/complete cadence in simulated time, and the
// checks on the buffer and the stream.
#include <chip_sai_host.h>
#include <kelo_hal_sai.h>
#include <kelo_hal_serial.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include <vector>

#include "board_fixture.h"

namespace {

constexpr double kFrameRate = 160000000.0 / (14 * 256);

struct Event {
    KeloHalSaiEvent event;
    uint64_t ns;
};

std::vector<Event> g_events;

void record(KeloHalSaiEvent event, void*) {
    g_events.push_back(Event{event, rtos_host_time_ns()});
}

uint32_t ms_of_passes(uint32_t depth, double passes) {
    return static_cast<uint32_t>(passes * depth / kFrameRate * 1000.0);
}

TEST(Sai, SetUpLogsTheDividerTheRealRateAndItsError) {
    board_fixture::run([] {
        EXPECT_TRUE(kelo_hal_sai_init());
        EXPECT_EQ(chip_sai_host_frame_rate(), 44642u);
        // The stream is set up but stopped: the block is off, its requests on, the channel idle.
        EXPECT_FALSE(chip_sai1.A.CR1 & CHIP_SAI_CR1_SAIEN);
        EXPECT_TRUE(chip_sai1.A.CR1 & CHIP_SAI_CR1_DMAEN);
    });
    std::string log = board_fixture::log_take();
    EXPECT_NE(log.find("mckdiv: 14, real_freq: 44642"), std::string::npos) << log;
    EXPECT_NE(log.find("error: 1.23%"), std::string::npos) << log;
    EXPECT_NE(log.find("kelo_hal_sai_init done"), std::string::npos) << log;
}

// A ring played for a quarter pass beyond whole passes gives one half and one complete event per
// pass, alternating from a half, each close to its time (the FIFO runs a few samples ahead).
struct Cadence {
    uint32_t depth;
    uint32_t passes;
};

class SaiCadence : public testing::TestWithParam<Cadence> {};

TEST_P(SaiCadence, HalfAndCompleteAlternateOncePerHalfBuffer) {
    static std::vector<int16_t> buffer;
    static Cadence c;
    c = GetParam();
    buffer.assign(c.depth, 0);
    g_events.clear();
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        kelo_hal_sai_set_buffer(buffer.data(), c.depth);
        kelo_hal_sai_set_callback(record, nullptr);
        uint64_t start = rtos_host_time_ns();
        kelo_hal_sai_start();
        kelo_delay_ms(ms_of_passes(c.depth, c.passes + 0.25));
        kelo_hal_sai_stop();
        ASSERT_EQ(g_events.size(), 2u * c.passes);
        for(size_t i = 0; i < g_events.size(); i++) {
            EXPECT_EQ(g_events[i].event, i % 2 ? KeloHalSaiEventTransferComplete : KeloHalSaiEventHalfTransfer) << i;
            double expected_ns = (i + 1) * (c.depth / 2.0) / kFrameRate * 1e9;
            EXPECT_NEAR(static_cast<double>(g_events[i].ns - start), expected_ns, 1.5e6) << i;
        }
        // Stopped: nothing more comes.
        kelo_delay_ms(ms_of_passes(c.depth, 1.0));
        EXPECT_EQ(g_events.size(), 2u * c.passes);
    });
}

INSTANTIATE_TEST_SUITE_P(Rings, SaiCadence, testing::Values(Cadence{1024, 4}, Cadence{4096, 2}, Cadence{32767, 1}),
                         [](const testing::TestParamInfo<Cadence>& info) {
                             return "Depth" + std::to_string(info.param.depth);
                         });

// A one-sample ring has both flags up at every interrupt: complete is reported first. Stopping and
// starting again plays the ring anew; stopping a stream never started is fine.
TEST(Sai, BothFlagsPendingReportCompleteFirstAndTheStreamRestarts) {
    static int16_t sample = 0;
    g_events.clear();
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        kelo_hal_sai_stop();
        kelo_hal_sai_set_buffer(&sample, 1);
        kelo_hal_sai_set_callback(record, nullptr);
        for(int round = 0; round < 2; round++) {
            g_events.clear();
            kelo_hal_sai_start();
            kelo_delay_ms(5);
            kelo_hal_sai_stop();
            ASSERT_GE(g_events.size(), 4u);
            ASSERT_EQ(g_events.size() % 2, 0u);
            for(size_t i = 0; i < g_events.size(); i++) {
                EXPECT_EQ(g_events[i].event, i % 2 ? KeloHalSaiEventHalfTransfer : KeloHalSaiEventTransferComplete);
            }
        }
        // Without a callback the flags are cleared and nothing is called.
        g_events.clear();
        kelo_hal_sai_set_callback(nullptr, nullptr);
        kelo_hal_sai_start();
        kelo_delay_ms(2);
        kelo_hal_sai_stop();
        EXPECT_TRUE(g_events.empty());
    });
}

struct Misuse {
    const char* name;
    void (*action)();
};

class SaiMisuse : public testing::TestWithParam<Misuse> {};

// The 16-bit block counters: a ring or a serial block that does not fit is refused, not wrapped.
TEST_P(SaiMisuse, FailsTheCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Misuse m;
    m = GetParam();
    EXPECT_EXIT(board_fixture::run([] { m.action(); }), testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

int16_t g_ring[32768];
uint8_t g_bytes[65536];
KeloHalSerialHandle g_usart1 = {KeloHalSerialIdUsart1, true};

INSTANTIATE_TEST_SUITE_P(Checks, SaiMisuse,
                         testing::Values(Misuse{"RingAboveTheBlockCounter",
                                                [] { kelo_hal_sai_set_buffer(g_ring, 32768); }},
                                         Misuse{"NullBuffer", [] { kelo_hal_sai_set_buffer(nullptr, 16); }},
                                         Misuse{"EmptyBuffer", [] { kelo_hal_sai_set_buffer(g_ring, 0); }},
                                         Misuse{"StartWithoutBuffer",
                                                [] {
                                                    kelo_hal_sai_init();
                                                    kelo_hal_sai_start();
                                                }},
                                         Misuse{"StartWhileRunning",
                                                [] {
                                                    kelo_hal_sai_init();
                                                    kelo_hal_sai_set_buffer(g_ring, 64);
                                                    kelo_hal_sai_start();
                                                    kelo_hal_sai_start();
                                                }},
                                         Misuse{"SerialTransmitAboveTheBlockCounter",
                                                [] {
                                                    kelo_hal_serial_init(&g_usart1, 115200);
                                                    kelo_hal_serial_dma_init(&g_usart1);
                                                    kelo_hal_serial_dma_tx(&g_usart1, g_bytes, sizeof(g_bytes));
                                                }},
                                         Misuse{"SerialReceiveAboveTheBlockCounter",
                                                [] {
                                                    kelo_hal_serial_init(&g_usart1, 115200);
                                                    kelo_hal_serial_dma_init(&g_usart1);
                                                    kelo_hal_serial_dma_rx_start(&g_usart1, g_bytes, sizeof(g_bytes));
                                                }}),
                         [](const testing::TestParamInfo<Misuse>& info) { return info.param.name; });

} // namespace
