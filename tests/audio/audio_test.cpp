// The audio service playing ".snd" files from the card through the SAI ring into the amplifier model:
// the samples the speaker played against the file, the volume and the fades; the amplifier's holders.
#include <board_ns4168_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_sai.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "memmgr.h"
#include "storage_fixture.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr int kFadeMax = 4410;

Samples played() {
    Samples samples(board_ns4168_host_samples(nullptr, 0));
    board_ns4168_host_samples(samples.data(), samples.size());
    return samples;
}

void write_file(Storage* storage, const char* path, const void* data, size_t size) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, data, size), size);
    storage_file_free(file);
}

void write_snd(Storage* storage, const char* path, const Samples& samples) {
    write_file(storage, path, samples.data(), samples.size() * sizeof(int16_t));
}

// What the service makes of the samples: gain fade / 4410 x volume per sample, the fade stepping
// after each one (+100 in, -10 out), clamped to 0..4410.
struct Gain {
    int fade;
    int step;
    float volume;
    int16_t apply(int16_t sample) {
        float gain = (static_cast<float>(fade) / static_cast<float>(kFadeMax)) * volume;
        fade = std::clamp(fade + step, 0, kFadeMax);
        return static_cast<int16_t>(std::lroundf(static_cast<float>(sample) * gain));
    }
};

Samples expected_fade_in(const Samples& file, float volume) {
    Gain gain{0, 100, volume};
    Samples out;
    for (int16_t s : file) out.push_back(gain.apply(s));
    return out;
}

Samples ramp(size_t count, int16_t value) {
    Samples out(count);
    for (size_t i = 0; i < count; i++) out[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000 + value);
    return out;
}

KeloThread* g_service = nullptr;

// Starts the service (application id "audio") on the card with the SAI and the amplifier model; what
// its thread allocates is traced.
Audio* start() {
    EXPECT_TRUE(kelo_hal_sai_init());
    g_service = kelo_thread_alloc_service("AudioSrv", 2048, audio_srv, nullptr);
    kelo_thread_set_appid(g_service, "audio");
    kelo_thread_enable_heap_trace(g_service);
    kelo_thread_start(g_service);
    return static_cast<Audio*>(kelo_record_open(RECORD_AUDIO));
}

// The heap the service's thread holds now (its timers among it), once its loop has applied the
// releases it queued: a waiting call takes it through one more pass.
size_t service_heap(Audio* audio) {
    audio_get_volume(audio);
    return memmgr_heap_get_thread_memory(kelo_thread_get_id(g_service));
}

class AudioTest : public testing::Test {
protected:
    void SetUp() override {
        card_ = storage_fixture::make_card(storage_fixture::Layout::Normal);
        board_ns4168_host_attach();
    }
    void TearDown() override { board_ns4168_host_detach(); }
    storage_fixture::Card card_;
};

// The whole file reaches the speaker with the volume and the 45-sample fade-in; its last, short
// read (an odd number of bytes) is played as whole samples followed by silence until the stop.
TEST_F(AudioTest, FileIsPlayedTimesTheVolumeWithTheFadeIn) {
    storage_fixture::run(card_, [](Storage* storage) {
        Samples file = ramp(5000, 0);
        std::vector<uint8_t> bytes(file.size() * 2 + 1);
        std::memcpy(bytes.data(), file.data(), file.size() * 2);
        bytes.back() = 0x7F;  // half a sample: never played
        write_file(storage, "/ext/tone.snd", bytes.data(), bytes.size());
        Audio* audio = start();
        audio_set_volume(audio, 0.5f);
        audio_enable(audio);
        EXPECT_TRUE(board_ns4168_host_is_on());
        EXPECT_TRUE(audio_play_file(audio, "/ext/tone.snd"));
        kelo_delay_ms(400);
        Samples out = played();
        Samples expected = expected_fade_in(file, 0.5f);
        ASSERT_GE(out.size(), expected.size());
        EXPECT_EQ(Samples(out.begin(), out.begin() + expected.size()), expected);
        EXPECT_EQ(Samples(out.begin() + expected.size(), out.end()), Samples(out.size() - expected.size(), 0));
        // The ring stopped at the end: nothing more is played.
        EXPECT_LT(out.size(), 4096u * 3);
        kelo_delay_ms(100);
        EXPECT_EQ(played().size(), out.size());
        audio_disable(audio);
        EXPECT_FALSE(board_ns4168_host_is_on());
    });
}

// A stop fades the sound out over 441 samples; a new file while one plays fades the first out and
// then starts the second from silence with its own fade-in.
TEST_F(AudioTest, StopAndNextFileFadeOut) {
    storage_fixture::run(card_, [](Storage* storage) {
        write_snd(storage, "/ext/a.snd", Samples(44642, 10000));
        write_snd(storage, "/ext/b.snd", Samples(3000, -8000));
        Audio* audio = start();
        audio_enable(audio);
        ASSERT_TRUE(audio_play_file(audio, "/ext/a.snd"));
        kelo_delay_ms(300);
        ASSERT_TRUE(audio_play_file(audio, "/ext/b.snd"));
        kelo_delay_ms(400);
        ASSERT_TRUE(audio_play_file(audio, "/ext/a.snd"));
        kelo_delay_ms(300);
        audio_stop(audio);
        kelo_delay_ms(300);
        Samples out = played();

        // Split the recording into runs: a's fade-in, full a, a's fade-out, silence, b ...
        // The fade-out's first sample still has the full gain; a fade-in's first sample is silent.
        auto fade_out_at = [&](size_t from) {
            while (from < out.size() && out[from] == 10000) from++;
            return from - 1;
        };
        auto fade_in_at = [&](size_t from) {
            while (from < out.size() && out[from] == 0) from++;
            return from - 1;
        };
        Samples a_in = expected_fade_in(Samples(45, 10000), 1.0f);
        ASSERT_EQ(Samples(out.begin(), out.begin() + 45), a_in);
        size_t at = fade_out_at(45);
        Gain down{kFadeMax, -10, 1.0f};
        Samples a_out;
        for (int i = 0; i < 441; i++) a_out.push_back(down.apply(10000));
        ASSERT_LE(at + 441, out.size());
        EXPECT_EQ(Samples(out.begin() + at, out.begin() + at + 441), a_out);
        at = fade_in_at(at + 441);
        Samples b = expected_fade_in(Samples(3000, -8000), 1.0f);
        ASSERT_LE(at + b.size(), out.size());
        EXPECT_EQ(Samples(out.begin() + at, out.begin() + at + b.size()), b);
        at = fade_in_at(at + b.size());
        // a again: its fade-in, then the stop's fade-out, then silence to the end.
        ASSERT_LE(at + 45, out.size());
        EXPECT_EQ(Samples(out.begin() + at, out.begin() + at + 45), a_in);
        at = fade_out_at(at + 45);
        ASSERT_LE(at + 441, out.size());
        EXPECT_EQ(Samples(out.begin() + at, out.begin() + at + 441), a_out);
        at += 441;
        EXPECT_EQ(Samples(out.begin() + at, out.end()), Samples(out.size() - at, 0));
        audio_disable(audio);
    });
}

// The amplifier is on while somebody holds an enable or a sound plays; a missing file is refused.
TEST_F(AudioTest, EnableHoldersAndAMissingFile) {
    storage_fixture::run(card_, [](Storage* storage) {
        write_snd(storage, "/ext/short.snd", Samples(1000, 1234));
        Audio* audio = start();
        EXPECT_FALSE(board_ns4168_host_is_on());
        audio_enable(audio);
        audio_enable(audio);
        audio_disable(audio);
        EXPECT_TRUE(board_ns4168_host_is_on());
        kelo_delay_ms(150);
        EXPECT_FALSE(audio_play_file(audio, "/ext/missing.snd"));
        EXPECT_NE(storage_fixture::log_take().find("Failed to open file: /ext/missing.snd"), std::string::npos);
        EXPECT_TRUE(board_ns4168_host_is_on());
        // Released while a sound plays: the amplifier goes off once it has ended.
        EXPECT_TRUE(audio_play_file(audio, "/ext/short.snd"));
        audio_disable(audio);
        EXPECT_TRUE(board_ns4168_host_is_on());
        kelo_delay_ms(300);
        EXPECT_FALSE(board_ns4168_host_is_on());
        Samples out = played();
        Samples expected = expected_fade_in(Samples(1000, 1234), 1.0f);
        ASSERT_GE(out.size(), expected.size());
        EXPECT_EQ(Samples(out.begin(), out.begin() + expected.size()), expected);
        // Played within the hold-off: the file starts when it ends.
        audio_enable(audio);
        EXPECT_TRUE(audio_play_file(audio, "/ext/short.snd"));
        kelo_delay_ms(50);
        EXPECT_EQ(played().size(), out.size());
        kelo_delay_ms(250);
        EXPECT_GT(played().size(), out.size());
        audio_disable(audio);
    });
}

size_t sounding(const Samples& samples) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }));
}

// Polls (in the kernel's time) until the amplifier is off; false when it stays on for 2 s.
bool amplifier_goes_off() {
    for (int i = 0; i < 200 && board_ns4168_host_is_on(); i++) kelo_delay_ms(10);
    return !board_ns4168_host_is_on();
}

// Enables (E), disables (D), plays of a file (P) and of a missing one (M) in every order of up to
// five, all within the first enable's hold-off, each with no holder or sound left from the one
// before: nothing halts, a missing file is refused at once, the last file played is heard once the
// hold-off ends, and the amplifier goes off once the last holder has gone and the sound has ended,
// with the service holding no more heap than before (a second hold-off timer would stay behind).
TEST_F(AudioTest, EnablesDisablesAndPlaysInAnyOrderWithinTheHoldOff) {
    storage_fixture::run(card_, [](Storage* storage) {
        write_snd(storage, "/ext/short.snd", Samples(600, 3000));
        Audio* audio = start();
        std::vector<std::string> orders{""};
        for (size_t length = 1, from = 0; length <= 5; length++) {
            size_t to = orders.size();
            for (size_t i = from; i < to; i++)
                for (char op : std::string("EDPM")) orders.push_back(orders[i] + op);
            from = to;
        }
        size_t tried = 0;
        for (const std::string& order : orders) {
            // Only what a caller may do: no disable or play without an enable outstanding.
            int holders = 0;
            bool valid = !order.empty() && order[0] == 'E';
            for (char op : order) {
                if (op != 'E' && holders == 0) valid = false;
                holders += op == 'E' ? 1 : op == 'D' ? -1 : 0;
            }
            if (!valid) continue;
            SCOPED_TRACE(order);
            tried++;
            board_ns4168_host_clear_samples();
            const size_t heap = service_heap(audio);
            bool played_one = false;
            for (char op : order) {
                if (op == 'E') audio_enable(audio);
                if (op == 'D') audio_disable(audio);
                if (op == 'P') {
                    EXPECT_TRUE(audio_play_file(audio, "/ext/short.snd"));
                }
                if (op == 'M') {
                    EXPECT_FALSE(audio_play_file(audio, "/ext/missing.snd"));
                }
                played_one = played_one || op == 'P';
            }
            EXPECT_TRUE(board_ns4168_host_is_on());
            for (; holders > 0; holders--) audio_disable(audio);
            EXPECT_TRUE(amplifier_goes_off());
            EXPECT_EQ(sounding(played()), played_one ? 600u - 1u : 0u);
            EXPECT_EQ(service_heap(audio), heap) << "what the service took is given back";
        }
        EXPECT_GT(tried, 100u);
        storage_fixture::log_take();
    });
}

// An enable taken while a sound plays without holders (the amplifier still on) neither restarts
// the hold-off nor cuts the sound short.
TEST_F(AudioTest, EnableWhileASoundPlaysKeepsIt) {
    storage_fixture::run(card_, [](Storage* storage) {
        write_snd(storage, "/ext/long.snd", Samples(22050, 5000));
        Audio* audio = start();
        audio_enable(audio);
        ASSERT_TRUE(audio_play_file(audio, "/ext/long.snd"));
        audio_disable(audio);
        for (int i = 0; i < 100 && played().empty(); i++) kelo_delay_ms(5);
        ASSERT_FALSE(played().empty());
        audio_enable(audio);
        audio_disable(audio);
        EXPECT_TRUE(amplifier_goes_off());
        EXPECT_EQ(sounding(played()), 22050u - 1u);
    });
}

// Volumes are kept in hundredths.
TEST_F(AudioTest, VolumeIsRoundedToHundredths) {
    storage_fixture::run(card_, [](Storage*) {
        Audio* audio = start();
        for (auto [set, kept] : {std::pair{0.456f, 0.46f}, {0.004f, 0.0f}, {0.995f, 1.0f}, {1.0f, 1.0f}}) {
            audio_set_volume(audio, set);
            EXPECT_FLOAT_EQ(audio_get_volume(audio), kept) << set;
        }
    });
}

std::string read_text(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::string text;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        char buffer[256];
        size_t n;
        while ((n = storage_file_read(file, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    }
    storage_file_free(file);
    return text;
}

// The volume comes from "/data/audio.json" of the service's folder at start and goes back there on
// every change, so it survives a restart.
TEST_F(AudioTest, VolumeIsKeptInTheDataFile) {
    storage_fixture::run(card_, [](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_data"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_data/audio"), FSE_OK);
        const std::string saved = "{\"volume\": 0.37}";
        write_file(storage, "/ext/apps_data/audio/audio.json", saved.data(), saved.size());
        Audio* audio = start();
        EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.37f);
        audio_set_volume(audio, 0.25f);
        EXPECT_FLOAT_EQ(audio_get_volume(audio), 0.25f);
        std::string text = read_text(storage, "/ext/apps_data/audio/audio.json");
        EXPECT_NE(text.find("\"volume\""), std::string::npos) << text;
        EXPECT_NE(text.find("0.25"), std::string::npos) << text;
    });
}

// Without a file (or with a broken one) the volume is 1.
TEST_F(AudioTest, BrokenVolumeFileGivesFullVolume) {
    storage_fixture::run(card_, [](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_data"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/apps_data/audio"), FSE_OK);
        write_file(storage, "/ext/apps_data/audio/audio.json", "{\"volume\": ", 11);
        Audio* audio = start();
        EXPECT_FLOAT_EQ(audio_get_volume(audio), 1.0f);
    });
}

}  // namespace

namespace {

TEST(AudioContract, VolumeOutsideZeroToOneIsABrokenContract) {
    alignas(8) static char not_started[64];
    EXPECT_DEATH(audio_set_volume(reinterpret_cast<Audio*>(not_started), 1.2f), "kelo_check failed");
    EXPECT_DEATH(audio_set_volume(reinterpret_cast<Audio*>(not_started), -0.01f), "kelo_check failed");
}

}  // namespace
