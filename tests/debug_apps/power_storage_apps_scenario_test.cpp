// The power test and the storage benchmark on the whole device in stepped time, through the control
// socket: the power model's battery and USB-C rows, the displays read as texts and pixels, the log.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "card_image.h"
#include "device_run.h"
#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

struct PowerDevice {
    DeviceSession device;
    PowerDevice() {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
        EXPECT_TRUE(device.send("run 2").ok);
        EXPECT_TRUE(device.send("shell loader open Power").ok);
        EXPECT_TRUE(device.send("run-until 5 Starting Power").ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }
    void send(const std::string& command, double seconds = 0.3) {
        EXPECT_TRUE(device.send(command).ok) << command;
        EXPECT_TRUE(device.send("run " + std::to_string(seconds)).ok);
    }
    Screen back() { return screen_read(device_snap_file(device, "back")); }
    Screen front() { return screen_read(device_snap_file(device, "front")); }
};

// The front's channel words (blue, green, red per pixel, 16-bit little-endian).
std::vector<uint16_t> front_words(DeviceSession& device) {
    std::string path = device_temp_path("power_test_front.raw");
    EXPECT_TRUE(device.send("snap front raw " + path).ok);
    std::string bytes = device_read_file(path);
    std::vector<uint16_t> words;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2)
        words.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    return words;
}

TEST(PowerTest, InfoFollowsTheChargerAndOkLightsTheFrontFully) {
    PowerDevice d;
    const ScreenFont small = screen_font("nolt_regular_5");
    const ScreenFont regular = screen_font("nolt_regular_9");
    EXPECT_TRUE(screen_shows(d.back(), regular, "Reboot")) << screen_ascii(d.back());

    // "Off" while USB powers the device: refused, the menu stays.
    d.send("click ok", 1);
    EXPECT_TRUE(screen_shows(d.back(), regular, "Reboot"));
    EXPECT_FALSE(d.device.send("run-until 2 Shutdown").ok);

    // Info, two rows further down.
    d.send("encoder 1");
    d.send("encoder 1");
    d.send("click ok", 1);
    Screen front = d.front();
    Screen back = d.back();
    EXPECT_TRUE(screen_shows(front, small, "Fast chrg")) << screen_ascii(front);
    EXPECT_TRUE(screen_shows(front, small, "U5.00V")) << screen_ascii(front);
    EXPECT_TRUE(screen_shows(back, regular, "Fast chrg")) << screen_ascii(back);
    EXPECT_TRUE(screen_shows(back, regular, "USB: 5.00V")) << screen_ascii(back);

    // A full battery is charged no more; without USB nothing charges.
    d.send("battery 100", 1.5);
    EXPECT_TRUE(screen_shows(d.front(), small, "Idle")) << screen_ascii(d.front());
    d.send("battery 60", 1.5);
    EXPECT_TRUE(screen_shows(d.front(), small, "Fast chrg")) << screen_ascii(d.front());
    d.send("usb none", 1.5);
    front = d.front();
    EXPECT_TRUE(screen_shows(front, small, "Idle")) << screen_ascii(front);
    EXPECT_TRUE(screen_shows(front, small, "U0.00V")) << screen_ascii(front);
    EXPECT_TRUE(screen_shows(d.back(), regular, "USB: 0.00V"));

    // The read-out keeps refreshing while a key is held.
    d.send("press ok", 0.2);
    d.send("usb typec 3000", 3);
    EXPECT_TRUE(screen_shows(d.front(), small, "U5.00V")) << screen_ascii(d.front());
    d.send("release ok", 0.5);

    // Ok: the whole front white at full scale, whatever the light; Back gives the read-out back, dimmed.
    d.send("lux 0", 2);
    d.send("click ok", 1);
    std::vector<uint16_t> words = front_words(d.device);
    ASSERT_EQ(words.size(), 72u * 16u * 3u);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](uint16_t w) { return w == 0xFFFF; }));
    d.send("click back", 1);
    words = front_words(d.device);
    EXPECT_LT(*std::max_element(words.begin(), words.end()), 0xFFFF);
    EXPECT_TRUE(screen_shows(d.front(), small, "U5.00V")) << screen_ascii(d.front());

    // Back to the menu, and from there the test ends.
    d.send("click back", 1);
    EXPECT_TRUE(screen_shows(d.back(), regular, "Reboot"));
    EXPECT_TRUE(d.device.send("click back").ok);
    EXPECT_TRUE(d.device.send("run-until 5 Starting Nolt").ok);
}


// ---- storage benchmark ----

const size_t kSizes[] = {512, 1024, 2560, 5120, 25600, 32768, 65536, 131072};

std::string console_text(DeviceSession& device) {
    std::string out;
    for (const std::string& line : device.send("console 200").lines) out += line + "\n";
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the card takes for one round of a size: on the eMMC's bus (40 MHz, 4 lines, dual data rate)
// a block is 13.25 us, and each command costs the card 100 us to read or 250 us to program; the file
// system asks for one cluster (4 KiB) at most per command.
double card_round_ms(size_t size, bool write) {
    const double blocks = static_cast<double>(size) / 512.0;
    const double commands = std::ceil(static_cast<double>(size) / 4096.0);
    return (blocks * 13.25 + commands * (write ? 250.0 : 100.0)) / 1000.0;
}

struct BenchmarkDevice {
    DeviceSession device;
    BenchmarkDevice() {
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
        EXPECT_TRUE(device.send("shell loader open StorageBenchmark").ok);
    }
};

TEST(StorageBenchmark, EverySizeWrittenAndReadAndTheFileLeftOnTheCard) {
    BenchmarkDevice d;
    ASSERT_TRUE(d.device.send("run-until 60 Read 131072 bytes took").ok);
    ASSERT_TRUE(d.device.send("run 1").ok);
    const std::string log = console_text(d.device);
    EXPECT_TRUE(has(log, "[StorageBenchmark] SD card is alive")) << log;
    EXPECT_TRUE(has(log, "[StorageBenchmark] Listing /ext directory")) << log;
    EXPECT_TRUE(has(log, "[StorageBenchmark] Total files: ")) << log;
    EXPECT_TRUE(has(log, "[StorageBenchmark] Total directories: ")) << log;
    for (size_t size : kSizes) {
        EXPECT_TRUE(has(log, "Write " + std::to_string(size) + " bytes took ")) << size << "\n" << log;
        EXPECT_TRUE(has(log, "Read " + std::to_string(size) + " bytes took ")) << size << "\n" << log;
    }
    EXPECT_FALSE(has(log, "mismatch")) << log;
    EXPECT_FALSE(has(log, "[E][StorageBenchmark]")) << log;
    EXPECT_TRUE(has(log, "[Loader] App returned: 0")) << log;
    // The figures are a card's: none beyond what the bus the driver set can carry, and each round as
    // long as the card takes for it, or at most half as long again (the file system's own blocks).
    const DeviceAnswer bus = d.device.send("card bus");
    EXPECT_EQ(bus.text, "40000000 Hz, 4 bits, dual data rate, at most 36.85 MiB/s");
    double limit = 0;
    ASSERT_EQ(std::sscanf(bus.text.substr(bus.text.find("at most ")).c_str(), "at most %lf", &limit), 1) << bus.text;
    size_t figures = 0;
    for (size_t at = log.find(" bytes took "); at != std::string::npos; at = log.find(" bytes took ", at + 1)) {
        const size_t line = log.rfind('\n', at) + 1;
        const std::string figure = log.substr(line, log.find('\n', at) - line);
        double mib_s = 0, ms = 0;
        size_t size = 0;
        char what[8] = {};
        ASSERT_EQ(std::sscanf(figure.c_str() + figure.find("] ") + 2, "%7s %zu bytes took %lf ms", what, &size, &ms), 3)
            << figure;
        const size_t open = figure.find('(');
        ASSERT_NE(open, std::string::npos);
        ASSERT_EQ(std::sscanf(figure.c_str() + open, "(%lf MiB/s)", &mib_s), 1) << figure;
        EXPECT_LE(mib_s, limit) << figure << " against " << bus.text;
        const double card_ms = card_round_ms(size, std::string(what) == "Write");
        EXPECT_GE(ms, card_ms) << figure;
        EXPECT_LE(ms, 1.5 * card_ms) << figure;
        figures++;
    }
    EXPECT_EQ(figures, 2 * std::size(kSizes));
    const std::string dir = d.device.state_dir();
    d.device.quit();

    // The last round's buffer, ten times over: byte i is i mod 256.
    const std::string host = device_temp_path("benchmark.bin");
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -n -i " + card_drive(dir) + " ::/benchmark.bin " + host).c_str()), 0);
    const std::string bytes = device_read_file(host);
    ASSERT_EQ(bytes.size(), 1310720u);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes.size(); i++) wrong += static_cast<uint8_t>(bytes[i]) != i % 256;
    EXPECT_EQ(wrong, 0u);
}

TEST(StorageBenchmark, ACardFaultFailsOneSizeAndTheLaterSizesStillRun) {
    BenchmarkDevice d;
    ASSERT_TRUE(d.device.send("run-until 60 Read 5120 bytes took").ok);
    ASSERT_TRUE(d.device.send("card fault crc").ok);
    ASSERT_TRUE(d.device.send("run-until 60 Read 131072 bytes took").ok);
    const std::string log = console_text(d.device);
    EXPECT_TRUE(has(log, "[E][StorageBenchmark]")) << log;
    EXPECT_TRUE(has(log, "Write 131072 bytes took ")) << log;
}

}  // namespace
