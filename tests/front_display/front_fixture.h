// Shared pieces of the front display tests: the fixture frames, PNG goldens and a "power" record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace front_fixture {

constexpr uint32_t kWidth = 72, kHeight = 16, kFrameSize = kWidth * kHeight * 3;

// Colour bars over the top half, red, green, blue and grey ramps over the bottom half (blue, green,
// red per pixel).
std::vector<uint8_t> bars_and_ramps();
std::vector<uint8_t> solid(uint8_t blue, uint8_t green, uint8_t red);

// The panel's channel words and picture now.
std::vector<uint16_t> channels();
// Empty when the picture equals the golden; with FRONT_UPDATE_GOLDENS=1 writes the golden instead.
std::string golden_check(const std::string& name);

// The record "power" the service opens: battery readiness as the test sets it, and its channel.
void power_record_create(bool battery_ready);
void power_publish_battery_present();

}  // namespace front_fixture
