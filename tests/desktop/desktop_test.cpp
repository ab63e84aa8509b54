// The desktop on the whole virtual device in stepped time, with the fixture applications of
// fixture_apps.json: switch moves, start failures, applications that refuse to stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device_session.h"

namespace {

// The mean level of each colour on the front panel (0..65535 channel words).
struct FrontColours {
    double red = 0, green = 0, blue = 0;
    size_t text_pixels = 0; // pixels lit in all three colours (white text)
};

FrontColours front(DeviceSession& device) {
    std::string path = device_temp_path("front.raw");
    EXPECT_TRUE(device.send("snap front raw " + path).ok);
    std::string raw = device_read_file(path);
    std::remove(path.c_str());
    FrontColours colours;
    const size_t pixels = raw.size() / 6;
    if(pixels == 0) return colours;
    auto word = [&](size_t index) {
        return static_cast<uint16_t>(static_cast<uint8_t>(raw[2 * index]) | static_cast<uint8_t>(raw[2 * index + 1])
                                                                                << 8);
    };
    for(size_t p = 0; p < pixels; p++) {
        uint16_t b = word(3 * p), g = word(3 * p + 1), r = word(3 * p + 2);
        colours.blue += b;
        colours.green += g;
        colours.red += r;
        if(b > 0 && g > 0 && r > 0) colours.text_pixels++;
    }
    colours.red /= pixels;
    colours.green /= pixels;
    colours.blue /= pixels;
    return colours;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A booted device of the fixture tables, with its first application ("nolt", switch position 0)
// running.
struct FixtureDevice {
    DeviceSession device{{.program = VANTREL_FIXTURE_DEVICE}};

    FixtureDevice() {
        EXPECT_TRUE(device.connected());
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 5 Starting Nolt").ok);
        EXPECT_TRUE(device.send("run 1").ok);
    }
};

TEST(Desktop, ThreeSwitchMovesWithin100MsStartOneApplication) {
    FixtureDevice f;
    FrontColours before = front(f.device);
    EXPECT_GT(before.green, before.red) << "the fixture of position 0 shows green";
    for(const char* line : {"switch 1", "run 0.03", "switch 3", "run 0.03", "switch 2", "run 1"}) {
        ASSERT_TRUE(f.device.send(line).ok) << line;
    }
    FrontColours after = front(f.device);
    DeviceRun end = f.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    // Power On, Nolt, then only the application of the final position.
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting "), 3u) << end.console;
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Software Power Off"), 1u) << end.console;
    EXPECT_GT(after.green, 1000.0) << "the overlay is gone and the application shows";
}

TEST(Desktop, AStartFailureShowsTheMessageApplication) {
    FixtureDevice f;
    ASSERT_TRUE(f.device.send("switch 3").ok); // no application of position 3 in these tables
    ASSERT_TRUE(f.device.send("run 1").ok);
    FrontColours colours = front(f.device);
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("Status [3]: Application \"apps_menu\" not found"), std::string::npos) << end.console;
    EXPECT_NE(end.console.find("[Loader] \x1b[0mStarting Message"), std::string::npos) << end.console;
    EXPECT_GT(colours.red, 1000.0);
    EXPECT_LT(colours.green, colours.red);
    EXPECT_GT(colours.text_pixels, 10u) << "the message's text is drawn";
}

TEST(Desktop, AnApplicationThatRefusesToStopTwiceIsUncovered) {
    FixtureDevice f;
    ASSERT_TRUE(f.device.send("switch 4").ok); // the fixture of position 4 refuses every signal
    ASSERT_TRUE(f.device.send("run 1").ok);
    ASSERT_TRUE(f.device.send("switch 0").ok);
    ASSERT_TRUE(f.device.send("run 1").ok);
    FrontColours colours = front(f.device);
    ASSERT_TRUE(f.device.send("switch 1").ok); // the switch still works: another try, refused again
    ASSERT_TRUE(f.device.send("run 1").ok);
    DeviceRun end = f.device.quit();
    EXPECT_EQ(count(end.console, "no signal handler installed"), 4u) << end.console;
    EXPECT_GT(colours.blue, 1000.0) << "the black overlay was taken away";
    EXPECT_LT(colours.green, colours.blue);
}

TEST(Desktop, TheLoaderCommandOpensAnApplicationThroughTheDesktop) {
    FixtureDevice f;
    // The fixture of position 1 runs: loader open "Fixture App" -x
    ASSERT_TRUE(f.device.send("switch 1").ok);
    ASSERT_TRUE(f.device.send("run 1").ok);
    FrontColours colours = front(f.device);
    DeviceRun end = f.device.quit();
    EXPECT_NE(end.console.find("[FixtureApp] \x1b[0margs: custom"), std::string::npos) << end.console;
    EXPECT_NE(end.console.find("[Loader] \x1b[0mStarting Fixture App"), std::string::npos) << end.console;
    EXPECT_NE(end.console.find("[FixtureApp] \x1b[0margs: -x\r\n"), std::string::npos) << end.console;
    EXPECT_EQ(end.console.find("Failed to launch"), std::string::npos) << end.console;
    EXPECT_GT(colours.green, 1000.0);
}

} // namespace
