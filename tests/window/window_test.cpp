// The live window (--window) under Xvfb: it shows the pictures `snap front` and `snap back` save,
// scaled as the window's layout says, and a key sent to it reaches the firmware as an input record.
#include "device_session.h"
#include "device_window.h"
#include "png_file.h"
#include "screen_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace device_window;

// A private X server; its display number comes back through -displayfd.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs a shell command; its standard output, trimmed.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Screenshot {
    uint32_t width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(uint32_t x, uint32_t y) const { return pixels[y * width + x]; }
};

uint32_t be32(const std::string& data, size_t field) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + field * 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint8_t channel(uint32_t pixel, uint32_t mask) {
    if (!mask) return 0;
    return static_cast<uint8_t>((pixel & mask) >> __builtin_ctz(mask));
}

// An xwd dump of a 24-bit TrueColor window (ZPixmap, 32 bits a pixel).
bool read_xwd(const std::string& data, Screenshot* shot) {
    if (data.size() < 100 || be32(data, 1) != 7 || be32(data, 2) != 2 || be32(data, 11) != 32) return false;
    uint32_t header = be32(data, 0), lsb = be32(data, 7) == 0, line = be32(data, 12);
    uint32_t masks[3] = {be32(data, 14), be32(data, 15), be32(data, 16)};
    shot->width = be32(data, 4);
    shot->height = be32(data, 5);
    size_t offset = header + be32(data, 19) * 12u;
    if (data.size() < offset + size_t(line) * shot->height) return false;
    for (uint32_t y = 0; y < shot->height; y++) {
        for (uint32_t x = 0; x < shot->width; x++) {
            const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + offset + y * line + x * 4;
            uint32_t v = lsb ? (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                             : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
            shot->pixels.push_back({channel(v, masks[0]), channel(v, masks[1]), channel(v, masks[2])});
        }
    }
    return true;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(DeviceWindow, WithoutADisplayTheOptionIsRefusedClearly) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    DeviceRun run = device_run(
        {"--window", "--time", "virtual", "--run-for", "1", "--control", "none", "--state", device_new_state_dir()});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.closing.find("--window: cannot open a window"), std::string::npos) << run.closing;
}

TEST(DeviceWindow, ShowsBothDisplaysScaledAndTakesKeys) {
    if (shell("for t in Xvfb xwd xdotool; do command -v $t; done | wc -l") != "3")
        GTEST_SKIP() << "Xvfb, xwd or xdotool is not installed";
    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server could start (Xvfb gave no display)";
    setenv("DISPLAY", server.display().c_str(), 1);

    std::string trace = device_temp_path("window-trace.txt");
    DeviceSession device({.arguments = {"--window", "--intercom-trace", trace}});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 10 Data ready").ok);
    std::string window = shell("timeout 60 xdotool search --sync --name '^vantrel-device' | head -n 1");
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(shell("xdotool getwindowname " + window), kTitle);

    // The device stands still between commands, so the window comes to show what the snaps save.
    std::string front = device_temp_path("window-front.png"), back = device_temp_path("window-back.png");
    ASSERT_TRUE(device.send("snap front " + front).ok);
    ASSERT_TRUE(device.send("snap back " + back).ok);
    uint32_t w, h;
    std::vector<uint8_t> leds = png_file_read(front, PNG_FORMAT_RGB, &w, &h);
    ASSERT_EQ(w * h, 72u * 16u);
    std::vector<uint8_t> grey = png_file_read(back, PNG_FORMAT_GRAY, &w, &h);
    ASSERT_EQ(w * h, 160u * 80u);
    const Rgb background{kBackground, kBackground, kBackground};
    // The first pixel that differs from the snaps, or "" when the window shows them.
    auto mismatch = [&](const Screenshot& shot) -> std::string {
        if (shot.width != kWidth || shot.height != kHeight)
            return "size " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
        for (uint32_t r = 0; r < 16; r++) {
            for (uint32_t c = 0; c < 72; c++) {
                const uint8_t* p = &leds[(r * 72 + c) * 3];
                uint32_t x = kFrontX + c * kLedCell, y = kFrontY + r * kLedCell;
                if (shot.at(x + kLedCell / 2, y + kLedCell / 2) != Rgb{p[0], p[1], p[2]})
                    return "LED " + std::to_string(c) + "," + std::to_string(r);
                if (shot.at(x, y) != background)
                    return "the corner of LED " + std::to_string(c) + "," + std::to_string(r) + " is outside it";
            }
        }
        for (uint32_t y = 0; y < 80; y++) {
            for (uint32_t x = 0; x < 160; x++) {
                uint8_t level = grey[y * 160 + x];
                for (uint32_t d : {0u, kOledScale - 1})
                    if (shot.at(kBackX + x * kOledScale + d, kBackY + y * kOledScale + d) != Rgb{level, level, level})
                        return "OLED pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
        if (shot.at(kBackX - 1, kBackY) != background) return "the OLED's left edge";
        return "";
    };
    // Polled: the window refreshes on the host's clock, which a loaded host slows (a long guard, no measure).
    std::string xwd = device_temp_path("window.xwd");
    std::string differs = "no screenshot";
    for (int i = 0; i < 600 && !differs.empty(); i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shell("xwd -silent -id " + window + " -out " + xwd);
        Screenshot shot;
        differs = read_xwd(device_read_file(xwd), &shot) ? mismatch(shot) : "no screenshot";
    }
    EXPECT_EQ(differs, "");

    // Enter is OK: a press and a release, each a record on the input channel.
    const std::string record = " cp>fw chan=0 size=4 ";
    size_t before = count(device_read_file(trace), record);
    shell("xdotool mousemove --window " + window + " 20 20 windowfocus --sync " + window + " key Return");
    size_t after = before;
    for (int i = 0; i < 600 && after < before + 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(device.send("run 0.05").ok);
        after = count(device_read_file(trace), record);
    }
    EXPECT_EQ(after, before + 2) << device_read_file(trace);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
}

// Whether the back display shows the text as the focused (inverted) row of the menu now: in bright
// light the focused row is about 143 in `snap back`, its grey text about 102.
bool focused(DeviceSession& device, const std::string& text) {
    static const ScreenFont menu = screen_font("nolt_regular_9");
    static int n = 0;
    std::string snap = device_temp_path("window-menu-" + std::to_string(++n) + ".png");
    if (!device.send("snap back " + snap).ok) return false;
    return !screen_find_text(screen_read(snap), menu, text, {.threshold = 112, .inverted = true}).empty();
}

// Steps time by 100 ms until the row is focused; false after max_s seconds.
bool wait_focused(DeviceSession& device, const std::string& text, double max_s) {
    for (double waited = 0; waited <= max_s; waited += 0.1) {
        if (focused(device, text)) return true;
        if (!device.send("run 0.1").ok) return false;
    }
    return false;
}

TEST(DeviceWindow, DownIsTheNextRowAndADestroyedWindowQuitsCleanly) {
    if (shell("for t in Xvfb xdotool; do command -v $t; done | wc -l") != "2")
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    Xvfb server;
    if (server.display().empty()) GTEST_SKIP() << "no X server could start (Xvfb gave no display)";
    setenv("DISPLAY", server.display().c_str(), 1);

    DeviceSession device({.arguments = {"--window"}});
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("lux 10000").ok);
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    ASSERT_TRUE(wait_focused(device, "Start", 30)) << "no Start menu with Start focused";
    std::string window = shell("timeout 60 xdotool search --sync --name '^vantrel-device' | head -n 1");
    ASSERT_FALSE(window.empty());

    // The key reaches the device on the host's clock: time is stepped until the highlight moved.
    shell("xdotool mousemove --window " + window + " 20 20 windowfocus --sync " + window + " key Down");
    EXPECT_TRUE(wait_focused(device, "Setup", 30)) << "Down did not move the highlight from Start to Setup";

    // Destroyed by another client: the device ends as after quit, with its closing line.
    shell("xdotool windowclose " + window);
    DeviceRun end = device.wait();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_NE(end.closing.find("stopped by the quit command"), std::string::npos) << end.closing;
    EXPECT_EQ(end.closing.find("X Error"), std::string::npos) << end.closing;
}

}  // namespace
