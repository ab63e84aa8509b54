// The live window of the virtual device (--window): the front LED matrix as round LEDs and the back
// OLED in grey, both scaled up from the pictures `snap front` and `snap back` save, and keys that
// become the control rows press/release/switch/encoder, run on the simulated CPU like the socket's.
#pragma once

#include <cstdint>
#include <string>

// Where the window draws what, in window pixels; the test reads its screenshot with these.
namespace device_window {
constexpr uint32_t kLedCell = 12;  // one LED of the matrix: a disc in a square of this side
constexpr uint32_t kLedRadius = 5;
constexpr uint32_t kOledScale = 5;  // one OLED pixel: a square of this side
constexpr uint32_t kMargin = 8;
constexpr uint32_t kWidth = 72 * kLedCell + 2 * kMargin;
constexpr uint32_t kFrontX = kMargin, kFrontY = kMargin;
constexpr uint32_t kBackX = (kWidth - 160 * kOledScale) / 2, kBackY = kFrontY + 16 * kLedCell + kMargin;
constexpr uint32_t kHeight = kBackY + 80 * kOledScale + kMargin;
constexpr uint8_t kBackground = 48;  // grey level around the LEDs and the panel
constexpr const char* kTitle =
    "vantrel-device - Enter: OK, Backspace: Back, Space: Start, 1-5: switch nolt/status/off/apps/settings, "
    "Down or wheel towards you: next row, Up or wheel away: previous row";
}  // namespace device_window

// Opens the window and serves it from a host thread of its own; false with SDL's message when no
// display can be opened. The models must be attached.
bool device_window_start(std::string* error);
