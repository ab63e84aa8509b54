// The NS4168 amplifier: its power-up pulses and hand-clocked frames as the model sees them, samples
// played through the ring read back from the model and its WAV file, and the power-up no longer
// holding off the kernel's interrupt level for its whole length.
#include <board_ns4168_host.h>
#include <kelo_hal_resources.h>
#include <kelo_hal_sai.h>
#include <kelo_kernel.h>
#include <rtos_host.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace {

class Amplifier : public testing::Test {
protected:
    void SetUp() override { board_ns4168_host_attach(); }
    void TearDown() override { board_ns4168_host_detach(); }
};

std::vector<int16_t> played() {
    std::vector<int16_t> samples(board_ns4168_host_samples(nullptr, 0));
    board_ns4168_host_samples(samples.data(), samples.size());
    return samples;
}

struct Selection {
    Ns4168Hpf hpf;
    uint32_t edges;
};

class AmplifierPulses : public Amplifier, public testing::WithParamInterface<Selection> {};

// The high-pass selection is the number of rising edges; the amplifier is on after the settling time
// and off when the pin goes low.
TEST_P(AmplifierPulses, RisingEdgesSelectTheFilter) {
    static Selection s;
    s = GetParam();
    board_fixture::run([] {
        NS4168* amp = ns4168_alloc(&gpio_audio_en);
        ns4168_init(amp);
        EXPECT_FALSE(board_ns4168_host_is_on());
        uint64_t start = rtos_host_time_ns();
        ns4168_power_on(amp, s.hpf);
        EXPECT_GE(rtos_host_time_ns() - start, 10000000u);
        EXPECT_EQ(board_ns4168_host_power_up_edges(), s.edges);
        EXPECT_TRUE(board_ns4168_host_is_on());
        ns4168_power_off(amp);
        EXPECT_FALSE(board_ns4168_host_is_on());
    });
}

INSTANTIATE_TEST_SUITE_P(Filters, AmplifierPulses,
                         testing::Values(Selection{Ns4168Hpf_28Hz, 1}, Selection{Ns4168Hpf_65Hz, 4},
                                         Selection{Ns4168Hpf_20Hz, 12}),
                         [](const testing::TestParamInfo<Selection>& info) {
                             return "Edges" + std::to_string(info.param.edges);
                         });

// The power-up as the stream's set-up does it: four edges, then eight hand-clocked words of 16 bits
// with FS low for the even words, SD low throughout, and the pins given back to the SAI.
TEST_F(Amplifier, EnablingPulsesFourTimesAndClocksFourSilentFrames) {
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        kelo_hal_sai_enable_amplifier();
        EXPECT_EQ(board_ns4168_host_power_up_edges(), 4u);
        EXPECT_TRUE(board_ns4168_host_is_on());
        std::vector<uint8_t> fs(256);
        fs.resize(board_ns4168_host_manual_bits(fs.data(), fs.size()));
        ASSERT_EQ(fs.size(), 128u);
        for(size_t bit = 0; bit < fs.size(); bit++) EXPECT_EQ(fs[bit], (bit / 16) % 2) << bit;
        EXPECT_FALSE(board_ns4168_host_manual_sd_rose());
        kelo_hal_sai_disable_amplifier();
        EXPECT_FALSE(board_ns4168_host_is_on());
    });
}

// Samples written into the ring reach the amplifier in order, pass after pass (what the block's FIFO
// held at the earlier stop is not played), and come back out of the WAV file with the stream's rate.
TEST_F(Amplifier, PlayedSamplesReadBackFromTheModelAndTheWavFile) {
    static std::vector<int16_t> buffer(512);
    for(size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<int16_t>(i * 97 - 20000);
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        kelo_hal_sai_set_buffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
        // Played while the amplifier is off: not heard.
        kelo_hal_sai_start();
        kelo_delay_ms(5);
        kelo_hal_sai_stop();
        EXPECT_TRUE(played().empty());

        kelo_hal_sai_enable_amplifier();
        kelo_hal_sai_start();
        kelo_delay_ms(30); // about 2.6 passes
        kelo_hal_sai_stop();
    });
    std::vector<int16_t> samples = played();
    ASSERT_GT(samples.size(), 2 * buffer.size());
    ASSERT_LT(samples.size(), 3 * buffer.size());
    for(size_t i = 0; i < samples.size(); i++) ASSERT_EQ(samples[i], buffer[i % buffer.size()]) << i;

    std::string path = testing::TempDir() + "ns4168_played.wav";
    ASSERT_TRUE(board_ns4168_host_save_wav(path.c_str()));
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> wav((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(wav[at] | (wav[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1u);     // PCM
    EXPECT_EQ(u16(22), 1u);     // mono
    EXPECT_EQ(u32(24), 44642u); // the stream's frame rate
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(u32(40), 2 * samples.size());
    for(size_t i = 0; i < samples.size(); i++) {
        ASSERT_EQ(static_cast<int16_t>(u16(44 + 2 * i)), samples[i]) << i;
    }
}

// Each sound's start (after 20 ms of silence) is kept with its simulated time and place in the WAV.
TEST_F(Amplifier, TheSoundStartsAreSavedWithTheirTimes) {
    static std::vector<int16_t> buffer(512, 1234);
    static uint64_t starts_ns[2];
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        kelo_hal_sai_set_buffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
        kelo_hal_sai_enable_amplifier();
        for(uint64_t& start : starts_ns) {
            start = rtos_host_time_ns();
            kelo_hal_sai_start();
            kelo_delay_ms(10);
            kelo_hal_sai_stop();
            kelo_delay_ms(50);
        }
    });
    std::string path = testing::TempDir() + "ns4168_starts.txt";
    ASSERT_TRUE(board_ns4168_host_save_starts(path.c_str()));
    std::ifstream file(path);
    std::string comment;
    ASSERT_TRUE(std::getline(file, comment));
    EXPECT_EQ(comment[0], '#');
    std::vector<std::pair<double, size_t>> starts;
    double seconds;
    size_t sample;
    while(file >> seconds >> sample) starts.emplace_back(seconds, sample);
    std::remove(path.c_str());
    ASSERT_EQ(starts.size(), 2u);
    for(size_t i = 0; i < 2; i++) {
        EXPECT_GE(starts[i].first, static_cast<double>(starts_ns[i]) / 1e9 - 1e-6) << i;
        EXPECT_LT(starts[i].first, static_cast<double>(starts_ns[i]) / 1e9 + 0.002) << i;
    }
    EXPECT_EQ(starts[0].second, 0u);
    // The stopped stream plays no frames: the second sound follows the first's 10 ms (446 frames) at once.
    EXPECT_GT(starts[1].second, 420u);
    EXPECT_LT(starts[1].second, 470u);
}

// Host alarms run at the kernel's interrupt level, like the tick and the serial interrupts: during
// the power-up none waits longer than the hand-clocked words (5.6 ms), where the whole sequence takes
// over 15.8 ms.
TEST_F(Amplifier, PowerUpLetsTicksAndInterruptsThrough) {
    struct Probe {
        uint64_t deadline;
        uint64_t worst_delay;
        uint32_t runs;
        uint64_t until;
    };
    static Probe probe;
    static void (*fire)(void*) = [](void* context) {
        Probe* p = static_cast<Probe*>(context);
        uint64_t now = rtos_host_time_ns();
        p->worst_delay = std::max(p->worst_delay, now - p->deadline);
        p->runs++;
        p->deadline = now + 500000;
        if(p->deadline < p->until) rtos_host_alarm_add(p->deadline, fire, p);
    };
    board_fixture::run([] {
        ASSERT_TRUE(kelo_hal_sai_init());
        uint64_t start = rtos_host_time_ns();
        probe = Probe{start + 500000, 0, 0, start + 30000000};
        rtos_host_alarm_add(probe.deadline, fire, &probe);
        uint32_t tick = kelo_get_tick();
        kelo_hal_sai_enable_amplifier();
        uint64_t took = rtos_host_time_ns() - start;
        EXPECT_GE(took, 15800000u);
        EXPECT_GE(kelo_get_tick() - tick, 15u);
        EXPECT_GE(probe.runs, 15u);
        EXPECT_LT(probe.worst_delay, 6000000u);
        kelo_delay_ms(20);
    });
}

} // namespace
