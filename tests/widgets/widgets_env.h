// Test environment of the widget set: the storage service on a card image (storage_fixture), the
// font registry, the graphics library with the firmware's OS layer, and a front (72 x 16 RGB888) and a
// back (160 x 80 L8) display whose frames stay in memory, all in virtual time.
//
//   if(!widgets_env::run([](widgets_env::Env& env) { ... })) return;  // see storage_fixture::run
//
// The body runs in a firmware thread holding the GUI lock, as widget code does; step() lets time pass
// with the library's timers run every 8 ms as the GUI thread runs them.
#pragma once

#include <storage.h>
#include <widget.h>

#include <gfx/lv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory_display.h"

namespace widgets_env {

struct Display : MemoryDisplay {
    // Pixel as 0xRRGGBB (grey: the level in all three bytes).
    uint32_t pixel(int32_t x, int32_t y) const;
};

struct Env {
    Display front;
    Display back;
    Storage* storage = nullptr;
    Widget* front_screen() const { return reinterpret_cast<Widget*>(lv_display_get_screen_active(front.disp)); }
    Widget* back_screen() const { return reinterpret_cast<Widget*>(lv_display_get_screen_active(back.disp)); }
};

// False when the test ran in a child process instead (the caller returns at once).
bool run(const std::function<void(Env&)>& body);

// For death tests, before EXPECT_EXIT: the child's card folder is made inside this process's folder,
// so this process removes it (a crashed child removes nothing).
void keep_child_folders();

// Lets ms of virtual time pass, running the library's timers as the GUI thread does.
void step(uint32_t ms);
// Redraws both displays now.
void refresh(Env& env);

// Writes a file through the storage service (folders made as needed).
void write_file(Storage* storage, const std::string& path, const std::vector<uint8_t>& data);

// The devices' look: the generated fonts copied onto the card, the file-system driver over the
// storage service and each display's theme (before anything is created on the displays).
void install_themes(Env& env);

// Compares a display's frame with tests/widgets/golden/NAME.png; with WIDGETS_UPDATE_GOLDENS=1 writes it
// instead. Empty on a match, else what differs.
std::string golden_check(const std::string& name, const Display& d);

} // namespace widgets_env
