// The display module end to end, in real time: Debian's curl through the cable's forward of port 80,
// the front display read through the control socket (`snap front`), the canvas started, refused and
// ended through the desktop; and a device whose canvas never creates its record.
#include <device_session.h>
#include <gtest/gtest.h>
#include <screen_text.h>
#include <snap_golden.h>

#include <chrono>
#include <string>
#include <thread>

#include "web_e2e.h"

namespace {

using namespace web_e2e;

DeviceSessionOptions cable_options(const std::string& program = "") {
    DeviceSessionOptions options;
    options.state_dir = device_booted_state_dir();
    options.arguments = {"--time", "real", "--forward", "usb:80"};
    options.program = program;
    return options;
}

std::string post_json(const std::string& body) {
    return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

const char* kHello =
    R"({"application_name":"demo","priority":50,"elements":[{"id":"hi","type":"text","text":"HELLO",)"
    R"("font":"big","align":"center","x":36,"y":8}]})";

bool front_shows(DeviceSession& device, const ScreenFont& font, const std::string& text) {
    return screen_shows(screen_read(device_snap_file(device, "front")), font, text);
}

// Polls the front for about 5 s until it shows the text (or, with shown false, until it no longer does).
bool front_becomes(DeviceSession& device, const ScreenFont& font, const std::string& text, bool shown) {
    for (int i = 0; i < 50; i++) {
        if (front_shows(device, font, text) == shown) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(ApiDisplayEndToEnd, DrawRefuseAndDeleteThroughCurl) {
    DeviceSession device(cable_options());
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Starting Nolt").ok);
    const uint16_t port = listening_port(device, "usb:80");
    ASSERT_NE(port, 0);
    const ScreenFont bold = screen_font("nolt_bold_10");
    const std::string draw = "/api/display/draw";

    // The canvas does not run and every element has expired: nothing starts.
    Reply expired = curl(port, draw, post_json(R"({"application_name":"demo","elements":[{"id":"old","type":"text",)"
                                               R"("text":"OLD","font":"big","display_until":"1"}]})"));
    EXPECT_EQ(expired.status(), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(expired.body, "{\"error\":\"Nothing to display\"}\n");

    // One text element starts the canvas, which shows it.
    Reply drawn = curl(port, draw, post_json(kHello));
    EXPECT_EQ(drawn.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(drawn.body, "{\"result\":\"OK\"}\n");
    EXPECT_TRUE(device.send("run-until 10 Starting Canvas").ok);
    EXPECT_TRUE(front_becomes(device, bold, "HELLO", true)) << screen_ascii(screen_read(device_snap_file(device, "front")));

    // The owner drew at 50: a draw at 5 is refused.
    Reply low = curl(port, draw,
                     post_json(R"({"application_name":"other","priority":5,"elements":[{"id":"x","type":"text",)"
                               R"("text":"LOW","font":"big"}]})"));
    EXPECT_EQ(low.status(), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(low.body, "{\"error\":\"Not drawn due to low priority\"}\n");

    // DELETE with another client's name changes nothing; with the owner's it ends the canvas.
    EXPECT_EQ(curl(port, draw + "?application_name=other", "-X DELETE").status(), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(front_shows(device, bold, "HELLO"));
    Reply deleted = curl(port, draw + "?application_name=demo", "-X DELETE");
    EXPECT_EQ(deleted.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(deleted.body, "{\"result\":\"OK\"}\n");
    EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
    EXPECT_TRUE(front_becomes(device, bold, "HELLO", false));

    // Brightness: a manual level reads back as text, "auto" switches to automatic.
    const std::string brightness = "/api/display/brightness";
    EXPECT_EQ(curl(port, brightness + "?value=40", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(curl(port, brightness).body, "{\"value\":\"40\"}\n");
    for (const char* bad : {"?value=101", "?value=abc", ""}) {
        EXPECT_EQ(curl(port, brightness + bad, "-X POST").status(), "HTTP/1.1 400 Bad Request") << bad;
    }
    EXPECT_EQ(curl(port, brightness + "?value=auto", "-X POST").body, "{\"result\":\"OK\"}\n");
    EXPECT_EQ(curl(port, brightness).body, "{\"value\":\"auto\"}\n");
}

TEST(ApiDisplayEndToEnd, ACanvasThatNeverComesGives503AfterFiveSeconds) {
    DeviceSession device(cable_options(VANTREL_CANVAS_IDLE_DEVICE));
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Starting Nolt").ok);
    const uint16_t port = listening_port(device, "usb:80");
    ASSERT_NE(port, 0);

    const auto start = std::chrono::steady_clock::now();
    Reply never = curl(port, "/api/display/draw", post_json(kHello));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(never.status(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(never.body, "{\"error\":\"Failed to load canvas app\"}\n");
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 15.0);
    // The server is not stuck.
    Reply version = curl(port, "/api/version");
    EXPECT_EQ(version.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(version.body, "{\"api_semver\":\"18.3.0\"}\n");
}

// During the first power-on's welcome the desktop cannot start the canvas: the draw is refused with 503,
// and the welcome's end goes on to the switch's application, not to an empty canvas for that draw.
TEST(ApiDisplayEndToEnd, ADrawRefusedDuringTheWelcomeStartsNoCanvasLater) {
    DeviceSessionOptions options = cable_options();
    options.state_dir = "";
    options.booted_before = false;
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Starting Power On").ok);
    const uint16_t port = listening_port(device, "usb:80");
    ASSERT_NE(port, 0);
    // The cable's network comes up while the welcome shows: the server answers once it is there.
    bool answers = false;
    for (int i = 0; i < 100 && !answers; i++) {
        answers = curl(port, "/api/version").status() == "HTTP/1.1 200 OK";
        if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(answers);
    Reply refused = curl(port, "/api/display/draw", post_json(kHello));
    EXPECT_EQ(refused.status(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.body, "{\"error\":\"Failed to load canvas app\"}\n");
    ASSERT_TRUE(device.send("click ok").ok);
    EXPECT_TRUE(device.send("run-until 10 Starting Nolt").ok);
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;
    EXPECT_FALSE(contains(end.console, "Starting Canvas")) << end.console;
}

}  // namespace
