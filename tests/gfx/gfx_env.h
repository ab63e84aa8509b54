// Test environment of the graphics layer: the layer runs on the host kernel in virtual time, with the OS
// hooks of os_backend.cpp, a tick the test can move by hand, and displays whose frames land in memory.
//
//   gfx_env::run([] { ... });  // lv_init, the body in a task of Normal priority, lv_deinit
#pragma once

#include <gfx/lv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gfx_env {

// Runs body in a kernel task (virtual time) between lv_init and lv_deinit.
void run(std::function<void()> body);

// The layer's tick while a test runs: moves only through these.
uint32_t now();
void advance(uint32_t ms);

// A display with its own frame buffer and a flush callback that counts flushes.
struct Display {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> frame;
    int flushes = 0;
    lv_area_t last_flush_area{};
    lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;
    int32_t w = 0, h = 0;
};
// Front: 72 x 16 RGB888; back: 160 x 80 L8.
Display* display_create(int32_t w, int32_t h, lv_color_format_t cf);
void display_delete(Display* d);

// Writes the frame as a PNG (RGB for RGB888, grey for L8).
bool png_write(const std::string& path, const Display& d);
// Compares the frame with a golden PNG; with GFX_UPDATE_GOLDENS=1 in the environment, writes it instead.
// Returns an empty string on a match, else what differs.
std::string golden_check(const std::string& name, const Display& d);

// One pixel of a frame as 0xRRGGBB (grey for L8: the level in all three bytes).
uint32_t pixel(const Display& d, int32_t x, int32_t y);

// Files in memory behind drive 'C' (registered by memfs_install, which also clears them). Reads are
// cut to max_read bytes a call when it is set (drivers may report OK with fewer bytes).
struct MemFs {
    std::map<std::string, std::vector<uint8_t>> files;
    int opens = 0;
    int closes = 0;
    uint32_t max_read = 0;
};
MemFs& memfs_install();

// Our image file of the given pixels (the palette first for I1).
std::vector<uint8_t> image_file(lv_color_format_t cf, uint32_t w, uint32_t h, uint32_t stride,
                                const std::vector<uint8_t>& data, uint16_t flags = 0);
// A PNG of RGBA samples (8 bits each), in memory.
std::vector<uint8_t> png_file(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba);

}  // namespace gfx_env
