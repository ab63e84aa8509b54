// The NS4168 amplifier on the audio pins and its control pin.
#include <chip.h>
#include <chip_host.h>
#include <chip_model.h>
#include <chip_sai_host.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "board_ns4168_host.h"
#include "host_control.h"

namespace {

// The control pin is watched for edges that switch the amplifier; kControlPin is a bit mask, while
// the audio pins below are kept as pin numbers because pin_mode and pin_alt_fn shift by them.
constexpr uint32_t kControlPort = 7;  // PH3
constexpr uint16_t kControlPin = 1u << 3;
constexpr uint32_t kAudioPort = 0;  // PA8 SCK, PA9 FS, PA10 SD
constexpr uint32_t kSck = 8, kFs = 9, kSd = 10;
constexpr uint16_t kAudioPins = (1u << kSck) | (1u << kFs) | (1u << kSd);
constexpr uint32_t kSaiAltFn = 13;
constexpr uint64_t kResetLowNs = 100000;
constexpr uint64_t kSettleNs = 1000000;
constexpr uint64_t kSoundGapNs = 20000000;  // silence that separates two sounds

// State shared by the pin and frame callbacks, which fill it, and the host functions, which read
// it back. Attach replaces it whole; detach leaves the recordings readable.
struct Amplifier {
    bool attached = false;
    bool control_high = false;
    bool low_seen = false;  // a low phase began since attach
    uint64_t last_fall_ns = 0;
    uint64_t last_rise_ns = 0;
    // Stays 0 until a long enough low phase has ended in a rise; until then is_on is false even
    // with the pin high.
    uint32_t edges = 0;
    std::deque<int16_t> samples;
    // Clearing or dropping samples does not lower this count, so played - samples.size() is the
    // number of the oldest kept sample.
    uint64_t played = 0;  // samples recorded since attach (the kept ones are the last)
    // Where each sound began: its sample number (as played counts) and the simulated time.
    std::deque<std::pair<uint64_t, uint64_t>> starts;
    bool heard = false;  // a sample other than 0 was played
    uint64_t last_heard_ns = 0;
    std::vector<uint8_t> manual_fs;
    bool manual_sd_rose = false;
};

Amplifier g_amp;

uint32_t pin_mode(uint32_t port, uint32_t pin) { return (chip_gpio[port].MODER >> (2 * pin)) & 3u; }

// AFR holds four bits per pin and eight pins per register: pin 9 is bits 4 to 7 of AFR[1].
uint32_t pin_alt_fn(uint32_t port, uint32_t pin) { return (chip_gpio[port].AFR[pin / 8] >> (4 * (pin % 8))) & 0xFu; }

bool audio_pins_on_sai() {
    for (uint32_t pin : {kSck, kFs, kSd}) {
        if (pin_mode(kAudioPort, pin) != CHIP_GPIO_MODE_ALTERNATE || pin_alt_fn(kAudioPort, pin) != kSaiAltFn)
            return false;
    }
    return true;
}

// Worked out from the stored edge times at each call, so no event has to mark the end of settling.
// Each pulse moves last_rise_ns and so starts the 1 ms again.
bool is_on() {
    const Amplifier& a = g_amp;
    return a.control_high && a.edges > 0 && chip::now_ns() - a.last_rise_ns >= kSettleNs;
}

void on_control(bool high) {
    Amplifier& a = g_amp;
    uint64_t now = chip::now_ns();
    if (high && a.control_high) {
        // The chip was reset under the pin (no edge reported): it has been low since.
        a.low_seen = true;
        // With the fall put at time 0, the test below takes this rise as the start of a new
        // power-up once simulated time has reached 100 us.
        a.last_fall_ns = 0;
    }
    a.control_high = high;
    if (!high) {
        a.last_fall_ns = now;
        a.low_seen = true;
        return;
    }
    // Low for 150 us, then high: edges becomes 1 and the hand-clocked record starts afresh. A 2 us
    // low pulse after that takes the other branch and makes edges 2.
    if (a.low_seen && now - a.last_fall_ns >= kResetLowNs) {
        a.edges = 1;
        a.manual_fs.clear();
        a.manual_sd_rose = false;
    } else if (a.edges > 0) {
        // A rise after a short low adds to a power-up already begun; while edges is 0 it is not
        // counted.
        a.edges++;
    }
    a.last_rise_ns = now;
}

void on_audio_pins(uint16_t levels, uint16_t changed) {
    Amplifier& a = g_amp;
    // The mode check keeps out edges seen while the pin is not a plain output, such as when the
    // SAI owns it.
    if ((changed & (1u << kSck)) && (levels & (1u << kSck)) && pin_mode(kAudioPort, kSck) == CHIP_GPIO_MODE_OUTPUT) {
        a.manual_fs.push_back((levels >> kFs) & 1u);
    }
    if ((changed & (1u << kSd)) && (levels & (1u << kSd)) && pin_mode(kAudioPort, kSd) == CHIP_GPIO_MODE_OUTPUT) {
        a.manual_sd_rose = true;
    }
}

// Serves both watches set up in attach; the port tells the control pin from the audio pins.
void on_pins(uint32_t port, uint16_t levels, uint16_t changed, void*) {
    if (port == kControlPort) {
        on_control(levels & kControlPin);
    } else {
        on_audio_pins(levels, changed);
    }
}

void on_frame(const int32_t* slots, uint32_t slot_count, void*) {
    Amplifier& a = g_amp;
    // Frames that arrive while the amplifier is off or settling are dropped, not stored as
    // silence, so the recording has no gap for them.
    if (slot_count == 0 || !is_on() || !audio_pins_on_sai()) return;
    int16_t sample = static_cast<int16_t>(slots[0]);
    if (sample != 0) {
        uint64_t now = chip::now_ns();
        // Runs before played is raised, so the stored number is that of this very sample. Zeros
        // are recorded too but leave last_heard_ns alone, which is how the silence is measured.
        if (!a.heard || now - a.last_heard_ns > kSoundGapNs) a.starts.emplace_back(a.played, now);
        a.heard = true;
        a.last_heard_ns = now;
    }
    a.samples.push_back(sample);
    a.played++;
    // Once a sample is dropped, starts that lie before the oldest kept one go too. With played 10
    // and 4 samples kept, the oldest is number 6, so starts below 6 are removed. This keeps sample
    // - first in the starts file from going below 0.
    if (a.samples.size() > BOARD_NS4168_MAX_SAMPLES) a.samples.pop_front();
    while (!a.starts.empty() && a.starts.front().first < a.played - a.samples.size()) a.starts.pop_front();
}

}  // namespace

extern "C" bool board_ns4168_host_save_starts(const char* path) {
    std::vector<std::pair<uint64_t, uint64_t>> starts;
    uint64_t first;
    {
        // The starts and the number of the oldest sample are taken in one access so that they
        // match; the file is written after it ends.
        chip::HostAccess access;
        starts.assign(g_amp.starts.begin(), g_amp.starts.end());
        first = g_amp.played - g_amp.samples.size();
    }
    // Text without the printf family, which the image routes to the firmware.
    std::string text = "# the simulated time each sound began (s) and its first sample in the WAV\n";
    for (const auto& [sample, ns] : starts) {
        // Microseconds within the second, padded to six digits below: 1002003000 ns gives "2003",
        // which becomes 1.002003.
        std::string micro = std::to_string(ns % 1000000000u / 1000u);
        text += std::to_string(ns / 1000000000u) + "." + std::string(6 - micro.size(), '0') + micro + " " +
                std::to_string(sample - first) + "\n";
    }
    std::FILE* f = std::fopen(path, "w");
    if (!f) return false;
    std::fwrite(text.data(), 1, text.size(), f);
    bool ok = !std::ferror(f);
    // Closing flushes buffered data, so its result counts as well; it comes first in the
    // expression so that the file is closed even after a write error.
    return std::fclose(f) == 0 && ok;
}

namespace {

// Written byte by byte because WAV fields are little-endian whatever the host's byte order.
void put_u16(std::FILE* f, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

void put_u32(std::FILE* f, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// Copies at most max of what was recorded into out; returns how much there is, so a caller sees a cut.
template <typename Recorded, typename T>
size_t copy_recorded(const Recorded& recorded, T* out, size_t max) {
    chip::HostAccess access;
    std::copy_n(recorded.begin(), std::min(max, recorded.size()), out);
    return recorded.size();
}

}  // namespace

extern "C" {

void board_ns4168_host_attach(void) {
    // Takes off earlier callbacks before the state is replaced, so attaching twice does not leave
    // two watches.
    board_ns4168_host_detach();
    {
        chip::HostAccess access;
        g_amp = Amplifier{};
        g_amp.attached = true;
        g_amp.control_high = chip_gpio[kControlPort].IDR & kControlPin;
        // A pin already low at attach counts as low since time 0, because last_fall_ns is 0. A pin
        // already high has to go low and rise again before the amplifier can turn on.
        g_amp.low_seen = !g_amp.control_high;
    }
    chip_gpio_host_watch(kControlPort, kControlPin, on_pins, nullptr);
    chip_gpio_host_watch(kAudioPort, kAudioPins, on_pins, nullptr);
    chip_sai_host_attach(on_frame, nullptr);
}

void board_ns4168_host_detach(void) {
    chip_gpio_host_unwatch(on_pins, nullptr);
    chip_sai_host_attach(nullptr, nullptr);
    chip::HostAccess access;
    g_amp.attached = false;
}

bool board_ns4168_host_is_on(void) {
    chip::HostAccess access;
    return is_on();
}

uint32_t board_ns4168_host_power_up_edges(void) {
    chip::HostAccess access;
    return g_amp.edges;
}

size_t board_ns4168_host_samples(int16_t* samples, size_t max) { return copy_recorded(g_amp.samples, samples, max); }

// Leaves played, heard and last_heard_ns as they are: numbering goes on, and a sound still running
// across the clear gets no new start.
void board_ns4168_host_clear_samples(void) {
    chip::HostAccess access;
    g_amp.samples.clear();
    g_amp.starts.clear();
}

size_t board_ns4168_host_manual_bits(uint8_t* fs_levels, size_t max) {
    return copy_recorded(g_amp.manual_fs, fs_levels, max);
}

bool board_ns4168_host_manual_sd_rose(void) {
    chip::HostAccess access;
    return g_amp.manual_sd_rose;
}

bool board_ns4168_host_save_wav(const char* path) {
    std::vector<int16_t> samples;
    {
        // Copies the samples so that the slow file writing happens outside the access.
        chip::HostAccess access;
        samples.assign(g_amp.samples.begin(), g_amp.samples.end());
    }
    uint32_t rate = chip_sai_host_frame_rate();
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data header make 36. Three samples give 6 data bytes and a size of 42.
    put_u32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put_u32(f, 16);
    put_u16(f, 1);  // PCM
    put_u16(f, 1);  // mono
    put_u32(f, rate);
    // Bytes per second, then bytes per sample frame and bits per sample: one 16-bit channel takes
    // 2 bytes.
    put_u32(f, rate * 2);
    put_u16(f, 2);
    put_u16(f, 16);
    std::fwrite("data", 1, 4, f);
    put_u32(f, data_bytes);
    for (int16_t s : samples) put_u16(f, static_cast<uint16_t>(s));
    bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}

}  // extern "C"

namespace {

// The starts file is written only after the WAV succeeded; its name adds to the full path, so
// a.wav gets a.wav.txt.
bool save_wav_and_starts(const char* path) {
    return board_ns4168_host_save_wav(path) && board_ns4168_host_save_starts((std::string(path) + ".txt").c_str());
}

void audio_save_command(HostControlCall* call) { host_control_save_file(call, save_wav_and_starts); }

void audio_amp_command(HostControlCall* call) {
    if (host_control_checking(call)) return;
    host_control_ok(call, is_on() ? "on" : "off");
}

HOST_CONTROL_ROWS(g_audio_rows,
                  {"audio save", "FILE",
                   "save what the speaker played so far as a WAV, and in FILE.txt when each"
                   " sound began (a relative FILE is from the device's working folder)",
                   1, 1, HostControlRowRestOfLine, audio_save_command},
                  {"audio amp", "", "whether the amplifier is on (on or off)", 0, 0, 0, audio_amp_command});

}  // namespace
