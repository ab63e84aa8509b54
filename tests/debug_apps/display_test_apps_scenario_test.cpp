// The two display test applications on the whole device in stepped time: every pattern and colour of
// the front test and every pattern and grey of the back test read back from the panels' pictures and
// compared with the pattern's pixels computed here; the noise patterns repeat with the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "device_session.h"
#include "png_file.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

constexpr int kFrontWidth = 72;
constexpr int kFrontHeight = 16;
constexpr int kBackWidth = 160;
constexpr int kBackHeight = 80;

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool lit() const { return r || g || b; }
};

std::string rgb_text(const Rgb& c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

using Front = std::vector<Rgb>;  // rows from the top
using Back = std::vector<int>;   // the panel's levels 0..15

// A booted device, lit fully (the front's words map back exactly only at full brightness), with the
// named application started through the desktop.
struct AppDevice {
    DeviceSession device;

    explicit AppDevice(const std::string& name, std::vector<std::string> arguments = {"--rng-seed", "1"})
        : device(DeviceSessionOptions{.arguments = std::move(arguments)}) {
        EXPECT_TRUE(device.send("lux 10000").ok);
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
        EXPECT_TRUE(device.send("run 6").ok);  // the brightness follows the light's mean
        EXPECT_TRUE(device.send("shell loader open " + name).ok);
        EXPECT_TRUE(device.send("run-until 5 Starting " + name).ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }

    void click(const std::string& button) {
        EXPECT_TRUE(device.send("click " + button + " 50").ok);
        EXPECT_TRUE(device.send("run 0.1").ok);
    }

    void turn(int steps) {
        EXPECT_TRUE(device.send("encoder " + std::to_string(steps)).ok);
        EXPECT_TRUE(device.send("run 0.1").ok);
    }

    Front front() {
        static int n = 0;
        const std::string path = device_temp_path("front-" + std::to_string(++n) + ".png");
        EXPECT_TRUE(device.send("snap front " + path).ok);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> bytes = png_file_read(path, PNG_FORMAT_RGB, &w, &h);
        Front pixels;
        if (w != kFrontWidth || h != kFrontHeight) return pixels;
        for (size_t i = 0; i + 2 < bytes.size(); i += 3) pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
        return pixels;
    }

    Back back() {
        static int n = 0;
        const std::string path = device_temp_path("back-" + std::to_string(++n) + ".pgm");
        EXPECT_TRUE(device.send("snap back raw " + path).ok);
        const std::string bytes = device_read_file(path);
        Back levels;
        if (bytes.size() < kBackWidth * kBackHeight) return levels;
        for (size_t i = bytes.size() - kBackWidth * kBackHeight; i < bytes.size(); i++)
            levels.push_back(uint8_t(bytes[i]));
        return levels;
    }
};

// The front's colours and patterns as the application's tables give them.
const std::array<Rgb, 7> kFrontColors = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {255, 255, 255}}};
constexpr int kFrontPatterns = 14;

// The panel's gamma curve leaves the lowest levels dark: a channel below 6 reads back as 0.
int seen(int channel) { return channel < 6 ? 0 : channel; }
Rgb seen(const Rgb& c) { return {seen(c.r), seen(c.g), seen(c.b)}; }

// The pixels of a one-pixel line, walked as a line is drawn (each step moves x, y or both).
std::vector<std::pair<int, int>> line_pixels(int x1, int y1, int x2, int y2) {
    std::vector<std::pair<int, int>> out;
    int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1), sx = x2 > x1 ? 1 : -1, sy = y2 > y1 ? 1 : -1;
    int err = dx - dy;
    for (int x = x1, y = y1;;) {
        out.push_back({x, y});
        if (x == x2 && y == y2) break;
        int e = 2 * err;
        if (e > -dy) err -= dy, x += sx;
        if (e < dx) err += dx, y += sy;
    }
    return out;
}

// The still patterns (0 .. 8) in colour c.
Front front_expected(int pattern, const Rgb& c) {
    Front out(kFrontWidth * kFrontHeight);
    auto set = [&](int x, int y, const Rgb& v) { out[static_cast<size_t>(y * kFrontWidth + x)] = seen(v); };
    for (int y = 0; y < kFrontHeight; y++) {
        for (int x = 0; x < kFrontWidth; x++) {
            bool lit = false;
            switch (pattern) {
                case 0: lit = (((x / 4) ^ (y / 4)) & 1) == 0; break;
                case 1: lit = y % 2 == 0; break;
                case 2: lit = x % 2 == 0; break;
                case 3: lit = true; break;
                case 4: lit = (x / (kFrontWidth / 6)) % 2 == 0; break;
                case 6: lit = x == 0 || y == 0 || x == kFrontWidth - 1 || y == kFrontHeight - 1; break;
                case 7: {
                    // Only the low 8 bits of each channel times the factor.
                    const int f = 255 - x * 255 / kFrontWidth;
                    set(x, y, {(c.r * f) & 0xFF, (c.g * f) & 0xFF, (c.b * f) & 0xFF});
                    break;
                }
                case 8: set(x, y, {c.r ? x : 0, c.g ? x : 0, c.b ? x : 0}); break;
                default: break;
            }
            if (lit) set(x, y, c);
        }
    }
    if (pattern == 5) {
        for (auto [x, y] : line_pixels(0, 0, kFrontWidth - 1, kFrontHeight - 1)) set(x, y, c);
        for (auto [x, y] : line_pixels(0, kFrontHeight - 1, kFrontWidth - 1, 0)) set(x, y, c);
    }
    return out;
}

// The first pixel that differs, or "".
std::string front_difference(const Front& got, const Front& want) {
    if (got.size() != want.size()) return "no picture";
    for (size_t i = 0; i < got.size(); i++) {
        if (!(got[i] == want[i])) {
            return "at (" + std::to_string(i % kFrontWidth) + ", " + std::to_string(i / kFrontWidth) + ") " +
                   rgb_text(got[i]) + " instead of " + rgb_text(want[i]);
        }
    }
    return "";
}

// Every pixel dark or in colour c; the count of lit ones (-1 for another colour).
int lit_in(const Front& got, const Rgb& c) {
    int n = 0;
    for (const Rgb& p : got) {
        if (p == c) {
            n++;
        } else if (p.lit()) {
            return -1;
        }
    }
    return n;
}

// The animated bars: three full-height bars of one width below a third, at 0, 24 and 48; the width, or
// -1 for another picture.
int bar_width(const Front& got, const Rgb& c) {
    const int third = kFrontWidth / 3;
    for (int width = 0; width < third; width++) {
        Front want(got.size());
        for (int y = 0; y < kFrontHeight; y++)
            for (int x = 0; x < kFrontWidth; x++)
                if (x % third < width) want[static_cast<size_t>(y * kFrontWidth + x)] = c;
        if (front_difference(got, want).empty()) return width;
    }
    return -1;
}

TEST(FrontDisplayTest, EveryPatternInEveryColourShowsItsPixels) {
    AppDevice d("FrontDisplayTest");
    for (int pattern = 0; pattern < kFrontPatterns; pattern++) {
        for (size_t color = 0; color < kFrontColors.size(); color++) {
            const Rgb& c = kFrontColors[color];
            const Front got = d.front();
            const std::string at = "pattern " + std::to_string(pattern) + " colour " + rgb_text(c);
            if (pattern <= 8) {
                EXPECT_EQ(front_difference(got, front_expected(pattern, c)), "") << at;
            } else if (pattern <= 10) {
                const int width = bar_width(got, c);
                EXPECT_GE(width, 0) << at;
                if (pattern == 10) {
                    EXPECT_EQ(width % 2, 0) << at << ": twice the frame";
                }
            } else {
                // Noise of 10 %, 25 % and 50 % of the 1152 pixels (more than five deviations off).
                const double share[] = {0.10, 0.25, 0.50};
                const int want = static_cast<int>(share[pattern - 11] * kFrontWidth * kFrontHeight);
                const int lit = lit_in(got, c);
                EXPECT_GT(lit, want * 6 / 10) << at;
                EXPECT_LT(lit, want * 14 / 10) << at;
            }
            d.turn(-1);  // Down: the next colour
        }
        d.click("ok");
    }
    // Past the last pattern the first again; Start steps the pattern too, Up the colour back with wrap.
    d.click("start");
    d.turn(1);
    EXPECT_EQ(front_difference(d.front(), front_expected(1, kFrontColors[6])), "");
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

TEST(FrontDisplayTest, GradientKeepsTheLowEightBitsOfEachChannel) {
    AppDevice d("FrontDisplayTest");
    for (int i = 0; i < 7; i++) d.click("ok");
    const Front got = d.front();
    ASSERT_EQ(got.size(), size_t(kFrontWidth * kFrontHeight));
    // Red 255 x 255 is 1 in 8 bits (dark on the panel), not full red; the last column is 252.
    EXPECT_EQ(got[0], Rgb{}) << rgb_text(got[0]);
    EXPECT_EQ(got[kFrontWidth - 1], (Rgb{252, 0, 0})) << rgb_text(got[kFrontWidth - 1]);
}

TEST(FrontDisplayTest, NoiseRepeatsWithTheSameSeed) {
    auto noise = [](const std::string& seed) {
        AppDevice d("FrontDisplayTest", {"--rng-seed", seed});
        for (int i = 0; i < 13; i++) d.click("ok");
        return d.front();
    };
    const Front first = noise("1");
    ASSERT_GT(lit_in(first, kFrontColors[0]), 0);
    EXPECT_EQ(front_difference(noise("1"), first), "") << "two runs of seed 1";
    EXPECT_NE(front_difference(noise("2"), first), "") << "seed 2";
}

TEST(RngSeed, TheOptionTakesA32BitNumber) {
    for (const char* bad : {"-1", "4294967296", "x", ""}) {
        const DeviceRun run = device_run({"--rng-seed", bad});
        EXPECT_EQ(run.exit_status, 2) << bad;
        EXPECT_NE(run.closing.find("--rng-seed takes a number from 0 to 4294967295"), std::string::npos) << run.closing;
    }
    EXPECT_NE(device_run({"--help"}).console.find("--rng-seed N"), std::string::npos);
}

TEST(FrontDisplayTest, LongStartSwitchesTheMatrixOffAndBackEnds) {
    AppDevice d("FrontDisplayTest");
    d.click("ok");
    d.click("ok");
    d.click("ok");  // Full Fill
    ASSERT_EQ(lit_in(d.front(), kFrontColors[0]), kFrontWidth * kFrontHeight);
    ASSERT_TRUE(d.device.send("hold start 1000").ok);
    ASSERT_TRUE(d.device.send("run 1.5").ok);
    EXPECT_EQ(lit_in(d.front(), kFrontColors[0]), 0) << "dark";
    ASSERT_TRUE(d.device.send("run 1").ok);
    EXPECT_EQ(lit_in(d.front(), kFrontColors[0]), 0) << "still dark at the next redraws";
    d.click("back");
    ASSERT_TRUE(d.device.send("run 1").ok);
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    // The service says nothing when its supply goes.
    const size_t started = end.console.find("Starting FrontDisplayTest");
    ASSERT_NE(started, std::string::npos);
    EXPECT_EQ(end.console.find("[FrontDisplaySrv]", started), std::string::npos) << end.console.substr(started);
    EXPECT_NE(end.console.find("Application stopped"), std::string::npos);
}

// ---- back ----

constexpr int kGreys = 16;
constexpr int kBackPatterns = 13;

// Grey index g (0 white .. 15 black) is panel level 15 - g.
int level(int grey) { return 15 - grey; }

// The fixed patterns (0 .. 6) in grey g.
Back back_expected(int pattern, int g) {
    Back out(kBackWidth * kBackHeight);
    for (int y = 0; y < kBackHeight; y++) {
        for (int x = 0; x < kBackWidth; x++) {
            const int band_h = x / (kBackWidth / 16), band_v = y / (kBackHeight / 16);
            int v = 0;
            switch (pattern) {
                case 0: v = level(g); break;
                case 1: v = level(15 - g); break;
                case 2: v = ((x / 16 + y / 16) % 2 == 0) ? level(g) : 0; break;
                case 3: v = band_h >= g ? level(band_h) : 0; break;
                case 4: v = band_v >= g ? level(band_v) : 0; break;
                case 5: v = 15 - band_h > g ? level(band_h) : 0; break;
                case 6: v = 15 - band_v > g ? level(band_v) : 0; break;
                default: break;
            }
            out[static_cast<size_t>(y * kBackWidth + x)] = v;
        }
    }
    return out;
}

std::string back_difference(const Back& got, const Back& want) {
    if (got.size() != want.size()) return "no picture";
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i]) {
            return "at (" + std::to_string(i % kBackWidth) + ", " + std::to_string(i / kBackWidth) + ") " +
                   std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
        }
    }
    return "";
}

// Every pixel dark or at level v: the lit count, -1 for another level.
int lit_at(const Back& got, int v) {
    int n = 0;
    for (int p : got) {
        if (p == v && v != 0) {
            n++;
        } else if (p != 0) {
            return -1;
        }
    }
    return n;
}

// A full bar 10 wide (columns, or rows) starting at a multiple of 5 and clipped at the edge: its start,
// or -1 for another picture.
int bar_start(const Back& got, int v, bool columns) {
    const int size = columns ? kBackWidth : kBackHeight;
    for (int start = 0; start < size; start += 5) {
        Back want(got.size());
        for (int y = 0; y < kBackHeight; y++)
            for (int x = 0; x < kBackWidth; x++) {
                const int at = columns ? x : y;
                if (at >= start && at < start + 10) want[static_cast<size_t>(y * kBackWidth + x)] = v;
            }
        if (back_difference(got, want).empty()) return start;
    }
    return -1;
}

TEST(BackDisplayTest, EveryPatternInEveryGreyShowsItsPixels) {
    AppDevice d("BackDisplayTest");
    for (int pattern = 0; pattern < kBackPatterns; pattern++) {
        for (int g = 0; g < kGreys; g++) {
            const Back got = d.back();
            const std::string at = "pattern " + std::to_string(pattern) + " grey " + std::to_string(g);
            const int lit = lit_at(got, level(g));
            if (pattern <= 6) {
                EXPECT_EQ(back_difference(got, back_expected(pattern, g)), "") << at;
            } else if (pattern == 7) {
                // 1280 pixels at random places: a few fall on the same one.
                EXPECT_TRUE(g == 15 ? lit == 0 : lit > 1100 && lit <= 1280) << at << ": " << lit;
            } else if (pattern == 8) {
                // Greys below the red value of g (any for black): the highest level they can reach.
                const int red = 255 - 0x11 * g;
                const int top = red == 0 ? 15 : (red - 1) >> 4;
                EXPECT_LE(*std::max_element(got.begin(), got.end()), top) << at;
                EXPECT_GE(*std::max_element(got.begin(), got.end()), top - 1) << at;
            } else if (pattern <= 10) {
                EXPECT_TRUE(g == 15 ? lit == 0 : lit > 0) << at << ": " << lit;
            } else {
                EXPECT_GE(bar_start(got, level(g), pattern == 11), 0) << at;
            }
            d.turn(-1);  // Down: the next grey
        }
        d.click("ok");
    }
    const DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// The bar's place on the top row: a snap can fall while the panel takes a frame, so the rows below may
// still show the one before (which is what the pattern is there to show).
int top_row_bar(const Back& got) {
    if (got.size() != size_t(kBackWidth * kBackHeight)) return -1;
    for (int start = 0; start < kBackWidth; start += 5) {
        bool match = true;
        for (int x = 0; x < kBackWidth && match; x++)
            match = (got[static_cast<size_t>(x)] == 15) == (x >= start && x < start + 10);
        if (match) return start;
    }
    return -1;
}

TEST(BackDisplayTest, TearingBarMovesFivePixelsARedraw) {
    AppDevice d("BackDisplayTest");
    for (int i = 0; i < 11; i++) d.click("start");
    int last = top_row_bar(d.back());
    ASSERT_GE(last, 0);
    int moved = 0;
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(d.device.send("run 0.016").ok);
        const int at = top_row_bar(d.back());
        ASSERT_GE(at, 0);
        const int step = (at - last + kBackWidth) % kBackWidth;
        EXPECT_TRUE(step == 0 || step == 5 || step == 10) << step;
        moved += step;
        last = at;
    }
    EXPECT_NEAR(moved, 50, 10) << "5 pixels each 16 ms";
}

TEST(BackDisplayTest, TheFrontNamesTheGreyInPercent) {
    AppDevice d("BackDisplayTest");
    const ScreenFont font = screen_font("nolt_regular_5");
    EXPECT_TRUE(screen_shows(screen_read(device_snap_file(d.device, "front")), font, "Color: 100%"));
    d.turn(1);  // Up from white wraps to black
    EXPECT_EQ(back_difference(d.back(), back_expected(0, 15)), "");
    EXPECT_TRUE(screen_shows(screen_read(device_snap_file(d.device, "front")), font, "Color: 0%"));
    d.click("back");
    const DeviceRun end = d.device.quit();
    EXPECT_NE(end.console.find("Application stopped"), std::string::npos);
}

}  // namespace
