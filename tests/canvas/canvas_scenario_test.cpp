// The canvas application on the whole virtual device in stepped time: a drawing client (the fixture
// command "canvas_client", run through the control socket's shell row) starts it through the desktop,
// draws on both displays and clears it; the desktop brings the switch position's application back
// each time the canvas ends. CANVAS_UPDATE_GOLDENS=1 writes the goldens instead.
#include <gtest/gtest.h>

#include <string>

#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string joined(const DeviceAnswer& answer) {
    std::string out;
    for(const std::string& line : answer.lines) out += line + "\n";
    return out + answer.text;
}

// A booted device with the timer application of switch position 0 running.
struct CanvasDevice {
    DeviceSession device{{.program = VANTREL_CANVAS_DEVICE}};

    CanvasDevice() {
        EXPECT_TRUE(device.connected());
        EXPECT_TRUE(device.send("run-until 60 Startup complete").ok);
        EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
        EXPECT_TRUE(device.send("run 2").ok);
    }

    // What the client printed.
    std::string client(const std::string& args) {
        DeviceAnswer answer = device.send("shell canvas_client " + args);
        EXPECT_TRUE(answer.ok) << answer.text;
        return joined(answer);
    }

    ::testing::AssertionResult golden(const std::string& display, const std::string& name) {
        return snap_matches_golden(device_snap_file(device, display), std::string(CANVAS_GOLDEN_DIR) + "/" + name,
                                   "CANVAS_UPDATE_GOLDENS");
    }
};

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(CanvasScenario, AClientDrawsOnBothDisplaysUntilItsElementsTimeOut) {
    CanvasDevice d;
    const ScreenFont bold = screen_font("nolt_bold_10");

    std::string out = d.client("show alpha 20 front");
    EXPECT_TRUE(has(out, "shown: 1")) << out;
    EXPECT_TRUE(has(out, "priority: 20")) << out;
    ASSERT_TRUE(d.device.send("run 1").ok);
    // The text's middle where the client put it, (40, 8); the image left of it.
    const Screen front = screen_read(device_snap_file(d.device, "front"));
    const std::vector<TextSpot> spots = screen_find_text(front, bold, "HELLO");
    ASSERT_EQ(spots.size(), 1u) << screen_ascii(front);
    EXPECT_NEAR(spots[0].x + spots[0].width / 2.0, 40, 1.0) << screen_ascii(front);
    EXPECT_NEAR(spots[0].y + spots[0].height / 2.0, 8, 1.0) << screen_ascii(front);
    // The back mirrors the front.
    EXPECT_TRUE(d.golden("back", "mirror_back.png"));

    out = d.client("show alpha 30 back");
    EXPECT_TRUE(has(out, "shown: 1")) << out;
    EXPECT_TRUE(has(out, "priority: 30")) << out;
    ASSERT_TRUE(d.device.send("run 1").ok);
    EXPECT_TRUE(d.golden("back", "element_back.png"));

    // Another owner: the canvas is wiped first, so the back shows the mirror again.
    out = d.client("show beta 40 front");
    EXPECT_TRUE(has(out, "shown: 1")) << out;
    EXPECT_TRUE(has(out, "priority: 40")) << out;
    ASSERT_TRUE(d.device.send("run 1").ok);
    EXPECT_FALSE(screen_shows(screen_read(device_snap_file(d.device, "back")), bold, "BACK"));

    // Ten seconds after the last draw the elements go, the canvas ends and the timer returns.
    DeviceAnswer back_to_timer = d.device.send("run-until 12 Starting Nolt");
    EXPECT_TRUE(back_to_timer.ok) << back_to_timer.text;
    out = d.client("clear");
    EXPECT_TRUE(has(out, "the canvas is not running")) << out;

    DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Canvas"), 1u) << end.console;
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Nolt"), 2u) << end.console;
}

TEST(CanvasScenario, ClearAndAShortBackEndTheCanvas) {
    CanvasDevice d;
    std::string out = d.client("show alpha 25 front");
    EXPECT_TRUE(has(out, "priority: 25")) << out;
    out = d.client("clear beta");
    EXPECT_TRUE(has(out, "cleared: 0")) << out;
    EXPECT_TRUE(has(out, "priority: 25")) << out;
    out = d.client("clear alpha");
    EXPECT_TRUE(has(out, "cleared: 1")) << out;
    EXPECT_TRUE(has(out, "priority: 0")) << out;
    DeviceAnswer back_to_timer = d.device.send("run-until 5 Starting Nolt");
    EXPECT_TRUE(back_to_timer.ok) << back_to_timer.text;

    out = d.client("show alpha 25 front");
    EXPECT_TRUE(has(out, "shown: 1")) << out;
    ASSERT_TRUE(d.device.send("run 1").ok);
    ASSERT_TRUE(d.device.send("click back").ok);
    back_to_timer = d.device.send("run-until 5 Starting Nolt");
    EXPECT_TRUE(back_to_timer.ok) << back_to_timer.text;

    DeviceRun end = d.device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_EQ(count(end.console, "[Loader] \x1b[0mStarting Canvas"), 2u) << end.console;
}

} // namespace
